// Walking the state to another block of the ledger.
#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/fee/fee.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"

namespace qchain::state {
namespace {

inline constexpr ErrorCode kErrWalkRollback{"walk rollback unconfirm tx fail"};
inline constexpr ErrorCode kErrWalkFindBlocks{"walk find common parent block fail"};
inline constexpr ErrorCode kErrWalkUndo{"walk undo block fail"};
inline constexpr ErrorCode kErrWalkTodo{"walk todo block fail"};

std::string ErrText(const Status& st) { return st.ToString(); }

// The checks a walk makes of one transaction of a block it applies.
Status CheckTodoTx(State& s, int64_t height, const qldgpb::Transaction& tx) {
  const bool autogen =
      tx.autogen() && (tx.tx_inputs_ext_size() > 0 || tx.tx_outputs_ext_size() > 0);
  s.log().Debug("procTodoBlkForWalk", "txid", def::Hex(tx.txid()), "autogen", autogen, "coinbase",
                tx.coinbase());
  if (autogen && !tx.coinbase()) {
    auto [ok, err] = s.ImmediateVerifyAutoTx(height, tx, false);
    if (!ok) {
      return Status::Error("immediate verify auto tx error.txid:" + def::Hex(tx.txid()) +
                           ",err:" + ErrText(err));
    }
  }
  if (!tx.autogen() && !tx.coinbase()) {
    // With the relaxation for marked transactions that a play of the block allows too, so a
    // block this node played can always be walked onto again.
    auto [ok, err] = s.VerifyTx(tx);
    if (!ok) {
      return Status::Error("immediate verify tx error.txid:" + def::Hex(tx.txid()) +
                           ",err:" + ErrText(err));
    }
  }
  return Status::OK();
}

// Checks every transaction of a block before any is applied, on several threads. The checks
// read only the written state (the previous block's), never the block's own unwritten batch,
// so none depends on an earlier transaction of the block; the first failure in block order
// is the block's.
Status CheckTodoBlock(State& s, const qldgpb::InternalBlock& block) {
  QC_RETURN_IF_ERROR(s.VerifySpecialTxs(block));
  const int n = block.transactions_size();
  std::vector<Status> results(static_cast<size_t>(n));
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i = next++; i < n; i = next++) {
      results[static_cast<size_t>(i)] = CheckTodoTx(s, block.height(), block.transactions(i));
    }
  };
  const int threads =
      std::min<int>(n, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(std::max(0, threads - 1)));
  // A thread that cannot start is no error: the workers that run take its transactions.
  for (int i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (auto& t : pool) t.join();
  for (const Status& st : results) {
    if (!st.ok()) return st;
  }
  return Status::OK();
}

}  // namespace

Result<State::Rollback> State::RollBackUnconfirmedTx() {
  auto batch = utxo_->NewBatch();
  tx::Tx::Sorted sorted = tx_->SortUnconfirmedTx(0);
  Rollback r;
  for (auto it = sorted.to_pack.rbegin(); it != sorted.to_pack.rend(); ++it) {
    if (Status st = UndoUnconfirmedTx(*it, batch.get(), &r.undo_done, &r.undo_list); !st.ok()) {
      log_->Warn("fail to undo tx", "undoErr", st.ToString(), "txid", def::Hex((*it)->txid()));
      DropMemoryChanges();
      return st;
    }
  }
  if (Status st = batch->Write(); !st.ok()) {
    DropMemoryChanges();
    log_->Warn("failed to clean unconfirmed tx", "writeErr", st.ToString());
    return st;
  }
  utxo_->CommitTotal(batch.get());
  tx::Mempool& pool = tx_->mempool();
  for (const auto& tx : r.undo_list) {
    pool.DeleteTxAndChildren(tx->txid());
    log_->Trace("delete from unconfirm tx memory", "txid", def::Hex(tx->txid()));
  }
  return r;
}

Status State::ProcUndoBlkForWalk(const std::vector<BlockPtr>& blocks,
                                 const std::unordered_set<std::string>& undo_done,
                                 bool ledger_prune) {
  for (const BlockPtr& block : blocks) {
    log_->Info("start undo block for walk", "blockid", def::Hex(block->blockid()));
    const int64_t irreversible = meta_->GetIrreversibleBlockHeight();
    if (!ledger_prune && irreversible >= block->height()) {
      return Status::Error(
          "block to be undo is older than irreversibleBlockHeight.irreversible_height:" +
          std::to_string(irreversible) + ",undo_block_height:" + std::to_string(block->height()));
    }
    auto batch = utxo_->NewBatch();
    auto fail = [this](Status st) {
      DropMemoryChanges();
      return st;
    };
    for (int i = block->transactions_size() - 1; i >= 0; --i) {
      const auto& tx = block->transactions(i);
      if (!undo_done.contains(tx.txid())) {
        if (Status st = UndoTxInternal(tx, batch.get()); !st.ok()) {
          return fail(
              Status::Error("undo tx fail.txid:" + def::Hex(tx.txid()) + ",err:" + ErrText(st)));
        }
        tx_->mempool().DeleteTxAndChildren(tx.txid());
      }
      if (Status st = UndoPayFee(utxo_.get(), tx, batch.get(), *block, log_.get()); !st.ok()) {
        return fail(
            Status::Error("undo fee fail.txid:" + def::Hex(tx.txid()) + ",err:" + ErrText(st)));
      }
    }
    if (ledger_prune) {
      if (Status st = meta_->UpdateNextIrreversibleBlockHeightForPrune(
              block->height(), irreversible, meta_->GetIrreversibleSlideWindow(), batch.get());
          !st.ok()) {
        return fail(Status::Error("update irreversible block height fail.err:" + ErrText(st)));
      }
    }
    if (Status st =
            UpdateLatestBlockid(block->pre_hash(), batch.get(), "error occurs when undo blocks");
        !st.ok()) {
      return fail(Status::Error("update latest blockid fail.latest_blockid:" +
                                def::Hex(block->pre_hash()) + ",err:" + ErrText(st)));
    }
    log_->Info("finish undo this block", "blockid", def::Hex(block->blockid()));
  }
  return Status::OK();
}

