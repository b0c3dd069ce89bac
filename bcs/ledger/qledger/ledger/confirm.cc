// Confirmation: one block, one write batch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/ledger/parallel.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/workpool/workpool.h"
#include "protos/codec.h"

namespace qchain::ledger {

using storage::kvdb::Batch;

namespace {

struct CheckedTx {
  std::string encoding;
  bool exists = false;
  Status error;             // encoding or lookup failure
  std::string old_blockid;  // the transaction's block id as it came
};

// The header with its transactions, copied for the caches; the transactions are copied on the
// shared worker pool, a chunk per task.
BlockPtr CopyForCache(const qldgpb::InternalBlock& header,
                      const google::protobuf::RepeatedPtrField<qldgpb::Transaction>& txs) {
  auto full = std::make_shared<qldgpb::InternalBlock>(header);
  full->clear_transactions();
  const size_t n = static_cast<size_t>(txs.size());
  std::vector<qldgpb::Transaction*> copies(n, nullptr);
  constexpr size_t kChunk = 128;
  auto copy = [&](size_t c) {
    for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i)
      copies[i] = new qldgpb::Transaction(txs[static_cast<int>(i)]);
  };
  const size_t chunks = (n + kChunk - 1) / kChunk;
  if (chunks < 4) {
    for (size_t c = 0; c < chunks; ++c) copy(c);
  } else {
    workpool::ParallelFor(chunks, copy);
  }
  auto* dst = full->mutable_transactions();
  dst->Reserve(static_cast<int>(n));
  for (qldgpb::Transaction* t : copies) dst->AddAllocated(t);
  return full;
}

}  // namespace

std::function<void(const std::string&)> TraceMiner() {
  auto last =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [last](const std::string& step) {
    auto now = std::chrono::steady_clock::now();
    metrics::CallMethodHistogram()
        .WithLabelValues({"miner", step})
        .Observe(std::chrono::duration<double>(now - *last).count());
    *last = now;
  };
}

Status Ledger::UpdateBranchInfo(std::string_view added, std::string_view deleted, int64_t height,
                                Batch* batch) {
  QC_RETURN_IF_ERROR(batch->Delete("ZI" + std::string(deleted)));
  return batch->Put("ZI" + std::string(added), std::to_string(height));
}

Status Ledger::CorrectTxsBlockid(std::string_view blockid, Batch* batch, PendingHeaders* pending) {
  QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock block, ReadBlock(blockid, true));
  for (auto& tx : *block.mutable_transactions()) {
    if (tx.blockid() == blockid) continue;
    tx.set_blockid(std::string(blockid));
    QC_ASSIGN_OR_RETURN(std::string enc, EncodeRecord(tx));
    tx_filter_.Add(tx.txid());
    QC_RETURN_IF_ERROR(batch->Put("C" + tx.txid(), enc));
    if (pending != nullptr) pending->retxid.push_back(tx.txid());
  }
  return Status::OK();
}

Result<BlockPtr> Ledger::HandleForkInConfirm(std::string_view old_tip, std::string_view new_tip_pre,
                                             std::string_view next_hash, Batch* batch,
                                             PendingHeaders* pending) {
  std::string p(old_tip), q(new_tip_pre), next(next_hash);
  while (p != q) {
    QC_ASSIGN_OR_RETURN(auto pb, FetchBlockForModify(p));
    QC_ASSIGN_OR_RETURN(auto qb, FetchBlockForModify(q));
    pb->set_in_trunk(false);
    pb->clear_next_hash();
    qb->set_in_trunk(true);
    QC_RETURN_IF_ERROR(CorrectTxsBlockid(q, batch, pending));
    qb->set_next_hash(next);
    // q after p: the height entry of each switched height names the new branch.
    QC_RETURN_IF_ERROR(SaveOwnBlock(pb, batch, pending));
    QC_RETURN_IF_ERROR(SaveOwnBlock(qb, batch, pending));
    next = q;
    p = pb->pre_hash();
    q = qb->pre_hash();
    if (p.empty() || q.empty()) return Status::Error("handle split failed: no common block");
  }
  QC_ASSIGN_OR_RETURN(auto common, FetchBlockForModify(p));
  common->set_in_trunk(true);
  common->set_next_hash(next);
  QC_RETURN_IF_ERROR(SaveOwnBlock(common, batch, pending));
  return BlockPtr(common);
}

