#include "bcs/ledger/qledger/state/engine/post_commit.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "lib/storage/kvdb/leveldb/errors.h"
#include "lib/utils/hex.h"

namespace qchain::state {
namespace {

// A group stops growing past either bound; a lone larger post is written alone.
constexpr size_t kMaxGroupPosts = 1024;
constexpr size_t kMaxGroupBytes = 4 << 20;
// A post writes its own batch when the committer was idle for it and for this many posts
// before it, as at one posting thread; at several, the writer thread takes them.
constexpr int kInlineStreak = 3;
// A writer woken this long ago and not running yet is late: a post writes the queue itself.
constexpr int64_t kLateWriterNs = 20000;
// Posts queued that wake the sleeping writer; fewer wait for the next post or for a Wait.
constexpr size_t kWakeQueued = 2;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status RecordingBatch::Delete(std::string_view key) {
  if (engine_ != nullptr) {
    QC_RETURN_IF_ERROR(engine_->Delete(key));
  } else {
    ops_.push_back({true, std::string(key), {}});
  }
  size_ += static_cast<int64_t>(key.size());
  bytes_ += key.size();
  return Status::OK();
}

bool RecordingBatch::Exist(std::string_view key) const {
  return absent_keys_.count(std::string(key)) > 0;
}

Status RecordingBatch::Put(std::string_view key, std::string_view value) {
  if (engine_ != nullptr) {
    QC_RETURN_IF_ERROR(engine_->Put(key, value));
  } else {
    ops_.push_back({false, std::string(key), std::string(value)});
  }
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
  if (engine_ != nullptr) engine_->Reset();
  ops_.clear();
  absent_keys_.clear();
  size_ = 0;
  bytes_ = 0;
}

Status RecordingBatch::Write() {
  return Status::Error("a recorded post batch is written through its committer");
}

Status RecordingBatch::ReplayInto(storage::kvdb::Batch* out) const {
  if (engine_ != nullptr) return out->Append(*engine_);
  for (const Op& op : ops_) {
    QC_RETURN_IF_ERROR(op.del ? out->Delete(op.key) : out->Put(op.key, op.value));
  }
  return Status::OK();
}

namespace {

// A waiting post's word: queued, asleep on the word, or released with its result.
constexpr uint32_t kQueued = 0;
constexpr uint32_t kSleeping = 1;
constexpr uint32_t kDone = 2;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val,
                 nullptr, nullptr, 0);
}

}  // namespace

PostCommitter::PostCommitter(storage::kvdb::Database* db) : db_(db), work_cv_(&mu_) {
  group_batch_ = db_->NewBatch();
  joins_ = group_batch_->Append(*db_->NewBatch()).ok();
  try {
    writer_ = workpool::Thread("state-commit", [this] { Run(); });
    has_writer_ = true;
  } catch (const std::system_error&) {
    has_writer_ = false;
  }
}

PostCommitter::~PostCommitter() {
  if (!has_writer_) return;
  {
    utils::MutexLock l(&mu_);
    stop_ = true;
    work_cv_.Signal();
  }
  writer_.Join();
}

std::unique_ptr<RecordingBatch> PostCommitter::NewPostBatch() const {
  if (!joins_) return std::make_unique<RecordingBatch>();
  return std::unique_ptr<RecordingBatch>(new RecordingBatch(this, db_->NewBatch()));
}

void PostCommitter::Start(const RecordingBatch& ops, Ticket* t) {
  Waiter& self = *t;
  self.committer = this;
  self.ops = &ops;
  self.status = Status::OK();
  self.replayed.reset();
  self.state.store(kQueued, std::memory_order_relaxed);
  auto done = [&self](Status st) {
    self.status = std::move(st);
    self.state.store(kDone, std::memory_order_release);
  };
  if (ops.owner_ == this) {
    self.prepared = ops.engine_.get();
  } else {
    self.replayed = db_->NewBatch();
    if (Status st = ops.ReplayInto(self.replayed.get()); !st.ok()) return done(std::move(st));
    self.prepared = self.replayed.get();
  }
  bool wake_writer = false;
  {
    utils::MutexLock l(&mu_, utils::kBrief);
    if (!has_writer_) return done(self.prepared->Write());
    const bool idle = !writing_ && queue_.empty();
    idle_streak_ = idle ? idle_streak_ + 1 : 0;
    if (idle && idle_streak_ > kInlineStreak) {
      // Posts that keep finding the committer idle come one at a time: each writes its own,
      // on its own thread, with no hand-off.
      writing_ = true;
      l.Unlock();
      Status st = self.prepared->Write();
      l.Lock();
      writing_ = false;
      if (!queue_.empty() && WakeWriter()) work_cv_.Signal();
      return done(std::move(st));
    }
    queue_.push_back(&self);
    if (!writing_ && writer_sleeping_) {
      if (!WriterLate()) {
        // The writer takes this post: woken now, or woken before and about to run. A post
        // alone in the queue is left for the next post or its own Wait to wake the writer,
        // so that one wake-up takes posts that come close together.
        if (queue_.size() >= kWakeQueued) wake_writer = WakeWriter();
      } else {
        // The writer was woken a while ago and has not run yet, as on a loaded machine: this
        // post writes what queued, itself included, instead of waiting for it.
        std::vector<Waiter*> group;
        TakeGroup(&group);
        writing_ = true;
        l.Unlock();
        WriteGroup(group);
        l.Lock();
        if (!queue_.empty()) wake_writer = WakeWriter();
      }
    }
    // Else the writer is awake and finds this post queued, or a post's own write is in flight
    // and that post wakes the writer once it ends: woken now, the writer would find the write
    // in flight and sleep again.
  }
  // Signalled outside the lock, so that the writer does not wake into it held.
  if (wake_writer) work_cv_.Signal();
}

