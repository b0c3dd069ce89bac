/*
 * Pays the fees of one transaction, writes the batch, checks the store, the balance and the total,
 * then undoes the payment and checks them again.
 */
#include "bcs/ledger/qledger/state/fee/fee.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/utxo/utxo_testing.h"

namespace qchain::state {
namespace {

class FeeTest : public testing::UtxoFixture {
 protected:
  // Reads the database itself, not the UTXO cache, so a key shows up only once its batch is
  // written.
  Result<std::string> Stored(const std::string& key) { return tdb_.db()->Get(key); }
};

TEST_F(FeeTest, FeeOutputsBecomeTheProposersAndUndoRemovesThem) {
  qldgpb::Transaction tx;
  // These two bytes appear as 0abc in the keys below.
  tx.set_txid("\x0a\xbc");
  *tx.add_tx_outputs() = Out("A", 5);
  *tx.add_tx_outputs() = Out("$", 1);
  *tx.add_tx_outputs() = Out("$", 0);
  *tx.add_tx_outputs() = Out("$$", 7);              // not a fee address
  *tx.add_tx_outputs() = Out("", 9);                // nor is the empty one
  tx.mutable_tx_outputs(1)->set_frozen_height(-1);  // a fee output is never frozen
  qldgpb::InternalBlock block;
  block.set_proposer("P");
  const bigint::BigInt total = vm_->GetTotal();

  auto batch = tdb_.db()->NewBatch();
  ASSERT_TRUE(PayFee(vm_.get(), tx, batch.get(), block, nullptr).ok());
  ASSERT_TRUE(batch->Write().ok());
  // A fee of 0 still gets its own entry, under index 2.
  for (auto [key, amount] : {std::pair{"UP_0abc_1", "1"}, std::pair{"UP_0abc_2", "0"}}) {
    auto raw = Stored(key);
    ASSERT_TRUE(raw.ok()) << key;
    UtxoItem item;
    ASSERT_TRUE(item.Loads(*raw).ok()) << key;
    EXPECT_EQ(item.amount.ToDecimal(), amount) << key;
    EXPECT_EQ(item.frozen_height, 0) << key;
  }
  // PayFee skips outputs 0, 3 and 4, leaves A's ordinary output unwritten, and stores nothing
  // under "$" itself.
  for (const char* k : {"UP_0abc_0", "UP_0abc_3", "UP_0abc_4", "UA_0abc_0", "U$_0abc_1"}) {
    EXPECT_FALSE(Stored(k).ok()) << k;
  }
  // The two fees add up to 1 + 0 = 1.
  EXPECT_EQ(vm_->GetBalance("P")->ToDecimal(), "1");
  EXPECT_EQ(vm_->GetTotal().ToDecimal(), total.ToDecimal());
  // The proposer can select what it was paid.
  auto sel = vm_->SelectUtxos("P", bigint::BigInt(1), false, false);
  ASSERT_TRUE(sel.ok()) << sel.status().ToString();

  auto undo = tdb_.db()->NewBatch();
  ASSERT_TRUE(UndoPayFee(vm_.get(), tx, undo.get(), block, nullptr).ok());
  ASSERT_TRUE(undo->Write().ok());
  EXPECT_FALSE(Stored("UP_0abc_1").ok());
  EXPECT_FALSE(Stored("UP_0abc_2").ok());
  // Undoing subtracts the same amounts read from the outputs: 1 - 1 - 0 = 0.
  EXPECT_EQ(vm_->GetBalance("P")->ToDecimal(), "0");
  EXPECT_EQ(vm_->GetTotal().ToDecimal(), total.ToDecimal());
}

}  // namespace
}  // namespace qchain::state
