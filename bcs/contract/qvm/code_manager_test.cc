// The code manager: memory and disk caches by digest, the files it keeps, restarts, and
// concurrent first calls.
#include "bcs/contract/qvm/code_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "lib/utils/base64.h"

namespace qchain::qvm {
namespace {

namespace fs = std::filesystem;

// Code that remembers the bytes it was loaded from and counts the live instances.
class FakeCode : public exec::Code {
 public:
  FakeCode(std::string bytes, std::atomic<int>* live) : bytes_(std::move(bytes)), live_(live) {
    ++*live_;
  }
  ~FakeCode() override { --*live_; }
  Result<std::unique_ptr<exec::Context>> NewContext(const exec::ContextConfig&) override {
    return Status::Error("not runnable");
  }
  void Release() override {}
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::atomic<int>* live_;
};

// Contracts by name: the code, and the descriptor naming its digest (or the digest of
// `claimed` where that holds the name).
class FakeProvider : public contract::bridge::ContractCodeProvider {
 public:
  Result<std::string> GetContractAbi(std::string_view) override { return Status::Error("no"); }
  Result<std::string> GetContractAbiFromCache(std::string_view) override {
    return Status::Error("no");
  }
  Result<std::string> GetContractCode(std::string_view n) override {
    ++code_reads;
    auto it = code.find(std::string(n));
    if (it == code.end()) return Status::Error("no code");
    return it->second;
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view n) override {
    auto it = code.find(std::string(n));
    if (it == code.end()) return Status::Error("empty wasm code desc");
    protos::WasmCodeDesc d;
    d.set_runtime("c");
    auto c = claimed.find(std::string(n));
    d.set_digest(hash::DoubleSha256(c == claimed.end() ? it->second : c->second));
    return d;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view n) override {
    return GetContractCode(n);
  }
  std::map<std::string, std::string> code;
  std::map<std::string, std::string> claimed;
  std::atomic<int> code_reads{0};
};

// The descriptor file of a build of `code`.
std::string DescFile(const std::string& code, const char* version = "2.0") {
  return R"({"runtime":"c","digest":")" + Base64Encode(hash::DoubleSha256(code)) +
         R"(","vm_compiler":")" + version + R"("})";
}

// Opens once; every waiter passes after.
class Gate {
 public:
  void Open() { p_.set_value(); }
  void Wait() { f_.wait(); }

 private:
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
};

// The result of `f` run on another thread, or nullopt when it has not returned in 10 s (the
// thread is then left to finish once `unblock` runs).
template <typename F>
auto Within10s(F f, const std::function<void()>& unblock) -> std::optional<decltype(f())> {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    unblock();
    fut.wait();
    return std::nullopt;
  }
  return fut.get();
}

class CodeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open(int64_t max_code_size = kDefaultMaxCodeSize,
            std::chrono::milliseconds backoff = std::chrono::milliseconds(0)) {
    auto m = CodeManager::New(
        dir_.path(),
        [this](std::string_view code, const std::string& out) -> Status {
          ++compiles_;
          if (on_compile_) on_compile_(std::string(code));
          if (slow_compile_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (code == "broken") return Status::Error("compile failed");
          qchain::testing::WriteFile(out, "built:" + std::string(code));
          ::chmod(out.c_str(), 0600);
          return Status::OK();
        },
        [this](const std::string& path) -> Result<std::shared_ptr<exec::Code>> {
          std::string bytes = qchain::testing::ReadFile(path);
          if (on_load_) on_load_(bytes);
          return std::shared_ptr<exec::Code>(std::make_shared<FakeCode>(bytes, &live_));
        },
        max_code_size, backoff);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    cm_ = std::move(*m);
  }
  const std::string& Bytes(const std::shared_ptr<const ContractCode>& c) {
    return static_cast<const FakeCode&>(*c->exec_code).bytes();
  }
  static int Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
  }
  size_t RunCopies() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "var/run")) n += e.is_regular_file();
    return n;
  }

  qchain::testing::TempDir dir_{"qvm-cm"};
  FakeProvider cp_;
  std::unique_ptr<CodeManager> cm_;
  std::atomic<int> compiles_{0};
  std::atomic<int> live_{0};
  bool slow_compile_ = false;
  std::function<void(const std::string&)> on_compile_, on_load_;
};