bool PostCommitter::WakeWriter() {
  if (!writer_sleeping_ || writer_woken_ns_ != 0) return false;
  writer_woken_ns_ = NowNs();
  return true;
}

bool PostCommitter::WriterLate() const {
  return writer_woken_ns_ != 0 && NowNs() - writer_woken_ns_ > kLateWriterNs;
}

Status PostCommitter::Wait(Ticket* t) {
  if (t->state.load(std::memory_order_acquire) == kQueued && t->committer != nullptr) {
    // The post may still wait in the queue for the writer to be woken.
    PostCommitter& c = *t->committer;
    bool wake = false;
    {
      utils::MutexLock l(&c.mu_, utils::kBrief);
      wake = t->state.load(std::memory_order_acquire) == kQueued && !c.writing_ &&
             !c.queue_.empty() && c.WakeWriter();
    }
    if (wake) c.work_cv_.Signal();
  }
  uint32_t s = kQueued;
  if (t->state.compare_exchange_strong(s, kSleeping, std::memory_order_acquire)) {
    do {
      Futex(&t->state, FUTEX_WAIT, kSleeping);
    } while (t->state.load(std::memory_order_acquire) == kSleeping);
  }
  return t->status;
}

void PostCommitter::Release(Waiter* w) {
  if (w->state.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
    // The word may belong to a returned post by now: a stray wake of it is harmless, as every
    // wait on such a word checks it again.
    Futex(&w->state, FUTEX_WAKE, 1);
  }
}

void PostCommitter::Run() {
  std::vector<Waiter*> group;
  for (;;) {
    {
      utils::MutexLock l(&mu_, utils::kBrief);
      while (queue_.empty() || writing_) {
        if (stop_ && queue_.empty()) return;
        writer_sleeping_ = true;
        work_cv_.Wait();
        writer_sleeping_ = false;
        writer_woken_ns_ = 0;
      }
      group.clear();
      TakeGroup(&group);
      writing_ = true;
    }
    WriteGroup(group);
  }
}

void PostCommitter::TakeGroup(std::vector<Waiter*>* group) {
  // The group leaves the queue before its write: posts that arrive meanwhile form the next.
  size_t bytes = 0;
  while (!queue_.empty()) {
    Waiter* w = queue_.front();
    if (!group->empty() &&
        (group->size() >= kMaxGroupPosts || bytes + w->ops->Bytes() > kMaxGroupBytes)) {
      break;
    }
    group->push_back(w);
    bytes += w->ops->Bytes();
    queue_.pop_front();
  }
}

void PostCommitter::WriteGroup(const std::vector<Waiter*>& group) {
  // A lone post's batch is written as it is; the batches of several join in the writer's own.
  // An engine (or a wrapper of one) that cannot join them gets the group's operations replayed
  // into a batch of its own.
  Status st;
  bool joined = group.size() == 1 || joins_;
  if (group.size() > 1 && joined) {
    group_batch_->Reset();
    for (const Waiter* w : group) {
      if (!group_batch_->Append(*w->prepared).ok()) {
        joined = false;
        break;
      }
    }
  }
  if (joined) {
    st = (group.size() == 1 ? group.front()->prepared : group_batch_.get())->Write();
  } else {
    std::unique_ptr<storage::kvdb::Batch> batch = db_->NewBatch();
    for (const Waiter* w : group) {
      st = w->ops->ReplayInto(batch.get());
      if (!st.ok()) break;
    }
    if (st.ok()) st = batch->Write();
  }
  {
    utils::MutexLock l(&mu_, utils::kBrief);
    writing_ = false;
  }
  // Each post waits until released, under its own lock: the committer's stays free for the
  // posts that queue meanwhile.
  for (Waiter* w : group) {
    w->status = st;
    Release(w);
  }
}

}  // namespace qchain::state
