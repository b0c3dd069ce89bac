/*
 * Checks the storage JSON, both certificate conversions, list comparison, slot pruning and the
 * proposal wake against fixed values. The round-trip test sends a certificate through both
 * conversions and the JSON between them, so a loss on the way shows. The wake cases share one
 * ProposalWake, and each relies on the previous Sleep having used up its view, so their order
 * matters.
 */
#include "kernel/consensus/base/common/common.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/utils/mutex.h"

namespace qchain::consensus::common {
namespace {

chainedbft::QuorumCertSign Sign(const std::string& addr, const std::string& key,
                                const std::string& sig) {
  chainedbft::QuorumCertSign s;
  s.set_address(addr);
  s.set_publickey(key);
  s.set_sign(sig);
  return s;
}

TEST(ConsensusStorageTest, WrittenInFixedOrderAndReadInAny) {
  ConsensusStorage s;
  EXPECT_EQ(MarshalConsensusStorage(s), "{}") << "all members empty";
  s.cur_term = 3;
  s.cur_block_num = 2;
  s.target_bits = 19;
  // The id holds non-text bytes, so the expected JSON shows it in Base64; type is unset and
  // therefore missing from the text.
  qldgpb::QuorumCert qc;
  qc.set_proposalid("\x01\x02");
  qc.set_viewnumber(7);
  s.justify = qc;
  const std::string text = MarshalConsensusStorage(s);
  EXPECT_EQ(text, R"({"justify":{"ProposalId":"AQI=","ViewNumber":7},"curTerm":3,"curBlockNum":2,)"
                  R"("targetBits":19})");

  // The block handle writes targetBits first and curTerm last.
  auto back = ParseOldQCStorage(R"({"targetBits":19,"justify":{"ProposalId":"AQI="},"curTerm":3})");
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->target_bits, 19);
  EXPECT_EQ(back->cur_term, 3);
  ASSERT_TRUE(back->justify.has_value());
  EXPECT_EQ(back->justify->proposalid(), "\x01\x02");

  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"not json", "not JSON"},
      {R"({"targetBits":4294967296})", "targetBits beyond 32 bits"},
      {R"({"curTerm":"3"})", "a term given as a string"},
      {R"({"justify":{"ProposalId":"**"}})", "bad Base64 in the justify"},
  };
  // The 4294967296 case would read as 0 if the value were cut to 32 bits without a range check.
  for (const auto& b : bad) EXPECT_FALSE(ParseOldQCStorage(b.text).ok()) << b.why;
}

// Signers are listed b before a, so sorting anywhere on the way would fail the checks at the end.
TEST(QuorumCertTest, RoundTripKeepsVoteAndSignaturesInOrder) {
  chainedbft::QuorumCert qc;
  qc.vote_info = {"prop", 12, "parent", 11};
  // Set so that its absence after the trip shows the ledger form drops it.
  qc.ledger_commit_info = chainedbft::LedgerCommitInfo{"state", "hash"};
  qc.sign_infos = {Sign("b", "kb", "sb"), Sign("a", "ka", "sa")};
  auto old = NewToOldQC(qc);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->type(), 0);
  ConsensusStorage s;
  s.justify = *old;
  auto back = OldQCToNew(MarshalConsensusStorage(s));
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ((*back)->GetProposalId(), "prop");
  EXPECT_EQ((*back)->GetProposalView(), 12);
  EXPECT_EQ((*back)->GetParentProposalId(), "parent");
  EXPECT_EQ((*back)->GetParentView(), 11);
  EXPECT_FALSE((*back)->ledger_commit_info.has_value()) << "not carried by the ledger form";
  auto signs = (*back)->GetSignsInfo();
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0].address(), "b");
  EXPECT_EQ(signs[1].sign(), "sa");
}

