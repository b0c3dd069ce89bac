// The world state of one chain: the "utxoVM" database and the stores over it (unspent outputs,
// versioned model, chain parameters, unconfirmed transactions with their pool), posting and
// verification of transactions, and the queries answered from them.
//
// Locks, always taken in this order: the state lock (the state's own; posting holds it for
// reading, playing and walking for writing), then the key locks of posted transactions
// (one non-blocking attempt), then the pool's mutex (inside the pool's operations).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/config/ledger_conf.h"
#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/context/height_notifier.h"
#include "bcs/ledger/qledger/state/context/ledger_reader.h"
#include "bcs/ledger/qledger/state/engine/errors.h"
#include "bcs/ledger/qledger/state/engine/post_commit.h"
#include "bcs/ledger/qledger/state/engine/rely.h"
#include "bcs/ledger/qledger/state/engine/state_lock.h"
#include "bcs/ledger/qledger/state/engine/unconfirmed_ids.h"
#include "bcs/ledger/qledger/state/meta/meta.h"
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "bcs/ledger/qledger/state/verify/permission.h"
#include "bcs/ledger/qledger/state/verify/reserved.h"
#include "bcs/ledger/qledger/tx/tx.h"
#include "kernel/ledger/governance.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/logs/logs.h"
#include "lib/metrics/metrics.h"
#include "lib/storage/config/cloud_config.h"
#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"
#include "logvane/clock.h"

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace qchain::timer {
class QTimer;
}  // namespace qchain::timer

namespace qchain::state {

// Governance managers, defined above the state (see context/state_ctx.h).
using ledger::GovManager;
using ledger::ProposeManager;
using ledger::TimerManager;

// Directory of a chain's state database under the directory of all chains.
std::string StateDBPath(std::string_view chain_root, std::string_view bc_name);

// The environment a state is opened with. Pointers are borrowed and must outlive the state.
struct StateConfig {
  std::string bc_name;
  std::string db_path;  // see StateDBPath
  std::string kv_engine_type = "leveldb";
  std::string storage_type = "single";
  std::vector<std::string> other_paths;
  // The object store of the "cloud" storage type; none: the engine's defaults.
  std::optional<storage::config::CloudStorageConfig> cloud;
  int64_t utxo_cache_size = 100000;
  int64_t utxo_tmp_lock_seconds = 60;
  int64_t mempool_tx_limit = 0;  // below 1: the pool's default
  // The database's cache and write buffers, megabytes.
  int64_t mem_cache_size = ledger_config::kDefaultDBMemCacheSize;
  LedgerReader* ledger = nullptr;
  std::shared_ptr<crypto::base::CryptoClient> crypt;
  std::shared_ptr<logs::Logger> log;            // null: nothing is logged
  std::shared_ptr<const logvane::Clock> clock;  // null: the system clock
  // Applied to the opened database before any store is made over it (fault injection).
  std::function<std::unique_ptr<storage::kvdb::Database>(std::unique_ptr<storage::kvdb::Database>)>
      wrap_db;
};

// Holds a post's new outputs until its batch has been written: they enter the UTXO cache only
// then. Also holds the post's balance changes, applied ahead, until the write is done or
// dropped.
class CacheFiller {
 public:
  PendingBalances* balances() { return &balances_; }
  void ReleaseBalances() { balances_.Release(); }

  void Add(const std::string& addr, std::string key, UtxoItem item) {
    outputs_.push_back({addr, std::move(key), std::move(item)});
  }
  // Moves the held outputs into `cache`.
  void Commit(UtxoCache* cache) {
    for (auto& o : outputs_) cache->Insert(o.addr, std::move(o.key), std::move(o.item));
    outputs_.clear();
  }

 private:
  struct Output {
    std::string addr;
    std::string key;
    UtxoItem item;
  };
  std::vector<Output> outputs_;
  PendingBalances balances_;
};

class State;

// A post whose write may still be in flight (State::StartTx): it holds the state lock shared
// and the transaction's key locks until Wait, which gives the post's answer, as DoTx would.
// Its thread waits for it before it starts another (the state lock is not taken twice) and
// may do anything else meanwhile that takes no state lock (verify the next transaction).
class PendingTx {
 public:
  PendingTx() = default;
  ~PendingTx() {
    if (pending()) (void)Wait();
  }
  PendingTx(const PendingTx&) = delete;
  PendingTx& operator=(const PendingTx&) = delete;

