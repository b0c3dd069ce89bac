// The block store of one chain.
//
// One key-value database "ledger" per chain holds, by key family:
//   "M"                 LedgerMeta (root block, trunk tip, trunk height)
//   "B" + block id      InternalBlock without transactions (tx_count and merkle_tree kept)
//   "ZH" + 20-digit height   id of the trunk block at that height
//   "C" + tx id         confirmed Transaction, its blockid naming the block that holds it
//   "PB" + block id     InternalBlock with transactions, awaiting confirmation
//   "ZI" + block id     decimal height of a branch tip (one entry per tip, the trunk's too)
// Ids are raw 32-byte hashes. Confirmation and truncation write one batch each, so the
// store changes block by block, completely or not at all.
//
// Thread safety: confirmation, truncation and the modification mark take the write lock;
// FindUndoAndTodoBlocks and Dump take the read lock; every other query runs without it on
// committed data and on caches with their own locks. Opening starts one thread that reads the
// ids of the stored transactions into a filter in memory (about 2 bytes per transaction, up
// to IdFilter::kMaxIds of them); until it is done, and after Close, every lookup reads. Records
// handed out are shared with the caches and must not be changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bcs/ledger/qledger/config/ledger_conf.h"
#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/ledger/crypto.h"
#include "bcs/ledger/qledger/ledger/genesis.h"
#include "bcs/ledger/qledger/ledger/id_filter.h"
#include "bcs/ledger/qledger/ledger/lru.h"
#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/common/qconfig/qconfig.h"
#include "lib/logs/logs.h"
#include "lib/storage/kvdb/kvdb.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::ledger {

inline constexpr ErrorCode kErrBlockNotExist{"block not exist in this chain"};
using def::kErrTxNotFound;
inline constexpr ErrorCode kErrTxDuplicated{"transaction duplicated in different blocks"};
inline constexpr ErrorCode kErrRootBlockAlreadyExist{"this ledger already has genesis block"};
inline constexpr ErrorCode kErrTxNotConfirmed{"transaction not confirmed"};
// A block that is stored already is not confirmed again.
inline constexpr ErrorCode kErrBlockAlreadyStored{"block already exists in this chain"};
inline constexpr ErrorCode kErrInvalidChainName{"invalid chain name"};
inline constexpr ErrorCode kErrRootHasPreHash{"genesis block shoud has no prehash"};
inline constexpr ErrorCode kErrCoinbaseExceedsOne{
    "The num of Coinbase tx should not exceed one when confirm block"};

inline constexpr int64_t kMemCacheSize = ledger_config::kDefaultDBMemCacheSize;
inline constexpr int64_t kFileHandlersCacheSize = 1024;
inline constexpr size_t kDefaultBlockCacheSize = 1000;
// Bounds of the block and header caches in the bytes their records hold (HeldBytes), beside
// their count: a thousand large blocks would not fit in memory.
inline constexpr size_t kBlockCacheBytes = size_t{256} << 20;
inline constexpr size_t kHeaderCacheBytes = size_t{64} << 20;
inline constexpr size_t kTxCacheSize = 100000;
// The tx cache's bound in held bytes (about 35,000 small transfers): without it, large
// transactions would hold memory up to the count's bound.
inline constexpr size_t kTxCacheBytes = size_t{64} << 20;

// The memory a cached record holds, as the caches count it: protobuf's measure of the object and
// all it owns (strings, sub-records, repeated fields), about twice a transfer's encoded size. The
// allocator's bookkeeping of each allocation comes on top.
inline size_t HeldBytes(const google::protobuf::Message& m) { return m.SpaceUsedLong(); }

// Refuses names that cannot safely become one directory or file name: empty, ".", "..",
// or holding "/", "\\" or NUL.
Status CheckChainName(std::string_view name);

// A step timer: each call observes the seconds since the previous call (or its making) in the
// call-method histogram under the module "miner" and the step's name.
std::function<void(const std::string& step)> TraceMiner();

// "ZH" + height as exactly 20 zero-padded decimal digits.
std::string HeightKey(int64_t height);

struct LedgerCtx {
  std::string chain_root;  // absolute directory of all chains (data dir + chain dir)
  ledger_config::QLedgerConf ledger_cfg;
  std::string bc_name;
  CryptoFactory crypto_factory;        // empty: the crypto client registry
  std::shared_ptr<logs::Logger> qlog;  // may be null: no log lines

  // <chain_root>/<bc_name>/ledger
  std::string LedgerDir() const;
};

// The context of a chain under the environment's chain directory, with the ledger
// configuration file of its configuration directory.
Result<LedgerCtx> NewLedgerCtx(const qconfig::EnvConf* env, const std::string& bc_name);
// The same from explicit paths.
Result<LedgerCtx> NewLedgerCtx(const std::string& chain_root, const std::string& ledger_conf_file,
                               const std::string& bc_name, CryptoFactory crypto_factory);

