/*
 * Opens a chain's state database, builds the stores over it, and carries each posted transaction
 * from its first checks to its stored record. NewState creates the stores in dependency order over
 * one database, then reloads the tip and the unconfirmed transactions. A post has two halves:
 * StartTxSync takes the locks, applies the transaction through DoTxInternal and queues the write,
 * and PendingTx::Wait waits for that write and lets FinishTx settle it. The locks taken in the
 * first half are let go in FinishTx, or in RefuseTx when the post ends before its write. Balances
 * change in memory ahead of the database, so the failure paths clear the caches.
 */
#include "bcs/ledger/qledger/state/engine/state.h"

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/outputs.h"
#include "bcs/ledger/qledger/state/engine/post_commit.h"
#include "bcs/ledger/qledger/state/utxo/splock.h"
#include "bcs/ledger/qledger/state/verify/state_reader.h"
#include "bcs/ledger/qledger/tx/errors.h"
#include "lib/metrics/metrics.h"
#include "lib/utils/mutex.h"

namespace qchain::state {
namespace {

// Holds the id of the block the state stands on. NewState reads it to find the tip again after a
// restart.
constexpr char kTipKey[] = "Mpointer";
// Followed by the raw transaction id, it keys the serialized unconfirmed transaction. StartTxSync
// writes under it and NewState loads the id set from it, so both must use the same prefix.
constexpr char kUnconfirmedPrefix[] = "N";

// Logs nothing; stands in when the context has no logger.
class NopLogger : public logs::Logger {
 public:
  std::string GetLogId() const override { return ""; }
  void SetCommField(std::string, logs::Value) override {}
  void SetInfoField(std::string, logs::Value) override {}
  // Callers that ask first, such as VerifyTx, skip building their message altogether.
  bool Enabled(logs::Lvl) const override { return false; }
  void Write(logs::Lvl, const logs::Msg&, logvane::ValueList) override {}
};

// The pool's view of the chain's ledger.
class TxLedgerAdapter : public tx::LedgerReader {
 public:
  explicit TxLedgerAdapter(state::LedgerReader* l) : l_(l) {}
  Result<std::shared_ptr<const ::qldgpb::Transaction>> QueryTransaction(
      std::string_view txid) override {
    return l_->QueryTransaction(txid);
  }
  bool IsTxInTrunk(std::string_view txid) override { return l_->IsTxInTrunk(txid); }

 private:
  state::LedgerReader* l_;
};

// What the reserved-contract rules read: the chain parameters and the genesis white list.
class StateReservedRely : public ReservedRely {
 public:
  StateReservedRely(Meta* meta, state::LedgerReader* ledger) : meta_(meta), ledger_(ledger) {}
  std::vector<protos::InvokeRequest> GetReservedContracts() override {
    return meta_->GetReservedContracts();
  }
  // Without a genesis block the account is empty, which is not reported as an error.
  std::string GetReservedWhitelistAccount() override {
    auto g = ledger_->GetGenesisBlock();
    return g ? g->GetConfig().GetReservedWhitelistAccount() : std::string();
  }

 private:
  Meta* meta_;
  state::LedgerReader* ledger_;
};

}  // namespace

// For example, "/data" and "c1" give "/data/c1/utxoVM". A bc_name that is itself an absolute path
// would replace chain_root, as path's operator/ does.
std::string StateDBPath(std::string_view chain_root, std::string_view bc_name) {
  return (std::filesystem::path(chain_root) / bc_name / "utxoVM").string();
}

// Series already looked up, by step (and code): slots are filled under `mu` and published by
// `used`, so readers need no lock.
struct State::StepSeries {
  // Once the slots are used up, Find returns null and its callers look the series up in the
  // metrics family on each call: slower, with the same result. Slots are not removed or moved, so
  // a returned pointer stays good as long as the table.
  static constexpr int kSlots = 24;
  struct Slot {
    const char* step = nullptr;
    const char* code = nullptr;
    metrics::StripedHistogram* histogram = nullptr;
    prometheus::Counter* counter = nullptr;
  };
  std::atomic<int> used{0};
  std::array<Slot, kSlots> slots;
  utils::Mutex mu;

