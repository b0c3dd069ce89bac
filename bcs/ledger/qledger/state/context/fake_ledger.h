// An in-memory LedgerReader for tests.
#pragma once

#include <map>
#include <set>
#include <string>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/state/context/ledger_reader.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

// One mutex guards all the maps and pointers. The getters hand out shared pointers to const
// objects, and the setters install a new object instead of changing the old one, so a result a
// caller still holds stays as it was.
class FakeLedger : public LedgerReader {
 public:
  std::shared_ptr<const qldgpb::LedgerMeta> GetMeta() const override {
    utils::MutexLock l(&mu_);
    return meta_;
  }
  std::shared_ptr<const ledger::GenesisBlock> GetGenesisBlock() const override {
    utils::MutexLock l(&mu_);
    return genesis_;
  }
  bool IsTxInTrunk(std::string_view txid) override {
    utils::MutexLock l(&mu_);
    return trunk_txs_.count(std::string(txid)) > 0;
  }
  Result<bool> HasTransaction(std::string_view txid) override {
    utils::MutexLock l(&mu_);
    // Checked before the stored transactions, so an id marked by FailLookupOf fails even when
    // AddBlock has stored it. IsTxInTrunk and QueryTransaction do not consult this set.
    if (failing_lookups_.count(std::string(txid)) > 0) {
      return Status::Error("injected ledger lookup failure");
    }
    return txs_.count(std::string(txid)) > 0;
  }
  // HasTransaction of this id fails from now on.
  void FailLookupOf(const std::string& txid) {
    utils::MutexLock l(&mu_);
    failing_lookups_.insert(txid);
  }
  Result<TxPtr> QueryTransaction(std::string_view txid) override {
    utils::MutexLock l(&mu_);
    auto it = txs_.find(std::string(txid));
    if (it == txs_.end()) return def::kErrKVNotFound;
    return it->second;
  }
  Result<BlockPtr> QueryBlock(std::string_view blockid) override {
    utils::MutexLock l(&mu_);
    auto it = blocks_.find(std::string(blockid));
    if (it == blocks_.end()) return def::kErrKVNotFound;
    return it->second;
  }
  Result<BlockPtr> QueryBlockHeader(std::string_view blockid) override {
    return QueryBlock(blockid);
  }
  // Takes no lock itself, since each QueryBlock locks mu_. Equal ids return before any lookup, so
  // they need not name a stored block.
  Result<UndoTodo> FindUndoAndTodoBlocks(std::string_view cur, std::string_view dest) override {
    UndoTodo r;
    if (cur == dest) return r;
    QC_ASSIGN_OR_RETURN(BlockPtr a, QueryBlock(cur));
    QC_ASSIGN_OR_RETURN(BlockPtr b, QueryBlock(dest));
    while (a->blockid() != b->blockid()) {
      if (a->height() >= b->height()) {
        r.undo.push_back(a);
        QC_ASSIGN_OR_RETURN(a, QueryBlock(a->pre_hash()));
      } else {
        r.todo.push_back(b);
        QC_ASSIGN_OR_RETURN(b, QueryBlock(b->pre_hash()));
      }
    }
    return r;
  }

  // Confirms a block: its transactions get its id and go on the trunk.
  void AddBlock(qldgpb::InternalBlock blk) {
    utils::MutexLock l(&mu_);
    for (auto& tx : *blk.mutable_transactions()) {
      // Set before the copy below, so the transaction in txs_ and the one inside the block both
      // carry the block id.
      tx.set_blockid(blk.blockid());
      txs_[tx.txid()] = std::make_shared<qldgpb::Transaction>(tx);
      trunk_txs_.insert(tx.txid());
    }
    auto m = std::make_shared<qldgpb::LedgerMeta>(meta_ ? *meta_ : qldgpb::LedgerMeta());
    // The height only rises here, while the tip moves to whichever block was added last: adding a
    // block of height 3 after one of height 5 leaves height 5 with the new block as tip.
    if (blk.height() > m->trunk_height()) m->set_trunk_height(blk.height());
    m->set_tip_blockid(blk.blockid());
    meta_ = m;
    // Copied first, because `blk` is moved from in the next statement.
    std::string id = blk.blockid();
    blocks_[id] = std::make_shared<qldgpb::InternalBlock>(std::move(blk));
  }
  // Unlike AddBlock, this can also lower the height; the tip stays as it was.
  void SetTrunkHeight(int64_t h) {
    utils::MutexLock l(&mu_);
    auto m = std::make_shared<qldgpb::LedgerMeta>(meta_ ? *meta_ : qldgpb::LedgerMeta());
    m->set_trunk_height(h);
    meta_ = m;
  }
  void SetGenesis(std::shared_ptr<const ledger::GenesisBlock> g) {
    utils::MutexLock l(&mu_);
    genesis_ = std::move(g);
  }

 private:
  mutable utils::Mutex mu_;
  // Null until the first AddBlock or SetTrunkHeight, which TrunkHeight reads as height 0.
  std::shared_ptr<const qldgpb::LedgerMeta> meta_ GUARDED_BY(mu_);
  std::shared_ptr<const ledger::GenesisBlock> genesis_ GUARDED_BY(mu_);
  std::map<std::string, TxPtr> txs_ GUARDED_BY(mu_);
  std::set<std::string> trunk_txs_ GUARDED_BY(mu_);
  std::set<std::string> failing_lookups_ GUARDED_BY(mu_);
  std::map<std::string, BlockPtr> blocks_ GUARDED_BY(mu_);
};

}  // namespace qchain::state
