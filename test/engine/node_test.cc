// The chain engine over a node directory made by the ledger's chain creation: which chains it
// loads, the texts of its start-up failures, a one-node "single" chain that mines what the
// engine admits, contract pre-execution, and the faults of admission, packing and loading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "kernel/contract/proposal/timer/timer.h"
#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/miner/miner.h"
#include "kernel/engines/qovaros/net/net_event.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "kernel/network/p2p/message.h"
#include "lib/metrics/metrics.h"
#include "lib/utils/mutex.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {
namespace {

using qovaros::common::Chain;
using qovaros::common::Engine;
namespace common = qovaros::common;

constexpr int64_t kQuota = 1000000;

// Kernel methods the tests call: "$paratest" "set" writes a group record of the root chain,
// "mark" (a timer task's target) writes bucket "tt", "burn" uses resources.
void RegisterTestMethods(contract::KernRegistry& reg) {
  reg.RegisterKernMethod(
      "$paratest", "set", [](contract::KContext& k) -> Result<contract::Response> {
        QC_RETURN_IF_ERROR(k.Put("$parachain", k.GetArgs().at("name"), k.GetArgs().at("group")));
        return contract::Response{200, "ok", "set"};
      });
  reg.RegisterKernMethod("$paratest", "mark",
                         [](contract::KContext& k) -> Result<contract::Response> {
                           QC_RETURN_IF_ERROR(k.Put("tt", "hit", "yes"));
                           return contract::Response{200, "ok", ""};
                         });
  // Timer tasks are scheduled by system contracts only: a stand-in "$proposal" method.
  reg.RegisterKernMethod("$proposal", "scheduleTest",
                         [](contract::KContext& k) -> Result<contract::Response> {
                           return k.Call("qkernel", "$timer_task", "Add", k.GetArgs());
                         });
  reg.RegisterKernMethod("$paratest", "burn",
                         [](contract::KContext& k) -> Result<contract::Response> {
                           auto v = k.Get("tt", "counter");
                           QC_RETURN_IF_ERROR(k.Put("tt", "counter", v.ok() ? *v + "1" : "1"));
                           k.AddResourceUsed(contract::Limits{1000, 200, 30, 4});
                           return contract::Response{500, "client error", "body"};
                         });
}

protos::InvokeRequest Call(const std::string& method, std::map<std::string, std::string> args,
                           const std::string& contract = "$paratest") {
  protos::InvokeRequest r;
  r.set_module_name("qkernel");
  r.set_contract_name(contract);
  r.set_method_name(method);
  for (auto& [k, v] : args) (*r.mutable_args())[k] = v;
  return r;
}

// The root transaction's output paying alice.
std::string RootTxid(Chain& c) {
  auto genesis = c.Context()->ledger->QueryBlockByHeight(0);
  return (*genesis)->transactions(0).txid();
}

class NodeTest : public ::testing::Test {
 protected:
  void CreateChains(const std::vector<std::string>& names) {
    for (const auto& n : names) ASSERT_TRUE(node_.CreateChain(n, node_.Genesis(kQuota)).ok()) << n;
  }
  NodeDir node_;
};

TEST_F(NodeTest, MinesAdmittedTransactionsAndLoadsOnlyEnabledParallelChains) {
  CreateChains({"qovar", "c1", "c2", "c3"});

  // Only the root chain at first: no parallel chain has a group record yet.
  auto eng = node_.NewEngine();
  ASSERT_TRUE(eng.ok()) << eng.status().ToString();
  std::shared_ptr<Engine> e = *eng;
  EXPECT_EQ(e->GetChains(), std::vector<std::string>{"qovar"});
  auto root = e->Get("qovar");
  ASSERT_TRUE(root.ok());
  std::shared_ptr<Chain> chain = *root;
  common::ChainCtx* cc = chain->Context();
  EXPECT_NE(cc->asyncworker, nullptr);  // the root chain's task worker
  RegisterTestMethods(cc->contract->GetKernRegistry());
  std::thread run([&] { (void)e->Run(); });

  // One transaction: c1 enabled with this node a member, c2 stopped, c3 enabled for other nodes
  // only, and a timer task a few blocks ahead.
  const int64_t task_height = cc->ledger->GetMeta()->trunk_height() + 20;
  const std::string trigger =
      R"({"module":"qkernel","contract":"$paratest","method":"mark","args":{}})";
  std::vector<protos::InvokeRequest> reqs = {
      Call("set", {{"name", "c1"},
                   {"group",
                    R"({"name":"c1","identities":[")" + node_.node().addr + R"("],"status":0})"}}),
      Call("set", {{"name", "c2"}, {"group", R"({"name":"c2","status":1})"}}),
      Call("set", {{"name", "c3"}, {"group", R"({"name":"c3","admin":["other"],"status":0})"}}),
      Call("scheduleTest", {{"block_height", std::to_string(task_height)}, {"trigger", trigger}},
           "$proposal"),
  };
  auto ctx = Ctx();
  auto pre = chain->PreExec(ctx.get(), reqs, node_.alice().addr, {});
  ASSERT_TRUE(pre.ok()) << pre.status().ToString();
  EXPECT_EQ(pre->requests_size(), 4);
  EXPECT_EQ(pre->response_size(), 4);
  EXPECT_EQ(pre->gas_used(), 0);
  ASSERT_GE(pre->outputs_size(), 5);  // three groups, the task id and the task

  auto tx =
      node_.Transfer(node_.alice(), RootTxid(*chain), 0, kQuota,
                     {{node_.node().addr, 10}, {node_.alice().addr, kQuota - 10}}, "t1", &*pre);
  ASSERT_TRUE(chain->SubmitTx(ctx.get(), tx).ok());
  // A repeat is answered from the id cache.
  EXPECT_TRUE(chain->SubmitTx(ctx.get(), tx).Is(common::kErrTxAlreadyExist));

  // Confirmed in a block behind the award, then played.
  ASSERT_TRUE(Eventually([&] { return cc->ledger->QueryTransaction(tx->txid()).ok(); }));
  auto confirmed = *cc->ledger->QueryTransaction(tx->txid());
  auto blk = *cc->ledger->QueryBlock(confirmed->blockid());
  ASSERT_GE(blk->transactions_size(), 2);
  EXPECT_TRUE(blk->transactions(0).coinbase());
  EXPECT_EQ(blk->transactions(0).desc(), "award");
  ASSERT_TRUE(Eventually([&] { return cc->state->GetLatestBlockid() != blk->pre_hash(); }));
  ASSERT_TRUE(Eventually([&] {
    auto b = cc->state->GetBalance(node_.node().addr);
    return b.ok() && *b >= bigint::BigInt(1010);
  }));

  // The timer task's block: award first, the timer transaction (writing "tt") second.
  ASSERT_TRUE(Eventually([&] { return cc->ledger->GetMeta()->trunk_height() > task_height; }));
  auto timer_blk = *cc->ledger->QueryBlockByHeight(task_height);
  ASSERT_GE(timer_blk->transactions_size(), 2);
  EXPECT_TRUE(timer_blk->transactions(0).coinbase());
  const auto& timer_tx = timer_blk->transactions(1);
  EXPECT_TRUE(timer_tx.autogen());
  bool wrote_mark = false;
  for (const auto& o : timer_tx.tx_outputs_ext()) wrote_mark |= o.bucket() == "tt";
  EXPECT_TRUE(wrote_mark);
  // Blocks without due tasks carry no timer transaction.
  auto plain = *cc->ledger->QueryBlockByHeight(task_height - 1);
  for (int i = 1; i < plain->transactions_size(); ++i) {
    EXPECT_FALSE(plain->transactions(i).autogen());
  }

  // Exit twice stops once; Run returns.
  e->Exit();
  e->Exit();
  run.join();
  EXPECT_EQ(e->GetChains(), std::vector<std::string>{"qovar"});
  chain.reset();
  e.reset();
  eng = Result<std::shared_ptr<Engine>>(Status::Error("released"));

  // A new engine over the same directory loads the root chain and the enabled chain of which
  // this node is a member only.
  auto again = node_.NewEngine();
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  auto names = (*again)->GetChains();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "qovar"}));
  (*again)->Exit();
}

