/*
 * Checks the permission reader over a QModel on a test database and a fake ledger. Records are
 * written as confirmed or unconfirmed and read back through the reader, which is then given to a
 * PermissionVerifier to see that its decisions follow what was read.
 */
#include "bcs/ledger/qledger/state/verify/state_reader.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/context/test_db.h"
#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "bcs/ledger/qledger/state/verify/errors.h"

namespace qchain::state {
namespace {

// The input names the same bucket and key as the output and carries no reference to an earlier
// writer.
qldgpb::Transaction Writing(const std::string& txid, const std::string& bucket,
                            const std::string& key, const std::string& value) {
  qldgpb::Transaction tx;
  tx.set_txid(txid);
  auto* in = tx.add_tx_inputs_ext();
  in->set_bucket(bucket);
  in->set_key(key);
  auto* out = tx.add_tx_outputs_ext();
  out->set_bucket(bucket);
  out->set_key(key);
  out->set_value(value);
  return tx;
}

class StateReaderTest : public ::testing::Test {
 protected:
  StateReaderTest() : qm_(&ledger_, tdb_.db()), reader_(&qm_) {}

  // Leaves the transaction unconfirmed: it is stored under "N" plus its id in the same batch as
  // the model's changes, and no block is added to the ledger.
  void Post(const qldgpb::Transaction& tx) {
    auto batch = tdb_.db()->NewBatch();
    ASSERT_TRUE(qm_.DoTx(tx, batch.get()).ok());
    ASSERT_TRUE(batch->Put("N" + tx.txid(), tx.SerializeAsString()).ok());
    ASSERT_TRUE(batch->Write().ok());
  }
  void Play(qldgpb::Transaction tx, int64_t height) {
    qldgpb::InternalBlock blk;
    blk.set_blockid("blk" + std::to_string(height));
    blk.set_height(height);
    // Set before the copy below, so that the block's transaction and the one given to DoTx both
    // name the block.
    tx.set_blockid(blk.blockid());
    *blk.add_transactions() = tx;
    auto batch = tdb_.db()->NewBatch();
    ASSERT_TRUE(qm_.DoTx(tx, batch.get()).ok());
    ASSERT_TRUE(batch->Write().ok());
    ledger_.AddBlock(std::move(blk));
  }

  // Declaration order matters: qm_ is built from the ledger and the database, and reader_ from
  // qm_, so each must come after what it uses.
  testing::TestDB tdb_;
  FakeLedger ledger_;
  QModel qm_;
  QModelPermissionReader reader_;
};

TEST_F(StateReaderTest, OwnerRecordsCarryTheirWritersStatus) {
  const std::string owner = "QV2222222222222222@qchain";
  Play(Writing("\x01", "QVContract2Account", "token", owner), 1);
  Post(Writing("\x02", "QVContract2Account", "fresh", owner));

  auto token = reader_.GetWithTxStatus("QVContract2Account", "token");
  ASSERT_TRUE(token.ok()) << token.status().ToString();
  EXPECT_EQ(token->value.value_or("<none>"), owner);
  EXPECT_TRUE(token->confirmed);
  auto fresh = reader_.GetWithTxStatus("QVContract2Account", "fresh");
  ASSERT_TRUE(fresh.ok()) << fresh.status().ToString();
  EXPECT_EQ(fresh->value.value_or("<none>"), owner);
  EXPECT_FALSE(fresh->confirmed);
  // Reading a key that was never written succeeds without confirmation; it is not an error.
  auto none = reader_.GetWithTxStatus("QVContract2Account", "none");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->confirmed);

  // An owner written by a transaction still unconfirmed does not authorise.
  PermissionVerifier v(nullptr, nullptr, &reader_, nullptr);
  EXPECT_TRUE(v.VerifyContractOwnerPermission("fresh", {}).Is(kErrContractAccountUnconfirmed));
  qldgpb::Transaction tx;
  // The set already holds the owner and the transaction is empty, so the two calls below differ
  // only in the owner record: confirmed for "token", unconfirmed for "fresh".
  VerifiedSet verified{owner};
  EXPECT_TRUE(*v.VerifyContractOwnerPermission("token", tx, &verified));
  EXPECT_TRUE(v.VerifyContractOwnerPermission("fresh", tx, &verified)
                  .status()
                  .Is(kErrPureDataNilOrUnconfirmed));
}

TEST_F(StateReaderTest, ContractSpentInputsComeFromTheWriteSet) {
  protos::TxInput spent;
  spent.set_from_addr("QV2222222222222222@qchain");
  spent.set_ref_txid("\xaa");
  spent.set_ref_offset(1);
  qldgpb::Transaction tx;
  auto* w = tx.add_tx_outputs_ext();
  w->set_bucket(kTransientBucket);
  w->set_key(kContractUtxoInputKey);
  w->set_value(*MarshalMessages(std::vector<protos::TxInput>{spent}));
  *tx.add_tx_inputs() = spent;

  auto inputs = reader_.ParseContractUtxoInputs(tx);
  ASSERT_TRUE(inputs.ok());
  ASSERT_EQ(inputs->size(), 1u);
  // The input the contract spent needs neither signature nor ACL.
  PermissionVerifier v(nullptr, nullptr, &reader_, nullptr);
  VerifiedSet verified;
  auto ok = v.VerifyUTXOPermission(tx, &verified);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE(*ok);

  // w still points into tx, so this replaces the recorded list in place before the second
  // verification.
  w->set_value("\x05");  // a count the data cannot hold
  EXPECT_TRUE(v.VerifyUTXOPermission(tx, &verified).status().Is(kErrParseContractUtxos));
}

}  // namespace
}  // namespace qchain::state
