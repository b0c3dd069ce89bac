/*
 * Builds a native shared library from WebAssembly bytes by running a translator and then cc as
 * child processes. CompileCode puts the module into a temporary directory and hands it to
 * CompileNativeLibrary, which translates it to C, splits the C at marker lines, compiles the later
 * parts side by side and links everything. Each child goes through RunAll: Start forks it, a poll
 * loop collects its standard error, and Finish reaps it once that stream ends or it is killed.
 * Temporary directories are removed by their holders' destructors, so early returns need no
 * cleanup of their own. The state shared between calls is the translator path set for tests, which
 * a mutex guards.
 */
#include "bcs/contract/qvm/compile/compile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/utils/mutex.h"

namespace qchain::qvm::compile {
namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it must directly follow the failed call, before a cleanup call such
// as close can change the value.
Status Errno(const std::string& what) { return Status::Error(what + ": " + std::strerror(errno)); }

// A fresh directory "qvm-compile<random>" in the system's temporary directory, removed with its
// content when the holder goes.
class TempDir {
 public:
  Status Make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // of its own.
    std::string tmpl = (base / "qvm-compileXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Errno("mkdtemp " + tmpl);
    // Set only after mkdtemp succeeded: an empty path_ tells the destructor that there is nothing
    // to remove.
    path_ = tmpl;
    return Status::OK();
  }
  ~TempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates or truncates `path`. `mode` is narrowed by the umask and applies only when the file is
// created; an existing file keeps its permissions.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open " + path);
  size_t off = 0;
  // write may take fewer bytes than offered, so the loop continues from `off` until all are
  // written. Empty data skips the loop and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status st = Errno("write " + path);
      ::close(fd);
      return st;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Errno("close " + path);
  return Status::OK();
}

Result<std::string> ReadAll(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open " + src);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status st = Errno("read " + src);
      ::close(in);
      return st;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  return data;
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  QC_ASSIGN_OR_RETURN(std::string data, ReadAll(src));
  return WriteFile(dst, data, mode);
}

// stat follows symbolic links. The regular-file test matters because directories usually carry
// execute bits too; any one of the three execute bits is enough.
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// `name` on the search path, as execvp would find it.
std::string SearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets an empty last entry be seen. For "/bin:" the first entry ends at 4, start becomes 5,
  // which equals the size, and the empty entry is read as the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + name;
    if (IsExecutableFile(p)) return p;
    start = end + 1;
  }
  return "";
}

// Normalises by text alone, without resolving symbolic links: "./a/../b" in /x gives "/x/b". If
// the current directory can't be determined, `p` comes back unchanged.
std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

}  // namespace

namespace {

// A started child: its process (a group of its own) and the read end of its standard error.
struct Child {
  // Stays -1 when the child was not started; RunAll tells a failed start by this.
  pid_t pid = -1;
  int err = -1;
  // Makes Finish ignore the wait status, so a killed child keeps exit code -1 even if it had just
  // ended by itself.
  bool killed = false;
  RunResult res;
};

// Starts `argv` in `cwd` under `limits`; on failure `res.error` says why and `pid` stays -1.
Child Start(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
            const Limits& limits) {
  Child c;
  if (argv.empty()) {
    c.res.error = "no program";
    return c;
  }
  std::string prog = SearchPath(argv[0]);
  // A relative program path is resolved here, against the caller's directory, because the child
  // changes to `cwd` before exec.
  if (!prog.empty() && prog[0] != '/') prog = Absolute(prog);
  if (prog.empty()) {
    c.res.error = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    return c;
  }
  // The pointers refer to the strings in `argv`. The array is built before the fork because
  // allocating memory is not async-signal-safe.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int err_pipe[2];
  // Close-on-exec keeps the pipe out of programs started by other threads; a stray copy of the
  // write end would hold back the end of file that RunAll waits for. The child's dup2 copies do
  // not carry the flag and so survive exec.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    c.res.error = std::string("pipe: ") + std::strerror(errno);
    return c;
  }
  int null_fd = -1;
  if (out_fd < 0) null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int stdout_fd = out_fd >= 0 ? out_fd : null_fd;
  const pid_t pid = ::fork();
  if (pid < 0) {
    c.res.error = std::string("fork: ") + std::strerror(errno);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    if (null_fd >= 0) ::close(null_fd);
    return c;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    // A failure before the program runs shows up as an exit status: 126 when the directory can't
    // be entered, 127 when exec fails.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    ::dup2(err_pipe[1], 2);
    struct rlimit rl;
    // Soft and hard limit are set together, so an unprivileged child can't raise its own limit
    // again. Zero or less leaves the inherited limit in place.
    if (limits.cpu_seconds > 0) {
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limits.cpu_seconds);
      ::setrlimit(RLIMIT_CPU, &rl);
    }
    if (limits.address_space > 0) {
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limits.address_space);
      ::setrlimit(RLIMIT_AS, &rl);
    }
    ::execv(prog.c_str(), args.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  if (null_fd >= 0) ::close(null_fd);
  c.pid = pid;
  c.err = err_pipe[0];
  return c;
}

