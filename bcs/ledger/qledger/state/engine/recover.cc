// Recovery of the unconfirmed transactions a play or a walk took out of the state: each is
// checked again against the new state and posted again when still valid.
#include <memory>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "lib/timer/timer.h"

namespace qchain::state {

void State::StartRecovery(std::vector<TxPtr> undo_list) {
  if (undo_list.empty()) return;
  utils::MutexLock l(&tasks_mu_);
  if (recovery_closed_) {
    log_->Warn("state closed, recovery list dropped", "tx_count", undo_list.size());
    return;
  }
  if (recovery_ == nullptr) recovery_ = std::make_unique<workpool::Pool>("recovery", 1, 0);
  ++running_tasks_;
  // The queue has no bound, so the list is always taken.
  (void)recovery_->Submit([this, list = std::move(undo_list)] {
    RecoverUnconfirmedTx(list);
    utils::MutexLock done(&tasks_mu_);
    if (--running_tasks_ == 0) tasks_cv_.SignalAll();
  });
}

void State::WaitRecoveryTasks() {
  utils::MutexLock l(&tasks_mu_);
  while (running_tasks_ != 0) tasks_cv_.Wait();
}

void State::StopRecovery() {
  std::unique_ptr<workpool::Pool> pool;
  {
    utils::MutexLock l(&tasks_mu_);
    recovery_closed_ = true;
    pool = std::move(recovery_);
  }
  // Runs the queued lists, then joins the worker.
  pool.reset();
}

bool State::ConfirmedOnStateChain(std::string_view txid) {
  auto tx = sctx_.ledger->QueryTransaction(txid);
  if (!tx.ok()) return false;
  auto block = sctx_.ledger->QueryBlockHeader((*tx)->blockid());
  auto cur = sctx_.ledger->QueryBlockHeader(GetLatestBlockid());
  if (!block.ok() || !cur.ok()) return false;
  // Down from the tip to the block's height: the block must be the one met there.
  const int64_t height = (*block)->height();
  while ((*cur)->height() > height) {
    cur = sctx_.ledger->QueryBlockHeader((*cur)->pre_hash());
    if (!cur.ok()) return false;
  }
  return (*cur)->blockid() == (*block)->blockid();
}

void State::RecoverUnconfirmedTx(const std::vector<TxPtr>& undo_list) {
  timer::QTimer timer(sctx_.clock);
  log_->Info("start recover unconfirm tx", "tx_count", undo_list.size());
  int64_t succ = 0, confirmed = 0, verify_err = 0, dotx_err = 0, lookup_err = 0;
  // Parents before children: the list holds each transaction after its descendants.
  for (auto it = undo_list.rbegin(); it != undo_list.rend(); ++it) {
    const TxPtr& tx = *it;
    if (tx->coinbase() || tx->autogen()) continue;
    auto has = sctx_.ledger->HasTransaction(tx->txid());
    if (!has.ok()) {
      // One failed lookup drops nothing else: the rest of the list is still tried.
      log_->Error("recoverUnconfirmedTx fail", "checkLedgerHasTxError", has.status().ToString(),
                  "txid", def::Hex(tx->txid()));
      ++lookup_err;
      continue;
    }
    if (*has && ConfirmedOnStateChain(tx->txid())) {
      log_->Info("this tx has been confirmed,ignore recover", "txid", def::Hex(tx->txid()));
      ++confirmed;
      continue;
    }
    log_->Info("start recover unconfirm tx", "txid", def::Hex(tx->txid()));
    // One of a block walked back over is posted as it was posted: without the block's mark.
    TxPtr post = tx;
    if (!tx->blockid().empty()) {
      auto copy = std::make_shared<qldgpb::Transaction>(*tx);
      copy->clear_blockid();
      post = std::move(copy);
    }
    auto [ok, err] = ImmediateVerifyTx(*post, false);
    if (!ok || !err.ok()) {
      log_->Info("this tx immediate verify fail,ignore recover", "txid", def::Hex(tx->txid()),
                 "is_valid", ok, "err", err.ToString());
      ++verify_err;
      continue;
    }
    if (Status st = DoTxSync(post); !st.ok()) {
      log_->Info("dotx fail for recover unconfirm tx,ignore recover this tx", "txid",
                 def::Hex(tx->txid()), "err", st.ToString());
      ++dotx_err;
      continue;
    }
    log_->Info("recover unconfirm tx succ", "txid", def::Hex(tx->txid()));
    ++succ;
  }
  log_->Info("recover unconfirm tx done", "costs", timer.Print(), "tx_count", undo_list.size(),
             "succ_count", succ, "confirm_count", confirmed, "verify_err_count", verify_err,
             "dotx_err_cnt", dotx_err, "lookup_err_count", lookup_err);
}

}  // namespace qchain::state
