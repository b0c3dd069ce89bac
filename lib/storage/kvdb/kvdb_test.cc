/*
 * Checks the storage registry, the not-found test, prefix bounds, the chained iterator and the
 * table wrapper without opening a real store. NullDatabase and ListIterator stand in for an engine
 * and its iterators, so each expected result comes from the code under test and from fixed rows.
 * The registry is shared by the whole process, so tests that need engines first call
 * RegisterTestEngines, which fills it once. Checks that must abort run as death tests, in a child
 * process.
 */
#include "lib/storage/kvdb/kvdb.h"

#include <gtest/gtest.h>

#include "lib/storage/kvdb/quick_iterator.h"
#include "lib/storage/kvdb/table.h"

namespace qchain::storage::kvdb {
namespace {

// A database that stores nothing; enough to see what the registry hands back.
class NullDatabase final : public Database {
 public:
  explicit NullDatabase(std::string path) : path_(std::move(path)) {}
  void Close() override {}
  Status Delete(std::string_view) override { return Status::OK(); }
  Result<std::string> Get(std::string_view) override { return kErrNotFound; }
  Result<bool> Has(std::string_view) override { return false; }
  std::unique_ptr<Batch> NewBatch() override { return nullptr; }
  std::unique_ptr<Iterator> NewIteratorWithPrefix(std::string_view) override { return nullptr; }
  std::unique_ptr<Iterator> NewIteratorWithRange(std::string_view,
                                                 std::optional<std::string_view>) override {
    return nullptr;
  }
  Status Open(std::string_view, Options&) override { return Status::OK(); }
  Status Put(std::string_view, std::string_view) override { return Status::OK(); }
  // Public so that a test can read back which path the factory was given.
  const std::string path_;
};

// Declared without a category, so ErrNotFound must answer false for it.
inline constexpr ErrorCode kErrEngine{"engine: disk on fire"};

// Each registry test calls this itself and so also works when run alone. The flag is needed
// because registering "null" a second time aborts the process, as SecondRegistrationStops shows.
void RegisterTestEngines() {
  static bool done = false;
  if (done) return;
  done = true;
  Register("null", [](const KVParameter& p) -> Result<std::unique_ptr<Database>> {
    return std::unique_ptr<Database>(std::make_unique<NullDatabase>(p.GetDBPath()));
  });
  Register("broken", [](const KVParameter&) -> Result<std::unique_ptr<Database>> {
    return Status::Error(kErrEngine, "sector 7");
  });
}

// An engine's own failure is appended to the registry's text: "get kvInstance fail:" is followed
// directly by "engine: disk on fire: sector 7". An unknown name yields the bare text.
TEST(RegistryTest, CreateKVInstance) {
  RegisterTestEngines();
  struct Row {
    std::string engine;
    std::string want_error;  // empty: success
  };
  const Row rows[] = {
      {"null", ""},
      {"broken", "get kvInstance fail:engine: disk on fire: sector 7"},  // no separator
      {"nosuch", "get kvInstance fail"},                                 // name not shown
      {"", "get kvInstance fail"},
      {"NULL", "get kvInstance fail"},  // names are exact
  };
  for (const Row& row : rows) {
    KVParameter p;
    p.db_path = "/data/ledger";
    p.kv_engine_type = row.engine;
    auto db = CreateKVInstance(p);
    if (row.want_error.empty()) {
      ASSERT_TRUE(db.ok()) << db.status().ToString();
      // The cast holds because the "null" factory builds nothing but NullDatabase.
      EXPECT_EQ(static_cast<NullDatabase&>(**db).path_, "/data/ledger");
    } else {
      ASSERT_FALSE(db.ok()) << row.engine;
      EXPECT_EQ(db.status().message(), row.want_error);
    }
  }
  // The rows compare only the text; this also pins the error code that callers test for.
  EXPECT_TRUE(
      CreateKVInstance(KVParameter{.kv_engine_type = "nosuch"}).status().Is(kErrGetKVInstance));
}

TEST(RegistryDeathTest, SecondRegistrationStops) {
  RegisterTestEngines();
  auto f = [](const KVParameter&) -> Result<std::unique_ptr<Database>> {
    return kErrGetKVInstance;
  };
  // The aborting call runs in a child process, so the parent's registry stays as it was. "fresh"
  // is an unused name, so only the null function can stop the second call.
  EXPECT_DEATH(Register("null", f), "storage: Register called twice for func null");
  EXPECT_DEATH(Register("fresh", nullptr), "storage: Register new func is nil");
}

// A separate constant that shares only the category with the store's own error, which shows that
// the category decides.
inline constexpr ErrorCode kErrOtherAbsent{"Key not found", ErrorCategory::kNotFound};

TEST(ErrNotFoundTest, ByCategoryNeverByText) {
  struct Row {
    Status err;
    bool want;
  };
  const Row rows[] = {
      {Status(kErrNotFound), true},
      {Status(kErrNotFound).Wrap("get block"), true},           // wrapped keeps the code
      {Status::Coded(kErrNotFound, "no such key here"), true},  // its own text
      {Status(kErrOtherAbsent), true},                          // another module's absent
      {Status::Error("leveldb: not found"), false},             // a text alone says nothing
      {Status(kErrEngine), false},
      {Status::OK(), false},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrNotFound(row.err), row.want) << row.err.ToString();
}

// The rows expect trailing 0xff bytes to be dropped and the last remaining byte raised by one:
// "a\xfe\xff" becomes "a\xff". When no byte is left to raise, as for "\xff\xff" or an empty
// prefix, there is no upper bound.
TEST(PrefixUpperBoundTest, Bounds) {
  struct Row {
    std::string prefix;
    std::optional<std::string> want;
  };
  // Explicit lengths make the byte count plain; without one, "\x00" would become an empty string.
  const Row rows[] = {
      {"ab", "ac"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::nullopt},
      {"", std::nullopt},
      {std::string("a\xfe\xff", 3), std::string("a\xff", 2)},
      {std::string("\x00", 1), std::string("\x01", 1)},
  };
  for (const Row& row : rows) EXPECT_EQ(PrefixUpperBound(row.prefix), row.want) << row.prefix;
}

// An iterator over fixed keys that can end with a read failure.
class ListIterator final : public Iterator {
 public:
  ListIterator(std::vector<std::string> keys, Status end) : keys_(std::move(keys)), end_(end) {}
  // The end status shows only once Next() has run past the last key. With two keys, the third
  // Next() sets pos_ to 3 and only then is the failure visible.
  Status Error() const override { return pos_ > keys_.size() ? end_ : Status::OK(); }
  bool First() override { return false; }
  // pos_ counts from one, so a key may be read only after Next() returned true.
  std::string_view Key() const override { return keys_[pos_ - 1]; }
  bool Last() override { return false; }
  bool Next() override { return ++pos_ <= keys_.size(); }
  bool Prev() override { return false; }
  void Release() override { released_ = true; }
  std::string_view Value() const override { return {}; }
  bool released_ = false;

