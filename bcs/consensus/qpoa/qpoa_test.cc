#include "bcs/consensus/qpoa/qpoa.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"
#include "kernel/consensus/base/driver/chained-bft/qc_json.h"
#include "kernel/consensus/testing.h"
#include "kernel/network/p2p/message.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/testing.h"

namespace qchain::consensus::qpoa {
namespace {

using consensus::testing::TrunkLedger;

constexpr int64_t kPeriod = 3000;
constexpr int64_t kMs = 1000000;  // ns per ms

class QpoaTest : public ::testing::Test {
 protected:
  QpoaTest() {
    ledger_ = std::make_shared<TrunkLedger>(3);
    log_ = std::make_shared<logs::testing::RecordingLogger>();
  }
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
    ctx.bc_name = "qovar";
    return ctx;
  }
  QpoaClock Clock() {
    QpoaClock c;
    c.now_ms = [this] { return now_ms_; };
    // A wait whose token is stopped (by what `during_sleep_` did, say) lasts 1 ms.
    c.sleep_ms = [this](int64_t ms, const std::stop_token& t) {
      if (during_sleep_) std::exchange(during_sleep_, nullptr)();
      const int64_t d = t.stop_requested() ? 1 : ms;
      sleeps_.push_back(d);
      now_ms_ += d;
    };
    return c;
  }
  // A kind of validator `self` among a, b and c under their keys' own addresses.
  std::shared_ptr<QpoaConsensus> MakeReal(const std::shared_ptr<qaddress::Address>& self) {
    std::string list;
    for (const auto& v : {a_, b_, c_}) list += (list.empty() ? "\"" : ",\"") + v->address + "\"";
    const std::string config = R"({"period":3000,"block_num":10,"init_proposer":{"address":[)" +
                               list + R"(]},"bft_config":{}})";
    return std::static_pointer_cast<QpoaConsensus>(
        NewQpoaConsensusWithClock(Ctx(self), {"qpoa", config, 1, 1}, Clock()));
  }
  // A proposal of `view` signed by `signer`, handed to `k`'s state machine.
  static void Propose(QpoaConsensus& k, const std::shared_ptr<qaddress::Address>& signer,
                      int64_t view, const std::string& id) {
    chainedbft::CBFTCrypto crypto(signer, *crypto::client::CreateCryptoClient("default"));
    chainedBftPb::ProposalMsg p;
    p.set_proposalview(view);
    p.set_proposalid(id);
    p.set_justifyqc(chainedbft::MarshalQC(*k.smr()->GetRootQC(), std::nullopt));
    ASSERT_TRUE(crypto.SignProposalMsg(&p).ok());
    k.smr()->HandleReceivedMsg(
        network::p2p::NewMessage(network::p2p::QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &p,
                                 {network::p2p::WithBCName("qovar")}));
  }
  std::shared_ptr<QpoaConsensus> Make(const std::string& self, const std::string& config,
                                      int64_t start = 1) {
    auto k = NewQpoaConsensusWithClock(Ctx(self), {"qpoa", config, start, 1}, Clock());
    return std::static_pointer_cast<QpoaConsensus>(k);
  }

