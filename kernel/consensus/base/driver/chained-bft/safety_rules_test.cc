/*
 * Tests the quorum arithmetic, the pacemaker and the safety rules at their boundary values. The
 * arithmetic tests need no keys or tree. The RulesTest fixture builds real accounts, signatures
 * and a three-node tree, and its tests feed certificates made with Sign and Qc to one
 * DefaultSaftyRules object. Within a test the rounds carry over from one call to the next, so the
 * order of the statements matters.
 */
#include "kernel/consensus/base/driver/chained-bft/safety_rules.h"

#include <gtest/gtest.h>

#include "lib/crypto/client/registry.h"

namespace qchain::consensus::chainedbft {
namespace {

// Builds an account whose key, key text and address belong together, since the address is derived
// from the same public key. CheckVote below depends on that link when it pairs one account's key
// with another's address. The results are dereferenced without a check, so a failure here is a
// setup failure.
std::shared_ptr<qaddress::Address> Account(crypto::base::CryptoClient& c, const std::string& seed) {
  auto a = std::make_shared<qaddress::Address>();
  a->private_key = *c.GenerateKeyBySeed(seed + std::string(32, 's'));
  a->public_key = a->private_key.pub;
  a->public_key_str = *c.GetEcdsaPublicKeyJsonFormatStr(a->private_key);
  a->address = *c.GetAddressFromPublicKey(a->public_key);
  return a;
}

TEST(Threshold, SmallestPassingCount) {
  // total → smallest n of CalVotesThreshold(n, total).
  const int64_t smallest[] = {0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8};
  // Null dependencies are enough here, because CalVotesThreshold reads none of the members.
  DefaultSaftyRules rules(nullptr, nullptr, nullptr);
  for (int64_t total = 1; total <= 12; ++total) {
    SCOPED_TRACE(total);
    // The table is indexed by total, so entry 0 is only a filler. For total = 7, f = 2 and 5
    // voters are needed; the leader supplies one, leaving n = 4.
    const int64_t n = smallest[total];
    EXPECT_TRUE(rules.CalVotesThreshold(n, total));
    // Testing n and n - 1 pins the exact threshold. With one validator the leader alone is enough,
    // so there is no smaller count to try.
    if (n > 0) {
      EXPECT_FALSE(rules.CalVotesThreshold(n - 1, total));
    }
  }
  EXPECT_TRUE(rules.CalVotesThreshold(0, 0));
  // Totals of -2 and below are refused before any comparison, however many votes there are.
  EXPECT_FALSE(rules.CalVotesThreshold(100, -2));
  EXPECT_FALSE(rules.CalVotesThreshold(INT64_MAX, -5));
  EXPECT_TRUE(rules.CalVotesThreshold(INT64_MAX, 4));  // no overflow on the implicit vote
}

TEST(CountVoters, EachValidatorOnceTheLeaderToo) {
  const std::vector<std::string> vals = {"A", "B", "C", "D"};
  struct Case {
    std::vector<std::string> signers;
    std::string leader;
    int64_t voters;
    bool quorum;  // of 4 validators: 3 needed
  };
  // Every row uses the four validators above, where f = 1 and the quorum is 3.
  const Case cases[] = {
      {{"B", "C"}, "A", 3, true},        // two votes and the leader's implicit one
      {{"A", "B"}, "A", 2, false},       // the leader's own signature and its implicit vote
      {{"B", "B", "B"}, "A", 2, false},  // a repeated signature counts once
      {{"B", "X", "Y"}, "A", 2, false},  // non-validators count nothing
      {{"B", "C"}, "X", 2, false},       // a leader outside the set adds nothing
      {{"A", "B", "C", "D"}, "A", 4, true}, {{}, "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountVoters(c.signers, vals, c.leader), c.voters);
    EXPECT_EQ(QuorumReached(CountVoters(c.signers, vals, c.leader), 4), c.quorum);
  }
  // With f = 0 every validator is needed.
  EXPECT_FALSE(QuorumReached(CountVoters({"A"}, {"A", "B", "C"}, "A"), 3));
  // Here the leader C did not sign, so its implicit vote completes the 3 of 3.
  EXPECT_TRUE(QuorumReached(CountVoters({"A", "B"}, {"A", "B", "C"}, "C"), 3));
}

// Starting at 12, a certificate at view 9 proposes 10 and changes nothing, yet the call still
// returns true. View 20 then moves the pacemaker to 21.
TEST(Pacemaker, OnlyGrows) {
  DefaultPaceMaker pm(12);
  QuorumCert qc;
  qc.vote_info.proposal_view = 9;
  auto r = pm.AdvanceView(&qc);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(pm.GetCurrentView(), 12);
  qc.vote_info.proposal_view = 20;
  EXPECT_TRUE(*pm.AdvanceView(&qc));
  EXPECT_EQ(pm.GetCurrentView(), 21);
  EXPECT_TRUE(pm.AdvanceView(nullptr).status().Is(kErrNilQC));
  // Adding 1 to the largest view saturates, so the pacemaker stays at the maximum and does not
  // wrap to a negative view.
  qc.vote_info.proposal_view = INT64_MAX;
  EXPECT_TRUE(*pm.AdvanceView(&qc));
  EXPECT_EQ(pm.GetCurrentView(), INT64_MAX);
}

// Shared setup: accounts 0 to 3 are the validators, and account 4, "out", has a working key but is
// not in the set. Both rounds start at 0 in each test, since the fixture is built anew.
class RulesTest : public ::testing::Test {
 protected:
  RulesTest() : client_(*crypto::client::CreateCryptoClient("default")) {
    for (const char* s : {"v0", "v1", "v2", "v3", "out"}) accounts_.push_back(Account(*client_, s));
    for (int i = 0; i < 4; ++i) validators_.push_back(accounts_[i]->address);
    crypto_ = std::make_unique<CBFTCrypto>(accounts_[0], client_);
    // Tree: genesis g(0) → a(1) → b(2); root g.
    tree_ = std::make_shared<QCPendingTree>(
        NewProposalNode(NewQuorumCert({"g", 0, "", 0}, std::nullopt, {})), nullptr);
    (void)tree_->UpdateQcStatus(NewProposalNode(NewQuorumCert({"a", 1, "g", 0}, {}, {})));
    (void)tree_->UpdateQcStatus(NewProposalNode(NewQuorumCert({"b", 2, "a", 1}, {}, {})));
    rules_ = std::make_unique<DefaultSaftyRules>(crypto_.get(), tree_, nullptr);
  }
  // Signs with the key of account `who`, whichever account the rules' own crypto object holds.
  QuorumCertSign Sign(int who, const std::string& bytes) {
    return *CBFTCrypto(accounts_[who], client_).SignVoteMsg(bytes);
  }
  // The parent id is always "p", which is harmless here: the rules read a certificate's own id and
  // the two views, not its parent id.
  std::shared_ptr<QuorumCert> Qc(const std::string& id, int64_t view, int64_t parent_view,
                                 std::vector<QuorumCertSign> signs) {
    return NewQuorumCert({id, view, "p", parent_view}, std::nullopt, std::move(signs));
  }

  std::shared_ptr<crypto::base::CryptoClient> client_;
  std::vector<std::shared_ptr<qaddress::Address>> accounts_;
  std::vector<std::string> validators_;
  // rules_ keeps a raw pointer to this object. Members are destroyed in reverse order, so crypto_
  // must stay declared before rules_.
  std::unique_ptr<CBFTCrypto> crypto_;
  std::shared_ptr<QCPendingTree> tree_;
  std::unique_ptr<DefaultSaftyRules> rules_;
};

TEST_F(RulesTest, CheckVote) {
  const QuorumCertSign good = Sign(1, "b");
  QuorumCertSign forged = good;
  forged.set_sign(Sign(1, "other").sign());  // the validator's key, a signature over other bytes
  // The replaced address is a validator's, so this vote passes the membership check and fails only
  // when the key is compared with the address.
  QuorumCertSign mismatch = Sign(2, "b");
  mismatch.set_address(accounts_[1]->address);  // a key that derives to another address
  struct Case {
    std::vector<QuorumCertSign> signs;
    // Null means the vote is expected to pass.
    const ErrorCode* err;
  };
  const Case cases[] = {
      {{good}, nullptr},
      {{}, &kEmptyVoteSignErr},
      {{Sign(4, "b")}, &kInvalidVoteAddr},
      {{forged}, &kInvalidVoteSign},
      {{mismatch}, &kErrAddrNotMatchPk},
      {{good, Sign(4, "b")}, nullptr},  // only the first signature is examined
  };
  for (const Case& c : cases) {
    // View 2 and parent view 1 are well above the lower bound of -3 that fresh rounds give, so
    // only the signature decides the result.
    Status st = rules_->CheckVote(*Qc("b", 2, 1, c.signs), validators_);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_TRUE(st.Is(*c.err)) << st.message();
    }
  }
  // The message names the address derived from the key, account 2, not the address the vote
  // claims.
  EXPECT_EQ(rules_->CheckVote(*Qc("b", 2, 1, {mismatch}), validators_).message(),
            "VerifyVoteMsgSign error, addr not match pk: " + accounts_[2]->address);
}

TEST_F(RulesTest, VoteViewsBelowTheRounds) {
  QuorumCert parent;
  parent.vote_info.proposal_view = 9;
  // Raises the last vote round to 10, so the lowest vote view accepted becomes 10 - 3 = 7. The
  // preferred round is still 0, and parent views do not matter yet.
  ASSERT_TRUE(rules_->VoteProposal(10, parent));
  EXPECT_EQ(rules_->last_vote_round(), 10);
  EXPECT_TRUE(rules_->CheckVote(*Qc("x", 7, 6, {Sign(1, "x")}), validators_).ok());
  EXPECT_TRUE(rules_->CheckVote(*Qc("x", 6, 6, {Sign(1, "x")}), validators_).Is(kTooLowVoteView));
  rules_->UpdatePreferredRound(10);  // preferredRound 9
  EXPECT_EQ(rules_->preferred_round(), 9);
  // A lower view proposes 2, and the maximum keeps 9.
  rules_->UpdatePreferredRound(3);
  EXPECT_EQ(rules_->preferred_round(), 9);
  // With the preferred round at 9, the lowest parent view accepted is 6, and the next check fails
  // at 5.
  EXPECT_TRUE(rules_->CheckVote(*Qc("x", 9, 6, {Sign(1, "x")}), validators_).ok());
  EXPECT_TRUE(
      rules_->CheckVote(*Qc("x", 9, 5, {Sign(1, "x")}), validators_).Is(kTooLowVParentView));
  // The voting rule: 3 views of slack on both rounds.
  parent.vote_info.proposal_view = 5;
  EXPECT_FALSE(rules_->VoteProposal(10, parent));
  parent.vote_info.proposal_view = 6;
  // Both values sit exactly on their bounds, 7 for the view and 6 for the parent. The vote is
  // allowed, and the round stays at 10.
  EXPECT_TRUE(rules_->VoteProposal(7, parent));
  EXPECT_FALSE(rules_->VoteProposal(6, parent));
  EXPECT_EQ(rules_->last_vote_round(), 10);
  // The comparison is strict: 8 > 10 - 3 holds, 7 > 7 does not.
  EXPECT_TRUE(rules_->CheckPacemaker(8, 10));
  EXPECT_FALSE(rules_->CheckPacemaker(7, 10));
}

TEST_F(RulesTest, CheckProposalCountsDistinctValidators) {
  // The parent used below, "b", is in the tree and view 3 is recent enough, so the outcome depends
  // on the signatures and the validator set.
  auto proposal = Qc("c", 3, 2, {});
  const std::string leader = validators_[3];
  struct Case {
    const char* what;
    std::vector<QuorumCertSign> signs;
    std::vector<std::string> vals;
    std::string leader;
    const ErrorCode* err;
  };
  // With four validators 3 voters are needed. In the rows with an outsider its signature is
  // skipped, and the leader's implicit vote stands alone: enough for one validator, too few for
  // two. The bad signature is made by a validator over "x" instead of the parent id "b".
  const Case cases[] = {
      {"two votes and the leader", {Sign(0, "b"), Sign(1, "b")}, validators_, leader, nullptr},
      {"one vote and the leader", {Sign(0, "b")}, validators_, leader, &kNoEnoughVotes},
      {"a vote repeated", {Sign(0, "b"), Sign(0, "b")}, validators_, leader, &kNoEnoughVotes},
      {"the leader's own vote is its implicit one",
       {Sign(3, "b"), Sign(0, "b")},
       validators_,
       leader,
       &kNoEnoughVotes},
      {"outsiders with one validator", {Sign(4, "b")}, {validators_[3]}, leader, nullptr},
      {"outsiders with two validators",
       {Sign(4, "b")},
       {validators_[2], validators_[3]},
       leader,
       &kNoEnoughVotes},
      {"a bad signature", {Sign(0, "b"), Sign(1, "x")}, validators_, leader, &kInvalidVoteSign},
      {"no validators", {Sign(0, "b")}, {}, leader, &kEmptyValidators},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = rules_->CheckProposal(*proposal, *Qc("b", 2, 1, c.signs), c.vals, c.leader);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_TRUE(st.Is(*c.err)) << st.message();
    }
  }
  EXPECT_TRUE(
      rules_->CheckProposal(*proposal, *Qc("", 2, 1, {}), validators_, leader).Is(kEmptyParentQC));
}

TEST_F(RulesTest, CheckProposalWithParentOutsideTheTree) {
  // Root g: view 0, parent view 0. A missing parent is accepted for 0 < view ≤ 6.
  auto parent = Qc("missing", 5, 4, {Sign(0, "missing"), Sign(1, "missing")});
  // The parent carries two votes, and the leader makes 3 of 4, so the quorum is met and the tree
  // rule alone decides. View 6 is the last one allowed above a root at view 0.
  EXPECT_TRUE(rules_->CheckProposal(*Qc("z", 6, 5, {}), *parent, validators_, validators_[3]).ok());
  EXPECT_TRUE(rules_->CheckProposal(*Qc("z", 7, 5, {}), *parent, validators_, validators_[3])
                  .Is(kEmptyParentNode));
  // View 0 is not above the root's parent view of 0, so it is refused at the lower end.
  EXPECT_TRUE(rules_->CheckProposal(*Qc("z", 0, 5, {}), *parent, validators_, validators_[3])
                  .Is(kEmptyParentNode));
  QuorumCert p;
  p.vote_info.proposal_view = 20;
  // A last vote round of 20 makes 14 the lowest proposal view. View 13 also breaks the tree rule,
  // so the error shows that the round is checked first.
  ASSERT_TRUE(rules_->VoteProposal(20, p));
  EXPECT_TRUE(rules_->CheckProposal(*Qc("z", 13, 5, {}), *parent, validators_, validators_[3])
                  .Is(kTooLowProposalView));
}

}  // namespace
}  // namespace qchain::consensus::chainedbft