TEST_F(CodeManagerTest, ReuseUpgradeAndFiles) {
  cp_.code["counter"] = "v1";
  auto a = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  EXPECT_EQ(Bytes(*a), "built:v1");
  auto b = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get()) << "a second call reuses the loaded code";
  EXPECT_EQ(compiles_, 1);
  EXPECT_EQ(cp_.code_reads, 1);

  // The files and their modes.
  EXPECT_EQ(Mode(dir_ / "counter"), 0700);
  EXPECT_EQ(Mode(dir_ / "counter/code.so"), 0600);
  EXPECT_EQ(Mode(dir_ / "counter/code.desc"), 0600);
  EXPECT_EQ(Mode(dir_ / "var/run"), 0755);
  EXPECT_EQ(Mode(dir_ / "var/cache"), 0755);
  EXPECT_EQ(qchain::testing::ReadFile(dir_ / "counter/code.desc"), DescFile("v1"));
  ASSERT_EQ(RunCopies(), 1u);
  for (const auto& e : fs::directory_iterator(dir_ / "var/run")) {
    EXPECT_EQ(e.path().filename().string().rfind("counter-", 0), 0u) << e.path();
    EXPECT_EQ(e.path().extension(), ".so");
    EXPECT_EQ(Mode(e.path().string()), 0700);
  }

  // An upgrade (new digest) loads the new code; the old entry lives while a call holds it.
  cp_.code["counter"] = "v2";
  auto c = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Bytes(*c), "built:v2");
  EXPECT_EQ(compiles_, 2);
  EXPECT_EQ(live_, 2) << "the v1 code is still held by a running call";
  EXPECT_EQ(Bytes(*a), "built:v1");
  a = Status::Error("released");
  b = Status::Error("released");
  EXPECT_EQ(live_, 1);
}

// A restart empties the run directory and reuses the disk cache when its digest and version
// match; any other descriptor file forces a rebuild.
TEST_F(CodeManagerTest, DiskCacheAcrossRestarts) {
  cp_.code["counter"] = "v1";
  ASSERT_TRUE(cm_->GetExecCode("counter", cp_).ok());
  cm_.reset();
  Open();
  EXPECT_EQ(RunCopies(), 0u);
  auto again = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(*again), "built:v1");
  EXPECT_EQ(compiles_, 1) << "loaded from the disk cache";

  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"another cache version",
       [&] { qchain::testing::WriteFile(dir_ / "counter/code.desc", DescFile("v1", "1.0")); }},
      {"not JSON", [&] { qchain::testing::WriteFile(dir_ / "counter/code.desc", "{{{"); }},
      {"another digest",
       [&] {
         qchain::testing::WriteFile(dir_ / "counter/code.desc",
                                    R"({"digest":"b3RoZXI=","vm_compiler":"2.0"})");
       }},
      {"no code.so", [&] { fs::remove(dir_ / "counter/code.so"); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    cm_.reset();
    Open();
    const int before = compiles_;
    ASSERT_TRUE(cm_->GetExecCode("counter", cp_).ok()) << c.what;
    EXPECT_EQ(compiles_, before + 1) << c.what;
    EXPECT_EQ(qchain::testing::ReadFile(dir_ / "counter/code.desc"), DescFile("v1")) << c.what;
  }
}

TEST_F(CodeManagerTest, ConcurrentFirstCallsBuildOnce) {
  cp_.code["counter"] = "v1";
  slow_compile_ = true;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const ContractCode>> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = cm_->GetExecCode("counter", cp_);
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(compiles_, 1);
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g.get(), got[0].get());
  }
}