// Signals the group first, to take the child's own children along, then the process itself, in
// case it has not yet reached setpgid and the group does not exist. With a null `why`, Finish
// fills in the time-limit text.
void Kill(Child& c, const char* why) {
  ::kill(-c.pid, SIGKILL);
  ::kill(c.pid, SIGKILL);
  c.killed = true;
  if (c.res.error.empty() && why != nullptr) c.res.error = why;
}

// Reaps a child whose standard error has ended (or that was killed).
void Finish(Child& c, const Limits& limits) {
  ::close(c.err);
  c.err = -1;
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child left running in its group goes with it.
  ::kill(-c.pid, SIGKILL);
  if (c.killed) {
    if (c.res.error.empty()) {
      c.res.error = "killed after " + std::to_string(limits.wall_seconds) + "s";
    }
  } else if (WIFEXITED(status)) {
    // Exit 3 gives exit_code 3 and "exit status 3"; exit 0 leaves the error empty. Death by a
    // signal keeps exit_code at -1, so a nonzero code covers both kinds of failure.
    c.res.exit_code = WEXITSTATUS(status);
    if (c.res.exit_code != 0) c.res.error = "exit status " + std::to_string(c.res.exit_code);
  } else if (WIFSIGNALED(status)) {
    c.res.error = std::string("signal: ") + strsignal(WTERMSIG(status));
  }
}

