#include "bcs/ledger/qledger/state/engine/post_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bcs/ledger/qledger/ledger/failing_db.h"
#include "bcs/ledger/qledger/state/context/test_db.h"
#include "lib/testing/testing.h"

namespace qchain::state {
namespace {

// A single database of the registered engine `engine` in `path`.
Result<std::unique_ptr<storage::kvdb::Database>> OpenDB(const std::string& path,
                                                        const std::string& engine) {
  storage::kvdb::KVParameter p;
  p.db_path = path;
  p.kv_engine_type = engine;
  p.storage_type = "single";
  p.mem_cache_size = 8;
  p.file_handlers_cache_size = 64;
  return storage::kvdb::CreateKVInstance(p);
}

// Both kinds of post batch, the recording one and the committer's over a batch of the
// database, keep the accounting of the database's own batch and refuse to write themselves.
TEST(RecordingBatchTest, AccountsLikeTheDatabaseBatch) {
  testing::TestDB db;
  PostCommitter committer(db.db());
  auto real = db.db()->NewBatch();
  RecordingBatch rec;
  std::unique_ptr<RecordingBatch> direct = committer.NewPostBatch();
  for (storage::kvdb::Batch* b : {real.get(), static_cast<storage::kvdb::Batch*>(&rec),
                                  static_cast<storage::kvdb::Batch*>(direct.get())}) {
    ASSERT_TRUE(b->Put("k1", "value").ok());
    ASSERT_TRUE(b->Delete("gone").ok());
    ASSERT_TRUE(b->PutIfAbsent("once", "v").ok());
  }
  Status b = real->PutIfAbsent("once", "w");
  EXPECT_FALSE(b.ok());
  for (RecordingBatch* r : {&rec, direct.get()}) {
    EXPECT_EQ(r->ValueSize(), real->ValueSize());
    EXPECT_EQ(r->Bytes(), rec.Bytes());
    EXPECT_EQ(r->Exist("once"), real->Exist("once"));
    EXPECT_EQ(r->Exist("k1"), real->Exist("k1"));
    Status a = r->PutIfAbsent("once", "w");
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.message(), b.message());
    EXPECT_FALSE(r->Write().ok()) << "only the committer writes a post batch";
  }
  EXPECT_FALSE(db.db()->Get("k1").ok());
  ASSERT_TRUE(committer.Commit(*direct).ok());
  EXPECT_EQ(*db.db()->Get("k1"), "value");
  EXPECT_EQ(*db.db()->Get("once"), "v");
  for (RecordingBatch* r : {&rec, direct.get()}) {
    r->Reset();
    EXPECT_EQ(r->ValueSize(), 0);
    EXPECT_FALSE(r->Exist("once"));
  }
  ASSERT_TRUE(db.db()->Delete("k1").ok());
  ASSERT_TRUE(direct->Put("after", "reset").ok());
  ASSERT_TRUE(committer.Commit(*direct).ok());
  EXPECT_EQ(*db.db()->Get("after"), "reset");
  EXPECT_FALSE(db.db()->Get("k1").ok()) << "a reset batch no longer holds the first write";
}

// Posts from many threads, half of them in the committer's batches and half recorded: each
// learns its own write's result, every operation lands, and the operations of one thread keep
// their order.
TEST(PostCommitterTest, ConcurrentCommitsAllLandInOrder) {
  testing::TestDB db;
  ASSERT_TRUE(db.db()->Put("stale", "x").ok());
  PostCommitter committer(db.db());
  constexpr int kThreads = 16, kEach = 300;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_ptr<RecordingBatch> rec =
            t % 2 == 0 ? committer.NewPostBatch() : std::make_unique<RecordingBatch>();
        (void)rec->Put("last" + std::to_string(t), std::to_string(i));
        (void)rec->Put("k" + std::to_string(t) + "_" + std::to_string(i), "v");
        if (t == 0 && i == 0) (void)rec->Delete("stale");
        if (!committer.Commit(*rec).ok()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(db.db()->Get("stale").ok());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*db.db()->Get("last" + std::to_string(t)), std::to_string(kEach - 1));
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(db.db()->Get("k" + std::to_string(t) + "_" + std::to_string(i)).ok());
    }
  }
}