// The result of confirming a block.
struct ConfirmStatus {
  bool succ = false;
  bool split = false;
  bool orphan = false;
  bool trunk_switch = false;
  Status error;  // set for the failures that carry an error
};

using BlockPtr = std::shared_ptr<const qldgpb::InternalBlock>;
using TxPtr = std::shared_ptr<const qldgpb::Transaction>;

// What a check of a received block found. Only kInvalid is the sender's fault.
struct BlockVerdict {
  enum class Kind { kValid, kInvalid, kError };
  Kind kind = Kind::kValid;
  std::string reason;  // kInvalid: what is wrong with the block
  Status error;        // kError: the local failure that kept the check from an answer
  bool valid() const { return kind == Kind::kValid; }
  bool invalid() const { return kind == Kind::kInvalid; }
  static BlockVerdict Invalid(std::string_view reason);
  static BlockVerdict Error(Status error);
};

class Ledger {
 public:
  // Opens an existing store; fails when it has no meta record.
  static Result<std::unique_ptr<Ledger>> OpenLedger(LedgerCtx ctx);
  // Opens the store, creating it (with an empty meta record) when it has none; a new store
  // keeps `genesis_cfg` in memory until its genesis block is confirmed.
  static Result<std::unique_ptr<Ledger>> CreateLedger(LedgerCtx ctx, std::string_view genesis_cfg);

  ~Ledger();
  void Close();

  const LedgerCtx& ctx() const { return ctx_; }
  // The current meta record; replaced as a whole after each confirmation or truncation.
  std::shared_ptr<const qldgpb::LedgerMeta> GetMeta() const;
  // Replaces the meta record in memory only.
  void SetMeta(const qldgpb::LedgerMeta& meta);
  storage::kvdb::Database* GetBaseDB() { return base_db_.get(); }
  storage::kvdb::Database* GetLDB() { return base_db_.get(); }
  LedgerCrypto* crypto() { return crypto_.get(); }

  // ---- genesis configuration
  std::shared_ptr<GenesisBlock> GetGenesisBlock() const;
  int64_t GetIrreversibleSlideWindow() const;
  int64_t GetMaxBlockSize() const;
  int64_t GetNewAccountResourceAmount() const;
  std::vector<protos::InvokeRequest> GetReservedContracts() const;
  std::vector<protos::InvokeRequest> GetForbiddenContract() const;
  std::vector<protos::InvokeRequest> GetGroupChainContract() const;
  protos::GasPrice GetGasPrice() const;
  bool GetNoFee() const;

  // ---- formatting (blocks belong to the caller until confirmed)
  Result<qldgpb::InternalBlock> FormatRootBlock(const std::vector<qldgpb::Transaction>& txs);
  Result<qldgpb::InternalBlock> FormatBlock(const std::vector<qldgpb::Transaction>& txs,
                                            std::string_view proposer,
                                            std::string_view private_key_json, int64_t timestamp,
                                            int64_t cur_term, int64_t cur_block_num,
                                            std::string_view pre_hash);
  // Takes the transactions by value: a caller done with its list moves it in, and no
  // transaction is copied.
  Result<qldgpb::InternalBlock> FormatMinerBlock(
      std::vector<qldgpb::Transaction> txs, std::string_view proposer,
      std::string_view private_key_json, int64_t timestamp, int64_t cur_term, int64_t cur_block_num,
      std::string_view pre_hash, int32_t target_bits, const qldgpb::QuorumCert* qc,
      const std::map<std::string, std::string>* failed_txs, int64_t block_height);
  // Unsigned; the tree is the plain list of transaction ids.
  Result<qldgpb::InternalBlock> FormatFakeBlock(const std::vector<qldgpb::Transaction>& txs,
                                                std::string_view proposer,
                                                std::string_view private_key_json,
                                                int64_t timestamp, int64_t cur_term,
                                                int64_t cur_block_num, std::string_view pre_hash,
                                                int64_t block_height);

  // ---- confirmation
  // Stores the block (with its transactions) and places it: genesis, trunk extension, side
  // branch or trunk switch. Sets height and in_trunk on the block and blockid on its
  // transactions.
  ConfirmStatus ConfirmBlock(qldgpb::InternalBlock* block, bool is_root);
  // The same for a block the caller shares: once confirmed, the block cache keeps this very
  // block instead of a copy, so no holder of it may change it afterwards.
  ConfirmStatus ConfirmBlock(const std::shared_ptr<qldgpb::InternalBlock>& block, bool is_root);
  // Whether a coinbase transaction's first output pays exactly the award of the block's
  // height; any other transaction is valid.
  bool IsValidTx(int idx, const qldgpb::Transaction& tx, const qldgpb::InternalBlock& block);
  // Marks a confirmed transaction as modified by `ptxid` (hex txid), clearing its desc and
  // write set.
  Status UpdateBlockChainData(const std::string& txid_hex, const std::string& ptxid,
                              const std::string& publickey, const std::string& sign,
                              int64_t height);