  // Whether a post was started and not waited for yet.
  bool pending() const { return state_ != nullptr || answered_; }
  // The post's answer, once its write (if any) has ended; it then holds nothing.
  Status Wait();

 private:
  friend class State;
  // A post answered before any write.
  void Answer(Status st) {
    early_ = std::move(st);
    answered_ = true;
  }

  State* state_ = nullptr;  // set while the post's write is queued or in flight
  bool answered_ = false;
  Status early_;
  TxPtr tx_;
  std::vector<LockKey> keys_;
  std::unique_ptr<TrackedBatch> batch_;
  CacheFiller filler_;
  PostCommitter::Ticket ticket_;
  std::chrono::steady_clock::time_point queued_;
};

// A verdict of the marked-transaction checks.
struct MarkedJudgement {
  bool ok = false;
  bool relies = false;
  Status err;
};

class State {
 public:
  static Result<std::unique_ptr<State>> NewState(StateConfig sctx);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Waits for the recovery tasks, then closes the database; the state is unusable afterwards.
  void Close();

  // Managers, attached by the chain engine after creation (before any post or verification).
  void SetAclMG(acl::AclManager* m) {
    acl_ = m;
    perm_->SetAclManager(m);
    reserved_->SetAclManager(m);
  }
  void SetContractMG(std::shared_ptr<ContractRunner> c) { contracts_ = std::move(c); }
  // Held only: the state calls none of their operations.
  void SetGovernTokenMG(std::shared_ptr<GovManager> m) { govern_token_mgr_ = std::move(m); }
  void SetProposalMG(std::shared_ptr<ProposeManager> m) { proposal_mgr_ = std::move(m); }
  void SetTimerTaskMG(std::shared_ptr<TimerManager> m) { timer_task_mgr_ = std::move(m); }
  // Called with the new tip each time the tip moves (a block played, or walked back), on the
  // moving thread after the height waiters were woken; it must not block. Set before any play.
  using TipListener = std::function<void(std::string_view blockid, int64_t height)>;
  void SetTipListener(TipListener fn) { on_tip_ = std::move(fn); }
  // True once the ledger, the crypto client and all five managers are present.
  bool IsInit() const;
  // The autogen transaction carrying what the timer tasks due at `block_height` read and
  // write against the current state; null with no error while IsInit() is false. Takes no
  // state lock and writes nothing.
  Result<TxPtr> GetTimerTx(int64_t block_height);

  // Readers and snapshots.
  ledger::QMReader* CreateQMReader() { return qmodel_.get(); }
  UtxoReader* CreateUtxoReader() { return utxo_.get(); }
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view blkid);
  Result<std::shared_ptr<ledger::QMSnapshotReader>> CreateQMSnapshotReader(std::string_view blkid);
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot();
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader();
  std::string GetLatestBlockid() const EXCLUDES(tip_mu_);
  storage::kvdb::Database* GetLDB() { return ldb_.get(); }
  std::unique_ptr<storage::kvdb::Batch> NewBatch() { return utxo_->NewBatch(); }
  void BucketCacheDelete(std::string_view bucket, std::string_view version);

  qldgpb::UtxoMeta GetMeta();
  int64_t WaitBlockHeight(int64_t target) { return height_notifier_.WaitHeight(target); }
  // Ends without a height when `stop` is requested.
  std::optional<int64_t> WaitBlockHeight(int64_t target, std::stop_token stop) {
    return height_notifier_.WaitHeight(target, std::move(stop));
  }
  // Calls `fn` once the state reaches `target` (see BlockHeightNotifier::Watch).
  uint64_t WatchBlockHeight(int64_t target, std::function<void()> fn) {
    return height_notifier_.Watch(target, std::move(fn));
  }
  void CancelHeightWatch(uint64_t id) { height_notifier_.CancelWatch(id); }
  void ClearCache();