// Posts started and waited for later, two in flight per thread on tickets used again and
// again: each learns its own write's result, and each thread's writes land in the order it
// started them, whoever wrote them.
TEST(PostCommitterTest, StartedPostsLandInOrderAndAnswerOnWait) {
  testing::TestDB db;
  PostCommitter committer(db.db());
  constexpr int kThreads = 8, kEach = 400;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PostCommitter::Ticket tickets[2];
      std::unique_ptr<RecordingBatch> batches[2];
      for (int i = 0; i < kEach; ++i) {
        const int slot = i % 2;
        if (batches[slot] != nullptr && !committer.Wait(&tickets[slot]).ok()) ++failed;
        batches[slot] = t % 2 == 0 ? committer.NewPostBatch() : std::make_unique<RecordingBatch>();
        (void)batches[slot]->Put("last" + std::to_string(t), std::to_string(i));
        (void)batches[slot]->Put("k" + std::to_string(t) + "_" + std::to_string(i), "v");
        committer.Start(*batches[slot], &tickets[slot]);
      }
      for (int slot : {kEach % 2, 1 - kEach % 2}) {
        if (!committer.Wait(&tickets[slot]).ok()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*db.db()->Get("last" + std::to_string(t)), std::to_string(kEach - 1));
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(db.db()->Get("k" + std::to_string(t) + "_" + std::to_string(i)).ok());
    }
  }
}

