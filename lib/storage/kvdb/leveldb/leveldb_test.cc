/*
 * Exercises the LevelDB engine through its key-value interface, mostly on real files in a fresh
 * temporary directory for each test. Stores are opened by the engine's own constructor function,
 * by the general factory after registration, or directly on a replaceable file layer, and then
 * driven with point operations, batches and iterators. Damage and read failures are produced by
 * flipping bits in closed files or by a wrapper that starts to fail on demand. Metric counters
 * outlive a single test, so those tests compare differences from a baseline. A second open of a
 * path must wait until the first store is closed or destroyed, which is why many tests put the
 * first store in an inner block.
 */
#include "lib/storage/kvdb/leveldb/leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/helpers/memenv.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/metrics/metrics.h"
#include "lib/storage/kvdb/quick_iterator.h"
#include "lib/storage/kvdb/table.h"
#include "lib/testing/testing.h"

namespace qchain::storage::leveldb {
namespace {

using kvdb::Iterator;
using kvdb::KVParameter;
using KVs = std::vector<std::pair<std::string, std::string>>;

using qchain::testing::TempDir;

// Sets no extra directories, so a test that wants them fills other_paths afterwards. The 128 and
// 1024 here are what the MemoryBudgetSplit test expects to find in its first row.
KVParameter Param(const std::string& path, std::string type = "single") {
  return KVParameter{.db_path = path,
                     .kv_engine_type = kEngineName,
                     .storage_type = std::move(type),
                     .mem_cache_size = 128,
                     .file_handlers_cache_size = 1024};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open is
// therefore recorded but the test goes on with a null pointer, and a caller that dereferences it
// crashes unless it checks first.
std::unique_ptr<kvdb::Database> MustOpen(const std::string& path) {
  auto db = NewKVDBInstance(Param(path));
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  return db.ok() ? std::move(db).value() : nullptr;
}

// Collects from the iterator's current position to its end, copying each key and value into
// strings of its own before the next move. It does not look at Error(), so a scan cut short by a
// failure looks like a shorter result; tests that care must check the error themselves.
KVs Drain(Iterator& it) {
  KVs out;
  while (it.Next()) out.emplace_back(it.Key(), it.Value());
  return out;
}

std::vector<std::string> Keys(const KVs& kvs) {
  std::vector<std::string> keys;
  for (const auto& kv : kvs) keys.push_back(kv.first);
  return keys;
}

std::vector<std::string> DrainKeys(Iterator& it) { return Keys(Drain(it)); }

// Appends byte by byte, so zero bytes stay in the string. A plain literal turned into a string
// would end at its first zero: B({0, 0xff}) has length 2.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Reads a running total that other tests also raise, so callers must take a value before and after
// and compare the difference. The "OK" label does not mean a key was found: a Get of a missing key
// is counted here too.
double Count(std::string_view method) {
  return metrics::CallMethodCounter().WithLabelValues({"levelDB", method, "OK"}).Value();
}
// The handle label separates key bytes from value bytes of the same method.
double Bytes(std::string_view method, std::string_view handle) {
  return metrics::BytesCounter().WithLabelValues({"levelDB", method, handle}).Value();
}

TEST(OpenTest, StorageTypesAndErrors) {
  RegisterEngine();
  RegisterEngine();  // a second call does nothing
  struct Row {
    std::string type;
    std::vector<std::string> other_paths;
    std::string want_error;  // empty: opens
  };
  // Storage types are matched exactly, so "Single" and "MULTI" are refused and repeated in the
  // message as given. The last row has a valid type and fails on its extra directory alone.
  const Row rows[] = {
      {"single", {}, ""},
      {"multi", {}, ""},  // no extra directories: one directory as for "single"
      {"", {}, "get kvInstance fail:open database fail. err:invalid storageType:"},
      {"Single", {}, "get kvInstance fail:open database fail. err:invalid storageType:Single"},
      {"MULTI", {}, "get kvInstance fail:open database fail. err:invalid storageType:MULTI"},
      {"single", {"/data2"}, "get kvInstance fail:multi disk only supported in commercial version"},
  };
  for (const Row& row : rows) {
    // Each row gets its own directory, so the check that a refused open creates nothing cannot be
    // upset by the files of an earlier row.
    TempDir dir;
    KVParameter p = Param(dir.Sub("db"), row.type);
    p.other_paths = row.other_paths;
    auto db = kvdb::CreateKVInstance(p);
    if (row.want_error.empty()) {
      ASSERT_TRUE(db.ok()) << row.type << ": " << db.status().ToString();
      EXPECT_TRUE(std::filesystem::exists(dir.Sub("db/CURRENT"))) << row.type;
      EXPECT_EQ(static_cast<LDBDatabase&>(**db).Path(), dir.Sub("db"));
    } else {
      ASSERT_FALSE(db.ok()) << row.type;
      EXPECT_EQ(db.status().message(), row.want_error);
      EXPECT_FALSE(std::filesystem::exists(dir.Sub("db"))) << "nothing is created";
      // Only the row with extra directories expects the multi-disk error; the other failing rows
      // all have a bad storage type.
      EXPECT_TRUE(db.status().Is(row.other_paths.empty() ? kErrInvalidStorageType : kErrMultiDisk));
    }
  }
}

// Calls Open directly with an options map, below the parameter struct, to pin how absent, empty
// and wrongly typed entries are treated. An entry that is present but holds no value counts as
// missing: an empty storageType is an error, while an empty cache gets its default.
TEST(OpenTest, OptionsMap) {
  TempDir dir;
  struct Row {
    std::string name;
    kvdb::Options options;
    std::string want_error;
  };
  const Row rows[] = {
      {"no storage type", {}, "open database fail. err:empty storageType"},
      {"storage type without value",
       {{"storageType", std::any()}},
       "open database fail. err:empty storageType"},
      {"cache of the wrong type",
       {{"storageType", std::string("single")}, {"cache", std::string("16")}},
       "open database fail. err:bad option: cache must be an integer"},
      {"negative fds",
       {{"storageType", std::string("single")}, {"fds", -1}},
       "open database fail. err:bad option: fds must not be negative"},
      {"paths of the wrong type",
       {{"storageType", std::string("single")}, {"dataPaths", std::string("/d")}},
       "open database fail. err:bad option: dataPaths must be a list of strings"},
  };
  // Copies the row because Open writes defaults into the map it is given, and the table is const.
  for (Row row : rows) {
    LDBDatabase db;
    Status st = db.Open(dir.Sub("db"), row.options);
    EXPECT_EQ(st.message(), row.want_error) << row.name;
    // A refused open leaves no store behind. That also lets the rows, and the successful open
    // after them, share one path.
    EXPECT_EQ(db.LDB(), nullptr);
  }

  // Defaults are filled into the caller's map.
  kvdb::Options options = {{"storageType", std::string("single")}, {"cache", std::any()}};
  LDBDatabase db;
  ASSERT_TRUE(db.Open(dir.Sub("db"), options).ok());
  // any_cast needs the exact stored type and throws otherwise, so these lines also fix that
  // defaults are stored as int64_t and not as int.
  EXPECT_EQ(std::any_cast<int64_t>(options.at("cache")), 16);
  EXPECT_EQ(std::any_cast<int64_t>(options.at("fds")), 16);
  EXPECT_TRUE(std::any_cast<std::vector<std::string>>(options.at("dataPaths")).empty());
  // The default cache of 16 MB is split into 16 / 2 = 8 MB and 16 / 4 = 4 MB, followed by the 16
  // file handles.
  EXPECT_EQ(db.Settings(), (StoreSettings{8 << 20, 4 << 20, 16}));
}

// Half of the budget goes to the block cache and a quarter to the write buffer, each rounded down
// to whole megabytes before conversion to bytes. For 7 MB that gives 7 / 2 = 3 and 7 / 4 = 1; for
// 1 MB both parts become 0.
TEST(OpenTest, MemoryBudgetSplit) {
  struct Row {
    int64_t cache_mb, fds;
    StoreSettings want;
  };
  const Row rows[] = {
      {128, 1024, {64u << 20, 32u << 20, 1024}},
      {7, 16, {3u << 20, 1u << 20, 16}},  // integer division in megabytes
      {1, 0, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SettingsFor(row.cache_mb, row.fds), row.want) << row.cache_mb;
  }
  TempDir dir;
  auto db = NewKVDBInstance(Param(dir.Sub("db")));
  ASSERT_TRUE(db.ok());
  // Param asks for 128 MB and 1024 handles, so a store opened the normal way must end up with the
  // settings of the first row.
  EXPECT_EQ(static_cast<LDBDatabase&>(**db).Settings(), rows[0].want);
}

// A store holds its directory for itself, even against a second open in the same process. The
// refusal is a general store error, not a corruption or a closed database.
TEST(OpenTest, LockHeldAndReleased) {
  TempDir dir;
  auto first = MustOpen(dir.Sub("db"));
  auto second = NewKVDBInstance(Param(dir.Sub("db")));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.status().message(), ::testing::HasSubstr("lock"));
  EXPECT_TRUE(second.status().Is(kErrStore));
  // Close must release the lock by itself, since the object behind first is still alive when the
  // third open runs.
  first->Close();
  // The failed open left nothing held, and Close released the lock.
  auto third = NewKVDBInstance(Param(dir.Sub("db")));
  EXPECT_TRUE(third.ok()) << third.status().ToString();
}

TEST(DatabaseTest, PointOperations) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  ASSERT_TRUE(db->Put("k1", "v1").ok());
  // A key and a value with zero bytes show that lengths are carried along and nothing is cut at a
  // terminator.
  ASSERT_TRUE(db->Put(B({0, 0xff}), B({0})).ok());
  ASSERT_TRUE(db->Put("k1", "v2").ok());  // replaces

