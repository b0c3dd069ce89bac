/*
 * Opens or creates the ledger of one chain on a key-value store, then formats, stores, finds and
 * checks its blocks and transactions. NewLedger splits the store into prefixed tables, starts the
 * thread that fills the transaction filter, and loads first the meta record, then the genesis
 * configuration, then the crypto client that configuration names. Block lookups try a cache before
 * the store; transaction lookups also ask the filter, which can answer for an absent id without a
 * read. Saving puts records into a caller's batch and collects the changed headers apart, so that
 * ApplyPending can bring the caches in line with the store. CheckBlock ties a received block's
 * body to its id, and the id to the proposer's key.
 */
#include "bcs/ledger/qledger/ledger/ledger.h"

#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/ledger/client_crypto.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"
#include "lib/storage/kvdb/table.h"
#include "protos/codec.h"

namespace qchain::ledger {

using storage::kvdb::Batch;
using storage::kvdb::Database;

// The name becomes one directory level in LedgerDir, so separators and the two dot names would
// lead to another directory. The explicit length 3 keeps the NUL byte in the searched set; without
// it the literal would end at the backslash. The rejected name is reported in hex because it may
// hold unprintable bytes.
Status CheckChainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Status::Error(kErrInvalidChainName, def::Hex(name));
  }
  return Status::OK();
}

// Zero padding to 20 digits makes the byte order of the keys the numeric order of non-negative
// heights: 42 gives "ZH" followed by eighteen zeros and "42", which sorts before the key of 100.
// The largest int64 has 19 digits, so the text with its terminator takes 23 of the 32 bytes.
std::string HeightKey(int64_t height) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ZH%020" PRId64, height);
  return buf;
}

std::string LedgerCtx::LedgerDir() const { return chain_root + "/" + bc_name + "/ledger"; }

// Resolves the two paths from the environment, lets the other overload load the configuration,
// then attaches the logger. A context built directly by the other overload is given no logger,
// which is why the ledger's methods test qlog before using it.
Result<LedgerCtx> NewLedgerCtx(const qconfig::EnvConf* env, const std::string& bc_name) {
  if (env == nullptr) return Status::Error("create ledger context failed because env conf is nil");
  QC_ASSIGN_OR_RETURN(LedgerCtx ctx, NewLedgerCtx(env->GenDataAbsPath(env->chain_dir),
                                                  env->GenConfFilePath(env->ledger_conf), bc_name,
                                                  ClientCryptoFactory()));
  auto log = logs::NewLogger("", "ledger");
  if (!log.ok()) {
    return Status::Error("create ledger context failed because new logger error. err:" +
                         log.status().message());
  }
  ctx.qlog = std::move(*log);
  return ctx;
}

// Neither opens the store nor checks bc_name; both happen in NewLedger. A configuration that can't
// be loaded is reported with the cause's message folded into a new error.
Result<LedgerCtx> NewLedgerCtx(const std::string& chain_root, const std::string& ledger_conf_file,
                               const std::string& bc_name, CryptoFactory crypto_factory) {
  auto conf = ledger_config::LoadLedgerConf(ledger_conf_file);
  if (!conf.ok()) {
    return Status::Error("create ledger context failed because load config error.err:" +
                         conf.status().message());
  }
  LedgerCtx ctx;
  ctx.chain_root = chain_root;
  ctx.ledger_cfg = std::move(*conf);
  ctx.bc_name = bc_name;
  ctx.crypto_factory = std::move(crypto_factory);
  return ctx;
}

// A configured size of zero or less selects the built-in default. The header cache takes its entry
// count from block_cache_, so block_cache_ must stay declared before it in the class. meta_ starts
// as an empty record, so GetMeta has something to return before the stored one is loaded.
Ledger::Ledger(LedgerCtx ctx)
    : ctx_(std::move(ctx)),
      meta_(std::make_shared<qldgpb::LedgerMeta>()),
      block_cache_(ctx_.ledger_cfg.block_cache_size > 0
                       ? static_cast<size_t>(ctx_.ledger_cfg.block_cache_size)
                       : kDefaultBlockCacheSize,
                   ctx_.ledger_cfg.block_cache_bytes > 0
                       ? static_cast<size_t>(ctx_.ledger_cfg.block_cache_bytes)
                       : kBlockCacheBytes),
      blk_header_cache_(block_cache_.capacity(), kHeaderCacheBytes),
      tx_cache_(
          ctx_.ledger_cfg.tx_cache_size > 0 ? static_cast<size_t>(ctx_.ledger_cfg.tx_cache_size)
                                            : kTxCacheSize,
          ctx_.ledger_cfg.tx_cache_bytes > 0 ? static_cast<size_t>(ctx_.ledger_cfg.tx_cache_bytes)
                                             : kTxCacheBytes,
          [](const qldgpb::Transaction& tx) { return HeldBytes(tx); }) {}

Ledger::~Ledger() { Close(); }

// Also run by the destructor, so after an explicit call it runs a second time and its steps must
// tolerate that. base_db_ is still null when opening failed before the store was created.
void Ledger::Close() {
  stop_filling_.store(true);
  // The filler iterates over a table on base_db_, so it must have ended before the store is
  // closed. Joining before SetComplete(false) also keeps the filler from marking the filter
  // complete again afterwards.
  filler_.Join();
  tx_filter_.SetComplete(false);  // a closed store answers every lookup itself
  if (base_db_) base_db_->Close();
}

