// The tiered driver "hqvm": the tier each call runs on as the compiled builds land, what a
// restart and RemoveCache do to it, one build per tier under concurrent calls (counted by
// wrappers around the translator and cc), a build that always fails, a driver stopped in the
// middle of a promotion, and call-by-call equality with the interpreting driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/testing.h"
#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::qvm {
namespace {

namespace fs = std::filesystem;
namespace bridge = contract::bridge;
using Clock = std::chrono::steady_clock;

// A sum over a loop: enough work for the gas of each tier to be compared.
std::string LoopModule(int bound) {
  auto b = lorvic::testwat::Wat(R"((module
  (memory (export "memory") 1)
  (func (export "run") (param i32 i32) (result i32)
    (local $i i32) (local $s i32)
    (loop $l
      (local.set $s (i32.add (local.get $s) (i32.mul (local.get $i) (local.get $i))))
      (i32.store (i32.const 16) (local.get $s))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const )" +
                                std::to_string(bound) + R"())))
    (local.get $s)))
)");
  return std::string(b.begin(), b.end());
}

// Contracts by name, entered at "run" (the "go" runtime's entry point, which needs no imports).
class Provider : public bridge::ContractCodeProvider {
 public:
  Result<std::string> GetContractAbi(std::string_view) override { return Status::Error("no"); }
  Result<std::string> GetContractAbiFromCache(std::string_view) override {
    return Status::Error("no");
  }
  Result<std::string> GetContractCode(std::string_view n) override {
    utils::MutexLock l(&mu_);
    auto it = code_.find(std::string(n));
    if (it == code_.end()) return Status::Error("no code");
    return it->second;
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view n) override {
    auto code = GetContractCode(n);
    if (!code.ok()) return code.status();
    protos::WasmCodeDesc d;
    d.set_runtime("go");
    d.set_contract_type("wasm");
    d.set_digest(hash::DoubleSha256(*code));
    return d;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view n) override {
    return GetContractCode(n);
  }
  void Set(const std::string& name, std::string code) {
    utils::MutexLock l(&mu_);
    code_[name] = std::move(code);
  }

 private:
  utils::Mutex mu_;
  std::map<std::string, std::string> code_ GUARDED_BY(mu_);
};

