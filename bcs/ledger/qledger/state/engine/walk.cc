// Walking the state to another block of the ledger.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/fee/fee.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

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

// Whether what the checks of a transaction read stays the same while this block is applied:
// the checks read permissions, chain parameters and contract data, which only contract calls
// and read/write sets change; outputs spent and made are never read by them.
bool WritesOnlyOutputs(const qldgpb::InternalBlock& block) {
  for (const auto& tx : block.transactions()) {
    if (tx.contract_requests_size() > 0 || tx.tx_inputs_ext_size() > 0 ||
        tx.tx_outputs_ext_size() > 0) {
      return false;
    }
  }
  return true;
}

// The checks of the transactions of consecutive blocks, every one before any is applied and
// all started together on the shared workers. That gives each block the verdict it would get
// checked alone after the blocks before it were written, as long as every block before the
// last one writes only outputs (WritesOnlyOutputs). The checks read only the written state,
// never a block's unwritten batch, so none depends on an earlier transaction of its block;
// a block's verdict is its first failure in block order.
class RunChecks {
 public:
  RunChecks(State& s, std::vector<const qldgpb::InternalBlock*> blocks)
      : s_(s), blocks_(std::move(blocks)), first_(blocks_.size() + 1, 0) {
    for (size_t k = 0; k < blocks_.size(); ++k) {
      first_[k + 1] = first_[k] + static_cast<size_t>(blocks_[k]->transactions_size());
    }
    results_.resize(first_.back());
    left_ = std::make_unique<std::atomic<size_t>[]>(blocks_.size());
    for (size_t k = 0; k < blocks_.size(); ++k) left_[k] = first_[k + 1] - first_[k];
    job_ = std::make_unique<workpool::ParallelJob>(results_.size(), [this](size_t i) { Run(i); });
  }
  ~RunChecks() {
    stop_ = true;  // a failed walk needs no more verdicts
    job_->Wait();
  }

  size_t size() const { return blocks_.size(); }
  // The verdict of the k-th block, once all its checks ran (helping with them meanwhile).
  Status Verdict(size_t k) {
    QC_RETURN_IF_ERROR(s_.VerifySpecialTxs(*blocks_[k]));
    while (left_[k].load() != 0) {
      if (job_->RunOne()) continue;
      utils::MutexLock l(&mu_);
      while (left_[k].load() != 0) done_.Wait();
    }
    for (size_t i = first_[k]; i < first_[k + 1]; ++i) {
      if (!results_[i].ok()) return results_[i];
    }
    return Status::OK();
  }

 private:
  void Run(size_t i) {
    const size_t k =
        static_cast<size_t>(std::upper_bound(first_.begin(), first_.end(), i) - first_.begin()) - 1;
    if (!stop_) {
      const qldgpb::InternalBlock& b = *blocks_[k];
      results_[i] = CheckTodoTx(s_, b.height(), b.transactions(static_cast<int>(i - first_[k])));
    }
    if (left_[k].fetch_sub(1) == 1) {
      utils::MutexLock l(&mu_);
      done_.SignalAll();
    }
  }

  State& s_;
  const std::vector<const qldgpb::InternalBlock*> blocks_;
  std::vector<size_t> first_;    // index of each block's first transaction; then the total
  std::vector<Status> results_;  // one per transaction, written once by its check
  std::unique_ptr<std::atomic<size_t>[]> left_;  // checks of each block not yet done
  std::atomic<bool> stop_{false};
  utils::Mutex mu_;
  utils::CondVar done_{&mu_};
  std::unique_ptr<workpool::ParallelJob> job_;  // last: waited for before the rest goes
};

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
  for (const auto& id : r.undo_done) unconfirmed_ids_.Deleted(id);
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
    auto fail = [this](Status st) REQUIRES(state_mu_) {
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
  // The checks of a run of blocks up to and including the first one that writes more than
  // outputs start together and go on while the blocks before are applied.
  std::unique_ptr<RunChecks> checks;
  size_t run_start = 0;
  for (size_t n = 0; n < blocks.size(); ++n) {
    const BlockPtr& block = blocks[blocks.size() - 1 - n];
    if (checks == nullptr) {
      std::vector<const qldgpb::InternalBlock*> run;
      for (size_t m = n; m < blocks.size(); ++m) {
        run.push_back(blocks[blocks.size() - 1 - m].get());
        if (!WritesOnlyOutputs(*run.back())) break;
      }
      checks = std::make_unique<RunChecks>(*this, std::move(run));
      run_start = n;
    }
    log_->Info("start do block for walk", "blockid", def::Hex(block->blockid()));
    auto batch = utxo_->NewBatch();
    auto fail = [this](Status st) REQUIRES(state_mu_) {
      DropMemoryChanges();
      return st;
    };
    const size_t in_run = n - run_start;
    if (Status st = checks->Verdict(in_run); !st.ok()) return st;
    if (in_run + 1 == checks->size()) checks.reset();
    for (const auto& tx : block->transactions()) {
      // New outputs enter the UTXO cache at once, as a later transaction may spend them.
      if (Status st = DoTxInternal(tx, batch.get(), nullptr); !st.ok()) {
        return fail(
            Status::Error("todo tx fail.txid:" + def::Hex(tx.txid()) + ",err:" + ErrText(st)));
      }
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
  utils::MutexLock plays(&play_mu_);
  StateWriteLock lock(&state_mu_, utxo_.get());
  auto walk = [&]() REQUIRES(state_mu_) -> Status {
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
    // The transactions of the blocks walked back over go to recovery too, after the pool's
    // (the list holds children before parents): unless a block the walk applies holds them
    // again, no block of the state's chain holds them now, and dropped here they would be
    // lost to this node, and to every node when all walk back over the same block. A prune
    // cuts the chain on purpose and posts nothing of what it cut.
    if (!ledger_prune) {
      std::unordered_set<std::string_view> reapplied;
      for (const BlockPtr& b : blocks->todo) {
        for (const auto& tx : b->transactions()) reapplied.insert(tx.txid());
      }
      for (const BlockPtr& b : blocks->undo) {  // the highest first
        for (int i = b->transactions_size() - 1; i >= 0; --i) {
          const qldgpb::Transaction& tx = b->transactions(i);
          if (tx.coinbase() || tx.autogen() || rolled->undo_done.contains(tx.txid()) ||
              reapplied.contains(tx.txid())) {
            continue;
          }
          recover.list.push_back(TxPtr(b, &tx));
        }
      }
    }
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
  lock.Unlock();
  metrics::CallMethodHistogram()
      .WithLabelValues({sctx_.bc_name, "Walk"})
      .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  return st;
}

}  // namespace qchain::state
