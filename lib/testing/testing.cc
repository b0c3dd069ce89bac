/*
 * Gives tests temporary folders, file access, child processes and reserved ports. TempDir records
 * each folder in a process-wide list under a mutex, and an exit handler removes those whose
 * destructor did not run. Run collects a shell command's whole output, while Spawn hands back a
 * running child that Reap must later collect. FreePort pairs a file lock with a trial bind, so
 * cooperating processes get different ports.
 */
#include "lib/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::testing {

namespace {

// The folders that live TempDirs hold, each with the process that made it. A process that
// leaves through exit() without unwinding (a death test's child runs the test body up to the
// dying statement) removes its own from an exit handler; a forked child never removes its
// parent's.
struct LiveDirs {
  utils::Mutex mu;
  std::vector<std::pair<pid_t, std::string>> dirs GUARDED_BY(mu);
};

// Declared ahead because Live registers it and it calls Live in turn.
void RemoveLeftDirs();

LiveDirs& Live() {
  static LiveDirs* live = [] {
    auto* l = new LiveDirs;  // never destroyed: the exit handler uses it last
    // Registered once, with the first use of the list. A forked child inherits both the
    // registration and a copy of the list, which is why entries carry a pid.
    std::atexit(RemoveLeftDirs);
    return l;
  }();
  return *live;
}

void RemoveLeftDirs() {
  LiveDirs& l = Live();
  // Another thread may hold the lock as the process exits (or held it at a fork): then the
  // folders stay rather than the exit hanging.
  if (!l.mu.TryLock()) return;
  const pid_t self = ::getpid();
  for (const auto& [pid, path] : l.dirs) {
    if (pid != self) continue;
    // The error_code overload reports a failed removal without throwing, as an exception leaving
    // an exit handler would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  l.dirs.clear();
  l.mu.Unlock();
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(tag) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure path_ stays empty, which the destructor reads as nothing to remove.
  if (::mkdtemp(buf.data()) == nullptr) return;
  path_ = buf.data();
  LiveDirs& l = Live();
  utils::MutexLock g(&l.mu);
  l.dirs.emplace_back(::getpid(), path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  LiveDirs& l = Live();
  utils::MutexLock g(&l.mu);
  // The entry is dropped only after the removal, so an exit in between still finds the folder
  // listed.
  auto it = std::find(l.dirs.begin(), l.dirs.end(), std::make_pair(::getpid(), path_));
  if (it != l.dirs.end()) l.dirs.erase(it);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void WriteFileMakingDirs(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, data);
}

std::string Run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *rc = -1;
    return out;
  }
  std::array<char, 4096> buf;
  // Reads to end of file before pclose, which closes the pipe and would cut off a command still
  // writing.
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

Child Spawn(const std::vector<std::string>& argv) {
  Child c;
  int fds[2];
  if (argv.empty() || ::pipe(fds) != 0) return c;
  // Built before the fork, so the child makes only system calls until exec; another thread might
  // have held the allocator's lock at the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return c;
  }
  // exec can still fail in the child. The pid is set even then, `out` is at end of file, and Reap
  // returns the wait status of exit code 127, which is 127 * 256 = 32512.
  c.pid = pid;
  c.out = ::fdopen(fds[0], "r");
  return c;
}

// Returns the raw wait status, so exit code 3 comes back as 768; a child that never started gives
// 0. Without `kill`, read the output to its end first, since a child blocked on a full pipe never
// exits.
int Reap(Child& c, bool kill) {
  int status = 0;
  if (c.pid > 0) {
    if (kill) ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  }
  if (c.out != nullptr) std::fclose(c.out);
  // Resetting the handle makes a second Reap do nothing.
  c = Child{};
  return status;
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'. Empty input gives '', still one argument.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

namespace {

// Only probes: the socket is closed again, so the port is not held by this call.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The directory iterator throws when the process does not exist.
int ThreadCount(int pid) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

int FreePort() {
  // Keep in step with free_port() in test/pylib/chain_nodes.py.
  constexpr int kFirst = 15000, kCount = 17000;  // [15000, 32000)
  const std::string dir = "/tmp/qchain-test-ports";
  ::mkdir(dir.c_str(), 0777);
  ::chmod(dir.c_str(), 01777);
  // Mixing pid and time spreads the starting points of parallel tests. The scan wraps: from start
  // 16999, the next step gives offset 0, port 15000.
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u +
                                      static_cast<unsigned>(::time(nullptr))) %
                                     kCount);
  for (int i = 0; i < kCount; i++) {
    const int port = kFirst + (start + i) % kCount;
    const std::string lock = dir + "/" + std::to_string(port);
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the
    // reservation after this process ends.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // flock belongs to the open file, so a second call in this same process is refused here too
    // and moves on to another port.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Tried only under the lock, so two tests probing one port cannot mistake each other's trial
    // bind for a real user.
    if (!Bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the lock's descriptor stays open until the process exits
  }
  return 0;
}

}  // namespace qchain::testing
