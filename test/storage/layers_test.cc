// Databases of the "multi" and "cloud" storage types, end to end through the engine.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/storage/config/cloud_config.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"
#include "lib/storage/mstorage/mstorage.h"
#include "lib/storage/s3/testdata/test_server.h"
#include "lib/storage/storage.h"
#include "test/storage/test_util.h"

namespace qchain::storage {
namespace {

namespace fs = std::filesystem;
using s3::testing::TestS3Server;
using ::testing::HasSubstr;
using testing::TempDir;
using KVMap = std::map<std::string, std::string>;

kvdb::KVParameter Param(const std::string& path, const std::string& type,
                        std::vector<std::string> other = {}) {
  // A 1 MB budget keeps the write buffer at its minimum, so the data lands in tables.
  return kvdb::KVParameter{.db_path = path,
                           .kv_engine_type = "leveldb",
                           .storage_type = type,
                           .mem_cache_size = 1,
                           .file_handlers_cache_size = 64,
                           .other_paths = std::move(other)};
}

KVMap Entries(int n, const std::string& tag) {
  KVMap m;
  for (int i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof(key), "key%06d", (i * 7919) % n);
    m[key] = tag + std::string(300, static_cast<char>('a' + i % 26));
  }
  return m;
}

Status WriteAll(kvdb::Database& db, const KVMap& m) {
  auto b = db.NewBatch();
  for (const auto& [k, v] : m) {
    QC_RETURN_IF_ERROR(b->Put(k, v));
    if (b->ValueSize() > 100000) {
      QC_RETURN_IF_ERROR(b->Write());
      b->Reset();
    }
  }
  return b->Write();
}

// Everything in key order.
std::vector<std::pair<std::string, std::string>> ReadAll(kvdb::Database& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = db.NewIteratorWithPrefix("");
  while (it->Next()) out.emplace_back(it->Key(), it->Value());
  EXPECT_TRUE(it->Error().ok());
  it->Release();
  return out;
}

std::vector<std::pair<std::string, std::string>> Sorted(const KVMap& m) {
  return {m.begin(), m.end()};
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ext) out.push_back(e.path().filename().string());
  }
  return out;
}

// Runs `body` in a child process and returns its exit status.
template <typename F>
int InChild(F body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int RunCommand(const std::string& cmd, std::string* out) {
  out->clear();
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) *out += buf;
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MultiDiskDatabaseTest, TablesSpreadAndReopenInAnotherProcess) {
  leveldb::RegisterEngine();
  TempDir t;
  const std::string main = t.Sub("chain/ledger");
  const std::vector<std::string> extra{t.Sub("disk0"), t.Sub("disk1")};
  const KVMap want = Entries(3000, "v");

  // Written by one process...
  ASSERT_EQ(InChild([&] {
              auto db = kvdb::CreateKVInstance(Param(main, "multi", extra));
              if (!db.ok()) return 1;
              if (!WriteAll(**db, want).ok()) return 2;
              (*db)->Close();
              return 0;
            }),
            0);

  // ...table files in the extra directories, everything else in the main one. On an extra disk
  // the database has a folder of its own, named after its directory with a suffix that keeps
  // databases of the same name apart.
  auto folder_on = [](const std::string& disk) {
    for (const auto& e : fs::directory_iterator(disk)) {
      if (e.is_directory() && e.path().filename().string().rfind("ledger", 0) == 0) {
        return e.path().string();
      }
    }
    return disk + "/ledger";
  };
  const std::string d0 = folder_on(t.Sub("disk0")), d1 = folder_on(t.Sub("disk1"));
  EXPECT_EQ(fs::path(d0).filename(), fs::path(d1).filename());
  const auto t0 = Names(d0, ".ldb");
  const auto t1 = Names(d1, ".ldb");
  EXPECT_GT(t0.size() + t1.size(), 0u);
  // Table n lives in extra directory n mod 2.
  for (const std::string& n : t0) EXPECT_EQ(std::stoll(n) % 2, 0) << n;
  for (const std::string& n : t1) EXPECT_EQ(std::stoll(n) % 2, 1) << n;
  EXPECT_TRUE(Names(main, ".ldb").empty());
  for (const char* f : {"CURRENT", "LOCK", "LOG"}) EXPECT_TRUE(fs::exists(main + "/" + f)) << f;
  EXPECT_FALSE(Names(main, ".log").empty());
  for (const auto& d : {d0, d1}) {
    for (const auto& e : fs::directory_iterator(d)) EXPECT_EQ(e.path().extension(), ".ldb");
  }

  // ...read back by this one, in order.
  {
    auto db = kvdb::CreateKVInstance(Param(main, "multi", extra));
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    EXPECT_EQ(ReadAll(**db), Sorted(want));
    // The directory is held while open.
    auto again = kvdb::CreateKVInstance(Param(main, "multi", extra));
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.status().message(), HasSubstr("get kvInstance fail:IO error: lock "));
  }

  // A plain LevelDB reader does not find the tables (expected); ours still reads everything.
  std::string out;
  int rc = RunCommand(
      "/usr/bin/python3 " QCHAIN_SOURCE_DIR "/test/storage/plyvel_io.py dump " + main, &out);
  EXPECT_NE(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("missing files")) << out;
  auto db = kvdb::CreateKVInstance(Param(main, "multi", extra));
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ(ReadAll(**db), Sorted(want));
}

