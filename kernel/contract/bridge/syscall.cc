// The syscall service: every request names its call by context id.
#include <algorithm>

#include "kernel/contract/bridge/bridge.h"

namespace qchain::contract::bridge {

// Finds the call that a request names. The returned shared pointer keeps the context alive until
// the syscall ends, even if the manager lets go of it meanwhile.
template <typename Req>
Result<std::shared_ptr<Context>> SyscallService::Lookup(const Req& req) {
  // A request without a header is looked up as id 0, so when no such context exists it fails with
  // "bad ctx id:0".
  int64_t id = req.has_header() ? req.header().ctxid() : 0;
  auto ctx = ctxmgr_->GetContext(id);
  if (!ctx) return Status::Coded(kErrBadCtxId, "bad ctx id:" + std::to_string(id));
  return ctx;
}

// Needs no context, so it answers even when the request names no call.
Result<sdk::PingResponse> SyscallService::Ping(const sdk::PingRequest&) {
  return sdk::PingResponse();
}

// The bucket comes from the context and not from the request, so a contract can write only under
// its own name. The same holds for reads, deletes and iteration.
Result<sdk::PutResponse> SyscallService::PutObject(const sdk::PutRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  // An empty value is refused before the state is touched; removing a key is the job of
  // DeleteObject.
  if (req.value().empty()) return kErrPutNil;
  QC_RETURN_IF_ERROR(ctx->state->Put(ctx->contract_name, req.key(), req.value()));
  return sdk::PutResponse();
}

Result<sdk::GetResponse> SyscallService::GetObject(const sdk::GetRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  QC_ASSIGN_OR_RETURN(std::string v, ctx->state->Get(ctx->contract_name, req.key()));
  sdk::GetResponse resp;
  resp.set_value(std::move(v));
  return resp;
}

Result<sdk::DeleteResponse> SyscallService::DeleteObject(const sdk::DeleteRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  QC_RETURN_IF_ERROR(ctx->state->Del(ctx->contract_name, req.key()));
  return sdk::DeleteResponse();
}

// Collects the whole range into one reply, bounded by an item count and by a byte total. Reaching
// the count ends the reply normally, while passing the byte total fails the call and returns no
// items.
Result<sdk::IteratorResponse> SyscallService::NewIterator(const sdk::IteratorRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  // Zero and negative caps both select the default.
  int64_t n = req.cap() > 0 ? req.cap() : kDefaultCap;
  // Empty bytes on the wire are absent keys.
  auto opt = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string_view>(s);
  };
  // The optional keys are views into `req`, which outlives this call.
  QC_ASSIGN_OR_RETURN(auto it,
                      ctx->state->Select(ctx->contract_name, opt(req.start()), opt(req.limit())));
  sdk::IteratorResponse resp;
  size_t bytes = 0;
  while (it->Next()) {
    // Tested after Next, so with a cap of 2 and three keys in range the iterator steps onto the
    // third key before the loop stops without returning it.
    if (n == 0) break;
    bytes += it->Key().size() + it->Value().size();
    if (bytes > kMaxIteratorReplyBytes) {
      it->Close();
      // The message counts the item that broke the bound: with 3 items already in the reply it
      // says 4.
      return Status::Error(kErrIteratorReplyTooLarge,
                           "more than " + std::to_string(kMaxIteratorReplyBytes) + " bytes in " +
                               std::to_string(resp.items_size() + 1) + " items");
    }
    auto* item = resp.add_items();
    item->set_key(it->Key());
    item->set_value(it->Value());
    --n;
  }
  // Next returns false both at the end of the range and on failure, so without this check a failed
  // scan would pass for a short one.
  Status st = it->Error();
  if (!st.ok()) return st;
  it->Close();
  return resp;
}

