#include "cmd/qchain/supervisor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>

#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

namespace qchain::cmd {

namespace {

enum class Event { kEngineEnd, kServEnd, kSignal };

// A descriptor closed with its holder; false when the call that made it failed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

class Events {
 public:
  void Push(Event e) {
    {
      utils::MutexLock l(&mu_);
      q_.push_back(e);
    }
    cv_.Signal();
  }
  Event Pop() {
    utils::MutexLock l(&mu_);
    while (q_.empty()) cv_.Wait();
    Event e = q_.front();
    q_.pop_front();
    return e;
  }

 private:
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  std::deque<Event> q_ GUARDED_BY(mu_);
};

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

Status Supervise(const NodeHalves& halves, const sigset_t& signals) {
  // The stop signals arrive on a descriptor (they are blocked in every thread); a second one
  // wakes the signal thread when the node ends by itself.
  Fd sig_fd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (!sig_fd) return Status::Error(std::string("signalfd: ") + std::strerror(errno));
  Fd wake_fd(eventfd(0, EFD_CLOEXEC));
  if (!wake_fd) return Status::Error(std::string("eventfd: ") + std::strerror(errno));

  Events events;
  // Each written by its own thread before its event is pushed, read after the threads joined.
  Status engine_st, serv_st;
  workpool::Thread engine("sv-engine", [&] {
    engine_st = halves.engine_run();
    events.Push(Event::kEngineEnd);
  });
  workpool::Thread serv("sv-services", [&] {
    serv_st = halves.serv_run();
    events.Push(Event::kServEnd);
  });
  workpool::Thread sig("sv-signals", [&] {
    pollfd fds[2] = {{sig_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info;
        if (read(sig_fd.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          events.Push(Event::kSignal);
        }
      }
    }
  });

  int running = 2;
  while (running > 0) {
    switch (events.Pop()) {
      case Event::kEngineEnd:
        --running;
        halves.serv_exit();
        break;
      case Event::kServEnd:
        --running;
        halves.engine_exit();
        break;
      case Event::kSignal:
        halves.serv_exit();
        break;
    }
  }
  const uint64_t one = 1;
  const ssize_t woke = write(wake_fd.get(), &one, sizeof(one));  // fails only on overflow
  (void)woke;
  engine.Join();
  serv.Join();
  sig.Join();
  return !serv_st.ok() ? serv_st : engine_st;
}

}  // namespace qchain::cmd