ConfirmStatus Ledger::ConfirmBlock(qldgpb::InternalBlock* block, bool is_root) {
  return Confirm(block, nullptr, is_root);
}

ConfirmStatus Ledger::ConfirmBlock(const std::shared_ptr<qldgpb::InternalBlock>& block,
                                   bool is_root) {
  return Confirm(block.get(), block, is_root);
}

ConfirmStatus Ledger::Confirm(qldgpb::InternalBlock* block, BlockPtr shared, bool is_root) {
  std::vector<size_t> written;
  Released released;
  ConfirmStatus st;
  const auto start = std::chrono::steady_clock::now();
  {
    utils::WriterLock lock(&mutex_);
    if (ctx_.qlog) {
      ctx_.qlog->Info("start to confirm block", "blockid", def::Hex(block->blockid()), "txCount",
                      block->transactions_size());
    }
    st = ConfirmLocked(block, shared, is_root, &written, &released);
  }
  // The records the caches let go of may be whole blocks of transactions: they are freed on
  // the shared pool (or here when it is busy), not while the lock is held.
  if (!released.blocks.empty() || !released.txs.empty() || released.rest != nullptr) {
    workpool::Shared().TrySubmit([r = std::move(released)]() mutable { r = Released(); });
  }
  const std::string& bc = ctx_.bc_name;
  metrics::LedgerHeightGauge().WithLabelValues({bc}).Set(
      static_cast<double>(GetMeta()->trunk_height()));
  metrics::LedgerCacheBytesGauge()
      .WithLabelValues({bc, "block"})
      .Set(static_cast<double>(block_cache_.Usage().second));
  metrics::LedgerCacheBytesGauge()
      .WithLabelValues({bc, "header"})
      .Set(static_cast<double>(blk_header_cache_.Usage().second));
  metrics::LedgerCacheBytesGauge()
      .WithLabelValues({bc, "tx"})
      .Set(static_cast<double>(tx_cache_.bytes()));
  metrics::CallMethodHistogram()
      .WithLabelValues({"miner", "ConfirmBlock"})
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (st.succ) {
    metrics::LedgerConfirmTxCounter().WithLabelValues({bc}).Increment(
        static_cast<double>(block->tx_count()));
  }
  if (st.trunk_switch) metrics::LedgerSwitchBranchCounter().WithLabelValues({bc}).Increment();
  return st;
}

struct Ledger::ConfirmWork {
  qldgpb::InternalBlock* block = nullptr;
  google::protobuf::RepeatedPtrField<qldgpb::Transaction>* txs = nullptr;  // out of the block
  Batch* batch = nullptr;
  std::vector<size_t>* written = nullptr;
  ConfirmStatus* st = nullptr;
  logs::Logger* log = nullptr;
  PendingHeaders pending;
  qldgpb::LedgerMeta meta;
  int64_t split_height = 0;
  std::string blockid;  // the checks' own copy: the block changes while they run
  std::vector<CheckedTx> checked;
  std::unique_ptr<Background> checks;  // last: gone (waited for) before what it fills

  template <typename... A>
  void Warn(logs::Msg msg, A&&... kv) {
    if (log) log->Warn(msg, std::forward<A>(kv)...);
  }
};

// Refuses, before anything changes, a root block with a parent or over a root, and a block
// stored already.
Status Ledger::AdmitBlock(ConfirmWork& w, bool is_root) {
  qldgpb::InternalBlock* block = w.block;
  if (is_root) {
    if (!block->pre_hash().empty()) {
      w.Warn("genesis block shoud has no prehash");
      return kErrRootHasPreHash;
    }
    if (!w.meta.root_blockid().empty()) {
      w.Warn("already hash genesis block");
      return kErrRootBlockAlreadyExist;
    }
    return Status::OK();
  }
  // A stored block keeps its record and placement; confirming it again writes nothing.
  if (ExistBlock(block->blockid())) {
    w.Warn("block already stored, not confirmed again", "blockid", def::Hex(block->blockid()));
    return Status::Error(kErrBlockAlreadyStored, def::Hex(block->blockid()));
  }
  return Status::OK();
}