  // Searches by pointer, then by text, and only then takes the lock to add a slot. The slot keeps
  // the `step` and `code` pointers it was given, so both strings must outlive the table.
  template <typename Make>
  const Slot* Find(const char* step, const char* code, Make make) {
    // Histograms have a null code and counters a set one, so a histogram and a counter with the
    // same step name get separate slots.
    auto match = [&](const Slot& s) {
      return std::strcmp(s.step, step) == 0 &&
             ((s.code == nullptr && code == nullptr) ||
              (s.code != nullptr && code != nullptr && std::strcmp(s.code, code) == 0));
    };
    // Pairs with the release store below: a reader that sees n slots also sees the full contents
    // of each of them.
    int n = used.load(std::memory_order_acquire);
    // Callers name their steps with literals: the same pointers each time, as a rule.
    for (int i = 0; i < n; ++i) {
      if (slots[i].step == step && slots[i].code == code) return &slots[i];
    }
    // Equal literals may have different addresses in different places, so a miss by pointer is
    // tried again by text before it counts as new.
    for (int i = 0; i < n; ++i) {
      if (match(slots[i])) return &slots[i];
    }
    utils::MutexLock l(&mu);
    // Another thread may have added the same series while this one waited for `mu`, hence the
    // second search. Relaxed order is enough, because `mu` already orders the writers.
    n = used.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      if (match(slots[i])) return &slots[i];
    }
    if (n == kSlots) return nullptr;
    slots[n] = make();
    slots[n].step = step;
    slots[n].code = code;
    // Must come after the slot is filled. With 3 slots in use, slots[3] is written first and
    // `used` becomes 4 only then, so no reader meets a half-filled slot.
    used.store(n + 1, std::memory_order_release);
    return &slots[n];
  }
};

metrics::StripedHistogram& State::StepHistogram(const char* step) {
  auto make = [&] {
    StepSeries::Slot s;
    // Observed by every posting thread at once: striped.
    s.histogram = &metrics::CallMethodHistogram().Striped({sctx_.bc_name, step});
    return s;
  };
  if (const StepSeries::Slot* s = step_series_->Find(step, nullptr, make)) return *s->histogram;
  // The table is full: the series belongs to the metrics family, so the reference outlives the
  // temporary slot.
  return *make().histogram;
}

prometheus::Counter& State::StepCounter(const char* method, const char* code) {
  auto make = [&] {
    StepSeries::Slot s;
    s.counter = &metrics::CallMethodCounter().WithLabelValues({sctx_.bc_name, method, code});
    return s;
  };
  if (const StepSeries::Slot* s = step_series_->Find(method, code, make)) return *s->counter;
  return *make().counter;
}

State::State(StateConfig sctx)
    : sctx_(std::move(sctx)), step_series_(std::make_unique<StepSeries>()) {
  log_ = sctx_.log ? sctx_.log : std::make_shared<NopLogger>();
  // NowNs uses the clock without a null check, and NewState hands this same clock to the UTXO
  // store.
  if (!sctx_.clock) sctx_.clock = logvane::SystemClock();
}

// The recovery worker posts through the stores, so it is joined before any member is destroyed.
State::~State() { StopRecovery(); }