  std::shared_ptr<TrunkLedger> ledger_;
  std::shared_ptr<logs::testing::RecordingLogger> log_;
  int64_t now_ms_ = 1000 * 90000 + 100;  // cycle 1000 of a 90 s cycle, slot 0
  std::vector<int64_t> sleeps_;
  std::function<void()> during_sleep_;  // run once by the next sleep
  const std::shared_ptr<qaddress::Address> a_ = Account("a", true), b_ = Account("b", true),
                                           c_ = Account("c", true);
};

constexpr char kPoa[] =
    R"({"period":3000,"block_num":10,"init_proposer":{"address":["a","b","c"]}})";
constexpr char kQpoa[] =
    R"({"period":3000,"block_num":10,"init_proposer":{"address":["a","b","c"]},"bft_config":{}})";

// The slot arithmetic divides by the period, the block number and the list size: none may be
// zero, negative or missing.
TEST_F(QpoaTest, ConfigurationsRefusedAtConstruction) {
  struct Case {
    const char* config;
    const char* log;
  };
  const char* unmarshal = "consensus:qpoa:NewQpoaConsensus: qpoa struct unmarshal error";
  const Case cases[] = {
      {R"({"period":0,"block_num":10,"init_proposer":{"address":["a"]}})", unmarshal},
      {R"({"period":-5,"block_num":10,"init_proposer":{"address":["a"]}})", unmarshal},
      {R"({"period":3000,"block_num":0,"init_proposer":{"address":["a"]}})", unmarshal},
      {R"({"block_num":10,"init_proposer":{"address":["a"]}})", unmarshal},
      {R"({"period":"3000","block_num":10,"init_proposer":{"address":["a"]}})", unmarshal},
      {R"({"period":4611686018427387904,"block_num":2,"init_proposer":{"address":["a","b"]}})",
       unmarshal},
      {R"({"period":3000,"block_num":10,"init_proposer":{"address":[]}})",
       "consensus:qpoa:NewQpoaConsensus: config init_proposer.address is required"},
      {R"({"period":3000,"block_num":10,"init_proposer":{"address":["a"]},"version":"x"})",
       "consensus:qpoa:NewQpoaConsensus: version error"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    EXPECT_EQ(Make("a", c.config), nullptr) << c.config;
    EXPECT_TRUE(log_->Saw(c.log)) << c.config;
  }
  EXPECT_EQ(NewQpoaConsensusWithClock(Ctx("a"), {"single", kPoa, 1, 1}, Clock()), nullptr);
  EXPECT_TRUE(log_->Saw("consensus:qpoa:NewQpoaConsensus: consensus name in config is wrong"));
}

TEST_F(QpoaTest, StatusNamesAndReport) {
  auto poa = Make("a", kPoa);
  ASSERT_NE(poa, nullptr);
  auto st = *poa->GetConsensusStatus();
  EXPECT_EQ(st->GetConsensusName(), "poa");
  EXPECT_EQ(poa->election()->bucket(), "$poa");
  EXPECT_EQ(st->GetCurrentValidatorsInfo(), R"({"validators":["a","b","c"],"miner":""})");
  EXPECT_EQ(st->GetCurrentTerm(), 1001);
  auto qpoa = Make("a", R"({"period":3000,"block_num":10,"init_proposer":{"address":["a"]},)"
                        R"("bft_config":{},"version":"2"})");
  ASSERT_NE(qpoa, nullptr);
  EXPECT_EQ((*qpoa->GetConsensusStatus())->GetConsensusName(), "qpoa");
  EXPECT_EQ((*qpoa->GetConsensusStatus())->GetVersion(), 2);
  EXPECT_EQ(qpoa->election()->bucket(), "$qpoa");
  EXPECT_EQ(qpoa->election()->key(), "2_validates");
}

TEST_F(QpoaTest, CompeteMasterNeverEvaluatesTheSlotOfCreation) {
  auto k = Make("b", kPoa);
  ASSERT_NE(k, nullptr);
  // Created 100 ms into slot s, led by a: the first decision is for slot s + 1.
  auto r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_GE(now_ms_, (1000 * 90000 / kPeriod + 1) * kPeriod);
  for (int64_t s : sleeps_) EXPECT_LE(s, 1000);
  EXPECT_FALSE(r->is_miner);  // slot s + 1 is still a's turn
  EXPECT_EQ(k->election()->miner(), "a");
  // b's turn starts 30 s into the cycle; its tip was produced by another node: need sync.
  now_ms_ = 1000 * 90000 + 30000;
  ledger_->Set(3, "a", 0);
  r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_miner);
  EXPECT_TRUE(r->need_sync);
  ledger_->Set(3, "b", 0);
  now_ms_ += kPeriod;
  r = k->CompeteMaster(4);
  EXPECT_TRUE(r->is_miner);
  EXPECT_FALSE(r->need_sync);
}

// The sync before a turn's first block brings the previous proposer's last block: the miner
// asks again at the greater height, and its slot is evaluated again instead of being lost. Once
// a block is begun, or for a height not above the one evaluated, the slot is not evaluated again.
TEST_F(QpoaTest, CompeteMasterEvaluatesTheSlotAgainAfterTheTipMoved) {
  auto k = Make("b", kPoa);
  ASSERT_NE(k, nullptr);
  now_ms_ = 1000 * 90000 + 30000;
  ledger_->Set(3, "a", 0);
  auto r = k->CompeteMaster(4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_miner);
  const int64_t slot_start = now_ms_;
  ledger_->Append("a");
  r = k->CompeteMaster(5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_miner);
  EXPECT_EQ(now_ms_, slot_start);  // the same slot, without sleeping
  ASSERT_TRUE(k->ProcessBeforeMiner(5, now_ms_ * kMs).ok());
  r = k->CompeteMaster(6);
  EXPECT_TRUE(r->is_miner);
  EXPECT_EQ(now_ms_, slot_start + kPeriod);  // a block was begun: the next slot
  r = k->CompeteMaster(6);
  EXPECT_EQ(now_ms_, slot_start + 2 * kPeriod);  // no greater height: the next slot
  // A follower's slot is never evaluated again.
  auto c = Make("c", kPoa);
  r = c->CompeteMaster(4);
  const int64_t follower_slot = now_ms_;
  r = c->CompeteMaster(5);
  EXPECT_FALSE(r->is_miner);
  EXPECT_EQ(now_ms_, follower_slot + kPeriod);
}

// A follower that asks again within an evaluated slot waits for the next one, unless another
// validator's proposal of the height it asks for comes in meanwhile: the proposer holds that
// block, to be pulled at once. Its own proposals and lower heights do not end the wait.
TEST_F(QpoaTest, AnotherValidatorsProposalEndsAFollowersWaitForTheSlot) {
  auto k = MakeReal(c_);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Start().ok());
  auto r = k->CompeteMaster(4);  // the slot after creation, a's
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_miner);
  struct Case {
    const char* what;
    std::shared_ptr<qaddress::Address> signer;
    int64_t view;
    bool ends;
  };
  const Case cases[] = {
      {"its own proposal", c_, 4, false},
      {"a lower height", a_, 3, false},
      {"the height asked for", a_, 4, true},
      {"a greater height", b_, 6, true},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const int64_t next_slot = (now_ms_ / kPeriod + 1) * kPeriod;
    during_sleep_ = [&] { Propose(*k, cs.signer, cs.view, "p" + std::to_string(++n)); };
    r = k->CompeteMaster(4);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->is_miner);
    EXPECT_EQ(during_sleep_, nullptr) << "the proposal came during the wait";
    if (cs.ends) {
      EXPECT_LT(now_ms_, next_slot);
    } else {
      EXPECT_EQ(now_ms_, next_slot);
    }
  }
  EXPECT_TRUE(k->Stop().ok());
}