TEST_F(CodeManagerTest, FailuresAndRemoval) {
  EXPECT_EQ(cm_->GetExecCode("nothere", cp_).status().message(), "empty wasm code desc");
  cp_.code["broken"] = "broken";
  EXPECT_EQ(cm_->GetExecCode("broken", cp_).status().message(), "compile failed");
  EXPECT_EQ(cm_->GetExecCode("broken", cp_).status().message(), "compile failed")
      << "a failed build is retried";
  EXPECT_EQ(compiles_, 2);

  cp_.code["counter"] = "v1";
  ASSERT_TRUE(cm_->GetExecCode("counter", cp_).ok());
  cm_->RemoveCode("counter");
  EXPECT_FALSE(fs::exists(dir_ / "counter"));
  cm_->RemoveCode("neverseen");  // quietly
  ASSERT_TRUE(cm_->GetExecCode("counter", cp_).ok());
  EXPECT_EQ(compiles_, 4) << "removed: built again";

  // Names are path components: one the contract-name rule refuses never reaches the disk.
  cp_.code["../x"] = "v1";
  EXPECT_FALSE(cm_->GetExecCode("../x", cp_).ok());
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "x"));
}

// Code only a sandbox holds (an upgrade pre-executed, never confirmed) is built for its call
// alone: the shared entry, the disk cache and the run directory stay as they were.
TEST_F(CodeManagerTest, CallOnlyBuildsNeitherEnterNorEvictTheCaches) {
  cp_.code["counter"] = "genuine";
  auto shared = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(shared.ok()) << shared.status().ToString();

  FakeProvider sandbox;
  sandbox.code["counter"] = "outsider";
  auto own = cm_->GetExecCode("counter", sandbox, CodeUse::kCallOnly);
  ASSERT_TRUE(own.ok()) << own.status().ToString();
  EXPECT_EQ(Bytes(*own), "built:outsider") << "the call runs the code its descriptor names";
  EXPECT_EQ(qchain::testing::ReadFile(dir_ / "counter/code.desc"), DescFile("genuine"));
  EXPECT_EQ(qchain::testing::ReadFile(dir_ / "counter/code.so"), "built:genuine");
  EXPECT_EQ(RunCopies(), 1u) << "a call-only build leaves no file behind";

  auto again = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), shared->get()) << "the shared entry was neither replaced nor evicted";
  EXPECT_EQ(compiles_, 2);

  // A call-only caller of confirmed code takes the shared entry; a new sandbox name is built
  // and forgotten.
  auto same = cm_->GetExecCode("counter", cp_, CodeUse::kCallOnly);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), shared->get());
  sandbox.code["fresh"] = "new contract";
  ASSERT_TRUE(cm_->GetExecCode("fresh", sandbox, CodeUse::kCallOnly).ok());
  EXPECT_FALSE(fs::exists(dir_ / "fresh"));
  ASSERT_TRUE(cm_->GetExecCode("fresh", sandbox, CodeUse::kCallOnly).ok());
  EXPECT_EQ(compiles_, 4) << "call-only builds are never cached";
}

// A build in flight for one digest is no answer to a caller holding another: each waits only on
// the build of its own code.
TEST_F(CodeManagerTest, FlightsAreKeyedByNameAndDigest) {
  Gate in_compile, release;
  on_compile_ = [&](const std::string& code) {
    if (code == "outsider") {
      in_compile.Open();
      release.Wait();
    }
  };
  FakeProvider other;
  other.code["counter"] = "outsider";
  auto slow =
      std::async(std::launch::async, [&] { return cm_->GetExecCode("counter", other).status(); });
  in_compile.Wait();

  cp_.code["counter"] = "genuine";
  auto got = Within10s([&] { return cm_->GetExecCode("counter", cp_); }, [&] { release.Open(); });
  ASSERT_TRUE(got.has_value()) << "the genuine call waited on the build of other code";
  ASSERT_TRUE(got->ok()) << got->status().ToString();
  EXPECT_EQ(Bytes(**got), "built:genuine");
  release.Open();
  EXPECT_TRUE(slow.get().ok());
}