// Any failure returns at once, and the half-built state is destroyed with what it had opened.
Result<std::unique_ptr<State>> State::NewState(StateConfig sctx) {
  if (sctx.ledger == nullptr || sctx.bc_name.empty() || sctx.db_path.empty()) {
    return kErrCreateStateConfig;
  }
  std::unique_ptr<State> s(new State(std::move(sctx)));
  // `sctx` has been moved from by now, so the settings are read from the state's own copy.
  const StateConfig& c = s->sctx_;

  storage::kvdb::KVParameter p;
  p.db_path = c.db_path;
  p.kv_engine_type = c.kv_engine_type;
  p.storage_type = c.storage_type;
  p.other_paths = c.other_paths;
  if (c.cloud) p.options[storage::leveldb::kOptCloudConfig] = *c.cloud;
  p.mem_cache_size = c.mem_cache_size;
  p.file_handlers_cache_size = 1024;
  std::error_code ec;
  // This overload reports through `ec` instead of throwing. The error is not looked at here;
  // opening the database decides.
  std::filesystem::create_directories(c.db_path, ec);
  auto db = storage::kvdb::CreateKVInstance(p);
  if (!db.ok()) {
    return Status::Coded(kErrCreateLdb,
                         std::string(kErrCreateLdb.text) + ":" + db.status().message());
  }
  s->ldb_ = std::move(db).value();
  // Must happen before the first ldb_.get() below: the stores are given that raw pointer and would
  // otherwise bypass the wrapper.
  if (c.wrap_db) s->ldb_ = c.wrap_db(std::move(s->ldb_));
  s->committer_ = std::make_unique<PostCommitter>(s->ldb_.get());

  s->qmodel_ = std::make_unique<QModel>(c.ledger, s->ldb_.get(), s->log_);
  s->perm_reader_ = std::make_unique<QModelPermissionReader>(s->qmodel_.get());
  s->perm_ = std::make_unique<PermissionVerifier>(c.crypt, nullptr, s->perm_reader_.get(), s->log_);
  auto meta = Meta::NewMeta(c.ledger, s->ldb_.get(), s->log_);
  if (!meta.ok()) {
    return Status::Coded(kErrCreateMeta,
                         std::string(kErrCreateMeta.text) + ":" + meta.status().message());
  }
  s->meta_ = std::move(meta).value();
  s->reserved_rely_ = std::make_unique<StateReservedRely>(s->meta_.get(), c.ledger);
  s->reserved_ = std::make_unique<ReservedContracts>(s->reserved_rely_.get(), nullptr, s->log_);

  UtxoOptions uo;
  uo.cache_size = c.utxo_cache_size;
  uo.tmp_lock_seconds = c.utxo_tmp_lock_seconds;
  uo.clock = c.clock;
  uo.logger = s->log_;
  uo.bcname = c.bc_name;
  auto vm = UtxoVM::MakeUtxo(c.ledger, s->meta_.get(), s->ldb_.get(), uo);
  if (!vm.ok()) {
    return Status::Coded(kErrCreateUtxo,
                         std::string(kErrCreateUtxo.text) + ":" + vm.status().message());
  }
  s->utxo_ = std::move(vm).value();

  s->tx_ledger_ = std::make_unique<TxLedgerAdapter>(c.ledger);
  tx::TxContext tc;
  tc.log = s->log_;
  tc.ledger = s->tx_ledger_.get();
  tc.mempool_tx_limit = c.mempool_tx_limit;
  // The pool's clock callback keeps this raw pointer. That works because the state lives on the
  // heap, cannot be copied and owns the pool.
  State* self = s.get();
  tc.now_ns = [self] { return self->NowNs(); };
  s->tx_ = tx::Tx::NewTx(std::move(tc), s->ldb_.get());
  if (!s->tx_) return Status::Coded(kErrCreateTx, std::string(kErrCreateTx.text) + ":nil tx");

  auto tip = s->ldb_->Get(kTipKey);
  if (tip.ok()) {
    utils::MutexLock l(&s->tip_mu_);
    s->latest_blockid_ = *tip;
  } else if (!def::NormalizedKVError(tip.status()).Is(def::kErrKVNotFound)) {
    return tip.status();
  }
  // HasUnconfirmedTx answers false without a read for an id this set cannot hold, so records
  // stored by an earlier run must be in it before the state is used.
  s->unconfirmed_ids_.Load(s->ldb_.get(), kUnconfirmedPrefix);
  QC_RETURN_IF_ERROR(s->tx_->LoadUnconfirmedTxFromDisk());
  return s;
}

