// Parallel chains on one running engine, driven by root-chain transactions through the real
// task worker: a chain created by "$parachain" is made and mines on its own thread, a task of
// the same name emitted by another kernel contract runs nothing, a chain stopped at run time
// closes its databases (so an edit of its group loads it again from the same directory).
#include "kernel/engines/qovaros/parachain/parachain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kernel/engines/qovaros/asyncworker/asyncworker.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {
namespace {

using qovaros::common::Chain;
using qovaros::common::Engine;

constexpr int64_t kQuota = 1000000;

protos::InvokeRequest Call(const std::string& contract, const std::string& method,
                           std::map<std::string, std::string> args) {
  protos::InvokeRequest r;
  r.set_module_name("qkernel");
  r.set_contract_name(contract);
  r.set_method_name(method);
  for (auto& [k, v] : args) (*r.mutable_args())[k] = v;
  return r;
}

class ParaChainEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.CreateChain("qovar", node_.Genesis(kQuota)).ok());
    auto eng = node_.NewEngine();
    ASSERT_TRUE(eng.ok()) << eng.status().ToString();
    engine_ = *eng;
    root_ = *engine_->Get("qovar");
    // A kernel contract that is not "$parachain" emitting the create task for this node.
    root_->Context()->contract->GetKernRegistry().RegisterKernMethod(
        "$paratest", "emit", [this](contract::KContext& k) -> Result<contract::Response> {
          json::Value admin = json::Value::Array();
          admin.Append(json::Value::String(node_.node().addr));
          json::Value group = json::Value::Object(
              {{"name", json::Value::String("fake")}, {"admin", std::move(admin)}});
          QC_RETURN_IF_ERROR(k.EmitAsyncTask(parachain::kTaskCreate,
                                             json::Value::Object({
                                                 {"name", json::Value::String("fake")},
                                                 {"genesis_config", json::Value::String(genesis_)},
                                                 {"group", std::move(group)},
                                             })));
          return contract::Response{200, "", ""};
        });
    run_ = std::thread([this] { (void)engine_->Run(); });
  }
  void TearDown() override {
    if (engine_) engine_->Exit();
    if (run_.joinable()) run_.join();
  }

  // Posts the calls in one transaction spending the previous one's change; waits until the
  // block holding it is confirmed.
  void Post(const std::vector<protos::InvokeRequest>& reqs) {
    auto ctx = Ctx();
    auto pre = root_->PreExec(ctx.get(), reqs, node_.alice().addr, {});
    ASSERT_TRUE(pre.ok()) << pre.status().ToString();
    if (spend_.empty()) {
      spend_ = (*root_->Context()->ledger->QueryBlockByHeight(0))->transactions(0).txid();
    }
    // The gas goes to the fee output; the change to alice, at offset 1, is spent next.
    const int64_t fee = std::max<int64_t>(pre->gas_used(), 1);
    auto tx = node_.Transfer(
        node_.alice(), spend_, posted_ == 0 ? 0 : 1, change_,
        {{pre->gas_used() > 0 ? "$" : node_.node().addr, fee}, {node_.alice().addr, change_ - fee}},
        "p" + std::to_string(posted_), &*pre);
    Status st = root_->SubmitTx(ctx.get(), tx);
    ASSERT_TRUE(st.ok()) << st.ToString();
    ++posted_;
    change_ -= fee;
    spend_ = tx->txid();
    ASSERT_TRUE(
        Eventually([&] { return root_->Context()->ledger->QueryTransaction(tx->txid()).ok(); }));
  }

  bool WorkerRunning() {
    auto use = root_->Use();
    return use.ok() &&
           root_->Context()->state->GetLDB()->Get(qovaros::asyncworker::kFinishTablePrefix).ok();
  }

  int64_t Height(const std::string& name) {
    auto c = engine_->Get(name);
    if (!c.ok()) return -1;
    auto use = (*c)->Use();
    if (!use.ok()) return -1;
    return (*c)->Context()->ledger->GetMeta()->trunk_height();
  }

  NodeDir node_;
  std::string genesis_ = node_.Genesis(kQuota);
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Chain> root_;
  std::thread run_;
  std::string spend_;
  int posted_ = 0;
  int64_t change_ = kQuota;
};

TEST_F(ParaChainEngineTest, CreatedStoppedAndLoadedAgainByRootChainTransactions) {
  // The worker subscribes after its start delay, from the tip it then finds; its cursor is
  // stored once it has walked a block.
  std::this_thread::sleep_for(qovaros::asyncworker::kStartDelay);
  ASSERT_TRUE(Eventually([&] { return WorkerRunning(); }));
  const std::string group = nlohmann::json{
      {"name", "para1"},
      {"admin", {node_.alice().addr}},
      {"identities",
       {node_.node().addr}}}.dump();
  Post({Call("$paratest", "emit", {}),
        Call("$parachain", "createChain",
             {{"name", "para1"}, {"data", genesis_}, {"group", group}})});
  ASSERT_TRUE(Eventually([&] { return Height("para1") >= 2; })) << "para1 mining";
  EXPECT_FALSE(engine_->Get("fake").ok());
  EXPECT_FALSE(fs::exists(node_.chain_dir("fake")));

  std::shared_ptr<Chain> held = *engine_->Get("para1");
  const int64_t stopped_at = Height("para1");
  Post({Call("$parachain", "stopChain", {{"name", "para1"}})});
  // Out of the manager first, then stopped: a holder of the chain reads nothing any more.
  ASSERT_TRUE(Eventually([&] { return !engine_->Get("para1").ok() && !held->Use().ok(); }));

  // Its databases are closed: the same directory opens again, and the chain mines on.
  Post({Call("$parachain", "editGroup",
             {{"name", "para1"}, {"identities", nlohmann::json{node_.node().addr}.dump()}})});
  ASSERT_TRUE(Eventually([&] { return Height("para1") > stopped_at; }));
}

}  // namespace
}  // namespace qchain::enginetest