// A leader whose tip has no certificate walks back over it, unless another validator has
// proposed a block above the tip: the tip's votes went to that block's proposer, and the
// leader syncs first. Once per tip, so a proposal whose block never comes costs one slot.
TEST_F(QpoaTest, ATipWithoutVotesIsNotWalkedBackWhileABlockAboveItIsProposed) {
  now_ms_ = 1000 * 90000 + 2600;  // near the end of a's slot: the wait for votes is short
  ledger_->Set(3, b_->address, (now_ms_ - kPeriod) * kMs);
  struct Case {
    const char* what;
    int64_t proposed;  // 0 for none
    bool defers;
  };
  const Case cases[] = {
      {"nothing proposed", 0, false},
      {"a proposal of the tip's height", 3, false},
      {"a proposal above the tip", 4, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto k = MakeReal(a_);
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(k->Start().ok());
    if (cs.proposed != 0) Propose(*k, c_, cs.proposed, "above");
    auto r = k->ProcessBeforeMiner(4, now_ms_ * kMs);
    EXPECT_EQ(r.status().Is(kErrSyncBeforeMining), cs.defers) << r.status().message();
    if (cs.defers) {
      r = k->ProcessBeforeMiner(4, now_ms_ * kMs);
      EXPECT_TRUE(r.ok()) << "the same tip again: " << r.status().message();
    } else {
      EXPECT_TRUE(r.ok()) << r.status().message();
    }
    EXPECT_TRUE(k->Stop().ok());
  }
}

TEST_F(QpoaTest, ReceivedBlockChecks) {
  auto k = Make("a", kPoa);
  ASSERT_NE(k, nullptr);
  qcontext::BaseCtx ctx(nullptr, log_, nullptr);
  const int64_t b_slot_ns = (1000 * 90000 + 30000) * kMs;  // b's turn
  struct Case {
    const char* what;
    std::string proposer;
    int64_t ts_ns;
    const ErrorCode* err;
  };
  const Case cases[] = {
      {"its leader", "b", b_slot_ns, nullptr},
      {"in another validator's slot", "a", b_slot_ns, &kMinerSelectErr},
      {"stamped two periods ahead", "b", b_slot_ns + 2 * kPeriod * kMs, &kErrFutureBlock},
      {"stamped before the epoch", "a", -5 * kMs, &kMinerSelectErr},
  };
  now_ms_ = b_slot_ns / kMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto blk = ledger_->Set(3, c.proposer, c.ts_ns);
    auto r = k->CheckMinerMatch(ctx, blk);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_TRUE(*r);
    } else {
      EXPECT_TRUE(r.status().Is(*c.err)) << r.status().message();
    }
  }
  EXPECT_EQ(kMinerSelectErr.text, std::string("Node isn't a miner, calculate error."));
  // One period ahead is still a clock difference honest nodes may have.
  auto blk = ledger_->Set(3, "b", b_slot_ns + kPeriod * kMs);
  EXPECT_TRUE(k->CheckMinerMatch(ctx, blk).ok());
}