 private:
  std::vector<std::string> keys_;
  Status end_;
  size_t pos_ = 0;
};

// Parts are read one after another and not merged by key, so "a" follows "n". If the first part
// ends with a failure, the second must not be started: its "a" would hide the gap left by the
// unread keys.
TEST(QuickIteratorTest, FailureInFirstPartEndsScan) {
  const Status kFail = Status::Error("IO error: bad block");
  struct Row {
    std::string name;
    Status first_end, second_end;
    std::vector<std::string> want;
    Status want_error;
  };
  const Row rows[] = {
      {"both parts fine", Status::OK(), Status::OK(), {"m", "n", "a"}, Status::OK()},
      {"first part fails", kFail, Status::OK(), {"m", "n"}, kFail},
      {"second part fails", Status::OK(), kFail, {"m", "n", "a"}, kFail},
  };
  for (const Row& row : rows) {
    std::vector<std::unique_ptr<Iterator>> parts;
    parts.push_back(
        std::make_unique<ListIterator>(std::vector<std::string>{"m", "n"}, row.first_end));
    parts.push_back(std::make_unique<ListIterator>(std::vector<std::string>{"a"}, row.second_end));
    // Taken before the parts move into the QuickIterator. They are read again after Release(), so
    // they rely on q still holding both parts then.
    auto* first = static_cast<ListIterator*>(parts[0].get());
    auto* second = static_cast<ListIterator*>(parts[1].get());
    QuickIterator q(std::move(parts));
    std::vector<std::string> got;
    while (q.Next()) got.emplace_back(q.Key());
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_EQ(q.Error(), row.want_error) << row.name;
    // Another Next() after the end must stay false, whether the scan ended normally or by a
    // failure.
    EXPECT_FALSE(q.Next()) << row.name;
    q.Release();
    EXPECT_TRUE(first->released_ && second->released_);
  }
}

// NullDatabase::NewBatch returns null without stopping, so the expected message has to come from
// the table.
TEST(TableDeathTest, NewBatchStops) {
  NullDatabase db("x");
  Table t(&db, "ab");
  EXPECT_DEATH(t.NewBatch(), "not implemented");
}

}  // namespace
}  // namespace qchain::storage::kvdb