// Ids stored while the walk runs are added by their writers, so none is missed. A read failure
// leaves the filter incomplete: every lookup then reads.
void Ledger::FillTxFilter() {
  auto it = confirmed_table_->NewIteratorWithPrefix("");
  size_t n = 0;
  while (it->Next()) {
    // Testing the flag at each record keeps Close from waiting for a walk over the whole table. A
    // full filter excludes nothing, so adding more ids to it would be wasted work. Both exits
    // leave the filter incomplete.
    if (stop_filling_.load(std::memory_order_relaxed) || tx_filter_.Full()) return;
    tx_filter_.Add(it->Key().substr(1));  // the key less its "C"
    ++n;
  }
  // Next() returns false at the end and on a read failure alike. Marking the filter complete after
  // a partial walk would make stored transactions look absent.
  if (Status err = it->Error(); !err.ok()) {
    if (ctx_.qlog) ctx_.qlog->Warn("transaction filter not built", "kvErr", err);
    return;
  }
  if (stop_filling_.load()) return;
  // From here on Excludes may answer true, and lookups of unknown ids stop reaching the store.
  tx_filter_.SetComplete(true);
  if (ctx_.qlog) {
    ctx_.qlog->Debug("transaction filter built", "txCount", static_cast<int64_t>(n), "bytes",
                     static_cast<int64_t>(tx_filter_.Bytes()));
  }
}

// A store without a meta record is an error here, not a new ledger.
Result<std::unique_ptr<Ledger>> Ledger::OpenLedger(LedgerCtx ctx) {
  return NewLedger(std::move(ctx), false, {});
}

// If the store already holds a meta record, genesis_cfg is ignored and the configuration is taken
// from the stored root block, as in OpenLedger.
Result<std::unique_ptr<Ledger>> Ledger::CreateLedger(LedgerCtx ctx, std::string_view genesis_cfg) {
  return NewLedger(std::move(ctx), true, genesis_cfg);
}

// The steps depend on each other: the tables need the store, the filler needs the tables, the
// genesis configuration needs the meta record, and the crypto client needs the genesis
// configuration. An early return destroys the half-built ledger, whose destructor joins the filler
// and closes the store.
Result<std::unique_ptr<Ledger>> Ledger::NewLedger(LedgerCtx ctx, bool create_if_missing,
                                                  std::string_view genesis_cfg) {
  // Must come before LedgerDir() is used, since the name goes into that path as it is.
  QC_RETURN_IF_ERROR(CheckChainName(ctx.bc_name));
  std::unique_ptr<Ledger> l(new Ledger(std::move(ctx)));
  storage::kvdb::KVParameter param;
  param.db_path = l->ctx_.LedgerDir();
  param.kv_engine_type = l->ctx_.ledger_cfg.kv_engine_type;
  param.other_paths = l->ctx_.ledger_cfg.other_paths;
  param.storage_type = l->ctx_.ledger_cfg.storage_type;
  param.options[storage::leveldb::kOptCloudConfig] = l->ctx_.ledger_cfg.cloud;
  param.mem_cache_size = l->ctx_.ledger_cfg.DBMemCacheSize();
  param.file_handlers_cache_size = kFileHandlersCacheSize;
  auto db = storage::kvdb::CreateKVInstance(param);
  logs::Logger* log = l->ctx_.qlog.get();
  if (!db.ok()) {
    if (log) log->Warn("fail to open leveldb", "dbPath", param.db_path, "err", db.status());
    return db.status();
  }
  l->base_db_ = std::move(*db);
  Database* base = l->base_db_.get();
  // The tables share one store and differ by key prefix. Pending blocks under "PB" don't mix with
  // blocks under "B", because a prefix is matched from the first byte. Code that writes to a batch
  // of the base store spells the prefix out itself, as SaveBlock does, so a prefix changed here
  // must be changed there too.
  l->meta_table_ = storage::kvdb::NewTable(base, "M");
  l->confirmed_table_ = storage::kvdb::NewTable(base, "C");
  l->blocks_table_ = storage::kvdb::NewTable(base, "B");
  l->pending_table_ = storage::kvdb::NewTable(base, "PB");
  l->height_table_ = storage::kvdb::NewTable(base, "ZH");
  {
    utils::WriterLock lock(&l->mutex_);
    l->confirm_batch_ = base->NewBatch();
  }
  // Started once confirmed_table_ exists, as the walk reads it. The raw pointer stays valid while
  // the unique_ptr is handed on, since the object itself doesn't move, and Close joins the thread
  // before the members are destroyed.
  l->filler_ = workpool::Thread("txfilter-fill", [p = l.get()] { p->FillTxFilter(); });

  bool empty_ledger = false;
  auto meta_buf = base->Get("M");
  if (!meta_buf.ok()) {
    Status norm = def::NormalizedKVError(meta_buf.status());
    // Only a missing record counts as an empty ledger, and only when creating. Any other read
    // error is returned, so that a failing disk is not mistaken for a new chain and the meta
    // record overwritten.
    if (norm.Is(def::kErrKVNotFound) && create_if_missing) {
      QC_RETURN_IF_ERROR(base->Put("M", ""));  // the encoding of an empty record
      empty_ledger = true;
    } else {
      if (log) log->Warn("unexpected kv error", "meta_err", meta_buf.status());
      return meta_buf.status();
    }
  } else {
    QC_ASSIGN_OR_RETURN(qldgpb::LedgerMeta meta, DecodeRecord<qldgpb::LedgerMeta>(*meta_buf));
    l->SetMeta(meta);
  }
  if (log) {
    auto m = l->GetMeta();
    log->Info("ledger meta", "genesis_block", def::Hex(m->root_blockid()), "tip_block",
              def::Hex(m->tip_blockid()), "trunk_height", m->trunk_height());
  }
  // A fresh ledger gets its configuration from the caller, an existing one from its root block,
  // which is found through the meta set above.
  if (Status g = l->LoadGenesisBlock(empty_ledger, genesis_cfg); !g.ok()) {
    if (log) log->Warn("failed to load genesis block", "g_err", g);
    return g;
  }
  const std::string kind = l->genesis_block_->GetConfig().GetCryptoType();
  // A factory in the context takes precedence; an empty one falls back to the client factory. The
  // kind is "default" when the configuration names none.
  CryptoFactory factory = l->ctx_.crypto_factory ? l->ctx_.crypto_factory : ClientCryptoFactory();
  auto crypto = factory(kind);
  if (!crypto.ok()) {
    if (log)
      log->Warn("failed to create crypto client", "cryptoType", kind, "err", crypto.status());
    return Status::Error("failed to create crypto client");
  }
  l->crypto_ = std::move(*crypto);
  return l;
}

