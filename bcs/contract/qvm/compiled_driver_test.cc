// The compiled driver "qvm" against the interpreting driver "iqvm" through the contract
// manager: C test contracts, deployed and called in the same order on two chains, answer call by
// call with the same outputs, read and write sets and resources (each compiled build costs a C
// compilation, so the set is small).
#include <gtest/gtest.h>

#include "bcs/contract/qvm/testing.h"
#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/manager/testing.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"

namespace qchain::qvm {
namespace {

using contract::Args;
using contract::kMaxLimits;
using contract::Limits;

// One chain with one WebAssembly driver.
struct Chain {
  explicit Chain(const char* driver) {
    cfg = testing::InterpConfig(std::make_shared<logs::testing::RecordingLogger>());
    cfg.wasm.driver = driver;
    // No address-space bound on the translator here: its sanitizer builds reserve far more
    // address space than any bound a node would set.
    cfg.wasm.qvm.compile_memory = 0;
    state.Set("QVAccount", "QV1234567890123456@qc", "{}");
    auto m = contract::testing::NewManager(dir.path(), "qc", &core, &state, &cfg);
    EXPECT_TRUE(m.ok()) << m.status().ToString();
    if (m.ok()) mgr = std::move(*m);
  }

  // The call's answer, resources and read and write sets, as one text.
  std::string Run(const std::string& module, const std::string& contract, const std::string& method,
                  const Args& args, Limits limits = kMaxLimits) {
    auto sb = std::move(*mgr->NewStateSandbox({&state, nullptr}));
    contract::ContextConfig cc;
    cc.state = sb.get();
    cc.initiator = "alice";
    cc.module = module;
    cc.contract_name = contract;
    cc.resource_limits = limits;
    auto ctx = mgr->NewContext(cc);
    if (!ctx.ok()) return "context: " + ctx.status().message();
    auto r = (*ctx)->Invoke(method, args);
    Limits used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    // A contract's own error has one text; a trap's text is each path's own.
    std::string out = r.ok() ? std::to_string(r->status) + " " + r->message + " " + r->body
                      : r.status().Is(contract::bridge::kErrContract) ? r.status().message()
                                                                      : "trapped";
    out += " cpu=" + std::to_string(used.cpu) + " mem=" + std::to_string(used.memory) +
           " disk=" + std::to_string(used.disk);
    if (!r.ok()) return out;
    if (!sb->Flush().ok()) return out + " flush failed";
    contract::RWSet rw = sb->GetRWSet();
    for (const auto& v : rw.rset) out += " r:" + v.pure_data->bucket + "/" + v.pure_data->key;
    for (const auto& w : rw.wset) out += " w:" + w.bucket + "/" + w.key + "=" + w.value;
    state.Apply(rw, "tx" + std::to_string(++txs));
    return out;
  }

  qchain::testing::TempDir dir{"qvm-cdriver"};
  contract::ContractConfig cfg;
  testing::MemChain state;
  testing::OpenCore core;
  std::unique_ptr<contract::Manager> mgr;
  int txs = 0;
};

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
