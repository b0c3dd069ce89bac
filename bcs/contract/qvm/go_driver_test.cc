// Go-built contracts (Debian's Go 1.19, js/wasm) through the contract manager: the test contract's
// counter and key-value methods answer as its logic run natively does, the same under the
// interpreting and the compiled driver (outputs, write sets and gas), its println lines reach
// the log, and the host's limits hold against methods that push them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "bcs/contract/qvm/testing.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"

namespace qchain::qvm {
namespace {

using contract::Args;
using Chain = testing::DriverChain;

const std::string kDir = std::string(QCHAIN_BINARY_DIR) + "/bcs/contract/qvm/testdata/";

bool HaveGoContracts() { return std::filesystem::exists(kDir + "gotest.wasm"); }

#define SKIP_WITHOUT_GO()                                                                     \
  if (!HaveGoContracts())                                                                     \
  GTEST_SKIP() << "Go-built test contracts were not built: install Debian's golang-1.19-go " \
                  "(scripts/install-deps) and rebuild"

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// One call of the native reference's table and its answer there.
struct Step {
  std::string method;
  Args args;
  std::string status, message, body;
};

std::vector<Step> ReferenceSteps() {
  int rc = 0;
  std::string out = qchain::testing::Run(kDir + "go_reference", &rc);
  EXPECT_EQ(rc, 0);
  std::vector<Step> steps;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Split(line, '\t');
    if (f.size() != 5) {
      ADD_FAILURE() << "bad reference line: " << line;
      continue;
    }
    Step s{f[0], {}, f[2], f[3], f[4]};
    if (!f[1].empty()) {
      for (const auto& kv : Split(f[1], ',')) {
        auto eq = kv.find('=');
        s.args[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

logs::testing::RecordingLogger& Log(Chain& c) {
  return *std::static_pointer_cast<logs::testing::RecordingLogger>(c.cfg.log_driver);
}

// One interpreting chain with the Go test contract deployed once; the compiled chain is made by
// the test that compares the drivers (ctest runs each test in a process of its own, and the
// compiled build is the slow step: a C translation of some 17 MB that cc takes in parts, a few
// at a time, within the node's default bounds, with room here for a loaded machine).
class GoContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveGoContracts()) return;
    interp_ = new Chain(kDriverInterp);
    deployed_[0] = interp_->Run("qkernel", "$contract", "deployContract", Deploy());
  }
  static Args Deploy() {
    return testing::DeployArgs("QV1234567890123456@qc", "gotest", testing::ContractCode("gotest"),
                               {{"creator", "alice"}}, testing::Desc("go"));
  }
  // The compiled chain, with the contract deployed as on the interpreting one.
  static void MakeCompiled() {
    if (compiled_) return;
    compiled_ = new Chain(kDriverCompiled, [](contract::ContractConfig& cfg) {
      cfg.wasm.qvm.compile_timeout = 600;
      cfg.wasm.qvm.compile_cpu = 600;
    });
    deployed_[1] = compiled_->Run("qkernel", "$contract", "deployContract", Deploy());
  }
  static void TearDownTestSuite() {
    delete interp_;
    delete compiled_;
    interp_ = compiled_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_GO();
    ASSERT_EQ(deployed_[0].rfind("200 ", 0), 0u) << deployed_[0];
  }
  // The same call on both chains; both answer alike.
  std::string Both(const std::string& method, const Args& args = {}) {
    const std::string a = interp_->Run("wasm", "gotest", method, args);
    if (compiled_) {
      EXPECT_EQ(a, compiled_->Run("wasm", "gotest", method, args)) << method;
    }
    return a;
  }

  static std::vector<Chain*> Chains() {
    std::vector<Chain*> v = {interp_};
    if (compiled_) v.push_back(compiled_);
    return v;
  }

  static inline Chain* interp_ = nullptr;
  static inline Chain* compiled_ = nullptr;
  static inline std::string deployed_[2];
};

// A panic's trace reaches the log up to the cap, with one marker.
void ExpectPanicCapped(Chain& c) {
  Log(c).Clear();
  (void)c.Run("wasm", "gotest", "panic", {});
  auto lines = Log(c).Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "gotest panic");
  size_t total = 0, markers = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == kDebugTruncatedMarker) {
      ++markers;
    } else {
      total += lines[i].size();
    }
  }
  EXPECT_EQ(markers, 1u);
  EXPECT_EQ(lines.back(), kDebugTruncatedMarker);
  EXPECT_EQ(total + lines[0].size(), kMaxDebugOutputPerCall);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("panic: tracetrace", 0), 0u) << lines[1].substr(0, 40);
}

// The native reference's table under both drivers, and then the methods that push the host's
// limits: the compiled driver answers each call as the interpreter does.
TEST_F(GoContractTest, AnswersLikeTheNativeReferenceUnderBothDrivers) {
  MakeCompiled();
  ASSERT_EQ(deployed_[0], deployed_[1]);
  const std::vector<Step> steps = ReferenceSteps();
  ASSERT_GE(steps.size(), 10u);
  for (Chain* c : Chains()) Log(*c).Clear();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string a = Both(s.method, s.args);
    const std::string want = s.status + " " + s.message + " " + s.body + " ";
    EXPECT_EQ(a.substr(0, std::min(a.size(), want.size())), want)
        << "step " << i << ": " << s.method << " answered " << a;
  }
  // println goes to standard error, and from there to the call's log.
  for (Chain* c : Chains()) {
    auto lines = Log(*c).Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "gotest increase"), 4) << c->cfg.wasm.driver;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "gotest fetch"), 3) << c->cfg.wasm.driver;
  }
  for (const char* method : {"grow", "huge", "values"}) Both(method);
  ExpectPanicCapped(*compiled_);
}

TEST_F(GoContractTest, AViewKeptAcrossMemoryGrowthSeesTheGrownMemory) {
  for (Chain* c : Chains()) Log(*c).Clear();
  const std::string grow = Both("grow");
  EXPECT_EQ(grow.rfind("200 after-growth!... after-growth!... ", 0), 0u)
      << grow << "\n" << ::testing::PrintToString(Log(*interp_).Lines());
  const std::string mem = grow.substr(grow.find("mem=") + 4);
  EXPECT_GT(std::stoll(mem), 32ll << 20) << "the memory grew, from 17 MB";
}

TEST_F(GoContractTest, ABufferLongerThanMemoryIsRefused) {
  const std::string huge = Both("huge");
  EXPECT_EQ(huge.rfind("200 refused ", 0), 0u) << huge;
}

TEST_F(GoContractTest, MakingValuesWithoutEndHitsTheTableCap) {
  const std::string values = Both("values");
  EXPECT_EQ(values.rfind("trapped ", 0), 0u) << values;
}

TEST_F(GoContractTest, APanicsTracePostsAtMostTheCap) {
  for (Chain* c : Chains()) ExpectPanicCapped(*c);
}

}  // namespace
}  // namespace qchain::qvm
