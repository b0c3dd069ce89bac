/*
 * Routes an envelope to the matching subscribers and remembers it for a while so that a repeat is
 * dropped. Dispatch sets up a logger and a timer, then DispatchWith checks the remembered keys,
 * finds the subscribers by type, runs one on the calling thread and queues the others on the pool,
 * waits for all of them and finally marks the envelope. Slots are counted across all Dispatch
 * calls of one dispatcher and are taken before a handler is queued or run. Subscribers, remembered
 * keys, slots and pool each have a lock of their own.
 */
#include "kernel/network/p2p/dispatcher.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/network/context/context.h"
#include "lib/timer/timer.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::network::p2p {

namespace {

// Threads made on demand up to a fixed bound and reused; a task is given only after a slot was
// taken, so no task waits long for a thread.
class HandlerPool {
 public:
  explicit HandlerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  // Workers leave only when stopping with an empty queue, so tasks already queued still run before
  // the joins return.
  ~HandlerPool() {
    {
      utils::MutexLock l(&mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    for (workpool::Thread& t : threads_) t.Join();
  }

  void Run(std::function<void()> task) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    tasks_.push_back(std::move(task));
    // A woken thread counts as idle until it actually runs, so the idle count is compared with the
    // whole queue. With one idle thread and one task still queued, a new task makes two, 1 < 2,
    // and another thread is started if the bound allows.
    if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back("p2p-handler", [this] { Work(); });
    } else {
      cv_.Signal();
    }
  }

 private:
  void Work() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    for (;;) {
      ++idle_;
      while (!stop_ && tasks_.empty()) cv_.Wait();
      --idle_;
      if (tasks_.empty()) return;  // stopping
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs without the pool's lock, so other threads can queue and pick up work
      // meanwhile.
      l.Unlock();
      task();
      l.Lock();
    }
  }

  const size_t max_threads_;
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<workpool::Thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

// Keys with a common lifetime, purged as new ones come in, at most `cap` of them.
class HandledKeys {
 public:
  HandledKeys(std::chrono::nanoseconds lifetime, size_t cap,
              std::shared_ptr<const logvane::Clock> clock)
      : lifetime_(lifetime), cap_(cap == 0 ? 1 : cap), clock_(std::move(clock)) {}

  void Mark(const std::string& key) EXCLUDES(mu_) {
    logvane::TimePoint now = clock_->Now();
    utils::MutexLock l(&mu_);
    Purge(now);
    logvane::TimePoint until =
        now + std::chrono::duration_cast<logvane::TimePoint::duration>(lifetime_);
    // Marking a key again moves its expiry but leaves the older entry in order_. DropFront tells
    // the two apart by their expiry times.
    auto [it, fresh] = expiry_.insert_or_assign(key, until);
    order_.push_back({key, until});
    (void)it;
    (void)fresh;
    while (expiry_.size() > cap_) DropFront();
    // Stale order entries of re-marked keys are bounded too.
    while (order_.size() > 2 * cap_) DropFront();
  }

  bool Has(const std::string& key) EXCLUDES(mu_) {
    logvane::TimePoint now = clock_->Now();
    utils::MutexLock l(&mu_);
    auto it = expiry_.find(key);
    // Expiry is tested here as well because purging happens only in Mark; a key is gone at the
    // exact moment its lifetime ends.
    return it != expiry_.end() && now < it->second;
  }

 private:
  struct Entry {
    std::string key;
    logvane::TimePoint until;
  };

  // All keys share one lifetime, so with a clock that does not go back the front entry expires
  // first and the loop can stop at the first live one.
  void Purge(logvane::TimePoint now) REQUIRES(mu_) {
    while (!order_.empty() && order_.front().until <= now) DropFront();
  }
  void DropFront() REQUIRES(mu_) {
    auto it = expiry_.find(order_.front().key);
    // A key marked again later has a later expiry and stays.
    if (it != expiry_.end() && it->second == order_.front().until) expiry_.erase(it);
    order_.pop_front();
  }

  const std::chrono::nanoseconds lifetime_;
  const size_t cap_;
  std::shared_ptr<const logvane::Clock> clock_;
  utils::Mutex mu_;
  std::unordered_map<std::string, logvane::TimePoint> expiry_ GUARDED_BY(mu_);
  std::deque<Entry> order_ GUARDED_BY(mu_);
};

// Counts the handlers one Dispatch call started.
class WaitGroup {
 public:
  // Must come before the task is queued; otherwise Wait could see zero while a handler is still to
  // run.
  void Add() {
    utils::MutexLock l(&mu_);
    ++n_;
  }
  void Done() {
    utils::MutexLock l(&mu_);
    if (--n_ == 0) cv_.SignalAll();
  }
  void Wait() {
    utils::MutexLock l(&mu_);
    while (n_ != 0) cv_.Wait();
  }

 private:
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  size_t n_ GUARDED_BY(mu_) = 0;
};

class DispatcherImpl : public Dispatcher {
 public:
  // A limit of 0 becomes 1, since with no slots at all TakeSlot would wait forever. The logger is
  // read from ctx_, which is declared first and therefore already set.
  DispatcherImpl(std::shared_ptr<NetCtx> ctx, DispatcherSettings s)
      : ctx_(std::move(ctx)),
        log_(ctx_ ? ctx_->GetLog() : nullptr),
        max_parallel_(s.max_parallel == 0 ? 1 : s.max_parallel),
        handled_(s.handled_lifetime, s.max_handled_keys, s.clock),
        pool_(max_parallel_) {}

  ~DispatcherImpl() override {
    // Dispatch calls wait for their handlers, so none is running once the owner destroys us.
  }