  EXPECT_EQ(*db->Get("k1"), "v2");
  EXPECT_EQ(*db->Get(B({0, 0xff})), B({0}));
  EXPECT_TRUE(*db->Has("k1"));
  EXPECT_FALSE(*db->Has("k2"));

  auto missing = db->Get("k2");
  ASSERT_FALSE(missing.ok());
  // Callers may test for a missing key by error kind or by the ErrNotFound helper; the text is
  // pinned as well.
  EXPECT_EQ(missing.status().message(), "leveldb: not found");
  EXPECT_TRUE(missing.status().Is(kvdb::kErrNotFound));
  EXPECT_TRUE(kvdb::ErrNotFound(missing.status()));

  EXPECT_TRUE(db->Delete("k1").ok());
  EXPECT_TRUE(db->Delete("k1").ok());  // absent key
  EXPECT_TRUE(kvdb::ErrNotFound(db->Get("k1").status()));

  db->Close();
  // After Close, operations return an error instead of touching the store. Creating an iterator
  // still gives a usable object, which simply has no entries.
  EXPECT_TRUE(db->Put("a", "b").Is(kErrClosed));
  EXPECT_TRUE(db->Get("a").status().Is(kErrClosed));
  EXPECT_FALSE(db->NewIteratorWithPrefix("")->Next());
  db->Close();  // twice is harmless
}

TEST(DatabaseTest, ReopenKeepsData) {
  TempDir dir;
  {
    // The inner block destroys the store, and with it the lock, before the same path is opened
    // again.
    auto db = MustOpen(dir.Sub("db"));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(db->Put("k" + std::to_string(i), "v").ok());
  }
  auto db = MustOpen(dir.Sub("db"));
  EXPECT_EQ(Drain(*db->NewIteratorWithPrefix("k")).size(), 1000u);
}

// The one file of `dir` whose name ends with `ext`.
std::filesystem::path OnlyFile(const std::string& dir, const std::string& ext) {
  std::filesystem::path found;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Empty files are skipped, so a log that was created but has no records yet does not count as
    // a second match.
    if (e.path().extension() == ext && std::filesystem::file_size(e.path()) > 0) {
      found = e.path();
      ++n;
    }
  }
  // With no match the returned path is empty, and with several it is the last one visited; in both
  // cases the test has already been marked as failed here.
  EXPECT_EQ(n, 1) << ext;
  return found;
}

