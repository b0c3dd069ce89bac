// Playing blocks into the state, and the first step of playing a received block: telling the
// block's transactions the pool holds from the pool transactions that conflict with it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/apply.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/fee/fee.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/workpool/workpool.h"
#include "protos/codec.h"

namespace qchain::state {
namespace {

constexpr char kUnconfirmedPrefix[] = "N";

bool IsAutogen(const qldgpb::Transaction& tx) { return tx.autogen(); }

// Whether verifying the block runs timer tasks: an autogen transaction with a read/write set.
bool HasTimerRWSet(const qldgpb::InternalBlock& block) {
  for (const auto& tx : block.transactions()) {
    if (tx.autogen() && (tx.tx_inputs_ext_size() > 0 || tx.tx_outputs_ext_size() > 0)) return true;
  }
  return false;
}

// The pool's copy and the block's copy of one transaction are the same transaction: they
// differ at most in what the ledger and the pool record about it.
bool SameTransaction(const qldgpb::Transaction& pooled, const qldgpb::Transaction& in_block) {
  static constexpr int kRecorded[] = {qldgpb::Transaction::kBlockidFieldNumber,
                                      qldgpb::Transaction::kReceivedTimestampFieldNumber};
  return SameRecordExcept(pooled, in_block, kRecorded);
}

// The checks of the order of a block's spends, run before anything is undone. A transaction
// may use what an earlier one of the block made, never what a later one makes: the pool may
// hold the later one, whose effects are already in the state, but a node without it could not
// apply the block, and undoing the block would bring back the output spent ahead of its making.
// The tables are sorted arrays of views into the block, three allocations in all: sorting costs
// n log n comparisons whatever the ids, and no key is copied or encoded.
Status CheckSpendOrder(const qldgpb::InternalBlock& block, logs::Logger& log) {
  const int n = block.transactions_size();
  // Entries carry the first bytes of their id, so most comparisons stay in the array and do
  // not read the block's strings.
  auto head = [](std::string_view id) {
    uint64_t h = 0;
    std::memcpy(&h, id.data(), std::min(id.size(), sizeof h));
    return h;
  };
  struct Made {
    uint64_t head;
    std::string_view id;
    int at;
  };
  auto id_less = [](uint64_t ha, std::string_view a, uint64_t hb, std::string_view b) {
    return ha != hb ? ha < hb : a < b;
  };
  std::vector<Made> made;  // the first position of each id comes first among its equals
  made.reserve(static_cast<size_t>(n));
  size_t inputs = 0;
  for (int i = 0; i < n; ++i) {
    const std::string& id = block.transactions(i).txid();
    made.push_back({head(id), id, i});
    inputs += static_cast<size_t>(block.transactions(i).tx_inputs_size());
  }
  std::sort(made.begin(), made.end(), [&](const Made& a, const Made& b) {
    if (a.head != b.head || a.id != b.id) return id_less(a.head, a.id, b.head, b.id);
    return a.at < b.at;
  });
  auto made_later = [&](std::string_view ref, int at) {
    const uint64_t h = head(ref);
    auto it = std::lower_bound(
        made.begin(), made.end(), ref,
        [&](const Made& m, std::string_view r) { return id_less(m.head, m.id, h, r); });
    return it != made.end() && it->id == ref && it->at > at;
  };
  // Every input with its place in block order; an input whose output an earlier input of the
  // block spent already is a duplicate.
  struct Spend {
    uint64_t head;
    SpentOutput out;
    size_t place;
  };
  std::vector<Spend> spends;
  spends.reserve(inputs);
  for (int i = 0; i < n; ++i) {
    for (const auto& in : block.transactions(i).tx_inputs()) {
      spends.push_back(
          {head(in.ref_txid()), {in.from_addr(), in.ref_txid(), in.ref_offset()}, spends.size()});
    }
  }
  std::sort(spends.begin(), spends.end(), [&](const Spend& a, const Spend& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.out.offset != b.out.offset) return a.out.offset < b.out.offset;
    if (a.out.txid != b.out.txid) return a.out.txid < b.out.txid;
    if (a.out.addr != b.out.addr) return a.out.addr < b.out.addr;
    return a.place < b.place;
  });
  std::vector<bool> duplicate(inputs, false);
  for (size_t k = 1; k < spends.size(); ++k) {
    if (spends[k].out == spends[k - 1].out) duplicate[spends[k].place] = true;
  }
  size_t place = 0;
  for (int i = 0; i < n; ++i) {
    const auto& tx = block.transactions(i);
    for (const auto& in : tx.tx_inputs_ext()) {
      if (!in.ref_txid().empty() && made_later(in.ref_txid(), i)) {
        log.Warn("block reads a version written later in the block", "txid", def::Hex(tx.txid()),
                 "ref_txid", def::Hex(in.ref_txid()));
        return kErrRWSetInvalid;
      }
    }
    for (const auto& in : tx.tx_inputs()) {
      if (made_later(in.ref_txid(), i)) {
        log.Warn("block spends an output made later in the block", "txid", def::Hex(tx.txid()),
                 "ref_txid", def::Hex(in.ref_txid()));
        return kErrUTXONotFound;
      }
      if (duplicate[place++]) {
        std::string key = MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset());
        key.erase(0, 1);
        log.Warn("found duplicated utxo in same block", "utxoKey", key, "txid",
                 def::Hex(tx.txid()));
        return kErrUTXODuplicated;
      }
    }
  }
  return Status::OK();
}

