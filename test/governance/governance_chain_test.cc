// Governance over two nodes with real ledgers and states: the governance token, proposals and
// timer tasks run as the chain's kernel contracts. Transactions are pre-executed, signed and
// packed by the miner; the other node verifies and plays every block, its timer transaction
// included. A passed proposal switches the chain's consensus to another miner.
#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "kernel/contract/proposal/managers.h"
#include "test/consensus/chain_node.h"

namespace qchain::consensus::testnet {
namespace {

// Blocks are stamped with this plus their height and transactions with this plus their nonce, so a
// run does not depend on the clock.
constexpr int64_t kTimestamp0 = 1700000000000000000LL;
// Lies well past 14, the height where the votes of proposal 2 are counted, so the test can see the
// tokens still locked between the count and the trigger.
constexpr int64_t kTriggerHeight = 25;

// What the governance contracts read of a node's chain.
class GovernRely : public proposal::LedgerRely {
 public:
  // Holds plain pointers: the node's ledger and state must outlive the managers that share this
  // object.
  GovernRely(ledger::Ledger* l, state::State* s) : l_(l), s_(s) {}
  std::vector<proposal::Predistribution> GetGenesisPreDistribution() override {
    // Read from the genesis block on each call; nothing is cached here.
    std::vector<proposal::Predistribution> out;
    for (auto& p : l_->GetGenesisBlock()->GetConfig().GetPredistribution()) {
      out.push_back({p.address, p.quota});
    }
    return out;
  }
  int64_t GetNewGovGas() override {
    return l_->GetGenesisBlock()->GetConfig().GetNewAccountResourceAmount();
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return s_->GetTipQMSnapshotReader();
  }

 private:
  ledger::Ledger* l_;
  state::State* s_;
};

// The test keeps its own references so that it can ask each node's managers directly, without
// going through a contract call.
struct Managers {
  std::shared_ptr<state::GovManager> gov;
  std::shared_ptr<state::ProposeManager> prop;
  std::shared_ptr<state::TimerManager> timer;
};

// The three managers as the chain engine makes them, attached to the node's state.
void AttachGovernance(ChainNode& n, Managers* out) {
  // One object answers for all three managers, which also share the node's contract manager.
  auto rely = std::make_shared<GovernRely>(n.dir.ledger(), &n.dir.state());
  auto g =
      proposal::NewGovManager(*proposal::NewGovCtx(state::chaintest::kChain, rely, n.mgr.get()));
  auto p = proposal::NewProposeManager(
      *proposal::NewProposeCtx(state::chaintest::kChain, rely, n.mgr.get()));
  auto t = proposal::NewTimerTaskManager(
      *proposal::NewTimerTaskCtx(state::chaintest::kChain, rely, n.mgr.get()));
  // A failed ASSERT leaves this function but not its caller; in that case nothing has been
  // attached and *out is untouched.
  ASSERT_TRUE(g.ok() && p.ok() && t.ok());
  *out = {*g, *p, *t};
  // The state gets the same objects the test holds, so what the test reads from a manager is what
  // the node itself works with.
  n.dir.state().SetGovernTokenMG(*g);
  n.dir.state().SetProposalMG(*p);
  n.dir.state().SetTimerTaskMG(*t);
}

// Builds the consensus configuration for both the genesis block, version 1 with alice, and the
// upgrade, version 2 with bob. Period and version are written as strings.
std::string SingleConfig(const std::string& miner, const std::string& version) {
  return R"({"miner":")" + miner + R"(","period":"2","version":")" + version + R"("})";
}

struct PreExec {
  Result<contract::Response> resp = Status::Error("not run");
  contract::Limits used;
  contract::RWSet rw;
};

class GovernanceChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the nodes open, because their genesis names the "single" consensus.
    single::RegisterKind();
    for (int i = 0; i < 2; ++i) nodes_.push_back(std::make_unique<ChainNode>());
    alice_ = nodes_[0]->dir.NewWallet("alice");
    // Bob's wallet is made in the second node's directory since that node mines with it. Alice
    // mines on the first node; carol and dave just hold tokens.
    bob_ = nodes_[1]->dir.NewWallet("bob");
    carol_ = nodes_[0]->dir.NewWallet("carol");
    dave_ = nodes_[0]->dir.NewWallet("dave");