// For an empty ledger the caller's text is parsed as it stands, and nothing is stored here.
// Otherwise the text is the desc of the first coinbase transaction in the root block. A meta
// record without a root block id gives kErrBlockNotExist.
Status Ledger::LoadGenesisBlock(bool is_empty_ledger, std::string_view genesis_cfg) {
  std::string cfg;
  if (is_empty_ledger) {
    cfg = std::string(genesis_cfg);
  } else {
    auto meta = GetMeta();
    if (meta->root_blockid().empty()) return Status(kErrBlockNotExist);
    // The body is needed because the configuration sits in a transaction, not in the block's
    // header record.
    QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock root, ReadBlock(meta->root_blockid(), true));
    bool found = false;
    for (const auto& tx : root.transactions()) {
      if (tx.coinbase()) {
        cfg = tx.desc();
        found = true;
        break;
      }
    }
    if (!found) return Status::Error("find coinbase tx failed from root block");
  }
  QC_ASSIGN_OR_RETURN(std::shared_ptr<GenesisBlock> g, GenesisBlock::New(cfg));
  // Pairs with the atomic_load in GetGenesisBlock: a concurrent reader gets either the old pointer
  // or the new one, each to a fully parsed configuration.
  std::atomic_store(&genesis_block_, std::move(g));
  return Status::OK();
}

// Hands out a snapshot. SetMeta replaces the record instead of editing it, so a holder keeps a
// consistent view but doesn't see later changes; call again for the current tip.
std::shared_ptr<const qldgpb::LedgerMeta> Ledger::GetMeta() const {
  utils::MutexLock l(&meta_mu_);
  return meta_;
}

// Changes the copy in memory and writes nothing to the store. The record is copied before the lock
// is taken, so readers wait for no more than a pointer swap.
void Ledger::SetMeta(const qldgpb::LedgerMeta& meta) {
  auto next = std::make_shared<const qldgpb::LedgerMeta>(meta);
  utils::MutexLock l(&meta_mu_);
  meta_ = std::move(next);
}

// The getters below dereference the result without a null test. That holds because NewLedger
// returns a ledger only after LoadGenesisBlock has succeeded.
std::shared_ptr<GenesisBlock> Ledger::GetGenesisBlock() const {
  return std::atomic_load(&genesis_block_);
}
int64_t Ledger::GetIrreversibleSlideWindow() const {
  return GetGenesisBlock()->GetConfig().GetIrreversibleSlideWindow();
}
int64_t Ledger::GetMaxBlockSize() const {
  return GetGenesisBlock()->GetConfig().GetMaxBlockSizeInByte();
}
int64_t Ledger::GetNewAccountResourceAmount() const {
  return GetGenesisBlock()->GetConfig().GetNewAccountResourceAmount();
}
std::vector<protos::InvokeRequest> Ledger::GetReservedContracts() const {
  return GetGenesisBlock()->GetConfig().GetReservedContract();
}
std::vector<protos::InvokeRequest> Ledger::GetForbiddenContract() const {
  return GetGenesisBlock()->GetConfig().GetForbiddenContract();
}
std::vector<protos::InvokeRequest> Ledger::GetGroupChainContract() const {
  return GetGenesisBlock()->GetConfig().GetGroupChainContract();
}
protos::GasPrice Ledger::GetGasPrice() const {
  return GetGenesisBlock()->GetConfig().GetGasPrice();
}
bool Ledger::GetNoFee() const { return GetGenesisBlock()->GetConfig().nofee; }

// ---- block records ------------------------------------------------------------------------