Status State::ProcTodoBlkForWalk(const std::vector<BlockPtr>& blocks) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const BlockPtr& block = *it;
    log_->Info("start do block for walk", "blockid", def::Hex(block->blockid()));
    auto batch = utxo_->NewBatch();
    auto fail = [this](Status st) {
      DropMemoryChanges();
      return st;
    };
    if (Status st = CheckTodoBlock(*this, *block); !st.ok()) return st;
    for (const auto& tx : block->transactions()) {
      CacheFiller filler;
      if (Status st = DoTxInternal(tx, batch.get(), &filler); !st.ok()) {
        return fail(
            Status::Error("todo tx fail.txid:" + def::Hex(tx.txid()) + ",err:" + ErrText(st)));
      }
      filler.Commit();
      if (Status st = PayFee(utxo_.get(), tx, batch.get(), *block, log_.get()); !st.ok()) {
        return fail(
            Status::Error("pay fee fail.txid:" + def::Hex(tx.txid()) + ",err:" + ErrText(st)));
      }
    }
    log_->Debug("Begin to Finalize", "blockid", def::Hex(block->blockid()));
    if (Status st = meta_->UpdateNextIrreversibleBlockHeight(
            block->height(), meta_->GetIrreversibleBlockHeight(),
            meta_->GetIrreversibleSlideWindow(), batch.get());
        !st.ok()) {
      return fail(Status::Error("update irreversible height fail.blockid:" +
                                def::Hex(block->blockid()) + ",err:" + ErrText(st)));
    }
    if (Status st =
            UpdateLatestBlockid(block->blockid(), batch.get(), "error occurs when do blocks");
        !st.ok()) {
      return fail(Status::Error("update last blockid fail.blockid:" + def::Hex(block->blockid()) +
                                ",err:" + ErrText(st)));
    }
    log_->Info("finish todo this block", "blockid", def::Hex(block->blockid()));
  }
  return Status::OK();
}

Status State::Walk(std::string_view blockid, bool ledger_prune) {
  const auto start = std::chrono::steady_clock::now();
  log_->Info("state walk", "ledger_block_id", def::Hex(blockid), "state_block_id",
             def::Hex(GetLatestBlockid()));
  timer::QTimer timer(sctx_.clock);
  std::unique_lock<std::shared_mutex> lock(utxo_->Mutex());
  auto walk = [&]() -> Status {
    if (blockid == GetLatestBlockid()) return Status::OK();
    timer.Mark("walk_get_lock");
    auto rolled = RollBackUnconfirmedTx();
    if (!rolled.ok()) {
      log_->Warn("walk fail,rollback unconfirm tx fail", "err", rolled.status().ToString());
      return kErrWalkRollback;
    }
    timer.Mark("walk_rollback_unconfirm_tx");
    utxo_->ClearBalanceCache();
    qmodel_->CleanCache();
    // The rolled-back transactions go to recovery however the walk ends: a failed walk must
    // not silently drop what the pool had accepted.
    struct Recover {
      State* s;
      std::vector<TxPtr> list;
      ~Recover() { s->StartRecovery(std::move(list)); }
    } recover{this, rolled->undo_list};

    const std::string tip = GetLatestBlockid();
    auto blocks = sctx_.ledger->FindUndoAndTodoBlocks(tip, blockid);
    if (!blocks.ok()) {
      log_->Warn("walk fail,find common parent block fail", "dest_block", def::Hex(blockid),
                 "latest_block", def::Hex(tip), "err", blocks.status().ToString());
      return kErrWalkFindBlocks;
    }
    timer.Mark("walk_find_undo_todo_block");
    if (Status st = ProcUndoBlkForWalk(blocks->undo, rolled->undo_done, ledger_prune); !st.ok()) {
      log_->Warn("walk fail,because undo block fail", "err", st.ToString());
      return kErrWalkUndo;
    }
    timer.Mark("walk_undo_block");
    if (Status st = ProcTodoBlkForWalk(blocks->todo); !st.ok()) {
      log_->Warn("walk fail,because todo block fail", "err", st.ToString());
      return kErrWalkTodo;
    }
    timer.Mark("walk_todo_block");
    log_->Info("utxo walk finish", "dest_block", def::Hex(blockid), "latest_blockid",
               def::Hex(GetLatestBlockid()), "costs", timer.Print());
    return Status::OK();
  };
  Status st = walk();
  lock.unlock();
  metrics::CallMethodHistogram()
      .WithLabelValues({sctx_.bc_name, "Walk"})
      .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  return st;
}

}  // namespace qchain::state