// Changes exactly one bit of the byte, so the result always differs from the original: 0x41
// becomes 0x51. The store must be closed first, because the file is edited behind its back.
void FlipByte(const std::filesystem::path& file, size_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  // Reading the byte moved the position one further, so it is set back before writing. A file
  // stream also needs a seek between a read and a write.
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x10));
}

// Values that do not compress, so a flipped bit lands in stored bytes as they are.
std::string Noise(int i) {
  std::string v(100, '\0');
  // The bytes depend only on i, so a test can rebuild the expected value of a key instead of
  // keeping a copy.
  uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
  for (char& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return v;
}

// The threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  // On Linux this directory has one entry per thread of the process, and the comm file of an entry
  // holds the thread's name. A thread that ends between the listing and the read makes getline
  // fail and is not counted.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

// Each store flushes and compacts on a thread of its own, gone when the store closes; what
// was written is read back after both, and after reopening.
TEST(DatabaseTest, EachStoreCompactsOnItsOwnThread) {
  TempDir dir;
  // Counted before opening, so the later checks measure only the threads added by the two stores
  // here.
  const int before = ThreadsNamed("leveldb-bg");
  KVParameter small = Param(dir.Sub("a"));
  small.mem_cache_size = 4;  // a write buffer of 1 MB
  KVParameter other = small;
  other.db_path = dir.Sub("b");
  constexpr int kKeys = 30000;  // 3 MB of values in each: flushed and compacted
  {
    auto a = NewKVDBInstance(small);
    auto b = NewKVDBInstance(other);
    ASSERT_TRUE(a.ok() && b.ok());
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE((*a)->Put("k" + std::to_string(i), Noise(i)).ok());
      // The second store gets Noise(-i) under the same keys, so for i above 0 a value that ended
      // up in the wrong store would be noticed.
      ASSERT_TRUE((*b)->Put("k" + std::to_string(i), Noise(-i)).ok());
    }
    EXPECT_EQ(ThreadsNamed("leveldb-bg"), before + 2);
    // Samples 31 keys, from 0 to 29910 in steps of 997. The last key, 29999, falls outside this
    // walk and is read on its own after the reopen.
    for (int i = 0; i < kKeys; i += 997) {
      EXPECT_EQ(*(*a)->Get("k" + std::to_string(i)), Noise(i));
      EXPECT_EQ(*(*b)->Get("k" + std::to_string(i)), Noise(-i));
    }
  }
  // The block above has destroyed both stores, and their threads must be gone by the time the
  // destructors return.
  EXPECT_EQ(ThreadsNamed("leveldb-bg"), before);
  auto a = NewKVDBInstance(small);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Drain(*(*a)->NewIteratorWithPrefix("k")).size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(*(*a)->Get("k29999"), Noise(29999));
}

// Damage in one block must surface as a corruption error for the keys in it, while keys in other
// blocks may still be read, but only with their right values. An iterator must stop with the same
// error and not pass over the block.
TEST(IntegrityTest, FlippedBitInATableIsReportedNeverReadAsOtherData) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    auto db = MustOpen(path);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->Put("k" + std::to_string(i), Noise(i)).ok());
  }
  // Opening and closing at once is enough. The 200 values are about 20 KB, far below the 32 MB
  // write buffer, so they end up in one table, as OnlyFile requires.
  MustOpen(path).reset();  // recovery moves the log into a table
  const auto table = OnlyFile(path, ".ldb");
  FlipByte(table, std::filesystem::file_size(table) / 4);  // inside the data blocks

  // The open itself succeeds: damage in a data block is found only when that block is read.
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  int corrupt = 0;
  for (int i = 0; i < 200; ++i) {
    auto v = db->Get("k" + std::to_string(i));
    if (v.ok()) {
      EXPECT_EQ(*v, Noise(i)) << "a damaged block was read as data, key " << i;
    } else {
      EXPECT_TRUE(v.status().Is(kErrCorruption)) << v.status().ToString();
      ++corrupt;
    }
  }
  // Without this check the test would pass even if the flipped bit had hit nothing that Get reads.
  EXPECT_GT(corrupt, 0);
  auto it = db->NewIteratorWithPrefix("k");
  while (it->Next()) {
  }
  // Next() returns false both at the normal end and after a failure, so only Error() tells the two
  // apart.
  EXPECT_TRUE(it->Error().Is(kErrCorruption)) << it->Error().ToString();
  it->Release();
}