Result<qldgpb::InternalBlock> Ledger::ReadBlock(std::string_view blockid, bool need_body) {
  // A missing record becomes kErrBlockNotExist, while other store errors pass through unchanged,
  // so a caller can tell an unknown block from a failed read.
  auto buf = blocks_table_->Get(blockid);
  if (!buf.ok()) {
    if (def::NormalizedKVError(buf.status()).Is(def::kErrKVNotFound)) {
      return Status(kErrBlockNotExist);
    }
    return buf.status();
  }
  QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock block, DecodeRecord<qldgpb::InternalBlock>(*buf));
  if (!need_body) return block;
  // The loop below indexes merkle_tree by tx_count, and both come from the stored record. A count
  // of 3 with 2 tree entries is refused here instead of reading past the end at index 2.
  if (block.tx_count() < 0 || block.tx_count() > block.merkle_tree_size()) {
    return Status::Error("block record corrupt: tx_count exceeds its merkle tree, block id:" +
                         def::Hex(blockid));
  }
  // The first tx_count entries of merkle_tree are the transaction ids in block order, so the body
  // is put together again from the confirmed table. The loop appends, so the block record itself
  // must carry no transactions.
  for (int i = 0; i < block.tx_count(); ++i) {
    auto tx = confirmed_table_->Get(block.merkle_tree(i));
    if (!tx.ok()) {
      if (ctx_.qlog) {
        ctx_.qlog->Warn("tx not found", "kvErr", tx.status(), "txid",
                        def::Hex(block.merkle_tree(i)));
      }
      // Returned as the store gave it, not as kErrBlockNotExist: the block exists, but a part of
      // its body could not be read.
      return tx.status();
    }
    if (Status d = DecodeRecordInto(*tx, block.add_transactions()); !d.ok()) {
      if (ctx_.qlog) ctx_.qlog->Warn("tx parser err", "parserErr", d);
      return d;
    }
  }
  return block;
}

// Puts the record into the batch; the store changes when the batch is written. The height entry is
// written just for a trunk block, so saving a branch block at height 7 leaves the trunk's entry
// for 7 alone. With pending given, a copy without transactions is kept for ApplyPending.
Status Ledger::SaveBlock(const qldgpb::InternalBlock& header, Batch* batch,
                         PendingHeaders* pending) {
  QC_ASSIGN_OR_RETURN(std::string enc, EncodeRecord(header));
  QC_RETURN_IF_ERROR(batch->Put("B" + header.blockid(), enc));
  if (header.in_trunk())
    QC_RETURN_IF_ERROR(batch->Put(HeightKey(header.height()), header.blockid()));
  if (pending != nullptr) {
    auto copy = std::make_shared<qldgpb::InternalBlock>(header);
    copy->clear_transactions();
    pending->saved.push_back(std::move(copy));
  }
  return Status::OK();
}

// Takes over the caller's object and spares the copy SaveBlock would make. Transactions are
// cleared before encoding, so the record holds none. The caller must not change the header
// afterwards, as ApplyPending shares it through the cache.
Status Ledger::SaveOwnBlock(std::shared_ptr<qldgpb::InternalBlock> header, Batch* batch,
                            PendingHeaders* pending) {
  header->clear_transactions();
  // Null instead of pending, or the header would be collected twice.
  QC_RETURN_IF_ERROR(SaveBlock(*header, batch, nullptr));
  if (pending != nullptr) pending->saved.push_back(std::move(header));
  return Status::OK();
}

// Belongs after a successful write of the batch that holds the same headers. Applied earlier, or
// after a failed write, it would make the caches show flags and links the store doesn't have.
void Ledger::ApplyPending(const PendingHeaders& pending, std::vector<BlockPtr>* gone) {
  for (const auto& h : pending.saved) {
    blk_header_cache_.Add(h->blockid(), h, HeldBytes(*h), gone);
    // A full copy cached earlier carries the old flags.
    block_cache_.Del(h->blockid());
  }
  // Dropping these ids sends the next QueryTransaction to the store for the current record.
  for (const auto& id : pending.retxid) tx_cache_.Del(id);
}

// Returns the block record without transaction bodies, through the header cache. Unlike ReadBlock
// it passes on the store's own not-found status, so callers must put the error through
// NormalizedKVError before testing for a missing block.
Result<BlockPtr> Ledger::FetchBlock(std::string_view blockid) {
  std::string key(blockid);
  if (BlockPtr hit = blk_header_cache_.Get(key)) return hit;
  auto buf = blocks_table_->Get(blockid);
  if (!buf.ok()) {
    if (ctx_.qlog) {
      if (def::NormalizedKVError(buf.status()).Is(def::kErrKVNotFound)) {
        ctx_.qlog->Warn("block can not be found", "findErr", buf.status(), "blockid",
                        def::Hex(blockid));
      } else {
        ctx_.qlog->Warn("unkonw error", "findErr", buf.status());
      }
    }
    return buf.status();
  }
  QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock block, DecodeRecord<qldgpb::InternalBlock>(*buf));
  auto ptr = std::make_shared<const qldgpb::InternalBlock>(std::move(block));
  blk_header_cache_.Add(key, ptr, HeldBytes(*ptr));
  return BlockPtr(ptr);
}

// Cached blocks are shared and const, so changes go to a private copy. Others see them once the
// copy has been saved and applied to the caches.
Result<std::shared_ptr<qldgpb::InternalBlock>> Ledger::FetchBlockForModify(
    std::string_view blockid) {
  QC_ASSIGN_OR_RETURN(BlockPtr b, FetchBlock(blockid));
  return std::make_shared<qldgpb::InternalBlock>(*b);
}

// ---- formatting ---------------------------------------------------------------------------

Result<qldgpb::InternalBlock> Ledger::FormatRootBlock(const std::vector<qldgpb::Transaction>& txs) {
  // Proposer, key, timestamp and signature are left unset. The empty pre_hash marks the root
  // block, for which CheckBlock skips the award check.
  qldgpb::InternalBlock b;
  for (const auto& tx : txs) *b.add_transactions() = tx;
  b.set_tx_count(static_cast<int32_t>(txs.size()));
  for (auto& e : MakeMerkleTree(b.transactions())) b.add_merkle_tree(std::move(e));
  // The last tree entry is the root. Without transactions the tree is empty and the root stays
  // unset.
  if (b.merkle_tree_size() > 0) b.set_merkle_root(b.merkle_tree(b.merkle_tree_size() - 1));
  QC_ASSIGN_OR_RETURN(std::string id, MakeBlockID(b));
  b.set_blockid(std::move(id));
  return b;
}

