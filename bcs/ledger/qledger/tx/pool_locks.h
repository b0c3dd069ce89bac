// The transaction pool's locks: the striped graph lock and the pseudo-capability that stands
// for the shard locks an operation holds (see Mempool for the order they are taken in).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib/utils/thread_annotations.h"

namespace qchain::tx {

// The pool's id maps (confirmed, unconfirmed, orphans) and the graph lock's stripes.
inline constexpr int kPoolMapKinds = 3;
inline constexpr size_t kGraphLockStripes = 16;

// The graph lock, split into stripes: a shared holder takes the lock of its
// thread's stripe only, an exclusive one every stripe's in ascending order, so
// shared holders on different stripes write no common cache line. Each stripe
// also carries the map counts and the admission allowance of the operations
// that hold it (see Tally), on the line of its lock.
class QC_CAPABILITY("graph lock") GraphLock {
 public:
  static constexpr size_t kStripes = kGraphLockStripes;
  // Written only by the holder of its stripe (shared or exclusive) and read
  // by any holder of the graph lock, hence atomics used as plain values.
  struct Tally {
    // Entries each map gained minus those it lost under this stripe; a map's
    // size is the sum over the stripes.
    std::atomic<int64_t> counts[kPoolMapKinds] = {};
    // Unconfirmed transactions admissions under this stripe may still add
    // (see Mempool::reserve_).
    std::atomic<int64_t> allowance = 0;
    void Add(std::atomic<int64_t> &v, int64_t d) {
      v.store(v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    }
  };
  void Lock() QC_ACQUIRE() {
    for (Stripe &s : stripes_) s.mu.lock();
  }
  void Unlock() QC_RELEASE() {
    for (size_t i = kStripes; i-- > 0;) stripes_[i].mu.unlock();
  }
  // Any one stripe serves a shared holder: it takes the first free one from
  // its thread's own, so that threads that were given the same stripe do not
  // queue behind each other, and waits for its own only when all are taken.
  void LockShared() QC_ACQUIRE_SHARED() {
    const size_t mine = MyStripe();
    // Another stripe is taken only while the thread can note it.
    for (size_t k = 0; k < kStripes && held_count_ < kMaxNoted; ++k) {
      const size_t i = (mine + k) % kStripes;
      if (stripes_[i].mu.try_lock()) {
        if (i != mine) held_[held_count_++] = Held{this, i};
        return;
      }
    }
    stripes_[mine].mu.lock();
  }
  void UnlockShared() QC_RELEASE_SHARED() {
    const size_t i = HeldStripe();
    for (size_t k = held_count_; k-- > 0;) {
      if (held_[k].lock != this) continue;
      held_[k] = held_[--held_count_];
      break;
    }
    stripes_[i].mu.unlock();
  }
  // The tally of the stripe the calling thread holds; only a holder of the
  // graph lock may change it.
  Tally &Mine() { return stripes_[HeldStripe()].tally; }
  Tally &At(size_t i) { return stripes_[i].tally; }
  const Tally &At(size_t i) const { return stripes_[i].tally; }

 private:
  // Threads get stripes in turn as they first take the lock.
  static size_t MyStripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  // The stripes other than its own that the thread holds shared, with their
  // locks: a thread may hold several pools' locks at once (a callback of one
  // calling another), never one pool's twice.
  struct Held {
    const GraphLock *lock;
    size_t stripe;
  };
  static constexpr size_t kMaxNoted = 4;
  static inline thread_local Held held_[kMaxNoted] = {};
  static inline thread_local size_t held_count_ = 0;
  // The stripe of this lock the thread holds: a noted one, else its own (an
  // exclusive holder holds them all).
  size_t HeldStripe() const {
    for (size_t k = 0; k < held_count_; ++k)
      if (held_[k].lock == this) return held_[k].stripe;
    return MyStripe();
  }
  struct alignas(64) Stripe {
    std::mutex mu;
    Tally tally;
  };
  Stripe stripes_[kStripes];
};

// Stands for the locks of the shards an operation reaches: held by an
// exclusive operation (the exclusive graph lock covers every shard) and by a
// shared one once it holds the locks of every shard it reaches. The shard
// accessors require it; which shard lock guards an id is known only at run
// time, so each accessor asserts its own (see Lookup).
class QC_CAPABILITY("shard set") ShardSet {
 public:
  void Acquire() QC_ACQUIRE() {}
  void Release() QC_RELEASE() {}
};

}  // namespace qchain::tx