// Writes an executable script.
void Script(const std::string& path, const std::string& body) {
  qchain::testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Lines of a file; 0 when it is missing.
int Lines(const std::string& path) {
  if (!fs::exists(path)) return 0;
  std::string s = qchain::testing::ReadFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

class HqvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int rc = 0;
    // The tree's translator (another program of that name may come first on the search path).
    real_wasm2c_ = std::string(QCHAIN_BINARY_DIR) + "/cmd/qchain/wasm2c";
    ASSERT_TRUE(fs::exists(real_wasm2c_)) << real_wasm2c_;
    real_cc_ = qchain::testing::Run("command -v cc", &rc);
    ASSERT_EQ(rc, 0);
    real_cc_.erase(real_cc_.find_last_not_of("\n") + 1);
    // Wrappers count every translator and compiler run: the translator's named to the
    // driver, the compiler's first on the search path.
    fs::create_directories(dir_ / "bin");
    Script(dir_ / "bin/wasm2c",
           "echo run >> " + Calls("wasm2c") + "\nexec " + real_wasm2c_ + " \"$@\"\n");
    compile::SetWasm2cForTesting(dir_ / "bin/wasm2c");
    WrapCc(true);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin") + ":" + old_path_).c_str(), 1);
    // The pipeline's folders go to a folder of this test alone, so leftovers can be counted.
    fs::create_directories(dir_ / "tmp");
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    wasm_.qvm.compile_memory = 0;  // sanitizer builds of the translator reserve much more
    wasm_.qvm.failure_backoff = 1;
  }
  void TearDown() override {
    creator_.reset();
    compile::SetWasm2cForTesting("");
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_tmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
  }

  std::string Calls(const char* tool) { return dir_ / (std::string(tool) + ".calls"); }
  // A cc that runs the real one, or one that always fails.
  void WrapCc(bool works) {
    Script(dir_ / "bin/cc", "date +%s.%N >> " + Calls("cc") + "\n" +
                                (works ? "exec " + real_cc_ + " \"$@\"\n"
                                       : "echo 'no compiler here' >&2\nexit 1\n"));
  }

  void Open() {
    creator_.reset();
    bridge::InstanceCreatorConfig icc;
    icc.basedir = dir_ / "hqvm";
    icc.vm_config = &wasm_;
    auto c = NewHQVMCreator(icc);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    creator_ = std::move(*c);
  }

  // One call of `name`: the tier that served it and the gas it used; tier -1 when it failed.
  std::pair<int, int64_t> Call(const std::string& name) {
    bridge::Context ctx;
    ctx.id = ++ids_;
    ctx.contract_name = name;
    ctx.resource_limits = contract::kMaxLimits;
    auto inst = creator_->CreateInstance(&ctx, provider_);
    if (!inst.ok()) return {-1, 0};
    const int tier = LastServedTier();
    Status st = (*inst)->Exec();
    EXPECT_TRUE(st.Is(kErrBadRuntime) || st.ok()) << st.ToString();
    int64_t gas = (*inst)->ResourceUsed().cpu;
    (*inst)->Release();
    return {tier, gas};
  }

  bool Built(int tier, const std::string& name) {
    const std::string d = dir_ / ("hqvm/tier" + std::to_string(tier) + "/" + name);
    return fs::exists(d + "/code.so") && fs::exists(d + "/code.desc");
  }
  // Waits up to two minutes for `tier`'s build of `name`.
  bool WaitBuilt(int tier, const std::string& name) {
    const auto end = Clock::now() + std::chrono::minutes(2);
    while (!Built(tier, name)) {
      if (Clock::now() > end) {
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "hqvm")) {
          std::cerr << "  " << e.path().string() << "\n";
        }
        std::cerr << "wasm2c runs " << Lines(Calls("wasm2c")) << ", cc runs " << Lines(Calls("cc"))
                  << "\n";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  qchain::testing::TempDir dir_{"qvm-hqvm"};
  std::string real_wasm2c_, real_cc_, old_path_, old_tmp_;
  contract::WasmConfig wasm_;
  std::shared_ptr<Provider> provider_ = std::make_shared<Provider>();
  std::unique_ptr<bridge::InstanceCreator> creator_;
  std::atomic<int64_t> ids_{0};
};

TEST_F(HqvmTest, TiersFollowTheBuildsRestartAndRemoval) {
  provider_->Set("loop", LoopModule(500));
  Open();
  auto [t0, gas0] = Call("loop");
  EXPECT_EQ(t0, 0);
  EXPECT_GT(gas0, 0);
  ASSERT_TRUE(WaitBuilt(1, "loop"));
  // The tier-1 build is installed before it is loaded: wait until it serves.
  std::pair<int, int64_t> c;
  for (int i = 0; i < 1000 && (c = Call("loop")).first == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(c.first, 1);
  EXPECT_EQ(c.second, gas0);
  ASSERT_TRUE(WaitBuilt(2, "loop"));
  for (int i = 0; i < 1000 && (c = Call("loop")).first != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(c.first, 2);
  EXPECT_EQ(c.second, gas0);
  EXPECT_EQ(Lines(Calls("cc")), 2);

  // After a restart the optimised build serves the first call; nothing is built again.
  Open();
  c = Call("loop");
  EXPECT_EQ(c.first, 2);
  EXPECT_EQ(c.second, gas0);

  // An upgrade starts again at tier 0.
  provider_->Set("loop", LoopModule(600));
  c = Call("loop");
  EXPECT_EQ(c.first, 0);
  EXPECT_NE(c.second, gas0);
  ASSERT_TRUE(WaitBuilt(1, "loop"));

  // RemoveCache empties every tier; the next call is interpreted again.
  while (Lines(Calls("cc")) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  creator_->RemoveCache("loop");
  for (int t = 0; t < 3; ++t)
    EXPECT_FALSE(fs::exists(dir_ / ("hqvm/tier" + std::to_string(t) + "/loop")));
  c = Call("loop");
  EXPECT_EQ(c.first, 0);

  // A module that cannot be decoded fails at tier 0 and starts no build.
  provider_->Set("junk", "\0asm junk");
  const int before = Lines(Calls("wasm2c"));
  EXPECT_EQ(Call("junk").first, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir_ / "hqvm/tier1/junk"));
  EXPECT_EQ(Lines(Calls("wasm2c")), before);
}

TEST_F(HqvmTest, ConcurrentCallsStartOneBuildPerTier) {
  provider_->Set("loop", LoopModule(300));
  Open();
  auto burst = [&] {
    std::vector<int> tiers(200);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 200) std::this_thread::yield();
        tiers[i] = Call("loop").first;
      });
    }
    for (auto& t : threads) t.join();
    return tiers;
  };
  for (int t : burst()) EXPECT_TRUE(t == 0 || t == 1) << t;
  ASSERT_TRUE(WaitBuilt(1, "loop"));
  while (Call("loop").first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int t : burst()) EXPECT_TRUE(t == 1 || t == 2) << t;
  ASSERT_TRUE(WaitBuilt(2, "loop"));
  while (Call("loop").first != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int t : burst()) EXPECT_EQ(t, 2);
  EXPECT_EQ(Lines(Calls("wasm2c")), 2);
  EXPECT_EQ(Lines(Calls("cc")), 2);
}

