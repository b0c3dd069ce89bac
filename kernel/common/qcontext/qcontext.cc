/*
 * Forwards the cancellation side of a unit's context to the inner context, answering as a context
 * that never ends when there is none.
 */
#include "kernel/common/qcontext/qcontext.h"

namespace qchain::qcontext {

std::pair<logvane::TimePoint, bool> BaseCtx::Deadline() const {
  if (!ctx_) return {{}, false};
  return ctx_->Deadline();
}

std::shared_ptr<const DoneSignal> BaseCtx::Done() const {
  if (!ctx_) return NeverDone();
  return ctx_->Done();
}

Status BaseCtx::Err() const {
  if (!ctx_) return Status();
  return ctx_->Err();
}

std::any BaseCtx::Value(ContextKey key) const {
  if (!ctx_) return {};
  return ctx_->Value(key);
}

std::shared_ptr<QContext> WithNewContext(const QContext& parent, std::shared_ptr<Context> ctx) {
  // Both pointers are shared, so a mark made through the child also shows in the parent's timer.
  return std::make_shared<BaseCtx>(std::move(ctx), parent.GetLog(), parent.GetTimer());
}

}  // namespace qchain::qcontext
