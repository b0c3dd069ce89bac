// The context every unit of work carries: a cancellation context plus the unit's logger and
// timing marks.
//
//   auto log = logs::NewLogger("", "ledger");
//   qcontext::BaseCtx ctx(nullptr, *log, timer::NewQTimer());
//   ctx.GetLog()->Info("confirm block finish", "costs", ctx.GetTimer()->Print());
//
// Records of other modules hold a BaseCtx (or derive from it) as their first member.
#pragma once

#include <any>
#include <memory>
#include <utility>

#include "kernel/common/qcontext/context.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"

namespace qchain::qcontext {

class QContext : public Context {
 public:
  virtual std::shared_ptr<logs::Logger> GetLog() const = 0;
  virtual std::shared_ptr<timer::QTimer> GetTimer() const = 0;
};

// Immutable after construction. Without an inner context it never ends, has no deadline, no
// error and no values. Its logger is safe to share between threads, its timer is not.
class BaseCtx : public QContext {
 public:
  BaseCtx(std::shared_ptr<Context> ctx, std::shared_ptr<logs::Logger> qlog,
          std::shared_ptr<timer::QTimer> timer)
      : ctx_(std::move(ctx)), qlog_(std::move(qlog)), timer_(std::move(timer)) {}

  std::pair<logvane::TimePoint, bool> Deadline() const override;
  std::shared_ptr<const DoneSignal> Done() const override;
  Status Err() const override;
  std::shared_ptr<logs::Logger> GetLog() const override { return qlog_; }
  std::shared_ptr<timer::QTimer> GetTimer() const override { return timer_; }
  std::any Value(ContextKey key) const override;

  const std::shared_ptr<Context>& inner() const { return ctx_; }

 private:
  std::shared_ptr<Context> ctx_;  // may be null
  std::shared_ptr<logs::Logger> qlog_;
  std::shared_ptr<timer::QTimer> timer_;
};

// A context with `ctx` inside and the parent's logger and timer (shared, not copied).
std::shared_ptr<QContext> WithNewContext(const QContext& parent, std::shared_ptr<Context> ctx);

}  // namespace qchain::qcontext