TEST_F(HqvmTest, AFailingBuildStaysInterpretedOneAttemptPerBackoff) {
  WrapCc(false);
  provider_->Set("loop", LoopModule(200));
  Open();
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(3500)) {
    EXPECT_EQ(Call("loop").first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  creator_.reset();
  // The attempts, each at least the back-off (1 s) after the one before.
  std::vector<double> at;
  std::istringstream in(qchain::testing::ReadFile(Calls("cc")));
  for (double t; in >> t;) at.push_back(t);
  EXPECT_GE(at.size(), 2u);
  EXPECT_LE(at.size(), 4u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 0.99) << i;
  EXPECT_FALSE(Built(1, "loop"));
}

TEST_F(HqvmTest, StoppingMidPromotionEndsTheBuildAndLeavesNoHalfBuild) {
  // A compiler that takes far longer than any test: the stop must not wait for it.
  Script(dir_ / "bin/cc", "date +%s.%N >> " + Calls("cc") + "\nsleep 600\n");
  provider_->Set("loop", LoopModule(100));
  Open();
  EXPECT_EQ(Call("loop").first, 0);
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (Lines(Calls("cc")) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Lines(Calls("cc")), 1);
  const auto stop = Clock::now();
  creator_.reset();
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(5));
  EXPECT_FALSE(Built(1, "loop"));
  // No build left behind: the tier's folder holds no artefact.
  if (fs::exists(dir_ / "hqvm/tier1/loop")) {
    EXPECT_TRUE(fs::is_empty(dir_ / "hqvm/tier1/loop"));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// C test contracts, deployed and called in the same order on two chains: the tiered driver
// answers every call as the interpreter does while its builds land in between.
TEST(HqvmDifferentialTest, AnswersLikeTheInterpreterAcrossPromotions) {
  auto edit = [](contract::ContractConfig& c) { c.wasm.qvm.tier_threads = 2; };
  testing::DriverChain interp(kDriverInterp), tiered(kDriverTiered, edit);
  ASSERT_TRUE(interp.mgr && tiered.mgr);
  std::mt19937 rng(20261228);
  const char* contracts[] = {"counter", "kvstore", "events"};
  auto deploy = [&](const char* name) {
    const auto args = testing::DeployArgs("QV1234567890123456@qc", name,
                                          testing::ContractCode(name), {{"creator", "alice"}});
    EXPECT_EQ(interp.Run("qkernel", "$contract", "deployContract", args),
              tiered.Run("qkernel", "$contract", "deployContract", args));
  };
  for (const char* c : contracts) deploy(c);
  auto key = [&] { return std::string(1, static_cast<char>('a' + rng() % 6)); };
  std::map<int, int> tiers;
  for (int i = 0; i < 1000; ++i) {
    if (i == 400 || i == 700) {
      // Let the builds started so far land, so later calls run compiled.
      const int tier = i == 400 ? 1 : 2;
      for (const char* c : {"counter", "kvstore"}) {
        const fs::path p =
            tiered.dir / ("hqvm/tier" + std::to_string(tier) + "/" + c + "/code.desc");
        for (int w = 0; w < 6000 && !fs::exists(p); ++w) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
    contract::Limits limits = contract::kMaxLimits;
    if (rng() % 20 == 0) limits.cpu = 2000 + rng() % 20000;  // out of gas somewhere inside
    const char* contract = contracts[rng() % 3];
    std::string method;
    contract::Args args;
    switch (rng() % 4 + (std::string(contract) == "counter"   ? 0
                         : std::string(contract) == "kvstore" ? 4
                                                              : 8)) {
      case 0:
      case 1:
        method = "increase";
        args = {{"key", key()}};
        break;
      case 2:
        method = "get";
        args = {{"key", key()}};
        break;
      case 3:
        method = "nothere";
        break;
      case 4:
        method = "put";
        args = {{"key", key()}, {"value", std::string(rng() % 2000, 'v')}};
        break;
      case 5:
        method = "get";
        args = {{"key", key()}};
        break;
      case 6:
        method = "del";
        args = {{"key", key()}};
        break;
      case 7:
        method = "range";
        args = {{"start", key()}, {"limit", "z"}};
        break;
      default:
        method = "emit";
        args = {{"name", key()}, {"body", std::string(rng() % 100, 'b')}};
        break;
    }
    const std::string a = interp.Run("wasm", contract, method, args, limits);
    const std::string b = tiered.Run("wasm", contract, method, args, limits);
    ASSERT_EQ(a, b) << "call " << i << ": " << contract << "." << method << " at tier "
                    << tiered.last_tier;
    ++tiers[tiered.last_tier];
  }
  // Each tier served some of the calls.
  EXPECT_GT(tiers[0], 0);
  EXPECT_GT(tiers[1], 0);
  EXPECT_GT(tiers[2], 0);
}

}  // namespace
}  // namespace qchain::qvm
