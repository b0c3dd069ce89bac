// Queries the state answers itself; the others forward to their stores (state.h).
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"

namespace qchain::state {
namespace {

constexpr char kContractBucket[] = "contract";
constexpr char kBannedContract[] = "unified_check";
constexpr char kBannedMethod[] = "banned_check";
// Compared for equality with the message of a failed invocation, so a change to this text alone
// would make banned contracts read as not banned.
constexpr char kBannedText[] = "contract has been banned";

// Contract "abc" has its description under "abc.desc" in the contract bucket.
std::string DescKey(const std::string& contract) { return contract + ".desc"; }

struct Sums {
  bigint::BigInt frozen, free;
};

// Walks the stored outputs of an address directly, not through the cache.
Result<Sums> SumOutputs(storage::kvdb::Database* db, int64_t trunk_height,
                        const std::string& addr) {
  // One trunk height, read by the caller before the scan, decides frozen or free for all outputs,
  // so each amount lands in exactly one of the two sums.
  Sums s;
  auto it = db->NewIteratorWithPrefix(AddressPrefix(addr));
  while (it->Next()) {
    UtxoItem item;
    QC_RETURN_IF_ERROR(item.Loads(it->Value()));
    (IsFrozen(item.frozen_height, trunk_height) ? s.frozen : s.free) += item.amount;
  }
  // The loop also ends when iteration fails, so the error is taken before the iterator is released
  // and a partial sum is never returned as a balance.
  Status st = it->Error();
  it->Release();
  QC_RETURN_IF_ERROR(st);
  return s;
}

}  // namespace

// Scans all stored outputs of the address, so the cost grows with their number even though the
// free sum is dropped.
Result<bigint::BigInt> State::GetFrozenBalance(const std::string& addr) {
  QC_ASSIGN_OR_RETURN(Sums s, SumOutputs(ldb_.get(), TrunkHeight(*sctx_.ledger), addr));
  return s.frozen;
}

Result<std::vector<qldgpb::BalanceDetailInfo>> State::GetBalanceDetail(const std::string& addr) {
  QC_ASSIGN_OR_RETURN(Sums s, SumOutputs(ldb_.get(), TrunkHeight(*sctx_.ledger), addr));
  // The result has two entries, frozen first and free second, even when a sum is zero.
  std::vector<qldgpb::BalanceDetailInfo> out(2);
  out[0].set_balance(s.frozen.ToDecimal());
  out[0].set_isfrozen(true);
  out[1].set_balance(s.free.ToDecimal());
  out[1].set_isfrozen(false);
  return out;
}

Result<protos::WasmCodeDesc> State::GetContractDesc(const std::string& contract) {
  auto vd = qmodel_->Get(kContractBucket, DescKey(contract));
  if (!vd.ok()) {
    log_->Warn("GetContractDesc get version data error", "error", vd.status().ToString());
    return vd.status();
  }
  protos::WasmCodeDesc desc;
  if (!desc.ParseFromString(ledger::GetValue(vd->pure_data.get()))) {
    log_->Error("GetContractDesc", "name", contract, "protoUnmarshalErr", "invalid encoding");
    return Status::Error("proto: cannot parse invalid wire-format data");
  }
  return desc;
}

// The description record leads to the transaction it refers to, and the status takes its txid,
// description text and timestamp from there. The ban flag comes from a contract call instead.
Result<protos::ContractStatus> State::GetContractStatus(const std::string& contract) {
  protos::ContractStatus st;
  st.set_contract_name(contract);
  auto vd = qmodel_->Get(kContractBucket, DescKey(contract));
  if (!vd.ok()) {
    log_->Warn("GetContractStatus get version data error", "error", vd.status().ToString());
    return vd.status();
  }
  // The id is hex only in the answer; the lookup below takes it in the stored form.
  st.set_txid(def::Hex(vd->ref_txid));
  auto tx = qmodel_->QueryTx(vd->ref_txid);
  if (!tx.ok()) {
    log_->Warn("GetContractStatus query tx error", "error", tx.status().ToString());
    return tx.status();
  }
  st.set_desc(tx->first->desc());
  st.set_timestamp(tx->first->received_timestamp());
  st.set_is_banned(QueryContractBannedStatus(contract).second);
  return st;
}

// Asks a contract, run in a query sandbox over the current model, whether `contract` is banned.
// The flag is true only when that call fails with the ban text, and then the status carries the
// failure too, so callers must read the flag and not just the status. A failure to set up the call
// returns its own error with false.
std::pair<Status, bool> State::QueryContractBannedStatus(const std::string& contract) {
  if (!contracts_) return {kErrNoContractRunner, false};
  auto sandbox = contracts_->NewQuerySandbox(qmodel_.get());
  if (!sandbox.ok()) return {sandbox.status(), false};
  ReplayCall call;
  call.contract_name = kBannedContract;
  // Resource types 0 to 3 each get the largest unsigned 32-bit value as their limit.
  for (int t = 0; t < 4; ++t) {
    auto* l = call.resource_limits.Add();
    l->set_type(static_cast<protos::ResourceType>(t));
    l->set_limit(4294967295LL);
  }
  auto ctx = contracts_->NewContext(sandbox->get(), call);
  if (!ctx.ok()) {
    log_->Warn("queryContractBannedStatus new context error", "error", ctx.status().ToString());
    return {ctx.status(), false};
  }
  google::protobuf::Map<std::string, std::string> args;
  args["contract"] = contract;
  auto resp = (*ctx)->Invoke(kBannedMethod, args);
  (void)(*ctx)->Release();
  // A ban is signalled by a failed call, not by a response body. Success and any other invocation
  // failure both end in OK and false.
  if (!resp.ok() && resp.status().message() == kBannedText) {
    log_->Warn("queryContractBannedStatus error", "error", resp.status().ToString());
    return {resp.status(), true};
  }
  return {Status::OK(), false};
}

}  // namespace qchain::state