// The ids of a block's transactions, for the pool's conflict searches.
tx::TxidSet BlockTxids(const qldgpb::InternalBlock& block) {
  tx::TxidSet ids;
  ids.reserve(static_cast<size_t>(block.transactions_size()));
  for (const auto& tx : block.transactions()) ids.emplace(tx.txid());
  return ids;
}

}  // namespace

Result<State::Processed> State::ProcessUnconfirmTxs(const qldgpb::InternalBlock& block,
                                                    storage::kvdb::Batch* batch, bool need_repost,
                                                    const tx::TxidSet& txids_in_block) {
  const std::string tip = GetLatestBlockid();
  if (block.pre_hash() != tip) {
    log_->Warn("play failed", "block.PreHash", def::Hex(block.pre_hash()), "latestBlockid",
               def::Hex(tip));
    return kErrPreBlockMissMatch;
  }
  Processed p;
  tx::Mempool& pool = tx_->mempool();
  tx::RangedSet conflict_seen;
  // A pool that holds no node holds none of the block's transactions, nothing they conflict
  // with and no parent of theirs: every search below would find nothing. Transactions enter
  // the pool only under the state lock, which the caller holds.
  const tx::Mempool::Sizes sizes = pool.GetSizes();
  const bool pool_empty = sizes.confirmed == 0 && sizes.unconfirmed == 0 && sizes.orphans == 0;
  for (const auto& tx : block.transactions()) {
    if (pool_empty) break;
    // Held means held with its content: placeholder ids never count, and a copy that differs
    // from the block's is taken out like a conflict so the block's copy is verified.
    TxPtr pooled = pool.GetTx(tx.txid());
    if (pooled != nullptr) {
      if (SameTransaction(*pooled, tx)) {
        (void)batch->Delete(std::string(kUnconfirmedPrefix) + tx.txid());
        log_->Trace("  delete from unconfirmed", "txid", def::Hex(tx.txid()));
        p.unconfirm_to_confirm[tx.txid()] = true;
      } else {
        log_->Warn("pool copy differs from the block's", "txid", def::Hex(tx.txid()));
        p.replaced.push_back(tx.txid());
        for (auto& d : pool.FindTxAndDescendants(tx.txid(), &conflict_seen)) {
          p.undo_txs.push_back(std::move(d));
        }
      }
    }
    for (auto& c : pool.FindConflictByTx(tx, txids_in_block, &conflict_seen)) {
      p.undo_txs.push_back(std::move(c));
    }
    // An output or version that only an unconfirmed transaction made does not exist on the
    // chain: that transaction is taken out too, so the block cannot spend or read it.
    auto take_out_parent = [&](const std::string& ref) {
      if (ref.empty() || txids_in_block.contains(ref) || conflict_seen.contains(ref)) return;
      if (pool.GetTx(ref) == nullptr) return;
      for (auto& d : pool.FindTxAndDescendants(ref, &conflict_seen)) {
        p.undo_txs.push_back(std::move(d));
      }
    };
    for (const auto& in : tx.tx_inputs()) take_out_parent(in.ref_txid());
    for (const auto& in : tx.tx_inputs_ext()) take_out_parent(in.ref_txid());
  }
  // Every pool descendant of a transaction taken out goes too, before it: the visited set
  // shared by the searches above can hide a descendant (one the block holds, met earlier),
  // and undoing a parent without its child would bring back an output the child spent.
  {
    tx::RangedSet closure_seen;
    std::vector<TxPtr> closure;
    closure.reserve(p.undo_txs.size());
    for (const auto& t : p.undo_txs) {
      for (auto& d : pool.FindTxAndDescendants(t->txid(), &closure_seen)) {
        closure.push_back(std::move(d));
      }
    }
    p.undo_txs = std::move(closure);
  }
  log_->Trace("  undoTxs", "undoTxCount", p.undo_txs.size());
  for (const auto& tx : p.undo_txs) {
    if (p.undo_done.contains(tx->txid())) continue;
    (void)batch->Delete(std::string(kUnconfirmedPrefix) + tx->txid());
    if (Status st = UndoUnconfirmedTx(tx, batch, &p.undo_done, nullptr); !st.ok()) {
      log_->Warn("fail to undo tx", "undoErr", st.ToString());
      return st;
    }
  }
  log_->Info("unconfirm table size", "unconfirmTxCount", tx_->UnconfirmTxAmount());

  if (need_repost) {
    // Never waits: a full queue drops the list (nothing consumes it yet).
    tx::Tx::Sorted sorted = tx_->SortUnconfirmedTx(0);
    TxListQueue::Item item;
    item.reserve(sorted.to_pack.size());
    for (const auto& t : sorted.to_pack) item.push_back(*t);
    if (!utxo_->OfflineTxChan().TryPush(std::move(item))) {
      log_->Warn("repost queue is full, list dropped", "txCount", sorted.to_pack.size());
    }
  }
  return p;
}

