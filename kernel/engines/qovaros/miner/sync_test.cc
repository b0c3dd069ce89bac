// The synchroniser's pure parts: the plurality over header replies and the fault caches.
#include "kernel/engines/qovaros/miner/sync.h"

#include <gtest/gtest.h>

#include "kernel/engines/qovaros/qpb/qpb.pb.h"

namespace qchain::qovaros::miner {
namespace {

using network::p2p::MessagePtr;
using protos::QovarMessage;
namespace p2p = network::p2p;

// A header reply listing blocks by id ("A1" is block A at the first position).
MessagePtr Reply(std::vector<std::string> ids,
                 QovarMessage::ErrorType type = QovarMessage::SUCCESS) {
  protos::GetBlockHeaderResponse r;
  for (auto& id : ids) r.add_blocks()->set_blockid(id);
  return p2p::NewMessage(QovarMessage::GET_BLOCKS_HEADERS_RES, &r, {p2p::WithErrorType(type)});
}

std::vector<std::string> Ids(const std::vector<BlockPtr>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b->blockid());
  return out;
}

TEST(QuorumBlocksTest, ChoosesEachPositionByPlurality) {
  // The header still says SUCCESS and only the packed body is spoilt, so it is the failed decode
  // alone that has to keep X1 out of the vote.
  auto garbled = Reply({"X1"});
  garbled->mutable_data()->set_msginfo("not snappy");
  // Plays the part of the header check: an id that begins with Z counts as a block that fails
  // verification.
  const auto no_bad = [](const qldgpb::InternalBlock& b) { return b.blockid()[0] != 'Z'; };
  std::vector<MessagePtr> eight;
  // Eight replies, a1 to h1, with one vote each: nothing but the order of the replies can decide
  // between them.
  for (char c = 'a'; c < 'i'; ++c) eight.push_back(Reply({std::string(1, c) + "1"}));
  struct Case {
    const char* what;
    std::vector<MessagePtr> replies;
    int64_t n;
    BlockCheck check;
    std::vector<std::string> want;
  } cases[] = {
      {"two of three, then the first seen of a tie",
       {Reply({"A1", "A2"}), Reply({"A1", "B2"}), Reply({"C1"})},
       2,
       nullptr,
       {"A1", "A2"}},
      {"a position nobody fills ends the choice",
       {Reply({"A1"}), Reply({"B1"})},
       3,
       nullptr,
       {"A1"}},
      {"replies with an error type do not vote",
       {Reply({"X1", "X2"}, QovarMessage::UNKNOW_ERROR), Reply({"X1", "X2"}, QovarMessage::NONE),
        Reply({"A1"})},
       2,
       nullptr,
       {"A1"}},
      {"undecodable and empty replies do not vote",
       {garbled, Reply({}), Reply({"A1"})},
       1,
       nullptr,
       {"A1"}},
      {"one unverified block discredits its whole reply",
       {Reply({"A1", "Z2"}), Reply({"A1", "Z2"}), Reply({"A1", "A2"})},
       2,
       no_bad,
       {"A1", "A2"}},
      {"outnumbering forgeries count for nothing",
       {Reply({"Z1"}), Reply({"Z1"}), Reply({"A1"})},
       1,
       no_bad,
       {"A1"}},
      {"only forgeries: nothing", {Reply({"Z1"})}, 1, no_bad, {}},
      {"eight-way tie: the first seen", eight, 1, nullptr, {"a1"}},
      {"no position asked", {Reply({"A1"})}, 0, nullptr, {}},
  };
  // Each case passes a null logger, and a null `check` lets every block vote. In the first case A1
  // wins position 0 by two votes to one; at position 1, A2 and B2 have one vote each, and A2 wins
  // because its reply comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(QuorumBlocks(c.replies, c.n, c.check, nullptr)), c.want) << c.what;
  }
}

TEST(FaultCachesTest, TipsStaySuspectAMinuteAndCountsLiveTenSecondsFromTheFirstFault) {
  // Time moves only through Advance, so the tests below land exactly on the expiry instants
  // instead of near them.
  auto clock = std::make_shared<logvane::ManualClock>(logvane::TimePoint{} + std::chrono::hours(1));
  FaultCaches f(clock);
  f.MarkTip("tip", "p1");
  clock->Advance(std::chrono::seconds(59));
  ASSERT_NE(f.SuspectTip("tip"), nullptr);
  EXPECT_EQ(*f.SuspectTip("tip"), "p1");
  // Now exactly 60 seconds after the mark: an entry is already stale at its expiry instant, not
  // just after it.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.SuspectTip("tip"), nullptr);

  EXPECT_EQ(f.Faults("p1"), 0);
  EXPECT_EQ(f.CountFault("p1"), 1);
  clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(f.CountFault("p1"), 2);  // keeps the first fault's expiry
  EXPECT_EQ(f.Faults("p1"), 2);
  // Ten seconds after the first fault but only one after the second. Had the second fault renewed
  // the expiry, the count would still be 2 here.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.Faults("p1"), 0);
  EXPECT_EQ(f.CountFault("p1"), 1);  // a new series

  // Expired entries are purged, not only hidden.
  clock->Advance(std::chrono::minutes(4));
  // By now 310 seconds have passed since the caches were built (59 + 1 + 9 + 1 + 240), beyond the
  // 180 seconds set for the first purge.
  f.MarkTip("other", "p2");
  EXPECT_EQ(f.SuspectTip("tip"), nullptr);
}

// The verdict hangs on the status code alone. The pair to keep apart is kErrVerifyBlockFromLedger,
// a verdict on the block, and kErrVerifyBlockLocal, a check that reached no verdict; mixing them
// up would hold a local read failure against an honest peer.
TEST(PeerAtFaultTest, OnlyTheBlocksOwnFaultsCountAgainstThePeer) {
  struct Case {
    const char* what;
    Status st;
    bool blame;
  } cases[] = {
      {"a block the ledger found invalid", Status(kErrVerifyBlockFromLedger), true},
      {"a proposer the consensus refuses", Status(kErrCheckMinerMatch), true},
      {"a downloaded transaction that is not its id", Status(kErrBadTxId), true},
      {"a peer that did not answer", Status(kErrBlockTxsNoResponse), true},
      {"a check that could not read our own ledger", Status(kErrVerifyBlockLocal), false},
      {"a confirmation our ledger could not write", Status(kErrLedgerConfirmBlock), false},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockSync::PeerAtFault(c.st), c.blame) << c.what;
}

}  // namespace
}  // namespace qchain::qovaros::miner