TEST_F(NodeTest, StartUpFailuresCarryTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(NodeDir&)> setup;
    std::function<std::string(NodeDir&)> want;  // the whole text, or its start
    bool prefix;
  };
  const Case cases[] = {
      {"no engine.yaml",
       [](NodeDir& n) {
         ASSERT_TRUE(n.CreateChain("qovar", n.Genesis(kQuota)).ok());
         std::filesystem::remove(n.conf_dir() + "/engine.yaml");
       },
       [](NodeDir& n) {
         return "init engine error: Err:500-50100-create engine context failed+load engine "
                "config failed.err:load engine config failed.err:config file set error.path:" +
                n.conf_dir() + "/engine.yaml";
       },
       false},
      {"no root chain directory",
       [](NodeDir& n) { ASSERT_TRUE(n.CreateChain("other", n.Genesis(kQuota)).ok()); },
       [](NodeDir&) { return std::string("init engine error: root chain not exist"); }, false},
      {"a plain file named after the root chain",
       [](NodeDir& n) { qchain::testing::WriteFile(n.chain_dir("qovar"), "x"); },
       [](NodeDir&) { return std::string("init engine error: root chain not exist"); }, false},
      {"no key address",
       [](NodeDir& n) {
         ASSERT_TRUE(n.CreateChain("qovar", n.Genesis(kQuota)).ok());
         std::filesystem::remove(n.env().GenDataAbsPath("keys") + "/address");
       },
       [](NodeDir&) {
         return std::string(
             "init engine error: Err:500-50200-new chain context failed+err:load node addr info "
             "error");
       },
       false},
      {"no chain directory",
       [](NodeDir& n) { std::filesystem::remove_all(n.env().GenDataAbsPath("blockchain")); },
       [](NodeDir&) { return std::string("init engine error: read blockchain data dir failed"); },
       false},
  };
  for (const Case& c : cases) {
    NodeDir n;
    c.setup(n);
    auto e = n.NewEngine();
    ASSERT_FALSE(e.ok()) << c.what;
    EXPECT_EQ(e.status().message(), c.want(n)) << c.what;
  }
}

