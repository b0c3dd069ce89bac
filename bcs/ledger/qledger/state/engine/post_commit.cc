#include "bcs/ledger/qledger/state/engine/post_commit.h"

#include <algorithm>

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

struct PostCommitter::Waiter {
  explicit Waiter(const RecordingBatch* o, utils::Mutex* mu) : ops(o), cv(mu) {}
  const RecordingBatch* ops;
  Status status;
  bool done = false;
  bool lead = false;  // handed the lead while queued
  utils::CondVar cv;
};

Status PostCommitter::Commit(const RecordingBatch& ops) {
  utils::MutexLock l(&mu_);
  Waiter self(&ops, &mu_);
  queue_.push_back(&self);
  if (!leading_) {
    leading_ = true;
    self.lead = true;
  }
  while (!self.done && !self.lead) self.cv.Wait();
  if (self.lead) Lead(&self);
  return self.status;
}

void PostCommitter::Lead(Waiter* self) {
  int extra = 0;
  while (!queue_.empty()) {
    if (self->done && extra++ >= kMaxExtraRounds) break;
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
      w->done = true;
      if (w != self) w->cv.Signal();
    }
  }
  self->lead = false;
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->lead = true;
    queue_.front()->cv.Signal();
  }
}

}  // namespace qchain::state