  Status Register(const std::shared_ptr<Subscriber>& sub) override EXCLUDES(mu_) {
    if (sub == nullptr || sub->GetMessageType() == QovarMessage::MSG_TYPE_NONE) {
      return kErrSubscriber;
    }
    utils::WriterLock l(&mu_);
    // The set compares pointers, so two subscribers with equal settings are both accepted and only
    // the same object is refused.
    auto& set = mc_[sub->GetMessageType()];
    if (!set.insert(sub).second) return kErrRegistered;
    return Status::OK();
  }

  Status UnRegister(const std::shared_ptr<Subscriber>& sub) override EXCLUDES(mu_) {
    if (sub == nullptr || sub->GetMessageType() == QovarMessage::MSG_TYPE_NONE) {
      return kErrSubscriber;
    }
    utils::WriterLock l(&mu_);
    auto it = mc_.find(sub->GetMessageType());
    if (it == mc_.end() || it->second.erase(sub) == 0) return kErrNotRegister;
    return Status::OK();  // an emptied set stays: its type now dispatches to nobody
  }

  void MaskHandled(const QovarMessage& msg) override { handled_.Mark(MessageKey(msg)); }
  bool IsHandled(const QovarMessage& msg) override { return handled_.Has(MessageKey(msg)); }

  Status Dispatch(const MessagePtr& msg, Stream* stream) override EXCLUDES(mu_) {
    if (msg == nullptr || !msg->has_header() || !msg->has_data()) return kErrMessageEmpty;
    const QovarMessage::MessageHeader& h = msg->header();
    std::shared_ptr<logs::Logger> log;
    // Logs under the envelope's own log id; if no such logger can be made, the context's logger is
    // used, which is null without a context.
    if (auto l = logs::NewLogger(h.logid(), "p2p"); l.ok()) {
      log = *l;
    } else {
      log = log_;
    }
    auto timer = timer::NewQTimer();
    auto hctx = std::make_shared<qcontext::BaseCtx>(nullptr, log, timer);
    Status st = DispatchWith(hctx, msg, stream, *timer);
    if (log) {
      log->Trace("Dispatch", "bc", h.bcname(), "type", protos::MessageTypeName(h.type()), "from",
                 h.from(), "checksum", static_cast<uint64_t>(h.datachecksum()), "timer",
                 timer->Print());
    }
    return st;
  }

 private:
  Status DispatchWith(const std::shared_ptr<qcontext::QContext>& hctx, const MessagePtr& msg,
                      Stream* stream, timer::QTimer& timer) EXCLUDES(mu_) {
    // Comes before the stream check, so a repeated envelope succeeds even with a null stream. The
    // error returns below leave the envelope unmarked, and it can be dispatched again.
    if (IsHandled(*msg)) return Status::OK();
    if (stream == nullptr) return kErrStreamNil;
    WaitGroup wg;
    // Holds a reference, so the subscriber stays alive if it is unregistered after the lock is
    // released.
    std::shared_ptr<Subscriber> own;
    {
      utils::ReaderLock l(&mu_);
      timer.Mark("lock");
      auto it = mc_.find(msg->header().type());
      if (it == mc_.end()) return kErrNotRegister;
      for (const std::shared_ptr<Subscriber>& sub : it->second) {
        if (!sub->Match(*msg)) continue;
        // One handler runs on the calling thread, which waits anyway; it holds a slot too.
        if (own == nullptr) {
          own = sub;
          continue;
        }
        TakeSlot();
        wg.Add();
        // Captures wg by reference and stream as a raw pointer; both stay valid because this call
        // does not return before wg.Wait().
        pool_.Run([this, sub, hctx, msg, stream, &wg] {
          (void)sub->HandleMessage(hctx, msg, stream);
          // Done must be last: after it the waiting Dispatch may return and the dispatcher may be
          // destroyed, so the slot members can't be touched any more.
          ReleaseSlot();
          wg.Done();
        });
      }
    }
    timer.Mark("unlock");
    // Runs after the others were queued and outside the lock, so it works alongside them.
    if (own != nullptr) {
      TakeSlot();
      (void)own->HandleMessage(hctx, msg, stream);
      ReleaseSlot();
    }
    wg.Wait();
    timer.Mark("dispatch");
    MaskHandled(*msg);
    return Status::OK();
  }

  void TakeSlot() EXCLUDES(slot_mu_) {
    utils::MutexLock l(&slot_mu_);
    while (running_ >= max_parallel_) slot_cv_.Wait();
    ++running_;
  }
  void ReleaseSlot() EXCLUDES(slot_mu_) {
    utils::MutexLock l(&slot_mu_);
    --running_;
    // One release frees one slot, so waking one waiter is enough.
    slot_cv_.Signal();
  }

  std::shared_ptr<NetCtx> ctx_;
  std::shared_ptr<logs::Logger> log_;
  const size_t max_parallel_;
  utils::SharedMutex mu_;
  std::unordered_map<int, std::unordered_set<std::shared_ptr<Subscriber>>> mc_ GUARDED_BY(mu_);
  HandledKeys handled_;
  utils::Mutex slot_mu_;
  utils::CondVar slot_cv_{&slot_mu_};
  size_t running_ GUARDED_BY(slot_mu_) = 0;
  HandlerPool pool_;  // last: its threads stop before the members they use go
};

}  // namespace

std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<NetCtx> ctx,
                                          DispatcherSettings settings) {
  return std::make_unique<DispatcherImpl>(std::move(ctx), std::move(settings));
}

}  // namespace qchain::network::p2p