// Shared by the three public formatters. The transactions come by value so that the miner path can
// move them in. The public key is derived even for an unsigned block, so a malformed private key
// fails in either case.
Result<qldgpb::InternalBlock> Ledger::FormatBlockImpl(
    std::vector<qldgpb::Transaction> txs, std::string_view proposer,
    std::string_view private_key_json, int64_t timestamp, int64_t cur_term, int64_t cur_block_num,
    std::string_view pre_hash, int32_t target_bits, const qldgpb::QuorumCert* qc,
    const std::map<std::string, std::string>* failed_txs, int64_t block_height, bool need_sign) {
  qldgpb::InternalBlock b;
  b.set_version(1);
  b.mutable_transactions()->Reserve(static_cast<int>(txs.size()));
  for (auto& tx : txs) *b.add_transactions() = std::move(tx);
  b.set_tx_count(static_cast<int32_t>(b.transactions_size()));
  b.set_timestamp(timestamp);
  b.set_proposer(std::string(proposer));
  b.set_curterm(cur_term);
  b.set_curblocknum(cur_block_num);
  b.set_targetbits(target_bits);
  if (qc != nullptr) *b.mutable_justify() = *qc;
  b.set_height(block_height);
  QC_ASSIGN_OR_RETURN(std::string pub, crypto_->PublicKeyJson(private_key_json));
  b.set_pubkey(std::move(pub));
  b.set_pre_hash(std::string(pre_hash));
  // A fake block gets the plain list of transaction ids in place of a computed tree: three
  // transactions give three entries, and the third id becomes the merkle root below.
  if (need_sign) {
    for (auto& e : MakeMerkleTree(b.transactions())) b.add_merkle_tree(std::move(e));
  } else {
    for (const auto& tx : b.transactions()) b.add_merkle_tree(tx.txid());
  }
  if (failed_txs != nullptr) {
    for (const auto& [k, v] : *failed_txs) (*b.mutable_failed_txs())[k] = v;
  }
  if (b.merkle_tree_size() > 0) b.set_merkle_root(b.merkle_tree(b.merkle_tree_size() - 1));
  // The header fields must be set before this, because the id is computed from the block as it
  // stands. The signature is made over the id and so has to come last.
  QC_ASSIGN_OR_RETURN(std::string id, MakeBlockID(b));
  b.set_blockid(std::move(id));
  // A block without a parent is left unsigned, as is a fake one.
  if (!pre_hash.empty() && need_sign) {
    QC_ASSIGN_OR_RETURN(std::string sig, crypto_->SignDigest(private_key_json, b.blockid()));
    b.set_sign(std::move(sig));
  }
  return b;
}

// The height is left 0 and no target bits, quorum certificate or failed transactions are recorded;
// FormatMinerBlock is the variant that takes them.
Result<qldgpb::InternalBlock> Ledger::FormatBlock(const std::vector<qldgpb::Transaction>& txs,
                                                  std::string_view proposer,
                                                  std::string_view private_key_json,
                                                  int64_t timestamp, int64_t cur_term,
                                                  int64_t cur_block_num,
                                                  std::string_view pre_hash) {
  return FormatBlockImpl(txs, proposer, private_key_json, timestamp, cur_term, cur_block_num,
                         pre_hash, 0, nullptr, nullptr, 0, true);
}

Result<qldgpb::InternalBlock> Ledger::FormatMinerBlock(
    std::vector<qldgpb::Transaction> txs, std::string_view proposer,
    std::string_view private_key_json, int64_t timestamp, int64_t cur_term, int64_t cur_block_num,
    std::string_view pre_hash, int32_t target_bits, const qldgpb::QuorumCert* qc,
    const std::map<std::string, std::string>* failed_txs, int64_t block_height) {
  return FormatBlockImpl(std::move(txs), proposer, private_key_json, timestamp, cur_term,
                         cur_block_num, pre_hash, target_bits, qc, failed_txs, block_height, true);
}

Result<qldgpb::InternalBlock> Ledger::FormatFakeBlock(
    const std::vector<qldgpb::Transaction>& txs, std::string_view proposer,
    std::string_view private_key_json, int64_t timestamp, int64_t cur_term, int64_t cur_block_num,
    std::string_view pre_hash, int64_t block_height) {
  return FormatBlockImpl(txs, proposer, private_key_json, timestamp, cur_term, cur_block_num,
                         pre_hash, 0, nullptr, nullptr, block_height, false);
}

// ---- queries ------------------------------------------------------------------------------

bool Ledger::ExistBlock(std::string_view blockid) {
  // A read error gives false, just like a missing block. Where the difference matters, use a query
  // that returns a status.
  auto has = blocks_table_->Has(blockid);
  return has.ok() && *has;
}