// With the writer asleep a lone started post waits in the queue: the next post's start wakes
// the writer for both, and a post left alone is written once it is waited for.
TEST(PostCommitterTest, SleepingWriterWokenByTheSecondPostOrByAWait) {
  testing::TestDB db;
  PostCommitter committer(db.db());
  auto asleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  auto landed = [&](const std::string& key) {
    for (int i = 0; i < 5000; ++i) {
      if (db.db()->Get(key).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  asleep();
  RecordingBatch a, b, c;
  (void)a.Put("a", "1");
  (void)b.Put("b", "2");
  (void)c.Put("c", "3");
  PostCommitter::Ticket ta, tb, tc;
  committer.Start(a, &ta);
  asleep();
  EXPECT_FALSE(db.db()->Get("a").ok()) << "a lone post woke the writer";
  committer.Start(b, &tb);
  EXPECT_TRUE(landed("b")) << "the second post did not wake the writer";
  EXPECT_TRUE(db.db()->Get("a").ok());
  EXPECT_TRUE(committer.Wait(&ta).ok());
  EXPECT_TRUE(committer.Wait(&tb).ok());

  asleep();
  committer.Start(c, &tc);
  EXPECT_TRUE(committer.Wait(&tc).ok());
  EXPECT_EQ(*db.db()->Get("c"), "3");
}

// A failed write is reported to every post it carried, and stores nothing.
TEST(PostCommitterTest, FailedWriteReachesEveryPost) {
  ledger::testing::RegisterFailingEngine();
  qchain::testing::TempDir dir("post-commit");
  auto db = OpenDB(dir.path(), "failing_leveldb");
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  PostCommitter committer(db->get());
  ledger::testing::FailingWrites() = true;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        RecordingBatch rec;
        (void)rec.Put("k" + std::to_string(t) + "_" + std::to_string(i), "v");
        Status st = committer.Commit(rec);
        if (!st.ok() && st.message() == "injected write failure") ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  ledger::testing::FailingWrites() = false;
  EXPECT_EQ(refused.load(), 8 * 50);
  auto it = (*db)->NewIteratorWithPrefix("k");
  EXPECT_FALSE(it->First());
  RecordingBatch rec;
  (void)rec.Put("k", "v");
  EXPECT_TRUE(committer.Commit(rec).ok());
  EXPECT_EQ(*(*db)->Get("k"), "v");
}

// Writes that take longer than a waiter spins: the waiters sleep and are woken with their
// result or with the lead, and the posts queued behind a write share the next one.
TEST(PostCommitterTest, SlowWritesWakeSleepingWaitersAndGroupThem) {
  struct SlowBatch : ledger::testing::FailingBatch {
    SlowBatch(std::unique_ptr<storage::kvdb::Batch> b, std::atomic<int>* writes)
        : FailingBatch(std::move(b)), writes(writes) {}
    Status Write() override {
      ++*writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return FailingBatch::Write();
    }
    std::atomic<int>* writes;
  };
  struct SlowDB : ledger::testing::FailingDB {
    using FailingDB::FailingDB;
    std::unique_ptr<storage::kvdb::Batch> NewBatch() override {
      return std::make_unique<SlowBatch>(FailingDB::NewBatch(), &writes);
    }
    std::atomic<int> writes{0};
  };
  storage::leveldb::RegisterEngine();
  qchain::testing::TempDir dir("post-commit-slow");
  auto inner = OpenDB(dir.path(), "leveldb");
  ASSERT_TRUE(inner.ok()) << inner.status().ToString();
  SlowDB db(std::move(inner).value());
  PostCommitter committer(&db);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        RecordingBatch rec;
        (void)rec.Put("k" + std::to_string(t) + "_" + std::to_string(i), "v");
        if (!committer.Commit(rec).ok()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(db.Get("k" + std::to_string(t) + "_" + std::to_string(i)).ok());
    }
  }
  // Every write but the first finds the other threads queued behind it.
  EXPECT_LE(db.writes.load(), kThreads * kEach / 2);
}

// Which thread wrote each batch: a post that finds the committer idle with its writer asleep
// wakes the writer, unless posts before it found the committer idle too: then it writes its
// own. Posts that queue behind a write reach the database from the writer thread, or from a
// post that finds that writer woken a while ago and not yet running and writes them. One write
// at a time, whoever writes.
TEST(PostCommitterTest, LonePostsWriteThemselvesAndQueuedOnesShareOneWriter) {
  struct ThreadBatch : ledger::testing::FailingBatch {
    ThreadBatch(std::unique_ptr<storage::kvdb::Batch> b, utils::Mutex* mu,
                std::vector<std::thread::id>* ids, std::atomic<int>* writing,
                std::atomic<int>* overlaps, bool slow)
        : FailingBatch(std::move(b)), mu(mu), ids(ids), writing(writing), overlaps(overlaps),
          slow(slow) {}
    Status Write() override {
      if (writing->fetch_add(1) != 0) ++*overlaps;
      {
        utils::MutexLock l(mu);
        ids->push_back(std::this_thread::get_id());
      }
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Status st = FailingBatch::Write();
      writing->fetch_sub(1);
      return st;
    }
    utils::Mutex* mu;
    std::vector<std::thread::id>* ids;
    std::atomic<int>* writing;
    std::atomic<int>* overlaps;
    bool slow;
  };
  struct ThreadDB : ledger::testing::FailingDB {
    using FailingDB::FailingDB;
    std::unique_ptr<storage::kvdb::Batch> NewBatch() override {
      return std::make_unique<ThreadBatch>(FailingDB::NewBatch(), &mu, &ids, &writing, &overlaps,
                                           slow);
    }
    std::vector<std::thread::id> Ids() {
      utils::MutexLock l(&mu);
      return ids;
    }
    utils::Mutex mu;
    std::vector<std::thread::id> ids;
    std::atomic<int> writing{0};
    std::atomic<int> overlaps{0};
    bool slow = false;
  };
  storage::leveldb::RegisterEngine();
  qchain::testing::TempDir dir("post-commit-threads");
  auto inner = OpenDB(dir.path(), "leveldb");
  ASSERT_TRUE(inner.ok()) << inner.status().ToString();
  ThreadDB db(std::move(inner).value());
  PostCommitter committer(&db);
  // Long enough for the writer thread to be asleep before the first post.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  constexpr int kLone = 20;
  for (int i = 0; i < kLone; ++i) {
    RecordingBatch rec;
    (void)rec.Put("lone" + std::to_string(i), "v");
    ASSERT_TRUE(committer.Commit(rec).ok());
  }
  std::vector<std::thread::id> ids = db.Ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kLone));
  EXPECT_NE(ids.front(), std::this_thread::get_id()) << "the writer asleep, it is woken";
  EXPECT_EQ(ids.back(), std::this_thread::get_id()) << "a lone poster writes its own batch";

  db.slow = true;  // the posts queue behind each write
  constexpr int kThreads = 6, kEach = 10;
  std::vector<std::thread> threads;
  utils::Mutex posters_mu;
  std::vector<std::thread::id> posters;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        utils::MutexLock l(&posters_mu);
        posters.push_back(std::this_thread::get_id());
      }
      for (int i = 0; i < kEach; ++i) {
        RecordingBatch rec;
        (void)rec.Put("k" + std::to_string(t) + "_" + std::to_string(i), "v");
        EXPECT_TRUE(committer.Commit(rec).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  ids = db.Ids();
  std::unordered_set<std::thread::id> writers(ids.begin() + kLone, ids.end());
  for (const auto& p : posters) writers.erase(p);
  EXPECT_LE(writers.size(), 1u) << "besides the posters only the committer's writer writes";
  EXPECT_EQ(db.overlaps.load(), 0) << "two writes were in flight at once";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(db.Get("k" + std::to_string(t) + "_" + std::to_string(i)).ok());
    }
  }
}

}  // namespace
}  // namespace qchain::state
