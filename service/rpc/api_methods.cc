// The bodies of the Qchain methods: transactions (post, pre-execute, select, query) and reads
// (balances, blocks, status, ACLs, accounts, contracts). Each checks its request, reaches the
// chain through a ChainHandle, converts the engine's records into API records and names its
// access-line fields; the interceptor fills the reply header and maps the error.
#include <limits>

#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/network/network.h"
#include "lib/bigint/bigint.h"
#include "lib/utils/hex.h"
#include "service/common/convert.h"
#include "service/rpc/chain_handle.h"
#include "service/rpc/rpc_serv.h"

namespace qchain::rpc {
namespace {

using namespace qovaros::common;  // NOLINT: the engine's error values
namespace svc = qchain::service;

// Logs the refusal and builds the kErrParameter status in one expression, so a check can end with
// `return ParamUnset(ctx)`. It covers missing fields; a value that is set but does not parse or
// convert gets its own warning where it is found.
Status ParamUnset(ReqCtx& ctx) {
  ctx.GetLog().Warn("param error,some param unset");
  return Status(kErrParameter);
}

// Opens the chain for one request and logs a failure once, here, so callers just pass the status
// on unchanged. Methods that must report another error call ChainHandle::New themselves: QueryTx,
// GetConsensusStatus and PerChain.
Result<std::unique_ptr<ChainHandle>> Handle(ReqCtx& ctx, const std::string& bc_name) {
  auto h = ChainHandle::New(bc_name, &ctx);
  if (!h.ok()) ctx.GetLog().Warn("new chain handle failed", "err", h.status().message());
  return h;
}

template <typename T>
std::vector<T> ToVector(const google::protobuf::RepeatedPtrField<T>& f) {
  return std::vector<T>(f.begin(), f.end());
}

}  // namespace

// ---- transactions

namespace {

// Both forms of PostTx: the request's checks, then the ledger transaction `take` gives (nullopt
// when the request's transaction does not convert) submitted to the chain.
template <typename Req, typename Take>
Status SubmitPosted(ReqCtx& ctx, const Req& in, Take take) {
  // This check must come before take(): in the moving form of PostTx, take() calls mutable_tx(),
  // which would create an empty transaction where the request has none, and the missing field
  // would go unnoticed.
  if (!in.has_tx() || in.bcname().empty()) return ParamUnset(ctx);
  // The conversion runs before the chain is looked up, so a request that has both a bad
  // transaction and an unknown chain is answered with kErrParameter.
  std::optional<qldgpb::Transaction> ltx = take();
  if (!ltx) {
    ctx.GetLog().Warn("param error,tx convert to qledger tx failed");
    return Status(kErrParameter);
  }
  auto tx = std::make_shared<qldgpb::Transaction>(std::move(*ltx));
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  // The submit status is held back until the log fields are set, so a transaction the chain
  // refuses still leaves its chain name and txid on the access line. The earlier returns leave
  // neither.
  Status st = (*handle)->SubmitTx(tx);
  ctx.GetLog().SetInfoField("bc_name", in.bcname());
  // Reads the request's own txid field, which stays intact in both forms because take() moves out
  // no more than the tx record. The id is raw bytes, hence the hex.
  ctx.GetLog().SetInfoField("txid", utils::HexEncode(in.txid()));
  return st;
}

}  // namespace

// The request holds an API transaction, so `take` converts it into a ledger record and leaves the
// request untouched. A failed conversion arrives as nullopt and becomes kErrParameter in
// SubmitPosted.
Status RpcServ::PostTx(ReqCtx& ctx, const pb::TxStatus& in, pb::CommonReply* out) {
  return SubmitPosted(ctx, in, [&] { return svc::TxToQledger(&in.tx()); });
}

// Here the request already holds the transaction in ledger form, so it is moved out rather than
// converted, and `take` cannot give nullopt. The request is therefore not const, and its tx must
// not be read after this call.
Status RpcServ::PostTx(ReqCtx& ctx, wire::PostTxRequest& in, pb::CommonReply* out) {
  return SubmitPosted(ctx, in, [&] { return std::optional(std::move(*in.mutable_tx())); });
}

// Converts the requests, runs them on the chain and converts the result back.
// PreExecWithSelectUTXO also calls this directly, so a change to the checks, the log fields or the
// meaning of an absent response affects both methods.
Status RpcServ::PreExec(ReqCtx& ctx, const pb::InvokeRPCRequest& in, pb::InvokeRPCResponse* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto reqs = svc::ConvertInvokeReq(in.requests());
  if (!reqs.ok()) {
    ctx.GetLog().Warn("param error, convert failed", "err", reqs.status().message());
    return Status(kErrParameter);
  }
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  std::vector<std::string> auth(in.auth_require().begin(), in.auth_require().end());
  auto resp = (*handle)->PreExec(*reqs, in.initiator(), auth);
  // Set before the result is examined, so a failed pre-execution is also logged with its chain and
  // initiator.
  ctx.GetLog().SetInfoField("bc_name", in.bcname());
  ctx.GetLog().SetInfoField("initiator", in.initiator());
  if (!resp.ok()) return resp.status();
  out->set_bcname(in.bcname());
  // A response that converts to nothing is no error: the field stays absent and the call succeeds.
  // PreExecWithSelectUTXO then counts its gas as 0.
  if (auto r = svc::ConvertInvokeResp(&*resp)) *out->mutable_response() = std::move(*r);
  return Status();
}

// Pre-executes the inner request, adds the gas it used to the requested amount and selects outputs
// for the sum. With totalamount 100 and gas_used 30, SelectUTXO is asked for "130". Both steps are
// plain calls to the sibling methods, so each repeats its own parameter checks and opens its own
// chain handle.
Status RpcServ::PreExecWithSelectUTXO(ReqCtx& ctx, const pb::PreExecWithSelectUTXORequest& in,
                                      pb::PreExecWithSelectUTXOResponse* out) {
  // The presence test applies to the inner record as a whole; PreExec then checks the bcname
  // inside it, which is a separate field from the outer one.
  if (in.bcname().empty() || !in.has_request()) return ParamUnset(ctx);
  pb::InvokeRPCResponse pre;
  if (Status st = PreExec(ctx, in.request(), &pre); !st.ok()) {
    ctx.GetLog().Warn("pre exec failed", "err", st.message());
    return st;
  }
  out->set_bcname(in.bcname());
  if (pre.has_response()) *out->mutable_response() = pre.response();
  const int64_t gas = pre.has_response() ? pre.response().gas_used() : 0;
  int64_t total = 0;
  // Signed overflow is undefined behaviour in C++, so the builtin does the addition and reports
  // whether the sum fits. A totalamount of 9223372036854775807 with gas 1 ends here as a parameter
  // error.
  if (__builtin_add_overflow(in.totalamount(), gas, &total)) {
    ctx.GetLog().Warn("param error,total amount overflows");
    return Status(kErrParameter);
  }
  // The sum decides, not the amount alone: amount 0 with gas 30 still selects 30, while amount 0
  // with gas 0, or -50 with 30, succeeds here with no utxooutput in the reply.
  if (total < 1) return Status();
  pb::UtxoInput sel;
  *sel.mutable_header() = in.header();
  sel.set_bcname(in.bcname());
  sel.set_address(in.address());
  sel.set_publickey(in.signinfo().publickey());
  // UtxoInput carries the amount as decimal text, which SelectUTXO parses back into a BigInt.
  sel.set_totalneed(std::to_string(total));
  sel.set_usersign(in.signinfo().sign());
  sel.set_needlock(in.needlock());
  pb::UtxoOutput selected;
  // On failure the whole call fails with SelectUTXO's status, even though the pre-execution
  // succeeded and its response is already in `out`.
  QC_RETURN_IF_ERROR(SelectUTXO(ctx, sel, &selected));
  *selected.mutable_header() = in.header();
  *out->mutable_utxooutput() = std::move(selected);
  return Status();
}

namespace {

// Shared end of both select methods. The list is converted before `out` is touched, so a failure
// leaves the reply as it was. The caller has already had its outputs selected by then, so a
// conversion error is the node's own and is reported as kErrInternal.
Status FillUtxoOutput(ReqCtx& ctx, const qldgpb::UtxoOutput& sel, pb::UtxoOutput* out) {
  auto list = svc::UtxoListToQchain(sel.utxolist());
  if (!list.ok()) {
    ctx.GetLog().Warn("convert utxo failed", "err", list.status().message());
    return Status(kErrInternal);
  }
  *out->mutable_utxolist() = std::move(*list);
  out->set_totalselected(sel.totalselected());
  return Status();
}

}  // namespace

// Selects outputs of an address up to a needed amount. The amount is decimal text of arbitrary
// precision, so it is not bound to the int64 range; empty text counts as a missing parameter, and
// text that does not parse gets a separate warning. Both are refused before the chain is opened.
Status RpcServ::SelectUTXO(ReqCtx& ctx, const pb::UtxoInput& in, pb::UtxoOutput* out) {
  if (in.bcname().empty() || in.totalneed().empty()) return ParamUnset(ctx);
  auto need = bigint::BigInt::ParseDecimal(in.totalneed());
  if (!need) {
    ctx.GetLog().Warn("param error,total need set error", "totalNeed", in.totalneed());
    return Status(kErrParameter);
  }
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto sel = (*handle)->SelectUtxo(in.address(), *need, in.needlock(), false, in.publickey(),
                                   in.usersign());
  if (!sel.ok()) {
    ctx.GetLog().Warn("select utxo failed", "err", sel.status().message());
    return sel.status();
  }
  return FillUtxoOutput(ctx, *sel, out);
}

// Takes the same request record as SelectUTXO but ignores totalneed, so that field may be empty
// here and is not validated.
Status RpcServ::SelectUTXOBySize(ReqCtx& ctx, const pb::UtxoInput& in, pb::UtxoOutput* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto sel = (*handle)->SelectUTXOBySize(in.address(), in.needlock(), false, in.publickey(),
                                         in.usersign());
  if (!sel.ok()) {
    ctx.GetLog().Warn("select utxo failed", "err", sel.status().message());
    return sel.status();
  }
  return FillUtxoOutput(ctx, *sel, out);
}

Status RpcServ::QueryTx(ReqCtx& ctx, const pb::TxStatus& in, pb::TxStatus* out) {
  if (in.bcname().empty() || in.txid().empty()) return ParamUnset(ctx);
  // Bypasses Handle() because a chain that cannot be opened is answered with kErrInternal and the
  // cause's message here, instead of the original status.
  auto handle = ChainHandle::New(in.bcname(), &ctx);
  if (!handle.ok()) {
    ctx.GetLog().Warn("new chain handle failed", "err", handle.status().message());
    return More(kErrInternal, handle.status().message());
  }
  auto info = (*handle)->QueryTx(in.txid());
  if (!info.ok()) {
    ctx.GetLog().Warn("query tx failed", "err", info.status().message());
    return info.status();
  }
  auto tx = svc::TxToQchain(&info->tx());
  if (!tx) {
    ctx.GetLog().Warn("convert tx failed");
    return Status(kErrInternal);
  }
  out->set_bcname(in.bcname());
  out->set_txid(in.txid());
  *out->mutable_tx() = std::move(*tx);
  // The cast carries the engine's status over by number, so the two enums have to keep the same
  // numbering. A number the API enum does not declare is kept rather than rejected.
  out->set_status(static_cast<pb::TransactionStatus>(info->status()));
  out->set_distance(info->distance());
  ctx.GetLog().SetInfoField("bc_name", in.bcname());
  ctx.GetLog().SetInfoField("txid", utils::HexEncode(in.txid()));
  return Status();
}

Status RpcServ::QueryUtxoRecord(ReqCtx& ctx, const pb::UtxoRecordDetail& in,
                                pb::UtxoRecordDetail* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto rec = (*handle)->QueryUtxoRecord(in.accountname(), in.displaycount());
  if (!rec.ok()) {
    ctx.GetLog().Warn("query utxo record failed", "err", rec.status().message());
    return rec.status();
  }
  out->set_bcname(in.bcname());
  out->set_accountname(in.accountname());
  // Each of the three records is optional on its own: one that the engine left out, or that
  // converts to nothing, stays absent in the reply and the call still succeeds. A client therefore
  // has to test presence for each.
  if (rec->has_openutxo()) {
    if (auto r = svc::UtxoRecordToQchain(&rec->openutxo())) *out->mutable_openutxorecord() = *r;
  }
  if (rec->has_lockedutxo()) {
    if (auto r = svc::UtxoRecordToQchain(&rec->lockedutxo())) *out->mutable_lockedutxorecord() = *r;
  }
  if (rec->has_frozenutxo()) {
    if (auto r = svc::UtxoRecordToQchain(&rec->frozenutxo())) *out->mutable_frozenutxorecord() = *r;
  }
  out->set_displaycount(in.displaycount());
  return Status();
}

// ---- reads of one chain

Status RpcServ::QueryContractStatData(ReqCtx& ctx, const pb::ContractStatDataRequest& in,
                                      pb::ContractStatDataResponse* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto data = (*handle)->QueryContractStatData();
  if (!data.ok()) {
    ctx.GetLog().Warn("query contract stat data failed", "err", data.status().message());
    return data.status();
  }
  out->set_bcname(in.bcname());
  out->mutable_data()->set_accountcount(data->accountcount());
  out->mutable_data()->set_contractcount(data->contractcount());
  return Status();
}

Status RpcServ::GetAccountContracts(ReqCtx& ctx, const pb::GetAccountContractsRequest& in,
                                    pb::GetAccountContractsResponse* out) {
  if (in.bcname().empty() || in.account().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto list = (*handle)->GetAccountContracts(in.account());
  if (!list.ok()) {
    ctx.GetLog().Warn("get account contract failed", "err", list.status().message());
    return list.status();
  }
  // Converted as a whole: if the conversion fails, the call fails with kErrInternal and no partial
  // list is returned. GetAddressContracts skips the account in the same situation.
  auto converted = svc::ContractStatusListToQchain(*list);
  if (!converted.ok()) {
    ctx.GetLog().Warn("convert contracts failed");
    return Status(kErrInternal);
  }
  *out->mutable_contracts_status() = std::move(*converted);
  ctx.GetLog().SetInfoField("bc_name", in.bcname());
  ctx.GetLog().SetInfoField("account", in.account());
  return Status();
}

Status RpcServ::GetAccountByAK(ReqCtx& ctx, const pb::AK2AccountRequest& in,
                               pb::AK2AccountResponse* out) {
  if (in.bcname().empty() || in.address().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto accounts = (*handle)->GetAccountByAK(in.address());
  if (!accounts.ok()) {
    ctx.GetLog().Warn("QueryAccountContainAK error", "error", accounts.status().message());
    return accounts.status();
  }
  for (auto& a : *accounts) out->add_account(std::move(a));
  out->set_bcname(in.bcname());
  ctx.GetLog().SetInfoField("address", in.address());
  return Status();
}

// Finds the accounts an address belongs to, then the contracts of each. A failure in the first
// step fails the call; a failure for one account is logged and that account skipped. With accounts
// A (two contracts), B (none) and C (query fails), the reply is a success whose map holds A alone,
// so a missing key does not tell B from C.
Status RpcServ::GetAddressContracts(ReqCtx& ctx, const pb::AddressContractsRequest& in,
                                    pb::AddressContractsResponse* out) {
  if (in.bcname().empty() || in.address().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto accounts = (*handle)->GetAccountByAK(in.address());
  if (!accounts.ok()) {
    ctx.GetLog().Warn("GetAccountByAK error", "error", accounts.status().message());
    return accounts.status();
  }
  for (const auto& account : *accounts) {
    auto list = (*handle)->GetAccountContracts(account);
    if (!list.ok()) {
      ctx.GetLog().Warn("GetAddressContracts partial account error", "logid", in.header().logid(),
                        "error", list.status().message());
      continue;
    }
    // Must precede the map access below, since operator[] on the map creates the key; accounts
    // without contracts would otherwise show up with empty entries.
    if (list->empty()) continue;
    auto converted = svc::ContractStatusListToQchain(*list);
    if (!converted.ok()) {
      ctx.GetLog().Warn("convert contracts failed");
      continue;
    }
    *(*out->mutable_contracts())[account].mutable_contract_status() = std::move(*converted);
  }
  ctx.GetLog().SetInfoField("address", in.address());
  return Status();
}

Status RpcServ::GetBlock(ReqCtx& ctx, const pb::BlockID& in, pb::Block* out) {
  if (in.bcname().empty() || in.blockid().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto info = (*handle)->QueryBlock(in.blockid(), true);
  if (!info.ok()) {
    ctx.GetLog().Warn("query block error", "error", info.status().message());
    return info.status();
  }
  // A result without a block is treated like a failed conversion, so the caller gets kErrInternal
  // and not a reply that carries just a status.
  auto block = info->has_block() ? svc::BlockToQchain(&info->block()) : std::nullopt;
  if (!block) {
    ctx.GetLog().Warn("convert block failed");
    return Status(kErrInternal);
  }
  // Copied out before the block is moved into the reply; afterwards `block` no longer holds
  // dependable values for the log line.
  const int64_t height = block->height();
  *out->mutable_block() = std::move(*block);
  out->set_status(static_cast<pb::Block::EBlockStatus>(info->status()));
  out->set_bcname(in.bcname());
  out->set_blockid(in.blockid());
  ctx.GetLog().SetInfoField("blockid", in.blockid());
  ctx.GetLog().SetInfoField("height", height);
  return Status();
}

// Same path as GetBlock, keyed by height. Height is a plain scalar, so 0 and unset look the same
// on the wire and the value is passed on unchecked.
Status RpcServ::GetBlockByHeight(ReqCtx& ctx, const pb::BlockHeight& in, pb::Block* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto info = (*handle)->QueryBlockByHeight(in.height(), true);
  if (!info.ok()) {
    ctx.GetLog().Warn("query block error", "bc", in.bcname(), "height", in.height());
    return info.status();
  }
  auto block = info->has_block() ? svc::BlockToQchain(&info->block()) : std::nullopt;
  if (!block) {
    ctx.GetLog().Warn("convert block failed");
    return Status(kErrInternal);
  }
  // The request names no block id, so the reply's blockid is taken from the block found. It has to
  // be a copy, because the block is moved away next and the id is used twice more.
  const std::string id = block->blockid();
  *out->mutable_block() = std::move(*block);
  out->set_status(static_cast<pb::Block::EBlockStatus>(info->status()));
  out->set_bcname(in.bcname());
  out->set_blockid(id);
  ctx.GetLog().SetInfoField("height", in.height());
  ctx.GetLog().SetInfoField("blockid", utils::HexEncode(id));
  return Status();
}

// Collects the ledger meta, the block, the utxo meta and the branch ids from one QueryChainStatus
// call. All three records are converted before the reply is written, so a failure leaves `out`
// untouched. GetSystemStatus calls this once per chain.
Status RpcServ::GetBlockChainStatus(ReqCtx& ctx, const pb::BCStatus& in, pb::BCStatus* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto cs = (*handle)->QueryChainStatus();
  if (!cs.ok()) {
    ctx.GetLog().Warn("get chain status error", "error", cs.status().message());
    return cs.status();
  }
  auto block = svc::BlockToQchain(&cs->block());
  if (!block) {
    ctx.GetLog().Warn("convert block failed");
    return Status(kErrInternal);
  }
  auto meta = svc::LedgerMetaToQchain(&cs->ledger_meta());
  if (!meta) {
    ctx.GetLog().Warn("convert ledger meta failed");
    return Status(kErrInternal);
  }
  auto umeta = svc::UtxoMetaToQchain(&cs->utxo_meta());
  if (!umeta) {
    ctx.GetLog().Warn("convert utxo meta failed");
    return Status(kErrInternal);
  }
  // Taken before the move of `block` below, which would leave nothing reliable to log.
  const std::string tip = utils::HexEncode(block->blockid());
  out->set_bcname(in.bcname());
  *out->mutable_meta() = std::move(*meta);
  *out->mutable_block() = std::move(*block);
  *out->mutable_utxometa() = std::move(*umeta);
  for (const auto& id : cs->branch_ids()) out->add_branchblockid(id);
  ctx.GetLog().SetInfoField("bc_name", in.bcname());
  ctx.GetLog().SetInfoField("blockid", tip);
  return Status();
}

Status RpcServ::GetConsensusStatus(ReqCtx& ctx, const pb::ConsensusStatRequest& in,
                                   pb::ConsensusStatus* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  auto handle = ChainHandle::New(in.bcname(), &ctx);
  if (!handle.ok()) {
    ctx.GetLog().Warn("new chain handle failed", "err", handle.status().message());
    // Both failures in this method, opening the chain and querying it, are reported as
    // kErrForbidden; the real cause goes to the log alone.
    return Status(kErrForbidden);
  }
  auto st = (*handle)->QueryConsensusStatus();
  if (!st.ok()) {
    ctx.GetLog().Warn("get chain status error", "err", st.status().message());
    return Status(kErrForbidden);
  }
  out->set_version(st->version());
  out->set_consensus_name(st->consensus_name());
  out->set_start_height(st->start_height());
  out->set_validators_info(st->validators_info());
  return Status();
}

Status RpcServ::QueryACL(ReqCtx& ctx, const pb::AclStatus& in, pb::AclStatus* out) {
  if (in.bcname().empty()) return ParamUnset(ctx);
  // An account name takes precedence: when it is set, contract and method names are not used for
  // the lookup. Without it both of those are required, since a method's ACL is found by the pair.
  const bool by_account = !in.accountname().empty();
  if (!by_account && (in.contractname().empty() || in.methodname().empty())) {
    ctx.GetLog().Warn("param error,unset name");
    return Status(kErrParameter);
  }
  auto handle = Handle(ctx, in.bcname());
  if (!handle.ok()) return handle.status();
  auto acl = by_account ? (*handle)->QueryAccountACL(in.accountname())
                        : (*handle)->QueryContractMethodACL(in.contractname(), in.methodname());
  if (!acl.ok()) {
    ctx.GetLog().Warn("query acl failed", "err", acl.status().message());
    return acl.status();
  }
  // Two levels are tested in turn: the Result says whether the query worked, the optional inside
  // it whether an ACL exists. Having none is a successful answer with confirmed false and no names
  // echoed back.
  if (!acl->has_value()) {
    out->set_confirmed(false);
    return Status();
  }
  auto converted = svc::AclToQchain(&**acl);
  if (!converted) {
    ctx.GetLog().Warn("convert acl failed");
    return Status(kErrInternal);
  }
  out->set_bcname(in.bcname());
  out->set_accountname(in.accountname());
  out->set_contractname(in.contractname());
  out->set_methodname(in.methodname());
  out->set_confirmed(true);
  *out->mutable_acl() = std::move(*converted);
  return Status();
}

// ---- balances over any number of chains

namespace {

// Fills one entry of a balance reply and records any failure in that entry, so one bad chain does
// not fail the call. For chains "a" (exists) and "b" (cannot be opened), the reply has two
// entries, SUCCESS and BLOCKCHAIN_NOTEXIST. `ask` does the query, writes its value into the entry
// and returns false on failure, which becomes UNKNOW_ERROR.
template <typename Entry, typename Ask>
void PerChain(ReqCtx& ctx, const std::string& bcname, Entry* e, Ask ask) {
  e->set_bcname(bcname);
  auto handle = ChainHandle::New(bcname, &ctx);
  if (!handle.ok()) {
    e->set_error(pb::BLOCKCHAIN_NOTEXIST);
    return;
  }
  if (!ask(**handle, e)) {
    e->set_error(pb::UNKNOW_ERROR);
    return;
  }
  e->set_error(pb::SUCCESS);
}

}  // namespace

namespace {

// GetBalance and GetFrozenBalance: one entry per requested chain with `ask`'s balance.
Status Balances(ReqCtx& ctx, const pb::AddressStatus& in, pb::AddressStatus* out,
                Result<std::string> (ChainHandle::*ask)(const std::string&)) {
  if (in.address().empty()) return ParamUnset(ctx);
  for (const auto& bc : in.bcs()) {
    // The entry is added before the chain is tried, so the reply has one entry per requested
    // chain, in request order, including repeated names. An empty request list gives a success
    // with no entries.
    PerChain(ctx, bc.bcname(), out->add_bcs(), [&](ChainHandle& h, pb::TokenDetail* e) {
      // `ask` is a pointer to a ChainHandle member, which lets the two balance methods share this
      // body and differ in that one argument.
      auto b = (h.*ask)(in.address());
      if (!b.ok()) return false;
      e->set_balance(*b);
      return true;
    });
  }
  out->set_address(in.address());
  ctx.GetLog().SetInfoField("account", in.address());
  return Status();
}

}  // namespace

Status RpcServ::GetBalance(ReqCtx& ctx, const pb::AddressStatus& in, pb::AddressStatus* out) {
  return Balances(ctx, in, out, &ChainHandle::GetBalance);
}

Status RpcServ::GetFrozenBalance(ReqCtx& ctx, const pb::AddressStatus& in, pb::AddressStatus* out) {
  return Balances(ctx, in, out, &ChainHandle::GetFrozenBalance);
}

Status RpcServ::GetBalanceDetail(ReqCtx& ctx, const pb::AddressBalanceStatus& in,
                                 pb::AddressBalanceStatus* out) {
  if (in.address().empty()) return ParamUnset(ctx);
  for (const auto& bc : in.tfds()) {
    // As in Balances, but the details need converting as well; a failed conversion is reported in
    // the entry the same way as a failed query.
    PerChain(ctx, bc.bcname(), out->add_tfds(), [&](ChainHandle& h, pb::TokenFrozenDetails* e) {
      auto d = h.GetBalanceDetail(in.address());
      if (!d.ok()) return false;
      auto converted = svc::BalanceDetailsToQchain(*d);
      if (!converted.ok()) return false;
      *e->mutable_tfd() = std::move(*converted);
      return true;
    });
  }
  out->set_address(in.address());
  ctx.GetLog().SetInfoField("account", in.address());
  return Status();
}

// ---- node-wide reads

Status RpcServ::GetBlockChains(ReqCtx& ctx, const pb::CommonIn& in, pb::BlockChains* out) {
  for (auto& name : engine_->GetChains()) out->add_blockchains(std::move(name));
  return Status();
}

Status RpcServ::GetSystemStatus(ReqCtx& ctx, const pb::CommonIn& in, pb::SystemsStatusReply* out) {
  pb::SystemsStatus* ss = out->mutable_systems_status();
  // Called for its side effect: it makes the speeds record present, so an empty one is encoded
  // instead of being left out.
  ss->mutable_speeds();
  for (const auto& name : engine_->GetChains()) {
    pb::BCStatus req, rep;
    *req.mutable_header() = in.header();
    req.set_bcname(name);
    // A direct call with the same ctx, so each chain's status sets the bc_name and blockid log
    // fields on this request's log.
    if (Status st = GetBlockChainStatus(ctx, req, &rep); !st.ok()) {
      ctx.GetLog().Warn("get chain status error", "error", st.message());
      // A chain whose status fails still gets an entry, but a blank one without its name; the
      // count of entries stays equal to the count of chains.
      rep.Clear();
    }
    rep.clear_header();
    *ss->add_bcs_status() = std::move(rep);
  }
  // The view option affects the peer URLs alone; chain statuses are filled in whatever its value.
  // NONE, like PEERS, includes the peers.
  if (in.view_option() == pb::NONE || in.view_option() == pb::PEERS) {
    if (auto net = engine_->Context()->net) {
      for (auto& url : svc::PeerInfoToStrings(net->PeerInfo())) ss->add_peerurls(std::move(url));
    }
  }
  return Status();
}

Status RpcServ::GetNetURL(ReqCtx& ctx, const pb::CommonIn& in, pb::RawUrl* out) {
  // With no network the URL stays empty and the call still succeeds.
  if (auto net = engine_->Context()->net) out->set_rawurl(net->PeerInfo().address());
  ctx.GetLog().SetInfoField("raw_url", out->rawurl());
  return Status();
}

// ---- delegated proof of stake: refused on this node

#define QC_REFUSE_DPOS(name, req, rep, needs_address)                     \
  Status RpcServ::name(ReqCtx& ctx, const pb::req& in, pb::rep*) {        \
    if (in.bcname().empty() || (needs_address && in.address().empty())) { \
      return ParamUnset(ctx);                                             \
    }                                                                     \
    return Status(kErrForbidden);                                         \
  }
// Variant for requests that are checked for a chain name alone. In both macros the parameter check
// comes first, so an empty bcname gives a parameter error and a complete request gives
// kErrForbidden. No chain is opened, so an unknown name gets the same refusal, and the reply
// parameter is unnamed because it is not filled.
#define QC_NO_ADDRESS(name, req, rep)                              \
  Status RpcServ::name(ReqCtx& ctx, const pb::req& in, pb::rep*) { \
    if (in.bcname().empty()) return ParamUnset(ctx);               \
    return Status(kErrForbidden);                                  \
  }
QC_NO_ADDRESS(DposCandidates, DposCandidatesRequest, DposCandidatesResponse)
QC_REFUSE_DPOS(DposNominateRecords, DposNominateRecordsRequest, DposNominateRecordsResponse, true)
QC_REFUSE_DPOS(DposNomineeRecords, DposNomineeRecordsRequest, DposNomineeRecordsResponse, true)
QC_REFUSE_DPOS(DposVoteRecords, DposVoteRecordsRequest, DposVoteRecordsResponse, true)
QC_REFUSE_DPOS(DposVotedRecords, DposVotedRecordsRequest, DposVotedRecordsResponse, true)
QC_NO_ADDRESS(DposCheckResults, DposCheckResultsRequest, DposCheckResultsResponse)
QC_NO_ADDRESS(DposStatus, DposStatusRequest, DposStatusResponse)
#undef QC_REFUSE_DPOS
#undef QC_NO_ADDRESS

}  // namespace qchain::rpc
