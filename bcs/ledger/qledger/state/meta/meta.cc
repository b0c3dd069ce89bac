/*
 * Loads, serves and updates the chain parameters on top of one key-value table. NewMeta runs every
 * Load method once; each takes the stored record first, then the genesis configuration or, for the
 * irreversible height, zero. The Update methods check their value and go through Store, which
 * writes to the caller's batch and changes only the pending record. The caller then writes the
 * batch and calls CommitPending, or calls ResetPending if the batch is dropped. Both records are
 * guarded by mu_.
 */
#include "bcs/ledger/qledger/state/meta/meta.h"

#include "bcs/ledger/qledger/def/errors.h"

namespace qchain::state {

namespace kvdb = storage::kvdb;

// The table view adds the "M" prefix itself, so LoadRecord passes bare keys, while Store has to
// spell the prefix out because it writes to a batch of the whole database. meta_ starts as an
// empty record, so it is not null even before loading ends.
Meta::Meta(LedgerReader* ledger, kvdb::Database* state_db, std::shared_ptr<logs::Logger> logger)
    : log_(logger ? std::move(logger) : std::make_shared<logs::LogFitter>()),
      ledger_(ledger),
      meta_table_(kvdb::NewTable(state_db, "M")),
      meta_(std::make_shared<qldgpb::UtxoMeta>()) {}

// Fills a separate record and installs it only at the end, so a failed load destroys the
// half-built object and returns just the error. A null ledger is enough only if every parameter
// except the irreversible height is already stored.
Result<std::unique_ptr<Meta>> Meta::NewMeta(LedgerReader* ledger, kvdb::Database* state_db,
                                            std::shared_ptr<logs::Logger> logger) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Meta> m(new Meta(ledger, state_db, std::move(logger)));
  auto rec = std::make_shared<qldgpb::UtxoMeta>();
  auto fail = [&](const Status& st, const char* msg) {
    m->log_->Warn(msg, "loadErr", st);
    return st;
  };
  {
    auto v = m->LoadMaxBlockSize();
    if (!v.ok()) return fail(v.status(), "failed to load maxBlockSize from disk");
    rec->set_max_block_size(*v);
  }
  {
    auto v = m->LoadForbiddenContract();
    if (!v.ok()) return fail(v.status(), "failed to load forbiddenContract from disk");
    *rec->mutable_forbidden_contract() = *v;
  }
  {
    auto v = m->LoadReservedContracts();
    if (!v.ok()) return fail(v.status(), "failed to load reservedContracts from disk");
    for (auto& r : *v) *rec->add_reserved_contracts() = std::move(r);
  }
  {
    auto v = m->LoadNewAccountResourceAmount();
    if (!v.ok()) return fail(v.status(), "failed to load newAccountResourceAmount from disk");
    rec->set_new_account_resource_amount(*v);
  }
  {
    auto v = m->LoadIrreversibleBlockHeight();
    if (!v.ok()) return fail(v.status(), "failed to load irreversible block height from disk");
    rec->set_irreversibleblockheight(*v);
  }
  {
    auto v = m->LoadIrreversibleSlideWindow();
    if (!v.ok()) return fail(v.status(), "failed to load irreversibleSlide window from disk");
    rec->set_irreversibleslidewindow(*v);
  }
  {
    auto v = m->LoadGasPrice();
    if (!v.ok()) return fail(v.status(), "failed to load gas price from disk");
    *rec->mutable_gasprice() = *v;
  }
  {
    auto v = m->LoadGroupChainContract();
    if (!v.ok()) return fail(v.status(), "failed to load groupchain from disk");
    *rec->mutable_group_chain_contract() = *v;
  }
  // The lock is released after m has been moved into the result. That works because only the
  // pointer moves: the Meta object and its mutex stay at the same heap address.
  utils::MutexLock l(&m->mu_);
  // The copy must come before the move below, which leaves rec null.
  m->meta_tmp_ = *rec;
  m->meta_ = std::move(rec);
  return m;
}

// A caller that needs several parameters from the same commit should keep one returned record,
// since two getter calls may fall on either side of a CommitPending().
std::shared_ptr<const qldgpb::UtxoMeta> Meta::Committed() const {
  utils::MutexLock l(&mu_);
  return meta_;
}