// Sets the block's height and trunk flag and moves the tip: a root block, a child of the tip,
// a longer branch (the trunk switches to it) or a shorter one (an orphan).
Status Ledger::PlaceBlock(ConfirmWork& w, bool is_root) {
  qldgpb::InternalBlock* block = w.block;
  if (is_root) {
    w.meta.set_root_blockid(block->blockid());
    w.meta.set_tip_blockid(block->blockid());
    w.meta.set_trunk_height(0);
    block->set_in_trunk(true);
    block->set_height(0);
    return Status::OK();
  }
  auto parent = FetchBlockForModify(block->pre_hash());
  if (!parent.ok()) {
    w.Warn("find pre block fail", "findErr", parent.status());
    return parent.status();
  }
  block->set_height((*parent)->height() + 1);
  if ((*parent)->blockid() == w.meta.tip_blockid()) {
    block->set_in_trunk(true);
    (*parent)->set_next_hash(block->blockid());
    w.meta.set_tip_blockid(block->blockid());
    w.meta.set_trunk_height(w.meta.trunk_height() + 1);
    if (Status sv = SaveOwnBlock(*parent, w.batch, &w.pending); !sv.ok()) {
      w.Warn("save block fail", "saveErr", sv);
      return sv;
    }
    return Status::OK();
  }
  if (w.meta.trunk_height() < block->height()) {
    std::string old_tip = w.meta.tip_blockid();
    w.meta.set_trunk_height(block->height());
    w.meta.set_tip_blockid(block->blockid());
    block->set_in_trunk(true);
    auto split =
        HandleForkInConfirm(old_tip, (*parent)->blockid(), block->blockid(), w.batch, &w.pending);
    if (!split.ok()) {
      w.Warn("handle split failed", "splitErr", split.status());
      return split.status();
    }
    w.split_height = (*split)->height();
    if (w.log)
      w.log->Info("handle split successfully", "splitBlock", def::Hex((*split)->blockid()));
    w.st->split = true;
    w.st->trunk_switch = true;
    return Status::OK();
  }
  block->set_in_trunk(false);
  w.st->split = true;
  w.st->orphan = true;
  return Status::OK();
}

// The header's copy for the caches is made while the batch is written.
Status Ledger::SaveHeader(ConfirmWork& w) {
  qldgpb::InternalBlock* block = w.block;
  if (Status sv = SaveBlock(*block, w.batch, nullptr); !sv.ok()) {
    w.Warn("save current block fail", "saveErr", sv);
    return sv;
  }
  if (Status ub = UpdateBranchInfo(block->blockid(), block->pre_hash(), block->height(), w.batch);
      !ub.ok()) {
    w.Warn("update branch info fail", "updateBranchErr", ub);
    return ub;
  }
  return Status::OK();
}

// Encodes every transaction and asks whether it is stored already. The checks are independent
// and only read the store, so they run on the shared worker pool, a chunk per call, while the
// block is placed and its header saved; FinishChecks waits for them. A new id joins the filter
// here, before the batch that may store it is written (an id of a block then refused stays: a
// false positive).
void Ledger::StartChecks(ConfirmWork& w) {
  w.blockid = w.block->blockid();
  const size_t n = static_cast<size_t>(w.txs->size());
  w.checked.assign(n, CheckedTx());
  constexpr size_t kChunk = 32;
  auto check = [this, &w, n](size_t c) {
    for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      qldgpb::Transaction& tx = (*w.txs)[static_cast<int>(i)];
      w.checked[i].old_blockid.swap(*tx.mutable_blockid());
      tx.set_blockid(w.blockid);
      auto enc = EncodeRecord(tx);
      if (!enc.ok()) {
        w.checked[i].error = enc.status();
        continue;
      }
      w.checked[i].encoding = std::move(*enc);
      // Most ids are new: the filter answers for them without a read.
      if (tx_filter_.Excludes(tx.txid())) {
        tx_filter_.Add(tx.txid());
        continue;
      }
      auto has = confirmed_table_->Has(tx.txid());
      if (!has.ok()) {
        w.checked[i].error = has.status();
        continue;
      }
      w.checked[i].exists = *has;
      if (!*has) tx_filter_.Add(tx.txid());
    }
  };
  // A small block is checked by the caller alone.
  w.checks = std::make_unique<Background>((n + kChunk - 1) / kChunk, check, n < 64 ? 0 : SIZE_MAX);
}

Status Ledger::FinishChecks(ConfirmWork& w) {
  w.checks->Wait();
  const size_t n = w.checked.size();
  for (size_t i = 0; i < n; ++i) {
    if (!w.checked[i].error.ok()) {
      w.Warn("marshal trasaction failed when confirm block", "error", w.checked[i].error);
      return w.checked[i].error;
    }
  }
  return Status::OK();
}

