// The token contract on a real chain: the engine loads the chain (its last build step sets the
// contract up from the genesis or engine.yaml), calls are pre-executed, signed, mined into
// blocks and played into the state; queries pre-execute on the played state.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/qtoken/qtoken.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {
namespace {

using qovaros::common::Chain;
using qovaros::common::Engine;

constexpr int64_t kQuota = 1000000;

protos::InvokeRequest TokenCall(const std::string& method,
                                const std::map<std::string, std::string>& args) {
  protos::InvokeRequest r;
  r.set_module_name("qkernel");
  r.set_contract_name("QToken");
  r.set_method_name(method);
  for (const auto& [k, v] : args) (*r.mutable_args())[k] = v;
  return r;
}

std::string TokenJson(const std::string& name, const std::string& alloc) {
  return R"({"name":")" + name +
         R"(","totalSupply":1000,"addSupplyEnabled":true,"burnEnabled":true,"decimal":2,)"
         R"("initialAllocation":)" +
         alloc +
         R"(,"convertibleProportion":0,"genesisProposal":{"proposeMinToken":10,)"
         R"("proposalEffectiveAmount":1}})";
}

class QTokenChain : public ::testing::Test {
 protected:
  QTokenChain() : bob_(node_.NewWallet("bob")), carol_(node_.NewWallet("carol")) {}

  void Start(const std::string& genesis_extra) {
    Status made = node_.CreateChain("qovar", node_.Genesis(kQuota, genesis_extra));
    ASSERT_TRUE(made.ok()) << made.ToString();
    auto e = node_.NewEngine();
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    engine_ = *e;
    chain_ = *engine_->Get("qovar");
    run_ = std::thread([this] { (void)engine_->Run(); });
    // Alice's genesis coins, shared with bob and carol.
    auto genesis = chain_->Context()->ledger->QueryBlockByHeight(0);
    const Wallet& alice = node_.alice();
    auto tx = node_.Transfer(alice, (*genesis)->transactions(0).txid(), 0, kQuota,
                             {{bob_.addr, 1000}, {carol_.addr, 1000}, {alice.addr, kQuota - 2000}},
                             "coins");
    ASSERT_TRUE(Mine(tx));
    utxos_[bob_.addr] = {tx->txid(), 0, 1000};
    utxos_[carol_.addr] = {tx->txid(), 1, 1000};
    utxos_[alice.addr] = {tx->txid(), 2, kQuota - 2000};
  }
  void TearDown() override {
    if (engine_) engine_->Exit();
    if (run_.joinable()) run_.join();
  }

  struct Pre {
    Result<protos::InvokeResponse> resp = Status::Error("not run");
    std::string body() const { return resp.ok() ? resp->response(0) : resp.status().message(); }
    int64_t gas() const { return resp.ok() ? resp->gas_used() : -1; }
  };
  Pre Query(const Wallet& who, const std::string& method,
            const std::map<std::string, std::string>& args) {
    auto ctx = Ctx();
    return Pre{chain_->PreExec(ctx.get(), {TokenCall(method, args)}, who.addr, {})};
  }

  // Pre-executes, signs and submits the call, and waits until a block holding it is played.
  // The gas of a call is paid from alice's coins. Returns the body or the error text.
  std::string Send(const Wallet& who, const std::string& method,
                   const std::map<std::string, std::string>& args) {
    Pre p = Query(who, method, args);
    if (!p.resp.ok()) return p.body();
    const int64_t gas = p.resp->gas_used();
    // Each call spends its initiator's coins, paying the gas to "$".
    Utxo& coins = utxos_[who.addr];
    std::vector<std::pair<std::string, int64_t>> outs;
    if (gas > 0) outs.emplace_back("$", gas);
    outs.emplace_back(who.addr, coins.amount - gas);
    auto tx = node_.Transfer(who, coins.txid, coins.offset, coins.amount, outs,
                             "n" + std::to_string(++nonce_), &*p.resp);
    coins = {tx->txid(), gas > 0 ? 1 : 0, coins.amount - gas};
    return Mine(tx) ? p.body() : "not mined";
  }