// With chained BFT, a kind whose state machine could not be set up refuses to go on with it.
TEST_F(QpoaTest, MissingStateMachineFailsEveryBftPath) {
  auto k = Make("a", kQpoa, 50);  // the block before height 50 is not in the ledger
  ASSERT_NE(k, nullptr);
  EXPECT_FALSE(k->Start().ok());
  EXPECT_TRUE(log_->Saw("qpoaConsensus start init bft error"));
  qcontext::BaseCtx ctx(nullptr, log_, nullptr);
  now_ms_ = 1000 * 90000 + 30000;
  auto above = ledger_->Set(3, "b", now_ms_ * kMs);
  EXPECT_TRUE(k->ProcessBeforeMiner(4, 0).status().Is(kErrBftNotReady));
  EXPECT_TRUE(k->ProcessConfirmBlock(above).Is(kErrBftNotReady));
  // Height 3 is not above the start height 50: no certificate check.
  EXPECT_TRUE(k->CheckMinerMatch(ctx, above).ok());
  // Set up, the kind makes no block stamped in another validator's slot.
  auto k3 = Make("a", kQpoa, 1);
  ASSERT_TRUE(k3->Start().ok());
  EXPECT_TRUE(k3->ProcessBeforeMiner(4, now_ms_ * kMs).status().Is(kErrSlotPassed));  // b's
  EXPECT_TRUE(k3->ProcessBeforeMiner(4, 1000 * 90000 * kMs).ok());                    // a's
  ASSERT_TRUE(k3->Stop().ok());
  auto k2 = Make("a", kQpoa, 1);
  ASSERT_NE(k2, nullptr);
  // Not started: no state machine either.
  EXPECT_TRUE(k2->CheckMinerMatch(ctx, above).status().Is(kErrBftNotReady));
}

// The certificate check of a received block whose predecessor is missing never passes.
TEST_F(QpoaTest, CertificateCheckWithoutThePredecessorFails) {
  ledger_ = std::make_shared<TrunkLedger>(10);
  auto k = Make("a", kQpoa, 1);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Start().ok());
  ASSERT_NE(k->smr(), nullptr);
  qcontext::BaseCtx ctx(nullptr, log_, nullptr);
  now_ms_ = 1000 * 90000 + 30000;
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
  // With the predecessor held the certificate is checked, and this one has no signatures.
  auto held = ledger_->Set(3, "b", now_ms_ * kMs, common::MarshalConsensusStorage(st));
  auto r = k->CheckMinerMatch(ctx, held);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.status().Is(kErrNoPreBlock));
  EXPECT_TRUE(k->Stop().ok());
}

}  // namespace
}  // namespace qchain::consensus::qpoa