// The worker is stopped first because its posts write to the database. The destructor calls
// StopRecovery again, which then finds no pool and does nothing.
void State::Close() {
  StopRecovery();
  if (ldb_) ldb_->Close();
}

int64_t State::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sctx_.clock->Now().time_since_epoch())
      .count();
}

// Measures with the steady clock rather than the configured one, so neither a wall-clock change
// nor a clock set by a test distorts the durations.
void State::ObserveStep(const char* step, std::chrono::steady_clock::time_point since) {
  StepHistogram(step).Observe(metrics::Seconds(std::chrono::steady_clock::now() - since));
}

// Returns a copy, because the tip may move as soon as the lock is let go.
std::string State::GetLatestBlockid() const {
  utils::MutexLock l(&tip_mu_);
  return latest_blockid_;
}

Result<std::shared_ptr<ledger::QMReader>> State::CreateSnapshot(std::string_view blkid) {
  return qmodel_->CreateSnapshot(blkid);
}
Result<std::shared_ptr<ledger::QMSnapshotReader>> State::CreateQMSnapshotReader(
    std::string_view blkid) {
  return qmodel_->CreateQMSnapshotReader(blkid);
}
// The tip is read first and the snapshot made after it, so the snapshot belongs to the tip as it
// was read, even if a block is played in between.
Result<std::shared_ptr<ledger::QMReader>> State::GetTipSnapshot() {
  return qmodel_->CreateSnapshot(GetLatestBlockid());
}
Result<std::shared_ptr<ledger::QMSnapshotReader>> State::GetTipQMSnapshotReader() {
  return qmodel_->CreateQMSnapshotReader(GetLatestBlockid());
}

void State::BucketCacheDelete(std::string_view bucket, std::string_view version) {
  qmodel_->BucketCacheDelete(bucket, version);
}

qldgpb::UtxoMeta State::GetMeta() {
  qldgpb::UtxoMeta m;
  m.set_latest_blockid(GetLatestBlockid());
  m.set_utxo_total(utxo_->GetTotal().ToDecimal());
  m.set_avgdelay(tx_->AvgDelay());
  m.set_unconfirmtxamount(tx_->UnconfirmTxAmount());
  auto c = meta_->Committed();
  m.set_max_block_size(c->max_block_size());
  *m.mutable_reserved_contracts() = c->reserved_contracts();
  // Calling a mutable accessor would mark the field as present, so optional parts are copied only
  // when set and an unset one stays unset in the answer.
  if (c->has_forbidden_contract()) *m.mutable_forbidden_contract() = c->forbidden_contract();
  m.set_new_account_resource_amount(c->new_account_resource_amount());
  m.set_irreversibleblockheight(c->irreversibleblockheight());
  m.set_irreversibleslidewindow(c->irreversibleslidewindow());
  if (c->has_gasprice()) *m.mutable_gasprice() = c->gasprice();
  if (c->has_group_chain_contract()) {
    *m.mutable_group_chain_contract() = c->group_chain_contract();
  }
  return m;
}

void State::ClearCache() {
  log_->Info("clear balance cache");
  utxo_->ClearCaches();
  qmodel_->CleanCache();
  log_->Info("clear utxo cache");
}

// Both halves of the result count: a transaction passes only when the flag is true and the status
// is OK. A failed ordinary check is not final, since the marked-transaction check may replace its
// verdict.
std::pair<bool, Status> State::VerifyTx(const qldgpb::Transaction& tx,
                                        const txhash::IdAndDigest* made) {
  auto [ok, err] = ImmediateVerifyTx(tx, false, made);
  if (ok && err.ok()) return {true, Status::OK()};
  if (log_->Enabled(logs::Lvl::kWarn)) {
    log_->Warn("ImmediateVerifyTx failed", "error", err.ToString(), "AuthRequire ",
               tx.auth_require_size(), "AuthRequireSigns ", tx.auth_require_signs_size(),
               "Initiator", tx.initiator(), "InitiatorSigns", tx.initiator_signs_size(),
               "QovarSign", tx.has_qovar_sign());
  }
  MarkedJudgement j = VerifyMarked(tx);
  // A transaction that does not rely on a marked one keeps the ordinary check's verdict. Otherwise
  // the marked check's verdict is returned, for better or worse.
  if (!j.relies) return {ok, err};
  if (!j.ok || !j.err.ok()) {
    log_->Warn("tx verification failed because it is blocked tx", "err", j.err.ToString());
  } else {
    log_->Trace("blocked tx verification succeed");
  }
  return {j.ok, j.err};
}