  // Holds the state's write lock for its scope, for work outside the state's own plays and
  // walks (tests, tools); the lock itself is never handed out.
  class QC_SCOPED_CAPABILITY WriteLock {
   public:
    // The scope of the holder's balance changes covers the hold (BulkBalances).
    explicit WriteLock(State& s) QC_ACQUIRE(s.state_mu_) : bulk_(s.utxo_.get()), mu_(&s.state_mu_) {
      mu_->Lock();
    }
    ~WriteLock() QC_RELEASE() { mu_->Unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    UtxoVM::BulkBalances bulk_;
    utils::SharedMutex* const mu_;
  };
  // Proof that a thread holds the write lock and waits while workers act for it (the parts of
  // a block's apply); it must not outlive the hold. Made by ProveWriteHeld only; a worker
  // asserts it (AssertWriteHeld) before doing what the holder may.
  class WriteHeld {
   private:
    friend class State;
    explicit WriteHeld(const State* s) : s_(s) {}
    const State* s_;
  };
  WriteHeld ProveWriteHeld() const REQUIRES(state_mu_) { return WriteHeld(this); }
  // On a worker acting for the holder of `held`: the analysis takes the lock as held from here.
  void AssertWriteHeld(const WriteHeld& held) const QC_ASSERT_CAPABILITY(state_mu_);

  // Stores, for the block player and tools.
  UtxoVM* utxo() { return utxo_.get(); }
  QModel* qmodel() { return qmodel_.get(); }
  Meta* meta() { return meta_.get(); }
  tx::Tx* tx() { return tx_.get(); }
  tx::Mempool& mempool() { return tx_->mempool(); }

  // Playing a block the ledger holds, child of the state's tip, in one batch written with the
  // new tip. The miner's own block: its ordinary transactions were applied when posted.
  // A caller holding the block it just confirmed passes it instead of its id (no read back),
  // and may pass, for each of its transactions, the pool transaction it was copied from (null
  // for none): a pool still holding that very transaction holds the same one, and the two
  // copies need not be compared.
  Status PlayForMiner(std::string_view blockid);
  Status PlayForMiner(BlockPtr block, std::span<const TxPtr> packed_from = {});
  // Any other block: pool transactions that conflict with it are undone first and handed to
  // recovery afterwards; its transactions the pool does not hold are verified and applied.
  // `digests`, when given, holds by position the signing digests the caller made with each
  // transaction's id from that very transaction (txhash::MakeTransactionIDAndDigest) and found
  // that id to be the transaction's own; empty where none was made. Neither is made again.
  Status PlayAndRepost(std::string_view blockid, bool need_repost, bool is_root_tx);
  Status PlayAndRepost(BlockPtr block, bool need_repost, bool is_root_tx,
                       const std::vector<std::string>* digests = nullptr);
  Status Play(std::string_view blockid) { return PlayAndRepost(blockid, false, true); }

  // Moves the state to any block of the ledger: the unconfirmed transactions are taken out,
  // blocks undone down to the common ancestor and applied up to `blockid`, one batch each.
  // With `ledger_prune` blocks at or below the irreversible height may be undone.
  Status Walk(std::string_view blockid, bool ledger_prune);
  struct Rollback {
    std::unordered_set<std::string> undo_done;
    std::vector<TxPtr> undo_list;  // children before parents
  };
  // Undoes every unconfirmed transaction in one write and removes them from the pool.
  Result<Rollback> RollBackUnconfirmedTx() REQUIRES(state_mu_);
  // Blocks until every recovery task started so far has ended.
  void WaitRecoveryTasks() EXCLUDES(tasks_mu_);

  // Posting.
  // With `made`, the id and the signing digest of `tx` as it stands, made by the caller
  // (txhash::MakeTransactionIDAndDigest): they are not made again.
  std::pair<bool, Status> VerifyTx(const qldgpb::Transaction& tx,
                                   const txhash::IdAndDigest* made = nullptr);
  // Sets received_timestamp and posts; refuses coinbase, block ids and modification records.
  Status DoTx(std::shared_ptr<qldgpb::Transaction> tx);
  Status DoTxSync(const TxPtr& tx);
  // DoTx up to its write, which `pending` (not pending now) waits for; see PendingTx.
  void StartTx(std::shared_ptr<qldgpb::Transaction> tx, PendingTx* pending);
  // Applies one transaction into `batch` (caller holds the state lock). With a filler, `batch`
  // is the post's own: new outputs reach the UTXO cache when the caller commits the filler
  // after writing the batch, and the batch cache is left alone (no later transaction of the
  // batch reads it).
  Status DoTxInternal(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
                      CacheFiller* filler) REQUIRES_SHARED(state_mu_);