// Byte 30 lies in the first value. The 7-byte record header and the 12-byte batch header end at
// offset 19; a tag, a key length, "k0" and a value length take 5 more, so the value starts at 24.
// Damage to an early record must fail the whole open with a corruption error, because intact
// records follow it.
TEST(IntegrityTest, DamagedLogRecordBeforeIntactOnesFailsTheOpen) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    auto db = MustOpen(path);
    // Three separate puts give three log records, so two whole ones stand after the damaged one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Put("k" + std::to_string(i), Noise(i)).ok());
  }
  // The first record's payload: past the 7-byte record header and the batch header.
  FlipByte(OnlyFile(path, ".log"), 30);
  auto db = NewKVDBInstance(Param(path));
  ASSERT_FALSE(db.ok()) << "the later records would have been kept and the first one lost";
  EXPECT_TRUE(db.status().Is(kErrCorruption)) << db.status().ToString();
}

TEST(BatchTest, QueueAndWrite) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  auto b = db->NewBatch();

  // ValueSize counts values put and keys deleted.
  ASSERT_TRUE(b->Put("key", "abc").ok());
  ASSERT_TRUE(b->Delete("k2").ok());
  // Three bytes of the value "abc" plus two of the deleted key "k2"; the key of a put is not
  // included.
  EXPECT_EQ(b->ValueSize(), 5);

  // PutIfAbsent refuses a key it queued before, and names it in hexadecimal.
  ASSERT_TRUE(b->PutIfAbsent("k1", "first").ok());
  Status dup = b->PutIfAbsent("k1", "second");
  // The hexadecimal text is the key's bytes: 'k' is 6b and '1' is 31.
  EXPECT_EQ(dup.message(), "duplicated key in batch, (HEX) 6b31");
  EXPECT_TRUE(dup.Is(kErrDuplicatedKey));
  // Only "first" was added, 5 + 5 = 10. The refused "second" leaves the size and the queue as they
  // were.
  EXPECT_EQ(b->ValueSize(), 10);
  EXPECT_TRUE(b->Exist("k1"));
  EXPECT_FALSE(b->Exist("key"));  // Put records no key

  // Put does not record keys: a later PutIfAbsent of the same key is queued and wins.
  ASSERT_TRUE(b->Put("k3", "put").ok());
  ASSERT_TRUE(b->PutIfAbsent("k3", "later").ok());

  EXPECT_FALSE(*db->Has("key"));  // nothing applied before Write
  // Stored directly while the batch already holds a delete of k2, so that Write has something to
  // remove.
  ASSERT_TRUE(db->Put("k2", "old").ok());
  ASSERT_TRUE(b->Write().ok());
  EXPECT_EQ(*db->Get("key"), "abc");
  EXPECT_FALSE(*db->Has("k2"));
  EXPECT_EQ(*db->Get("k1"), "first");
  EXPECT_EQ(*db->Get("k3"), "later");

  // The batch keeps its content: writing again applies it again.
  ASSERT_TRUE(db->Put("key", "changed").ok());
  ASSERT_TRUE(b->Write().ok());
  EXPECT_EQ(*db->Get("key"), "abc");
  // The earlier 10 plus "put" (3) and "later" (5). Writing twice has not changed the size.
  EXPECT_EQ(b->ValueSize(), 18);

  // Reset empties the batch and its key set.
  b->Reset();
  EXPECT_EQ(b->ValueSize(), 0);
  EXPECT_FALSE(b->Exist("k1"));
  EXPECT_TRUE(b->PutIfAbsent("k1", "again").ok());
  ASSERT_TRUE(db->Put("key", "kept").ok());
  // Only the new put of k1 is left in the batch. Had Reset kept older operations, "key" would go
  // back to "abc".
  ASSERT_TRUE(b->Write().ok());
  EXPECT_EQ(*db->Get("key"), "kept");
  EXPECT_EQ(*db->Get("k1"), "again");
}

// A joined batch queues the other's operations after its own, with their accounting, and
// leaves the other as it was; batches of another database, and the batch itself, are refused
// and change nothing.
TEST(BatchTest, AppendJoinsABatchOfTheSameDatabase) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  // A second open store supplies a batch that belongs to a different database, which Append must
  // refuse.
  auto other_db = MustOpen(dir.Sub("other"));
  ASSERT_TRUE(db->Put("gone", "x").ok());
  auto a = db->NewBatch();
  auto b = db->NewBatch();
  ASSERT_TRUE(a->Put("k", "first").ok());
  ASSERT_TRUE(b->Put("k", "second").ok());
  ASSERT_TRUE(b->Delete("gone").ok());
  ASSERT_TRUE(b->PutIfAbsent("once", "v").ok());
  ASSERT_TRUE(a->Append(*b).ok());
  // "first" is 5, "second" 6, the deleted key "gone" 4 and "v" 1, together 16.
  EXPECT_EQ(a->ValueSize(), 5 + 6 + 4 + 1);
  EXPECT_EQ(b->ValueSize(), 6 + 4 + 1);
  EXPECT_TRUE(a->Exist("once"));
  // Append also takes over the set of recorded keys, so the duplicate check covers keys that came
  // from the other batch.
  EXPECT_FALSE(a->PutIfAbsent("once", "w").ok());

  auto foreign = other_db->NewBatch();
  ASSERT_TRUE(foreign->Put("f", "v").ok());
  EXPECT_FALSE(a->Append(*foreign).ok());
  EXPECT_FALSE(a->Append(*a).ok());
  // Still 16: neither refused Append left part of its operations behind.
  EXPECT_EQ(a->ValueSize(), 16);

  ASSERT_TRUE(a->Write().ok());
  EXPECT_EQ(*db->Get("k"), "second");  // b's put came after a's
  EXPECT_FALSE(*db->Has("gone"));
  EXPECT_EQ(*db->Get("once"), "v");
  EXPECT_FALSE(*db->Has("f"));
}