Result<std::optional<protos::Acl>> State::QueryContractMethodACL(std::string_view contract,
                                                                 std::string_view method) {
  // A missing manager is an error, while a method without an ACL is a successful answer holding no
  // value.
  if (acl_ == nullptr) return kErrAclManagerNil;
  return acl_->GetContractMethodACL(contract, method);
}

Status State::DoTx(std::shared_ptr<qldgpb::Transaction> tx) {
  PendingTx p;
  StartTx(std::move(tx), &p);
  return p.Wait();
}

void State::StartTx(std::shared_ptr<qldgpb::Transaction> tx, PendingTx* p) {
  // Set before StartTxSync, which serializes the transaction for the database and puts it in the
  // pool. From then on other threads may read it.
  tx->set_received_timestamp(NowNs());
  if (tx->coinbase()) {
    log_->Warn("coinbase tx can not be given by PostTx", "txid", def::Hex(tx->txid()));
    return p->Answer(kErrUnexpected);
  }
  if (!tx->blockid().empty()) {
    log_->Warn("tx from PostTx must not have blockid", "txid", def::Hex(tx->txid()));
    return p->Answer(kErrUnexpected);
  }
  // Only the ledger marks a confirmed transaction; a client's record would skip the balance
  // check, and neither the id nor the digest covers it.
  if (tx->has_modify_block()) {
    log_->Warn("tx from PostTx must not have modify_block", "txid", def::Hex(tx->txid()));
    return p->Answer(kErrUnexpected);
  }
  StartTxSync(std::move(tx), p);
}

// Skips StartTx's refusals and leaves the received timestamp as it is. Recovery posts this way, so
// a transaction put back keeps its first arrival time.
Status State::DoTxSync(const TxPtr& tx) {
  PendingTx p;
  StartTxSync(tx, &p);
  return p.Wait();
}

// Three cases: an early answer is handed out once, an object with no post gives OK, and a queued
// post is waited for and finished. Each leaves the object not pending, so it can carry another
// post and its destructor does not wait again.
Status PendingTx::Wait() {
  if (answered_) {
    answered_ = false;
    return std::exchange(early_, Status::OK());
  }
  if (state_ == nullptr) return Status::OK();
  // The wait is an argument of FinishTx, so the write has ended before FinishTx touches the caches
  // or lets any lock go.
  return std::exchange(state_, nullptr)->FinishTx(this, PostCommitter::Wait(&ticket_));
}

