// Three chains in one process over real ledgers and states: the "single" miner mines, the
// others check its P-256 signed blocks and refuse tampered ones; a stand-in governance trigger
// switches every chain from single(A) to single(B) through "updateConsensus" in the timer
// transaction of block H, and a restart, a direct call, a pre-executed call and a truncation
// are seen to leave the consensus where the stored history puts it.
#include <gtest/gtest.h>

#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "kernel/ledger/testing.h"
#include "test/consensus/chain_node.h"

namespace qchain::consensus::testnet {
namespace {

void StandInGovernance(ChainNode& n) {
  n.dir.state().SetGovernTokenMG(std::make_shared<ledger::testing::NoGovManager>());
  n.dir.state().SetProposalMG(std::make_shared<ledger::testing::NoProposeManager>());
  n.dir.state().SetTimerTaskMG(std::make_shared<ledger::testing::NoTimerManager>());
}

constexpr int64_t kTriggerHeight = 20;  // the earliest a step starting at 1 allows
constexpr int64_t kTimestamp0 = 1700000000000000000LL;

std::string SingleConfigText(const std::string& miner, const std::string& version) {
  return R"({"miner":")" + miner + R"(","period":"2","version":")" + version + R"("})";
}

class ThreeChains : public ::testing::Test {
 protected:
  void SetUp() override {
    single::RegisterKind();
    for (int i = 0; i < 3; ++i) nodes_.push_back(std::make_unique<ChainNode>());
    a_ = nodes_[0]->dir.NewWallet("miner-a");
    b_ = nodes_[1]->dir.NewWallet("miner-b");
    const Wallet c = nodes_[2]->dir.NewWallet("node-c");
    const Wallet wallets[] = {a_, b_, c};

    std::string genesis = ChainDir::Genesis({{a_.addr, 1000}}, 0);
    const std::string plain = R"("genesis_consensus":{"name":"single","config":{}})";
    genesis.replace(
        genesis.find(plain), plain.size(),
        R"("genesis_consensus":{"name":"single","config":)" + SingleConfigText(a_.addr, "1") + "}");
    for (int i = 0; i < 3; ++i) {
      ChainNode& n = *nodes_[i];
      n.SetWallet(wallets[i]);
      n.log = std::make_shared<logs::LogFitter>();
      n.install = [this](contract::KernRegistry& r) { InstallGovernance(r); };
      n.govern = StandInGovernance;
      ASSERT_TRUE(n.dir.Create(genesis).ok());
      Status st = n.Open();
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
  }

  // The stand-in governance: "$timer_task" "Do" runs the trigger at kTriggerHeight, and
  // "$proposal" "Trigger" calls "updateConsensus" as a passed proposal's trigger does.
  void InstallGovernance(contract::KernRegistry& r) {
    r.RegisterKernMethod(
        "$timer_task", "Do", [](contract::KContext& k) -> Result<contract::Response> {
          auto h = k.GetArgs().find("block_height");
          if (h != k.GetArgs().end() && h->second == std::to_string(kTriggerHeight)) {
            QC_ASSIGN_OR_RETURN(contract::Response resp,
                                k.Call("qkernel", "$proposal", "Trigger", {}));
            if (resp.status >= 400) return resp;
          }
          return contract::Response{200, "success", ""};
        });
    r.RegisterKernMethod(
        "$proposal", "Trigger", [this](contract::KContext& k) -> Result<contract::Response> {
          return k.Call("qkernel", kConsensusContract, kUpdateMethod, UpgradeArgs());
        });
  }

  contract::Args UpgradeArgs() const {
    return {{"height", std::to_string(kTriggerHeight)},
            {"args", R"({"name":"single","config":)" + SingleConfigText(b_.addr, "2") + "}"}};
  }

  // One height: exactly one node is the miner; it mines and every other node takes the block.
  void MineOne() {
    const int64_t height = nodes_[0]->TipHeight() + 1;
    ChainNode* miner = nullptr;
    for (auto& n : nodes_) {
      auto turn = n->pc->CompeteMaster(height);
      ASSERT_TRUE(turn.ok()) << turn.status().ToString();
      EXPECT_FALSE(turn->need_sync);
      if (turn->is_miner) {
        ASSERT_EQ(miner, nullptr) << "two miners at height " << height;
        miner = n.get();
      }
    }
    ASSERT_NE(miner, nullptr) << "no miner at height " << height;
    auto blk = miner->Mine(kTimestamp0 + height);
    ASSERT_TRUE(blk.ok()) << blk.status().ToString();
    last_ = *blk;
    for (auto& n : nodes_) {
      if (n.get() == miner) continue;
      Status st = n->Receive(*blk);
      ASSERT_TRUE(st.ok()) << "height " << height << ": " << st.ToString();
    }
  }

  // A block by `w` on node 0's tip, formatted and signed by the ledger.
  qldgpb::InternalBlock Forge(const Wallet& w, int64_t height) {
    auto timer = nodes_[0]->dir.state().GetTimerTx(height);
    EXPECT_TRUE(timer.ok());
    auto blk = nodes_[0]->dir.ledger()->FormatMinerBlock(
        {**timer}, w.addr, w.priv_json, kTimestamp0 + height, 0, 0, nodes_[0]->TipId(), 0, nullptr,
        nullptr, height);
    EXPECT_TRUE(blk.ok()) << blk.status().ToString();
    blk->set_height(height);
    return *blk;
  }

  Result<bool> Check(ChainNode& n, const qldgpb::InternalBlock& b) {
    qcontext::BaseCtx ctx(nullptr, n.log, nullptr);
    return n.pc->CheckMinerMatch(ctx,
                                 state::NewBlockAgent(std::make_shared<qldgpb::InternalBlock>(b)));
  }

  std::string MinerOf(ChainNode& n) {
    auto st = n.pc->GetConsensusStatus();
    EXPECT_TRUE(st.ok());
    return st.ok() ? (*st)->GetCurrentValidatorsInfo() : "";
  }

  std::vector<std::unique_ptr<ChainNode>> nodes_;
  Wallet a_, b_;
  qldgpb::InternalBlock last_;
};

TEST_F(ThreeChains, SingleMinesOthersConfirmAndRefuseTamperedBlocks) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(MineOne());
  for (auto& n : nodes_) {
    EXPECT_EQ(n->TipHeight(), 3);
    EXPECT_EQ(n->TipId(), nodes_[0]->TipId());
    EXPECT_EQ(MinerOf(*n), R"({"validators":[")" + a_.addr + R"("]})");
  }
  ASSERT_EQ(last_.proposer(), a_.addr);

