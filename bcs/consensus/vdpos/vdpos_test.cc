#include "bcs/consensus/vdpos/vdpos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>

#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"
#include "kernel/consensus/base/driver/chained-bft/qc_json.h"
#include "kernel/consensus/testing.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/network/p2p/message.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/testing.h"

namespace qchain::consensus::vdpos {
namespace {

using consensus::testing::TrunkLedger;

constexpr int64_t kMs = 1000000;  // ns per ms
// Period 1 s, 2 blocks a slot, 2 s between proposers, 3 s between terms, 3 proposers:
// slot 3 s, term 3 + 3·1 + 2·2 = 10 s.
constexpr int64_t kStartMs = 1700000000000;
constexpr char kVdpos[] =
    R"({"period":"1000","alternate_interval":"2000","term_interval":"3000","block_num":"2",)"
    R"("proposer_num":"3","timestamp":"1700000000000000000","vote_unit_price":"1",)"
    R"("init_proposer":{"1":["a","b","c"]}})";

std::string WithBft(std::string c) { return c.insert(c.size() - 1, R"(,"bft_config":{})"); }

class FakeManager : public contract::Manager {
 public:
  contract::KernRegistry& GetKernRegistry() override { return registry; }
  Result<std::unique_ptr<contract::Context>> NewContext(const contract::ContextConfig&) override {
    return Status::Error("none");
  }
  Result<std::unique_ptr<contract::StateSandbox>> NewStateSandbox(
      const contract::SandboxConfig&) override {
    return Status::Error("none");
  }
  contract::manager::RegistryImpl registry;
};

class VdposTest : public ::testing::Test {
 protected:
  VdposTest()
      : ledger_(std::make_shared<TrunkLedger>(3)),
        log_(std::make_shared<logs::testing::RecordingLogger>()) {}
  // The key of seed `self`, under the address `self` unless `real` (the key's own address).
  static std::shared_ptr<qaddress::Address> Account(const std::string& self, bool real = false) {
    auto a = std::make_shared<qaddress::Address>();
    auto client = *crypto::client::CreateCryptoClient("default");
    a->private_key = *client->GenerateKeyBySeed(self + std::string(32, 's'));
    a->public_key = a->private_key.pub;
    a->public_key_str = *client->GetEcdsaPublicKeyJsonFormatStr(a->private_key);
    a->address = real ? *client->GetAddressFromPublicKey(a->public_key) : self;
    return a;
  }
  ConsensusCtx Ctx(const std::string& self) { return Ctx(Account(self)); }
  ConsensusCtx Ctx(std::shared_ptr<qaddress::Address> a) {
    ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log_, nullptr));
    ctx.address = std::move(a);
    ctx.crypto = *crypto::client::CreateCryptoClient("default");
    ctx.ledger = ledger_;
    ctx.contract = &manager_;
    ctx.bc_name = "qovar";
    return ctx;
  }
  VdposClock Clock() {
    VdposClock c;
    c.now_ns = [this] { return now_ms_ * kMs; };
    // A wait whose token is stopped (by what `during_sleep_` did, say) lasts 1 ms.
    c.sleep_ms = [this](int64_t ms, const std::stop_token& t) {
      if (during_sleep_) std::exchange(during_sleep_, nullptr)();
      const int64_t d = t.stop_requested() ? 1 : ms;
      sleeps_.push_back(d);
      now_ms_ += d;
    };
    return c;
  }
  std::shared_ptr<VdposConsensus> Make(const std::string& self, const std::string& config,
                                       int64_t start = 1) {
    auto k = NewVdposConsensusWithClock(Ctx(self), {"vdpos", config, start, 1}, Clock());
    return std::static_pointer_cast<VdposConsensus>(k);
  }
  // The instant `off` ms into term 1.
  static int64_t At(int64_t off) { return kStartMs + off; }

  std::shared_ptr<TrunkLedger> ledger_;
  std::shared_ptr<logs::testing::RecordingLogger> log_;
  FakeManager manager_;
  int64_t now_ms_ = At(3000) + 100;  // term 1, position 0, block 0 (windows 2001..2999 … )
  std::vector<int64_t> sleeps_;
  std::function<void()> during_sleep_;  // run once by the next sleep
};

