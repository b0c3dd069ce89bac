#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lib/storage/s3/client.h"
#include "lib/storage/s3/errors.h"
#include "lib/storage/s3/s3_storage.h"
#include "lib/storage/s3/testdata/test_server.h"
#include "lib/testing/testing.h"

namespace qchain::storage::s3 {
namespace {

namespace fs = std::filesystem;
using mstorage::kTypeJournal;
using mstorage::kTypeManifest;
using mstorage::kTypeTable;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestS3Server;

using qchain::testing::ReadFile;
using qchain::testing::TempDir;
using qchain::testing::WriteFileMakingDirs;

ClientOptions Opts(const TestS3Server& srv, std::string path = "node1/db") {
  return ClientOptions{
      "bkt",         std::move(path), TestS3Server::kAk, TestS3Server::kSk, TestS3Server::kRegion,
      srv.Endpoint()};
}

// The published Signature V4 examples for S3 (virtual-host requests on examplebucket).
TEST(SigV4Test, PublishedExamples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  struct Row {
    std::map<std::string, std::string> query;
    const char* signature;
  };
  const Row rows[] = {
      {{{"lifecycle", ""}}, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {{{"prefix", "J"}, {"max-keys", "2"}},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Row& r : rows) {
    SigningInput in{
        "GET", "/", r.query, "examplebucket.s3.amazonaws.com", Sha256Hex(""), "20130524T000000Z"};
    EXPECT_EQ(Authorization(in, creds, "us-east-1"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                          "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                          "Signature=") +
                  r.signature);
  }
  EXPECT_EQ(UriEncode("a b+c/d~e%\xc3\xa9", true), "a%20b%2Bc/d~e%25%C3%A9");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(CanonicalQuery({{"prefix", "node1/db/"}, {"delimiter", "/"}, {"list-type", "2"}}),
            "delimiter=%2F&list-type=2&prefix=node1%2Fdb%2F");
}

TEST(S3ClientTest, ListPageParsing) {
  ListPage p = ParseListPage(
      "<ListBucketResult><Contents><Key>a&amp;b</Key></Contents><Contents><Key>c</Key>"
      "</Contents><IsTruncated>true</IsTruncated><NextContinuationToken>t&lt;1"
      "</NextContinuationToken></ListBucketResult>");
  EXPECT_THAT(p.keys, ::testing::ElementsAre("a&b", "c"));
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.next_token, "t<1");
  p = ParseListPage("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  EXPECT_TRUE(p.keys.empty());
  EXPECT_FALSE(p.truncated);
}

// A service whose listing never ends: each page names one key and a next token that
// `next` makes from the token it was asked with. Signatures are not checked.
class EndlessListing {
 public:
  explicit EndlessListing(std::function<std::string(const std::string&)> next)
      : next_(std::move(next)) {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string token = req.has_param("continuation-token")
                              ? req.get_param_value("continuation-token")
                              : std::string();
      ++pages;
      res.set_content("<ListBucketResult><Contents><Key>p/k" + std::to_string(pages) +
                          "</Key></Contents><IsTruncated>true</IsTruncated>"
                          "<NextContinuationToken>" +
                          next_(token) + "</NextContinuationToken></ListBucketResult>",
                      "application/xml");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~EndlessListing() {
    srv_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int pages = 0;

 private:
  std::function<std::string(const std::string&)> next_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(S3ClientTest, ListingEndsOnARepeatedTokenAndAtItsPageBound) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> next;
    int max_pages;
    int pages;  // requests made before the listing gave up
    const char* error;
  } cases[] = {
      {"the same token again", [](const std::string&) { return std::string("A"); }, 100, 2,
       "continuation token repeated"},
      {"a cycle of two tokens",
       [](const std::string& t) { return std::string(t == "A" ? "B" : "A"); }, 100, 3,
       "continuation token repeated"},
      {"a new token on every page", [](const std::string& t) { return t + "x"; }, 50, 50,
       "more than 50 pages"},
  };
  for (const auto& c : cases) {
    EndlessListing srv(c.next);
    ClientOptions o{"bkt", "p", "ak", "sk", "bj", srv.Endpoint()};
    o.io_timeout = std::chrono::seconds(5);
    auto client = S3Client::Connect(o);  // heads the bucket: the GET handler answers it
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    srv.pages = 0;
    auto keys = (*client)->ListKeys(c.max_pages);
    ASSERT_FALSE(keys.ok()) << c.what;
    EXPECT_THAT(keys.status().message(), HasSubstr(c.error)) << c.what;
    EXPECT_EQ(srv.pages, c.pages) << c.what;
  }
}

TEST(S3ClientTest, ObjectsThroughSignedRequests) {
  TestS3Server srv({"bkt"}, /*page_size=*/2);
  ASSERT_TRUE(srv.ok());
  auto c = S3Client::Connect(Opts(srv, "node1//db/"));
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ((*c)->Key("CURRENT"), "node1/db/CURRENT");

  const std::string binary("\0\x01\xff zero", 8);
  const std::pair<std::string, std::string> objects[] = {
      {"CURRENT", "1 5"},
      {"000005.ldb", binary},
      {"a b+c%d~e", "names with reserved characters"},
      {"\xc3\xa9t\xc3\xa9", "non-ASCII name"},
      {"empty", ""},
  };
  for (const auto& [name, data] : objects) {
    ASSERT_TRUE((*c)->PutBytes(name, data).ok()) << name;
  }
  for (const auto& [name, data] : objects) {
    auto got = (*c)->GetBytes(name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.status().ToString();
    EXPECT_EQ(*got, data) << name;
  }
  EXPECT_EQ(srv.Object("bkt/node1/db/000005.ldb"), binary);
  // Deeper keys are not part of the listing; five keys come over three pages.
  ASSERT_TRUE((*c)->PutBytes("sub/x", "deeper").ok());
  auto keys = (*c)->ListKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().ToString();
  EXPECT_EQ(keys->size(), 5u);
  EXPECT_THAT(*keys, ::testing::Contains("node1/db/a b+c%d~e"));
  EXPECT_THAT(*keys, Not(::testing::Contains("node1/db/sub/x")));

  ASSERT_TRUE((*c)->Remove("CURRENT").ok());
  auto gone = (*c)->GetBytes("CURRENT");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.status().Is(kErrNoSuchKey));
  EXPECT_EQ(gone.status().message(),
            "s3: no such key: GetObject node1/db/CURRENT: HTTP 404 NoSuchKey");
  EXPECT_TRUE((*c)->Remove("CURRENT").ok()) << "removing a missing object succeeds";

  srv.Fail("PUT", "CURRENT");
  Status put = (*c)->PutBytes("CURRENT", "1 6");
  EXPECT_EQ(put.message(),
            "s3: request failed: PutObject node1/db/CURRENT: HTTP 500 InjectedFault");
  EXPECT_TRUE((*c)->PutBytes("CURRENT", "1 6").ok()) << "one failure only";
}

TEST(S3ClientTest, ConnectRefusals) {
  TestS3Server srv({"bkt"});
  ASSERT_TRUE(srv.ok());
  struct Row {
    const char* name;
    ClientOptions opts;
    std::string want;
  };
  ClientOptions base = Opts(srv);
  auto with = [&](auto edit) {
    ClientOptions o = base;
    edit(o);
    return o;
  };
  const Row rows[] = {
      {"empty access key", with([](ClientOptions& o) { o.ak.clear(); }), kErrCredentials.text},
      {"empty secret", with([](ClientOptions& o) { o.sk.clear(); }), kErrCredentials.text},
      {"missing bucket", with([](ClientOptions& o) { o.bucket = "nope"; }),
       "s3: request failed: HeadBucket nope: HTTP 404 NoSuchBucket"},
      {"wrong secret", with([](ClientOptions& o) { o.sk = "not-the-secret"; }),
       "s3: request failed: HeadBucket bkt: HTTP 403"},
      {"unknown access key", with([](ClientOptions& o) { o.ak = "AKIDOTHER"; }),
       "s3: request failed: HeadBucket bkt: HTTP 403"},
      {"other region", with([](ClientOptions& o) { o.region = "gz"; }),
       "s3: request failed: HeadBucket bkt: HTTP 403"},
      {"endpoint with a path", with([](ClientOptions& o) { o.endpoint += "/x"; }),
       "s3: bad option: endpoint must not carry a path"},
      {"nothing listening", with([](ClientOptions& o) { o.endpoint = "http://127.0.0.1:1"; }),
       "s3: request failed: HEAD bkt: Connection"},
  };
  for (const Row& r : rows) {
    auto c = S3Client::Connect(r.opts);
    ASSERT_FALSE(c.ok()) << r.name;
    EXPECT_THAT(c.status().message(), ::testing::StartsWith(r.want)) << r.name;
    EXPECT_THAT(c.status().message(), Not(HasSubstr(r.opts.sk.empty() ? "\x01" : r.opts.sk)));
    EXPECT_THAT(c.status().message(), Not(HasSubstr(TestS3Server::kSk)));
  }
}

class S3StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.ok()); }
  OpenOption Opt(std::string path = "node1/db", std::string cache = "") const {
    return OpenOption{"bkt",
                      std::move(path),
                      TestS3Server::kAk,
                      TestS3Server::kSk,
                      TestS3Server::kRegion,
                      srv_.Endpoint(),
                      cache.empty() ? dir_.Sub("cache") : cache};
  }
  std::unique_ptr<S3Storage> MustNew(const OpenOption& o) {
    auto s = S3Storage::NewS3Storage(o, "/db");
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  TestS3Server srv_{{"bkt"}, 3};
  TempDir dir_;
};

TEST_F(S3StorageTest, MetaAndFiles) {
  auto s = MustNew(Opt());
  ASSERT_TRUE(s->Lock().ok());
  EXPECT_EQ(ReadFile(dir_.Sub("cache/node1/db/LOCK")), srv_.Object("bkt/node1/db/LOCK"));
  EXPECT_EQ(s->Lock().ToString(), "IO error: leveldb/storage: already locked");

  FileDesc fd;
  EXPECT_TRUE(s->GetMeta(&fd).IsNotFound());
  ASSERT_TRUE(s->SetMeta({kTypeManifest, 12}).ok());
  EXPECT_EQ(srv_.Object("bkt/node1/db/CURRENT"), "1 12");
  EXPECT_EQ(s->SetMeta({3, 1}).ToString(),
            "Invalid argument: leveldb/storage: invalid file for argument");

  // A table is held in memory only; a journal is mirrored in the cache directory.
  ::leveldb::WritableFile* w = nullptr;
  ASSERT_TRUE(s->Create({kTypeTable, 7}, &w).ok());
  ASSERT_TRUE(w->Append("table bytes").ok());
  EXPECT_FALSE(fs::exists(dir_.Sub("cache/node1/db/000007.ldb")));
  ASSERT_TRUE(w->Close().ok());
  delete w;
  EXPECT_EQ(srv_.Object("bkt/node1/db/000007.ldb"), "table bytes");
  ASSERT_TRUE(s->Create({kTypeJournal, 8}, &w).ok());
  ASSERT_TRUE(w->Append("journal").ok());
  EXPECT_EQ(ReadFile(dir_.Sub("cache/node1/db/000008.log")), "journal");
  ASSERT_TRUE(w->Close().ok());
  delete w;
  EXPECT_FALSE(fs::exists(dir_.Sub("cache/node1/db/000008.log"))) << "uploaded, then removed";

  std::vector<FileDesc> fds;
  ASSERT_TRUE(s->List(mstorage::kTypeAll, &fds).ok());
  EXPECT_THAT(fds, ::testing::ElementsAre(FileDesc{kTypeTable, 7}, FileDesc{kTypeJournal, 8}));
  ASSERT_TRUE(s->List(kTypeJournal, &fds).ok());
  EXPECT_THAT(fds, ::testing::ElementsAre(FileDesc{kTypeJournal, 8}));

  ::leveldb::RandomAccessFile* r = nullptr;
  ASSERT_TRUE(s->NewRandomAccessFile("/db/000007.ldb", &r).ok());
  char scratch[16];
  ::leveldb::Slice got;
  ASSERT_TRUE(r->Read(6, 5, &got, scratch).ok());
  EXPECT_EQ(got.ToString(), "bytes");
  delete r;
  EXPECT_TRUE(s->NewRandomAccessFile("/db/000009.ldb", &r).IsNotFound());

  ASSERT_TRUE(s->Remove({kTypeTable, 7}).ok());
  EXPECT_EQ(srv_.Object("bkt/node1/db/000007.ldb"), "<missing>");
  s->Unlock();
  EXPECT_EQ(srv_.Object("bkt/node1/db/LOCK"), "<missing>");
  EXPECT_TRUE(s->Lock().ok()) << "the local LOCK names this process";

  // A fresh storage reads CURRENT once, then answers from memory.
  auto other = MustNew(Opt());
  ASSERT_TRUE(other->GetMeta(&fd).ok());
  EXPECT_EQ(fd, (FileDesc{kTypeManifest, 12}));
  ASSERT_TRUE(s->SetMeta({kTypeManifest, 13}).ok());
  ASSERT_TRUE(other->GetMeta(&fd).ok());
  EXPECT_EQ(fd, (FileDesc{kTypeManifest, 12}));
}

TEST_F(S3StorageTest, LockRules) {
  auto client =
      S3Client::Connect(ClientOptions{"bkt", "node1/db", TestS3Server::kAk, TestS3Server::kSk,
                                      TestS3Server::kRegion, srv_.Endpoint()});
  ASSERT_TRUE(client.ok());
  const std::string me = std::to_string(::getpid());
  // A process id that no longer exists.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  struct Row {
    const char* name;
    std::string remote;  // LOCK object ("" none)
    std::string local;   // local LOCK file ("" none)
    bool locks;
  };
  const Row rows[] = {
      {"texts differ", "1 " + me, "2 " + me, false},
      {"local names another live process", "", "5 1", false},
      {"equal texts naming another live process", "5 1", "5 1", false},
      {"local names this process", "", "3 " + me, true},
      {"local names a finished process", "4 " + dead, "4 " + dead, true},
      {"nothing yet", "", "", true},
  };
  for (const Row& r : rows) {
    TempDir cache;
    if (!r.remote.empty()) {
      ASSERT_TRUE((*client)->PutBytes("LOCK", r.remote).ok());
    } else {
      ASSERT_TRUE((*client)->Remove("LOCK").ok());
    }
    ASSERT_TRUE((*client)->PutBytes("CURRENT", "1 1").ok());  // keeps the cache
    if (!r.local.empty()) WriteFileMakingDirs(cache.Sub("node1/db/LOCK"), r.local);
    auto s = MustNew(Opt("node1/db", cache.Sub("")));
    ::leveldb::Status st = s->Lock();
    EXPECT_EQ(st.ok(), r.locks) << r.name << ": " << st.ToString();
    if (r.locks) {
      const std::string text = srv_.Object("bkt/node1/db/LOCK");
      EXPECT_THAT(text, ::testing::EndsWith(" " + me)) << r.name;
      EXPECT_EQ(ReadFile(cache.Sub("node1/db/LOCK")), text) << r.name;
    } else {
      EXPECT_EQ(st.ToString(), "IO error: leveldb/storage: already locked") << r.name;
    }
  }
}

TEST_F(S3StorageTest, CacheDirectoryAtLock) {
  auto client =
      S3Client::Connect(ClientOptions{"bkt", "node1/db", TestS3Server::kAk, TestS3Server::kSk,
                                      TestS3Server::kRegion, srv_.Endpoint()});
  ASSERT_TRUE(client.ok());
  // Without CURRENT the cache is stale and wiped before the LOCK texts are compared.
  WriteFileMakingDirs(dir_.Sub("cache/node1/db/LOCK"), "9 1");
  WriteFileMakingDirs(dir_.Sub("cache/node1/db/000004.log"), "stale");
  {
    auto s = MustNew(Opt());
    ASSERT_TRUE(s->Lock().ok());
    EXPECT_EQ(srv_.Object("bkt/node1/db/000004.log"), "<missing>");
    s->Unlock();
  }
  // With CURRENT, a journal left by a crash is uploaded and removed; other names stay.
  ASSERT_TRUE((*client)->PutBytes("CURRENT", "1 3").ok());
  WriteFileMakingDirs(dir_.Sub("cache/node1/db/000005.log"), "left by a crash");
  WriteFileMakingDirs(dir_.Sub("cache/node1/db/notes.txt"), "not a store file");
  {
    auto s = MustNew(Opt());
    ASSERT_TRUE(s->Lock().ok());
    EXPECT_EQ(srv_.Object("bkt/node1/db/000005.log"), "left by a crash");
    EXPECT_FALSE(fs::exists(dir_.Sub("cache/node1/db/000005.log")));
    EXPECT_TRUE(fs::exists(dir_.Sub("cache/node1/db/notes.txt")));
    s->Unlock();
  }
  // An upload failure ends Lock with that failure and keeps the file for later.
  WriteFileMakingDirs(dir_.Sub("cache/node1/db/000006.log"), "again");
  srv_.Fail("PUT", "000006.log");
  {
    auto s = MustNew(Opt());
    ::leveldb::Status st = s->Lock();
    EXPECT_THAT(st.ToString(), HasSubstr("PutObject node1/db/000006.log: HTTP 500"));
    EXPECT_TRUE(fs::exists(dir_.Sub("cache/node1/db/000006.log")));
    EXPECT_EQ(s->Lock().ToString(), "IO error: leveldb/storage: already locked");
  }
  // A failing service when CURRENT is read leaves the cache alone.
  ASSERT_TRUE((*client)->Remove("LOCK").ok());
  srv_.Fail("GET", "CURRENT");
  {
    auto s = MustNew(Opt());
    EXPECT_THAT(s->Lock().ToString(), HasSubstr("HTTP 500"));
    EXPECT_TRUE(fs::exists(dir_.Sub("cache/node1/db/000006.log")));
  }
}

TEST_F(S3StorageTest, OptionsAndPrefix) {
  OpenOption o = Opt();
  o.local_cache_dir.clear();
  auto s = S3Storage::NewS3Storage(o, "/db");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "need a local cache dir for s3 storage");
  o.bucket = "nope";
  s = S3Storage::NewS3Storage(o, "/db");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.status().message(), HasSubstr("NoSuchBucket")) << "the bucket is checked first";

  auto empty = MustNew(Opt(""));
  ASSERT_TRUE(empty->SetMeta({kTypeManifest, 2}).ok());
  EXPECT_EQ(srv_.Object("bkt/./CURRENT"), "1 2");
}

}  // namespace
}  // namespace qchain::storage::s3