  // Verification.
  // With `made`, the id and digest of `tx` made already (see VerifyTx).
  std::pair<bool, Status> ImmediateVerifyTx(const qldgpb::Transaction& tx, bool is_root_tx,
                                            const txhash::IdAndDigest* made = nullptr);
  std::pair<bool, Status> ImmediateVerifyAutoTx(int64_t block_height, const qldgpb::Transaction& tx,
                                                bool is_root_tx);
  Result<int64_t> MaxTxSizePerBlock() { return meta_->MaxTxSizePerBlock(); }
  int64_t GetMaxBlockSize() { return meta_->GetMaxBlockSize(); }
  // Verifies a block's transactions, independent groups in parallel; those whose raw id maps
  // to true in `unconfirm_to_confirm` were verified when posted and are skipped. Once the
  // special transactions passed, `meanwhile` (if any) runs on the caller while the groups are
  // verified: it must change nothing verification reads. `groups`: the block's groups
  // (tx::SplitToDags) when made already. `digests`: as PlayAndRepost's.
  Status VerifyBlockTxs(
      const qldgpb::InternalBlock& block, bool is_root_tx,
      const std::unordered_map<std::string, bool>& unconfirm_to_confirm,
      const std::function<void()>& meanwhile = nullptr,
      const std::vector<std::vector<const qldgpb::Transaction*>>* groups = nullptr,
      const std::vector<std::string>* digests = nullptr);
  // Verifies the signatures of the block's ordinary transactions on the shared workers, ahead
  // of the block's verification, which then finds them passed
  // (PermissionVerifier::PreverifySignatures): for a block to be played soon, while others
  // play. Reads nothing of the state and changes nothing verification decides. `digests`, when
  // given, holds the signing digests already made by position (empty where none was): those
  // are not made again. A wrong one only leaves a pass that no verification looks up.
  static void PreverifyBlockSignatures(const qldgpb::InternalBlock& block,
                                       const std::vector<std::string>* digests = nullptr);
  // PreverifyBlockSignatures for one transaction (`digest`: its signing digest, or null to
  // make it).
  static void PreverifyTxSignatures(const qldgpb::Transaction& tx, const std::string* digest);
  // Starts PreverifyBlockSignatures' checks on the shared workers, from the block's last
  // transaction back, until `stop` is set: for workers a play leaves idle while its start runs
  // on one thread (verification meets the passes last); null when passes are not reused.
  // `digests` as PreverifyBlockSignatures'. The job's calls end soon after `stop`; `block`,
  // `stop` and `digests` outlive the job, and `stop` is set before it is destroyed.
  static std::unique_ptr<workpool::ParallelJob> PreverifyFromEnd(
      const qldgpb::InternalBlock& block, const std::atomic<bool>& stop,
      const std::vector<std::string>* digests = nullptr);
  // What a block may carry beyond ordinary transactions, the same rule the ledger holds: at most
  // one coinbase, paying exactly the award of the block's height, and coinbase and autogen
  // transactions that spend no input, call no contract and (a coinbase) write nothing; an
  // autogen transaction creates no output either. The root block is not checked.
  Status VerifySpecialTxs(const qldgpb::InternalBlock& block);
  // The signing digest made already for a transaction of the block, by its address.
  using MadeDigests = std::unordered_map<const qldgpb::Transaction*, const std::string*>;
  Status VerifyDAGTxs(int64_t block_height, const std::vector<const qldgpb::Transaction*>& txs,
                      bool is_root_tx,
                      const std::unordered_map<std::string, bool>& unconfirm_to_confirm,
                      const MadeDigests* digests = nullptr);

