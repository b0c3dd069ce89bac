/*
 * Implements contexts as a chain in which each child holds its parent and the end of a parent
 * travels down. A cancellable context registers a callback on its parent's signal; ending it
 * records the reason, then raises its own signal, which ends its children in turn. Deadlines are
 * noticed only when someone asks, and asking a child asks its ancestors too. Values are looked up
 * in the other direction, from child to parent.
 */
#include "kernel/common/qcontext/context.h"

#include "lib/utils/mutex.h"

namespace qchain::qcontext {

bool DoneSignal::Raised() const {
  utils::MutexLock lock(&mu_);
  return raised_;
}

// The condition is tested again after every wake-up, and a signal raised beforehand returns at
// once.
void DoneSignal::Wait() const {
  utils::MutexLock lock(&mu_);
  while (!raised_) cv_.Wait();
}

void DoneSignal::Raise() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    utils::MutexLock lock(&mu_);
    if (raised_) return;
    raised_ = true;
    // Taken out under the lock but run after it is released, so a callback may use this signal
    // again. A concurrent OnRaise either gets into this map or sees raised_ and runs its function
    // itself; none is lost or run twice.
    callbacks.swap(callbacks_);
  }
  cv_.SignalAll();
  for (auto& [id, fn] : callbacks) fn();
}

uint64_t DoneSignal::OnRaise(std::function<void()> fn) const {
  {
    utils::MutexLock lock(&mu_);
    if (!raised_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// An unknown id is ignored. Once Raise has taken the callbacks out, forgetting one no longer stops
// it.
void DoneSignal::Forget(uint64_t id) const {
  utils::MutexLock lock(&mu_);
  callbacks_.erase(id);
}

namespace {

class BackgroundCtx : public Context {
 public:
  std::pair<logvane::TimePoint, bool> Deadline() const override { return {{}, false}; }
  std::shared_ptr<const DoneSignal> Done() const override { return NeverDone(); }
  Status Err() const override { return Status(); }
  std::any Value(ContextKey) const override { return {}; }
};

// Ends on cancel, on the parent's end, or (with a clock) at its deadline.
class CancelCtx : public Context, public std::enable_shared_from_this<CancelCtx> {
 public:
  CancelCtx(std::shared_ptr<Context> parent, std::optional<logvane::TimePoint> deadline,
            std::shared_ptr<const logvane::Clock> clock)
      : parent_(std::move(parent)), deadline_(deadline), clock_(std::move(clock)) {}

  ~CancelCtx() override {
    // Without this, a long-lived parent would keep one dead callback for each child destroyed
    // before it.
    if (parent_id_) parent_->Done()->Forget(parent_id_);
  }

  // Ties this context to its parent's end; called once, right after construction.
  void Attach() {
    // A weak pointer keeps the parent's signal from holding the child alive. It is empty inside a
    // constructor, which is why this is a separate step.
    std::weak_ptr<CancelCtx> weak = weak_from_this();
    parent_id_ = parent_->Done()->OnRaise([weak] {
      if (auto self = weak.lock()) self->End(self->parent_->Err());
    });
  }

  std::pair<logvane::TimePoint, bool> Deadline() const override {
    auto parent = parent_->Deadline();
    if (deadline_ && (!parent.second || *deadline_ < parent.first)) return {*deadline_, true};
    return parent;
  }
  std::shared_ptr<const DoneSignal> Done() const override {
    CheckDeadline();
    return done_;
  }
  Status Err() const override {
    // Must come before the lock, since End takes mu_ itself.
    CheckDeadline();
    utils::MutexLock lock(&mu_);
    return err_;
  }
  std::any Value(ContextKey key) const override { return parent_->Value(key); }

  void End(Status why) const {
    {
      utils::MutexLock lock(&mu_);
      // The first reason stays. This also stops the recursion when a child's callback asks this
      // context for Err, which checks the deadline again.
      if (!err_.ok()) return;
      // A successful status would read as still alive, so it is stored as a cancellation.
      err_ = why.ok() ? Status(kErrCanceled) : why;
    }
    // Raised after err_ is set and mu_ released: the children's callbacks call Err here, which
    // needs both.
    done_->Raise();
  }
  // Also lets lazily checked ancestors notice their own deadlines and end this one.
  void CheckDeadline() const {
    (void)parent_->Done();
    // Reaching the deadline exactly already counts as past it.
    if (deadline_ && clock_ && clock_->Now() >= *deadline_) End(Status(kErrDeadlineExceeded));
  }

 private:
  std::shared_ptr<Context> parent_;
  std::optional<logvane::TimePoint> deadline_;
  std::shared_ptr<const logvane::Clock> clock_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
  uint64_t parent_id_ = 0;
  mutable utils::Mutex mu_;
  mutable Status err_ GUARDED_BY(mu_);
};

// Has no signal of its own, so it ends exactly when its parent does. The nearest value for a key
// hides those further up.
class ValueCtx : public Context {
 public:
  ValueCtx(std::shared_ptr<Context> parent, ContextKey key, std::any value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {}
  std::pair<logvane::TimePoint, bool> Deadline() const override { return parent_->Deadline(); }
  std::shared_ptr<const DoneSignal> Done() const override { return parent_->Done(); }
  Status Err() const override { return parent_->Err(); }
  std::any Value(ContextKey key) const override {
    return key == key_ ? value_ : parent_->Value(key);
  }

 private:
  std::shared_ptr<Context> parent_;
  ContextKey key_;
  std::any value_;
};

std::shared_ptr<CancelCtx> NewCancelCtx(std::shared_ptr<Context> parent,
                                        std::optional<logvane::TimePoint> deadline,
                                        std::shared_ptr<const logvane::Clock> clock) {
  if (!parent) parent = Background();
  auto c = std::make_shared<CancelCtx>(std::move(parent), deadline, std::move(clock));
  c->Attach();
  return c;
}

}  // namespace

std::shared_ptr<Context> Background() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static const auto* bg = new std::shared_ptr<Context>(std::make_shared<BackgroundCtx>());
  return *bg;
}

std::shared_ptr<const DoneSignal> NeverDone() {
  static const auto* never = new std::shared_ptr<const DoneSignal>(std::make_shared<DoneSignal>());
  return *never;
}

CancelPair WithCancel(std::shared_ptr<Context> parent) {
  auto c = NewCancelCtx(std::move(parent), std::nullopt, nullptr);
  // The function holds the context, which therefore lives at least as long as the function does.
  return {c, [c] { c->End(Status(kErrCanceled)); }};
}

DeadlinePair WithDeadline(std::shared_ptr<Context> parent, logvane::TimePoint deadline,
                          std::shared_ptr<const logvane::Clock> clock) {
  auto c = NewCancelCtx(std::move(parent), deadline, std::move(clock));
  return {c, [c] { c->End(Status(kErrCanceled)); }, [c] { c->CheckDeadline(); }};
}

std::shared_ptr<Context> WithValue(std::shared_ptr<Context> parent, ContextKey key,
                                   std::any value) {
  if (!parent) parent = Background();
  return std::make_shared<ValueCtx>(std::move(parent), key, std::move(value));
}

}  // namespace qchain::qcontext