TEST_F(VdposTest, ConstructionRefusals) {
  struct Case {
    std::string name, config;
    const char* log;
  };
  const Case cases[] = {
      {"single", kVdpos, "consensus:vdpos:NewVdposConsensus: consensus name in config is wrong"},
      {"vdpos", "{\"period\":\"1000\"}",
       "consensus:vdpos:NewVdposConsensus: vdpos struct unmarshal error"},
      {"vdpos", R"({"period":1000})",
       "consensus:vdpos:NewVdposConsensus: vdpos struct unmarshal error"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    EXPECT_EQ(NewVdposConsensusWithClock(Ctx("a"), {c.name, c.config, 1, 1}, Clock()), nullptr);
    EXPECT_TRUE(log_->Saw(c.log)) << c.config;
  }
  ConsensusCtx no_ledger = Ctx("a");
  no_ledger.ledger = nullptr;
  EXPECT_EQ(NewVdposConsensusWithClock(no_ledger, {"vdpos", kVdpos, 1, 1}, Clock()), nullptr);
  EXPECT_TRUE(log_->Saw("consensus:vdpos:NewVdposConsensus: Ledger in context is nil"));
  // The tip's consensus storage cannot be read: no schedule.
  ledger_->Set(3, "a", 0, "not json");
  EXPECT_EQ(Make("a", kVdpos), nullptr);
  EXPECT_TRUE(log_->Saw("consensus:vdpos:NewVdposConsensus: new schedule err."));
}

TEST_F(VdposTest, StatusAndKernelMethodsFollowTheKind) {
  auto v = Make("a", kVdpos);
  ASSERT_NE(v, nullptr);
  auto st = *v->GetConsensusStatus();
  EXPECT_EQ(st->GetConsensusName(), "vdpos");
  EXPECT_EQ(st->GetCurrentValidatorsInfo(), R"({"validators":["a","b","c"],"miner":"","curterm":0,)"
                                            R"("contract":"pls invoke getVdposInfos"})");
  ASSERT_TRUE(v->Start().ok());
  for (const char* m :
       {"nominateCandidate", "revokeNominate", "voteCandidate", "revokeVote", "getVdposInfos"}) {
    EXPECT_TRUE(manager_.registry.GetKernMethod("$vdpos", m).ok()) << m;
  }
  // Started again (a step taking over again): replaced, not a duplicate.
  ASSERT_TRUE(v->Start().ok());
  ASSERT_TRUE(v->Stop().ok());
  EXPECT_FALSE(manager_.registry.GetKernMethod("$vdpos", "voteCandidate").ok());
  auto q = Make("a", WithBft(kVdpos));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ((*q->GetConsensusStatus())->GetConsensusName(), "qpos");
  EXPECT_EQ(q->election()->bind_contract_bucket(), "$qpos");
}

// Term 1 of this configuration, in ms from its start: a's windows 2001–2999 and 3000–3999,
// b's 5001–5999 and 6000–6999, c's 8001–8999 and 9000–9999; gaps elsewhere.
TEST_F(VdposTest, CompeteMasterDecidesOncePerPeriodInWindowsOnly) {
  now_ms_ = At(2100);
  auto k = Make("b", kVdpos);
  ASSERT_NE(k, nullptr);
  // The period of construction is skipped; the next one is a's block 1.
  auto r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_miner);
  EXPECT_EQ(k->election()->miner(), "a");
  EXPECT_EQ(k->election()->cur_term(), 1);
  EXPECT_EQ(now_ms_, At(3001));
  // The period from 4001 falls in the gap: no decision until b's first window opens at 5001.
  ledger_->Set(3, "a", 0);
  r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_miner);
  EXPECT_TRUE(r->need_sync);  // the tip is another's
  EXPECT_EQ(now_ms_, At(5001));
  for (int64_t s : sleeps_) EXPECT_LE(s, 1000);
  // In term 2, with b's own block at the tip: no sync.
  ledger_->Set(3, "b", 0);
  now_ms_ = At(10000 + 5500);
  r = k->CompeteMaster(4);
  EXPECT_TRUE(r->is_miner);
  EXPECT_FALSE(r->need_sync);
  EXPECT_EQ(k->election()->cur_term(), 2);
  auto before = k->ProcessBeforeMiner(4, now_ms_ * kMs);
  ASSERT_TRUE(before.ok()) << before.status().message();
  EXPECT_EQ(before->storage, R"({"curTerm":2})");
  EXPECT_TRUE(before->truncate_target.empty());
  before = k->ProcessBeforeMiner(4, At(10000 + 6500) * kMs);
  EXPECT_EQ(before->storage, R"({"curTerm":2,"curBlockNum":1})");
  // An instant of a term the miner loop has not seen, of another's slot, or of a gap.
  EXPECT_TRUE(k->ProcessBeforeMiner(4, At(20000 + 5500) * kMs).status().Is(kErrTimeoutBlock));
  EXPECT_TRUE(k->ProcessBeforeMiner(4, At(10000 + 9500) * kMs).status().Is(kErrTimeoutBlock));
  EXPECT_TRUE(k->ProcessBeforeMiner(4, At(10000 + 4500) * kMs).status().Is(kErrTimeoutBlock));
}

