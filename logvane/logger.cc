/*
 * Turns a log call into a record and passes it to the logger's handler; the process-wide root,
 * clock and standard stream handlers are created here on first use. Each logger owns a swappable
 * handler holder, and a child's holder starts out pointing at its parent's, so a record climbs
 * holder by holder. Pairs and clock stay fixed once a logger is built.
 */
#include "logvane/logger.h"

#include <unistd.h>

namespace qchain::logvane {
namespace {

class LoggerImpl : public Logger, public std::enable_shared_from_this<LoggerImpl> {
 public:
  LoggerImpl(ValueList ctx, HandlerRef h, std::shared_ptr<const Clock> clock)
      : ctx_(std::move(ctx)),
        h_(std::make_shared<SwapHandler>(std::move(h))),
        clock_(std::move(clock)) {}

  HandlerRef GetHandler() const override { return h_->Get(); }
  // Descendants still pointing at this holder follow the change from their next record on.
  void SetHandler(HandlerRef h) override { h_->Swap(std::move(h)); }

  void Write(Lvl l, const Msg& m, ValueList kv) override {
    auto r = std::make_shared<Record>();
    r->time = clock_->Now();
    // Must run before the inherited pairs go in: a lone Ctx is recognised only while the list has
    // one element.
    NormalizeValues(&kv);
    // The call's list becomes the record's, behind the inherited pairs: no second list.
    kv.insert(kv.begin(), ctx_.begin(), ctx_.end());
    r->ctx = std::move(kv);
    r->lvl = l;
    // Copies the text, since an asynchronous handler may read the record after the caller's string
    // is gone.
    r->msg.assign(m.text);
    r->call = CallSite::From(m.loc);
    (void)h_->Log(r);
  }

  std::shared_ptr<Logger> Child(ValueList kv, std::shared_ptr<const Clock> clock) {
    NormalizeValues(&kv);
    ValueList ctx = ctx_;
    for (auto& v : kv) ctx.push_back(std::move(v));
    return std::make_shared<LoggerImpl>(std::move(ctx), h_, std::move(clock));
  }

 protected:
  std::shared_ptr<Logger> NewChild(ValueList kv) override { return Child(std::move(kv), clock_); }

 private:
  const ValueList ctx_;
  const std::shared_ptr<SwapHandler> h_;
  const std::shared_ptr<const Clock> clock_;
};

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

LoggerImpl& RootImpl() {
  // Never deleted, so code running during static destruction can still log.
  static LoggerImpl* root = new LoggerImpl({}, DiscardHandler(), SystemClock());
  return *root;
}

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClockImpl>());
  return *clock;
}

void NormalizeValues(ValueList* kv) {
  if (kv->size() == 1) {
    if (auto c = (*kv)[0].Get<std::shared_ptr<const Ctx>>()) {
      // Keeps the map alive while clear() destroys the value that shares it.
      std::shared_ptr<const Ctx> m = *c;
      kv->clear();
      for (const auto& [k, v] : *m) {
        kv->emplace_back(k);
        kv->push_back(v);
      }
    }
  }
  // For example, {"a", 1, "b"} grows from three values to six: b gets nil, then the error pair
  // follows.
  if (kv->size() % 2 != 0) {
    kv->emplace_back();
    kv->emplace_back("LOGVANE_ERROR");
    kv->emplace_back("Normalized odd number of arguments by adding nil");
  }
}

Logger& Root() { return RootImpl(); }

std::shared_ptr<Logger> NewWithClock(std::shared_ptr<const Clock> clock, ValueList kv) {
  return RootImpl().Child(std::move(kv), std::move(clock));
}

HandlerRef StdoutHandler() {
  static const auto* h = new HandlerRef(StreamHandler(
      std::make_shared<FdWriter>(STDOUT_FILENO, false, "/dev/stdout"), LogfmtFormat()));
  return *h;
}

HandlerRef StderrHandler() {
  static const auto* h = new HandlerRef(StreamHandler(
      std::make_shared<FdWriter>(STDERR_FILENO, false, "/dev/stderr"), LogfmtFormat()));
  return *h;
}

}  // namespace qchain::logvane