TEST_F(NodeTest, RunTimeLoadsRefuseBadNamesAndLoadedChains) {
  CreateChains({"qovar", "c1"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  auto root_before = *(*e)->Get("qovar");
  // A second load of a running chain is refused and leaves it running.
  EXPECT_TRUE((*e)->LoadChain("qovar").Is(common::kErrChainExist));
  EXPECT_EQ((*(*e)->Get("qovar")).get(), root_before.get());
  for (const char* bad : {"", ".", "..", "../qovar", "a/b", "c1/../c1"}) {
    EXPECT_FALSE((*e)->LoadChain(bad).ok()) << bad;
    EXPECT_FALSE(qovaros::LoadChain((*e)->Context(), bad).ok()) << bad;
  }
  EXPECT_TRUE(qovaros::LoadChain((*e)->Context(), "").status().Is(common::kErrParameter));
  EXPECT_TRUE((*e)->Get("c1").status().Is(common::kErrChainNotExist));
  // A chain with a group record would be loaded by the engine; here it is loaded by hand.
  ASSERT_TRUE((*e)->LoadChain("c1").ok());
  EXPECT_TRUE((*e)->Get("c1").ok());
  EXPECT_TRUE((*e)->LoadChain("c1").Is(common::kErrChainExist));
  ASSERT_TRUE((*e)->Stop("c1").ok());
  EXPECT_EQ((*e)->Stop("c1").message(), "target chainName doesn't exist");
  EXPECT_EQ((*e)->GetChains(), std::vector<std::string>{"qovar"});
  (*e)->Exit();
}

TEST_F(NodeTest, AFailedLoadClosesTheDatabasesItOpened) {
  CreateChains({"qovar"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(node_.CreateChain("c9", node_.Genesis(kQuota)).ok());
  // The contract manager, made after ledger, state and account, cannot read its settings.
  node_.Write("contract.yaml", "wasm: [unclosed\n");
  auto c = qovaros::LoadChain((*e)->Context(), "c9");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(),
            "Err:500-50200-new chain context failed+err:create contract manager error");
  // Ledger and state opened and closed again: another open succeeds (LevelDB locks its files).
  auto lctx = ledger::NewLedgerCtx(&node_.env(), "c9");
  ASSERT_TRUE(lctx.ok());
  auto led = ledger::Ledger::OpenLedger(*lctx);
  ASSERT_TRUE(led.ok()) << led.status().ToString();
  auto crypt = *crypto::client::CreateCryptoClient("default");
  auto sctx = state::StateCtx::NewStateCtx(&node_.env(), "c9", led->get(), crypt);
  ASSERT_TRUE(sctx.ok());
  EXPECT_TRUE(state::ChainState::Open(**sctx).ok());
  node_.Write("contract.yaml", kContractYaml);
  (*e)->Exit();
}

TEST_F(NodeTest, AdmissionChecksTheIdBeforeRememberingIt) {
  CreateChains({"qovar"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = *(*e)->Get("qovar");
  auto ctx = Ctx();
  const std::string root_txid = RootTxid(*chain);
  auto genuine =
      node_.Transfer(node_.alice(), root_txid, 0, kQuota, {{node_.node().addr, kQuota}}, "g");

  auto counted = [](const char* code) {
    return metrics::CallMethodCounter().WithLabelValues({"qovar", "SubmitTx", code}).Value();
  };
  const double ok_before = counted("OK");
  const double verify_before = counted("VerifyTxFailed");

  // The same id on other content is refused and not remembered.
  auto forged = std::make_shared<qldgpb::Transaction>(*genuine);
  forged->mutable_tx_outputs(0)->set_to_addr(node_.alice().addr);
  EXPECT_TRUE(chain->SubmitTx(ctx.get(), forged).Is(common::kErrTxVerifyFailed));
  EXPECT_TRUE(chain->SubmitTx(ctx.get(), forged).Is(common::kErrTxVerifyFailed));
  EXPECT_EQ(counted("VerifyTxFailed"), verify_before);  // refused before any count
  // Admission relays the transaction as POSTTX of its chain, under the request's log id.
  ASSERT_TRUE(chain->Admit(ctx.get(), genuine, common::TxOrigin::kClient).ok());
  EXPECT_TRUE(
      chain->Admit(ctx.get(), genuine, common::TxOrigin::kClient).Is(common::kErrTxAlreadyExist));
  EXPECT_EQ(counted("OK"), ok_before + 1);  // the repeat from the cache counts nothing
  ASSERT_TRUE(Eventually([&] {
    utils::MutexLock l(&LoopServer::SentMu());
    for (const auto& m : LoopServer::Sent()) {
      if (m->header().type() == protos::QovarMessage::POSTTX &&
          m->header().logid() == ctx->GetLog()->GetLogId() && m->header().bcname() == "qovar") {
        return true;
      }
    }
    return false;
  }));

  struct Case {
    const char* what;
    std::function<void(qldgpb::Transaction*)> edit;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"empty id", [](qldgpb::Transaction* t) { t->clear_txid(); }, &common::kErrParameter},
      {"no inputs on a chain that charges fees",
       [](qldgpb::Transaction* t) { t->clear_tx_inputs(); }, &common::kErrTxNotEnough},
      {"spends the spent output again",
       [&](qldgpb::Transaction* t) {
         t->set_nonce("again");
         node_.Sign(node_.alice(), t);
       },
       &common::kErrSubmitTxFailed},
      {"a bad signature",
       [&](qldgpb::Transaction* t) {
         t->set_nonce("badsig");
         node_.Sign(node_.node(), t);
       },
       &common::kErrTxVerifyFailed},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<qldgpb::Transaction>(*genuine);
    c.edit(t.get());
    EXPECT_TRUE(chain->SubmitTx(ctx.get(), t).Is(*c.want)) << c.what;
  }
  EXPECT_TRUE(chain->SubmitTx(nullptr, genuine).Is(common::kErrParameter));
  (*e)->Exit();
}

TEST_F(NodeTest, AdmittedTransactionsGoOnOnceEachInAdmissionOrder) {
  CreateChains({"qovar"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = *(*e)->Get("qovar");
  {
    utils::MutexLock l(&LoopServer::SentMu());
    LoopServer::Sent().clear();
  }
  // A run of spends, each of the one before: a peer must meet them in this order. What the
  // relay finds waiting goes as BATCHPOSTTX, a lone one as POSTTX.
  std::vector<std::string> want;
  std::string prev = RootTxid(*chain);
  int64_t left = kQuota;
  for (int i = 0; i < 300; ++i) {
    auto t = node_.Transfer(node_.alice(), prev, i == 0 ? 0 : 1, left,
                            {{node_.node().addr, 1}, {node_.alice().addr, left - 1}},
                            "s" + std::to_string(i));
    ASSERT_TRUE(chain->Admit(Ctx().get(), t, common::TxOrigin::kClient).ok()) << i;
    prev = t->txid();
    --left;
    want.push_back(t->txid());
  }
  // The engine's own relay.
  auto relayed = [&] {
    std::vector<std::string> got;
    utils::MutexLock l(&LoopServer::SentMu());
    for (const auto& m : LoopServer::Sent()) {
      EXPECT_EQ(m->header().bcname(), "qovar");
      if (m->header().type() == protos::QovarMessage::POSTTX) {
        qldgpb::Transaction t;
        if (network::p2p::Unmarshal(*m, &t).ok()) got.push_back(t.txid());
      } else if (m->header().type() == protos::QovarMessage::BATCHPOSTTX) {
        protos::Transactions txs;
        EXPECT_TRUE(network::p2p::Unmarshal(*m, &txs).ok());
        EXPECT_GT(txs.txs_size(), 1);
        for (const auto& t : txs.txs()) got.push_back(t.txid());
      }
    }
    return got;
  };
  ASSERT_TRUE(Eventually([&] { return relayed().size() >= want.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(relayed(), want);
  (*e)->Exit();
}

TEST_F(NodeTest, AStateRefusalDoesNotShutTheTransactionOut) {
  CreateChains({"qovar"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = *(*e)->Get("qovar");
  auto ctx = Ctx();
  auto parent = node_.Transfer(node_.alice(), RootTxid(*chain), 0, kQuota,
                               {{node_.node().addr, kQuota}}, "parent");
  auto child = node_.Transfer(node_.node(), parent->txid(), 0, kQuota,
                              {{node_.alice().addr, kQuota}}, "child");
  // Its input does not exist yet: the state refuses it, for now.
  EXPECT_TRUE(chain->SubmitTx(ctx.get(), child).Is(common::kErrSubmitTxFailed));
  ASSERT_TRUE(chain->SubmitTx(ctx.get(), parent).ok());
  // Sent again once its parent is in, it is admitted, and then remembered.
  EXPECT_TRUE(chain->SubmitTx(ctx.get(), child).ok());
  EXPECT_TRUE(chain->SubmitTx(ctx.get(), child).Is(common::kErrTxAlreadyExist));
  (*e)->Exit();
}

TEST_F(NodeTest, AConfirmedTransactionIsRefusedOnceItsIdIsForgotten) {
  CreateChains({"qovar"});
  std::shared_ptr<qldgpb::Transaction> tx;
  {
    auto e = node_.NewEngine();
    ASSERT_TRUE(e.ok());
    auto chain = *(*e)->Get("qovar");
    tx = node_.Transfer(node_.alice(), RootTxid(*chain), 0, kQuota, {{node_.node().addr, kQuota}},
                        "c");
    std::thread run([&] { (void)(*e)->Run(); });
    EXPECT_TRUE(chain->SubmitTx(Ctx().get(), tx).ok());
    EXPECT_TRUE(Eventually(
        [&] { return chain->Context()->ledger->QueryTransaction(tx->txid()).ok(); }));
    (*e)->Exit();
    run.join();
  }
  // A new engine remembers no id: the ledger's copy refuses the repeat.
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = *(*e)->Get("qovar");
  EXPECT_TRUE(chain->SubmitTx(Ctx().get(), tx).Is(common::kErrTxAlreadyExist));
  (*e)->Exit();
}

TEST_F(NodeTest, AnUnconfirmedTransactionIsRefusedOnceItsIdIsForgotten) {
  CreateChains({"qovar"});
  std::shared_ptr<qldgpb::Transaction> tx;
  {
    // Not run: nothing is mined, the transaction stays unconfirmed.
    auto e = node_.NewEngine();
    ASSERT_TRUE(e.ok());
    auto chain = *(*e)->Get("qovar");
    tx = node_.Transfer(node_.alice(), RootTxid(*chain), 0, kQuota, {{node_.node().addr, kQuota}},
                        "u");
    ASSERT_TRUE(chain->SubmitTx(Ctx().get(), tx).ok());
    (*e)->Exit();
  }
  // A new engine remembers no id: the state's unconfirmed copy refuses the repeat as known,
  // before it is verified again.
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = *(*e)->Get("qovar");
  ASSERT_TRUE(chain->Context()->state->HasUnconfirmedTx(tx->txid()).value_or(false));
  EXPECT_TRUE(chain->SubmitTx(Ctx().get(), tx).Is(common::kErrTxAlreadyExist));
  EXPECT_TRUE(chain->SubmitTx(Ctx().get(), tx).Is(common::kErrTxAlreadyExist));
  (*e)->Exit();
}

TEST_F(NodeTest, TransactionsLeftUnconfirmedAreSentAgainInPoolOrder) {
  CreateChains({"qovar"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = *(*e)->Get("qovar");
  auto ev = qovaros::net::NetEvent::New(e->get());
  ASSERT_TRUE(ev.ok());
  auto ctx = Ctx();
  // A parent and the child spending its change; the miner does not run, so both stay pooled.
  auto parent = node_.Transfer(node_.alice(), RootTxid(*chain), 0, kQuota,
                               {{node_.node().addr, 10}, {node_.alice().addr, kQuota - 10}}, "p");
  auto child = node_.Transfer(node_.alice(), parent->txid(), 1, kQuota - 10,
                              {{node_.node().addr, kQuota - 10}}, "c");
  ASSERT_TRUE(chain->Admit(ctx.get(), parent, common::TxOrigin::kClient).ok());
  ASSERT_TRUE(chain->Admit(ctx.get(), child, common::TxOrigin::kClient).ok());
  auto posted = [](const std::string& logid_not) {
    std::vector<std::string> ids;
    utils::MutexLock l(&LoopServer::SentMu());
    for (const auto& m : LoopServer::Sent()) {
      if (m->header().type() != protos::QovarMessage::POSTTX) continue;
      if (m->header().logid() == logid_not) continue;
      qldgpb::Transaction t;
      if (network::p2p::Unmarshal(*m, &t).ok()) ids.push_back(t.txid());
    }
    return ids;
  };
  const std::string admit_logid = ctx->GetLog()->GetLogId();
  {
    utils::MutexLock l(&LoopServer::SentMu());
    LoopServer::Sent().clear();
  }
  // Younger than the age asked for: nothing is sent.
  EXPECT_EQ((*ev)->RepostUnconfirmed(std::chrono::hours(1)), 0u);
  // Old enough: both, the parent first, each under a log id of its own.
  EXPECT_EQ((*ev)->RepostUnconfirmed(std::chrono::nanoseconds(0)), 2u);
  ASSERT_TRUE(Eventually([&] { return (*ev)->PendingRelays() == 0; }));
  auto ids = posted(admit_logid);
  ASSERT_EQ(ids, (std::vector<std::string>{parent->txid(), child->txid()}));
  ev->reset();
  (*e)->Exit();
}

TEST_F(NodeTest, PackingPutsAwardAndTimerFirstAndLeavesNoRoomWhenTheTimerFillsIt) {
  CreateChains({"qovar"});
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok());
  auto chain = std::dynamic_pointer_cast<qovaros::ChainImpl>(*(*e)->Get("qovar"));
  common::ChainCtx* cc = chain->Context();
  auto ctx = Ctx();
  ASSERT_TRUE(chain
                  ->SubmitTx(ctx.get(), node_.Transfer(node_.alice(), RootTxid(*chain), 0, kQuota,
                                                       {{node_.node().addr, kQuota}}, "p"))
                  .ok());

  struct Case {
    const char* what;
    size_t value_size;  // of the timer transaction's one write; 0: no write at all
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no timer write", 0, {"award", "pool"}},
      {"a small timer write", 10, {"award", "timer", "pool"}},
      {"a timer write filling the limit", 900000, {"award", "timer"}},
  };
  auto& reg = cc->contract->GetKernRegistry();
  for (const Case& c : cases) {
    reg.UnregisterKernMethod(proposal::timer::kContract, "Do");
    const size_t n = c.value_size;
    reg.RegisterKernMethod(proposal::timer::kContract, "Do",
                           [n](contract::KContext& k) -> Result<contract::Response> {
                             if (n > 0) QC_RETURN_IF_ERROR(k.Put("tt", "big", std::string(n, 'x')));
                             return contract::Response{200, "success", ""};
                           });
    auto txs = chain->miner()->PackTxs(cc->ledger->GetMeta()->trunk_height() + 1);
    ASSERT_TRUE(txs.ok()) << c.what << ": " << txs.status().ToString();
    std::vector<std::string> kinds;
    for (const auto& t : *txs) {
      kinds.push_back(t.coinbase() ? "award" : t.autogen() ? "timer" : "pool");
    }
    EXPECT_EQ(kinds, c.want) << c.what;
  }
  EXPECT_EQ(qovaros::miner::PackSizeLimit(1000), 800);
  EXPECT_EQ(qovaros::miner::PackSizeLimit(1001), 800);
  (*e)->Exit();
}

TEST_F(NodeTest, PreExecutionReturnsReadAndWriteSetsAndGas) {
  ASSERT_TRUE(node_
                  .CreateChain("qovar", node_.Genesis(kQuota, R"(,"gas_price":{"cpu_rate":10,)"
                                                              R"("mem_rate":100,"disk_rate":1,)"
                                                              R"("qfee_rate":1})"))
                  .ok());
  auto e = node_.NewEngine();
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  auto chain = *(*e)->Get("qovar");
  RegisterTestMethods(chain->Context()->contract->GetKernRegistry());
  auto ctx = Ctx();

  auto empty = chain->PreExec(ctx.get(), {}, node_.alice().addr, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->gas_used(), 0);
  EXPECT_EQ(empty->inputs_size() + empty->outputs_size(), 0);

  // Two calls in one sandbox: the second reads what the first wrote. A client call answering
  // 500 is returned with its status and costs gas: 1000/10 + 200/100 + 30/1 + 4/1 = 136.
  protos::InvokeRequest blank;
  auto r = chain->PreExec(ctx.get(), {Call("burn", {}), blank, Call("burn", {})},
                          node_.alice().addr, {});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->gas_used(), 2 * 136);
  ASSERT_EQ(r->requests_size(), 2);
  ASSERT_EQ(r->responses_size(), 2);
  EXPECT_EQ(r->responses(0).status(), 500);
  EXPECT_EQ(r->response(1), "body");
  ASSERT_EQ(r->requests(0).resource_limits_size(), 4);
  EXPECT_EQ(r->requests(0).resource_limits(0).limit(), 1000);
  EXPECT_EQ(r->requests(0).resource_limits(3).limit(), 4);
  bool wrote = false;
  for (const auto& o : r->outputs()) wrote |= o.bucket() == "tt" && o.value() == "11";
  EXPECT_TRUE(wrote);
  bool read = false;
  for (const auto& i : r->inputs()) read |= i.bucket() == "tt";
  EXPECT_TRUE(read);

  // Failures: two transfer amounts, an unknown kernel method.
  auto a = Call("burn", {});
  a.set_amount("1");
  auto two = chain->PreExec(ctx.get(), {a, a}, node_.alice().addr, {});
  EXPECT_TRUE(two.status().Is(common::kErrParameter));
  EXPECT_NE(two.status().message().find("duplicated contract transfer amount"), std::string::npos);
  auto unknown = chain->PreExec(ctx.get(), {Call("nope", {})}, node_.alice().addr, {});
  EXPECT_TRUE(unknown.status().Is(common::kErrContractInvokeFailed)) << unknown.status().ToString();
  EXPECT_TRUE(chain->PreExec(nullptr, {}, "", {}).status().Is(common::kErrParameter));
  (*e)->Exit();
}

}  // namespace
}  // namespace qchain::enginetest