// Returns the block with its transactions. It has a cache of its own because the entries of the
// header cache have no bodies. The result is shared with other callers and must be treated as
// read-only.
Result<BlockPtr> Ledger::QueryBlock(std::string_view blockid) {
  std::string key(blockid);
  if (BlockPtr hit = block_cache_.Get(key)) {
    if (ctx_.qlog) ctx_.qlog->Debug("hit queryblock cache", "blkid", def::Hex(blockid));
    return hit;
  }
  QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock b, ReadBlock(blockid, true));
  auto ptr = std::make_shared<const qldgpb::InternalBlock>(std::move(b));
  // Weighed by the bytes it holds, so a few huge blocks can't outgrow the cache while its entry
  // count is still low.
  block_cache_.Add(key, ptr, HeldBytes(*ptr));
  return BlockPtr(ptr);
}

Result<BlockPtr> Ledger::QueryBlockHeader(std::string_view blockid) { return FetchBlock(blockid); }

// Goes from height to id to block. SaveBlock writes height entries for trunk blocks, so a branch
// block can't be found this way.
Result<BlockPtr> Ledger::QueryBlockByHeight(int64_t height) {
  auto id = base_db_->Get(HeightKey(height));
  if (!id.ok()) {
    if (def::NormalizedKVError(id.status()).Is(def::kErrKVNotFound)) {
      return Status(kErrBlockNotExist);
    }
    return id.status();
  }
  return QueryBlock(*id);
}

// The same lookup, but it ends in FetchBlock: the block comes without bodies, and a missing block
// record is reported with the store's own status.
Result<BlockPtr> Ledger::QueryBlockHeaderByHeight(int64_t height) {
  auto id = base_db_->Get(HeightKey(height));
  if (!id.ok()) {
    if (def::NormalizedKVError(id.status()).Is(def::kErrKVNotFound)) {
      return Status(kErrBlockNotExist);
    }
    return id.status();
  }
  return FetchBlock(*id);
}

// The cheapest test comes first. A cached transaction is known to exist, and the filter can rule
// an id out but can't confirm it, so a false positive or an incomplete filter falls through to the
// store.
Result<bool> Ledger::HasTransaction(std::string_view txid) {
  if (tx_cache_.Get(txid)) return true;
  if (tx_filter_.Excludes(txid)) return false;
  return confirmed_table_->Has(txid);
}

// Takes the same steps as HasTransaction, then decodes the record and caches it. An id the filter
// rules out gives the same kErrTxNotFound as one the store doesn't have.
Result<TxPtr> Ledger::QueryTransaction(std::string_view txid) {
  if (TxPtr hit = tx_cache_.Get(txid)) return hit;
  if (tx_filter_.Excludes(txid)) return Status(kErrTxNotFound);
  auto buf = confirmed_table_->Get(txid);
  if (!buf.ok()) {
    if (def::NormalizedKVError(buf.status()).Is(def::kErrKVNotFound)) {
      return Status(kErrTxNotFound);
    }
    return buf.status();
  }
  QC_ASSIGN_OR_RETURN(qldgpb::Transaction tx, DecodeRecord<qldgpb::Transaction>(*buf));
  auto ptr = std::make_shared<const qldgpb::Transaction>(std::move(tx));
  // A record stored under another id is handed out but not cached under its own.
  if (ptr->txid() == txid) tx_cache_.Add(ptr);
  return TxPtr(ptr);
}

// Returns the encoded record. A cached transaction is encoded again, while a record from the store
// is passed on without being decoded or added to the cache.
Result<std::string> Ledger::ReadTransactionRecord(std::string_view txid) {
  if (TxPtr hit = tx_cache_.Get(txid)) return EncodeRecord(*hit);
  if (tx_filter_.Excludes(txid)) return Status(kErrTxNotFound);
  auto buf = confirmed_table_->Get(txid);
  if (!buf.ok() && def::NormalizedKVError(buf.status()).Is(def::kErrKVNotFound)) {
    return Status(kErrTxNotFound);
  }
  return buf;
}

// Reads the transaction's record from the store, past tx_cache_, to learn its block, then looks at
// that block's in_trunk flag. Failures at any step give false, so false alone doesn't prove that
// the transaction lies off the trunk.
bool Ledger::IsTxInTrunk(std::string_view txid) {
  if (tx_filter_.Excludes(txid)) return false;
  auto buf = confirmed_table_->Get(txid);
  if (!buf.ok()) return false;
  auto tx = DecodeRecord<qldgpb::Transaction>(*buf);
  if (!tx.ok()) {
    if (ctx_.qlog) {
      ctx_.qlog->Warn("IsTxInTrunk error", "txid", def::Hex(txid), "pbErr", tx.status());
    }
    return false;
  }
  // A cached full block can be relied on for the flag because ApplyPending drops copies of blocks
  // whose headers were saved again.
  if (BlockPtr hit = block_cache_.Get(tx->blockid())) return hit->in_trunk();
  auto b = ReadBlock(tx->blockid(), false);
  if (!b.ok()) {
    if (ctx_.qlog) {
      ctx_.qlog->Warn("IsTxInTrunk error", "blkid", def::Hex(tx->blockid()), "kvErr", b.status());
    }
    return false;
  }
  return b->in_trunk();
}

// A failed existence check is reported as kErrTxNotConfirmed too. The block is read from the store
// without its transactions and is not cached.
Result<BlockPtr> Ledger::QueryBlockByTxid(std::string_view txid) {
  auto has = HasTransaction(txid);
  if (!has.ok() || !*has) return Status(kErrTxNotConfirmed);
  QC_ASSIGN_OR_RETURN(TxPtr tx, QueryTransaction(txid));
  QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock b, ReadBlock(tx->blockid(), false));
  return BlockPtr(std::make_shared<const qldgpb::InternalBlock>(std::move(b)));
}