  // Submits the transaction and waits until a block holding it is played.
  bool Mine(const std::shared_ptr<qldgpb::Transaction>& tx) {
    auto ctx = Ctx();
    Status st = chain_->SubmitTx(ctx.get(), tx);
    EXPECT_TRUE(st.ok()) << st.ToString();
    if (!st.ok()) return false;
    auto* cc = chain_->Context();
    EXPECT_TRUE(Eventually([&] { return cc->ledger->QueryTransaction(tx->txid()).ok(); }));
    const auto confirmed = *cc->ledger->QueryTransaction(tx->txid());
    const int64_t height = (*cc->ledger->QueryBlock(confirmed->blockid()))->height();
    EXPECT_TRUE(Eventually([&] {
      auto b = cc->ledger->QueryBlock(cc->state->GetLatestBlockid());
      return b.ok() && (*b)->height() >= height;
    }));
    return true;
  }

  struct Utxo {
    std::string txid;
    int32_t offset = 0;
    int64_t amount = 0;
  };
  NodeDir node_;
  Wallet bob_, carol_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Chain> chain_;
  std::thread run_;
  std::map<std::string, Utxo> utxos_;
  int nonce_ = 0;
};

// Administrators alice and bob and fees from the genesis (engine.yaml's are not read), gas at
// one per unit of QFee.
TEST_F(QTokenChain, GenesisTablesDecideAdministratorsAndFees) {
  const Wallet alice = node_.alice();
  node_.Write("engine.yaml", "QTokenFee:\n  BalanceOf: 100\n");
  Start(R"(,"gas_price":{"cpu_rate":0,"mem_rate":0,"disk_rate":0,"qfee_rate":1},)"
        R"("qtoken_admins":{")" +
        alice.addr + R"(":true,")" + bob_.addr +
        R"(":true},"qtoken_fee":{"BalanceOf":2,"Transfer":3})");

  // NewToken with an allocation, mined and played.
  ASSERT_EQ(Send(alice, "NewToken", {{"token", TokenJson("GOLD", "{\"" + bob_.addr + "\":300}")}}),
            "");
  Pre b = Query(bob_, "BalanceOf", {{"tokenName", "GOLD"}, {"address", bob_.addr}});
  EXPECT_EQ(b.body(), R"({"balanceTotal":300,"frozen":0})");
  EXPECT_EQ(b.gas(), 2) << "the genesis fee, not engine.yaml's";
  Pre zero = Query(carol_, "BalanceOf", {{"tokenName", "GOLD"}, {"address", carol_.addr}});
  EXPECT_EQ(zero.body(), R"({"balanceTotal":0,"frozen":null})");
  EXPECT_EQ(zero.gas(), 0) << "a zero balance is answered free";

  // A transfer pays its configured fee as gas.
  ASSERT_EQ(Send(alice, "Transfer", {{"tokenName", "GOLD"}, {"to", carol_.addr}, {"value", "50"}}),
            "");
  EXPECT_EQ(Query(carol_, "BalanceOf", {{"tokenName", "GOLD"}, {"address", carol_.addr}}).body(),
            R"({"balanceTotal":50,"frozen":0})");

  // Every operation's refusal reaches the client as a pre-execution error; nothing is mined.
  struct Case {
    const Wallet* who;
    std::string method;
    std::map<std::string, std::string> args;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {&carol_, "NewToken", {{"token", TokenJson("SILVER", "null")}}, "check permission failed"},
      {&alice, "NewToken", {{"token", TokenJson("GOLD", "null")}}, "token already exist"},
      {&alice, "NewToken", {{"token", TokenJson(alice.addr, "null")}}, "invalid token name"},
      {&carol_, "TotalSupply", {{"tokenName", "NONE"}}, "token no exist"},
      {&carol_,
       "BalanceOf",
       {{"tokenName", "GOLD"}},
       "tokenName and address param can not be empty"},
      {&carol_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", "owner"}, {"value", "1"}},
       "invalid to address"},
      {&carol_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", bob_.addr}, {"value", "51"}},
       "insufficient account balance"},
      {&carol_,
       "TransferFrom",
       {{"tokenName", "GOLD"}, {"from", bob_.addr}, {"to", carol_.addr}, {"value", "1"}},
       "check appvore permission failed"},
      {&carol_,
       "Approve",
       {{"tokenName", "GOLD"}, {"spender", bob_.addr}, {"value", "0"}},
       "invalid approve value"},
      {&carol_, "Allowance", {{"tokenName", "GOLD"}}, "tokenName and spender can not be empty"},
      {&carol_, "AddSupply", {{"tokenName", "GOLD"}, {"value", "5"}}, "check token owner failed"},
      {&carol_, "Burn", {{"tokenName", "GOLD"}, {"value", "51"}}, "insufficient balance to burn"},
      {&carol_, "QueryToken", {{"tokenName", "NONE"}}, "token no exist"},
      {&carol_, "QueryTokenOwner", {{"tokenName", "NONE"}}, "token owner no exist"},
      {&carol_,
       "Propose",
       {{"tokenName", "GOLD"}, {"topic", "t_1"}, {"data", "d"}},
       "invalid topic"},
      {&carol_,
       "Vote",
       {{"tokenName", "GOLD"},
        {"topic", "t"},
        {"proposalID", "1"},
        {"value", "1"},
        {"option", "4"}},
       "invalid vote option"},
      {&alice,
       "CheckVote",
       {{"tokenName", "GOLD"}, {"topic", "t"}, {"proposalID", "1"}},
       "no proposal data found"},
      {&carol_,
       "QueryProposal",
       {{"tokenName", "GOLD"}, {"topic", "t"}},
       "proposalID can not be empty"},
      {&carol_,
       "QueryProposalVotes",
       {{"tokenName", "GOLD"}, {"topic", "t"}, {"proposalID", "x"}},
       "invalid proposalID"},
      {&carol_,
       "QueryTopic",
       {{"tokenName", "GOLD"}},
       "tokenName and topic param can not be empty"},
      {&carol_, "AddAdmins", {{"addrs", "[\"" + carol_.addr + "\"]"}}, "check permission failed"},
      {&alice, "SetFee", {{"method", "Transfer"}, {"fee", "-3"}}, "invalid fee"},
      {&alice, "SetFee", {{"method", "Transfer"}, {"fee", "18446744073709551621"}}, "invalid fee"},
      {&carol_, "GetFee", {}, "method param can not be empty"},
  };
  const int64_t height = chain_->Context()->ledger->GetMeta()->trunk_height();
  for (const auto& c : refusals) {
    Pre p = Query(*c.who, c.method, c.args);
    ASSERT_FALSE(p.resp.ok()) << c.method;
    EXPECT_TRUE(p.body().ends_with(c.error)) << c.method << ": " << p.body();
  }

  // A stored fee beats the configured one.
  ASSERT_EQ(Send(alice, "SetFee", {{"method", "Transfer"}, {"fee", "1"}}), "");
  EXPECT_EQ(
      Query(alice, "Transfer", {{"tokenName", "GOLD"}, {"to", carol_.addr}, {"value", "1"}}).gas(),
      1);
  EXPECT_EQ(Query(alice, "GetFee", {{"method", "Transfer"}}).body(), "1");
  EXPECT_EQ(Query(alice, "GetFee", {{"method", "BalanceOf"}}).body(), "0");

  // Administrators A (alice) and B (bob) configured: A adds C (carol), who alone is in force;
  // C removes itself and A and B are back.
  ASSERT_EQ(Send(alice, "AddAdmins", {{"addrs", "[\"" + carol_.addr + "\"]"}}), "");
  EXPECT_EQ(Query(alice, "QueryAdmins", {}).body(), "{\"" + carol_.addr + "\":true}");
  EXPECT_TRUE(Query(alice, "NewToken", {{"token", TokenJson("SILVER", "null")}})
                  .body()
                  .ends_with("check permission failed"));
  EXPECT_TRUE(Query(carol_, "NewToken", {{"token", TokenJson("SILVER", "null")}}).resp.ok());
  ASSERT_EQ(Send(carol_, "DelAdmins", {{"addrs", "[\"" + carol_.addr + "\"]"}}), "");
  EXPECT_TRUE(Query(carol_, "SetFee", {{"method", "x"}, {"fee", "1"}})
                  .body()
                  .ends_with("check permission failed"));
  EXPECT_TRUE(Query(bob_, "SetFee", {{"method", "x"}, {"fee", "1"}}).resp.ok());
  EXPECT_GT(chain_->Context()->ledger->GetMeta()->trunk_height(), height);

  // A second manager over the same registry registers nothing: the first tables stay.
  auto ctx = qtoken::NewQTokenCtx(chain_->Context());
  ASSERT_TRUE(ctx.ok());
  ASSERT_TRUE(qtoken::NewManager(*ctx).ok());
  EXPECT_EQ(Query(bob_, "BalanceOf", {{"tokenName", "GOLD"}, {"address", bob_.addr}}).gas(), 2);
}