Result<sdk::QueryTxResponse> SyscallService::QueryTx(const sdk::QueryTxRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  // The id arrives as hex and the core takes raw bytes. Bad hex is reported before a missing core.
  QC_ASSIGN_OR_RETURN(std::string id, HexDecode(req.txid()));
  if (ctx->core == nullptr) return Status::Error("no chain core");
  QC_ASSIGN_OR_RETURN(sdk::Transaction tx, ctx->core->QueryTransaction(id));
  sdk::QueryTxResponse resp;
  *resp.mutable_tx() = std::move(tx);
  return resp;
}

// Ids, hashes and the signature are raw bytes in the handle and become hex in the reply; the
// proposer and public key are copied as they are.
Result<sdk::QueryBlockResponse> SyscallService::QueryBlock(const sdk::QueryBlockRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  QC_ASSIGN_OR_RETURN(std::string id, HexDecode(req.blockid()));
  if (ctx->core == nullptr) return Status::Error("no chain core");
  QC_ASSIGN_OR_RETURN(auto blk, ctx->core->QueryBlock(id));
  sdk::QueryBlockResponse resp;
  sdk::Block* b = resp.mutable_block();
  b->set_blockid(HexEncode(blk->GetBlockid()));
  b->set_pre_hash(HexEncode(blk->GetPreHash()));
  b->set_proposer(blk->GetProposer());
  b->set_sign(HexEncode(blk->GetSign()));
  b->set_pubkey(blk->GetPublicKey());
  b->set_height(blk->GetHeight());
  b->set_timestamp(blk->GetTimestamp());
  auto ids = blk->GetTxIDs();
  for (const auto& t : ids) b->add_txids(HexEncode(t));
  // Counted from the same list that filled txids, so the two always agree.
  b->set_tx_count(static_cast<int32_t>(ids.size()));
  b->set_in_trunk(blk->GetInTrunk());
  b->set_next_hash(HexEncode(blk->GetNextHash()));
  return resp;
}

// The sender is the calling contract itself, so a contract can spend only from its own name. A
// zero amount passes these checks and is left to the state.
Result<sdk::TransferResponse> SyscallService::Transfer(const sdk::TransferRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  auto amount = bigint::BigInt::ParseDecimal(req.amount());
  if (!amount) return kErrParseAmount;
  if (amount->IsNegative()) return kErrNegativeAmount;
  if (req.to().empty()) return kErrEmptyTo;
  QC_RETURN_IF_ERROR(ctx->state->Transfer(ctx->contract_name, req.to(), *amount));
  return sdk::TransferResponse();
}

// Runs another contract inside the current call. The callee works on the same sandbox, so its
// writes and the caller's land together, and it inherits the initiator, the authorizations and the
// deadline.
Result<sdk::ContractCallResponse> SyscallService::ContractCall(
    const sdk::ContractCallRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  ContractSet& set = *ctx->contract_set;
  // A contract already on the chain of nested calls may not be entered again: if A calls B, B
  // cannot call A. Only kTimerTask is exempt.
  if (set.count(req.contract()) != 0 && req.contract() != kTimerTask) return kErrRecursiveCall;
  if (static_cast<int>(set.size()) >= kMaxContractCallDepth) return kErrMaxDepth;
  // A missing core, a failed permission check and a plain denial all give the caller the same
  // error.
  if (ctx->core == nullptr) return kErrPermission;
  auto ok = ctx->core->VerifyContractPermission(ctx->initiator, ctx->auth_require, req.contract(),
                                                req.method());
  if (!ok.ok() || !*ok) return kErrPermission;
  Limits used = ctx->ResourceUsed();
  Limits limits = ctx->resource_limits;
  // The callee gets what the caller has left: with a cpu limit of 1000 and 300 used, it may use
  // 700. The disk limit is passed on whole.
  limits.cpu -= used.cpu;
  limits.memory -= used.memory;
  limits.qfee -= used.qfee;
  Args args;
  // When a key is repeated, the last value wins.
  for (const auto& p : req.args()) args[p.key()] = p.value();
  // Entered before the callee runs, because the callee shares this set and its own nested calls
  // are checked against it.
  set[req.contract()] = true;
  ContextConfig cfg;
  cfg.module = req.module();
  cfg.contract_name = req.contract();
  cfg.state = ctx->state;
  cfg.initiator = ctx->initiator;
  cfg.auth_require = ctx->auth_require;
  // The callee sees the calling contract as its caller, while the initiator stays the one of the
  // outer call.
  cfg.caller = ctx->contract_name;
  cfg.resource_limits = limits;
  cfg.contract_set = ctx->contract_set;
  cfg.deadline = ctx->deadline;
  QC_ASSIGN_OR_RETURN(auto callee, bridge_->NewContext(cfg));
  auto resp = callee->Invoke(req.method(), args);
  // Read before Release, while the callee still stands.
  Limits callee_used = callee->ResourceUsed();
  (void)callee->Release();
  // Removing the name lets the caller call the same contract again later; only nesting is refused.
  set.erase(req.contract());
  if (!resp.ok()) return resp.status();
  // Reached only when Invoke gave a response, whatever status that response carries.
  ctx->sub_resource_used.Add(callee_used);
  sdk::ContractCallResponse out;
  out.mutable_response()->set_status(static_cast<int32_t>(resp->status));
  out.mutable_response()->set_message(resp->message);
  out.mutable_response()->set_body(resp->body);
  return out;
}

