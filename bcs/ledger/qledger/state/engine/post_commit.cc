#include "bcs/ledger/qledger/state/engine/post_commit.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "lib/storage/kvdb/leveldb/errors.h"
#include "lib/utils/hex.h"

namespace qchain::state {
namespace {

// A group stops growing past either bound; a lone larger post is written alone.
constexpr size_t kMaxGroupPosts = 1024;
constexpr size_t kMaxGroupBytes = 4 << 20;
// Groups a leader writes after its own before it hands the lead on, so that no caller leads
// for long while others keep arriving.
constexpr int kMaxExtraRounds = 8;

}  // namespace

Status RecordingBatch::Delete(std::string_view key) {
  ops_.push_back({true, std::string(key), {}});
  size_ += static_cast<int64_t>(key.size());
  bytes_ += key.size();
  return Status::OK();
}

bool RecordingBatch::Exist(std::string_view key) const {
  return absent_keys_.count(std::string(key)) > 0;
}

Status RecordingBatch::Put(std::string_view key, std::string_view value) {
  ops_.push_back({false, std::string(key), std::string(value)});
  size_ += static_cast<int64_t>(value.size());
  bytes_ += key.size() + value.size();
  return Status::OK();
}

Status RecordingBatch::PutIfAbsent(std::string_view key, std::string_view value) {
  if (!absent_keys_.emplace(key).second) {
    namespace ldb = storage::leveldb;
    return Status::Coded(ldb::kErrDuplicatedKey, ldb::kErrDuplicatedKey.text + utils::HexEncode(key));
  }
  return Put(key, value);
}

void RecordingBatch::Reset() {
  ops_.clear();
  absent_keys_.clear();
  size_ = 0;
  bytes_ = 0;
}

Status RecordingBatch::Write() {
  return Status::Error("a recorded post batch is written through its committer");
}

Status RecordingBatch::ReplayInto(storage::kvdb::Batch* out) const {
  for (const Op& op : ops_) {
    QC_RETURN_IF_ERROR(op.del ? out->Delete(op.key) : out->Put(op.key, op.value));
  }
  return Status::OK();
}

namespace {

// Where a waiter stands; it leaves kQueued once, under the committer's lock.
constexpr int kQueued = 0;
constexpr int kDone = 1;  // its post was written (or failed)
constexpr int kLead = 2;  // it is to write the queue
// How long a waiter spins before it sleeps: a few group writes. A sleeping waiter is woken by
// the lock-holder and then waits for a CPU, on a busy machine for milliseconds. After the first
// part it yields between looks, so that on a machine with no idle CPU the leader it waits for
// is not kept off one by the spinning.
constexpr auto kSpin = std::chrono::microseconds(200);
constexpr auto kPauseSpin = std::chrono::microseconds(20);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct PostCommitter::Waiter {
  explicit Waiter(const RecordingBatch* o, utils::Mutex* mu) : ops(o), cv(mu) {}
  const RecordingBatch* ops;
  Status status;  // set before `state` leaves kQueued
  std::atomic<int> state{kQueued};
  bool sleeping = false;  // under the committer's lock: the waiter is in cv.Wait
  utils::CondVar cv;
};

Status PostCommitter::Commit(const RecordingBatch& ops) {
  Waiter self(&ops, &mu_);
  {
    utils::MutexLock l(&mu_);
    queue_.push_back(&self);
    if (!leading_) {
      leading_ = true;
      self.state.store(kLead, std::memory_order_relaxed);
    }
  }
  int state = self.state.load(std::memory_order_acquire);
  if (state == kQueued) {
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (unsigned i = 1; (state = self.state.load(std::memory_order_acquire)) == kQueued; ++i) {
      if (yielding) {
        sched_yield();
      } else {
        CpuRelax();
      }
      if (yielding || i % 64 == 0) {
        const auto spun = std::chrono::steady_clock::now() - start;
        if (spun >= kSpin) break;
        yielding = spun >= kPauseSpin;
      }
    }
  }
  if (state == kQueued) {
    utils::MutexLock l(&mu_);
    while ((state = self.state.load(std::memory_order_acquire)) == kQueued) {
      self.sleeping = true;
      self.cv.Wait();
      self.sleeping = false;
    }
  }
  if (state == kLead) {
    utils::MutexLock l(&mu_);
    Lead(&self);
  }
  return self.status;
}

void PostCommitter::Release(Waiter* w, int state) {
  // Read before the store: a waiter that is not asleep may leave, and free `w`, at once; one
  // that is asleep cannot leave before this lock is released.
  const bool wake = w->sleeping;
  w->state.store(state, std::memory_order_release);
  if (wake) w->cv.Signal();
}

void PostCommitter::Lead(Waiter* self) {
  bool self_done = false;
  int extra = 0;
  while (!queue_.empty()) {
    if (self_done && extra++ >= kMaxExtraRounds) break;
    std::vector<Waiter*> group;
    size_t bytes = 0;
    for (Waiter* w : queue_) {
      if (!group.empty() &&
          (group.size() >= kMaxGroupPosts || bytes + w->ops->Bytes() > kMaxGroupBytes)) {
        break;
      }
      group.push_back(w);
      bytes += w->ops->Bytes();
    }
    Status st;
    mu_.Unlock();
    {
      std::unique_ptr<storage::kvdb::Batch> batch = db_->NewBatch();
      for (Waiter* w : group) {
        st = w->ops->ReplayInto(batch.get());
        if (!st.ok()) break;
      }
      if (st.ok()) st = batch->Write();
    }
    mu_.Lock();
    for (Waiter* w : group) {
      queue_.pop_front();
      w->status = st;
      if (w == self) {
        self_done = true;
      } else {
        Release(w, kDone);
      }
    }
  }
  if (queue_.empty()) {
    leading_ = false;
    return;
  }
  // The lead goes to the latest waiter still awake, which takes it without a wake-up; only
  // when every waiter sleeps is one woken for it.
  Waiter* next = queue_.front();
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (!(*it)->sleeping) {
      next = *it;
      break;
    }
  }
  Release(next, kLead);
}

}  // namespace qchain::state
