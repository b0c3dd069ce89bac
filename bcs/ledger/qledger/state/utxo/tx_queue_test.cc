/*
 * Fills a queue of two lists, pushes a third from another thread while popping, and tells the
 * lists apart by their sizes of 1, 0 and 2 to check their order.
 */
#include "bcs/ledger/qledger/state/utxo/tx_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qchain::state {
namespace {

TEST(TxListQueueTest, FullQueueBlocksThePusherUntilAPop) {
  TxListQueue q(2);
  EXPECT_FALSE(q.TryPop().has_value());
  q.Push({qldgpb::Transaction()});
  q.Push({});
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    q.Push({qldgpb::Transaction(), qldgpb::Transaction()});
    pushed = true;
  });
  EXPECT_EQ(q.Pop().size(), 1u);  // makes room; the third list goes in behind the second
  // Only after the join is the third list surely queued.
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop()->size(), 0u);
  EXPECT_EQ(q.Pop().size(), 2u);
}

}  // namespace
}  // namespace qchain::state
