// Read/write sets, contract replay, gas and the amount paid to the called contract.
#include "bcs/ledger/qledger/state/qmodel/rwset.h"

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "lib/utils/base64.h"

namespace qchain::state {
namespace {

// Version the transaction claims to have read. An entry without a ref_txid gives the empty string,
// so it matches only a read whose own version is empty too.
std::string EntryVersion(const protos::TxInputExt& in) {
  return in.ref_txid().empty() ? std::string() : MakeVersion(in.ref_txid(), in.ref_offset());
}

// The size test comes first because the subtraction is unsigned: a 4-byte s and a 9-byte suffix
// would otherwise wrap to a huge offset.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Two read or write sets agree entry by entry, in order, on every declared field: exactly when
// their JSON forms (declared keys, byte strings in Base64, empty fields left out) would be equal,
// with no serialisation that could fail on bytes that are no valid UTF-8.
bool SameReadSet(const google::protobuf::RepeatedPtrField<protos::TxInputExt>& a,
                 const google::protobuf::RepeatedPtrField<protos::TxInputExt>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.bucket() != y.bucket() || x.key() != y.key() || x.ref_txid() != y.ref_txid() ||
        x.ref_offset() != y.ref_offset()) {
      return false;
    }
  }
  return true;
}

bool SameWriteSet(const google::protobuf::RepeatedPtrField<protos::TxOutputExt>& a,
                  const google::protobuf::RepeatedPtrField<protos::TxOutputExt>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.bucket() != y.bucket() || x.key() != y.key() || x.value() != y.value()) return false;
  }
  return true;
}

}  // namespace

// The first output to kFeeAddress alone decides the limit; later ones are not looked at. The two
// bytes 01 00 give a limit of 256.
Result<int64_t> GetGasLimitFromTx(const qldgpb::Transaction& tx) {
  for (const auto& out : tx.tx_outputs()) {
    if (out.to_addr() != kFeeAddress) continue;
    // The low 64 bits of the big-endian amount, taken as signed.
    uint64_t low = 0;
    const std::string& b = out.amount();
    // Amounts longer than 8 bytes keep only their last 8, and shorter ones are read whole. A
    // 9-byte 01 followed by eight zero bytes therefore reads as 0 and is refused below.
    const size_t from = b.size() > 8 ? b.size() - 8 : 0;
    for (size_t i = from; i < b.size(); ++i) low = low << 8 | static_cast<unsigned char>(b[i]);
    const auto limit = static_cast<int64_t>(low);
    // Zero is refused as well as a negative value, which arises when the top bit of the 8 bytes is
    // set.
    if (limit > 0) return limit;
    return Status::Coded(kErrBadGasLimit, "bad gas limit " + std::to_string(limit));
  }
  // Having no fee output is no error: the budget is 0, which covers only calls whose declared gas
  // is 0.
  return int64_t{0};
}

// Ties the amount named in the contract requests to the coins really sent. Outputs of 3 and 4 to
// the contract need a requested amount of 7; 6 or 8 gives kErrContractTxAmout.
Status State::VerifyContractTxAmount(const qldgpb::Transaction& tx) {
  // An amount longer than any sum of the outputs is refused before it is parsed.
  QC_ASSIGN_OR_RETURN(auto transfer,
                      txgen::ParseContractTransferRequest(
                          tx.contract_requests(), txgen::MaxOutputSumDigits(tx.tx_outputs())));
  bigint::BigInt sum;
  for (const auto& out : tx.tx_outputs()) {
    if (out.to_addr() == transfer.contract_name) sum += bigint::BigInt::FromBytes(out.amount());
  }
  if (sum != transfer.amount) return kErrContractTxAmout;
  return Status::OK();
}

