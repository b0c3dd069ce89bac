// Transactions applied to and undone from a real state database over a real ledger, the way
// posting, playing and undoing use the UTXO store and the versioned model: undo after do
// leaves the state database byte-equal, as an independent reader (python3-plyvel) sees it.
#include <gtest/gtest.h>

#include <random>

#include "bcs/ledger/qledger/ledger/testing.h"
#include "bcs/ledger/qledger/state/context/ledger_adapter.h"
#include "bcs/ledger/qledger/state/context/test_db.h"
#include "bcs/ledger/qledger/state/meta/meta.h"
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"

namespace qchain::state {
namespace {

using bigint::BigInt;

class DoUndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_ = chain_.Create();
    adapter_ = std::make_unique<LedgerAdapter>(ledger_.get());
    auto m = Meta::NewMeta(adapter_.get(), tdb_.db());
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    meta_ = std::move(m).value();
    Open();
  }
  void Open() {
    qm_ = std::make_unique<QModel>(adapter_.get(), tdb_.db());
    auto vm = UtxoVM::MakeUtxo(adapter_.get(), meta_.get(), tdb_.db(), UtxoOptions{});
    ASSERT_TRUE(vm.ok()) << vm.status().ToString();
    vm_ = std::move(vm).value();
  }

  // Applies one transaction to `batch`: the balance check, the versions, spent outputs out and
  // created outputs in (fee outputs and zero amounts make none), the total for a coinbase, and
  // the unconfirmed entry for a transaction without a block.
  Status Do(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch) {
    vm_->CleanBatchCache(batch);
    QC_RETURN_IF_ERROR(vm_->CheckInputEqualOutput(tx, batch));
    QC_RETURN_IF_ERROR(qm_->DoTx(tx, batch));
    for (const auto& in : tx.tx_inputs()) {
      std::string key = MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset());
      (void)batch->Delete(key);
      vm_->RemoveBatchCache(key);
      vm_->RemoveUtxoCache(in.from_addr(), key);
      vm_->SubBalance(in.from_addr(), BigInt::FromBytes(in.amount()));
    }
    BigInt minted;
    for (int i = 0; i < tx.tx_outputs_size(); ++i) {
      const auto& out = tx.tx_outputs(i);
      BigInt amount = BigInt::FromBytes(out.amount());
      if (amount.IsZero() || out.to_addr() == "$") continue;
      UtxoItem item{amount, out.frozen_height()};
      std::string key = MakeUtxoKeyText(out.to_addr(), tx.txid(), i);
      (void)batch->Put(key, item.Dumps());
      vm_->InsertBatchCache(key, item);
      vm_->AddBalance(out.to_addr(), amount);
      minted += amount;
    }
    if (tx.coinbase()) vm_->UpdateUtxoTotal(minted, batch, true);
    if (tx.blockid().empty()) (void)batch->Put("N" + tx.txid(), tx.SerializeAsString());
    return Status::OK();
  }
  // Undoes one transaction into `batch`: the inputs' outputs come back from the inputs.
  Status Undo(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch) {
    QC_RETURN_IF_ERROR(qm_->UndoTx(tx, batch));
    BigInt minted;
    for (int i = 0; i < tx.tx_outputs_size(); ++i) {
      const auto& out = tx.tx_outputs(i);
      BigInt amount = BigInt::FromBytes(out.amount());
      if (amount.IsZero() || out.to_addr() == "$") continue;
      std::string key = MakeUtxoKeyText(out.to_addr(), tx.txid(), i);
      (void)batch->Delete(key);
      vm_->RemoveUtxoCache(out.to_addr(), key);
      vm_->SubBalance(out.to_addr(), amount);
      minted += amount;
    }
    for (const auto& in : tx.tx_inputs()) {
      std::string key = MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset());
      UtxoItem item{BigInt::FromBytes(in.amount()), in.frozen_height()};
      (void)batch->Put(key, item.Dumps());
      vm_->UnlockKey(key);
      vm_->AddBalance(in.from_addr(), item.amount);
    }
    if (tx.coinbase()) vm_->UpdateUtxoTotal(minted, batch, false);
    (void)batch->Delete("N" + tx.txid());
    return Status::OK();
  }

  // Confirms a block of these transactions in the ledger and plays it in one batch.
  Status PlayBlock(std::vector<qldgpb::Transaction>* txs) {
    for (auto& tx : *txs) tx.set_txid(*txhash::MakeTransactionID(tx));
    auto meta = ledger_->GetMeta();
    qldgpb::InternalBlock blk = chain_.Block(ledger_.get(), meta->tip_blockid(), *txs);
    if (!ledger_->ConfirmBlock(&blk, false).succ) return Status::Error("confirm failed");
    auto batch = tdb_.db()->NewBatch();
    for (auto& tx : *txs) {
      tx.set_blockid(blk.blockid());
      QC_RETURN_IF_ERROR(Do(tx, batch.get()));
    }
    blocks_.push_back(blk.blockid());
    QC_RETURN_IF_ERROR(batch->Write());
    vm_->CommitTotal(batch.get());
    return Status::OK();
  }
  // Applies one transaction in a batch of its own, written and committed.
  Status DoAndCommit(const qldgpb::Transaction& tx) {
    auto batch = tdb_.db()->NewBatch();
    QC_RETURN_IF_ERROR(Do(tx, batch.get()));
    QC_RETURN_IF_ERROR(batch->Write());
    vm_->CommitTotal(batch.get());
    return Status::OK();
  }
  // The state starts from the root block's coinbase: returns it, applied and committed.
  Result<qldgpb::Transaction> DoRootTx() {
    QC_ASSIGN_OR_RETURN(auto root, ledger_->QueryBlock(ledger_->GetMeta()->root_blockid()));
    qldgpb::Transaction root_tx = root->transactions(0);
    QC_RETURN_IF_ERROR(DoAndCommit(root_tx));
    return root_tx;
  }
  Status UndoBlock(const std::vector<qldgpb::Transaction>& txs) {
    auto batch = tdb_.db()->NewBatch();
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) QC_RETURN_IF_ERROR(Undo(*it, batch.get()));
    QC_RETURN_IF_ERROR(batch->Write());
    vm_->CommitTotal(batch.get());
    return Status::OK();
  }

  static qldgpb::Transaction Transfer(std::vector<protos::TxInput> ins,
                                      std::vector<std::pair<std::string, int64_t>> outs,
                                      int64_t nonce) {
    qldgpb::Transaction tx;
    tx.set_version(3);
    tx.set_nonce("n" + std::to_string(nonce));
    tx.set_timestamp(nonce);
    tx.set_initiator("alice");
    for (auto& in : ins) *tx.add_tx_inputs() = in;
    for (auto& [to, amount] : outs) {
      auto* o = tx.add_tx_outputs();
      o->set_to_addr(to);
      o->set_amount(BigInt(amount).ToBytes());
    }
    return tx;
  }
  static protos::TxInput Spend(const qldgpb::Transaction& from_tx, int index) {
    protos::TxInput in;
    in.set_ref_txid(from_tx.txid());
    in.set_ref_offset(index);
    in.set_from_addr(from_tx.tx_outputs(index).to_addr());
    in.set_amount(from_tx.tx_outputs(index).amount());
    in.set_frozen_height(from_tx.tx_outputs(index).frozen_height());
    return in;
  }
  static void AddRW(qldgpb::Transaction* tx, const std::string& key, const std::string& ref_txid,
                    int32_t ref_offset, const std::string& value) {
    auto* in = tx->add_tx_inputs_ext();
    in->set_bucket("counter");
    in->set_key(key);
    in->set_ref_txid(ref_txid);
    in->set_ref_offset(ref_offset);
    auto* out = tx->add_tx_outputs_ext();
    out->set_bucket("counter");
    out->set_key(key);
    out->set_value(value);
  }

  ledger::testing::Chain chain_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<LedgerAdapter> adapter_;
  testing::TestDB tdb_;
  std::unique_ptr<Meta> meta_;
  std::unique_ptr<QModel> qm_;
  std::unique_ptr<UtxoVM> vm_;
  std::vector<std::string> blocks_;
};