  // ---- branches
  // Ids of the branch tips above the height, other than the target itself, in key order.
  Result<std::vector<std::string>> GetBranchInfo(std::string_view target_blockid,
                                                 int64_t target_height);
  Result<std::string> GetCommonParentBlockid(std::string_view a, std::string_view b);
  struct UndoTodo {
    std::vector<BlockPtr> undo;  // from the current block down, ancestor excluded
    std::vector<BlockPtr> todo;  // from the destination down, ancestor excluded
  };
  Result<UndoTodo> FindUndoAndTodoBlocks(std::string_view cur, std::string_view dest);
  // Cuts the ledger back to the block: every branch above its height loses its blocks above.
  Status Truncate(std::string_view utxovm_last_id);
  Status RemoveBlocks(std::string_view from, std::string_view to, storage::kvdb::Batch* batch);
  // Offline explicit switch: makes newTip's branch the trunk in the batch only.
  Result<BlockPtr> HandleFork(std::string_view old_tip, std::string_view new_tip,
                              storage::kvdb::Batch* batch);
  // Offline: the stored block without a following block, in the batch (a trunk cut back to it).
  Status ClearNextHash(std::string_view blockid, storage::kvdb::Batch* batch);

  // ---- queries
  bool ExistBlock(std::string_view blockid);
  Result<BlockPtr> QueryBlock(std::string_view blockid);
  Result<BlockPtr> QueryBlockHeader(std::string_view blockid);
  Result<BlockPtr> QueryBlockByHeight(int64_t height);
  Result<BlockPtr> QueryBlockHeaderByHeight(int64_t height);
  Result<bool> HasTransaction(std::string_view txid);
  // Whether lookups of transactions never stored are answered from memory yet.
  bool TxFilterReady() const { return tx_filter_.Complete(); }
  Result<TxPtr> QueryTransaction(std::string_view txid);
  // The stored encoding of a confirmed transaction (kErrTxNotFound when none), read without
  // decoding it and without taking it into the transaction cache: a peer that catches up
  // asks for each one once, and would only push out what the node itself reads.
  Result<std::string> ReadTransactionRecord(std::string_view txid);
  bool IsTxInTrunk(std::string_view txid);
  Result<BlockPtr> QueryBlockByTxid(std::string_view txid);
  Result<std::vector<std::vector<std::string>>> Dump();
  Status SavePendingBlock(const qldgpb::InternalBlock& block);
  Result<qldgpb::InternalBlock> GetPendingBlock(std::string_view blockid);
  // Checks a received block before confirmation: id, tree and transaction ids bound to the
  // content, coinbase rules, proposer key, address and signature. Answers no on any failure.
  bool VerifyBlock(const qldgpb::InternalBlock& block, const std::string& logid);
  // The same checks with their three answers: valid, invalid (the block's fault, with the
  // reason) or error (a local failure, a parent that cannot be read, kept the check from an
  // answer). With `header_verified` the id and the proposer's signature, which
  // VerifyBlockHeader passed on this very header, are not checked again.
  BlockVerdict CheckBlock(const qldgpb::InternalBlock& block, const std::string& logid,
                          bool header_verified);
  // The part of VerifyBlock a header without its transactions can pass: the id bound to the
  // header, the proposer's key, address and signature.
  bool VerifyBlockHeader(const qldgpb::InternalBlock& block, const std::string& logid);

  // The proposer's key, address and signature over the block id (the part of
  // VerifyBlockHeader after the id).
  bool VerifyProposerSign(const qldgpb::InternalBlock& block, const std::string& logid);

  // The body read straight from the database, without caches.
  Result<qldgpb::InternalBlock> ReadBlock(std::string_view blockid, bool need_body);

 private:
  explicit Ledger(LedgerCtx ctx);
  static Result<std::unique_ptr<Ledger>> NewLedger(LedgerCtx ctx, bool create_if_missing,
                                                   std::string_view genesis_cfg);
  Status LoadGenesisBlock(bool is_empty_ledger, std::string_view genesis_cfg);

  Result<qldgpb::InternalBlock> FormatBlockImpl(
      std::vector<qldgpb::Transaction> txs, std::string_view proposer,
      std::string_view private_key_json, int64_t timestamp, int64_t cur_term, int64_t cur_block_num,
      std::string_view pre_hash, int32_t target_bits, const qldgpb::QuorumCert* qc,
      const std::map<std::string, std::string>* failed_txs, int64_t block_height, bool need_sign);