// The local pointer keeps the record alive while both iterators run over it.
std::vector<protos::InvokeRequest> Meta::GetReservedContracts() const {
  auto m = Committed();
  return {m->reserved_contracts().begin(), m->reserved_contracts().end()};
}

// For example 1048576 * 0.8 = 838860.8, which gives 838860.
int64_t Meta::MaxTxSizePerBlock() const {
  return static_cast<int64_t>(static_cast<double>(GetMaxBlockSize()) * kTxSizePercent);
}

// Builds a new record instead of editing the old one, because readers may still hold the old one
// through Committed(). The pending record stays as it is, and later updates build on it.
void Meta::CommitPending() {
  utils::MutexLock l(&mu_);
  meta_ = std::make_shared<const qldgpb::UtxoMeta>(meta_tmp_);
}

// Needed after a batch is abandoned: otherwise the next CommitPending() would publish values that
// never reached the disk.
void Meta::ResetPending() {
  utils::MutexLock l(&mu_);
  meta_tmp_ = *meta_;
}

// Keeps "never written" apart from "written as zero": a missing key gives nullopt, while a stored
// record whose field is zero still gives a record, so the Load methods do not fall back to genesis
// for it.
Result<std::optional<qldgpb::UtxoMeta>> Meta::LoadRecord(const char* key) {
  auto raw = meta_table_->Get(key);
  if (!raw.ok()) {
    // The normalized status serves only to recognize a missing key; other failures go back as the
    // database reported them.
    Status st = def::NormalizedKVError(raw.status());
    if (st.Is(def::kErrKVNotFound)) return std::optional<qldgpb::UtxoMeta>();
    return raw.status();
  }
  qldgpb::UtxoMeta rec;
  if (!rec.ParseFromString(*raw)) {
    return Status::Error(kErrMetaDecode, std::string("M") + key);
  }
  return std::optional<qldgpb::UtxoMeta>(std::move(rec));
}

// A null ledger and a null genesis block end in the same error.
Result<std::shared_ptr<const ledger::GenesisBlock>> Meta::Genesis() {
  auto g = ledger_ ? ledger_->GetGenesisBlock() : nullptr;
  if (!g) return kErrMetaUnexpected;
  return g;
}

// Only the genesis value is checked here, as UpdateMaxBlockSize refuses non-positive sizes before
// they are stored.
Result<int64_t> Meta::LoadMaxBlockSize() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kMaxBlockSizeKey));
  if (rec) return rec->max_block_size();
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  int64_t size = g->GetConfig().GetMaxBlockSizeInByte();
  if (size <= 0) return kErrProposalParamsIsNotPositiveNumber;
  return size;
}

// A stored empty list counts as written and hides the genesis list.
Result<std::vector<protos::InvokeRequest>> Meta::LoadReservedContracts() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kReservedContractsKey));
  if (rec)
    return std::vector<protos::InvokeRequest>(rec->reserved_contracts().begin(),
                                              rec->reserved_contracts().end());
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  return g->GetConfig().GetReservedContract();
}

// The genesis configuration offers a list, of which the first entry counts; an empty list is an
// error and makes NewMeta fail.
Result<protos::InvokeRequest> Meta::LoadForbiddenContract() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kForbiddenContractKey));
  if (rec) return rec->forbidden_contract();
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  auto reqs = g->GetConfig().GetForbiddenContract();
  if (reqs.empty()) return kErrMetaUnexpected;
  return reqs[0];
}

// Follows the same first-entry rule as the forbidden contract.
Result<protos::InvokeRequest> Meta::LoadGroupChainContract() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kGroupChainContractKey));
  if (rec) return rec->group_chain_contract();
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  auto reqs = g->GetConfig().GetGroupChainContract();
  if (reqs.empty()) return kErrMetaUnexpected;
  return reqs[0];
}

// Zero is a valid amount, unlike a zero block size.
Result<int64_t> Meta::LoadNewAccountResourceAmount() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kNewAccountResourceAmountKey));
  if (rec) return rec->new_account_resource_amount();
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  int64_t v = g->GetConfig().GetNewAccountResourceAmount();
  if (v < 0) return kErrProposalParamsIsNegativeNumber;
  return v;
}