// For each key the last queued operation decides the result: k is put, deleted and put again and
// ends as "b", while gone is put and then deleted and ends absent.
TEST(BatchTest, OperationsApplyInOrder) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  auto b = db->NewBatch();
  ASSERT_TRUE(b->Put("k", "a").ok());
  ASSERT_TRUE(b->Delete("k").ok());
  ASSERT_TRUE(b->Put("k", "b").ok());
  ASSERT_TRUE(b->Put("gone", "x").ok());
  ASSERT_TRUE(b->Delete("gone").ok());
  ASSERT_TRUE(b->Write().ok());
  EXPECT_EQ(*db->Get("k"), "b");
  EXPECT_FALSE(*db->Has("gone"));
}

TEST(EngineMetricsTest, OperationsAreCounted) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  // Baselines are taken after the open and before the first counted call, so only the operations
  // below enter the differences.
  const double put = Count("Put"), get = Count("Get"), has = Count("Has"), del = Count("Delete"),
               bput = Count("BatchPut"), bdel = Count("BatchDelete"), bexist = Count("BatchExist"),
               bwrite = Count("BatchWrite"), put_key = Bytes("Put", "key"),
               put_value = Bytes("Put", "value"), bput_key = Bytes("BatchPut", "key"),
               bput_value = Bytes("BatchPut", "value");
  ASSERT_TRUE(db->Put("abc", "12345").ok());
  (void)db->Get("nope");  // counted whatever the outcome
  (void)db->Has("abc");
  ASSERT_TRUE(db->Delete("abc").ok());
  auto b = db->NewBatch();
  ASSERT_TRUE(b->Put("kk", "vvv").ok());
  ASSERT_TRUE(b->Delete("kk").ok());
  ASSERT_TRUE(b->PutIfAbsent("pp", "not counted").ok());
  b->Exist("pp");
  ASSERT_TRUE(b->Write().ok());
  Drain(*db->NewIteratorWithPrefix(""));  // iterators count nothing

  EXPECT_EQ(Count("Put") - put, 1);
  EXPECT_EQ(Count("Get") - get, 1);
  EXPECT_EQ(Count("Has") - has, 1);
  EXPECT_EQ(Count("Delete") - del, 1);
  // One, although two values were queued: PutIfAbsent does not count as a BatchPut, so the bytes
  // below are those of "kk" and "vvv" alone.
  EXPECT_EQ(Count("BatchPut") - bput, 1);
  EXPECT_EQ(Count("BatchDelete") - bdel, 1);
  EXPECT_EQ(Count("BatchExist") - bexist, 1);
  EXPECT_EQ(Count("BatchWrite") - bwrite, 1);
  EXPECT_EQ(Bytes("Put", "key") - put_key, 3);
  EXPECT_EQ(Bytes("Put", "value") - put_value, 5);
  EXPECT_EQ(Bytes("BatchPut", "key") - bput_key, 2);
  EXPECT_EQ(Bytes("BatchPut", "value") - bput_value, 3);
}

// A batch's operations are counted once each, whether the batch is written, reset, dropped
// unwritten or joined into another that is written.
TEST(EngineMetricsTest, BatchOperationsAreCountedOnceWhateverBecomesOfTheBatch) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  const double bput = Count("BatchPut"), bdel = Count("BatchDelete"),
               bexist = Count("BatchExist"), bwrite = Count("BatchWrite"),
               bput_key = Bytes("BatchPut", "key"), bput_value = Bytes("BatchPut", "value");
  {
    auto dropped = db->NewBatch();
    ASSERT_TRUE(dropped->Put("a", "1").ok());
    dropped->Exist("a");
  }
  auto reset = db->NewBatch();
  ASSERT_TRUE(reset->Delete("b").ok());
  reset->Reset();
  // A second Reset of an already empty batch must not count the earlier delete again.
  reset->Reset();
  auto joined = db->NewBatch(), whole = db->NewBatch();
  ASSERT_TRUE(joined->Put("cc", "22").ok());
  ASSERT_TRUE(joined->Delete("d").ok());
  ASSERT_TRUE(whole->Put("e", "333").ok());
  ASSERT_TRUE(whole->Append(*joined).ok());
  ASSERT_TRUE(whole->Write().ok());
  ASSERT_TRUE(whole->Write().ok());  // written again: counted as a write, its operations not
  // Destroyed after its operations were joined into another batch and written, which must not add
  // them a second time.
  joined.reset();
  EXPECT_EQ(*db->Get("cc"), "22");
  // The puts are a, cc and e, and the deletes b and d. The key bytes are 1 + 2 + 1 = 4 and the
  // value bytes 1 + 2 + 3 = 6.
  EXPECT_EQ(Count("BatchPut") - bput, 3);
  EXPECT_EQ(Count("BatchDelete") - bdel, 2);
  EXPECT_EQ(Count("BatchExist") - bexist, 1);
  EXPECT_EQ(Count("BatchWrite") - bwrite, 2);
  EXPECT_EQ(Bytes("BatchPut", "key") - bput_key, 4);
  EXPECT_EQ(Bytes("BatchPut", "value") - bput_value, 6);
}

