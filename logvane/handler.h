// Handlers decide where a record goes. They compose by wrapping: each constructor takes the
// handler (or writer and format) it feeds.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"
#include "logvane/format.h"
#include "logvane/record.h"
#include "logvane/writer.h"

namespace qchain::logvane {

class Handler {
 public:
  virtual ~Handler() = default;
  // Safe to call from any thread.
  virtual Status Log(const RecordRef& r) = 0;
};
using HandlerRef = std::shared_ptr<Handler>;

// An atomic holder of a handler: the current one can be replaced while other threads log. A
// record already inside the old handler completes there.
class SwapHandler : public Handler {
 public:
  explicit SwapHandler(HandlerRef h) : h_(std::move(h)) {}
  Status Log(const RecordRef& r) override;
  void Swap(HandlerRef h) EXCLUDES(mu_);
  HandlerRef Get() const EXCLUDES(mu_);

 private:
  // Held only to copy or replace the pointer, never while a record is handled.
  mutable utils::SharedMutex mu_;
  HandlerRef h_ GUARDED_BY(mu_);
};

// A handler together with the writer it writes to.
class ClosingHandler : public Handler, public WriteCloser {
 public:
  ClosingHandler(HandlerRef h, std::shared_ptr<WriteCloser> w)
      : h_(std::move(h)), w_(std::move(w)) {}
  Status Log(const RecordRef& r) override { return h_->Log(r); }
  WriteResult Write(std::string_view data) override { return w_->Write(data); }
  Status Close() override { return w_->Close(); }

 private:
  HandlerRef h_;
  std::shared_ptr<WriteCloser> w_;
};

HandlerRef FuncHandler(std::function<Status(const RecordRef&)> fn);

// Formats the record and writes the bytes in one write call, returning the writer's error.
// Lazy values are resolved first and writes are serialised.
HandlerRef StreamHandler(std::shared_ptr<Writer> w, std::shared_ptr<const Format> fmt);

// Holds a mutex of its own for the whole inner call, so concurrent records never interleave.
HandlerRef SyncHandler(HandlerRef h);

// Appends to `path` (created rw-r--r-- if missing). An open failure is returned.
Result<std::shared_ptr<ClosingHandler>> FileHandler(const std::string& path,
                                                    std::shared_ptr<const Format> fmt);

// Forwards records for which `pred` holds; drops the others without error.
HandlerRef FilterHandler(std::function<bool(const Record&)> pred, HandlerRef h);

// Forwards records whose level is at or below `max` (warn passes crit, eror and warn).
HandlerRef LvlFilterHandler(Lvl max, HandlerRef h);

// Forwards to each handler in order, ignores their errors and reports none.
HandlerRef MultiHandler(std::vector<HandlerRef> hs);

// A bounded queue of records. Push waits while the queue is full; with capacity 0 it waits
// until a consumer has taken the record.
class RecordQueue {
 public:
  explicit RecordQueue(size_t capacity) : capacity_(capacity) {}
  void Push(RecordRef r) EXCLUDES(mu_);
  // Waits for a record; none once the queue is closed and empty.
  std::optional<RecordRef> Pop() EXCLUDES(mu_);
  // A consumer has finished with a popped record.
  void Done() EXCLUDES(mu_);
  // Waits until every pushed record has been popped and finished.
  void WaitIdle() EXCLUDES(mu_);
  // Wakes the consumers; records already queued are still handed out, new ones are dropped.
  void Close() EXCLUDES(mu_);

 private:
  const size_t capacity_;
  utils::Mutex mu_;
  utils::CondVar not_empty_{&mu_}, not_full_{&mu_}, idle_{&mu_};
  int waiting_consumers_ GUARDED_BY(mu_) = 0;
  int waiting_producers_ GUARDED_BY(mu_) = 0;
  int waiting_idle_ GUARDED_BY(mu_) = 0;
  std::deque<RecordRef> q_ GUARDED_BY(mu_);
  uint64_t pushed_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  uint64_t finished_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Puts the record into the queue (waiting while it is full) and reports no error.
HandlerRef ChannelHandler(std::shared_ptr<RecordQueue> q);

// A queue of the given capacity with one worker that passes records, in order, to the inner
// handler, ignoring its errors. Callers continue as soon as the record is queued.
class Buffered : public Handler {
 public:
  Buffered(size_t capacity, HandlerRef inner);
  // Drains the queue and stops the worker.
  ~Buffered() override;
  Status Log(const RecordRef& r) override;
  // Waits until every record queued so far has been handled.
  void WaitIdle() { q_->WaitIdle(); }

 private:
  std::shared_ptr<RecordQueue> q_;
  HandlerRef channel_;
  workpool::Thread worker_;
};
std::shared_ptr<Buffered> BufferedHandler(size_t capacity, HandlerRef h);

// Replaces each Lazy value in the record (in place) by its result, then forwards. A Lazy that
// cannot be called becomes an "INVALID_LAZY, ..." error and the pair LOGVANE_ERROR="bad lazy"
// is appended.
HandlerRef LazyHandler(HandlerRef h);

// Does nothing.
HandlerRef DiscardHandler();

}  // namespace qchain::logvane