// Turns the declared reads and writes into the form a replay uses. Reads are loaded again and
// their versions compared, stopping at the first failure; writes are copied as declared and are
// proved only by the comparison at the end of VerifyTxRWSets.
Result<State::RWSets> State::GenRWSetFromTx(const qldgpb::Transaction& tx) {
  RWSets sets;
  sets.reads.reserve(tx.tx_inputs_ext_size());
  for (const auto& in : tx.tx_inputs_ext()) {
    // A transaction outside a block must match the key's current value. One with a block id is
    // resolved from its own entry through the ledger instead, as the key may have been written
    // again since.
    Result<ledger::VersionedData> vd =
        tx.blockid().empty() ? qmodel_->Get(in.bucket(), in.key()) : qmodel_->GetFromLedger(in);
    if (!vd.ok()) return vd.status();
    // If the key was written again after the transaction was prepared, the current version names
    // the later writer and differs from the declared one, so the replay would start from other
    // data.
    const std::string have = GetVersion(*vd);
    const std::string want = EntryVersion(in);
    if (have != want) {
      return Status::Coded(kErrPrepareEnv,
                           "prepareEnv fail, key:" + ledger::GetKey(vd->pure_data.get()) +
                               ", inputs version is not valid: " + have + " != " + want);
    }
    sets.reads.push_back(std::move(*vd));
  }
  sets.writes.reserve(tx.tx_outputs_ext_size());
  for (const auto& out : tx.tx_outputs_ext()) {
    sets.writes.push_back({out.bucket(), out.key(), out.value()});
  }
  return sets;
}

