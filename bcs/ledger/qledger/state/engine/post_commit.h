// Group commit of posted transactions: one writer thread writes the posts' batches, those that
// arrive while a write is in flight together in the next database batch, in the order they
// arrived. Each post is still told the result of the write that carried it, and returns only
// after it. One thread writes every group so that the parts of the database's in-memory table
// that each insert walks stay in that thread's core caches; a writer that moved from poster to
// poster found them in another core's cache and took about twice as long per post.
// A waiting post, and the writer when it has nothing to write, sleep: a spinning wait took
// CPU from the posts on the cores beside it (about 5% of a loaded node's). Each post sleeps on
// a word of its own, which its release sets and wakes with no lock: released under a lock
// (the committer's, then one per post beside a condition variable), a woken post went on to
// wait for the lock its releaser still held. The writer is woken after the post that queued
// work lets the committer's lock go, for the same reason.
// A leader/follower commit (the first post to find no write in flight writes the queued ones)
// saved the writer's wake-up but moved the writes from core to core again: measured slower.
// A post that finds no write in flight and the writer woken more than a few microseconds ago
// but not running yet writes the queue itself, though: on a loaded machine the writer waited
// to be scheduled after each wake-up while every post queued behind it waited too (8 posting
// threads at load 25-30: 33k against 52k transfers a second, and 5% more CPU per transfer).
// Writing the queue whenever the writer slept instead took about 4 us more CPU per transfer
// on a quiet machine, in the posting threads' cold copies of the in-memory table. A post that
// finds the writer asleep and nothing else queued does not wake it: the next post's Start or
// its own Wait does, so that one wake-up takes the posts that come close together.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/workpool/workpool.h"

namespace qchain::state {

class PostCommitter;

// Queues the operations of one post, with the accounting of a database batch (ValueSize,
// PutIfAbsent and Exist within the post); Write is refused: the operations reach the database
// through PostCommitter. A batch made by the committer (PostCommitter::NewPostBatch) queues
// them straight into a batch of the committer's database, which the committer writes as it
// is; one made here keeps them in memory to be replayed into one.
class RecordingBatch final : public storage::kvdb::Batch {
 public:
  RecordingBatch() = default;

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
  friend class PostCommitter;
  RecordingBatch(const PostCommitter* owner, std::unique_ptr<storage::kvdb::Batch> engine)
      : owner_(owner), engine_(std::move(engine)) {}

  struct Op {
    bool del = false;
    std::string key;
    std::string value;
  };
  // With `engine_` the operations are queued there and `ops_` stays empty.
  const PostCommitter* const owner_ = nullptr;
  const std::unique_ptr<storage::kvdb::Batch> engine_;
  std::vector<Op> ops_;
  std::unordered_set<std::string> absent_keys_;
  int64_t size_ = 0;
  size_t bytes_ = 0;
};

class PostCommitter {
 public:
  // Starts the writer thread; `db` outlives the committer.
  explicit PostCommitter(storage::kvdb::Database* db);
  // Stops the writer once the posts queued are written; no Commit may start after it begins.
  ~PostCommitter();
  PostCommitter(const PostCommitter&) = delete;
  PostCommitter& operator=(const PostCommitter&) = delete;

  // A batch for one post that queues its operations in a batch of the database, when the
  // database's batches join; else one that records them.
  std::unique_ptr<RecordingBatch> NewPostBatch() const;

  // One post's place between Start and Wait: made by the caller, kept until its Wait returns;
  // it may start another post after that.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class PostCommitter;
    PostCommitter* committer = nullptr;
    const RecordingBatch* ops = nullptr;
    // `ops` in a batch of the database, the post's own or one made on the posting thread, so
    // that the writer only joins the batches of a group.
    storage::kvdb::Batch* prepared = nullptr;
    std::unique_ptr<storage::kvdb::Batch> replayed;
    Status status;  // set before the word becomes done
    // The post's own word: queued, asleep on it, or done. Its release is a store and, only when
    // the post sleeps, one wake; it neither takes nor waits for a lock.
    std::atomic<uint32_t> state{0};
  };

  // Writes `ops` to the database, grouped with the posts queued beside it; returns the status
  // of the write that carried them. The caller keeps its locks until this returns.
  Status Commit(const RecordingBatch& ops) EXCLUDES(mu_) {
    Ticket t;
    Start(ops, &t);
    return Wait(&t);
  }
  // Commit in two halves: Start queues `ops` (or writes them here, with what queued before
  // them), and Wait returns the status of the write that carried them, sleeping until it ends.
  // Between the two the caller may go on with other work: the write goes on meanwhile, or
  // starts with the next post's Start or with this Wait when the writer slept and `ops` came
  // alone. `ops` stays unchanged until Wait returns.
  void Start(const RecordingBatch& ops, Ticket* t) EXCLUDES(mu_);
  static Status Wait(Ticket* t);

 private:
  using Waiter = Ticket;
  // The writer thread: writes the queue from the front, a group at a time, until stopped.
  void Run() EXCLUDES(mu_);
  // Moves the posts at the front of the queue, up to a group's bounds, into `group`.
  void TakeGroup(std::vector<Waiter*>* group) REQUIRES(mu_);
  // Writes `group` in one database batch and ends each post's wait with the result.
  void WriteGroup(const std::vector<Waiter*>& group) EXCLUDES(mu_);
  // Whether the writer, asleep, is to be signalled now (once the lock is let go): not when it
  // is awake or was already woken.
  bool WakeWriter() REQUIRES(mu_);
  // Whether the writer was woken a while ago and is not running yet.
  bool WriterLate() const REQUIRES(mu_);
  // Ends `w`'s wait. `w` may be gone as soon as this returns.
  static void Release(Waiter* w);

  storage::kvdb::Database* const db_;
  // Whether the database's batches join (Append); if so the writer joins the batches of a
  // group of several posts in `group_batch_`, which only the thread holding the write touches
  // (`writing_`).
  bool joins_ = false;
  std::unique_ptr<storage::kvdb::Batch> group_batch_;
  utils::Mutex mu_;
  utils::CondVar work_cv_;  // the writer sleeps on it while the queue is empty
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
  bool writer_sleeping_ GUARDED_BY(mu_) = false;
  // When the sleeping writer was woken (steady clock, ns), 0 when it was not since it slept.
  int64_t writer_woken_ns_ GUARDED_BY(mu_) = 0;
  // A write is in flight, the writer's or a post's.
  bool writing_ GUARDED_BY(mu_) = false;
  // Posts in a row that found no write in flight and nothing queued.
  int idle_streak_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  // Without a writer thread (it could not be started) each post writes its own batch, one
  // at a time under `mu_`.
  bool has_writer_ = false;
  workpool::Thread writer_;
};

}  // namespace qchain::state
