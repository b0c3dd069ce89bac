/*
 * Answers ACL queries from the ledger's tip snapshot and connects the kernel methods to the
 * chain's contract registry. Account and method reads share one path that keeps three outcomes
 * apart: a failed read, no ACL stored, and a decoded ACL. NewACLManager checks the context and
 * reads the new-account amount before it registers anything, so these failures leave the registry
 * untouched.
 */
#include "kernel/permission/acl/manager.h"

#include "kernel/permission/acl/kern_method.h"
#include "kernel/permission/acl/rule/rule.h"
#include "kernel/permission/acl/utils/acl_json.h"

namespace qchain::acl {
namespace {

// Empty text is how the snapshot shows a key never written. It gives a successful result with no
// ACL inside, so callers must test the optional as well as the status.
Result<std::optional<protos::Acl>> DecodeStored(const std::string& text) {
  if (text.empty()) return std::optional<protos::Acl>();
  Result<AclJson> acl = DecodeAclJson(text);
  if (!acl.ok()) {
    return Status::Coded(kErrUnmarshalStoredAcl, "json unmarshal acl failed.acl:" + text +
                                                     ",err:" + acl.status().message());
  }
  return std::optional<protos::Acl>(ToProto(*acl));
}

}  // namespace

Result<std::string> Manager::GetObjectBySnapshot(std::string_view bucket, std::string_view key) {
  // Each call asks for a new reader, so two reads in a row can see different blocks.
  QC_ASSIGN_OR_RETURN(std::shared_ptr<SnapshotReader> reader,
                      ctx_->ledger->GetTipQMSnapshotReader());
  return reader->Get(bucket, key);
}

Result<std::optional<protos::Acl>> Manager::GetAccountACL(std::string_view account) {
  Result<std::string> obj = GetObjectBySnapshot(kAccountBucket, account);
  if (!obj.ok()) {
    return Status::Coded(kErrQueryAccountAcl,
                         "query account acl failed.err:" + obj.status().message());
  }
  return DecodeStored(*obj);
}

Result<std::optional<protos::Acl>> Manager::GetContractMethodACL(std::string_view contract,
                                                                 std::string_view method) {
  Result<std::string> obj =
      GetObjectBySnapshot(kContractBucket, MakeContractMethodKey(contract, method));
  if (!obj.ok()) {
    return Status::Coded(kErrQueryMethodAcl,
                         "query contract method acl failed.err:" + obj.status().message());
  }
  return DecodeStored(*obj);
}

Result<std::vector<std::string>> Manager::GetAccountAddresses(std::string_view account) {
  QC_ASSIGN_OR_RETURN(std::optional<protos::Acl> acl, GetAccountACL(account));
  std::vector<std::string> names;
  // A missing account and a rule that ListAclNames does not handle give the same error. Names are
  // not made unique: sets {A, B} and {A} yield A twice.
  if (!acl || !ListAclNames(*acl, &names)) return Status(kErrUnknownRule);
  return names;
}

Result<std::shared_ptr<Manager>> NewACLManager(std::shared_ptr<AclCtx> ctx) {
  // The fields are checked again because an AclCtx can be constructed directly, without NewAclCtx.
  if (ctx == nullptr || ctx->ledger == nullptr || ctx->contract == nullptr ||
      ctx->bc_name.empty()) {
    return kErrAclCtxSet;
  }
  Result<int64_t> amount = ctx->ledger->GetNewAccountGas();
  if (!amount.ok()) {
    return Status::Coded(kErrGetCreateAccountGas,
                         "get create account gas failed.err:" + amount.status().message());
  }
  // The three lambdas share this object and keep it alive through their captures, independently of
  // the manager. The amount is fixed here, so a later change in the ledger does not alter the
  // fees.
  auto methods = std::make_shared<const KernMethod>(ctx->bc_name, *amount);
  contract::KernRegistry& registry = ctx->contract->GetKernRegistry();
  registry.RegisterKernMethod(kAclContract, kMethodNewAccount,
                              [methods](contract::KContext& k) { return methods->NewAccount(k); });
  registry.RegisterKernMethod(kAclContract, kMethodSetAccountAcl, [methods](contract::KContext& k) {
    return methods->SetAccountACL(k);
  });
  registry.RegisterKernMethod(kAclContract, kMethodSetMethodAcl, [methods](contract::KContext& k) {
    return methods->SetMethodACL(k);
  });
  // A shortcut makes the method reachable under an empty contract name as well.
  registry.RegisterShortcut(kMethodNewAccount, kAclContract, kMethodNewAccount);
  registry.RegisterShortcut(kMethodSetAccountAcl, kAclContract, kMethodSetAccountAcl);
  registry.RegisterShortcut(kMethodSetMethodAcl, kAclContract, kMethodSetMethodAcl);
  return std::make_shared<Manager>(std::move(ctx));
}

}  // namespace qchain::acl