  // Marked transactions.
  MarkedJudgement VerifyMarked(const qldgpb::Transaction& tx);
  Status VerifyMarkedTx(const qldgpb::Transaction& tx);
  MarkedJudgement VerifyRelyOnMarkedTxs(const qldgpb::Transaction& tx);
  MarkedJudgement CheckRelyOnMarkedTxid(std::string_view reftxid, std::string_view blockid);

  // Read/write sets.
  struct RWSets {
    std::vector<ledger::VersionedData> reads;
    std::vector<ledger::PureData> writes;
  };
  Result<RWSets> GenRWSetFromTx(const qldgpb::Transaction& tx);
  Status VerifyTxRWSets(const qldgpb::Transaction& tx);
  Status VerifyAutoTxRWSets(const qldgpb::Transaction& tx, const qldgpb::Transaction& generated);
  Status VerifyContractTxAmount(const qldgpb::Transaction& tx);

  // Queries.
  Result<Selection> SelectUtxos(const std::string& from, const bigint::BigInt& total_need,
                                bool need_lock, bool exclude_unconfirmed) {
    return utxo_->SelectUtxos(from, total_need, need_lock, exclude_unconfirmed);
  }
  Result<Selection> SelectUtxosBySize(const std::string& from, bool need_lock,
                                      bool exclude_unconfirmed) {
    return utxo_->SelectUtxosBySize(from, need_lock, exclude_unconfirmed);
  }
  Result<bigint::BigInt> GetBalance(const std::string& addr) { return utxo_->GetBalance(addr); }
  bigint::BigInt GetTotal() { return utxo_->GetTotal(); }
  Result<qldgpb::UtxoRecordDetail> QueryUtxoRecord(const std::string& account, int64_t n) {
    return utxo_->QueryUtxoRecord(account, n);
  }
  Result<protos::ContractStatData> QueryContractStatData() {
    return utxo_->QueryContractStatData();
  }
  Result<std::vector<std::string>> GetAccountContracts(const std::string& account) {
    return utxo_->GetAccountContracts(account);
  }
  Result<std::vector<std::string>> QueryAccountContainAK(const std::string& address) {
    return utxo_->QueryAccountContainAK(address);
  }
  std::vector<TxPtr> GetUnconfirmedTx(bool dedup, int64_t size_limit) {
    return tx_->GetUnconfirmedTx(dedup, size_limit);
  }
  TxPtr GetUnconfirmedTxFromId(std::string_view txid) { return tx_->mempool().GetTx(txid); }
  bool HasTx(std::string_view txid) { return tx_->mempool().HasTx(txid); }
  Result<std::pair<TxPtr, bool>> QueryTx(std::string_view txid) { return qmodel_->QueryTx(txid); }
  // Whether the unconfirmed table holds the transaction; an id it cannot hold is answered
  // without a read.
  Result<bool> HasUnconfirmedTx(std::string_view txid) {
    if (!unconfirmed_ids_.MayHold(txid)) return false;
    return qmodel_->HasUnconfirmedTx(txid);
  }
  Result<BlockPtr> QueryBlock(std::string_view blockid) {
    return sctx_.ledger->QueryBlock(blockid);
  }
  Result<bigint::BigInt> GetFrozenBalance(const std::string& addr);
  Result<std::vector<qldgpb::BalanceDetailInfo>> GetBalanceDetail(const std::string& addr);
  Result<protos::ContractStatus> GetContractStatus(const std::string& contract);
  Result<protos::WasmCodeDesc> GetContractDesc(const std::string& contract);

  PermissionVerifier& permission() { return *perm_; }
  ReservedContracts& reserved() { return *reserved_; }

  // ACL and permission queries; they need the ACL manager attached.
  Result<std::optional<protos::Acl>> QueryAccountACL(std::string_view account) {
    return perm_->QueryAccountACL(account);
  }
  Result<std::optional<protos::Acl>> QueryContractMethodACL(std::string_view contract,
                                                            std::string_view method);
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view account) {
    return perm_->GetAccountAddresses(account);
  }
  // The account's governance-token balance; needs the governance-token manager attached.
  Result<protos::GovernTokenBalance> QueryAccountGovernTokenBalance(std::string_view account) {
    if (!govern_token_mgr_) return Status::Error("governance token manager not attached");
    return govern_token_mgr_->GetGovTokenBalance(account);
  }
  Result<bool> VerifyContractPermission(std::string_view initiator,
                                        const std::vector<std::string>& auth_require,
                                        std::string_view contract, std::string_view method) {
    return perm_->VerifyContractPermission(initiator, auth_require, contract, method);
  }
  Status VerifyContractOwnerPermission(std::string_view contract,
                                       const std::vector<std::string>& auth_require) {
    return perm_->VerifyContractOwnerPermission(contract, auth_require);
  }
  const StateConfig& ctx() const { return sctx_; }
  logs::Logger& log() { return *log_; }

