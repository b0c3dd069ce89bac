// The interpreting driver through the contract manager: deployment, calls, resources, the
// code cache, and what reaches the log from a contract's debug output.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bcs/contract/qvm/testing.h"
#include "lib/testing/testing.h"

namespace qchain::qvm {
namespace {

using contract::Args;
using contract::kMaxLimits;
using contract::Limits;
using contract::Response;
using testing::ContractCode;
using testing::DeployArgs;

// Lines a contract's calls log, kept for inspection.
class CaptureLog : public logs::Logger {
 public:
  std::string GetLogId() const override { return "test"; }
  void SetCommField(std::string, logs::Value) override {}
  void SetInfoField(std::string, logs::Value) override {}
  bool Enabled(logs::Lvl) const override { return true; }
  void Write(logs::Lvl, const logs::Msg& m, logvane::ValueList) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::string(m.text));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CaptureLog>();
    cfg_ = testing::InterpConfig(log_);
    chain_.Set("QVAccount", "QV1234567890123456@qc", "{}");
    Open();
  }
  void Open() {
    contract::ManagerConfig mc;
    mc.basedir = dir_.path();
    mc.bcname = "qc";
    mc.core = &core_;
    mc.qm_reader = &chain_;
    mc.config = &cfg_;
    auto m = contract::manager::CreateManager("default", mc);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    mgr_ = std::move(*m);
  }
  std::unique_ptr<contract::StateSandbox> Sandbox() {
    return std::move(*mgr_->NewStateSandbox({&chain_, nullptr}));
  }
  // One call in its own sandbox; its writes are applied to the chain as `txid` when it succeeds.
  Result<Response> Run(const std::string& module, const std::string& contract,
                       const std::string& method, const Args& args, Limits limits = kMaxLimits,
                       Limits* used = nullptr, contract::RWSet* rw = nullptr) {
    auto sb = Sandbox();
    contract::ContextConfig cc;
    cc.state = sb.get();
    cc.initiator = "alice";
    cc.module = module;
    cc.contract_name = contract;
    cc.resource_limits = limits;
    QC_ASSIGN_OR_RETURN(auto ctx, mgr_->NewContext(cc));
    auto r = ctx->Invoke(method, args);
    if (used) *used = ctx->ResourceUsed();
    (void)ctx->Release();
    if (!r.ok()) return r;
    QC_RETURN_IF_ERROR(sb->Flush());
    if (rw) *rw = sb->GetRWSet();
    chain_.Apply(sb->GetRWSet(), "tx" + std::to_string(++txs_));
    return r;
  }
  Status Deploy(const std::string& name, const std::string& code,
                const std::map<std::string, std::string>& init = {}) {
    auto r = Run("qkernel", "$contract", "deployContract",
                 DeployArgs("QV1234567890123456@qc", name, code, init));
    return r.status();
  }

  qchain::testing::TempDir dir_{"qvm-driver"};
  std::shared_ptr<CaptureLog> log_;
  contract::ContractConfig cfg_;
  testing::MemChain chain_;
  testing::OpenCore core_;
  std::unique_ptr<contract::Manager> mgr_;
  int txs_ = 0;
};

TEST_F(DriverTest, CounterDeployAndCalls) {
  ASSERT_TRUE(Deploy("counter", ContractCode("counter"), {{"creator", "alice"}}).ok());
  auto creator = chain_.Get("counter", "creator");
  ASSERT_TRUE(creator.ok());
  EXPECT_EQ(creator->pure_data->value, "alice");

  Limits used;
  contract::RWSet rw;
  auto r = Run("wasm", "counter", "increase", {{"key", "k"}}, kMaxLimits, &used, &rw);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "1");
  EXPECT_GT(used.cpu, 0);
  EXPECT_EQ(used.memory, 17 * 65536);
  std::vector<std::string> reads, writes;
  for (const auto& v : rw.rset) reads.push_back(v.pure_data->bucket + "/" + v.pure_data->key);
  for (const auto& w : rw.wset) writes.push_back(w.bucket + "/" + w.key + "=" + w.value);
  EXPECT_EQ(reads, (std::vector<std::string>{"contract/counter.desc", "counter/k"}));
  EXPECT_EQ(writes, (std::vector<std::string>{"counter/k=1"}));

  Limits again;
  r = Run("wasm", "counter", "increase", {{"key", "k"}}, kMaxLimits, &again);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "2");
  r = Run("wasm", "counter", "get", {{"key", "k"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "2");
}

}  // namespace
}  // namespace qchain::qvm