// Has no genesis value to fall back to: a chain without this record starts at 0, and the ledger is
// not asked.
Result<int64_t> Meta::LoadIrreversibleBlockHeight() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kIrreversibleBlockHeightKey));
  if (rec) return rec->irreversibleblockheight();
  return int64_t{0};
}

// Zero is valid and means that the irreversible height does not move.
Result<int64_t> Meta::LoadIrreversibleSlideWindow() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kIrreversibleSlideWindowKey));
  if (rec) return rec->irreversibleslidewindow();
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  int64_t v = g->GetConfig().GetIrreversibleSlideWindow();
  if (v < 0) return kErrProposalParamsIsNegativeNumber;
  return v;
}

Result<protos::GasPrice> Meta::LoadGasPrice() {
  QC_ASSIGN_OR_RETURN(auto rec, LoadRecord(kGasPriceKey));
  if (rec) return rec->gasprice();
  QC_ASSIGN_OR_RETURN(auto g, Genesis());
  protos::GasPrice price;
  // Returns before the configured rates are read, so they are ignored, and before the default fill
  // below, so all four rates stay 0.
  if (g->GetConfig().nofee) return price;
  price = g->GetConfig().GetGasPrice();
  if (price.cpu_rate() < 0 || price.mem_rate() < 0 || price.disk_rate() < 0 ||
      price.qfee_rate() < 0) {
    return kErrProposalParamsIsNegativeNumber;
  }
  // The defaults apply only when all four rates are zero. With cpu 5 and qfee 2 set, mem and disk
  // stay at 0.
  if (price.cpu_rate() == 0 && price.mem_rate() == 0 && price.disk_rate() == 0 &&
      price.qfee_rate() == 0) {
    price.set_cpu_rate(1000);
    price.set_mem_rate(1000000);
    price.set_disk_rate(1);
    price.set_qfee_rate(1);
  }
  return price;
}

// `rec` carries a single field and `set` copies just that one, so other pending changes survive.
// The pending record is touched last: if encoding or the batch put fails, it keeps its old value.
Status Meta::Store(const char* key, const qldgpb::UtxoMeta& rec, kvdb::Batch* batch,
                   const char* success, void (*set)(qldgpb::UtxoMeta*, const qldgpb::UtxoMeta&)) {
  std::string enc;
  if (!rec.SerializeToString(&enc)) {
    log_->Warn("failed to marshal pb meta");
    return kErrMetaEncode;
  }
  QC_RETURN_IF_ERROR(batch->Put(std::string("M") + key, enc));
  log_->Info(success);
  utils::MutexLock l(&mu_);
  set(&meta_tmp_, rec);
  return Status::OK();
}

// The check runs before the batch is touched, so a refused size changes neither the batch nor the
// pending record.
Status Meta::UpdateMaxBlockSize(int64_t size, kvdb::Batch* batch) {
  if (size <= 0) return kErrProposalParamsIsNotPositiveNumber;
  qldgpb::UtxoMeta rec;
  rec.set_max_block_size(size);
  return Store(kMaxBlockSizeKey, rec, batch, "Update maxBlockSize succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 t->set_max_block_size(r.max_block_size());
               });
}

// The pointer makes "no list" differ from "empty list": the latter is stored and clears the
// reserved contracts.
Status Meta::UpdateReservedContracts(const std::vector<protos::InvokeRequest>* params,
                                     kvdb::Batch* batch) {
  if (!params) return kErrInvalidReservedContracts;
  qldgpb::UtxoMeta rec;
  for (const auto& p : *params) *rec.add_reserved_contracts() = p;
  return Store(kReservedContractsKey, rec, batch, "Update reservered contract succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 *t->mutable_reserved_contracts() = r.reserved_contracts();
               });
}

