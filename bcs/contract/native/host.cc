#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Ends the posix_spawn records however Start returns.
struct SpawnRecords {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnRecords() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

HostProcess::~HostProcess() { (void)Stop(std::chrono::milliseconds(0)); }

Status HostProcess::Start() {
  if (spec_.argv.empty()) return Status::Error("empty start command");
  std::vector<std::string> env = HostEnvironment(environ, spec_.envs);
  std::vector<std::string> argv = spec_.argv;
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);

  SpawnRecords r;
  int rc = posix_spawn_file_actions_addchdir_np(&r.actions, spec_.dir.c_str());
  // Only standard input, output and error pass to the program.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The node blocks and ignores signals of its own; the program starts with none blocked and
  // every one at its default action, in a session of its own.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&r.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&r.attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &r.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return Status::Error(std::string("prepare command: ") + std::strerror(rc));
  pid_t pid = -1;
  rc = posix_spawnp(&pid, cargv[0], &r.actions, &r.attr, cargv.data(), cenv.data());
  if (rc != 0) {
    return Status::Error("fork/exec " + spec_.argv[0] + ": " + std::strerror(rc));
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