// Writes the "C" record of every transaction the block now holds: new ones, and stored ones
// whose block is off the trunk (or was truncated away) when this block is on it. The records
// join the batch about in key order: the store's memtable takes sorted keys much faster than
// scattered ones, and what the batch writes is the same.
Status Ledger::SaveTxs(ConfirmWork& w) {
  qldgpb::InternalBlock* block = w.block;
  const size_t n = w.checked.size();
  int coinbase = 0;
  std::unordered_map<std::string, qldgpb::InternalBlock> old_blocks;
  // The trunk as it stands once this batch is written: a trunk switch re-flags stored blocks
  // whose records still carry their old flags.
  std::unordered_map<std::string, bool> reflagged;
  for (const auto& h : w.pending.saved) reflagged[h->blockid()] = h->in_trunk();
  reflagged[block->blockid()] = block->in_trunk();
  for (size_t i = 0; i < n; ++i) {
    const qldgpb::Transaction& tx = (*w.txs)[static_cast<int>(i)];
    if (tx.coinbase() && ++coinbase > 1) {
      w.Warn("The num of Coinbase tx should not exceed one when confirm block", "BlockID",
             def::Hex(block->blockid()), "Miner", block->proposer());
      return kErrCoinbaseExceedsOne;
    }
    if (!w.checked[i].exists) {
      w.written->push_back(i);
      continue;
    }
    qldgpb::Transaction stored;
    QC_ASSIGN_OR_RETURN(std::string buf, confirmed_table_->Get(tx.txid()));
    QC_RETURN_IF_ERROR(DecodeRecordInto(buf, &stored));
    auto it = old_blocks.find(stored.blockid());
    if (it == old_blocks.end()) {
      auto ob = blocks_table_->Get(stored.blockid());
      if (!ob.ok()) {
        if (def::NormalizedKVError(ob.status()).Is(def::kErrKVNotFound)) {
          // The old block was truncated away: the transaction now belongs here.
          w.Warn("old block that contains the tx has been truncated", "txid", def::Hex(tx.txid()),
                 "blockid", def::Hex(stored.blockid()));
          w.written->push_back(i);
          continue;
        }
        return ob.status();
      }
      qldgpb::InternalBlock old;
      QC_RETURN_IF_ERROR(DecodeRecordInto(*ob, &old));
      it = old_blocks.emplace(stored.blockid(), std::move(old)).first;
    }
    const qldgpb::InternalBlock& old = it->second;
    auto rf = reflagged.find(old.blockid());
    const bool old_in_trunk = rf != reflagged.end() ? rf->second : old.in_trunk();
    // A block the switch brings into the trunk counts like the trunk below the split.
    const bool old_joins_trunk = rf != reflagged.end() && rf->second && !old.in_trunk();
    if (old_in_trunk && block->in_trunk() && (old.height() <= w.split_height || old_joins_trunk)) {
      w.Warn("transaction duplicated in previous trunk block", "txid", def::Hex(tx.txid()),
             "blockid", def::Hex(old.blockid()));
      return kErrTxDuplicated;
    }
    if (block->in_trunk()) {
      if (w.log) {
        w.log->Info("change blockid of tx", "txid", def::Hex(tx.txid()), "blockid",
                    def::Hex(block->blockid()));
      }
      w.written->push_back(i);
    }
  }
  // Sorted by the ids' first eight bytes, then by place: records under one id keep their order
  // (the later is the one kept), and no id is compared whole.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(w.written->size());
  for (size_t i : *w.written) {
    const std::string& id = (*w.txs)[static_cast<int>(i)].txid();
    uint64_t prefix = 0;
    for (size_t k = 0; k < 8; ++k) {
      prefix = (prefix << 8) | (k < id.size() ? static_cast<uint8_t>(id[k]) : 0);
    }
    order.emplace_back(prefix, i);
  }
  std::sort(order.begin(), order.end());
  std::string key;
  for (const auto& [prefix, i] : order) {
    key.assign("C").append((*w.txs)[static_cast<int>(i)].txid());
    QC_RETURN_IF_ERROR(w.batch->Put(key, w.checked[i].encoding));
  }
  return Status::OK();
}