    // The pre-distribution is the governance token's too: a supply of 3000.
    std::string genesis =
        ChainDir::Genesis({{alice_.addr, 1000}, {bob_.addr, 1000}, {carol_.addr, 1000}}, 0);
    // 14 is the length of the text being replaced, so the new text must repeat the version field.
    // If the genesis text stopped containing it, find would return npos and replace would throw.
    genesis.replace(genesis.find(R"("version":"1",)"), 14,
                    R"("version":"1","new_account_resource_amount":5000,)"
                    R"("gas_price":{"cpu_rate":1,"mem_rate":0,"disk_rate":0,"qfee_rate":0},)");
    const std::string plain = R"("genesis_consensus":{"name":"single","config":{}})";
    // Swaps the empty consensus configuration for one that names alice as the miner, so the first
    // node mines until the upgrade.
    genesis.replace(
        genesis.find(plain), plain.size(),
        R"("genesis_consensus":{"name":"single","config":)" + SingleConfig(alice_.addr, "1") + "}");
    const Wallet wallets[] = {alice_, bob_};
    for (int i = 0; i < 2; ++i) {
      ChainNode& n = *nodes_[i];
      n.SetWallet(wallets[i]);
      n.log = std::make_shared<logs::LogFitter>();
      // Set before Open so that the managers are attached while the node opens. The index is
      // captured by value because the hook outlives this turn of the loop.
      n.govern = [this, i](ChainNode& node) { AttachGovernance(node, &managers_[i]); };
      // Both nodes get the same genesis text and so start from the same chain.
      ASSERT_TRUE(n.dir.Create(genesis).ok());
      Status st = n.Open();
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
  }

  ChainNode& A() { return *nodes_[0]; }

  // Pre-executes a call by `who` on node A's tip.
  PreExec Pre(const Wallet& who, const std::string& contract, const std::string& method,
              const contract::Args& args) {
    PreExec o;
    // Reads node A's confirmed state, so calls still waiting in pending_ are not seen. No UTXO
    // reader is given: the governance calls made here move no coins.
    auto sb = A().mgr->NewStateSandbox({A().dir.state().CreateQMReader(), nullptr});
    EXPECT_TRUE(sb.ok());
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.module = "qkernel";
    cc.contract_name = contract;
    cc.initiator = who.addr;
    cc.resource_limits = contract::kMaxLimits;
    auto ctx = A().mgr->NewContext(cc);
    EXPECT_TRUE(ctx.ok());
    o.resp = (*ctx)->Invoke(method, args);
    o.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    // The sandbox is flushed and its sets are taken even if the call failed. Nothing reaches the
    // chain from here; that takes a transaction built from the sets.
    EXPECT_TRUE((*sb)->Flush().ok());
    o.rw = (*sb)->GetRWSet();
    return o;
  }

  // A signed transaction carrying the call with the given read and write sets.
  qldgpb::Transaction Tx(const Wallet& who, const std::string& contract, const std::string& method,
                         const contract::Args& args, const contract::RWSet& rw,
                         const contract::Limits& limits = {}) {
    qldgpb::Transaction tx;
    tx.set_version(1);
    // The counter is raised here and read again for the timestamp, so each transaction differs
    // from the others even when the call is the same.
    tx.set_nonce("g" + std::to_string(++nonce_));
    tx.set_timestamp(kTimestamp0 + nonce_);
    tx.set_initiator(who.addr);
    auto* r = tx.add_contract_requests();
    r->set_module_name("qkernel");
    r->set_contract_name(contract);
    r->set_method_name(method);
    for (const auto& [k, v] : args) (*r->mutable_args())[k] = v;
    // Call passes the usage measured in pre-execution as the limits. A test that leaves them out
    // sends the defaults.
    for (const auto& l : contract::ToPbLimits(limits)) *r->add_resource_limits() = l;
    // The inputs record the versions that were read, so the transaction is valid only while those
    // versions are current. Two calls that change one account's record therefore cannot both be
    // pre-executed on the same tip and packed together.
    for (auto& in : state::GetTxInputs(rw.rset)) *tx.add_tx_inputs_ext() = std::move(in);
    for (auto& out : state::GetTxOutputs(rw.wset)) *tx.add_tx_outputs_ext() = std::move(out);
    // The digest is taken once every field above is filled in; changing one of them afterwards
    // would invalidate the signature.
    auto digest = *qchain::txhash::MakeTxDigestHash(tx);
    auto* s = tx.add_initiator_signs();
    s->set_publickey(who.pub_json);
    // Node A's crypto client signs for all wallets, including bob's, as it takes the key as an
    // argument.
    s->set_sign(*A().dir.crypt()->SignECDSA(who.key, digest));
    // The id is computed last, with the signature already in place.
    tx.set_txid(*qchain::txhash::MakeTransactionID(tx));
    return tx;
  }