  ChainNode& c = *nodes_[2];
  const qldgpb::InternalBlock good = Forge(a_, 4);
  auto ok = Check(c, good);
  ASSERT_TRUE(ok.ok() && *ok) << ok.status().ToString();

  struct Case {
    const char* what;
    std::function<void(qldgpb::InternalBlock&)> tamper;
  } cases[] = {
      {"signature of another block", [&](auto& b) { b.set_sign(last_.sign()); }},
      {"signature bytes flipped", [](auto& b) { b.mutable_sign()->back() ^= 0x01; }},
      {"proposer changed, id kept", [&](auto& b) { b.set_proposer(b_.addr); }},
      {"timestamp changed, id kept", [](auto& b) { b.set_timestamp(b.timestamp() + 1); }},
      {"signed by another key under the miner's address",
       [&](auto& b) {
         b.set_pubkey(b_.pub_json);
         b.set_blockid(*ledger::MakeBlockID(b));
         b.set_sign(*c.dir.crypt()->SignECDSA(b_.key, b.blockid()));
       }},
  };
  for (const auto& k : cases) {
    qldgpb::InternalBlock bad = good;
    k.tamper(bad);
    auto r = Check(c, bad);
    EXPECT_FALSE(r.ok() && *r) << k.what;
    EXPECT_FALSE(c.Receive(bad).ok()) << k.what;
  }
  // A well-formed block of a node that is not the miner.
  auto other = Check(c, Forge(b_, 4));
  EXPECT_FALSE(other.ok() && *other);
  EXPECT_EQ(c.TipHeight(), 3) << "nothing refused reached the ledger";
}

TEST_F(ThreeChains, GovernanceSwitchesEveryChainAtTheNextHeight) {
  for (int64_t h = 1; h < kTriggerHeight; ++h) ASSERT_NO_FATAL_FAILURE(MineOne());

  // A direct call from an ordinary transaction is refused before anything is read.
  ChainNode& a = *nodes_[0];
  auto preexec = [&](const std::string& contract, const std::string& method,
                     const contract::Args& args) {
    auto sb = a.mgr->NewStateSandbox({a.dir.state().CreateQMReader(), nullptr});
    EXPECT_TRUE(sb.ok());
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.module = "qkernel";
    cc.contract_name = contract;
    cc.initiator = a_.addr;
    cc.resource_limits = contract::kMaxLimits;
    auto ctx = a.mgr->NewContext(cc);
    EXPECT_TRUE(ctx.ok()) << ctx.status().ToString();
    auto resp = (*ctx)->Invoke(method, args);
    (void)(*ctx)->Release();
    return std::make_pair(resp, (*sb)->GetRWSet());
  };
  {
    auto [resp, rw] = preexec(kConsensusContract, kUpdateMethod, UpgradeArgs());
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->message, kErrUpdateCaller.text);
    EXPECT_TRUE(rw.rset.empty()) << "refused before reading the history";
    EXPECT_TRUE(rw.wset.empty());
  }
  // A pre-executed governed call computes a new history in its sandbox only.
  {
    auto [resp, rw] = preexec("$proposal", "Trigger", UpgradeArgs());
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    EXPECT_EQ(resp->status, 200) << resp->message;
    ASSERT_FALSE(rw.wset.empty());
    for (auto& n : nodes_) (void)n->pc->SwitchConsensus(n->TipHeight());
    EXPECT_EQ(a.pluggable().steps().len(), 1u);
    EXPECT_EQ(a.StoredHistory(), "");
    EXPECT_EQ(MinerOf(a), R"({"validators":[")" + a_.addr + R"("]})");
  }