// Gives each test a newly filled store. Each value is "v" followed by its key, so a test can check
// that keys and values belong together without a second table.
class IteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.Sub("db"));
    for (const std::string& k : all_) ASSERT_TRUE(db_->Put(k, "v" + k).ok());
  }
  // Declared before db_ because members are destroyed in reverse order: the store is closed before
  // its directory object goes away.
  TempDir dir_;
  std::unique_ptr<kvdb::Database> db_;
  // Sorted bytewise: bytes above 0x7f sort after ASCII.
  const std::vector<std::string> all_ = {B({0}),
                                         "a",
                                         "ab",
                                         "abc",
                                         "abd",
                                         B({'a', 0xff}),
                                         "b",
                                         "ba",
                                         B({0xff}),
                                         B({0xff, 0xff}),
                                         B({0xff, 0xff, 1})};
};

TEST_F(IteratorTest, PrefixAndRange) {
  using V = std::vector<std::string>;
  struct Row {
    std::string name;
    std::unique_ptr<Iterator> it;
    V want;
  };
  // All iterators are created before the first one is drained, so the rows also show that many can
  // be open on one store at once.
  std::vector<Row> rows;
  rows.push_back({"prefix ab", db_->NewIteratorWithPrefix("ab"), {"ab", "abc", "abd"}});
  rows.push_back(
      {"prefix a", db_->NewIteratorWithPrefix("a"), {"a", "ab", "abc", "abd", B({'a', 0xff})}});
  // No byte string is greater than all strings starting with 0xff, so this scan has no upper bound
  // and must run to the end of the store.
  rows.push_back({"prefix FF",
                  db_->NewIteratorWithPrefix(B({0xff})),
                  {B({0xff}), B({0xff, 0xff}), B({0xff, 0xff, 1})}});
  rows.push_back({"empty prefix", db_->NewIteratorWithPrefix(""), all_});
  rows.push_back({"absent prefix", db_->NewIteratorWithPrefix("c"), {}});
  // The start is included and the limit is not: "ab" is in the result, "b" is left out.
  rows.push_back({"range",
                  db_->NewIteratorWithRange("ab", std::string_view("b")),
                  {"ab", "abc", "abd", B({'a', 0xff})}});
  rows.push_back({"range no limit",
                  db_->NewIteratorWithRange("ba", std::nullopt),
                  {"ba", B({0xff}), B({0xff, 0xff}), B({0xff, 0xff, 1})}});
  rows.push_back(
      {"range empty start", db_->NewIteratorWithRange("", std::string_view("ab")), {B({0}), "a"}});
  // An empty limit is not the same as no limit. No key sorts below the empty string, so the range
  // is empty, whereas nullopt runs to the last key.
  rows.push_back({"range empty limit", db_->NewIteratorWithRange("", std::string_view("")), {}});
  rows.push_back({"range inverted", db_->NewIteratorWithRange("b", std::string_view("a")), {}});
  for (Row& row : rows) {
    KVs kvs = Drain(*row.it);
    EXPECT_EQ(Keys(kvs), row.want) << row.name;
    for (const auto& [k, v] : kvs) EXPECT_EQ(v, "v" + k);
    EXPECT_FALSE(row.it->Next()) << row.name << ": stays exhausted";
    EXPECT_TRUE(row.it->Error().ok());
  }
}

// The iterator has a place before its first entry and one after its last. Key() is empty at both,
// and a step back into the range lands on the entry at that edge.
TEST_F(IteratorTest, MovesWithinBounds) {
  auto it = db_->NewIteratorWithRange("ab", std::string_view("b"));
  EXPECT_EQ(it->Key(), "");  // before the first entry
  EXPECT_FALSE(it->Prev());  // nothing before the start
  EXPECT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "ab");
  EXPECT_FALSE(it->Prev());  // moves before the first entry
  EXPECT_TRUE(it->Next());   // and back onto it
  EXPECT_EQ(it->Key(), "ab");

  EXPECT_TRUE(it->Last());  // the last key below the limit
  EXPECT_EQ(it->Key(), B({'a', 0xff}));
  EXPECT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "abd");
  EXPECT_TRUE(it->Next());
  EXPECT_FALSE(it->Next());  // after the last entry
  EXPECT_EQ(it->Key(), "");
  EXPECT_TRUE(it->Prev());  // from the end back to the last entry
  EXPECT_EQ(it->Key(), B({'a', 0xff}));

  EXPECT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "ab");
  EXPECT_EQ(it->Value(), "vab");

  // Last with a limit beyond every key, and with no limit.
  auto tail = db_->NewIteratorWithRange("b", std::string_view("\xff\xff\xff\xff"));
  EXPECT_TRUE(tail->Last());
  EXPECT_EQ(tail->Key(), B({0xff, 0xff, 1}));
  // The cast is needed because the unbounded iterator is created by a method of the engine's
  // class.
  auto whole = static_cast<LDBDatabase&>(*db_).NewIterator();
  EXPECT_TRUE(whole->Last());
  EXPECT_EQ(whole->Key(), B({0xff, 0xff, 1}));
  // Last and First on an empty range.
  auto none = db_->NewIteratorWithRange("abe", std::string_view("abf"));
  // Stored keys lie on both sides of this range, "abd" below and 'a' 0xff above. Moves must not
  // slip onto these neighbours.
  EXPECT_FALSE(none->Last());
  EXPECT_FALSE(none->First());
  EXPECT_FALSE(none->Prev());

  // After Release the iterator reports its own error kind, so a caller can tell a released
  // iterator from one that has reached its end.
  it->Release();
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->Error().Is(kErrIterReleased));
}