// One entry per height, each listing the blocks found there, branches included: a trunk height of
// 2 gives three entries, 0 to 2. The reader lock is held for the whole walk.
Result<std::vector<std::vector<std::string>>> Ledger::Dump() {
  utils::ReaderLock lock(&mutex_);
  auto meta = GetMeta();
  std::vector<std::vector<std::string>> lines(static_cast<size_t>(meta->trunk_height() + 1));
  auto it = base_db_->NewIteratorWithPrefix("B");
  while (it->Next()) {
    qldgpb::InternalBlock b;
    QC_RETURN_IF_ERROR(DecodeRecordInto(it->Value(), &b));
    // Must precede the cast below, where -1 would turn into a huge index.
    if (b.height() < 0) return Status::Error("block record corrupt: negative height");
    // A record above the trunk height never comes from the ledger's own writes; it is listed
    // rather than hidden.
    if (static_cast<size_t>(b.height()) >= lines.size()) lines.resize(b.height() + 1);
    char buf[512];
    std::snprintf(buf, sizeof buf, "{ID:%s,TxCount:%d,InTrunk:%s, Tm:%" PRId64 ", Miner:%s}",
                  def::Hex(b.blockid()).c_str(), b.tx_count(), b.in_trunk() ? "true" : "false",
                  b.timestamp() / 1000000000, b.proposer().c_str());
    lines[b.height()].emplace_back(buf);
  }
  // The loop ends on a read failure as well; without this test a partial listing would pass for a
  // full one.
  QC_RETURN_IF_ERROR(it->Error());
  return lines;
}

// Stores the block whole, transactions included, in one record under its id. It goes straight to
// the store and not through a batch, and touches neither the confirmed table nor the caches.
Status Ledger::SavePendingBlock(const qldgpb::InternalBlock& block) {
  logs::Logger* log = ctx_.qlog.get();
  if (log) {
    log->Debug("begin save pending block", "blockid", def::Hex(block.blockid()), "tx_count",
               block.transactions_size());
  }
  auto enc = EncodeRecord(block);
  if (!enc.ok()) {
    if (log)
      log->Warn("save pending block fail, because marshal block fail", "pbErr", enc.status());
    return enc.status();
  }
  Status s = pending_table_->Put(block.blockid(), *enc);
  if (!s.ok() && log) log->Warn("save pending block to ldb fail", "err", s);
  return s;
}

// The transactions come back inside the record, so unlike ReadBlock nothing has to be put
// together.
Result<qldgpb::InternalBlock> Ledger::GetPendingBlock(std::string_view blockid) {
  logs::Logger* log = ctx_.qlog.get();
  if (log) log->Debug("get pending block", "bockid", def::Hex(blockid));
  auto buf = pending_table_->Get(blockid);
  if (!buf.ok()) {
    if (def::NormalizedKVError(buf.status()).Is(def::kErrKVNotFound)) {
      if (log) log->Debug("the block not in pending blocks", "blocid", def::Hex(blockid));
      return Status(kErrBlockNotExist);
    }
    if (log) log->Warn("get pending block fail", "err", buf.status(), "blockid", def::Hex(blockid));
    return buf.status();
  }
  auto b = DecodeRecord<qldgpb::InternalBlock>(*buf);
  if (!b.ok() && log) log->Warn("unmarshal block failed", "err", b.status());
  return b;
}

// ---- verification -------------------------------------------------------------------------

BlockVerdict BlockVerdict::Invalid(std::string_view reason) {
  // A default-constructed verdict is the valid one, which CheckBlock returns on success. Invalid
  // speaks about the block itself.
  BlockVerdict v;
  v.kind = Kind::kInvalid;
  v.reason = std::string(reason);
  return v;
}

// Means that no verdict was reached, for instance because the parent could not be read. It says
// nothing against the block, so a caller may try again.
BlockVerdict BlockVerdict::Error(Status error) {
  BlockVerdict v;
  v.kind = Kind::kError;
  v.error = std::move(error);
  return v;
}

// Keeps just the yes or no. Callers that must tell an invalid block from a failed check need
// CheckBlock.
bool Ledger::VerifyBlock(const qldgpb::InternalBlock& block, const std::string& logid) {
  return CheckBlock(block, logid, false).valid();
}