Status Meta::UpdateForbiddenContract(const protos::InvokeRequest* param, kvdb::Batch* batch) {
  if (!param) return kErrInvalidForbiddenContract;
  qldgpb::UtxoMeta rec;
  *rec.mutable_forbidden_contract() = *param;
  return Store(kForbiddenContractKey, rec, batch, "Update forbidden contract succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 *t->mutable_forbidden_contract() = r.forbidden_contract();
               });
}

// Zero can be set: with 9 in genesis and an update to 0, a reload gives 0.
Status Meta::UpdateNewAccountResourceAmount(int64_t amount, kvdb::Batch* batch) {
  if (amount < 0) return kErrProposalParamsIsNegativeNumber;
  qldgpb::UtxoMeta rec;
  rec.set_new_account_resource_amount(amount);
  return Store(kNewAccountResourceAmountKey, rec, batch, "Update newAccountResourceAmount succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 t->set_new_account_resource_amount(r.new_account_resource_amount());
               });
}

// Has no range check of its own; both UpdateNext methods pass a height of 0 or more.
Status Meta::UpdateIrreversibleBlockHeight(int64_t height, kvdb::Batch* batch) {
  qldgpb::UtxoMeta rec;
  rec.set_irreversibleblockheight(height);
  return Store(kIrreversibleBlockHeightKey, rec, batch, "Update irreversibleBlockHeight succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 t->set_irreversibleblockheight(r.irreversibleblockheight());
               });
}

Status Meta::UpdateIrreversibleSlideWindow(int64_t window, kvdb::Batch* batch) {
  if (window < 0) return kErrProposalParamsIsNegativeNumber;
  qldgpb::UtxoMeta rec;
  rec.set_irreversibleslidewindow(window);
  return Store(kIrreversibleSlideWindowKey, rec, batch, "Update irreversibleSlideWindow succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 t->set_irreversibleslidewindow(r.irreversibleslidewindow());
               });
}

// Four zero rates are stored as they are, since the default fill in LoadGasPrice works only on
// genesis values.
Status Meta::UpdateGasPrice(const protos::GasPrice* price, kvdb::Batch* batch) {
  protos::GasPrice p = price ? *price : protos::GasPrice();
  if (p.cpu_rate() < 0 || p.mem_rate() < 0 || p.disk_rate() < 0 || p.qfee_rate() < 0) {
    return kErrProposalParamsIsNegativeNumber;
  }
  qldgpb::UtxoMeta rec;
  *rec.mutable_gasprice() = p;
  return Store(kGasPriceKey, rec, batch, "Update gas price succeed",
               [](qldgpb::UtxoMeta* t, const qldgpb::UtxoMeta& r) {
                 *t->mutable_gasprice() = r.gasprice();
               });
}

// A negative `cur` matters only with a positive window; with w == 0 it passes.
Status Meta::CheckSlide(int64_t cur, int64_t w) {
  if (w < 0) return kErrProposalParamsIsNegativeNumber;
  if (w > 0 && cur < 0) {
    log_->Warn("update irreversible block height error, should be here");
    return kErrCurIrreversibleNegative;
  }
  return Status::OK();
}

// Only ever moves forward. With h = 10, cur = 5, w = 3 it stores 7; with h = 8 the target 5 is not
// above cur, so nothing is written.
Status Meta::UpdateNextIrreversibleBlockHeight(int64_t h, int64_t cur, int64_t w,
                                               kvdb::Batch* batch) {
  QC_RETURN_IF_ERROR(CheckSlide(cur, w));
  if (w == 0) return Status::OK();
  if (cur < h - w) return UpdateIrreversibleBlockHeight(h - w, batch);
  return Status::OK();
}

// `cur` is only checked, not compared with the target, because an undone block must be able to
// lower the height: h = 9, cur = 8, w = 3 stores 6.
Status Meta::UpdateNextIrreversibleBlockHeightForPrune(int64_t h, int64_t cur, int64_t w,
                                                       kvdb::Batch* batch) {
  QC_RETURN_IF_ERROR(CheckSlide(cur, w));
  if (w == 0) return Status::OK();
  int64_t next = h - w;
  // With h = 2 and w = 3 the difference is -1, and 0 is stored.
  if (next < 1) next = 0;
  return UpdateIrreversibleBlockHeight(next, batch);
}

}  // namespace qchain::state