TEST_F(DoUndoTest, UndoAfterDoLeavesTheStateBytesEqual) {
  // The root block's coinbase gives alice 100000; the state starts from it.
  auto root = DoRootTx();
  ASSERT_TRUE(root.ok()) << root.status().ToString();
  const qldgpb::Transaction& root_tx = *root;
  const std::string baseline = tdb_.DumpWithPlyvel();
  Open();  // the dump closed and reopened the database
  ASSERT_FALSE(baseline.empty());
  ASSERT_EQ(baseline.find("plyvel failed"), std::string::npos) << baseline;
  EXPECT_NE(baseline.find("4d71746f74616c "), std::string::npos) << baseline;  // "Mqtotal"
  EXPECT_NE(baseline.find("55616c6963655f"), std::string::npos) << baseline;   // "Ualice_"

  // Block 1: an award, alice pays bob 300 (a fee of 5 to "$"), bob passes 100 of it to carol
  // within the same batch, and a contract key is written.
  auto award = *txgen::GenerateAwardTx(chain_.proposer, "1000", "award", 11);
  auto pay = Transfer({Spend(root_tx, 0)}, {{"bob", 300}, {"$", 5}, {"alice", 99695}}, 12);
  pay.set_txid(*txhash::MakeTransactionID(pay));
  auto pass = Transfer({Spend(pay, 0)}, {{"carol", 100}, {"bob", 200}}, 13);
  AddRW(&pass, "k", "", 0, "v1");
  AddRW(&pass, "gone", "", 0, "soon");
  std::vector<qldgpb::Transaction> b1 = {award, pay, pass};
  ASSERT_TRUE(PlayBlock(&b1).ok());
  EXPECT_EQ(vm_->GetBalance("bob")->ToDecimal(), "200");
  EXPECT_EQ(vm_->GetTotal().ToDecimal(), "101000");

  // Block 2: carol spends her output, the key is rewritten and another deleted.
  auto spend = Transfer({Spend(b1[2], 0)}, {{"dave", 100}}, 14);
  AddRW(&spend, "k", b1[2].txid(), 0, "v2");
  AddRW(&spend, "gone", b1[2].txid(), 1, std::string(1, '\0'));
  std::vector<qldgpb::Transaction> b2 = {spend};
  ASSERT_TRUE(PlayBlock(&b2).ok());

  // An unconfirmed post on top: dave pays erin, the key written again.
  auto post = Transfer({Spend(b2[0], 0)}, {{"erin", 100}}, 15);
  AddRW(&post, "k", b2[0].txid(), 0, "v3");
  post.set_txid(*txhash::MakeTransactionID(post));
  ASSERT_TRUE(DoAndCommit(post).ok());
  EXPECT_NE(tdb_.DumpWithPlyvel(), baseline);
  Open();

  // Snapshots at each block see the values of their heights; the tip sees no pool writes.
  struct Case {
    size_t block;  // index into blocks_
    std::string key, want;
  } cases[] = {
      {0, "k", "v1"}, {0, "gone", "soon"}, {1, "k", "v2"}, {1, "gone", std::string(1, '\0')}};
  for (const auto& c : cases) {
    auto snap = qm_->CreateQMSnapshotReader(blocks_[c.block]);
    ASSERT_TRUE(snap.ok());
    auto v = (*snap)->Get("counter", c.key);
    ASSERT_TRUE(v.ok()) << v.status().ToString();
    EXPECT_EQ(*v, c.want) << c.key << " at block " << c.block + 1;
  }
  auto at_root = qm_->CreateQMSnapshotReader(ledger_->GetMeta()->root_blockid());
  ASSERT_TRUE(at_root.ok());
  EXPECT_EQ(*(*at_root)->Get("counter", "k"), "");
  EXPECT_EQ(ledger::GetValue(qm_->Get("counter", "k")->pure_data.get()), "v3");

  // Undo the post, then the blocks newest first.
  ASSERT_TRUE(UndoBlock({post}).ok());
  ASSERT_TRUE(UndoBlock(b2).ok());
  ASSERT_TRUE(UndoBlock(b1).ok());
  EXPECT_EQ(tdb_.DumpWithPlyvel(), baseline);
  Open();
  EXPECT_EQ(vm_->GetBalance("alice")->ToDecimal(), "100000");
  EXPECT_EQ(vm_->GetTotal().ToDecimal(), "100000");
}

// An input that misstates its output's frozen height would come back with that height when the
// transaction is undone; the check refuses it, so the undo restores the stored bytes.
TEST_F(DoUndoTest, MisstatedFrozenHeightIsRefused) {
  auto root = DoRootTx();
  ASSERT_TRUE(root.ok()) << root.status().ToString();
  protos::TxInput in = Spend(*root, 0);
  in.set_frozen_height(-1);
  auto tx = Transfer({in}, {{"bob", 100000}}, 20);
  tx.set_txid(*txhash::MakeTransactionID(tx));
  auto b = tdb_.db()->NewBatch();
  EXPECT_TRUE(Do(tx, b.get()).Is(kErrUnexpected));
}

}  // namespace
}  // namespace qchain::state