Status State::CommitPlayedBlock(const qldgpb::InternalBlock& block, storage::kvdb::Batch* batch,
                                timer::QTimer* timer) {
  timer->Mark("do_tx");
  QC_RETURN_IF_ERROR(
      meta_->UpdateNextIrreversibleBlockHeight(block.height(), meta_->GetIrreversibleBlockHeight(),
                                               meta_->GetIrreversibleSlideWindow(), batch));
  Status st = UpdateLatestBlockid(block.blockid(), batch, "failed to save block");
  timer->Mark("persist_tx");
  return st;
}

Status State::PlayForMiner(std::string_view blockid) {
  QC_ASSIGN_OR_RETURN(BlockPtr block, sctx_.ledger->QueryBlock(blockid));
  return PlayForMiner(std::move(block));
}

Status State::PlayForMiner(BlockPtr block, std::span<const TxPtr> packed_from) {
  const auto start = std::chrono::steady_clock::now();
  timer::QTimer timer(sctx_.clock);
  auto batch = utxo_->NewBatch();

  utils::MutexLock plays(&play_mu_);
  StateWriteLock lock(&state_mu_, utxo_.get());
  const std::string tip = GetLatestBlockid();
  if (block->pre_hash() != tip) {
    log_->Warn("play for miner failed", "block.PreHash", def::Hex(block->pre_hash()),
               "latestBlockid", def::Hex(tip));
    return kErrPreBlockMissMatch;
  }
  timer.Mark("lock");
  Status result;
  std::vector<TxPtr> txs;
  {
    // A failure after the first in-memory change drops every such change.
    bool changed = false;
    auto play = [&]() REQUIRES(state_mu_) -> Status {
      changed = true;
      tx::Mempool& pool = tx_->mempool();
      std::vector<std::string_view> deleted;  // ids whose unconfirmed entry the batch deletes
      for (int i = 0; i < block->transactions_size(); ++i) {
        const qldgpb::Transaction& tx = block->transactions(i);
        bool apply = tx.coinbase() || IsAutogen(tx);
        if (!apply) {
          // Applied when posted, as long as the pool still holds it; one that left the pool
          // since it was packed is verified and applied like a received block's.
          TxPtr pooled = pool.GetTx(tx.txid());
          const bool copied_from_it = static_cast<size_t>(i) < packed_from.size() &&
                                      pooled != nullptr && packed_from[i] == pooled;
          if (pooled != nullptr && !copied_from_it && !SameTransaction(*pooled, tx)) {
            log_->Warn("pool copy differs from the packed one", "txid", def::Hex(tx.txid()));
            return kErrMinerPoolCopyDiffers;
          }
          if (pooled == nullptr) {
            QC_RETURN_IF_ERROR(VerifyDAGTxs(block->height(), {&tx}, false, {}));
            apply = true;
          } else {
            (void)batch->Delete(std::string(kUnconfirmedPrefix) + tx.txid());
            deleted.push_back(tx.txid());
          }
        }
        if (apply) {
          if (Status st = DoTxInternal(tx, batch.get(), nullptr); !st.ok()) {
            log_->Warn("dotx failed when PlayForMiner", "txid", def::Hex(tx.txid()), "err",
                       st.ToString());
            return st;
          }
        }
        if (Status st = PayFee(utxo_.get(), tx, batch.get(), *block, log_.get()); !st.ok()) {
          log_->Warn("payFee failed", "feeErr", st.ToString());
          return st;
        }
      }
      QC_RETURN_IF_ERROR(CommitPlayedBlock(*block, batch.get(), &timer));
      changed = false;
      for (std::string_view id : deleted) unconfirmed_ids_.Deleted(id);
      txs.reserve(block->transactions_size());
      for (const auto& tx : block->transactions()) txs.push_back(TxPtr(block, &tx));
      return Status::OK();
    };
    result = play();
    if (!result.ok() && changed) DropMemoryChanges();
  }
  lock.Unlock();
  if (result.ok()) {
    // The state is the block's already: admissions go on while the pool lets the block's
    // transactions go, which is the longest part of the play. One the block holds is refused
    // as known meanwhile, by the ledger that confirmed it first; another play or walk waits
    // for play_mu_.
    tx_->mempool().BatchConfirmTx(txs);
    log_->Info("play for miner", "height", block->height(), "blockId", def::Hex(block->blockid()),
               "costs", timer.Print());
  }
  metrics::StateUnconfirmedTxGauge()
      .WithLabelValues({sctx_.bc_name})
      .Set(static_cast<double>(tx_->UnconfirmTxAmount()));
  metrics::CallMethodHistogram()
      .WithLabelValues({"miner", "PlayForMiner"})
      .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  return result;
}

