#include "kernel/consensus/base/driver/chained-bft/smr.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kernel/consensus/base/driver/chained-bft/qc_json.h"
#include "kernel/consensus/base/driver/chained-bft/testing/member.h"
#include "kernel/network/p2p/message.h"

namespace qchain::consensus::chainedbft {
namespace {

using cbfttest::FakeBlock;
using cbfttest::FakeLedger;
using cbfttest::Member;
using network::p2p::QovarMessage;

constexpr char kChain[] = "qovar";

// Four validators v0..v3 on one shared trunk of block b0; leader of view h is v(h mod 4).
class SmrTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(4); }

  void Build(int n) {
    members_.clear();
    clock_ = std::make_shared<logvane::ManualClock>();
    net_ = std::make_unique<cbfttest::SimNet>(clock_);
    ledger_ = FakeLedger::Chain(0);
    election_ = std::make_shared<cbfttest::FuncElection>();
    for (int i = 0; i < n; ++i) {
      auto m = std::make_unique<Member>();
      m->account = cbfttest::Account("v" + std::to_string(i));
      validators_.push_back(m->address());
      members_.push_back(std::move(m));
    }
    outsider_ = cbfttest::Account("outsider");
    validators_.resize(static_cast<size_t>(n));
    auto vals = validators_;
    election_->validators = [vals](int64_t) { return vals; };
    election_->leader = [vals](int64_t v) { return vals[static_cast<size_t>(v) % vals.size()]; };
    for (auto& m : members_) {
      m->ledger = ledger_;
      m->ep = net_->AddNode(m->address());
      cbfttest::BuildMachine(
          *m, 1, election_, kChain, [] { return int64_t{42}; }, {}, true);
    }
  }

  // Block h on `parent`, proposed by the leader of h, in the shared ledger's trunk.
  std::shared_ptr<FakeBlock> Block(int64_t h, const std::string& parent,
                                   const std::string& proposer = "") {
    auto b = std::make_shared<FakeBlock>("b" + std::to_string(h), h, parent,
                                         proposer.empty() ? election_->leader(h) : proposer);
    ledger_->Add(b, true);
    return b;
  }
  Member& M(int i) { return *members_[static_cast<size_t>(i)]; }
  // Delivers everything in flight (and what that causes) and lets every machine handle it.
  size_t Run() {
    size_t n = 0;
    for (int round = 0; round < 100; ++round) {
      auto due = net_->TakeDue();
      if (due.empty()) break;
      for (auto& f : due) {
        net_->node(f.to)->Deliver(f.msg);
        n += members_[static_cast<size_t>(f.to)]->smr->ProcessQueued();
      }
    }
    return n;
  }

  std::shared_ptr<logvane::ManualClock> clock_;
  std::unique_ptr<cbfttest::SimNet> net_;
  std::shared_ptr<FakeLedger> ledger_;
  std::shared_ptr<cbfttest::FuncElection> election_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::string> validators_;
  std::shared_ptr<qaddress::Address> outsider_;
};