  // A block H by the miner whose timer transaction declares another history: the node that
  // refuses to play it keeps its consensus, although its own regeneration ran the upgrade.
  {
    ChainNode& c = *nodes_[2];
    auto timer = a.dir.state().GetTimerTx(kTriggerHeight);
    ASSERT_TRUE(timer.ok() && *timer);
    qldgpb::Transaction forged = **timer;
    bool changed = false;
    for (auto& out : *forged.mutable_tx_outputs_ext()) {
      if (out.bucket() == kConsensusBucket) {
        out.set_value(out.value() + " ");
        changed = true;
      }
    }
    ASSERT_TRUE(changed);
    forged.set_txid(*qchain::txhash::MakeTransactionID(forged));
    auto blk = a.dir.ledger()->FormatMinerBlock({forged}, a_.addr, a_.priv_json,
                                                kTimestamp0 + kTriggerHeight, 0, 0, a.TipId(), 0,
                                                nullptr, nullptr, kTriggerHeight);
    ASSERT_TRUE(blk.ok());
    const std::string below = c.TipId();
    Status refused = c.Receive(*blk);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(c.dir.ledger()->GetMeta()->tip_blockid(), blk->blockid())
        << "checked and confirmed, then refused by the state: " << refused.ToString();
    ASSERT_TRUE(c.dir.ledger()->Truncate(below).ok());
    (void)c.pc->SwitchConsensus(kTriggerHeight);
    EXPECT_EQ(c.pluggable().steps().len(), 1u);
    EXPECT_FALSE(c.pluggable().steps().getSwitch());
    EXPECT_EQ(c.StoredHistory(), "");
  }

