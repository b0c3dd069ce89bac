// The token contract over two nodes with real ledgers and states: calls are pre-executed and
// signed on node A, packed by the miner, and node B verifies and plays every block; both
// nodes then answer every query alike.
#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "kernel/engines/qovaros/qtoken/qtoken.h"
#include "test/consensus/chain_node.h"

namespace qchain::consensus::testnet {
namespace {

// Drives a write through two nodes: Call pre-executes it on node 0's state, turns the read and
// write sets into a signed transaction and queues it in pending_, then MineOne packs the queue
// into a block on node 0 and hands that block to node 1. Pre works in a sandbox and submits
// nothing, so Both can put one question to both nodes and compare the texts. Since Call
// pre-executes on the played state, a call that depends on an earlier one needs a MineOne between
// them.
constexpr int64_t kTimestamp0 = 1700000000000000000LL;

struct PreExec {
  // Starts as an error, so a PreExec that was never filled in can't pass for a success.
  Result<contract::Response> resp = Status::Error("not run");
  contract::Limits used;
  contract::RWSet rw;
  // Folds body and error into one string, which lets Both compare refusals as well as answers.
  std::string text() const { return resp.ok() ? resp->body : resp.status().message(); }
};

class QTokenNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    single::RegisterKind();
    for (int i = 0; i < 2; ++i) nodes_.push_back(std::make_unique<ChainNode>());
    alice_ = nodes_[0]->dir.NewWallet("alice");
    bob_ = nodes_[1]->dir.NewWallet("bob");
    carol_ = nodes_[0]->dir.NewWallet("carol");
    std::string genesis = ChainDir::Genesis({{alice_.addr, 1000}}, 0);
    // 14 is the length of "version":"1", with its quotes and comma; the new text puts it back and
    // adds the fee and gas tables. If the generated genesis lost that text, find would give npos
    // and replace would throw.
    genesis.replace(genesis.find(R"("version":"1",)"), 14,
                    R"("version":"1","qtoken_fee":{"Transfer":2},)"
                    R"("gas_price":{"cpu_rate":1,"mem_rate":0,"disk_rate":0,"qfee_rate":0},)");
    const std::string plain = R"("genesis_consensus":{"name":"single","config":{}})";
    genesis.replace(genesis.find(plain), plain.size(),
                    R"("genesis_consensus":{"name":"single","config":{"miner":")" + alice_.addr +
                        R"(","period":"2","version":"1"}})");
    // Alice's address is the miner in the genesis, so her wallet has to go to index 0, the node
    // that MineOne mines on.
    const Wallet wallets[] = {alice_, bob_};
    for (int i = 0; i < 2; ++i) {
      ChainNode& n = *nodes_[i];
      n.SetWallet(wallets[i]);
      n.log = std::make_shared<logs::LogFitter>();
      // The contract as the chain engine sets it up: the genesis fee table, the chain's
      // address check.
      n.govern = [](ChainNode& node) {
        // The genesis names fees but no administrators, and alice's NewToken below goes through
        // without any being configured.
        qtoken::ContractSetup setup;
        const auto& g = node.dir.ledger()->GetGenesisBlock()->GetConfig();
        setup.genesis_admins = g.qtoken_admins;
        setup.genesis_fees = g.qtoken_fee;
        auto crypt = node.dir.crypt();
        // Captures crypt by copy because the check is called after this lambda's locals are gone.
        setup.is_address = [crypt](std::string_view a) { return crypt->CheckAddressFormat(a).ok; };
        auto c = qtoken::BuildContract(setup, nullptr);
        ASSERT_TRUE(c.ok()) << c.status().ToString();
        qtoken::RegisterMethods(node.mgr->GetKernRegistry(), *c);
      };
      // Both nodes are created from the same genesis text, so they start from one common block
      // that node 0's blocks can follow on node 1.
      ASSERT_TRUE(n.dir.Create(genesis).ok());
      Status st = n.Open();
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
  }

  // Pre-executes a call by `who` on node `n`'s tip.
  PreExec Pre(ChainNode& n, const Wallet& who, const std::string& method,
              const contract::Args& args) {
    PreExec o;
    // A fresh sandbox over a reader of the node's state: writes collect there, so one Pre doesn't
    // see what another wrote.
    auto sb = n.mgr->NewStateSandbox({n.dir.state().CreateQMReader(), nullptr});
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.module = "qkernel";
    cc.contract_name = "QToken";
    cc.initiator = who.addr;
    // Runs under the maximum limits so that the real usage can be measured; Call then declares
    // that usage as the transaction's limits.
    cc.resource_limits = contract::kMaxLimits;
    auto ctx = n.mgr->NewContext(cc);
    o.resp = (*ctx)->Invoke(method, args);
    // Read before Release, and also after a refused call, since the error is kept in resp and
    // doesn't end the function.
    o.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    EXPECT_TRUE((*sb)->Flush().ok());
    o.rw = (*sb)->GetRWSet();
    return o;
  }

  // Pre-executes on node A and queues the signed transaction for the next block.
  std::string Call(const Wallet& who, const std::string& method, const contract::Args& args) {
    PreExec p = Pre(*nodes_[0], who, method, args);
    EXPECT_TRUE(p.resp.ok()) << method << ": " << p.text();
    // A refused call queues nothing and uses up no nonce; the failure is already recorded by the
    // check above.
    if (!p.resp.ok()) return "";
    qldgpb::Transaction tx;
    tx.set_version(1);
    // The nonce is raised here and reused for the timestamp below, so the first call gets "q1" and
    // kTimestamp0 + 1. Two otherwise equal calls therefore still differ.
    tx.set_nonce("q" + std::to_string(++nonce_));
    tx.set_timestamp(kTimestamp0 + nonce_);
    tx.set_initiator(who.addr);
    auto* r = tx.add_contract_requests();
    r->set_module_name("qkernel");
    r->set_contract_name("QToken");
    r->set_method_name(method);
    for (const auto& [k, v] : args) (*r->mutable_args())[k] = v;
    // A Transfer's two fee units appear among these limits, but qfee_rate is 0 in this genesis, so
    // they add nothing to the price.
    for (const auto& l : contract::ToPbLimits(p.used)) *r->add_resource_limits() = l;
    for (auto& in : state::GetTxInputs(p.rw.rset)) *tx.add_tx_inputs_ext() = std::move(in);
    for (auto& out : state::GetTxOutputs(p.rw.wset)) *tx.add_tx_outputs_ext() = std::move(out);
    // The digest is taken once the request, limits and sets are in place, and the ID is made after
    // the signature is added. A field set later would not be covered by the signature.
    auto digest = *qchain::txhash::MakeTxDigestHash(tx);
    auto* s = tx.add_initiator_signs();
    s->set_publickey(who.pub_json);
    s->set_sign(*nodes_[0]->dir.crypt()->SignECDSA(who.key, digest));
    tx.set_txid(*qchain::txhash::MakeTransactionID(tx));
    // Checking on node 0 before queueing ties a failure to its method instead of to a whole block.
    auto [ok, err] = nodes_[0]->dir.state().ImmediateVerifyTx(tx, false);
    EXPECT_TRUE(ok) << method << ": " << err.ToString();
    pending_.push_back(tx);
    return p.resp->body;
  }

  // Node A mines the queued calls; node B verifies and plays the block.
  void MineOne() {
    ChainNode& a = *nodes_[0];
    // The tip height grows with each block, so block timestamps rise: at tip 0 the next block gets
    // kTimestamp0 + 1.
    auto blk = a.Mine(kTimestamp0 + a.TipHeight() + 1, pending_);
    ASSERT_TRUE(blk.ok()) << blk.status().ToString();
    // Equal counts mean that no queued call was left out and that the miner added no transaction
    // of its own.
    EXPECT_EQ(blk->transactions_size(), static_cast<int>(pending_.size()));
    pending_.clear();
    Status st = nodes_[1]->Receive(*blk);
    ASSERT_TRUE(st.ok()) << st.ToString();
  }

  // The answer of both nodes, which must agree.
  std::string Both(const Wallet& who, const std::string& method, const contract::Args& args) {
    const std::string a = Pre(*nodes_[0], who, method, args).text();
    EXPECT_EQ(Pre(*nodes_[1], who, method, args).text(), a) << method;
    return a;
  }

  std::vector<std::unique_ptr<ChainNode>> nodes_;
  Wallet alice_, bob_, carol_;
  std::vector<qldgpb::Transaction> pending_;
  int64_t nonce_ = 0;
};

