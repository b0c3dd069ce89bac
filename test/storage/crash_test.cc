// A writer process killed with SIGKILL in the middle of its batches leaves each batch
// wholly present or wholly absent, and keeps every batch it had acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "lib/storage/storage.h"
#include "test/storage/crash_layout.h"
#include "test/storage/test_util.h"

namespace qchain::storage {
namespace {

// Starts the writer at `first`, lets it acknowledge `acks` batches, waits `jitter_us`
// more so the kill lands anywhere in a write, kills it and returns the last acknowledged
// batch number (first - 1 when none).
long RunAndKill(const std::string& db, long first, int acks, int jitter_us) {
  const std::string writer = std::string(QCHAIN_BINARY_DIR) + "/test/storage/storage_crash_writer";
  const std::string first_arg = std::to_string(first);
  qchain::testing::Child child = qchain::testing::Spawn({writer, db, first_arg});
  EXPECT_GT(child.pid, 0);
  if (child.pid <= 0) return first - 1;
  FILE* in = child.out;
  long last = first - 1;
  for (int i = 0; i < acks; ++i) {
    long n;
    if (std::fscanf(in, "%ld", &n) != 1) {
      ADD_FAILURE() << "writer stopped early";
      break;
    }
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  usleep(jitter_us);
  const int status = qchain::testing::Reap(child, true);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  return last;
}

// Checks the database after a crash and returns the number of the newest batch present.
long CheckBatches(const std::string& path, long acked) {
  auto opened = kvdb::CreateKVInstance(testing::SingleLevelDbParam(path));
  EXPECT_TRUE(opened.ok()) << opened.status().ToString();
  if (!opened.ok()) return -1;
  kvdb::Database& db = **opened;
  // Count the entries of each batch present, in order.
  long expect = 0;
  int count = 0;
  auto close_batch = [&] {
    EXPECT_EQ(count, crash::kEntriesPerBatch) << "batch " << expect << " is partial";
  };
  auto it = db.NewIteratorWithPrefix("b/");
  while (it->Next()) {
    std::string key(it->Key());
    long n = std::stol(key.substr(2, 8));
    if (n != expect) {
      close_batch();
      EXPECT_EQ(n, expect + 1) << "batches are written in order: a gap before " << n;
      expect = n;
      count = 0;
    }
    EXPECT_EQ(key, crash::EntryKey(n, count));
    EXPECT_EQ(it->Value(), crash::EntryValue(n, count)) << key;
    ++count;
  }
  EXPECT_TRUE(it->Error().ok());
  if (count > 0) close_batch();
  long newest = count > 0 ? expect : -1;
  EXPECT_GE(newest, acked) << "an acknowledged batch was lost";
  auto last = db.Get(crash::kLastKey);
  if (newest >= 0) {
    EXPECT_TRUE(last.ok());
    EXPECT_EQ(last.value_or(""), crash::BatchName(newest));
  }
  return newest;
}

TEST(CrashTest, KilledWriterLeavesWholeBatches) {
  leveldb::RegisterEngine();
  testing::TempDir dir;
  const std::string db = dir.Sub("db");
  std::mt19937 rng(4242);
  long next = 0;
  for (int round = 0; round < 6; ++round) {
    long acked =
        RunAndKill(db, next, 20 + static_cast<int>(rng() % 80), static_cast<int>(rng() % 3000));
    long newest = CheckBatches(db, acked);
    ASSERT_GE(newest, acked) << "round " << round;
    next = newest + 1;
  }
}

}  // namespace
}  // namespace qchain::storage