 private:
  explicit State(StateConfig sctx);
  int64_t NowNs() const;
  bool PassesMarkedCheck(const qldgpb::Transaction& tx);
  Status VerifyRWSetsInner(const qldgpb::Transaction& tx);
  std::pair<bool, Status> ImmediateVerifyTxInner(const qldgpb::Transaction& tx, bool is_root_tx,
                                                 const txhash::IdAndDigest* made);
  // The checks every verification starts with: version, (autogen,) size and id. `*whole` is
  // set when nothing more is to be checked (a root transaction of version 0).
  // With `digest`, the signing digest is set too, from the same encoding as the id; with
  // `made`, the id and the digest are taken from there instead of being made.
  Status VerifyTxEnvelope(const qldgpb::Transaction& tx, bool is_root_tx, bool refuse_autogen,
                          bool* whole, std::string* digest = nullptr,
                          const txhash::IdAndDigest* made = nullptr);
  void ObserveStep(const char* step, std::chrono::steady_clock::time_point since);
  // The series of this chain's steps, looked up once each: the family's lookup takes a lock
  // every post would queue on.
  metrics::StripedHistogram& StepHistogram(const char* step);
  prometheus::Counter& StepCounter(const char* method, const char* code);
  std::pair<Status, bool> QueryContractBannedStatus(const std::string& contract);

  // Playing, walking and undoing (callers hold the state's write lock).
  struct Processed {
    std::vector<TxPtr> undo_txs;  // each after its descendants
    std::unordered_map<std::string, bool> unconfirm_to_confirm;
    std::unordered_set<std::string> undo_done;
    // Block transactions whose pool copy differs from the block's: undone, verified and
    // applied like any other, confirmed in the pool by id.
    std::vector<std::string> replaced;
  };
  // Takes the pool's transactions that the block holds or conflicts with; the order of the
  // block's spends was checked, and `txids_in_block` holds its ids.
  Result<Processed> ProcessUnconfirmTxs(const qldgpb::InternalBlock& block,
                                        storage::kvdb::Batch* batch, bool need_repost,
                                        const tx::TxidSet& txids_in_block) REQUIRES(state_mu_);
  Status UndoUnconfirmedTx(const TxPtr& tx, storage::kvdb::Batch* batch,
                           std::unordered_set<std::string>* undo_done,
                           std::vector<TxPtr>* undo_list) REQUIRES(state_mu_);
  Status UndoTxInternal(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch)
      REQUIRES(state_mu_);
  // Writes the batch with the new tip; on success moves the tip, the height notifier, the
  // staged total and the pending chain parameters.
  Status UpdateLatestBlockid(std::string_view new_blockid, storage::kvdb::Batch* batch,
                             std::string_view reason) REQUIRES(state_mu_);
  // The end of a play: the irreversible height and the tip update, with the timer's marks.
  Status CommitPlayedBlock(const qldgpb::InternalBlock& block, storage::kvdb::Batch* batch,
                           timer::QTimer* timer) REQUIRES(state_mu_);
  Status ProcUndoBlkForWalk(const std::vector<BlockPtr>& blocks,
                            const std::unordered_set<std::string>& undo_done, bool ledger_prune)
      REQUIRES(state_mu_);
  Status ProcTodoBlkForWalk(const std::vector<BlockPtr>& blocks) REQUIRES(state_mu_);
  // After a failed play, walk or undo: every in-memory change of the dropped batch goes
  // (caches, staged total, pending chain parameters); the database is the truth.
  void DropMemoryChanges() REQUIRES(state_mu_);
  // DoTxSync's halves: the post up to its queued write, then what follows the write.
  void StartTxSync(const TxPtr& tx, PendingTx* p) NO_THREAD_SAFETY_ANALYSIS;
  friend class PendingTx;
  Status FinishTx(PendingTx* p, Status written) NO_THREAD_SAFETY_ANALYSIS;
  // Answers a post refused before its write: lets its key locks and the state lock go.
  void RefuseTx(PendingTx* p, Status st) NO_THREAD_SAFETY_ANALYSIS;
  void StartRecovery(std::vector<TxPtr> undo_list) EXCLUDES(tasks_mu_);
  // Runs what recovery holds, joins its worker and takes no more lists.
  void StopRecovery() EXCLUDES(tasks_mu_);
  void RecoverUnconfirmedTx(const std::vector<TxPtr>& undo_list);
  // Whether a transaction the ledger holds is confirmed on the chain the state stands on: the
  // block its record names is the tip or below it. A walk back over blocks leaves the records
  // of their transactions, both before the ledger cuts the blocks and after (a cut keeps the
  // records), and a block of a side branch records its transactions too: counted as
  // confirmed, recovery would drop them, and every node that walked back would lose them.
  bool ConfirmedOnStateChain(std::string_view txid) EXCLUDES(tip_mu_);
  void SetTip(std::string_view blockid, int64_t height) EXCLUDES(tip_mu_);

