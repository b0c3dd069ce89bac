// The lifetime guard of a loaded chain. Every caller from outside the chain (API readers, the
// peers' sync handlers, event streams, agents) reaches the chain's components through a
// ChainUse; the chain's Stop refuses new uses, waits for the uses in progress, then closes the
// databases. A use is a count, not a lock: it can be taken again on the same thread, and taking
// one never waits.
//
//   QC_ASSIGN_OR_RETURN(common::ChainUse use, chain.Use());   // kErrChainNotExist once stopped
//   return use->ledger->QueryBlock(id);
#pragma once

#include <cstdint>
#include <utility>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::qovaros::common {

class ChainCtx;

// Counts the uses of one chain and closes it once. Safe for concurrent use; Close must not be
// called by a thread that holds a use of the same gate (it would wait for itself).
class LifeGate {
 public:
  // False once Close has begun.
  bool Enter() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    if (closing_) return false;
    ++uses_;
    return true;
  }
  void Leave() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    if (--uses_ == 0 && closing_) idle_.SignalAll();
  }
  // Refuses new uses and waits until the ones in progress have left. True for the first call
  // only, which then does the closing work.
  bool Close() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    if (closing_) return false;
    closing_ = true;
    while (uses_ > 0) idle_.Wait();
    return true;
  }
  bool closed() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return closing_;
  }

 private:
  utils::Mutex mu_;
  utils::CondVar idle_{&mu_};
  int64_t uses_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
};

// One use of a chain: while it lives, the chain's components stay open. Move-only; hold it for
// one call, never across a wait for peers, heights or clients.
class ChainUse {
 public:
  // `gate` entered already; `ctx` the chain's context.
  ChainUse(LifeGate* gate, ChainCtx* ctx) : gate_(gate), ctx_(ctx) {}
  ChainUse(ChainUse&& o) noexcept
      : gate_(std::exchange(o.gate_, nullptr)), ctx_(std::exchange(o.ctx_, nullptr)) {}
  ChainUse& operator=(ChainUse&& o) noexcept {
    if (this != &o) {
      Release();
      gate_ = std::exchange(o.gate_, nullptr);
      ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
  }
  ChainUse(const ChainUse&) = delete;
  ChainUse& operator=(const ChainUse&) = delete;
  ~ChainUse() { Release(); }

  ChainCtx& ctx() const { return *ctx_; }
  ChainCtx* operator->() const { return ctx_; }
  ChainCtx* get() const { return ctx_; }

 private:
  void Release() {
    if (gate_ != nullptr) gate_->Leave();
    gate_ = nullptr;
    ctx_ = nullptr;
  }

  LifeGate* gate_;
  ChainCtx* ctx_;
};

}  // namespace qchain::qovaros::common
