// Databases written by our engine are read by python3-plyvel and the other way round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "lib/storage/storage.h"
#include "lib/utils/hex.h"
#include "test/storage/test_util.h"

namespace qchain::storage {
namespace {

using Entries = std::map<std::string, std::string>;  // ordered bytewise like the store

std::string Python() {
  // Debian's interpreter, where python3-plyvel is installed.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs the plyvel script and returns its standard output; fails the test on a bad exit.
std::string RunScript(const std::string& args) {
  std::string cmd =
      Python() + " " + std::string(QCHAIN_SOURCE_DIR) + "/test/storage/plyvel_io.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return "";
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

std::string Lines(const Entries& e) {
  std::string out;
  for (const auto& [k, v] : e) out += utils::HexEncode(k) + " " + utils::HexEncode(v) + "\n";
  return out;
}

// Binary keys of many lengths (the empty key too), values from empty to 100 KB, so the
// data spans many blocks, compressed and not.
Entries MakeEntries() {
  std::mt19937 rng(20261221);
  auto bytes = [&](size_t n, bool compressible) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(compressible ? 'a' + rng() % 3 : rng());
    return s;
  };
  Entries e;
  e[""] = "empty key";
  e[std::string("\x00", 1)] = "";
  e[std::string("\xff\xff\xff", 3)] = "high";
  e["big"] = bytes(100 * 1024, true);
  e["big-random"] = bytes(100 * 1024, false);
  for (int i = 0; i < 3000; ++i) e[bytes(1 + rng() % 24, false)] = bytes(rng() % 600, i % 2);
  return e;
}

TEST(PlyvelTest, PlyvelReadsOurDatabase) {
  leveldb::RegisterEngine();
  testing::TempDir dir;
  const Entries want = MakeEntries();
  {
    auto db = kvdb::CreateKVInstance(testing::SingleLevelDbParam(dir.Sub("db")));
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    // Written in several batches, with overwrites and deletions along the way.
    auto b = (*db)->NewBatch();
    int n = 0;
    for (const auto& [k, v] : want) {
      ASSERT_TRUE(b->Put(k, "stale").ok());
      ASSERT_TRUE(b->Put(k, v).ok());
      ASSERT_TRUE(b->Put(k + "~gone", v).ok());
      ASSERT_TRUE(b->Delete(k + "~gone").ok());
      if (++n % 700 == 0) {
        ASSERT_TRUE(b->Write().ok());
        b->Reset();
      }
    }
    ASSERT_TRUE(b->Write().ok());
  }
  {
    // Reopening turns the journal into table files, so plyvel reads both kinds.
    auto db = kvdb::CreateKVInstance(testing::SingleLevelDbParam(dir.Sub("db")));
    ASSERT_TRUE(db.ok()) << db.status().ToString();
  }
  EXPECT_EQ(RunScript("dump " + dir.Sub("db")), Lines(want));
}

TEST(PlyvelTest, WeReadPlyvelDatabase) {
  leveldb::RegisterEngine();
  testing::TempDir dir;
  const Entries want = MakeEntries();
  {
    std::ofstream f(dir.Sub("entries.txt"));
    // Written in an order other than the sorted one.
    std::vector<std::pair<std::string, std::string>> shuffled(want.begin(), want.end());
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto& [k, v] : shuffled)
      f << utils::HexEncode(k) << " " << utils::HexEncode(v) << "\n";
  }
  RunScript("write " + dir.Sub("db") + " " + dir.Sub("entries.txt"));

  auto db = kvdb::CreateKVInstance(testing::SingleLevelDbParam(dir.Sub("db")));
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  Entries got;
  std::string last;
  bool first = true;
  auto it = (*db)->NewIteratorWithPrefix("");
  while (it->Next()) {
    std::string k(it->Key());
    EXPECT_TRUE(first || last < k) << "ascending order";
    first = false;
    last = k;
    got.emplace(std::move(k), std::string(it->Value()));
  }
  EXPECT_TRUE(it->Error().ok());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Point reads through the same files.
  EXPECT_EQ(*(*db)->Get("big"), want.at("big"));
  EXPECT_EQ(*(*db)->Get(""), "empty key");
}

}  // namespace
}  // namespace qchain::storage
