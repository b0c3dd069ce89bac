/*
 * Builds a logging pipeline from small handlers that wrap one another, several of them just a
 * lambda given to FuncHandler. A record passes inwards by reference and a Status comes back,
 * except where a fan-out or queue ignores it. On the asynchronous path Buffered pushes into a
 * RecordQueue, and its worker pops, calls the inner handler and then Done. WaitIdle compares the
 * counts of pushed and finished records, so each Pop that returns a record must be followed by one
 * Done.
 */
#include "logvane/handler.h"

#include <cstdio>
#include <cstdlib>

#include "lib/utils/mutex.h"

namespace qchain::logvane {
namespace {

class FuncHandlerImpl : public Handler {
 public:
  explicit FuncHandlerImpl(std::function<Status(const RecordRef&)> fn) : fn_(std::move(fn)) {}
  Status Log(const RecordRef& r) override { return fn_(r); }

 private:
  std::function<Status(const RecordRef&)> fn_;
};

class SyncHandlerImpl : public Handler {
 public:
  explicit SyncHandlerImpl(HandlerRef h) : h_(std::move(h)) {}
  Status Log(const RecordRef& r) override {
    utils::MutexLock lock(&mu_);
    return h_->Log(r);
  }

 private:
  HandlerRef h_;
  utils::Mutex mu_;
};

class DiscardHandlerImpl : public Handler {
 public:
  Status Log(const RecordRef&) override { return Status(); }
};

}  // namespace

Status SwapHandler::Log(const RecordRef& r) {
  // The copy keeps the handler alive for this call even if Swap replaces it meanwhile.
  HandlerRef h = Get();
  return h ? h->Log(r) : Status();
}

void SwapHandler::Swap(HandlerRef h) {
  utils::WriterLock lock(&mu_);
  // Swapping instead of assigning leaves the old handler in the parameter. Its destructor may be
  // slow, as with Buffered, which drains its queue, and would otherwise block every logging
  // thread.
  h_.swap(h);
}  // the old handler is released outside the lock

HandlerRef SwapHandler::Get() const {
  utils::ReaderLock lock(&mu_);
  return h_;
}

HandlerRef FuncHandler(std::function<Status(const RecordRef&)> fn) {
  return std::make_shared<FuncHandlerImpl>(std::move(fn));
}

HandlerRef StreamHandler(std::shared_ptr<Writer> w, std::shared_ptr<const Format> fmt) {
  HandlerRef write = FuncHandler([w = std::move(w), fmt = std::move(fmt)](const RecordRef& r) {
    std::string line = fmt->FormatRecord(*r);
    return w->Write(line).status;
  });
  // Lazy values are resolved outside the mutex, so a slow function does not hold up other writers;
  // formatting and writing happen inside it.
  return LazyHandler(SyncHandler(std::move(write)));
}

HandlerRef SyncHandler(HandlerRef h) { return std::make_shared<SyncHandlerImpl>(std::move(h)); }

Result<std::shared_ptr<ClosingHandler>> FileHandler(const std::string& path,
                                                    std::shared_ptr<const Format> fmt) {
  QC_ASSIGN_OR_RETURN(std::shared_ptr<FdWriter> f, OpenAppend(path));
  return std::make_shared<ClosingHandler>(StreamHandler(f, std::move(fmt)), f);
}

HandlerRef FilterHandler(std::function<bool(const Record&)> pred, HandlerRef h) {
  return FuncHandler([pred = std::move(pred), h = std::move(h)](const RecordRef& r) {
    if (pred(*r)) return h->Log(r);
    return Status();
  });
}

HandlerRef LvlFilterHandler(Lvl max, HandlerRef h) {
  return FilterHandler([max](const Record& r) { return r.lvl <= max; }, std::move(h));
}

HandlerRef MultiHandler(std::vector<HandlerRef> hs) {
  return FuncHandler([hs = std::move(hs)](const RecordRef& r) {
    // All handlers get the same record, so a change made in place by one, such as a resolved Lazy,
    // is seen by those after it.
    for (const auto& h : hs) (void)h->Log(r);
    return Status();
  });
}

void RecordQueue::Push(RecordRef r) {
  utils::MutexLock lock(&mu_);
  // Capacity 0 still needs one slot to hand the record over.
  size_t room = capacity_ == 0 ? 1 : capacity_;
  if (!closed_ && q_.size() >= room) {
    ++waiting_producers_;
    while (!closed_ && q_.size() >= room) not_full_.Wait();
    --waiting_producers_;
  }
  if (closed_) return;
  q_.push_back(std::move(r));
  uint64_t seq = ++pushed_;
  if (waiting_consumers_ > 0) not_empty_.Signal();
  // Records leave in order, so once `taken_` reaches this record's number it has been popped: the
  // fifth push returns after the fifth Pop.
  if (capacity_ == 0) {
    ++waiting_producers_;
    while (!closed_ && taken_ < seq) not_full_.Wait();
    --waiting_producers_;
  }
}

std::optional<RecordRef> RecordQueue::Pop() {
  utils::MutexLock lock(&mu_);
  if (!closed_ && q_.empty()) {
    ++waiting_consumers_;
    while (!closed_ && q_.empty()) not_empty_.Wait();
    --waiting_consumers_;
  }
  // Empty at this point means the queue is closed; otherwise the wait would have continued.
  if (q_.empty()) return std::nullopt;
  RecordRef r = std::move(q_.front());
  q_.pop_front();
  ++taken_;
  // Producers wait here either for room or for their own record to be taken, so waking just one
  // could pick the wrong one.
  if (waiting_producers_ > 0) not_full_.SignalAll();
  return r;
}

void RecordQueue::Done() {
  utils::MutexLock lock(&mu_);
  ++finished_;
  if (waiting_idle_ > 0 && finished_ >= pushed_) idle_.SignalAll();
}

void RecordQueue::WaitIdle() {
  utils::MutexLock lock(&mu_);
  // `pushed_` is read again after each wake-up, so records pushed during the wait prolong it.
  ++waiting_idle_;
  while (finished_ < pushed_) idle_.Wait();
  --waiting_idle_;
}

void RecordQueue::Close() {
  utils::MutexLock lock(&mu_);
  closed_ = true;
  not_empty_.SignalAll();
  not_full_.SignalAll();
}

HandlerRef ChannelHandler(std::shared_ptr<RecordQueue> q) {
  return FuncHandler([q = std::move(q)](const RecordRef& r) {
    q->Push(r);
    return Status();
  });
}

Buffered::Buffered(size_t capacity, HandlerRef inner)
    : q_(std::make_shared<RecordQueue>(capacity)), channel_(ChannelHandler(q_)) {
  // The worker captures its own references to the queue and the inner handler, not `this`.
  worker_ = workpool::Thread("log-buffered", [q = q_, inner = std::move(inner)] {
    while (auto r = q->Pop()) {
      (void)inner->Log(*r);
      q->Done();
    }
  });
}

Buffered::~Buffered() {
  q_->WaitIdle();
  // Must come before Join: the worker leaves its loop only when Pop returns nothing.
  q_->Close();
  worker_.Join();
}

Status Buffered::Log(const RecordRef& r) { return channel_->Log(r); }

std::shared_ptr<Buffered> BufferedHandler(size_t capacity, HandlerRef h) {
  return std::make_shared<Buffered>(capacity, std::move(h));
}

HandlerRef LazyHandler(HandlerRef h) {
  return FuncHandler([h = std::move(h)](const RecordRef& r) {
    bool bad = false;
    // Values sit at the odd positions, after their keys.
    for (size_t i = 1; i < r->ctx.size(); i += 2) {
      const Lazy* lz = r->ctx[i].Get<Lazy>();
      if (!lz) continue;
      const char* err = nullptr;
      ValueList results;
      switch (lz->kind()) {
        case Lazy::Kind::kNotFunc:
          err = "INVALID_LAZY, not func: ";
          break;
        case Lazy::Kind::kTakesArgs:
          err = "INVALID_LAZY, func takes args: ";
          break;
        case Lazy::Kind::kNoReturn:
          err = "INVALID_LAZY, no func return val: ";
          break;
        case Lazy::Kind::kOk:
          results = lz->Call();
          if (results.empty()) err = "INVALID_LAZY, no func return val: ";
          break;
      }
      if (err) {
        r->ctx[i] = Value(Status::Error(err + lz->Verbose()));
        bad = true;
      } else if (results.size() == 1) {
        // A single result is stored bare; several become one list value.
        r->ctx[i] = std::move(results[0]);
      } else {
        r->ctx[i] = Value(std::move(results));
      }
    }
    // Appended after the loop, so there is one such pair however many values were bad.
    if (bad) {
      r->ctx.emplace_back("LOGVANE_ERROR");
      r->ctx.emplace_back("bad lazy");
    }
    return h->Log(r);
  });
}

HandlerRef DiscardHandler() {
  static const HandlerRef kDiscard = std::make_shared<DiscardHandlerImpl>();
  return kDiscard;
}

}  // namespace qchain::logvane