// Runs the commands `argvs` in `cwd`, at most `jobs` at once, their standard output discarded;
// all of them end by `limits.wall_seconds` from now. After a failure no more start and the
// running ones are killed when `stop_on_failure`.
std::vector<RunResult> RunAll(const std::vector<std::vector<std::string>>& argvs,
                              const std::string& cwd, int out_fd, const Limits& limits,
                              int64_t jobs, bool stop_on_failure) {
  // Results keep the order of `argvs`, whatever order the children end in. A command that is never
  // started keeps exit code -1, so callers see it as not successful.
  std::vector<Child> children(argvs.size());
  // One deadline for all commands together, not one for each. Without a limit it lies 2^30 seconds
  // ahead, about 34 years, which still fits the clock's range.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(limits.wall_seconds > 0 ? limits.wall_seconds : int64_t{1} << 30);
  std::vector<size_t> running;
  size_t next = 0;
  bool failed = false;
  char buf[4096];
  for (;;) {
    while (!failed && next < argvs.size() && static_cast<int64_t>(running.size()) < jobs) {
      Child& c = children[next];
      c = Start(argvs[next], cwd, out_fd, limits);
      if (c.pid < 0) {
        failed = true;
      } else {
        running.push_back(next);
      }
      ++next;
    }
    if (running.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const bool cancelled = limits.cancel != nullptr && limits.cancel->load();
    if (left <= 0 || cancelled || (failed && stop_on_failure)) {
      for (size_t i : running) {
        Kill(children[i], cancelled ? "cancelled" : nullptr);
        Finish(children[i], limits);
      }
      break;
    }
    std::vector<struct pollfd> fds;
    for (size_t i : running) fds.push_back({children[i].err, POLLIN, 0});
    // A cancellable run looks at its flag several times a second.
    const int64_t step = limits.cancel != nullptr ? 50 : 1000;
    // Waits no longer than the time left: with 30 ms to go it sleeps 30 ms, not a full step. A
    // timeout or an interrupted poll goes back to the top, where the deadline and the cancel flag
    // are checked again.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, step)));
    if (n <= 0) continue;
    std::vector<size_t> still;
    for (size_t k = 0; k < running.size(); ++k) {
      Child& c = children[running[k]];
      bool done = false;
      // A closed pipe is reported as POLLHUP even though only POLLIN was asked for, so any event
      // leads to a read. Remaining output is read first, one buffer per round, and then read
      // returns 0.
      if (fds[k].revents != 0) {
        ssize_t got = ::read(c.err, buf, sizeof buf);
        if (got < 0 && errno != EINTR) done = true;
        if (got == 0) done = true;
        // Diagnostics are kept up to a bound; the rest is read and dropped.
        if (got > 0 && c.res.stderr_text.size() < (1u << 20)) {
          c.res.stderr_text.append(buf, static_cast<size_t>(got));
        }
      }
      if (done) {
        Finish(c, limits);
        if (c.res.exit_code != 0) failed = true;
      } else {
        still.push_back(running[k]);
      }
    }
    running = std::move(still);
  }
  std::vector<RunResult> out;
  for (Child& c : children) out.push_back(std::move(c.res));
  return out;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
              const Limits& limits) {
  return RunAll({argv}, cwd, out_fd, limits, 1, true)[0];
}

std::string_view BuiltWasm2c() { return QCHAIN_BUILT_WASM2C; }

namespace {
utils::Mutex wasm2c_for_testing_mu;
// Null until the first call of SetWasm2cForTesting, then one string that is reused; an empty value
// switches the override off.
std::string* wasm2c_for_testing GUARDED_BY(wasm2c_for_testing_mu) = nullptr;
}  // namespace

void SetWasm2cForTesting(std::string path) {
  utils::MutexLock l(&wasm2c_for_testing_mu);
  if (wasm2c_for_testing == nullptr) wasm2c_for_testing = new std::string;
  *wasm2c_for_testing = std::move(path);
}

Result<std::string> LookupWasm2c(std::string_view argv0, std::string_view built) {
  {
    utils::MutexLock l(&wasm2c_for_testing_mu);
    if (wasm2c_for_testing != nullptr && !wasm2c_for_testing->empty()) {
      return *wasm2c_for_testing;
    }
  }
  // "/opt/q/node" leads to "/opt/q/wasm2c"; a bare "node" has no directory part and leads to
  // "./wasm2c", made absolute on return.
  std::string dir = fs::path(std::string(argv0)).parent_path().string();
  std::string beside = (dir.empty() ? std::string(".") : dir) + "/wasm2c";
  if (IsExecutableFile(beside)) return Absolute(beside);
  const std::string own(built);
  if (!own.empty() && own[0] == '/' && IsExecutableFile(own)) return own;
  return Status::Coded(kErrNoWasm2c, "wasm2c not found beside " + std::string(argv0) +
                                         (own.empty() ? "" : " nor at " + own));
}

Status CompileCSource(const Config& cfg, const std::string& target, const std::string& source) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open " + target);
  const std::string cwd = fs::path(target).parent_path().string();
  // The child runs in the target's directory, so a relative `source` has to be made absolute
  // first. The target needs no such step, as it is already open.
  RunResult r = Run({cfg.wasm2c_path, Absolute(source)}, cwd.empty() ? "." : cwd, fd, cfg.limits);
  ::close(fd);
  if (r.exit_code != 0) {
    std::error_code ec;
    // The file was created before the translator ran, so a failed run may have left partial C in
    // it.
    fs::remove(target, ec);
    return Status::Coded(kErrRunWasm2c, "run wasm2c error:" + r.error + " " + r.stderr_text);
  }
  return Status::OK();
}

std::vector<std::string_view> SplitParts(std::string_view c) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Walks line by line; `start` marks where the current part begins. For "a\n", marker, "b\n" the
  // marker line is found at 2, "a\n" is pushed, and "b\n" follows after the loop. The parts are
  // views into `c`, which must outlive them.
  for (size_t at = 0; at < c.size();) {
    size_t end = c.find('\n', at);
    if (end == std::string_view::npos) end = c.size();
    if (c.substr(at, end - at) == kPartMarker) {
      parts.push_back(c.substr(start, at - start));
      // A marker on the last line without a newline has end + 1 past the size; the clamp keeps the
      // final substr in range and yields an empty last part.
      start = std::min(c.size(), end + 1);
    }
    at = end + 1;
  }
  parts.push_back(c.substr(start));
  return parts;
}