Status State::PlayAndRepost(std::string_view blockid, bool need_repost, bool is_root_tx) {
  QC_ASSIGN_OR_RETURN(BlockPtr block, sctx_.ledger->QueryBlock(blockid));
  return PlayAndRepost(std::move(block), need_repost, is_root_tx);
}

Status State::PlayAndRepost(BlockPtr block, bool need_repost, bool is_root_tx,
                            const std::vector<std::string>* digests) {
  const auto start = std::chrono::steady_clock::now();
  timer::QTimer timer(sctx_.clock);
  auto batch = utxo_->NewBatch();

  // Made of the block alone under the lock, dropped once it is released.
  tx::TxidSet txids_in_block;
  std::vector<std::vector<const qldgpb::Transaction*>> groups;
  utils::MutexLock plays(&play_mu_);
  StateWriteLock lock(&state_mu_, utxo_.get());
  timer.Mark("get_utxo_lock");
  std::vector<TxPtr> mempool_del_txs;
  Status result;
  {
    // A failure after the first in-memory change drops every such change.
    bool changed = false;
    auto play = [&]() REQUIRES(state_mu_) -> Status {
      if (block->pre_hash() != GetLatestBlockid()) {
        // Checked again inside, with its log line; nothing has changed yet.
        return ProcessUnconfirmTxs(*block, batch.get(), need_repost, txids_in_block).status();
      }
      changed = true;
      // What needs only the block is made on the shared workers while the caller checks the
      // order of its spends: its ids, its verification groups, the plan of its apply, and a
      // fresh batch cache for the batch (dropping the last block's costs about as much as
      // filling it; the play's first apply or undo would drop it anyway).
      Processed p;  // once the pool was processed; outlives the apply and its parts
      std::optional<BlockApply> applier;
      const WriteHeld held = ProveWriteHeld();
      Status order;
      {
        workpool::ParallelJob prep(4, [&](size_t k) {
          switch (k) {
            case 0:
              applier.emplace(*this, held, *block, batch.get(), [&](int i) {
                const std::string& id = block->transactions(i).txid();
                return !p.unconfirm_to_confirm.contains(id) || p.undo_done.contains(id);
              });
              break;
            case 1:
              groups = tx::SplitToDags(*block);
              break;
            case 2:
              txids_in_block = BlockTxids(*block);
              break;
            default:
              utxo_->CleanBatchCache(batch.get());
              break;
          }
        });
        order = CheckSpendOrder(*block, *log_);
        prep.Wait();
      }
      if (!order.ok()) return order;
      auto processed = ProcessUnconfirmTxs(*block, batch.get(), need_repost, txids_in_block);
      timer.Mark("process_unconfirmed_txs");
      if (!processed.ok()) return processed.status();
      p = std::move(*processed);

      // Applying goes on while the block is verified unless it could change what verification
      // reads: verification reads permissions, parameters and contract data from the written
      // state only, never this batch, except for the timer tasks an autogen transaction
      // carries, which run against the live state. A failed verification wins over a failed
      // apply, as when the apply came after it.
      const bool overlap = !HasTimerRWSet(*block);
      std::unordered_set<std::string> tx_undo_in_block;
      for (const auto& tx : block->transactions()) {
        if (p.undo_done.contains(tx.txid())) tx_undo_in_block.insert(tx.txid());
      }
      Status applied;
      std::function<void()> log_apply_failure;
      auto apply = [&] {
        std::optional<BlockApply::Failure> f = applier->Finish();
        if (!f) return;
        applied = f->status;
        if (f->fee) {
          log_apply_failure = [this, st = f->status] {
            log_->Warn("payFee failed", "feeErr", st.ToString());
          };
        } else {
          log_apply_failure = [this, txid = block->transactions(f->index).txid(), st = f->status] {
            log_->Warn("dotx failed when Play", "txid", def::Hex(txid), "err", st.ToString());
          };
        }
      };
      Status st;
      if (overlap && applier->parallel()) {
        // The parts of the block go ahead of its checks on the shared workers, and their
        // operations join the batch on the caller while the checks go on.
        st = VerifySpecialTxs(*block);
        if (st.ok()) {
          applier->Start();
          st = VerifyBlockTxs(*block, is_root_tx, p.unconfirm_to_confirm, apply, &groups, digests);
        }
      } else {
        st = VerifyBlockTxs(*block, is_root_tx, p.unconfirm_to_confirm,
                            overlap ? std::function<void()>(apply) : nullptr, &groups, digests);
      }
      timer.Mark("verify_block_txs");
      if (!st.ok()) {
        log_->Warn("verifyBlockTx error ", "err", st.ToString());
        return st;
      }
      log_->Debug("play and repost verify block tx succ");
      if (!overlap) apply();
      if (!applied.ok()) {
        if (log_apply_failure) log_apply_failure();
        return applied;
      }
      QC_RETURN_IF_ERROR(CommitPlayedBlock(*block, batch.get(), &timer));
      changed = false;
      // The batch deleted the entries of the pool transactions it confirmed and undid.
      for (const auto& [id, _] : p.unconfirm_to_confirm) unconfirmed_ids_.Deleted(id);
      for (const auto& id : p.undo_done) unconfirmed_ids_.Deleted(id);

      std::vector<std::string> confirm;
      confirm.reserve(p.unconfirm_to_confirm.size() + p.replaced.size());
      for (const auto& [id, _] : p.unconfirm_to_confirm) confirm.push_back(id);
      for (const auto& id : p.replaced) confirm.push_back(id);
      tx::Mempool& pool = tx_->mempool();
      pool.BatchConfirmTxID(confirm);
      log_->Debug("write to state succ");
      for (const auto& tx : p.undo_txs) {
        if (!tx_undo_in_block.contains(tx->txid())) mempool_del_txs.push_back(tx);
      }
      pool.BatchDeleteTx(mempool_del_txs);
      StartRecovery(mempool_del_txs);
      log_->Info("play and repost", "height", block->height(), "blockId",
                 def::Hex(block->blockid()), "repostTxLen", mempool_del_txs.size(),
                 "mempoolUnconfirmedTxCount", pool.GetTxCounnt());
      log_->Info("play and repost", "height", block->height(), "blockId",
                 def::Hex(block->blockid()), "unconfirmed", p.unconfirm_to_confirm.size(), "costs",
                 timer.Print());
      return Status::OK();
    };
    result = play();
    if (!result.ok() && changed) DropMemoryChanges();
  }
  lock.Unlock();
  metrics::StateUnconfirmedTxGauge()
      .WithLabelValues({sctx_.bc_name})
      .Set(static_cast<double>(tx_->mempool().GetTxCounnt()));

  metrics::CallMethodHistogram()
      .WithLabelValues({sctx_.bc_name, "PlayAndRepost"})
      .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  return result;
}

}  // namespace qchain::state