void State::StartTxSync(const TxPtr& tx, PendingTx* p) {
  // Serialized before any lock is taken, so a failure here can answer directly, without RefuseTx.
  std::string pb;
  if (!tx->SerializeToString(&pb)) {
    log_->Warn("    fail to marshal tx", "pbErr", "serialize failed");
    return p->Answer(Status::Error("proto: failed to marshal tx"));
  }
  const auto start = std::chrono::steady_clock::now();
  // Both held until the post's answer (FinishTx), or let go here on a refusal: the key locks
  // first, then the state lock.
  state_mu_.LockShared();
  // The attempt may get only some of the keys. Those it got are stored in `p` before `all` is
  // looked at, so that RefuseTx unlocks exactly them. A conflict is refused at once rather than
  // waited out.
  auto [locked, all] = utxo_->SpLock().TryLock(ExtractLockKeys(*tx));
  p->keys_ = std::move(locked);
  auto refuse = [&](Status st) { RefuseTx(p, std::move(st)); };
  ObserveStep("doTxLock", start);
  if (!all) {
    log_->Info("failed to lock", "txid", def::Hex(tx->txid()));
    return refuse(kErrDoubleSpent);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The cast drops fractions: 5.9 seconds counts as 5 and stays quiet, 6 seconds warns. The time
  // includes the wait for the state lock, and so for a block being played.
  if (waited > 5) {
    log_->Warn("dotx wait too long!", "waitTime", waited, "txid", def::Hex(tx->txid()));
  }
  tx::Mempool& pool = tx_->mempool();
  // Tested before DoTxInternal, so that a repeated post does not change the balances a second
  // time.
  if (pool.HasTx(tx->txid())) {
    log_->Debug("this tx already in unconfirm table, when DoTx", "txid", def::Hex(tx->txid()));
    return refuse(kErrAlreadyInUnconfirmed);
  }
  if (pool.Full()) {
    log_->Warn("The tx mempool if full", "txid", def::Hex(tx->txid()));
    return refuse(kErrMempoolIsFull);
  }

  // The post's operations are queued for the committer's group write.
  std::unique_ptr<RecordingBatch> recorded = committer_->NewPostBatch();
  // The reference stays good after the move below, because only the owning pointer moves. The
  // committer works on this batch, so p->batch_ must stay alive until the write has ended.
  const RecordingBatch& ops = *recorded;
  p->batch_ = std::make_unique<TrackedBatch>(std::move(recorded));
  storage::kvdb::Batch* batch = p->batch_.get();
  CacheFiller& filler = p->filler_;
  auto t = std::chrono::steady_clock::now();
  Status st = DoTxInternal(*tx, batch, &filler);
  ObserveStep("doTxInternal", t);
  if (!st.ok()) {
    log_->Info("doTxInternal failed, when DoTx", "doErr", st.ToString());
    // A failure after the first balance change leaves the cache ahead of the database.
    if (!filler.balances()->empty()) ClearCache();
    p->batch_.reset();
    p->filler_ = CacheFiller();
    return refuse(std::move(st));
  }

  st = pool.PutTx(tx);
  // A pool that already holds the transaction is accepted here; any other refusal drops the post.
  if (!st.ok() && !st.Is(tx::kErrTxExist)) {
    log_->Error("Mempool put tx failed, when DoTx", "err", st.ToString());
    // The batch is dropped unwritten; what applying it changed in memory (balances, cached
    // outputs) is rebuilt from the database.
    ClearCache();
    p->batch_.reset();
    p->filler_ = CacheFiller();
    return refuse(std::move(st));
  }

  // Announced before the write is queued, or HasUnconfirmedTx could deny a record that is already
  // in the database.
  unconfirmed_ids_.Posting(tx->txid());
  (void)batch->Put(std::string(kUnconfirmedPrefix) + tx->txid(), pb);
  if (log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("print tx size when DoTx", "tx_size", batch->ValueSize(), "txid",
                def::Hex(tx->txid()));
  }

  p->tx_ = tx;
  p->queued_ = std::chrono::steady_clock::now();
  // From here the post counts as pending: both locks stay held, and its outcome comes only from
  // Wait.
  p->state_ = this;
  committer_->Start(ops, &p->ticket_);
}

// Lets the locks go in the reverse of the order they were taken in. `keys_` may hold only part of
// the transaction's keys, or none.
void State::RefuseTx(PendingTx* p, Status st) {
  utxo_->SpLock().Unlock(p->keys_);
  p->keys_.clear();
  state_mu_.UnlockShared();
  p->Answer(std::move(st));
}

Status State::FinishTx(PendingTx* p, Status st) {
  // Settles the id announced by StartTxSync according to whether the record was stored.
  unconfirmed_ids_.Posted(p->tx_->txid(), st.ok());
  ObserveStep("batchWrite", p->queued_);
  if (!st.ok()) {
    // Nothing of the post was stored: it must not stay in the pool to be packed unapplied.
    tx_->mempool().DeleteTxAndChildren(p->tx_->txid());
    ClearCache();
    log_->Warn("fail to save to ldb", "writeErr", st.ToString());
  } else {
    // The outputs enter the cache only now that the database holds them, and before the key locks
    // go.
    p->filler_.Commit(utxo_->Cache().get());
    // Measured from the same start as batchWrite, so it includes the write: a write of 3 ms and a
    // fill of 1 ms are observed as 3 and 4.
    ObserveStep("cacheFiller", p->queued_);
  }
  // Stored or cleared away: misses may fill these balances again.
  p->filler_.ReleaseBalances();
  utxo_->SpLock().Unlock(p->keys_);
  p->keys_.clear();
  state_mu_.UnlockShared();
  // The write has ended, so the batch the committer worked on can go.
  p->batch_.reset();
  p->tx_.reset();
  return st;
}

// Checks first, then spends inputs, then adds outputs. A failure on the way may leave entries in
// `batch` and changes in memory, so the caller must drop the batch and clear the caches.
Status State::DoTxInternal(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
                           CacheFiller* filler) {
  const bool own_batch = filler != nullptr;
  if (!own_batch) utxo_->CleanBatchCache(batch);
  const bool marked = tx.has_modify_block() && tx.modify_block().marked();
  // The check and the spends below read and change one cache.
  const std::shared_ptr<UtxoCache> cache = utxo_->Cache();
  // A mark skips the balance check only when the modifying authority signed it.
  if (!marked || !PassesMarkedCheck(tx)) {
    QC_RETURN_IF_ERROR(utxo_->CheckInputEqualOutput(tx, own_batch ? nullptr : batch, *cache));
  }
  auto t = std::chrono::steady_clock::now();
  Status st = qmodel_->DoTx(tx, batch);
  ObserveStep("qmodelDoTx", t);
  if (!st.ok()) {
    log_->Warn("qmodel DoTx failed", "err", st.ToString());
    // The caller gets one general code; the model's own error appears only in the log. No balance
    // has changed yet, which StartTxSync relies on when it decides whether to clear the caches.
    return kErrRWSetInvalid;
  }
  // Suppose A holds 100 and spends it all, paying 70 to B and 30 back to itself. This loop deletes
  // the spent key and takes A to 0; the outputs below then bring A to 30 and add 70 to B.
  for (const auto& in : tx.tx_inputs()) {
    std::string key = MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset());
    QC_RETURN_IF_ERROR(batch->Delete(key));
    cache->Remove(in.from_addr(), key);
    utxo_->SubBalance(in.from_addr(), bigint::BigInt::FromBytes(in.amount()),
                      own_batch ? filler->balances() : nullptr);
    if (!own_batch) utxo_->RemoveBatchCache(key, batch);
  }
  return ForEachStoredOutput(
      tx, [&](const protos::TxOutput& out, const bigint::BigInt& amount, std::string&& key) {
        UtxoItem item{amount, out.frozen_height()};
        // Must precede filler->Add, which moves the key and the item away. The balance update
        // further down uses `amount` for the same reason.
        QC_RETURN_IF_ERROR(batch->Put(key, item.Dumps()));
        if (own_batch) {
          // Nothing below reads the key or the item of a post.
          filler->Add(out.to_addr(), std::move(key), std::move(item));
        } else {
          cache->Insert(out.to_addr(), key, item);
        }
        utxo_->AddBalance(out.to_addr(), amount, own_batch ? filler->balances() : nullptr);
        // An ordinary transaction moves coins already in the total, while a coinbase issues new
        // ones.
        if (tx.coinbase()) utxo_->UpdateUtxoTotal(amount, batch, true);
        if (!own_batch) utxo_->InsertBatchCache(key, item, batch);
        return Status::OK();
      });
}

}  // namespace qchain::state