// Without genesis tables engine.yaml decides; without engine.yaml such a chain does not load.
TEST_F(QTokenChain, EngineYamlDecidesWhenTheGenesisNamesNeither) {
  node_.Write("engine.yaml",
              "qtokenadmins:\n  " + carol_.addr + ": true\nQTOKENFEE:\n  BalanceOf: 5\n");
  Start(R"(,"gas_price":{"cpu_rate":0,"mem_rate":0,"disk_rate":0,"qfee_rate":1})");
  EXPECT_TRUE(Query(node_.alice(), "NewToken", {{"token", TokenJson("GOLD", "null")}})
                  .body()
                  .ends_with("check permission failed"));
  ASSERT_EQ(Send(carol_, "NewToken", {{"token", TokenJson("GOLD", "null")}}), "");
  EXPECT_EQ(Query(carol_, "BalanceOf", {{"tokenName", "GOLD"}, {"address", carol_.addr}}).gas(), 5);

  // A parallel chain loaded after engine.yaml is gone: the genesis names neither table.
  ASSERT_TRUE(node_.CreateChain("c9", node_.Genesis(kQuota)).ok());
  std::filesystem::remove(node_.conf_dir() + "/engine.yaml");
  auto c9 = qovaros::LoadChain(engine_->Context(), "c9");
  ASSERT_FALSE(c9.ok());
  EXPECT_NE(c9.status().message().find("read config failed.path:" + node_.conf_dir() +
                                       "/engine.yaml,err:"),
            std::string::npos)
      << c9.status().message();
  // One that names only "qtoken_fee" loads without it: nobody is an administrator, so anyone
  // may make a token and nobody may manage.
  ASSERT_TRUE(node_.CreateChain("c8", node_.Genesis(kQuota, R"(,"qtoken_fee":{"Burn":1})")).ok());
  auto c8 = qovaros::LoadChain(engine_->Context(), "c8");
  ASSERT_TRUE(c8.ok()) << c8.status().ToString();
  auto ctx = Ctx();
  auto made = (*c8)->PreExec(
      ctx.get(), {TokenCall("NewToken", {{"token", TokenJson("G", "null")}})}, bob_.addr, {});
  EXPECT_TRUE(made.ok()) << made.status().ToString();
  auto manage = (*c8)->PreExec(ctx.get(), {TokenCall("AddAdmins", {{"addrs", "[\"x\"]"}})},
                               node_.alice().addr, {});
  EXPECT_TRUE(manage.status().message().ends_with("check permission failed"));
  (*c8)->Stop();
}

}  // namespace
}  // namespace qchain::enginetest