TEST(MultiDiskDatabaseTest, FailedOpensLeaveNothingHeld) {
  leveldb::RegisterEngine();
  TempDir t;
  const std::string main = t.Sub("ledger");
  // An extra directory that cannot be created.
  std::ofstream(t.Sub("file")) << "x";
  auto db = kvdb::CreateKVInstance(Param(main, "multi", {t.Sub("file")}));
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), ::testing::StartsWith("get kvInstance fail:IO error: mkdir "));
  EXPECT_THAT(db.status().message(), HasSubstr("Not a directory"));
  std::unique_ptr<mstorage::MultiDiskStorage> layer;
  EXPECT_TRUE(mstorage::MultiDiskStorage::OpenFile(main, false, {}, &layer).ok())
      << "the lock file was released";
  layer.reset();
  // The store refuses the directory (corrupt CURRENT, no backup): the layer is closed.
  fs::create_directories(main);
  std::ofstream(main + "/CURRENT") << "garbage";
  db = kvdb::CreateKVInstance(Param(main, "multi", {t.Sub("d0")}));
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(),
              HasSubstr("Corruption: leveldb/storage: corrupted or incomplete CURRENT file"));
  EXPECT_TRUE(mstorage::MultiDiskStorage::OpenFile(main, false, {}, &layer).ok())
      << "the lock file was released";
}

class CloudDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leveldb::RegisterEngine();
    ASSERT_TRUE(srv_.ok());
  }
  kvdb::KVParameter CloudParam(const std::string& cache) {
    config::CloudStorageConfig cfg;
    cfg.defaultCloudStorageConfig();
    cfg.ak = TestS3Server::kAk;
    cfg.sk = TestS3Server::kSk;
    cfg.endpoint = srv_.Endpoint();
    cfg.local_cache_dir = cache;
    kvdb::KVParameter p = Param(kDbPath, "cloud");
    p.options[leveldb::kOptCloudConfig] = cfg;
    return p;
  }
  std::string Prefix() const { return "qchain-cloud-test/node1" + std::string(kDbPath) + "/"; }

  static constexpr char kDbPath[] = "/home/n/data/blockchain/main/ledger";
  TestS3Server srv_{{"qchain-cloud-test"}, 7};
  TempDir dir_;
};

// Sends standard error to a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(CloudDatabaseTest, ReopensFromTheBucketAlone) {
  const KVMap want = Entries(2000, "c");
  StderrToFile trace(dir_.Sub("trace"));
  {
    auto db = kvdb::CreateKVInstance(CloudParam(dir_.Sub("cacheA")));
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    ASSERT_TRUE(WriteAll(**db, want).ok());
    ASSERT_TRUE((*db)->Put("last", "written after the batches").ok());
  }
  EXPECT_FALSE(fs::exists(kDbPath)) << "nothing local at the database path";
  const std::vector<std::string> keys = srv_.Keys();
  int tables = 0;
  for (const std::string& k : keys) {
    EXPECT_THAT(k, ::testing::StartsWith(Prefix()));
    if (k.size() > 4 && k.substr(k.size() - 4) == ".ldb") ++tables;
  }
  EXPECT_GT(tables, 1);
  EXPECT_THAT(srv_.Object(Prefix() + "CURRENT"), ::testing::MatchesRegex("1 [1-9][0-9]*"));
  EXPECT_EQ(srv_.Object(Prefix() + "LOCK"), "<missing>") << "released at close";
  trace.Restore();
  // One trace line per storage operation, without the credentials.
  const std::string lines = ReadFile(dir_.Sub("trace"));
  for (const char* op : {" Lock\n", " GetMeta\n", " SetMeta MANIFEST-", " Create 0",
                         " writer Close ", " Unlock\n", " storage Close\n"}) {
    EXPECT_THAT(lines, HasSubstr(op));
  }
  EXPECT_THAT(lines, ::testing::Not(HasSubstr(TestS3Server::kSk)));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr(TestS3Server::kAk)));

  KVMap all = want;
  all["last"] = "written after the batches";
  auto db = kvdb::CreateKVInstance(CloudParam(dir_.Sub("cacheB")));
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ(ReadAll(**db), Sorted(all));
  auto v = (*db)->Get("key000042");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, want.at("key000042"));
}

TEST_F(CloudDatabaseTest, RefusalsAndServiceFailures) {
  // The defaults carry no credentials.
  kvdb::KVParameter p = Param(kDbPath, "cloud");
  auto db = kvdb::CreateKVInstance(p);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message(),
            "get kvInstance fail:s3: static credentials: access key id and secret access key "
            "are required");
  p = CloudParam(dir_.Sub("cache"));
  p.options[leveldb::kOptCloudConfig] = std::string("not a config");
  db = kvdb::CreateKVInstance(p);
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), HasSubstr("cloudConfig must be a CloudStorageConfig"));

  {
    auto first = kvdb::CreateKVInstance(CloudParam(dir_.Sub("cache")));
    ASSERT_TRUE(first.ok()) << first.status().ToString();
    ASSERT_TRUE((*first)->Put("k", "v1").ok());
    // A second holder (another cache directory) is refused while the first holds the lock.
    auto second = kvdb::CreateKVInstance(CloudParam(dir_.Sub("other")));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().message(),
              "get kvInstance fail:IO error: leveldb/storage: already locked");
    // The journal upload at close fails: its copy stays in the cache directory.
    srv_.Fail("PUT", ".log", 1);
  }
  // A failing service at open is an error, not a new empty database.
  srv_.Fail("GET", "CURRENT", 2);  // the existence check and the read
  db = kvdb::CreateKVInstance(CloudParam(dir_.Sub("fresh")));
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), HasSubstr("HTTP 500"));
  EXPECT_THAT(db.status().message(), ::testing::Not(HasSubstr(TestS3Server::kSk)));
  // The next open from the same cache directory uploads the journal it kept.
  db = kvdb::CreateKVInstance(CloudParam(dir_.Sub("cache")));
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  auto v = (*db)->Get("k");
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_EQ(*v, "v1");
}

}  // namespace
}  // namespace qchain::storage