// The sync before a window's first block brings another proposer's block: asked again at the
// greater height, the period is evaluated again instead of being lost; after a block is begun
// it is not.
TEST_F(VdposTest, CompeteMasterEvaluatesThePeriodAgainAfterTheTipMoved) {
  now_ms_ = At(5500);
  auto k = Make("b", kVdpos);
  ASSERT_NE(k, nullptr);
  ledger_->Set(3, "a", 0);
  auto r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_miner);
  EXPECT_EQ(now_ms_, At(6001));
  ledger_->Append("a");
  r = k->CompeteMaster(5);
  EXPECT_TRUE(r->is_miner);
  EXPECT_EQ(now_ms_, At(6001));
  ASSERT_TRUE(k->ProcessBeforeMiner(5, now_ms_ * kMs).ok());
  r = k->CompeteMaster(6);
  EXPECT_GT(now_ms_, At(6001));
}

// The miner loop decides once per period, on a grid laid on the block windows whatever the
// configured start: each window is decided within 1 ms of its opening, and none is lost. On the
// multiples of the period, a start off them decided each window partway through (leaving its
// proposer only the rest of it to wait for the tip's votes), and a start on them decided the
// first window of each proposer at its opening boundary, which belongs to the gap before it.
TEST_F(VdposTest, EachWindowIsDecidedAsItOpens) {
  for (int64_t offset : {0, 1, 300, 999}) {
    SCOPED_TRACE(offset);
    std::string config = kVdpos;
    const std::string ts = "1700000000000000000";
    config.replace(config.find(ts), ts.size(), std::to_string((kStartMs + offset) * kMs));
    now_ms_ = At(offset + 10000 - 1500);  // term 1, position 2, block 1
    auto k = Make("b", config);
    ASSERT_NE(k, nullptr);
    std::vector<SchedulePos> decided;
    while (now_ms_ < At(offset + 20000 + 10)) {
      auto r = k->CompeteMaster(4);
      ASSERT_TRUE(r.ok());
      const SchedulePos p = k->election()->minerScheduling(now_ms_ * kMs);
      // At most 1 ms in: the first window of a proposer opens 1 ms after its boundary.
      EXPECT_NE(k->election()->minerScheduling((now_ms_ - 2) * kMs), p) << now_ms_ - At(offset);
      if (p.term == 2) decided.push_back(p);
    }
    EXPECT_EQ(decided, (std::vector<SchedulePos>{
                           {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {2, 2, 1}}));
  }
}

TEST_F(VdposTest, BeforeTheStartTheFirstInitialProposerMines) {
  now_ms_ = kStartMs - 60000;
  auto k = Make("a", kVdpos);
  ASSERT_NE(k, nullptr);
  auto r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_miner);
  EXPECT_EQ(k->election()->cur_term(), 0);
  auto before = k->ProcessBeforeMiner(4, now_ms_ * kMs);
  ASSERT_TRUE(before.ok()) << before.status().message();
  EXPECT_EQ(before->storage, "{}");
}

TEST_F(VdposTest, ReceivedBlockChecks) {
  auto k = Make("a", kVdpos);
  ASSERT_NE(k, nullptr);
  qcontext::BaseCtx ctx(nullptr, log_, nullptr);
  struct Case {
    const char* what;
    std::string proposer;
    int64_t at_ms;
    const ErrorCode* err;
  };
  now_ms_ = At(9000);
  const Case cases[] = {
      {"b in its slot", "b", At(6500), nullptr},
      {"c in its slot", "c", At(9500), nullptr},
      {"a in b's slot", "a", At(6500), &kErrInvalidProposer},
      {"in the gap between slots", "b", At(4500), &kErrValueNotFound},
      {"in the gap between terms", "a", At(1000), &kErrValueNotFound},
      {"stamped two periods ahead", "c", At(11000) + 1, &kErrFutureBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto blk = ledger_->Set(3, c.proposer, c.at_ms * kMs);
    auto r = k->CheckMinerMatch(ctx, blk);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_TRUE(*r);
    } else {
      EXPECT_TRUE(r.status().Is(*c.err)) << r.status().message();
    }
  }
  EXPECT_EQ(kErrInvalidProposer.text, std::string("invalid proposer"));
  // One period ahead is a clock difference honest nodes may have.
  auto blk = ledger_->Set(3, "c", At(9999) * kMs);
  now_ms_ = At(9000);
  EXPECT_TRUE(k->CheckMinerMatch(ctx, blk).ok());
}