// Drops the block from the pending table, stores the new meta record and writes the batch.
Status Ledger::WriteConfirm(ConfirmWork& w) {
  QC_RETURN_IF_ERROR(w.batch->Delete("PB" + w.block->blockid()));
  auto meta_enc = EncodeRecord(w.meta);
  if (!meta_enc.ok()) {
    w.Warn("marshal meta fail", "pbErr", meta_enc.status());
    return meta_enc.status();
  }
  QC_RETURN_IF_ERROR(w.batch->Put("M", *meta_enc));
  if (w.log) {
    w.log->Debug("print block size when confirm block", "blockSize", w.batch->ValueSize(),
                 "blockid", def::Hex(w.block->blockid()));
  }
  Status written = w.batch->Write();
  if (!written.ok()) w.Warn("batch write failed when confirm block", "kvErr", written);
  return written;
}

ConfirmStatus Ledger::ConfirmLocked(qldgpb::InternalBlock* block, const BlockPtr& shared,
                                    bool is_root, std::vector<size_t>* written,
                                    Released* released) {
  ConfirmStatus st;
  auto trace = TraceMiner();
  timer::QTimer blk_timer;
  // The block is saved without its transactions; they are taken out once the block is placed
  // (a block stored already is refused before it changes) and handed back on every way out.
  google::protobuf::RepeatedPtrField<qldgpb::Transaction> txs;
  struct GiveBack {
    qldgpb::InternalBlock* b;
    google::protobuf::RepeatedPtrField<qldgpb::Transaction>* t;
    bool out = false;
    void Take() {
      t->Swap(b->mutable_transactions());
      out = true;
    }
    void Return() {
      if (out) b->mutable_transactions()->Swap(t);
      out = false;
    }
    ~GiveBack() { Return(); }
  } give_back{block, &txs};

  ConfirmWork w;
  w.block = block;
  w.txs = &txs;
  w.batch = confirm_batch_.get();
  w.written = written;
  w.st = &st;
  w.log = ctx_.qlog.get();
  w.batch->Reset();
  w.meta = *GetMeta();
  w.split_height = w.meta.trunk_height();
  auto step = [&](Status s) {
    if (!s.ok()) st.error = std::move(s);
    return st.error.ok();
  };
  if (!step(AdmitBlock(w, is_root))) return st;
  give_back.Take();
  StartChecks(w);
  if (Status placed = PlaceBlock(w, is_root); !placed.ok()) {
    // A block that cannot be placed leaves with its transactions as they came.
    w.checks->Wait();
    for (size_t i = 0; i < w.checked.size(); ++i) {
      (*w.txs)[static_cast<int>(i)].mutable_blockid()->swap(w.checked[i].old_blockid);
    }
    step(std::move(placed));
    return st;
  }
  trace("beforeSave");
  if (!step(SaveHeader(w))) return st;
  blk_timer.Mark("saveHeader");
  trace("saveBlock");
  if (!step(FinishChecks(w))) return st;
  trace("checktx");
  if (!step(SaveTxs(w))) return st;
  trace("saveTx");
  blk_timer.Mark("saveAllTxs");
  // While the batch is written, beside each other: the header cache's copy of the block is
  // made; and the block cache's copy of an unshared block is made and sized, and the written
  // transactions are staged in the tx cache, seen only once the write succeeded. Caches are
  // filled only from what was written: with the caller's block when it is shared (its
  // transactions, out of it until then, keep their places), else with the copy. A shared
  // block's transactions are measured once for both caches, in chunks beside each other, the
  // last chunk measured staging them. The encodings, copied into the batch, are freed after
  // the lock.
  released->rest = std::make_shared<std::vector<CheckedTx>>(std::move(w.checked));
  BlockPtr full = shared;
  std::shared_ptr<qldgpb::InternalBlock> header;
  size_t bytes = 0;  // held by the block cache's copy
  Status wrote;
  constexpr size_t kSizeChunk = 128;
  const size_t n = static_cast<size_t>(txs.size());
  const size_t size_chunks =
      full != nullptr ? std::max<size_t>(1, (n + kSizeChunk - 1) / kSizeChunk) : 1;
  std::vector<size_t> sizes(full != nullptr ? n : 0);
  std::atomic<size_t> sized{0};
  {
    auto stage_measured = [&] {
      tx_cache_.Stage(
          written->size(),
          [&](size_t k) { return TxPtr(full, &txs[static_cast<int>((*written)[k])]); },
          [&](size_t k, const qldgpb::Transaction&) { return sizes[(*written)[k]]; },
          &released->txs);
      bytes = HeldBytes(*block);  // the header alone here
      for (size_t b : sizes) bytes += b;
    };
    auto stage_copy = [&] {
      full = CopyForCache(*block, txs);
      const google::protobuf::RepeatedPtrField<qldgpb::Transaction>* held = &full->transactions();
      tx_cache_.Stage(
          written->size(),
          [&](size_t k) { return TxPtr(full, &(*held)[static_cast<int>((*written)[k])]); },
          &released->txs);
      bytes = HeldBytes(*block);  // the header alone here
      for (const qldgpb::Transaction& tx : *held) bytes += HeldBytes(tx);
    };
    const bool copy = full == nullptr;
    Background meanwhile(1 + size_chunks, [&](size_t part) {
      if (part == 0) {
        header = std::make_shared<qldgpb::InternalBlock>(*block);  // its transactions are out
        return;
      }
      if (copy) {
        stage_copy();
        return;
      }
      const size_t c = part - 1;
      for (size_t i = c * kSizeChunk; i < std::min(n, (c + 1) * kSizeChunk); ++i) {
        sizes[i] = HeldBytes(txs[static_cast<int>(i)]);  // the tx cache's measure too
      }
      if (sized.fetch_add(1) + 1 == size_chunks) stage_measured();
    });
    wrote = WriteConfirm(w);
  }
  blk_timer.Mark("saveToDisk");
  trace("batchWrite");
  if (!wrote.ok()) tx_cache_.Unstage();
  if (!step(std::move(wrote))) return st;
  st.succ = true;
  SetMeta(w.meta);
  w.pending.saved.push_back(std::move(header));
  ApplyPending(w.pending, &released->blocks);
  if (shared != nullptr) give_back.Return();
  block_cache_.Add(block->blockid(), full, bytes, &released->blocks);
  tx_cache_.Publish(&released->txs);
  if (w.log) w.log->Debug("confirm block cost", "blkTimer", blk_timer.Print());
  if (is_root) {
    Status g = LoadGenesisBlock(false, {});
    if (!g.ok()) {
      st.succ = false;
      st.error = g;
    }
  }
  return st;
}