// Loading one contract holds no lock another contract's lookup or load needs.
TEST_F(CodeManagerTest, ALoadNeverStallsOtherContracts) {
  cp_.code["small"] = "small code";
  ASSERT_TRUE(cm_->GetExecCode("small", cp_).ok());
  Gate in_load, release;
  on_load_ = [&](const std::string& bytes) {
    if (bytes == "built:huge module") {
      in_load.Open();
      release.Wait();
    }
  };
  cp_.code["huge"] = "huge module";
  auto slow =
      std::async(std::launch::async, [&] { return cm_->GetExecCode("huge", cp_).status(); });
  in_load.Wait();

  auto hit =
      Within10s([&] { return cm_->GetExecCode("small", cp_).ok(); }, [&] { release.Open(); });
  ASSERT_TRUE(hit.has_value()) << "a cached contract waited on another contract's load";
  EXPECT_TRUE(*hit);
  cp_.code["third"] = "third code";
  auto built =
      Within10s([&] { return cm_->GetExecCode("third", cp_).ok(); }, [&] { release.Open(); });
  ASSERT_TRUE(built.has_value()) << "a first build waited on another contract's load";
  EXPECT_TRUE(*built);
  release.Open();
  EXPECT_TRUE(slow.get().ok());
}

TEST_F(CodeManagerTest, CodeIsRefusedAboveTheCapOrUnderAnotherDigest) {
  cm_.reset();
  Open(/*max_code_size=*/16);
  struct Case {
    const char* what;
    std::string code, claimed;  // claimed: the code the descriptor's digest is of
    CodeUse use;
    const ErrorCode* error;  // null: built
  } cases[] = {
      {"at the cap", std::string(16, 'a'), "", CodeUse::kShared, nullptr},
      {"above the cap", std::string(17, 'b'), "", CodeUse::kShared, &kErrCodeTooLarge},
      {"above the cap, call only", std::string(17, 'c'), "", CodeUse::kCallOnly, &kErrCodeTooLarge},
      {"bytes of another digest", "real", "claimed", CodeUse::kShared, &kErrCodeDigest},
      {"another digest, call only", "real", "claimed", CodeUse::kCallOnly, &kErrCodeDigest},
  };
  for (const auto& c : cases) {
    FakeProvider p;
    p.code["contract"] = c.code;
    if (!c.claimed.empty()) p.claimed["contract"] = c.claimed;
    const int before = compiles_;
    auto r = cm_->GetExecCode("contract", p, c.use);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.status().ToString();
      cm_->RemoveCode("contract");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.status().Is(*c.error)) << c.what << ": " << r.status().ToString();
    EXPECT_EQ(compiles_, before) << c.what << ": refused before the build";
    EXPECT_FALSE(fs::exists(dir_ / "contract/code.desc")) << c.what;
  }
}

// A failed build of one version is answered from memory for the back-off; another version of
// the same contract is built at once.
TEST_F(CodeManagerTest, AFailedBuildWaitsForItsBackoff) {
  cm_.reset();
  Open(kDefaultMaxCodeSize, std::chrono::hours(1));
  cp_.code["counter"] = "broken";
  EXPECT_EQ(cm_->GetExecCode("counter", cp_).status().message(), "compile failed");
  EXPECT_EQ(cm_->GetExecCode("counter", cp_).status().message(), "compile failed");
  EXPECT_EQ(compiles_, 1) << "the second call is answered from memory";
  cp_.code["counter"] = "v2";
  EXPECT_TRUE(cm_->GetExecCode("counter", cp_).ok());
  EXPECT_EQ(compiles_, 2);
}

// A driver may build call-only code another way (the compiled driver interprets it).
TEST_F(CodeManagerTest, CallOnlyBuildsUseTheirOwnPair) {
  int other = 0;
  cm_->SetCallOnlyBuild(
      [&](std::string_view code, const std::string& out) {
        ++other;
        qchain::testing::WriteFile(out, "other:" + std::string(code));
        return Status::OK();
      },
      [this](const std::string& path) -> Result<std::shared_ptr<exec::Code>> {
        return std::shared_ptr<exec::Code>(
            std::make_shared<FakeCode>(qchain::testing::ReadFile(path), &live_));
      });
  cp_.code["counter"] = "v1";
  auto own = cm_->GetExecCode("counter", cp_, CodeUse::kCallOnly);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(Bytes(*own), "other:v1");
  EXPECT_EQ(other, 1);
  EXPECT_EQ(compiles_, 0);
  auto shared = cm_->GetExecCode("counter", cp_);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(Bytes(*shared), "built:v1");
}
}  // namespace
}  // namespace qchain::qvm
