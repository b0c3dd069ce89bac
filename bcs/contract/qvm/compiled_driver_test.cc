// The compiled driver "qvm" against the interpreting driver "iqvm" through the contract
// manager: C test contracts, deployed and called in the same order on two chains, answer call by
// call with the same outputs, read and write sets (events among them) and resources; built-in
// host functions, and a contract that grows its memory (each compiled build costs a C
// compilation, so the set is small).
#include <gtest/gtest.h>

#include <filesystem>

#include "bcs/contract/qvm/testing.h"
#include "lib/testing/testing.h"

namespace qchain::qvm {
namespace {

using contract::Args;
using contract::kMaxLimits;
using contract::Limits;

using Chain = testing::DriverChain;

TEST(CompiledDriverTest, AnswersLikeTheInterpreterCallByCall) {
  Chain interp(kDriverInterp), compiled(kDriverCompiled);
  ASSERT_TRUE(interp.mgr && compiled.mgr);
  struct Step {
    const char* module;
    const char* contract;
    const char* method;
    Args args;
    Limits limits = kMaxLimits;
  };
  auto deploy = [](const char* name, std::map<std::string, std::string> init = {}) {
    return Step{
        "qkernel", "$contract", "deployContract",
        testing::DeployArgs("QV1234567890123456@qc", name, testing::ContractCode(name), init)};
  };
  Limits tight = kMaxLimits;
  tight.cpu = 5000;
  std::vector<Step> steps = {
      deploy("counter", {{"creator", "alice"}}),
      deploy("kvstore"),
      {"wasm", "counter", "increase", {{"key", "k"}}},
      {"wasm", "counter", "increase", {{"key", "k"}}},
      {"wasm", "counter", "get", {{"key", "k"}}},
      {"wasm", "counter", "increase", {{"key", ""}}},
      {"wasm", "counter", "increase", {{"key", "k"}}, tight},
      {"wasm", "counter", "nothere", {}},
      {"wasm", "kvstore", "put", {{"key", "a"}, {"value", "1"}}},
      {"wasm", "kvstore", "put", {{"key", "b"}, {"value", std::string(3000, 'x')}}},
      {"wasm", "kvstore", "get", {{"key", "b"}}},
      {"wasm", "kvstore", "del", {{"key", "a"}}},
      {"wasm", "kvstore", "range", {{"start", ""}, {"limit", "z"}}},
      {"wasm", "counter", "log", {{"text", "hello"}}},
      deploy("events"),
      {"wasm", "events", "emit", {{"name", "paid"}, {"body", "42"}}},
      {"wasm", "events", "emit", {{"name", ""}, {"body", std::string(5000, 'e')}}},
      deploy("builtins"),
      {"wasm", "builtins", "sha256", {{"data", "abc"}}},
      {"wasm", "builtins", "sha256", {{"data", std::string(70000, 'z')}}},
      {"wasm", "builtins", "address", {{"pub", "{}"}}},
      {"wasm", "builtins", "verify", {{"pub", "{}"}, {"sig", "zz"}, {"hash", "00"}}},
      // Memory grown in place, touched, refused past the cap, and read out of bounds.
      deploy("grow"),
      {"wasm", "grow", "grow", {{"pages", "1"}}},
      {"wasm", "grow", "grow", {{"pages", "3"}}},
      {"wasm", "grow", "grow", {{"pages", "0"}}},
      {"wasm", "grow", "grow", {{"pages", "70000"}}},
      {"wasm", "grow", "grow", {{"pages", "2"}}, tight},
      {"wasm", "grow", "peek", {{"at", "1114111"}}},
      {"wasm", "grow", "peek", {{"at", "1114112"}}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string a = interp.Run(s.module, s.contract, s.method, s.args, s.limits);
    const std::string b = compiled.Run(s.module, s.contract, s.method, s.args, s.limits);
    EXPECT_EQ(a, b) << "step " << i << ": " << s.contract << "." << s.method;
  }
  // The compiled build is a shared library in the disk cache.
  EXPECT_TRUE(std::filesystem::exists(compiled.dir / "qvm/counter/code.so"));
  EXPECT_TRUE(std::filesystem::exists(compiled.dir / "qvm/counter/code.desc"));
}

}  // namespace
}  // namespace qchain::qvm
