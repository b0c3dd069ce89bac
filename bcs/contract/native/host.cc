#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "bcs/contract/native/native.h"
#include "bcs/contract/native/process.h"

extern char** environ;

namespace qchain::native {

namespace {

using Clock = std::chrono::steady_clock;

// The poll interval while a stopped program may still end by itself.
constexpr std::chrono::milliseconds kReapPoll{10};

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The file `prog` names: itself when it holds a slash, else the first executable of that name
// in the program's PATH (found here, since the child between fork and exec may only make
// async-signal-safe calls).
std::string Resolve(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    pos = end + 1;
  }
  return prog;
}

// Between fork and exec: writes errno to the status pipe and ends the child.
[[noreturn]] void ChildFail(int fd) {
  int e = errno;
  ssize_t n = write(fd, &e, sizeof(e));
  (void)n;
  _exit(127);
}

}  // namespace

HostProcess::~HostProcess() { (void)Stop(std::chrono::milliseconds(0)); }

Status HostProcess::Start() {
  if (spec_.argv.empty()) return Status::Error("empty start command");
  std::vector<std::string> env = HostEnvironment(environ, spec_.envs);
  std::vector<std::string> argv = spec_.argv;
  const std::string file = Resolve(argv[0], env);
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
  const char* dir = spec_.dir.c_str();

  // The child reports a failure before exec through this pipe; exec closes it.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    return Status::Error(std::string("prepare command: ") + std::strerror(errno));
  }
  // No signal handler of the node may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Every signal at its default action (the node ignores some), in a session of its own.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    if (setsid() < 0) ChildFail(status_pipe[1]);
    // Killed when the thread that started it ends: the node's monitor of this program, which
    // ends only after stopping it, or the whole node killed by SIGKILL. A node that ended
    // before this line leaves the child to init: it ends as well.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(status_pipe[1]);
    if (getppid() != parent) _exit(127);
    if (chdir(dir) != 0) ChildFail(status_pipe[1]);
    // Only standard input, output and error pass to the program; the status pipe moves to
    // descriptor 3, which exec closes.
    int report = status_pipe[1];
    if (report != 3) {
      if (dup3(report, 3, O_CLOEXEC) < 0) ChildFail(report);
      report = 3;
    }
    if (syscall(SYS_close_range, 4u, UINT_MAX, 0u) != 0) {
      for (int fd = 4; fd < 65536; ++fd) (void)close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(file.c_str(), cargv.data(), cenv.data());
    ChildFail(report);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(status_pipe[1]);
  if (pid < 0) {
    close(status_pipe[0]);
    return Status::Error("fork/exec " + spec_.argv[0] + ": " + std::strerror(fork_errno));
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n > 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Status::Error("fork/exec " + spec_.argv[0] + ": " + std::strerror(child_errno));
  }
  pid_ = pid;
  log_->Info("start command success", "pid", static_cast<int64_t>(pid));
  return Status::OK();
}

Status HostProcess::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Status::OK();
  const pid_t pid = pid_;
  // The whole session's process group: helpers the program started end with it.
  if (kill(-pid, SIGTERM) != 0) (void)kill(pid, SIGTERM);
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  bool reaped = false;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      reaped = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReapPoll);
  }
  if (!reaped) {
    if (kill(-pid, SIGKILL) != 0) (void)kill(pid, SIGKILL);
  }
  log_->Info("stop command success", "pid", static_cast<int64_t>(pid));
  Status st;
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        st = Status::Error(std::string("wait: ") + std::strerror(errno));
        break;
      }
    }
  }
  pid_ = -1;
  return st;
}

}  // namespace qchain::native
