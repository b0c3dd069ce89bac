// Group commit of posted transactions: the posts whose batches arrive while a write is in
// flight are written together in the next database batch, in the order they arrived. Each
// post is still told the result of the write that carried it, and returns only after it.
// A waiter first spins for about as long as a few writes take, so that neither its result nor
// the lead reaches it through a sleeping thread, which on a busy machine waits for a CPU.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"

namespace qchain::state {

// Queues the operations of one post in memory, with the accounting of a database batch
// (ValueSize, PutIfAbsent and Exist within the post); Write is refused: the operations reach
// the database through PostCommitter.
class RecordingBatch final : public storage::kvdb::Batch {
 public:
  Status Delete(std::string_view key) override;
  bool Exist(std::string_view key) const override;
  Status Put(std::string_view key, std::string_view value) override;
  Status PutIfAbsent(std::string_view key, std::string_view value) override;
  void Reset() override;
  int64_t ValueSize() const override { return size_; }
  Status Write() override;

  // Queues every operation into `out`, in the order recorded.
  Status ReplayInto(storage::kvdb::Batch* out) const;
  size_t Bytes() const { return bytes_; }

 private:
  struct Op {
    bool del = false;
    std::string key;
    std::string value;
  };
  std::vector<Op> ops_;
  std::unordered_set<std::string> absent_keys_;
  int64_t size_ = 0;
  size_t bytes_ = 0;
};

class PostCommitter {
 public:
  explicit PostCommitter(storage::kvdb::Database* db) : db_(db) {}
  PostCommitter(const PostCommitter&) = delete;
  PostCommitter& operator=(const PostCommitter&) = delete;

  // Writes `ops` to the database, grouped with the posts queued beside it; returns the status
  // of the write that carried them. The caller keeps its locks until this returns.
  Status Commit(const RecordingBatch& ops) EXCLUDES(mu_);

 private:
  struct Waiter;
  // Writes the queued posts from the front, a group at a time, until the queue is empty or
  // `self` is done and the rounds are used up; then hands the lead to a queued waiter.
  void Lead(Waiter* self) REQUIRES(mu_);
  // Ends `w`'s wait with `state`. `w` may be gone as soon as this returns.
  void Release(Waiter* w, int state) REQUIRES(mu_);

  storage::kvdb::Database* const db_;
  utils::Mutex mu_;
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;
};

}  // namespace qchain::state