Result<sdk::CrossContractQueryResponse> SyscallService::CrossContractQuery(
    const sdk::CrossContractQueryRequest&) {
  return kErrNotImplementation;
}

Result<sdk::GetAccountAddressesResponse> SyscallService::GetAccountAddresses(
    const sdk::GetAccountAddressesRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  if (ctx->core == nullptr) return Status::Error("no chain core");
  QC_ASSIGN_OR_RETURN(auto addrs, ctx->core->GetAccountAddresses(req.account()));
  sdk::GetAccountAddressesResponse resp;
  for (auto& a : addrs) resp.add_addresses(std::move(a));
  return resp;
}

Result<sdk::PostLogResponse> SyscallService::PostLog(const sdk::PostLogRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  // Without a logger the entry is dropped and the syscall still succeeds.
  if (ctx->logger) {
    ctx->logger->SetCommField("contract_name", ctx->contract_name);
    ctx->logger->Info(req.entry());
  }
  return sdk::PostLogResponse();
}

Result<sdk::CallArgs> SyscallService::GetCallArgs(const sdk::GetCallArgsRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  sdk::CallArgs out;
  out.set_method(ctx->method);
  // The fixed order makes the list the same on every node for the same arguments.
  for (const auto& [k, v] : ctx->args) {  // the map is ordered by key bytes
    auto* p = out.add_args();
    p->set_key(k);
    p->set_value(v);
  }
  out.set_initiator(ctx->initiator);
  for (const auto& a : ctx->auth_require) out.add_auth_require(a);
  out.set_transfer_amount(ctx->transfer_amount);
  out.set_caller(ctx->caller);
  return out;
}

// Each call replaces the previous output, so the last one stands; a request without a response
// clears it.
Result<sdk::SetOutputResponse> SyscallService::SetOutput(const sdk::SetOutputRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  if (req.has_response()) {
    ctx->output = req.response();
  } else {
    ctx->output.reset();
  }
  return sdk::SetOutputResponse();
}

Result<sdk::EmitEventResponse> SyscallService::EmitEvent(const sdk::EmitEventRequest& req) {
  QC_ASSIGN_OR_RETURN(auto ctx, Lookup(req));
  protos::ContractEvent e;
  e.set_contract(ctx->contract_name);
  e.set_name(req.name());
  e.set_body(req.body());
  // The event is kept twice, on the context and in the sandbox. Its contract name comes from the
  // context, so a contract cannot emit under another name.
  ctx->events.push_back(e);
  ctx->state->AddEvent({e});
  return sdk::EmitEventResponse();
}

}  // namespace qchain::contract::bridge