TEST_F(SmrTest, ProposalVotesReachTheNextLeader) {
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  for (int i : {0, 2, 3}) ASSERT_TRUE(M(i).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  Run();
  // Votes of v0, v1 (its proposal came back to it) and v3 reached v2, the leader of view 2.
  EXPECT_EQ(M(2).smr->StoredVotes("b1").size(), 3u);
  EXPECT_EQ(M(2).tree->GetHighQC()->in->GetProposalId(), "b1");
  EXPECT_TRUE(M(2).log->Saw("smr::handleReceivedVoteMsg::FULL VOTES!"));
  EXPECT_EQ(M(2).smr->GetCurrentView(), 2);
  // v2 carries b1's certificate in its block at height 2; peers accept it.
  auto r = M(2).smr->ResetProposerStatus(
      b1, [&](const std::string& id) { return ledger_->QueryBlockHeader(id); }, validators_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->walked_back);
  EXPECT_EQ(r->qc->GetProposalId(), "b1");
  EXPECT_EQ(r->qc->GetParentView(), 1);  // the high QC's own view, as stored in blocks
  auto b2 = Block(2, "b1");
  for (int i : {0, 1, 3}) EXPECT_TRUE(M(i).smr->CheckProposal(b2, r->qc, validators_).ok());
  // The same certificate carried by a block of another proposer, v1, who also signed it, counts
  // one voter less.
  auto b2x = std::make_shared<FakeBlock>("b2x", 2, "b1", validators_[1]);
  auto two =
      NewQuorumCert(r->qc->vote_info, std::nullopt, {r->qc->sign_infos[0], r->qc->sign_infos[1]});
  bool v1_signed = two->sign_infos[0].address() == validators_[1] ||
                   two->sign_infos[1].address() == validators_[1];
  EXPECT_EQ(M(0).smr->CheckProposal(b2x, two, validators_).ok(), !v1_signed);
}

// The proposal comes back to its proposer from each of the three others; it votes once, as
// each of them does.
TEST_F(SmrTest, TheProposerVotesOnceForItsReturnedProposal) {
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  for (int i : {0, 2, 3}) ASSERT_TRUE(M(i).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  std::map<int, int> votes, returned;
  for (int round = 0; round < 100; ++round) {
    auto due = net_->TakeDue();
    if (due.empty()) break;
    for (auto& f : due) {
      if (f.msg->header().type() == QovarMessage::CHAINED_BFT_VOTE_MSG) ++votes[f.from];
      if (f.msg->header().type() == QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG && f.to == 1) {
        ++returned[f.from];
      }
      net_->node(f.to)->Deliver(f.msg);
      (void)members_[static_cast<size_t>(f.to)]->smr->ProcessQueued();
    }
  }
  EXPECT_EQ(returned, (std::map<int, int>{{0, 1}, {2, 1}, {3, 1}}));
  ASSERT_GT(votes[0], 0);
  EXPECT_EQ(votes[1], votes[0]);
  EXPECT_EQ(votes[3], votes[0]);
  EXPECT_EQ(M(2).smr->StoredVotes("b1").size(), 3u);
}

// A node that voted far ahead of its ledger (it sat on a side branch while the others went on)
// still takes the certified blocks in between; a proposal message that old is refused.
TEST_F(SmrTest, BlocksBelowTheVotedViewStillPassTheirCertificateCheck) {
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  for (int i : {0, 2, 3}) ASSERT_TRUE(M(i).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  Run();
  auto r = M(2).smr->ResetProposerStatus(
      b1, [&](const std::string& id) { return ledger_->QueryBlockHeader(id); }, validators_);
  ASSERT_TRUE(r.ok());
  auto b2 = Block(2, "b1");
  ASSERT_TRUE(M(0).rules->VoteProposal(30, *r->qc));
  ASSERT_EQ(M(0).rules->last_vote_round(), 30);
  EXPECT_TRUE(M(0).smr->CheckProposal(b2, r->qc, validators_).ok());
  auto proposal = NewQuorumCert({"b2", 2, "b1", 1}, std::nullopt, {});
  EXPECT_TRUE(M(0).rules->CheckProposal(*proposal, *r->qc, validators_, validators_[2])
                  .Is(kTooLowProposalView));
  // The signatures still count: too few fail however old the block.
  auto one = NewQuorumCert(r->qc->vote_info, std::nullopt, {r->qc->sign_infos[0]});
  EXPECT_TRUE(M(0).smr->CheckProposal(b2, one, validators_).Is(kNoEnoughVotes));
  // Nor does a valid certificate of another block pass for this one's parent.
  auto elsewhere = Block(2, "bx");
  EXPECT_TRUE(M(0).smr->CheckProposal(elsewhere, r->qc, validators_).Is(kErrJustifyNotParent));
}

TEST_F(SmrTest, TheNextLeaderWaitsABoundedTimeForVotesOnTheirWay) {
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  for (int i : {0, 2, 3}) ASSERT_TRUE(M(i).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  // The proposal delivered, the votes it caused still in flight: the wait ends at its bound,
  // uncertified.
  for (auto& f : net_->TakeDue()) {
    net_->node(f.to)->Deliver(f.msg);
    members_[static_cast<size_t>(f.to)]->smr->ProcessQueued();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(M(2).smr->AwaitCertified("b1", validators_, std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // A block whose proposal it never saw: no wait at all.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(M(2).smr->AwaitCertified("zz", validators_, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Votes arriving meanwhile end the wait as soon as they make a quorum.
  std::thread deliver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Run();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(M(2).smr->AwaitCertified("b1", validators_, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  deliver.join();
  auto r = M(2).smr->ResetProposerStatus(
      b1, [&](const std::string& id) { return ledger_->QueryBlockHeader(id); }, validators_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->walked_back);
}

// The followers vote as soon as the proposal reaches them; their votes can reach the next
// leader before the proposal does. They are held and counted once it comes in.
TEST_F(SmrTest, VotesThatOvertakeTheirProposalStillCount) {
  auto b1 = Block(1, "b0");
  net_->set_policy([](int, int to, const QovarMessage& m) {
    const bool late = to == 2 && m.header().type() == QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG;
    return std::vector<int64_t>{late ? 5 : 0};
  });
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  for (int i : {0, 2, 3}) ASSERT_TRUE(M(i).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  Run();
  EXPECT_TRUE(M(2).smr->StoredVotes("b1").empty()) << "the proposal has not come in";
  net_->set_now(5);
  Run();
  EXPECT_EQ(M(2).smr->StoredVotes("b1").size(), 3u);
  EXPECT_EQ(M(2).tree->GetHighQC()->in->GetProposalId(), "b1");
}

TEST_F(SmrTest, DuplicateVoteChangesNothing) {
  auto b1 = Block(1, "b0");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        M(i).smr->KeepUpWithBlock(b1, nullptr, i == 1 ? validators_ : std::vector<std::string>{})
            .ok());
  }
  net_->set_policy([](int, int, const QovarMessage& m) {
    // Votes arrive twice, the second copy as a fresh envelope would.
    return m.header().type() == QovarMessage::CHAINED_BFT_VOTE_MSG ? std::vector<int64_t>{0, 5}
                                                                   : std::vector<int64_t>{0};
  });
  Run();
  clock_->Advance(std::chrono::seconds(10));  // past the dispatcher's memory of handled keys
  net_->set_now(10);
  Run();
  EXPECT_EQ(M(2).smr->StoredVotes("b1").size(), 3u);
}

TEST_F(SmrTest, SameProposalTwiceAndEmptyList) {
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(1).smr->ProcessProposal(1, "b1", "b0", validators_).ok());
  const uint64_t posted = net_->posted();
  EXPECT_TRUE(M(1).smr->ProcessProposal(1, "b1", "b0", validators_).Is(kErrSameProposalNotify));
  EXPECT_EQ(net_->posted(), posted);
  EXPECT_TRUE(M(1).smr->ProcessProposal(1, "b1", "b0", {}).Is(kErrEmptyTarget));
  // KeepUpWithBlock ignores the repeat and still inserts and advances.
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  EXPECT_NE(M(1).tree->DFSQueryNode("b1"), nullptr);
  // A node fed without validators sends nothing.
  const uint64_t before = net_->posted();
  ASSERT_TRUE(M(3).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  EXPECT_EQ(net_->posted(), before);
}

TEST_F(SmrTest, SoleValidatorCertifiesAtOnce) {
  validators_.clear();
  Build(1);
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(0).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  EXPECT_EQ(M(0).smr->StoredVotes("b1").size(), 1u);
  EXPECT_EQ(M(0).tree->GetHighQC()->in->GetProposalId(), "b1");
  EXPECT_EQ(M(0).smr->GetCurrentView(), 2);
  auto r = M(0).smr->ResetProposerStatus(
      b1, [&](const std::string& id) { return ledger_->QueryBlockHeader(id); }, validators_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->walked_back);
}

// A signed proposal from a non-validator, or from a validator that did not propose the block
// the ledger holds under that id, is dropped before anything records it.
TEST_F(SmrTest, ProposalOfAnUnentitledSignerIsDroppedUnrecorded) {
  auto b1 = Block(1, "b0");  // proposed by v1
  struct Case {
    const char* what;
    std::shared_ptr<qaddress::Address> signer;
    const char* log;
  };
  const Case cases[] = {
      {"non-validator", outsider_, "smr::handleReceivedProposal proposer is not a validator"},
      {"validator, not the block's proposer", M(3).account,
       "smr::handleReceivedProposal proposer is not the block's proposer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBFTCrypto signer(c.signer, cbfttest::Client());
    chainedBftPb::ProposalMsg p;
    p.set_proposalview(1);
    p.set_proposalid("b1");
    p.set_timestamp(7);
    p.set_justifyqc(MarshalQC(*M(0).tree->GetGenesisQC()->in, std::nullopt));
    ASSERT_TRUE(signer.SignProposalMsg(&p).ok());
    auto env = network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &p,
                                        {network::p2p::WithBCName(kChain)});
    const size_t before = M(0).smr->LocalProposalCount();
    M(0).smr->HandleReceivedMsg(env);
    EXPECT_EQ(M(0).smr->LocalProposalCount(), before);
    EXPECT_EQ(M(0).tree->DFSQueryNode("b1"), nullptr);
    EXPECT_EQ(net_->in_flight(), 0u);  // no vote
    EXPECT_TRUE(M(0).log->Saw(c.log));
  }
}

TEST_F(SmrTest, ForgedOrTamperedProposalIsDropped) {
  Block(1, "b0");
  CBFTCrypto signer(M(1).account, cbfttest::Client());
  chainedBftPb::ProposalMsg p;
  p.set_proposalview(1);
  p.set_proposalid("b1");
  p.set_justifyqc(MarshalQC(*M(0).tree->GetGenesisQC()->in, std::nullopt));
  ASSERT_TRUE(signer.SignProposalMsg(&p).ok());
  chainedBftPb::ProposalMsg tampered = p;
  tampered.set_timestamp(99);  // the signature covers the timestamp
  chainedBftPb::ProposalMsg unsigned_msg = p;
  unsigned_msg.clear_sign();
  for (const auto* m : {&tampered, &unsigned_msg}) {
    auto env = network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, m,
                                        {network::p2p::WithBCName(kChain)});
    M(0).smr->HandleReceivedMsg(env);
  }
  EXPECT_EQ(M(0).smr->LocalProposalCount(), 1u);  // the root only
}

TEST_F(SmrTest, ProposalTooFarAheadOfTheLedger) {
  // ledgerState is 0: view 3 goes on, view 4 is dropped.
  for (int64_t view : {4, 3}) {
    Block(view, "b" + std::to_string(view - 1));
    CBFTCrypto signer(cbfttest::Account("v" + std::to_string(view % 4)), cbfttest::Client());
    chainedBftPb::ProposalMsg p;
    p.set_proposalview(view);
    p.set_proposalid("b" + std::to_string(view));
    p.set_justifyqc(MarshalQC(*M(0).tree->GetGenesisQC()->in, std::nullopt));
    ASSERT_TRUE(signer.SignProposalMsg(&p).ok());
    M(0).log->Clear();
    M(0).smr->HandleReceivedMsg(network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG,
                                                         &p, {network::p2p::WithBCName(kChain)}));
    EXPECT_EQ(M(0).log->Saw("smr::handleReceivedProposal::local ledger hasn't been updated."),
              view == 4);
  }
}

TEST_F(SmrTest, OtherChainsAndUnknownTypes) {
  chainedBftPb::ProposalMsg p;
  M(0).smr->HandleReceivedMsg(network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG,
                                                       &p, {network::p2p::WithBCName("other")}));
  EXPECT_TRUE(M(0).log->Lines().empty());
  M(0).smr->HandleReceivedMsg(network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_VIEW_MSG, &p,
                                                       {network::p2p::WithBCName(kChain)}));
  EXPECT_TRUE(M(0).log->Saw("smr::handleReceivedMsg receive unknow type msg"));
  // Garbage bodies are refused with a log line.
  auto env = network::p2p::NewMessage(QovarMessage::CHAINED_BFT_VOTE_MSG, &p,
                                      {network::p2p::WithBCName(kChain)});
  env->mutable_data()->set_msginfo("\xff\xff garbage");
  M(0).smr->HandleReceivedMsg(env);
  EXPECT_TRUE(M(0).log->Saw("smr::handleReceivedVoteMsg Unmarshal msg error"));
}

// A vote is counted against the validators of the view the tree holds for its proposal; a
// vote claiming another view is refused.
TEST_F(SmrTest, VoteClaimingAnotherViewIsRefused) {
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  ASSERT_TRUE(M(2).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  net_->set_policy([](int, int, const QovarMessage& m) {
    return m.header().type() == QovarMessage::CHAINED_BFT_VOTE_MSG ? std::vector<int64_t>{}
                                                                   : std::vector<int64_t>{0};
  });
  Run();  // v2 now knows the proposal; the votes are lost
  M(2).log->Clear();
  CBFTCrypto voter(M(0).account, cbfttest::Client());
  for (int64_t claim : {7, 1}) {
    chainedBftPb::VoteMsg v;
    v.set_voteinfo(MarshalVoteInfo({"b1", claim, "b0", 0}));
    v.set_ledgercommitinfo(MarshalLedgerCommitInfo(LedgerCommitInfo{"", "b1"}));
    *v.add_signature() = *voter.SignVoteMsg("b1");
    M(2).smr->HandleReceivedMsg(network::p2p::NewMessage(QovarMessage::CHAINED_BFT_VOTE_MSG, &v,
                                                         {network::p2p::WithBCName(kChain)}));
    auto stored = M(2).smr->StoredVotes("b1");
    bool has_v0 = false;
    for (const auto& s : stored) has_v0 = has_v0 || s.address() == validators_[0];
    EXPECT_EQ(has_v0, claim == 1) << claim;
  }
}

// A vote for a proposal not come in is not stored but held, within bounds: votes of more than
// a few KiB are not held, and the oldest held give way to new ones.
TEST_F(SmrTest, VoteForUnknownProposalIsHeldWithinBounds) {
  CBFTCrypto voter(M(0).account, cbfttest::Client());
  auto vote = [&](const std::string& id, size_t padding) {
    chainedBftPb::VoteMsg v;
    v.set_voteinfo(MarshalVoteInfo({id, 1, "b0", 0}));
    v.set_ledgercommitinfo(MarshalLedgerCommitInfo(std::nullopt));
    *v.add_signature() = *voter.SignVoteMsg(id);
    std::string junk(padding, '\0');  // bytes that do not compress
    uint32_t x = 12345;
    for (char& c : junk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    if (padding > 0) v.add_signature()->set_sign(junk);
    M(2).smr->HandleReceivedMsg(network::p2p::NewMessage(QovarMessage::CHAINED_BFT_VOTE_MSG, &v,
                                                         {network::p2p::WithBCName(kChain)}));
  };
  vote("zz", 0);
  EXPECT_TRUE(M(2).smr->StoredVotes("zz").empty());
  EXPECT_EQ(M(2).smr->HeldVoteCount(), 1u);
  vote("big", kMaxEarlyVoteBytes);
  EXPECT_EQ(M(2).smr->HeldVoteCount(), 1u) << "a vote too large to hold";
  for (size_t i = 0; i < kMaxEarlyVotes + 10; ++i) vote("v" + std::to_string(i), 0);
  EXPECT_EQ(M(2).smr->HeldVoteCount(), kMaxEarlyVotes);
}

// Feeding a long chain keeps the tree and both maps to a few entries above the root.
TEST_F(SmrTest, CommitForgetsWhatLiesBelowTheRoot) {
  std::string parent = "b0";
  auto lookup = [&](const std::string& id) { return ledger_->QueryBlockHeader(id); };
  for (int64_t h = 1; h <= 30; ++h) {
    SCOPED_TRACE(h);
    const size_t proposer = static_cast<size_t>(h % 4);
    std::shared_ptr<const QuorumCertInterface> justify;
    if (h > 1) {
      auto r = M(static_cast<int>(proposer))
                   .smr->ResetProposerStatus(ledger_->GetTipBlock(), lookup, validators_);
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_FALSE(r->walked_back);
      justify = r->qc;
    }
    auto b = Block(h, parent);
    for (size_t i = 0; i < 4; ++i) {
      Status st = members_[i]->smr->KeepUpWithBlock(
          b, justify, i == proposer ? validators_ : std::vector<std::string>{});
      ASSERT_TRUE(st.ok()) << st.message();
    }
    Run();
    parent = b->GetBlockid();
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const int64_t root_view = M(i).tree->GetRootQC()->in->GetProposalView();
    EXPECT_GE(root_view, 20);
    EXPECT_LE(M(i).tree->Size(), 8u);
    EXPECT_LE(M(i).smr->LocalProposalCount(), 8u);
    EXPECT_LE(M(i).smr->VoteMapCount(), 8u);
  }
}

TEST_F(SmrTest, ResetWalksToTheNearestCertifiedAncestor) {
  auto lookup = [&](const std::string& id) { return ledger_->QueryBlockHeader(id); };
  auto b1 = Block(1, "b0");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        M(i).smr->KeepUpWithBlock(b1, nullptr, i == 1 ? validators_ : std::vector<std::string>{})
            .ok());
  }
  Run();  // v2 holds b1's certificate
  auto b2 = Block(2, "b1");
  ASSERT_TRUE(M(2).smr->KeepUpWithBlock(b2, nullptr, {}).ok());  // no proposal: nobody votes
  auto r = M(2).smr->ResetProposerStatus(b2, lookup, validators_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->walked_back);
  EXPECT_EQ(r->qc->GetProposalId(), "b1");
  EXPECT_EQ(M(2).tree->GetHighQC()->in->GetProposalId(), "b1");
  // A node without any certificate walks to the root.
  auto r3 = M(3).smr->ResetProposerStatus(b1, lookup, validators_);
  ASSERT_TRUE(r3.ok());
  EXPECT_TRUE(r3->walked_back);
  EXPECT_EQ(r3->qc->GetProposalId(), "b0");
  // A lookup error ends the walk.
  auto bad = M(3).smr->ResetProposerStatus(
      b1,
      [](const std::string&) -> Result<std::shared_ptr<BlockInterface>> {
        return Status::Error("gone");
      },
      validators_);
  EXPECT_TRUE(bad.status().Is(kErrEmptyTarget));
}

// The next leader's own signature among the votes it holds is its implicit vote, not one more:
// it does not carry a certificate its peers would refuse.
TEST_F(SmrTest, OwnSignatureAmongCollectedVotesCountsOnce) {
  auto lookup = [&](const std::string& id) { return ledger_->QueryBlockHeader(id); };
  auto b1 = Block(1, "b0");
  ASSERT_TRUE(M(2).smr->KeepUpWithBlock(b1, nullptr, {}).ok());
  auto sig = [&](int who) {
    return *CBFTCrypto(M(who).account, cbfttest::Client()).SignVoteMsg("b1");
  };
  struct Case {
    std::vector<int> signers;
    bool certified;
  };
  const Case cases[] = {
      {{2, 0}, false},  // its own signature and one vote: two voters of four
      {{0, 3}, true},   // two votes and the leader: three
      {{2, 0, 3}, true},
  };
  for (const Case& c : cases) {
    std::vector<QuorumCertSign> signs;
    for (int who : c.signers) signs.push_back(sig(who));
    M(2).smr->LoadVotes("b1", signs);
    auto r = M(2).smr->ResetProposerStatus(b1, lookup, validators_);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->qc->GetProposalId(), c.certified ? "b1" : "b0") << c.signers.size();
    if (c.certified) {
      for (int i : {0, 1, 3}) {
        EXPECT_TRUE(
            M(i).smr->CheckProposal(Block(2, "b1", validators_[2]), r->qc, validators_).ok());
      }
    }
  }
}

TEST_F(SmrTest, LoadVotesAndAppendSigns) {
  QuorumCertSign a, b, c;
  a.set_address("A");
  b.set_address("B");
  c.set_address("C");
  M(0).smr->LoadVotes("b0", {a, b});
  M(0).smr->LoadVotes("b0", {});  // an empty list leaves the entry
  EXPECT_EQ(M(0).smr->StoredVotes("b0").size(), 2u);
  auto b1 = Block(1, "b0");
  auto justify = NewQuorumCert({"b0", 0, "", 0}, std::nullopt, {b, c});
  ASSERT_TRUE(M(0).smr->KeepUpWithBlock(b1, justify, {}).ok());
  auto stored = M(0).smr->StoredVotes("b0");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].address(), "A");
  EXPECT_EQ(stored[1].address(), "B");
  EXPECT_EQ(stored[2].address(), "C");
}

// The loop task handles what the network queues, and Stop unsubscribes and ends it.
TEST_F(SmrTest, LoopRunsAndStops) {
  auto b1 = Block(1, "b0");
  M(0).smr->Start();
  ASSERT_TRUE(M(1).smr->KeepUpWithBlock(b1, nullptr, validators_).ok());
  for (auto& f : net_->TakeDue()) {
    if (f.to == 0) net_->node(0)->Deliver(f.msg);
  }
  for (int i = 0; i < 500 && M(0).smr->LocalProposalCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(M(0).smr->LocalProposalCount(), 2u);
  M(0).smr->Stop();
  // What was queued before the stop and not yet handled (a slow machine) is left aside.
  (void)M(0).smr->ProcessQueued();
  // Unsubscribed: a delivery reaches no queue.
  chainedBftPb::ProposalMsg p;
  net_->node(0)->Deliver(network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &p,
                                                  {network::p2p::WithBCName(kChain)}));
  EXPECT_EQ(M(0).smr->ProcessQueued(), 0u);
}

}  // namespace
}  // namespace qchain::consensus::chainedbft