TEST(QuorumCertTest, EdgeCases) {
  chainedbft::QuorumCert orphan;
  // An empty parent id and view 0 are protobuf defaults, which serialize to no bytes at all.
  orphan.vote_info = {"p", 1, "", 0};
  auto old = NewToOldQC(orphan);
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->proposalmsg().empty()) << "no parent gives an empty ProposalMsg";

  auto no_parent = OldQCToNew(R"({"justify":{"ProposalId":"cA==","ViewNumber":5}})");
  ASSERT_TRUE(no_parent.ok());
  EXPECT_EQ((*no_parent)->GetParentProposalId(), "");
  EXPECT_EQ((*no_parent)->GetParentView(), 0);

  EXPECT_TRUE(OldQCToNew("{}").status().Is(kInvalidJustify));
  // Broken JSON must fail with a code of its own, so a caller can tell it from storage that merely
  // has no justify.
  EXPECT_FALSE(OldQCToNew("not json").ok());
  EXPECT_FALSE(OldQCToNew("not json").status().Is(kInvalidJustify));
  // ProposalMsg that is not a certificate encoding (a truncated varint field).
  EXPECT_FALSE(OldQCToNew(R"({"justify":{"ProposalMsg":"IP8="}})").ok());

  EXPECT_TRUE(OldSignToNew("not json").empty());
  EXPECT_TRUE(OldSignToNew(R"({"justify":{"ProposalId":"cA=="}})").empty());
}

TEST(AddressEqualTest, OrderMatters) {
  struct Case {
    std::vector<std::string> a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{"x", "y"}, {"x", "y"}, true},
      {{"x", "y"}, {"y", "x"}, false},  // swapped
      {{"x"}, {"x", "y"}, false},       // lengths differ
  };
  for (const auto& c : cases) EXPECT_EQ(AddressEqual(c.a, c.b), c.equal);
}

TEST(CleanProduceMapTest, PrunesOnlyAboveTheLimit) {
  const int64_t period = 3000;
  const int64_t now = 5000000 * period;  // slot 5000000
  std::map<int64_t, bool> m;
  // Keys run from 4998500 to 4999499, so some lie below the cut of 4999000 and would go if the
  // size were ignored.
  for (int64_t i = 0; i < kMaxMapSize; ++i) m[5000000 - 1500 + i] = true;
  CleanProduceMap(&m, period, now);
  EXPECT_EQ(m.size(), 1000u) << "exactly 1000 entries: nothing removed";

  m[5000000 - 1500 - 1] = true;  // 1001 entries
  CleanProduceMap(&m, period, now);
  // Slots up to 5000000 - 1000 go, the rest stay.
  EXPECT_EQ(m.begin()->first, 5000000 - 1000 + 1);
  // Of the 1001 entries, 4998499 to 4999000 go, which is 502, leaving 4999001 to 4999499.
  EXPECT_EQ(m.size(), 499u);
}

// A proposal of the height waited for ends the wait, at once when it came in before; a lower
// one does not; each proposal ends one wait; a stop is not a proposal.
TEST(ProposalWakeTest, AProposalOfTheHeightEndsOneWait) {
  using std::chrono::milliseconds;
  ProposalWake wake;
  std::stop_source never;
  int slept = 0;
  // Returns at once and counts its calls, so slept tells whether Sleep entered the wait at all.
  auto full = [&](const std::stop_token&) { ++slept; };
  wake.Proposed(4);
  EXPECT_TRUE(wake.Sleep(4, never.get_token(), full));
  EXPECT_EQ(slept, 0) << "the proposal came in before: no wait";
  EXPECT_FALSE(wake.Sleep(4, never.get_token(), full)) << "one proposal, one wait";
  EXPECT_EQ(slept, 1);
  // 3 is below 4, so the wait runs; that Sleep also clears the 3, leaving nothing for the next
  // case.
  wake.Proposed(3);
  EXPECT_FALSE(wake.Sleep(4, never.get_token(), full)) << "a proposal below the height";
  wake.Proposed(3);
  wake.Proposed(9);
  EXPECT_TRUE(wake.Sleep(5, never.get_token(), full)) << "the highest since the last wait";

  // During a real wait, from another thread: the wait ends long before its time.
  auto real = [](const std::stop_token& t) {
    (void)utils::SleepUnlessStopped(std::chrono::seconds(30), t);
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread proposer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    wake.Proposed(2);  // too low: the wait goes on
    std::this_thread::sleep_for(milliseconds(50));
    wake.Proposed(5);
  });
  // Holds for either thread order: a 5 arriving before Sleep starts is picked up by its first
  // check.
  EXPECT_TRUE(wake.Sleep(5, never.get_token(), real));
  proposer.join();
  // The sleep would last 30 seconds, so ending within 10 shows that it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  // The last Sleep used up view 5, so only the stop can end this one early, and that must answer
  // false.
  EXPECT_FALSE(wake.Sleep(5, stop.get_token(), real));
  stopper.join();
  // start still dates from before the first real wait, so the 20 seconds cover both.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace qchain::consensus::common