  // Pre-executes and packs the call into the next block; returns the response body.
  std::string Call(const Wallet& who, const std::string& contract, const std::string& method,
                   const contract::Args& args) {
    PreExec p = Pre(who, contract, method, args);
    EXPECT_TRUE(p.resp.ok()) << method << ": " << p.resp.status().ToString();
    // An empty result means the call was refused; nothing is queued in that case.
    if (!p.resp.ok()) return "";
    pending_.push_back(Tx(who, contract, method, args, p.rw, p.used));
    // Verified here, before packing, so a bad transaction is reported with its method name and not
    // as a block that fails to mine.
    auto [ok, err] = A().dir.state().ImmediateVerifyTx(pending_.back(), false);
    EXPECT_TRUE(ok) << method << ": " << err.ToString();
    return p.resp->body;
  }

  // One height: the consensus's miner packs the timer transaction and the pending calls; the
  // other node verifies and plays the block.
  void MineOne() {
    const int64_t height = A().TipHeight() + 1;
    ChainNode* miner = nullptr;
    for (auto& n : nodes_) {
      // Each node is asked, since the upgrade has to take effect on both: from height 26 the
      // answer must change on the old miner as well as on the new one.
      auto turn = n->pc->CompeteMaster(height);
      ASSERT_TRUE(turn.ok()) << turn.status().ToString();
      if (turn->is_miner) miner = n.get();
    }
    ASSERT_NE(miner, nullptr) << "no miner at height " << height;
    // The miner adds the timer transaction itself, so a block with no pending calls can still
    // count votes or carry out a proposal.
    auto blk = miner->Mine(kTimestamp0 + height, pending_);
    ASSERT_TRUE(blk.ok()) << "height " << height << ": " << blk.status().ToString();
    // Cleared as soon as the block is mined, so the next height cannot pack the same calls again.
    pending_.clear();
    last_ = *blk;
    for (auto& n : nodes_) {
      // The miner has already played its own block in Mine.
      if (n.get() == miner) continue;
      Status st = n->Receive(*blk);
      ASSERT_TRUE(st.ok()) << "height " << height << ": " << st.ToString();
    }
  }
  void MineTo(int64_t height) {
    while (A().TipHeight() < height) ASSERT_NO_FATAL_FAILURE(MineOne());
  }

  // The record "Query" answers on node A, or the error text.
  std::string Record(const Wallet& who) {
    PreExec p = Pre(who, "$govern_token", "Query", {{"account", who.addr}});
    // Returns the error text for an account without a record, so that an unexpected failure shows
    // up readably in the comparison.
    return p.resp.ok() ? p.resp->body : p.resp.status().message();
  }
  std::string StatusOf(const std::string& id) {
    PreExec p = Pre(alice_, "$proposal", "Query", {{"proposal_id", id}});
    auto v = p.resp.ok() ? json::Parse(p.resp->body) : Result<json::Value>(p.resp.status());
    // "?" stands for a query that failed or an answer that did not parse; it matches none of the
    // statuses the test expects.
    return v.ok() ? (*v)["status"].text() : "?";
  }

  std::vector<std::unique_ptr<ChainNode>> nodes_;
  Managers managers_[2];
  Wallet alice_, bob_, carol_, dave_;
  std::vector<qldgpb::Transaction> pending_;
  qldgpb::InternalBlock last_;
  int64_t nonce_ = 0;
};

// Compared as text with the contract's answer, so the order of the fields and the absence of
// spaces matter. The test locks ordinary tokens only, hence the constant 0 for vdpos.
std::string Rec(int total, int ordinary) {
  return R"({"total_balance":)" + std::to_string(total) + R"(,"locked_balances":{"ordinary":)" +
         std::to_string(ordinary) + R"(,"vdpos":0}})";
}

// The vote share is fixed at 51 percent. The stop height is written as a string and the trigger
// height as a number, and args must already be JSON text, since it is inserted unquoted.
std::string Proposal(const std::string& stop, int64_t trigger_height, const std::string& contract,
                     const std::string& method, const std::string& args) {
  return R"({"args":{"min_vote_percent":"51","stop_vote_height":")" + stop +
         R"("},"trigger":{"height":)" + std::to_string(trigger_height) +
         R"(,"module":"qkernel","contract":")" + contract + R"(","method":")" + method +
         R"(","args":)" + args + "}}";
}