TEST_F(QTokenNodes, EveryCallIsVerifiedAndPlayedByTheOtherNode) {
  const std::string token =
      R"({"name":"T","totalSupply":100,"addSupplyEnabled":true,"burnEnabled":true,)"
      R"("initialAllocation":{")" +
      bob_.addr +
      R"(":30},"convertibleProportion":0,"genesisProposal":{"proposeMinToken":20,)"
      R"("proposalEffectiveAmount":10,"initialData":[{"topic":"rate","data":"1"}]}})";
  Call(alice_, "NewToken", {{"token", token}});
  // An ASSERT inside MineOne returns from MineOne alone; this wrapper stops the test as well.
  // Alice now holds the 70 tokens not allocated to bob.
  ASSERT_NO_FATAL_FAILURE(MineOne());
  // One block may carry calls on distinct records.
  Call(alice_, "Transfer", {{"tokenName", "T"}, {"to", carol_.addr}, {"value", "20"}});
  Call(bob_, "Approve", {{"tokenName", "T"}, {"spender", carol_.addr}, {"value", "10"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());
  // Needs the block with bob's approval to be played first, as pre-execution reads the allowance
  // from the state.
  Call(carol_, "TransferFrom",
       {{"tokenName", "T"}, {"from", bob_.addr}, {"to", carol_.addr}, {"value", "10"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());
  EXPECT_EQ(Call(carol_, "Propose", {{"tokenName", "T"}, {"topic", "rate"}, {"data", "2"}}),
            R"({"ProposalID":1})");
  ASSERT_NO_FATAL_FAILURE(MineOne());
  // Alice votes with 40 of her 50 tokens for option 1, bob with all his 20 for option 2; CheckVote
  // below counts these as agree and oppose.
  Call(alice_, "Vote",
       {{"tokenName", "T"},
        {"topic", "rate"},
        {"proposalID", "1"},
        {"value", "40"},
        {"option", "1"}});
  Call(bob_, "Vote",
       {{"tokenName", "T"},
        {"topic", "rate"},
        {"proposalID", "1"},
        {"value", "20"},
        {"option", "2"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());
  EXPECT_EQ(Call(alice_, "CheckVote", {{"tokenName", "T"}, {"topic", "rate"}, {"proposalID", "1"}}),
            R"({"status":2,"agreeCount":40,"opposeCount":20,"waiveCount":0})");
  ASSERT_NO_FATAL_FAILURE(MineOne());
  Call(alice_, "Burn", {{"tokenName", "T"}, {"value", "5"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());

  // 100 - 5 burned = 95, which is also the sum of the balances: alice 70 - 20 - 5 = 45, bob 30 -
  // 10 = 20, carol 20 + 10 = 30.
  EXPECT_EQ(Both(alice_, "TotalSupply", {{"tokenName", "T"}}), "95");
  EXPECT_EQ(Both(alice_, "BalanceOf", {{"tokenName", "T"}, {"address", alice_.addr}}),
            R"({"balanceTotal":45,"frozen":0})");
  EXPECT_EQ(Both(bob_, "BalanceOf", {{"tokenName", "T"}, {"address", bob_.addr}}),
            R"({"balanceTotal":20,"frozen":0})");
  EXPECT_EQ(Both(carol_, "BalanceOf", {{"tokenName", "T"}, {"address", carol_.addr}}),
            R"({"balanceTotal":30,"frozen":0})");
  EXPECT_EQ(Both(carol_, "QueryTopic", {{"tokenName", "T"}, {"topic", "rate"}}), "2");
  EXPECT_EQ(Both(carol_, "Allowance", {{"tokenName", "T"}, {"spender", carol_.addr}}), "0");
  (void)Both(carol_, "QueryToken", {{"tokenName", "T"}});
  // used.qfee counts fee units before pricing, so it is 2 even with qfee_rate 0.
  EXPECT_EQ(
      Pre(*nodes_[1], alice_, "Transfer", {{"tokenName", "T"}, {"to", bob_.addr}, {"value", "1"}})
          .used.qfee,
      2)
      << "node B charges the genesis fee too";
}

}  // namespace
}  // namespace qchain::consensus::testnet