bool Ledger::IsValidTx(int idx, const qldgpb::Transaction& tx, const qldgpb::InternalBlock& block) {
  if (!tx.coinbase()) return true;
  if (tx.tx_outputs_size() == 0) {
    if (ctx_.qlog) {
      ctx_.qlog->Warn("invalid length of coinbase tx outputs, when ConfirmBlock", "len",
                      tx.tx_outputs_size());
    }
    return false;
  }
  bigint::BigInt award = bigint::BigInt::FromBytes(tx.tx_outputs(0).amount());
  bigint::BigInt target = GetGenesisBlock()->CalcAward(block.height());
  if (award == target) return true;
  if (ctx_.qlog) {
    ctx_.qlog->Warn("invalid block award found", "award", award.ToDecimal(), "target",
                    target.ToDecimal());
  }
  return false;
}

Status Ledger::UpdateBlockChainData(const std::string& txid_hex, const std::string& ptxid,
                                    const std::string& publickey, const std::string& sign,
                                    int64_t height) {
  if (txid_hex.empty() || ptxid.empty()) {
    return Status::Error("invalid update blockchaindata requests");
  }
  utils::WriterLock lock(&mutex_);
  logs::Logger* log = ctx_.qlog.get();
  if (log) log->Info("ledger UpdateBlockChainData", "tx", txid_hex, "ptxid", ptxid);
  std::string txid = def::UnhexPrefix(txid_hex);
  auto found = QueryTransaction(txid);
  if (!found.ok()) {
    if (log) log->Warn("ledger UpdateBlockChainData query tx error");
    return Status::Error("ledger UpdateBlockChainData query tx error");
  }
  auto tx = std::make_shared<qldgpb::Transaction>(**found);
  auto* mb = tx->mutable_modify_block();
  mb->set_marked(true);
  mb->set_effective_txid(ptxid);
  mb->set_effective_height(height);
  mb->set_public_key(publickey);
  mb->set_sign(sign);
  tx->clear_desc();
  tx->clear_tx_outputs_ext();
  QC_ASSIGN_OR_RETURN(std::string enc, EncodeRecord(*tx));
  tx_filter_.Add(txid);
  QC_RETURN_IF_ERROR(confirmed_table_->Put(txid, enc));
  // Later queries see the mark.
  tx_cache_.Add(tx);
  if (log) log->Info("Update BlockChainData success", "txid", def::Hex(txid));
  return Status::OK();
}

}  // namespace qchain::ledger
