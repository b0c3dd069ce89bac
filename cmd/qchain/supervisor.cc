#include "cmd/qchain/supervisor.h"

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

namespace qchain::cmd {

namespace {

enum class Event { kEngineEnd, kServEnd, kSignal };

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
  Events events;
  std::atomic<bool> done{false};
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
    const timespec poll{0, 100 * 1000 * 1000};
    while (!done.load()) {
      if (sigtimedwait(&signals, nullptr, &poll) > 0) events.Push(Event::kSignal);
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
  done.store(true);
  engine.Join();
  serv.Join();
  sig.Join();
  return !serv_st.ok() ? serv_st : engine_st;
}

}  // namespace qchain::cmd