// With chained BFT, a kind whose state machine could not be set up refuses to go on with it.
TEST_F(VdposTest, MissingStateMachineFailsEveryBftPath) {
  auto k = Make("a", WithBft(kVdpos), 50);  // the block before height 50 is not in the ledger
  ASSERT_NE(k, nullptr);
  EXPECT_FALSE(k->Start().ok());
  EXPECT_TRUE(log_->Saw("vdposConsensus start init bft error"));
  qcontext::BaseCtx ctx(nullptr, log_, nullptr);
  now_ms_ = At(6500);
  auto above = ledger_->Set(3, "b", now_ms_ * kMs);
  k->election()->SetCurrent(1, "b");
  EXPECT_TRUE(k->ProcessBeforeMiner(4, At(3500) * kMs).status().Is(kErrBftNotReady));
  EXPECT_TRUE(k->ProcessConfirmBlock(above).Is(kErrBftNotReady));
  // Height 3 is not above the start height 50: no certificate check.
  EXPECT_TRUE(k->CheckMinerMatch(ctx, above).ok());
  auto k2 = Make("a", WithBft(kVdpos), 1);
  ASSERT_NE(k2, nullptr);
  EXPECT_TRUE(k2->CheckMinerMatch(ctx, above).status().Is(kErrBftNotReady));
}

// A follower that asks again within a decided period waits for the next one, unless another
// proposer's proposal of the height it asks for comes in meanwhile: the proposer holds that
// block, to be pulled at once. Its own proposals and lower heights do not end the wait.
TEST_F(VdposTest, AnotherProposersProposalEndsAFollowersWaitForThePeriod) {
  auto a = Account("a", true), b = Account("b", true), c = Account("c", true);
  std::string config = WithBft(kVdpos);
  const std::string init = R"(["a","b","c"])";
  config.replace(config.find(init), init.size(),
                 "[\"" + a->address + "\",\"" + b->address + "\",\"" + c->address + "\"]");
  auto k = std::static_pointer_cast<VdposConsensus>(
      NewVdposConsensusWithClock(Ctx(c), {"vdpos", config, 1, 1}, Clock()));
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Start().ok());
  auto propose = [&](const std::shared_ptr<qaddress::Address>& signer, int64_t view,
                     const std::string& id) {
    chainedbft::CBFTCrypto crypto(signer, *crypto::client::CreateCryptoClient("default"));
    chainedBftPb::ProposalMsg p;
    p.set_proposalview(view);
    p.set_proposalid(id);
    p.set_justifyqc(chainedbft::MarshalQC(*k->smr()->GetRootQC(), std::nullopt));
    ASSERT_TRUE(crypto.SignProposalMsg(&p).ok());
    k->smr()->HandleReceivedMsg(network::p2p::NewMessage(
        network::p2p::QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &p,
        {network::p2p::WithBCName("qovar")}));
  };
  auto r = k->CompeteMaster(4);  // b's second window
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_miner);
  struct Case {
    const char* what;
    std::shared_ptr<qaddress::Address> signer;
    int64_t view;
    bool ends;
  };
  const Case cases[] = {
      {"its own proposal", c, 4, false},
      {"a lower height", a, 3, false},
      {"the height asked for", a, 4, true},
      {"a greater height", b, 6, true},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const int64_t next_period = (now_ms_ / 1000 + 1) * 1000;
    during_sleep_ = [&] { propose(cs.signer, cs.view, "p" + std::to_string(++n)); };
    r = k->CompeteMaster(4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(during_sleep_, nullptr) << "the proposal came during the wait";
    if (cs.ends) {
      EXPECT_FALSE(r->is_miner);
      EXPECT_LT(now_ms_, next_period);
    } else {
      EXPECT_GE(now_ms_, next_period);  // on to a later period's decision
    }
  }
  EXPECT_TRUE(k->Stop().ok());
}