namespace {

// Whole seconds to `deadline`, at least one.
int64_t SecondsLeft(std::chrono::steady_clock::time_point deadline) {
  // The floor of one matters because RunAll takes zero or less as no limit at all. 2.7 seconds
  // left give 2, and a deadline already passed gives 1.
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
}

// The error of a cc run that failed.
Status CcError(const RunResult& r) {
  std::string text = r.stderr_text.empty() ? r.error : r.stderr_text;
  return Status::Coded(kErrRunCC, "run cc error:" + text);
}

// Compiles the later parts of a translation, written as <dir>/wasm<k>.c, to object files, at
// most `cfg.jobs` at a time; the first failure ends the rest.
Status CompileParts(const Config& cfg, const std::string& dir, size_t parts,
                    std::chrono::steady_clock::time_point deadline,
                    std::vector<std::string>* objects) {
  std::vector<std::vector<std::string>> runs;
  // Starts at 1 because part 0 stays in wasm.c and is compiled by the link command. Three parts
  // give wasm1.o and wasm2.o, in that order.
  for (size_t k = 1; k < parts; ++k) {
    const std::string base = dir + "/wasm" + std::to_string(k);
    objects->push_back(base + ".o");
    runs.push_back({"cc", "-c", "-fPIC", "-std=c99", "-O" + std::to_string(cfg.opt_level), "-I.",
                    "-I" + dir, "-o" + base + ".o", base + ".c"});
  }
  int64_t jobs = cfg.jobs;
  // A quarter of the processors, between 1 and 8: 2 processors give 1 job, 16 give 4, and 64 give
  // 16, cut to 8 below. The cap also holds for a configured number.
  if (jobs <= 0) jobs = std::max<int64_t>(1, ::sysconf(_SC_NPROCESSORS_ONLN) / 4);
  jobs = std::min<int64_t>(jobs, 8);
  Limits limits = cfg.limits;
  if (cfg.limits.wall_seconds > 0) limits.wall_seconds = SecondsLeft(deadline);
  for (const RunResult& r : RunAll(runs, dir, -1, limits, jobs, true)) {
    if (r.exit_code != 0) return CcError(r);
  }
  return Status::OK();
}

}  // namespace

Status CompileNativeLibrary(const Config& cfg, const std::string& target,
                            const std::string& source) {
  if (cfg.opt_level < 0 || cfg.opt_level > 2) return kErrBadOptLevel;
  // Taken before the translation, so the time the translator uses is subtracted from what the
  // parts get.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(cfg.limits.wall_seconds > 0 ? cfg.limits.wall_seconds
                                                       : int64_t{1} << 30);
  TempDir tmp;
  QC_RETURN_IF_ERROR(tmp.Make());
  const std::string c_file = tmp.path() + "/wasm.c";
  QC_RETURN_IF_ERROR(CompileCSource(cfg, c_file, source));
  QC_RETURN_IF_ERROR(WriteFile(tmp.path() + "/wasm-rt.h", RuntimeHeader(), 0644));
  std::vector<std::string> objects;
  {
    QC_ASSIGN_OR_RETURN(std::string text, ReadAll(c_file));
    // The views point into `text`, not into the file, so wasm.c can be overwritten with the first
    // part below while the others stay valid.
    const std::vector<std::string_view> parts = SplitParts(text);
    if (parts.size() > 1) {
      for (size_t k = 1; k < parts.size(); ++k) {
        QC_RETURN_IF_ERROR(
            WriteFile(tmp.path() + "/wasm" + std::to_string(k) + ".c", parts[k], 0666));
      }
      QC_RETURN_IF_ERROR(WriteFile(c_file, parts[0], 0666));
      QC_RETURN_IF_ERROR(CompileParts(cfg, tmp.path(), parts.size(), deadline, &objects));
    }
  }
  std::vector<std::string> argv = {"cc",     "-shared",
                                   "-fPIC",  "-std=c99",
                                   "-O" + std::to_string(cfg.opt_level),
                                   "-o" + target,
                                   "-I.",    "-I" + tmp.path(),
                                   c_file};
  argv.insert(argv.end(), objects.begin(), objects.end());
  // Goes last because a linker may resolve symbols from a library only for the objects named
  // before it.
  argv.push_back("-lm");
  Limits limits = cfg.limits;
  if (!objects.empty() && cfg.limits.wall_seconds > 0) limits.wall_seconds = SecondsLeft(deadline);
  RunResult r = Run(argv, tmp.path(), -1, limits);
  if (r.exit_code != 0) return CcError(r);
  return Status::OK();
}

Status CompileCode(const Config& cfg, std::string_view wasm, const std::string& output_path) {
  TempDir tmp;
  QC_RETURN_IF_ERROR(tmp.Make());
  const std::string wasm_path = tmp.path() + "/code.wasm";
  QC_RETURN_IF_ERROR(WriteFile(wasm_path, wasm, 0600));
  const std::string so = tmp.path() + "/code.so";
  // Makes a second temporary directory for the C files; this one holds only the module and the
  // finished library.
  QC_RETURN_IF_ERROR(CompileNativeLibrary(cfg, so, wasm_path));
  // `output_path` is not touched until the build has succeeded. Copying also works when the
  // temporary directory is on another file system, where a rename would fail.
  return CopyFile(so, output_path, 0700);
}

}  // namespace qchain::qvm::compile
