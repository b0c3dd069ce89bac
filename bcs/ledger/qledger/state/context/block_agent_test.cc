/*
 * Checks the block agent over a block the test also holds, and the height notifier that wakes
 * threads waiting for a height. The agent tests change or read the block directly to show that
 * both sides see one object. The notifier tests join their threads before reading a final result,
 * and their outcome does not depend on whether the update or the wait comes first.
 */
#include "bcs/ledger/qledger/state/context/block_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bcs/ledger/qledger/state/context/height_notifier.h"

namespace qchain::state {
namespace {

TEST(BlockAgentTest, SetItemTakesOnlyTheNamedTypes) {
  auto blk = std::make_shared<qldgpb::InternalBlock>();
  blk->set_height(4);
  BlockAgent a(blk);
  struct Case {
    std::string item;
    std::any value;
    const ErrorCode* want;  // null: success
  } cases[] = {
      {"nonce", int32_t{7}, nullptr},
      {"nonce", int64_t{7}, &kErrNonceTypeNotMatch},  // 64-bit is another type
      {"blockid", std::string("id"), nullptr},
      {"blockid", 5, &kErrBlockidTypeNotMatch},
      {"sign", std::string("sig"), nullptr},
      {"sign", int32_t{1}, &kErrSignTypeNotMatch},
      {"height", int64_t{9}, &kErrItemNotSupportSet},
  };
  // The cases share one agent, so a refused value follows an accepted one for the same item; the
  // checks after the loop show that the accepted value stayed.
  for (const auto& c : cases) {
    Status st = a.SetItem(c.item, c.value);
    if (c.want) {
      EXPECT_TRUE(st.Is(*c.want)) << c.item << ": " << st.ToString();
    } else {
      EXPECT_TRUE(st.ok()) << c.item << ": " << st.ToString();
    }
  }
  EXPECT_EQ(blk->nonce(), 7);
  EXPECT_EQ(blk->blockid(), "id");
  EXPECT_EQ(blk->sign(), "sig");
  EXPECT_EQ(blk->height(), 4);
}

TEST(BlockAgentTest, ConsensusStorageLeavesOutZeroFields) {
  auto blk = std::make_shared<qldgpb::InternalBlock>();
  BlockAgent a(blk);
  EXPECT_EQ(*a.GetConsensusStorage(), "{}");
  // Set on the block, not through the agent, which shows that the agent shares it and keeps no
  // earlier JSON.
  blk->set_curterm(5);
  blk->set_curblocknum(7);  // never written
  EXPECT_EQ(*a.GetConsensusStorage(), R"({"curTerm":5})");
  blk->set_targetbits(3);
  // Two bytes, 01 02, take three Base64 digits and one pad, "AQI=".
  blk->mutable_justify()->set_proposalid("\x01\x02");
  blk->mutable_justify()->set_viewnumber(9);
  EXPECT_EQ(*a.GetConsensusStorage(),
            R"({"targetBits":3,"justify":{"ProposalId":"AQI=","ViewNumber":9},"curTerm":5})");
}

TEST(BlockAgentTest, TxIdsAndBlockId) {
  auto blk = std::make_shared<qldgpb::InternalBlock>();
  BlockAgent a(blk);
  EXPECT_TRUE(a.GetTxIDs().empty());
  blk->add_transactions()->set_txid("\xab\x01");
  // The length is passed because a C string starting with a zero byte would count as empty.
  blk->add_transactions()->set_txid("\x00\xff", 2);
  EXPECT_EQ(a.GetTxIDs(), (std::vector<std::string>{"ab01", "00ff"}));
  auto id = a.MakeBlockId();
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  // The id is 32 raw bytes, not their 64 hexadecimal digits.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(blk->blockid(), *id);
}

TEST(HeightNotifierTest, WaiterWakesOnlyAtItsTarget) {
  BlockHeightNotifier n;
  EXPECT_EQ(n.WaitHeight(0), 0);
  // -1 stands for "not returned yet". Atomic, because it is read below while the waiter may still
  // be running.
  std::atomic<int64_t> got{-1};
  std::thread t([&] { got = n.WaitHeight(10); });
  n.UpdateHeight(9);
  std::this_thread::yield();
  EXPECT_EQ(got.load(), -1);  // still waiting at 9
  n.UpdateHeight(12);
  t.join();
  // The waiter gets the height it woke at, 12, and not its target of 10.
  EXPECT_EQ(got.load(), 12);
  n.UpdateHeight(3);  // lowering is allowed
  // A result of 3 shows the height really went down; had it stayed, this would return 12.
  EXPECT_EQ(n.WaitHeight(3), 3);
}

TEST(HeightNotifierTest, StopRequestEndsAWait) {
  BlockHeightNotifier n;
  n.UpdateHeight(5);
  std::stop_source src;
  EXPECT_EQ(n.WaitHeight(5, src.get_token()), 5);  // reached: no wait
  // Starts as 0 so that the empty result below must come from the wait. It needs no atomic, as it
  // is read only after join.
  std::optional<int64_t> got = 0;
  std::thread t([&] { got = n.WaitHeight(100, src.get_token()); });
  src.request_stop();
  t.join();  // returns although the height is never reached
  EXPECT_EQ(got, std::nullopt);
  // Already stopped: the height when reached, else at once none.
  EXPECT_EQ(n.WaitHeight(1, src.get_token()), 5);
  EXPECT_EQ(n.WaitHeight(7, src.get_token()), std::nullopt);
  // Other waiters are not disturbed.
  std::thread u([&] { got = n.WaitHeight(6, std::stop_token()); });
  n.UpdateHeight(6);
  u.join();
  EXPECT_EQ(got, 6);
}

}  // namespace
}  // namespace qchain::state
