// The code manager: memory and disk caches by digest, the files it keeps, restarts, and
// concurrent first calls.
#include "bcs/contract/qvm/code_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/testing/testing.h"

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

// Contracts by name: descriptor digest and code.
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
    d.set_digest("digest:" + it->second);
    return d;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view n) override {
    return GetContractCode(n);
  }
  std::map<std::string, std::string> code;
  std::atomic<int> code_reads{0};
};

class CodeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    auto m = CodeManager::New(
        dir_.path(),
        [this](std::string_view code, const std::string& out) -> Status {
          ++compiles_;
          if (slow_compile_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (code == "broken") return Status::Error("compile failed");
          qchain::testing::WriteFile(out, "built:" + std::string(code));
          ::chmod(out.c_str(), 0600);
          return Status::OK();
        },
        [this](const std::string& path) -> Result<std::shared_ptr<exec::Code>> {
          return std::shared_ptr<exec::Code>(
              std::make_shared<FakeCode>(qchain::testing::ReadFile(path), &live_));
        });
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
  EXPECT_EQ(qchain::testing::ReadFile(dir_ / "counter/code.desc"),
            R"({"runtime":"c","digest":"ZGlnZXN0OnYx","vm_compiler":"2.0"})");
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
       [&] {
         qchain::testing::WriteFile(
             dir_ / "counter/code.desc",
             R"({"runtime":"c","digest":"ZGlnZXN0OnYx","vm_compiler":"1.0"})");
       }},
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
    EXPECT_EQ(qchain::testing::ReadFile(dir_ / "counter/code.desc"),
              R"({"runtime":"c","digest":"ZGlnZXN0OnYx","vm_compiler":"2.0"})")
        << c.what;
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

}  // namespace
}  // namespace qchain::qvm
