/*
 * Translates between the state's sandbox and call interfaces and the contract manager's types. A
 * caller gets a sandbox from one of three factories, which differ in where reads come from and who
 * owns the readers. NewContext then binds a call to that sandbox, and Invoke runs a method on it.
 * The context's config carries a plain pointer into the sandbox, so the sandbox must outlive the
 * context.
 */
#include "kernel/contract/runner/runner.h"

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract {

Status ManagerRunner::Sandbox::Flush() { return sb->Flush(); }

std::vector<ledger::PureData> ManagerRunner::Sandbox::WriteSet() const {
  return sb->GetRWSet().wset;
}

state::SandboxRWSet ManagerRunner::Sandbox::RWSet() const {
  contract::RWSet rw = sb->GetRWSet();
  return {std::move(rw.rset), std::move(rw.wset)};
}

Result<state::ReplayResponse> ManagerRunner::Context::Invoke(
    std::string_view method, const google::protobuf::Map<std::string, std::string>& args) {
  Args a(args.begin(), args.end());
  // An error here means the invocation itself failed. A response's own status is not judged, just
  // handed on with the message; the body is dropped.
  QC_ASSIGN_OR_RETURN(Response r, c_->Invoke(method, a));
  return state::ReplayResponse{r.status, r.message};
}

Status ManagerRunner::Context::Release() { return c_->Release(); }

Result<std::unique_ptr<state::ReplaySandbox>> ManagerRunner::NewReplaySandbox(
    std::vector<ledger::VersionedData> reads, std::vector<protos::TxInput> inputs) {
  auto s = std::make_unique<Sandbox>();
  contract::RWSet rw;
  rw.rset = std::move(reads);
  // The reader copies the entries into its own model, so the local set may go away. The sandbox
  // gets plain pointers to both readers, hence they are stored beside it; sb is declared last and
  // so destroyed first.
  s->reader = sandbox::QMReaderFromRWSet(rw);
  s->utxo = std::make_unique<sandbox::UTXOReader>(std::move(inputs));
  QC_ASSIGN_OR_RETURN(s->sb, m_->NewStateSandbox({s->reader.get(), s->utxo.get()}));
  return std::unique_ptr<state::ReplaySandbox>(std::move(s));
}

// The reader stays the caller's and must outlive the sandbox. There is no UTXO source, and the
// reader and utxo members remain empty.
Result<std::unique_ptr<state::ReplaySandbox>> ManagerRunner::NewQuerySandbox(
    ledger::QMReader* reader) {
  auto s = std::make_unique<Sandbox>();
  QC_ASSIGN_OR_RETURN(s->sb, m_->NewStateSandbox({reader, nullptr}));
  return std::unique_ptr<state::ReplaySandbox>(std::move(s));
}

// Both sources are borrowed, unlike those of a replay sandbox, and must outlive the result.
Result<std::unique_ptr<state::StateSandbox>> ManagerRunner::NewStateSandbox(
    ledger::QMReader* reader, state::UtxoReader* utxo) {
  auto s = std::make_unique<Sandbox>();
  QC_ASSIGN_OR_RETURN(s->sb, m_->NewStateSandbox({reader, utxo}));
  return std::unique_ptr<state::StateSandbox>(std::move(s));
}

Result<std::unique_ptr<state::ReplayContext>> ManagerRunner::NewContext(
    state::ReplaySandbox* sandbox, const state::ReplayCall& call) {
  ContextConfig c;
  // The cast is unchecked: it holds only for a sandbox made by one of the factories above.
  c.state = static_cast<Sandbox*>(sandbox)->sb.get();
  c.initiator = call.initiator;
  c.auth_require = call.auth_require;
  c.module = call.module;
  c.contract_name = call.contract_name;
  c.resource_limits = FromPbLimits(call.resource_limits);
  c.transfer_amount = call.transfer_amount;
  c.tx_in_block = call.tx_in_block;
  c.chain_name = call.chain_name;
  QC_ASSIGN_OR_RETURN(auto ctx, m_->NewContext(c));
  return WrapContext(std::move(ctx));
}

// Virtual so that a subclass can return its own Context. NewContext calls it only after the
// manager has made the call, and ownership passes in.
std::unique_ptr<state::ReplayContext> ManagerRunner::WrapContext(
    std::unique_ptr<contract::Context> c) {
  return std::make_unique<Context>(std::move(c));
}

}  // namespace qchain::contract