// Proves the declared write set by running the contract requests again over the declared reads.
// After the whitelist and reserved-request checks, all calls run in order in one sandbox, and the
// transaction passes only if the sandbox ends with the same writes.
Status State::VerifyTxRWSets(const qldgpb::Transaction& tx) {
  if (reserved_->VerifyReservedWhitelist(tx)) {
    log_->Info("verifyReservedWhitelist true", "txid", def::Hex(tx.txid()));
    return Status::OK();
  }
  std::vector<protos::InvokeRequest> reserved;
  {
    const std::vector<protos::InvokeRequest> reqs(tx.contract_requests().begin(),
                                                  tx.contract_requests().end());
    auto r = reserved_->GetReservedContractRequests(reqs, false);
    if (!r.ok()) {
      log_->Error("getReservedContractRequests error", "error", r.status().ToString());
      return r.status();
    }
    reserved = std::move(r).value();
    // Must hold before the loop below, which takes the first reserved.size() requests to be the
    // reserved ones by position alone.
    if (!ReservedContracts::VerifyReservedContractRequests(reserved, reqs)) {
      log_->Error("verifyReservedContractRequests error", "reservedRequests", reserved.size(),
                  "req", tx.contract_requests_size());
      return kErrVerifyReserved;
    }
  }

  // Without a request nothing could have produced reads or writes, so both must be empty. This
  // also accepts plain transfers before the contract runner is needed.
  if (tx.contract_requests().empty()) {
    if (tx.tx_inputs_ext().empty() && tx.tx_outputs_ext().empty()) return Status::OK();
    log_->Error("verifyTxRWSets error", "error", kErrInvalidTxExt.text);
    return kErrInvalidTxExt;
  }
  auto sets = GenRWSetFromTx(tx);
  if (!sets.ok()) {
    log_->Error("verifyTxRWSets GenRWSetFromTx error", "err", sets.status().ToString());
    return sets.status();
  }
  if (!contracts_) return kErrNoContractRunner;
  QC_ASSIGN_OR_RETURN(auto contract_inputs, ParseContractUtxoInputs(&tx));
  // The reads are copied in, and the sandbox is shared by every call of the loop, so its write set
  // at the end is that of the whole transaction.
  auto sandbox = contracts_->NewReplaySandbox(sets->reads, std::move(contract_inputs));
  if (!sandbox.ok()) {
    log_->Error("NewStateSandbox error", "err", sandbox.status().ToString());
    return sandbox.status();
  }
  QC_ASSIGN_OR_RETURN(auto transfer,
                      txgen::ParseContractTransferRequest(
                          tx.contract_requests(), txgen::MaxOutputSumDigits(tx.tx_outputs())));

  // One call record is reused: the fields set here hold for all requests, while module, limits,
  // contract name and amount are overwritten in each round.
  ReplayCall call;
  call.initiator = tx.initiator();
  call.auth_require.assign(tx.auth_require().begin(), tx.auth_require().end());
  call.chain_name = sctx_.bc_name;

  // This is the budget for all calls together, and the loop counts it down.
  QC_ASSIGN_OR_RETURN(int64_t gas_limit, GetGasLimitFromTx(tx));
  log_->Trace("get gas limit from tx", "gasLimit", gas_limit, "txid", def::Hex(tx.txid()));
  const protos::GasPrice price = meta_->GetGasPrice();
  const size_t n = reserved.size();

  for (int i = 0; i < tx.contract_requests_size(); ++i) {
    const auto& req = tx.contract_requests(i);
    const bool is_reserved = static_cast<size_t>(i) < n;
    // Reserved calls are not charged. For the others, a limit of 100 with declared gas of 60 and
    // then 50 leaves 40 and then -10, so the second call fails before it runs.
    if (!is_reserved) {
      Result<int64_t> gas = DeclaredGas(req.resource_limits(), price);
      if (!gas.ok()) {
        log_->Error("virifyTxRWSets error:declared gas", "contractName", req.contract_name(),
                    "error", gas.status().ToString());
        return gas.status();
      }
      // Both are at least 0 here, so the difference cannot overflow.
      gas_limit -= *gas;
    }
    if (gas_limit < 0) {
      log_->Error("virifyTxRWSets error:out of gas", "contractName", req.contract_name(), "txid",
                  def::Hex(tx.txid()));
      return kErrOutOfGas;
    }
    // A request may leave the module out; the contract's stored description then supplies it.
    call.module = req.module_name();
    if (call.module.empty()) {
      QC_ASSIGN_OR_RETURN(auto desc, GetContractDesc(req.contract_name()));
      call.module = desc.contract_type();
    }
    call.resource_limits = req.resource_limits();
    call.contract_name = req.contract_name();
    // Only calls to the contract named by the transfer see the amount; the others get an empty
    // text, which also clears the value left from the round before.
    call.transfer_amount =
        req.contract_name() == transfer.contract_name ? transfer.amount_text : "";
    if (!tx.blockid().empty()) call.tx_in_block = true;

    auto ctx = contracts_->NewContext(sandbox->get(), call);
    if (!ctx.ok()) {
      log_->Error("verifyTxRWSets NewContext error", "err", ctx.status().ToString(), "contractName",
                  req.contract_name());
      if (!is_reserved) return ctx.status();
      // A reserved contract that does not exist is skipped, not failed. The test is on the end of
      // the message text, so changing that wording changes which transactions verify.
      if (EndsWith(ctx.status().message(), "not found")) continue;
      return ctx.status();
    }
    auto resp = (*ctx)->Invoke(req.method_name(), req.args());
    // From here on each way out of the round releases the context first, since it must be released
    // once after use.
    if (!resp.ok()) {
      (void)(*ctx)->Release();
      log_->Error("verifyTxRWSets Invoke error", "error", resp.status().ToString(), "contractName",
                  req.contract_name());
      return resp.status();
    }
    // A status of 400 or more ends verification only for reserved calls. For an ordinary call the
    // loop goes on, and the write set comparison decides.
    if (resp->status >= 400 && is_reserved) {
      (void)(*ctx)->Release();
      log_->Error("verifyTxRWSets Invoke error", "status", resp->status, "contractName",
                  req.contract_name());
      return Status::Error(resp->message);
    }
    (void)(*ctx)->Release();
  }
  // Must come before WriteSet: transfers and events enter the write set only here, and without
  // them a correct transaction would compare as different.
  QC_RETURN_IF_ERROR((*sandbox)->Flush());
  std::vector<ledger::PureData> replayed = (*sandbox)->WriteSet();
  log_->Trace("verifyTxRWSets", "env.output", sets->writes.size(), "writeSet", replayed.size());
  if (!Equal(sets->writes, replayed)) return kErrWriteSetNotEqual;
  return Status::OK();
}

// Checks an automatic transaction against one generated separately, with no replay of its own.
// Reads are compared first, so when both sets differ the error is kErrReadSetNotEqual.
Status State::VerifyAutoTxRWSets(const qldgpb::Transaction& tx,
                                 const qldgpb::Transaction& generated) {
  log_->Trace("verifyAutoTxRWSets", "tx", tx.tx_inputs_ext_size(), "auto",
              generated.tx_inputs_ext_size());
  log_->Trace("verifyAutoTxRWSets", "tx", tx.tx_outputs_ext_size(), "auto",
              generated.tx_outputs_ext_size());
  if (!SameReadSet(tx.tx_inputs_ext(), generated.tx_inputs_ext())) {
    return kErrReadSetNotEqual;
  }
  if (!SameWriteSet(tx.tx_outputs_ext(), generated.tx_outputs_ext())) {
    return kErrWriteSetNotEqual;
  }
  return Status::OK();
}

}  // namespace qchain::state