// With header_verified the id and the signature are not checked again, so pass true only after
// VerifyBlockHeader has accepted this same block. The checks of transactions, merkle tree and
// award run either way.
BlockVerdict Ledger::CheckBlock(const qldgpb::InternalBlock& block, const std::string& logid,
                                bool header_verified) {
  logs::Logger* log = ctx_.qlog.get();
  // Logs the details and uses the message text as the reason of the verdict, so the two can't
  // drift apart.
  auto refuse = [&](logs::Msg msg, auto&&... kv) {
    if (log) log->Warn(msg, "logid", logid, kv...);
    return BlockVerdict::Invalid(msg.text);
  };
  if (!header_verified) {
    auto id = MakeBlockID(block);
    if (!id.ok()) return refuse("VerifyBlock MakeBlockID error", "error", id.status());
    if (*id != block.blockid()) {
      return refuse("VerifyBlock equal blockid error", "redo blockid", def::Hex(*id), "get blockid",
                    def::Hex(block.blockid()));
    }
  }
  // The signed id covers only the header; bind the body to it.
  if (block.tx_count() != block.transactions_size()) {
    return refuse("VerifyBlock tx_count does not match the transactions", "tx_count",
                  block.tx_count(), "txs", block.transactions_size());
  }
  // Ids must be unique within the block: for t1, t2, t2 the third insert fails and the block is
  // refused.
  std::unordered_set<std::string> seen;
  for (const auto& tx : block.transactions()) {
    if (!seen.insert(tx.txid()).second) {
      return refuse("VerifyBlock transaction repeated in the block", "txid", def::Hex(tx.txid()));
    }
    // Recomputing the id ties each transaction's content to its txid. The tree made below then
    // ties the list of transactions to the header.
    auto txid = txhash::MakeTransactionID(tx);
    if (!txid.ok() || *txid != tx.txid()) {
      return refuse("VerifyBlock transaction id does not match its content", "txid",
                    def::Hex(tx.txid()));
    }
  }
  // The whole tree is compared, not just its root, because ReadBlock later takes the transaction
  // ids from the tree's entries. Comparing sizes first keeps the index within the block's tree.
  auto tree = MakeMerkleTree(block.transactions());
  bool same_tree = tree.size() == static_cast<size_t>(block.merkle_tree_size());
  for (size_t i = 0; same_tree && i < tree.size(); ++i) {
    same_tree = tree[i] == block.merkle_tree(static_cast<int>(i));
  }
  if (!same_tree) return refuse("VerifyBlock merkle tree does not match the transactions");
  // The root is checked on the tree just made: the same tree VerifyMerkle would make again.
  if (Status m = VerifyMerkleRoot(block, tree); !m.ok()) {
    return refuse("VerifyMerkle error", "error", m);
  }
  // The root block has no parent and is exempt from the award check.
  if (!block.pre_hash().empty()) {
    int coinbase = 0;
    auto genesis = GetGenesisBlock();
    for (const auto& tx : block.transactions()) {
      if (!tx.coinbase()) continue;
      // Each coinbase would otherwise pass the award check by itself, and two of them would pay
      // out twice. A block without a coinbase is accepted.
      if (++coinbase > 1) return refuse("VerifyBlock more than one coinbase transaction");
      if (tx.tx_inputs_size() > 0) return refuse("VerifyBlock coinbase transaction has inputs");
      bigint::BigInt sum;
      for (const auto& out : tx.tx_outputs()) sum += bigint::BigInt::FromBytes(out.amount());
      // The height field is not covered by the id: a stored parent decides it. A parent we
      // cannot read is our failure, not the block's: no verdict then.
      int64_t height = block.height();
      // With a stored parent at height 41 the award is that of height 42, whatever the block
      // claims. If the parent is not stored, the block's own height is used.
      auto parent = FetchBlock(block.pre_hash());
      if (parent.ok()) {
        height = (*parent)->height() + 1;
      } else if (!def::NormalizedKVError(parent.status()).Is(def::kErrKVNotFound)) {
        if (log) {
          log->Warn("VerifyBlock read parent error", "logid", logid, "error", parent.status());
        }
        return BlockVerdict::Error(parent.status());
      }
      bigint::BigInt award = genesis->CalcAward(height);
      // The outputs together must equal the award exactly: 600 and 400 match an award of 1000,
      // while a sum of 999 or 1001 is refused.
      if (sum != award) {
        return refuse("VerifyBlock invalid block award", "award", sum.ToDecimal(), "target",
                      award.ToDecimal());
      }
    }
  }
  if (header_verified) return BlockVerdict{};
  // The details of a failed signature check go to the log; the verdict carries this fixed text.
  return VerifyProposerSign(block, logid) ? BlockVerdict{}
                                          : BlockVerdict::Invalid("proposer signature");
}

// Three links are checked: the key can be parsed, the proposer's address derives from that key,
// and the key verifies the signature over the id. Without the second, a block could name one
// proposer and be signed with another's key. The id is taken as given, so callers must first
// compare it with MakeBlockID, as CheckBlock and VerifyBlockHeader do.
bool Ledger::VerifyProposerSign(const qldgpb::InternalBlock& block, const std::string& logid) {
  logs::Logger* log = ctx_.qlog.get();
  auto refuse = [&](logs::Msg msg, auto&&... kv) {
    if (log) log->Warn(msg, "logid", logid, kv...);
    return false;
  };
  if (Status k = crypto_->ParsePublicKey(block.pubkey()); !k.ok()) {
    return refuse("VerifyBlock get ecdsa from block error", "error", k);
  }
  if (!crypto_->VerifyAddress(block.proposer(), block.pubkey())) {
    return refuse("VerifyBlock address is not match publickey");
  }
  auto ok = crypto_->Verify(block.pubkey(), block.sign(), block.blockid());
  // A malformed key or signature arrives as an error, a well-formed signature that doesn't match
  // as false. Both refuse the block.
  if (!ok.ok()) return refuse("VerifyBlock VerifyECDSA error", "error", ok.status());
  if (!*ok) return refuse("VerifyBlock VerifyECDSA error", "error", "signature does not verify");
  return true;
}

// Needs no transaction bodies, so a header can be judged before its body is at hand. The body
// still has to go through CheckBlock, which may then be called with header_verified set.
bool Ledger::VerifyBlockHeader(const qldgpb::InternalBlock& block, const std::string& logid) {
  auto id = MakeBlockID(block);
  if (!id.ok() || *id != block.blockid()) {
    if (ctx_.qlog) ctx_.qlog->Warn("VerifyBlockHeader blockid error", "logid", logid);
    return false;
  }
  return VerifyProposerSign(block, logid);
}

}  // namespace qchain::ledger