  // Header changes collected while a batch is filled; applied to the caches only once the
  // batch is written.
  struct PendingHeaders {
    std::vector<std::shared_ptr<qldgpb::InternalBlock>> saved;
    std::vector<std::string> retxid;  // transactions whose "C" record was re-pointed
  };
  Status SaveBlock(const qldgpb::InternalBlock& header, storage::kvdb::Batch* batch,
                   PendingHeaders* pending);
  // The same for a header of our own (from FetchBlockForModify): the pending change keeps it
  // instead of a copy, so it must not change afterwards.
  Status SaveOwnBlock(std::shared_ptr<qldgpb::InternalBlock> header, storage::kvdb::Batch* batch,
                      PendingHeaders* pending);
  // Headers leaving the header cache go to `gone` when given.
  void ApplyPending(const PendingHeaders& pending, std::vector<BlockPtr>* gone = nullptr);
  // Adds the id of every stored transaction to tx_filter_, then lets lookups rely on it.
  void FillTxFilter();
  Result<BlockPtr> FetchBlock(std::string_view blockid);
  Result<std::shared_ptr<qldgpb::InternalBlock>> FetchBlockForModify(std::string_view blockid);
  Result<BlockPtr> HandleForkInConfirm(std::string_view old_tip, std::string_view new_tip_pre,
                                       std::string_view next_hash, storage::kvdb::Batch* batch,
                                       PendingHeaders* pending);
  Status CorrectTxsBlockid(std::string_view blockid, storage::kvdb::Batch* batch,
                           PendingHeaders* pending);
  Status UpdateBranchInfo(std::string_view added, std::string_view deleted, int64_t height,
                          storage::kvdb::Batch* batch);
  Status RemoveBlocksImpl(std::string_view from, std::string_view to, storage::kvdb::Batch* batch,
                          std::vector<std::string>* removed,
                          std::shared_ptr<qldgpb::InternalBlock>* last);
  // `shared` is the block itself when the caller shares it, else null.
  ConfirmStatus Confirm(qldgpb::InternalBlock* block, BlockPtr shared, bool is_root);
  // What the caches let go of during a confirmation, released after it.
  struct Released {
    std::vector<BlockPtr> blocks;
    std::vector<TxPtr> txs;
    std::shared_ptr<void> rest;  // the confirmation's own scratch
  };
  ConfirmStatus ConfirmLocked(qldgpb::InternalBlock* block, const BlockPtr& shared, bool is_root,
                              std::vector<size_t>* written, Released* released) REQUIRES(mutex_);
  // The steps of a confirmation, in order, over one batch; each returns the storage or
  // validation error that ends it.
  struct ConfirmWork;
  Status AdmitBlock(ConfirmWork& w, bool is_root) REQUIRES(mutex_);
  Status PlaceBlock(ConfirmWork& w, bool is_root) REQUIRES(mutex_);
  Status SaveHeader(ConfirmWork& w) REQUIRES(mutex_);
  void StartChecks(ConfirmWork& w) REQUIRES(mutex_);
  Status FinishChecks(ConfirmWork& w) REQUIRES(mutex_);
  Status SaveTxs(ConfirmWork& w) REQUIRES(mutex_);
  Status WriteConfirm(ConfirmWork& w) REQUIRES(mutex_);

  LedgerCtx ctx_;
  std::unique_ptr<storage::kvdb::Database> base_db_;
  std::unique_ptr<storage::kvdb::Database> meta_table_;
  std::unique_ptr<storage::kvdb::Database> confirmed_table_;
  std::unique_ptr<storage::kvdb::Database> blocks_table_;
  std::unique_ptr<storage::kvdb::Database> pending_table_;
  std::unique_ptr<storage::kvdb::Database> height_table_;
  utils::SharedMutex mutex_;
  mutable utils::Mutex meta_mu_;
  std::shared_ptr<const qldgpb::LedgerMeta> meta_ GUARDED_BY(meta_mu_);
  std::shared_ptr<GenesisBlock> genesis_block_;
  LruCache<qldgpb::InternalBlock> block_cache_;
  LruCache<qldgpb::InternalBlock> blk_header_cache_;
  RecentCache<qldgpb::Transaction> tx_cache_;
  std::shared_ptr<LedgerCrypto> crypto_;
  std::unique_ptr<storage::kvdb::Batch> confirm_batch_ GUARDED_BY(mutex_);
  // The ids of stored transactions: a lookup of an id it excludes needs no read. Every "C"
  // record is added before the batch that writes it, so no lookup after the write misses it.
  IdFilter tx_filter_;
  std::atomic<bool> stop_filling_{false};
  workpool::Thread filler_;  // fills tx_filter_ from the store once it is open
};

}  // namespace qchain::ledger