// Rows: stored keys, prefix, middle key (absent or given), expected scan order.
TEST_F(IteratorTest, QuickIterator) {
  using V = std::vector<std::string>;
  struct Row {
    std::string name;
    std::string prefix;
    std::optional<std::string> middle;
    V want;
  };
  // For prefix "a" and middle "abc" the first part runs from "abc" up to "b", giving "abc", "abd"
  // and 'a' 0xff, and the second from "a" up to "abc", giving "a" and "ab". The middle key is not
  // forced into the prefix: with prefix "b" and middle "a" the first part covers "a" up to "c",
  // and the second is an inverted, empty range.
  const std::vector<Row> rows = {
      {"no middle key", "a", std::nullopt, {"a", "ab", "abc", "abd", B({'a', 0xff})}},
      {"middle inside", "a", "abc", {"abc", "abd", B({'a', 0xff}), "a", "ab"}},
      {"middle equal to prefix", "a", "a", {"a", "ab", "abc", "abd", B({'a', 0xff})}},
      {"middle beyond every key",
       "a",
       B({'a', 0xff, 0xff}),
       {"a", "ab", "abc", "abd", B({'a', 0xff})}},
      {"middle not stored", "ab", "abcc", {"abd", "ab", "abc"}},
      {"middle below prefix", "b", "a", {"a", "ab", "abc", "abd", B({'a', 0xff}), "b", "ba"}},
      // The first part is empty; the second runs past the bound up to the middle key.
      {"middle above bound", "a", "ba", {"a", "ab", "abc", "abd", B({'a', 0xff}), "b"}},
      {"prefix of FF only",
       B({0xff}),
       B({0xff, 0xff}),
       {B({0xff, 0xff}), B({0xff, 0xff, 1}), B({0xff})}},
      {"empty prefix wraps the whole database",
       "",
       "b",
       {"b", "ba", B({0xff}), B({0xff, 0xff}), B({0xff, 0xff, 1}), B({0}), "a", "ab", "abc", "abd",
        B({'a', 0xff})}},
      {"empty middle key", "a", "", {B({0}), "a", "ab", "abc", "abd", B({'a', 0xff})}},
  };
  for (const Row& row : rows) {
    std::optional<std::string_view> middle;
    // The view points into the row's own string, which outlives the iterator, and stays unset when
    // the row has no middle key.
    if (row.middle) middle = *row.middle;
    auto q = kvdb::NewQuickIterator(db_.get(), row.prefix, middle);
    V got;
    while (q->Next()) {
      got.emplace_back(q->Key());
      EXPECT_EQ(q->Value(), "v" + got.back());
    }
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_FALSE(q->Next()) << row.name;
    // Error() asks the part the scan stopped in. A failed first part would have ended the scan
    // there, so a clean result here covers both parts.
    EXPECT_TRUE(q->Error().ok());
    q->Release();
  }
}

// The view puts its prefix in front of keys on the way in but does not strip it on the way out of
// iterators. It works on the caller's database, so its writes are visible there and keys stored
// earlier are visible through it.
TEST_F(IteratorTest, TableView) {
  auto t = kvdb::NewTable(db_.get(), "ab");
  ASSERT_TRUE(t->Put("xyz", "1").ok());
  EXPECT_EQ(*db_->Get("abxyz"), "1");  // prefix and key, no separator
  EXPECT_EQ(*t->Get("xyz"), "1");
  EXPECT_TRUE(*t->Has("c"));  // "abc"
  EXPECT_TRUE(kvdb::ErrNotFound(t->Get("zz").status()));
  ASSERT_TRUE(t->Delete("xyz").ok());
  EXPECT_FALSE(*db_->Has("abxyz"));

  // Iterators give full keys.
  EXPECT_EQ(DrainKeys(*t->NewIteratorWithPrefix("")),
            (std::vector<std::string>{"ab", "abc", "abd"}));
  EXPECT_EQ(DrainKeys(*t->NewIteratorWithPrefix("c")), (std::vector<std::string>{"abc"}));
  // The bounds become "abc" and "abd", and the limit is excluded, so one key is left.
  EXPECT_EQ(DrainKeys(*t->NewIteratorWithRange("c", std::string_view("d"))),
            (std::vector<std::string>{"abc"}));
  // Both bounds are prefixed: empty bounds become the bare prefix and give nothing.
  EXPECT_TRUE(DrainKeys(*t->NewIteratorWithRange("", std::string_view(""))).empty());
  EXPECT_TRUE(DrainKeys(*t->NewIteratorWithRange("", std::nullopt)).empty());

  kvdb::Options none;
  // Open and Close on the view return without affecting the database underneath, which the read
  // after them confirms.
  EXPECT_TRUE(t->Open("/elsewhere", none).ok());
  t->Close();
  EXPECT_EQ(*db_->Get("ab"), "vab");  // the shared database stays open
}