  StateConfig sctx_;
  // Shared by each admission for its whole write, exclusive to a block's play or a walk: the
  // writer goes first, or a steady stream of posts would hold a block's play off for seconds.
  utils::SharedMutex state_mu_{utils::kWritersFirst};
  // Held by a block's play or a walk for its whole course, before state_mu_: the miner's play
  // confirms the block in the pool after it lets admissions back in, and no other play or walk
  // may see the pool before that.
  utils::Mutex play_mu_;
  std::shared_ptr<logs::Logger> log_;
  std::unique_ptr<storage::kvdb::Database> ldb_;
  std::unique_ptr<tx::LedgerReader> tx_ledger_;
  std::unique_ptr<Meta> meta_;
  std::unique_ptr<QModel> qmodel_;
  std::unique_ptr<UtxoVM> utxo_;
  std::unique_ptr<tx::Tx> tx_;
  // The ids of the unconfirmed table, kept by the state's writers of the table: a post adds
  // its id before its write and settles it after (StartTxSync, FinishTx); a play or a
  // rollback takes out the ids it deleted once its batch is written.
  UnconfirmedIds unconfirmed_ids_;
  std::unique_ptr<PostCommitter> committer_;  // writes the posts' batches, grouped
  struct StepSeries;
  std::unique_ptr<StepSeries> step_series_;

  std::unique_ptr<PermissionStateReader> perm_reader_;
  std::unique_ptr<PermissionVerifier> perm_;
  acl::AclManager* acl_ = nullptr;
  std::unique_ptr<ReservedRely> reserved_rely_;
  std::unique_ptr<ReservedContracts> reserved_;
  std::shared_ptr<ContractRunner> contracts_;
  std::shared_ptr<GovManager> govern_token_mgr_;
  std::shared_ptr<ProposeManager> proposal_mgr_;
  std::shared_ptr<TimerManager> timer_task_mgr_;

  mutable utils::Mutex tip_mu_;
  std::string latest_blockid_ GUARDED_BY(tip_mu_);
  BlockHeightNotifier height_notifier_;
  TipListener on_tip_;

  // Recovery runs on one worker of the state's own, in the order the lists were handed over;
  // Close() and the destructor wait for it and join it. Last member: gone before what it uses.
  utils::Mutex tasks_mu_;
  utils::CondVar tasks_cv_{&tasks_mu_};
  int running_tasks_ GUARDED_BY(tasks_mu_) = 0;
  std::unique_ptr<workpool::Pool> recovery_ GUARDED_BY(tasks_mu_);  // made on first use
  bool recovery_closed_ GUARDED_BY(tasks_mu_) = false;
};

// The gas limit a transaction pays with its first fee output ("$"); 0 without one.
Result<int64_t> GetGasLimitFromTx(const qldgpb::Transaction& tx);

}  // namespace qchain::state
