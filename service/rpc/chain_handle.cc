/*
 * Gives one API request access to one chain. New looks the chain up by name and takes a use of it,
 * and the handle holds both for as long as it lives. Submitting and pre-executing go to the chain
 * itself, while queries go through a small reader built for each call over the state or views
 * reached from use_. Selections that lock outputs must first pass CheckSelectUtxoSign.
 */
#include "service/rpc/chain_handle.h"

#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/crypto/hash/hash.h"

namespace qchain::rpc {

using qovaros::common::kErrChainNotExist;
using qovaros::common::kErrParameter;
using qovaros::common::kErrUnauthorized;
namespace reader = qovaros::reader;

// The only errors are kErrParameter for an empty name, a null context or a context without an
// engine, and kErrChainNotExist for everything later. The handle keeps ctx as a plain pointer, so
// the request context must outlive it.
Result<std::unique_ptr<ChainHandle>> ChainHandle::New(const std::string& bc_name, ReqCtx* ctx) {
  if (bc_name.empty() || ctx == nullptr || ctx->GetEngine() == nullptr) {
    return Status(kErrParameter);
  }
  auto chain = ctx->GetEngine()->Get(bc_name);
  if (!chain.ok() || !*chain) return Status(kErrChainNotExist);
  auto use = (*chain)->Use();
  // A chain that is found but cannot be used is reported exactly like one that does not exist.
  if (!use.ok()) return Status(kErrChainNotExist);
  return std::unique_ptr<ChainHandle>(
      new ChainHandle(bc_name, ctx, std::move(*chain), std::move(*use)));
}

// Each operation gets its own context, which shares the request's log and timer. Engine log lines
// thus stay tied to the request that caused them.
std::shared_ptr<qcontext::QContext> ChainHandle::NewCtx() const {
  return std::make_shared<qcontext::BaseCtx>(nullptr, ctx_->log_ptr(), ctx_->timer_ptr());
}

Status ChainHandle::SubmitTx(std::shared_ptr<qldgpb::Transaction> tx) {
  // The context is held in a local because Admit receives a bare pointer; it has to stay alive
  // until the call returns.
  auto c = NewCtx();
  return chain_->Admit(c.get(), std::move(tx), qovaros::common::TxOrigin::kClient);
}

Result<protos::InvokeResponse> ChainHandle::PreExec(const std::vector<protos::InvokeRequest>& reqs,
                                                    const std::string& initiator,
                                                    const std::vector<std::string>& auth_require) {
  auto c = NewCtx();
  return chain_->PreExec(c.get(), reqs, initiator, auth_require);
}

Result<protos::TxInfo> ChainHandle::QueryTx(const std::string& txid) {
  return reader::NewLedgerReader(reader::LedgerViewOf(use_.ctx()), NewCtx())->QueryTx(txid);
}

Result<protos::BlockInfo> ChainHandle::QueryBlock(const std::string& blockid, bool need_content) {
  return reader::NewLedgerReader(reader::LedgerViewOf(use_.ctx()), NewCtx())
      ->QueryBlock(blockid, need_content);
}

Result<protos::BlockInfo> ChainHandle::QueryBlockByHeight(int64_t height, bool need_content) {
  return reader::NewLedgerReader(reader::LedgerViewOf(use_.ctx()), NewCtx())
      ->QueryBlockByHeight(height, need_content);
}

Result<protos::ChainStatus> ChainHandle::QueryChainStatus() {
  return reader::NewChainReader(reader::StatusViewOf(use_.ctx()), NewCtx())->GetChainStatus();
}

Result<protos::ConsensusStatus> ChainHandle::QueryConsensusStatus() {
  return reader::NewChainReader(reader::StatusViewOf(use_.ctx()), NewCtx())->GetConsensusStatus();
}

Result<protos::ContractStatData> ChainHandle::QueryContractStatData() {
  return reader::NewContractReader(use_->state, NewCtx())->QueryContractStatData();
}

// Has three outcomes: an error, a success with an empty optional when there is no ACL, and a
// success with the ACL. RpcServ::QueryACL turns the second into confirmed false.
Result<std::optional<protos::Acl>> ChainHandle::QueryAccountACL(const std::string& account) {
  return reader::NewContractReader(use_->state, NewCtx())->QueryAccountACL(account);
}

Result<std::optional<protos::Acl>> ChainHandle::QueryContractMethodACL(const std::string& contract,
                                                                       const std::string& method) {
  return reader::NewContractReader(use_->state, NewCtx())->QueryContractMethodACL(contract, method);
}

Result<std::vector<protos::ContractStatus>> ChainHandle::GetAccountContracts(
    const std::string& account) {
  return reader::NewContractReader(use_->state, NewCtx())->GetAccountContracts(account);
}

Result<std::vector<std::string>> ChainHandle::GetAccountByAK(const std::string& address) {
  return reader::NewContractReader(use_->state, NewCtx())->GetAccountByAK(address);
}

Result<std::string> ChainHandle::GetBalance(const std::string& address) {
  return reader::UtxoReader(use_->state, NewCtx()).GetBalance(address);
}

Result<std::string> ChainHandle::GetFrozenBalance(const std::string& address) {
  return reader::UtxoReader(use_->state, NewCtx()).GetFrozenBalance(address);
}

Result<std::vector<qldgpb::BalanceDetailInfo>> ChainHandle::GetBalanceDetail(
    const std::string& address) {
  return reader::UtxoReader(use_->state, NewCtx()).GetBalanceDetail(address);
}

Result<qldgpb::UtxoRecordDetail> ChainHandle::QueryUtxoRecord(const std::string& account,
                                                              int64_t count) {
  return reader::UtxoReader(use_->state, NewCtx()).QueryUtxoRecord(account, count);
}

bool ChainHandle::CheckSelectUtxoSign(const std::string& account, const std::string& pubkey,
                                      const std::string& sign, bool lock,
                                      const bigint::BigInt& amount) {
  // Without a lock no proof is asked for, so pubkey and sign are not read and may be empty.
  if (!lock) return true;
  // The requester proves it holds a key over chain, account, amount and "true". For an address
  // the key must be the address's; for a contract account, one its ACL admits.
  auto* crypto = use_.get()->crypto.get();
  auto key = crypto->GetEcdsaPublicKeyFromJsonStr(pubkey);
  if (!key.ok()) return false;
  // The client has to sign the double SHA-256 of exactly these parts, in this order and with
  // nothing between them. For chain "qovar", account "A" and amount 15 the hashed text is
  // "qovarA15true". Any change here invalidates the signatures that existing clients produce.
  std::string digest = hash::DoubleSha256(bc_name_ + account + amount.ToDecimal() + "true");
  auto ok = crypto->VerifyECDSA(*key, sign, digest);
  if (!ok.ok() || !*ok) return false;
  // Only a result of 1 takes the contract account path; any other value is treated as a plain
  // address that the key must match.
  if (acl::IsAccount(account) != 1) return crypto->VerifyAddressUsingPublicKey(account, *key).ok;
  // One matching address is enough. An account whose addresses cannot be read, or that has none,
  // is refused.
  auto addrs = use_.get()->state->GetAccountAddresses(account);
  if (!addrs.ok()) return false;
  for (const auto& a : *addrs) {
    if (crypto->VerifyAddressUsingPublicKey(a, *key).ok) return true;
  }
  return false;
}

Result<qldgpb::UtxoOutput> ChainHandle::SelectUtxo(const std::string& account,
                                                   const bigint::BigInt& amount, bool lock,
                                                   bool exclude, const std::string& pubkey,
                                                   const std::string& sign) {
  // The check comes before the reader runs, so a refused request locks nothing. A bad key, a wrong
  // signature and a key that does not belong to the account all give the same kErrUnauthorized.
  if (!CheckSelectUtxoSign(account, pubkey, sign, lock, amount)) {
    ctx_->GetLog().Warn("select utxo verify sign failed", "account", account, "isLock", lock);
    return Status(kErrUnauthorized);
  }
  return reader::UtxoReader(use_->state, NewCtx()).SelectUTXO(account, amount, lock, exclude);
}

Result<qldgpb::UtxoOutput> ChainHandle::SelectUTXOBySize(const std::string& account, bool lock,
                                                         bool exclude, const std::string& pubkey,
                                                         const std::string& sign) {
  // This selection has no target amount, so zero takes its place in the signed text. A signature
  // made for SelectUtxo with a non-zero amount does not verify here.
  if (!CheckSelectUtxoSign(account, pubkey, sign, lock, bigint::BigInt(0))) {
    ctx_->GetLog().Warn("select utxo verify sign failed", "account", account, "isLock", lock);
    return Status(kErrUnauthorized);
  }
  return reader::UtxoReader(use_->state, NewCtx()).SelectUTXOBySize(account, lock, exclude);
}

}  // namespace qchain::rpc