// The store reaches its files only through the file-storage layer it is given.
TEST(EnvTest, OpensOnReplaceableFileStorage) {
  // Overrides only the creation of writable files; EnvWrapper forwards the other calls to the
  // wrapped layer.
  struct CountingEnv : public ::leveldb::EnvWrapper {
    explicit CountingEnv(::leveldb::Env* base, std::atomic<int>* files)
        : EnvWrapper(base), files_(files) {}
    ::leveldb::Status NewWritableFile(const std::string& f, ::leveldb::WritableFile** r) override {
      ++*files_;
      return target()->NewWritableFile(f, r);
    }
    // Points to a counter kept by the test, because the wrapper itself is handed over to the
    // store.
    std::atomic<int>* files_;
  };
  // Holds the in-memory files and is owned by the test. It is declared before both stores so that
  // it outlives them, since the wrappers only point to it.
  std::unique_ptr<::leveldb::Env> mem(::leveldb::NewMemEnv(::leveldb::Env::Default()));
  std::atomic<int> files{0};
  LDBDatabase db;
  ASSERT_TRUE(
      db.OpenOnEnv("/mem/db", SettingsFor(16, 16), std::make_unique<CountingEnv>(mem.get(), &files))
          .ok());
  EXPECT_GT(files.load(), 0);
  ASSERT_TRUE(db.Put("k", "v").ok());
  EXPECT_EQ(*db.Get("k"), "v");
  db.Close();
  EXPECT_FALSE(std::filesystem::exists("/mem/db"));  // nothing went to the real disk

  // Reopening on the same in-memory files finds the data.
  LDBDatabase again;
  // A second wrapper is built around the same memory layer. The files live in that layer and not
  // in the wrapper, so the data is still there.
  ASSERT_TRUE(again
                  .OpenOnEnv("/mem/db", SettingsFor(16, 16),
                             std::make_unique<CountingEnv>(mem.get(), &files))
                  .ok());
  EXPECT_EQ(*again.Get("k"), "v");
}

// Table reads that fail once a switch is thrown, through the file-storage layer.
class FailingReadsEnv : public ::leveldb::EnvWrapper {
 public:
  // Neither pointer is owned: both the base layer and the switch must outlive the store that uses
  // this wrapper.
  FailingReadsEnv(::leveldb::Env* base, std::atomic<bool>* fail) : EnvWrapper(base), fail_(fail) {}
  ::leveldb::Status NewRandomAccessFile(const std::string& f,
                                        ::leveldb::RandomAccessFile** r) override {
    ::leveldb::RandomAccessFile* file = nullptr;
    ::leveldb::Status s = target()->NewRandomAccessFile(f, &file);
    // Only a successful open is wrapped, and the wrapper then owns the file. On failure the status
    // is passed on and *r is not written.
    if (s.ok()) *r = new File(file, fail_);
    return s;
  }

 private:
  struct File : public ::leveldb::RandomAccessFile {
    File(::leveldb::RandomAccessFile* f, std::atomic<bool>* fail) : f_(f), fail_(fail) {}
    ::leveldb::Status Read(uint64_t offset, size_t n, ::leveldb::Slice* result,
                           char* scratch) const override {
      // The switch is looked at on each read, not at opening, so files the store already holds
      // open begin to fail as soon as it is thrown.
      if (fail_->load()) return ::leveldb::Status::IOError("injected read failure");
      return f_->Read(offset, n, result, scratch);
    }
    std::unique_ptr<::leveldb::RandomAccessFile> f_;
    std::atomic<bool>* fail_;
  };
  std::atomic<bool>* fail_;
};

TEST(ReadFailureTest, SurfacesThroughGetAndIterators) {
  TempDir dir;
  // Declared before the store so that it is still valid while the store's files can read it.
  std::atomic<bool> fail{false};
  {
    auto db = MustOpen(dir.Sub("db"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->Put("k" + std::to_string(i), "v").ok());
  }
  // Reopening moves the journal into a table file; a budget of 1 MB leaves no block
  // cache, so every read reaches the file.
  LDBDatabase db;
  ASSERT_TRUE(db.OpenOnEnv(dir.Sub("db"), SettingsFor(1, 16),
                           std::make_unique<FailingReadsEnv>(::leveldb::Env::Default(), &fail))
                  .ok());
  // Proves that the reads work before the switch is thrown, so the failures below come from the
  // switch.
  EXPECT_EQ(*db.Get("k1"), "v");
  fail = true;

  auto got = db.Get("k1");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), ::testing::HasSubstr("injected read failure"));
  // A failed read must not look like a missing key, or a caller could take stored data for absent.
  // Has likewise returns an error and not false.
  EXPECT_FALSE(kvdb::ErrNotFound(got.status()));
  EXPECT_TRUE(got.status().Is(kErrStore));
  EXPECT_FALSE(db.Has("k1").ok());

  auto it = db.NewIteratorWithPrefix("k");
  EXPECT_FALSE(it->Next());
  EXPECT_THAT(it->Error().message(), ::testing::HasSubstr("injected read failure"));
  EXPECT_TRUE(it->Error().Is(kErrStore));
  EXPECT_FALSE(it->Next());  // the walk stays ended

  auto q = kvdb::NewQuickIterator(&db, "k", std::string_view("k5"));
  EXPECT_FALSE(q->Next());
  // The first part, starting at "k5", fails. The scan stays on that part instead of going on to
  // the keys before "k5", so Error() still has the failure to report.
  EXPECT_FALSE(q->Error().ok());
}

// Four threads share one database, while each batch is used by a single thread. The thread number
// is part of the key, so no two threads write the same one.
TEST(DatabaseTest, ConcurrentWritersAndReaders) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("db"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number t is captured by value because the loop changes it while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string k = "t" + std::to_string(t) + "/" + std::to_string(i);
        auto b = db->NewBatch();
        ASSERT_TRUE(b->Put(k, k).ok());
        ASSERT_TRUE(b->Write().ok());
        // A finished Write must be visible at once to the thread that made it, whatever the others
        // are writing.
        ASSERT_EQ(*db->Get(k), k);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Counted after all threads are joined: 4 threads with 500 keys each make 2000, so no write was
  // lost.
  EXPECT_EQ(Drain(*db->NewIteratorWithPrefix("t")).size(), 2000u);
}

}  // namespace
}  // namespace qchain::storage::leveldb