TEST_F(GovernanceChain, TokenProposalsAndTheirTimerTasksOverPlayedBlocks) {
  // Genesis: no token before Init.
  for (auto& m : managers_) EXPECT_FALSE(*m.gov->DetermineGovTokenIfInitialized());
  // Queued by Call and effective once mined. Both nodes' managers are then checked, the second
  // having learned of it by playing the block.
  Call(alice_, "$govern_token", "Init", {});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 1
  for (auto& m : managers_) {
    EXPECT_TRUE(*m.gov->DetermineGovTokenIfInitialized());
    EXPECT_EQ(m.gov->GetGovTokenBalance(carol_.addr)->total_balance(), "1000");
  }
  // Pre is enough to test a refusal: it runs the call without queuing a transaction.
  EXPECT_EQ(Pre(bob_, "$govern_token", "Init", {}).resp.status().message(),
            "Govern tokens has been initialized.");
  EXPECT_EQ(Pre(bob_, "$govern_token", "TotalSupply", {}).resp->body, "3000");

  // A transfer is charged 5000 / 1000.
  PreExec fee = Pre(bob_, "$govern_token", "Transfer", {{"to", carol_.addr}, {"amount", "100"}});
  ASSERT_TRUE(fee.resp.ok());
  EXPECT_EQ(fee.used.qfee, 5);
  Call(bob_, "$govern_token", "Transfer", {{"to", carol_.addr}, {"amount", "100"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 2
  EXPECT_EQ(Record(bob_), Rec(900, 0));
  EXPECT_EQ(Record(carol_), Rec(1100, 0));

  // Proposal 1: votes 900 + 629 of a supply of 3000 at 51% (threshold 1530): rejected at 9.
  // Calls touching one record go in blocks of their own.
  const std::string noop = Proposal("9", 0, "$proposal", "Query", "{}");
  // The response is the id of the new proposal, and ids count up from 1.
  EXPECT_EQ(Call(alice_, "$proposal", "Propose", {{"proposal", noop}}), "1");
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 3
  EXPECT_EQ(Record(alice_), Rec(1000, 1000)) << "the deposit";
  // A vote locks the tokens it is cast with; bob votes with all of his 900.
  Call(bob_, "$proposal", "Vote", {{"proposal_id", "1"}, {"amount", "900"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 4
  // Brings the votes to 1529, one short of 1530. Carol has 1100, so 471 stay free, and the table
  // below tries 472 and then 471.
  Call(carol_, "$proposal", "Vote", {{"proposal_id", "1"}, {"amount", "629"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 5

  // Transfers against the locks.
  struct Case {
    const char* what;
    const Wallet* from;
    const Wallet* to;
    std::string amount;
    std::string error;  // "" when it is packed
  } cases[] = {
      {"all of bob's tokens are votes", &bob_, &dave_, "1",
       "transfer gov tokens failed, sender's insufficient balance"},
      {"the proposer's deposit", &alice_, &dave_, "1",
       "transfer gov tokens failed, sender's insufficient balance"},
      {"more than carol's unlocked part", &carol_, &dave_, "472",
       "transfer gov tokens failed, sender's insufficient balance"},
      {"a signed amount", &carol_, &dave_, "+1", "transfer gov tokens failed, parse amount error"},
      {"an account without tokens", &dave_, &carol_, "0",
       "transfer gov tokens failed, query sender balance error"},
      {"zero to oneself", &bob_, &bob_, "0", ""},
      {"carol's whole unlocked part", &carol_, &dave_, "471", ""},
  };
  // Refused transfers are not packed. The two accepted ones are mined one by one, as blocks 6 and
  // 7, which the heights further down depend on.
  for (const auto& c : cases) {
    PreExec p =
        Pre(*c.from, "$govern_token", "Transfer", {{"to", c.to->addr}, {"amount", c.amount}});
    if (c.error.empty()) {
      ASSERT_TRUE(p.resp.ok()) << c.what << ": " << p.resp.status().ToString();
      pending_.push_back(Tx(*c.from, "$govern_token", "Transfer",
                            {{"to", c.to->addr}, {"amount", c.amount}}, p.rw, p.used));
      ASSERT_NO_FATAL_FAILURE(MineOne());
    } else {
      EXPECT_EQ(p.resp.status().message(), c.error) << c.what;
    }
  }
  // 1100 - 471 = 629, which is exactly what carol has locked.
  EXPECT_EQ(Record(carol_), Rec(629, 629));
  EXPECT_EQ(Record(dave_), Rec(471, 0));

  // Height 8 is the last one before the stop height, so the proposal must still be open there.
  ASSERT_NO_FATAL_FAILURE(MineTo(8));
  EXPECT_EQ(StatusOf("1"), "voting");
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 9
  // No call was sent for this: the timer transaction of block 9 counts the votes. A rejection also
  // frees the deposit and every vote, as the next three checks show.
  EXPECT_EQ(StatusOf("1"), "rejected");
  EXPECT_EQ(Record(alice_), Rec(1000, 0));
  EXPECT_EQ(Record(bob_), Rec(900, 0));
  EXPECT_EQ(Record(carol_), Rec(629, 0));

  // Proposal 2: 900 + 630 = 1530 of 3000 passes at 14; at 25 it switches the consensus to bob.
  Call(dave_, "$govern_token", "Transfer", {{"to", carol_.addr}, {"amount", "471"}});
  const std::string upgrade = R"({"name":"single","config":)" + SingleConfig(bob_.addr, "2") + "}";
  EXPECT_EQ(Call(alice_, "$proposal", "Propose",
                 {{"proposal",
                   Proposal("14", kTriggerHeight, kConsensusContract, kUpdateMethod, upgrade)}}),
            "2");
  // The transfer and the proposal can share a block because one touches the records of dave and
  // carol and the other that of alice.
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 10
  Call(bob_, "$proposal", "Vote", {{"proposal_id", "2"}, {"amount", "900"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 11
  Call(carol_, "$proposal", "Vote", {{"proposal_id", "2"}, {"amount", "600"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 12
  // A second vote by the same account adds to its first: 600 + 30 = 630. Together with bob's 900
  // that is 1530, so the test also fixes that reaching the threshold exactly is enough.
  Call(carol_, "$proposal", "Vote", {{"proposal_id", "2"}, {"amount", "30"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 13
  // 629 + 471 from dave = 1100, of which 630 are locked.
  EXPECT_EQ(Record(carol_), Rec(1100, 630));
  // Even the proposer may not withdraw once votes have been cast. The 1530 in the text confirms
  // the running total before it is counted.
  EXPECT_EQ(Pre(alice_, "$proposal", "Thaw", {{"proposal_id", "2"}}).resp.status().message(),
            "some one has voted 1530 tickets, can not thaw now");
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 14: counted
  EXPECT_EQ(StatusOf("2"), "passed");
  // Asks both nodes' managers, since StatusOf reads node A alone.
  for (auto& m : managers_) EXPECT_EQ(m.prop->GetProposalByID("2")->status(), protos::SUCCESS);
  EXPECT_EQ(Record(carol_), Rec(1100, 630)) << "held until the trigger";

  ASSERT_NO_FATAL_FAILURE(MineTo(kTriggerHeight));
  // The block that carries out the switch is still mined by alice; the new miner starts with the
  // one after it.
  EXPECT_EQ(last_.proposer(), alice_.addr);
  EXPECT_EQ(StatusOf("2"), "completed_success");
  // Carrying out the proposal frees the deposit and the votes, which had stayed locked since the
  // count at 14.
  EXPECT_EQ(Record(alice_), Rec(1000, 0));
  EXPECT_EQ(Record(bob_), Rec(900, 0));
  EXPECT_EQ(Record(carol_), Rec(1100, 0));
  for (auto& n : nodes_) {
    auto st = n->pc->GetConsensusStatus();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)->GetCurrentValidatorsInfo(), R"({"validators":[")" + bob_.addr + R"("]})");
  }

  // Bob mines from here. Proposal 3 is proposed and thawed before any vote.
  EXPECT_EQ(Call(alice_, "$proposal", "Propose",
                 {{"proposal", Proposal("40", 0, "$proposal", "Query", "{}")}}),
            "3");
  // MineOne now finds bob's node to be the miner, and node A verifies and plays the block instead.
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 26
  EXPECT_EQ(last_.proposer(), bob_.addr);
  EXPECT_EQ(Record(alice_), Rec(1000, 1000));
  // The proposal has no votes yet, so the refusal is about who asks: bob did not propose it.
  EXPECT_EQ(Pre(bob_, "$proposal", "Thaw", {{"proposal_id", "3"}}).resp.status().message(),
            "no authority to thaw: " + bob_.addr);
  Call(alice_, "$proposal", "Thaw", {{"proposal_id", "3"}});
  ASSERT_NO_FATAL_FAILURE(MineOne());  // 27
  // Cancelled at 27, long before the stop height of 40, and the deposit is released at once.
  EXPECT_EQ(StatusOf("3"), "cancelled");
  EXPECT_EQ(Record(alice_), Rec(1000, 0));
}

// Each call is tried twice: executed directly, where the contract must refuse it, and as a signed
// transaction with made-up writes, where verification and mining must refuse it.
TEST_F(GovernanceChain, TransactionsCannotRunOrScheduleTimerTasks) {
  // The token has to exist first, so that the refusals below are about authority and not about a
  // missing setup.
  Call(alice_, "$govern_token", "Init", {});
  ASSERT_NO_FATAL_FAILURE(MineOne());
  const std::string trigger =
      R"({"module":"qkernel","contract":"$govern_token","method":"Transfer","args":{}})";
  const std::string task_args = R"({"proposal_id":"MQ=="})";
  struct Case {
    const char* what;
    std::string contract, method;
    contract::Args args;
    std::string error;
  } cases[] = {
      {"run the tasks of a height",
       "$timer_task",
       "Do",
       {{"block_height", "3"}},
       "do timer tasks failed, only the chain's own timer transaction may run them"},
      {"schedule a call",
       "$timer_task",
       "Add",
       {{"block_height", "3"}, {"trigger", trigger}},
       "add timer task failed, caller has no authority"},
      {"count a proposal's votes",
       "$proposal",
       "CheckVoteResult",
       {{"args", task_args}},
       "caller  no authority to CheckVoteResult"},
      {"carry out a proposal",
       "$proposal",
       "Trigger",
       {{"args", task_args}},
       "caller  no authority to Trigger"},
      {"lock tokens",
       "$govern_token",
       "Lock",
       {{"from", bob_.addr}, {"amount", "1"}, {"lock_type", "ordinary"}},
       "caller  no authority to LockGovernTokens"},
  };
  for (const auto& c : cases) {
    // Alice calls from outside, with no calling contract. That is why three of the expected texts
    // have an empty name after "caller".
    PreExec p = Pre(alice_, c.contract, c.method, c.args);
    EXPECT_EQ(p.resp.status().message(), c.error) << c.what;
    // The same call posted with the write set a caller might claim, and packed into a block.
    contract::RWSet claimed;
    // The transaction claims to have stored a timer task. The read set is empty and the limits are
    // the defaults, because no execution backs this claim.
    claimed.wset.push_back({"timer", "3_1", trigger});
    qldgpb::Transaction tx = Tx(alice_, c.contract, c.method, c.args, claimed);
    auto [ok, err] = A().dir.state().ImmediateVerifyTx(tx, false);
    EXPECT_FALSE(ok) << c.what;
    // Remembered before mining, because a block whose play fails may already have been added to
    // the ledger.
    const std::string tip = A().TipId();
    pending_.push_back(tx);
    // Calls Mine directly because MineOne would take the expected failure as a fatal one.
    auto blk = A().Mine(kTimestamp0 + A().TipHeight() + 1, pending_);
    // Cleared whatever the result, or the refused transaction would be packed into the next block
    // too.
    pending_.clear();
    EXPECT_FALSE(blk.ok()) << c.what << ": the miner's play verifies it";
    if (A().TipId() != tip) {
      // Takes the ledger back to the remembered tip so that the next case, and the last block,
      // build on an unspoiled chain.
      ASSERT_TRUE(A().dir.ledger()->Truncate(tip).ok());
    }
  }
  ASSERT_NO_FATAL_FAILURE(MineOne());
  // Block 1 held Init and block 2 is the one just mined, so none of the refused blocks stayed on
  // the chain.
  EXPECT_EQ(A().TipHeight(), 2);
}

}  // namespace
}  // namespace qchain::consensus::testnet