// A proposer whose tip's votes are still on their way waits for them until near the end of
// its period and then walks back over the tip; past that point of the period it does not wait.
TEST_F(VdposTest, TheProposerWaitsABoundedTimeForTheTipsVotes) {
  ledger_ = std::make_shared<TrunkLedger>(1);
  auto k = Make("a", WithBft(kVdpos), 2);  // b1 certifies the step's start
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Start().ok());
  // a's block in its first period, proposed to b and c (no network: nothing leaves).
  chainedbft::QuorumCert qc;
  qc.vote_info = {"b1", 1, "b0", 0};
  common::ConsensusStorage st;
  st.justify = *common::NewToOldQC(qc);
  st.cur_term = 1;
  auto tip = ledger_->Append("a", At(2500) * kMs, common::MarshalConsensusStorage(st));
  now_ms_ = At(2600);
  k->election()->SetCurrent(1, "a");
  {
    Status cst = k->ProcessConfirmBlock(tip);
    ASSERT_TRUE(cst.ok()) << cst.ToString();
  }
  ASSERT_EQ(k->smr()->LocalProposalCount(), 2u);  // the root's and the tip's
  auto timed = [&](int64_t at_ms) {
    now_ms_ = At(at_ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = k->ProcessBeforeMiner(3, now_ms_ * kMs);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (r.ok()) {
      EXPECT_EQ(r->truncate_target, "b1");  // walked back over the tip
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
  };
  // 500 ms into a's second period: up to 900 ms, 400 ms of waiting.
  EXPECT_GE(timed(3500), 380);
  EXPECT_LT(timed(3950), 300);
  EXPECT_TRUE(k->Stop().ok());
}

TEST_F(VdposTest, CertificateChecks) {
  ledger_ = std::make_shared<TrunkLedger>(10);
  auto k = Make("a", WithBft(kVdpos), 1);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Start().ok());
  ASSERT_NE(k->smr(), nullptr);
  qcontext::BaseCtx ctx(nullptr, log_, nullptr);
  now_ms_ = At(6500);
  // No "justify" above the start height: refused, and ProcessConfirmBlock fails too.
  auto bare = ledger_->Set(3, "b", now_ms_ * kMs);
  EXPECT_FALSE(k->CheckMinerMatch(ctx, bare).ok());
  EXPECT_FALSE(k->ProcessConfirmBlock(bare).ok());
  // The block at the start height needs no certificate, and its storage is not read.
  auto first = ledger_->Set(1, "b", now_ms_ * kMs);
  EXPECT_TRUE(k->CheckMinerMatch(ctx, first).ok());
  first->storage = "not json";
  EXPECT_TRUE(k->ProcessConfirmBlock(first).ok());
  EXPECT_TRUE(k->GetJustifySigns(*first).empty());
  // A block whose previous block cannot be read.
  chainedbft::QuorumCert qc;
  qc.vote_info = {"b2", 2, "b1", 1};
  common::ConsensusStorage st;
  st.justify = *common::NewToOldQC(qc);
  auto orphan = std::make_shared<TrunkLedger::Blk>();
  orphan->id = "x12";
  orphan->height = 12;
  orphan->pre = "b11";  // not held
  orphan->proposer = "b";
  orphan->ts = now_ms_ * kMs;
  orphan->storage = common::MarshalConsensusStorage(st);
  EXPECT_TRUE(k->CheckMinerMatch(ctx, orphan).status().Is(kErrNoPreBlock));
  chainedbft::QuorumCert signed_qc = qc;
  chainedbft::QuorumCertSign sign;
  sign.set_address("a");
  sign.set_sign("sig");
  signed_qc.sign_infos = {sign};
  common::ConsensusStorage with_signs;
  with_signs.justify = *common::NewToOldQC(signed_qc);
  TrunkLedger::Blk carrier;
  carrier.storage = common::MarshalConsensusStorage(with_signs);
  auto signs = k->GetJustifySigns(carrier);
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].address(), "a");
  // With the predecessor held the certificate is checked, and this one has no signatures.
  auto held = ledger_->Set(3, "b", now_ms_ * kMs, common::MarshalConsensusStorage(st));
  auto r = k->CheckMinerMatch(ctx, held);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.status().Is(kErrNoPreBlock));
  EXPECT_TRUE(k->Stop().ok());
}

}  // namespace
}  // namespace qchain::consensus::vdpos