  ASSERT_NO_FATAL_FAILURE(MineOne());  // block H runs the trigger in its timer transaction
  ASSERT_EQ(last_.height(), kTriggerHeight);
  EXPECT_EQ(last_.proposer(), a_.addr);

  const std::string expected =
      R"({"0":{"name":"single","config":")" +
      json::Encode(json::Value::String(SingleConfigText(a_.addr, "1"))).substr(1) +
      R"(,"height":1},"1":{"name":"single","config":")" +
      json::Encode(json::Value::String(SingleConfigText(b_.addr, "2"))).substr(1) +
      R"(,"height":21,"index":1}})";
  for (auto& n : nodes_) {
    EXPECT_EQ(n->StoredHistory(), expected) << "equal PluggableConfig bytes on every chain";
    EXPECT_EQ(n->pluggable().steps().len(), 2u);
    EXPECT_FALSE(n->pluggable().steps().getSwitch()) << "started right after block H";
    auto st = n->pc->GetConsensusStatus();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)->GetConsensusBeginInfo(), kTriggerHeight + 1);
    EXPECT_EQ((*st)->GetStepConsensusIndex(), 1);
    EXPECT_EQ((*st)->GetVersion(), 2);
    EXPECT_EQ((*st)->GetCurrentValidatorsInfo(), R"({"validators":[")" + b_.addr + R"("]})");
  }

  // A's block at H + 1 is refused now; B mines from H + 1 on and the others take its blocks.
  auto stale = Check(*nodes_[2], Forge(a_, kTriggerHeight + 1));
  EXPECT_FALSE(stale.ok() && *stale);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(MineOne());
  EXPECT_EQ(last_.proposer(), b_.addr);

  // A restart rebuilds the same step list from the stored history.
  std::vector<std::vector<ConsensusConfig>> before;
  for (auto& n : nodes_) before.push_back(n->pluggable().steps().configs());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    ASSERT_TRUE(nodes_[i]->Open().ok());
    EXPECT_EQ(nodes_[i]->pluggable().steps().configs(), before[i]);
    EXPECT_EQ(MinerOf(*nodes_[i]), R"({"validators":[")" + b_.addr + R"("]})");
  }
  ASSERT_NO_FATAL_FAILURE(MineOne());
  EXPECT_EQ(last_.proposer(), b_.addr);
}

TEST_F(ThreeChains, TruncationBelowTheUpgradeRebuildsTheStepList) {
  for (int64_t h = 1; h <= kTriggerHeight + 1; ++h) ASSERT_NO_FATAL_FAILURE(MineOne());
  ChainNode& c = *nodes_[2];
  ASSERT_EQ(c.pluggable().steps().len(), 2u);

  // Walk the state and cut the ledger back to the block before H.
  auto below = c.dir.ledger()->QueryBlockHeaderByHeight(kTriggerHeight - 1);
  ASSERT_TRUE(below.ok());
  const std::string id = (*below)->blockid();
  ASSERT_TRUE(c.dir.state().Walk(id, false).ok());
  ASSERT_TRUE(c.dir.ledger()->Truncate(id).ok());
  auto turn = c.pc->CompeteMaster(kTriggerHeight);
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(c.pluggable().steps().len(), 1u) << "the genesis step alone";
  EXPECT_EQ(MinerOf(c), R"({"validators":[")" + a_.addr + R"("]})");

  // Taking the same blocks again brings the upgrade back.
  for (int64_t h = kTriggerHeight; h <= kTriggerHeight + 1; ++h) {
    auto blk = nodes_[0]->dir.ledger()->QueryBlockByHeight(h);
    ASSERT_TRUE(blk.ok());
    Status st = c.Receive(**blk);
    ASSERT_TRUE(st.ok()) << st.ToString();
  }
  EXPECT_EQ(c.pluggable().steps().len(), 2u);
  EXPECT_EQ(c.StoredHistory(), nodes_[0]->StoredHistory());
  EXPECT_EQ(MinerOf(c), R"({"validators":[")" + b_.addr + R"("]})");
}

}  // namespace
}  // namespace qchain::consensus::testnet
