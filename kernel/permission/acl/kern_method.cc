/*
 * Implements the kernel methods that store account and method ACLs. Each one checks the fee
 * against the caller's limit, decodes and validates its arguments, writes through the contract
 * context, and then charges the fee and returns the ACL text. The two account methods also
 * maintain an index from the names in an ACL to the account, so the account entry and its index
 * entries have to change together. The text stored is the caller's own, not a re-encoding of the
 * decoded ACL.
 */
#include "kernel/permission/acl/kern_method.h"

#include <vector>

#include "kernel/contract/sandbox/sandbox.h"
#include "kernel/permission/acl/utils/utils.h"

namespace qchain::acl {
namespace {

// Null means the argument is absent, which differs from present but empty: NewAccount reports a
// missing account_name itself and leaves an empty one to ValidRawAccount.
const std::string* Arg(const ::qchain::contract::KContext& ctx, const char* name) {
  const auto& args = ctx.GetArgs();
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

// Tests the limit only and charges nothing. Equality passes: a fee of 1000 is accepted with a
// limit of 1000 and refused with 999.
Status CheckFee(const ::qchain::contract::KContext& ctx, int64_t fee) {
  if (ctx.ResourceLimit().qfee < fee) {
    return Status::Coded(kErrGasNotEnough,
                         "gas not enough, expect no less than " + std::to_string(fee));
  }
  return Status::OK();
}

// The "acl" argument, decoded and checked.
Result<AclJson> AclArg(const ::qchain::contract::KContext& ctx) {
  // A missing argument is decoded as empty text and fails there, so after success the methods can
  // dereference Arg(ctx, "acl").
  const std::string* text = Arg(ctx, "acl");
  Result<AclJson> acl = DecodeAclJson(text ? std::string_view(*text) : std::string_view());
  if (!acl.ok()) {
    return Status::Coded(kErrUnmarshalArgsAcl,
                         "unmarshal args acl error: " + acl.status().message());
  }
  return acl;
}

::qchain::contract::Response Success(const ::qchain::contract::KContext& ctx) {
  const std::string* text = Arg(ctx, "acl");
  return ::qchain::contract::Response{kStatusOK, kSuccessMessage, text ? *text : std::string()};
}

// The names of one ACL text as the index holds them; a text that does not decode lists
// nothing under rule 0 and so fails.
Result<std::vector<std::string>> IndexedNames(const std::string& text) {
  Result<AclJson> decoded = DecodeAclJson(text);
  protos::Acl acl = decoded.ok() ? ToProto(*decoded) : protos::Acl();
  std::vector<std::string> names;
  if (!ListAclNames(acl, &names)) return kErrAK2AccountRule;
  return names;
}

}  // namespace

Status UpdateAK2AccountReflection(::qchain::contract::KContext& ctx,
                                  const std::optional<std::string>& old_acl,
                                  const std::optional<std::string>& new_acl,
                                  std::string_view account) {
  // Going from names A and B to B and C deletes A and B, then puts B and C. With the two steps
  // swapped, B would lose its entry.
  if (old_acl) {
    QC_ASSIGN_OR_RETURN(std::vector<std::string> names, IndexedNames(*old_acl));
    for (const std::string& name : names) {
      QC_RETURN_IF_ERROR(ctx.Del(kAK2AccountBucket, MakeAK2AccountKey(name, account)));
    }
  }
  if (new_acl) {
    QC_ASSIGN_OR_RETURN(std::vector<std::string> names, IndexedNames(*new_acl));
    for (const std::string& name : names) {
      QC_RETURN_IF_ERROR(ctx.Put(kAK2AccountBucket, MakeAK2AccountKey(name, account), "true"));
    }
  }
  return Status::OK();
}

Result<::qchain::contract::Response> KernMethod::NewAccount(
    ::qchain::contract::KContext& ctx) const {
  const int64_t fee = new_account_resource_amount_;
  QC_RETURN_IF_ERROR(CheckFee(ctx, fee));
  QC_ASSIGN_OR_RETURN(AclJson acl, AclArg(ctx));
  const std::string* number = Arg(ctx, "account_name");
  if (number == nullptr) return kErrNewAccountNameEmpty;
  QC_RETURN_IF_ERROR(ValidRawAccount(*number));
  if (bc_name_.empty()) return kErrBlockNameEmpty;
  // The caller passes only the number; on chain "qchain", 1111111111111111 becomes
  // QV1111111111111111@qchain.
  const std::string account = MakeAccountName(*number, bc_name_);
  QC_RETURN_IF_ERROR(ValidACL(&acl));

  // Only the not-found error means the name is free. Any other read error is returned, so a
  // failing read is not taken for a missing account.
  Result<std::string> existing = ctx.Get(kAccountBucket, account);
  if (!existing.ok() && !existing.status().Is(::qchain::contract::sandbox::kErrNotFound)) {
    return existing.status();
  }
  if (existing.ok()) {
    return Status::Coded(kErrAccountExists, "account already exists: " + *number);
  }
  const std::string& text = *Arg(ctx, "acl");
  QC_RETURN_IF_ERROR(ctx.Put(kAccountBucket, account, text));
  QC_RETURN_IF_ERROR(UpdateAK2AccountReflection(ctx, std::nullopt, text, account));
  // Charged last, so a call that returns early with an error adds no fee.
  ctx.AddResourceUsed(::qchain::contract::Limits{0, 0, 0, fee});
  return Success(ctx);
}

Result<::qchain::contract::Response> KernMethod::SetAccountACL(
    ::qchain::contract::KContext& ctx) const {
  // Integer division rounds down: amounts of 1000 and 1999 both give a fee of 1.
  const int64_t fee = new_account_resource_amount_ / 1000;
  QC_RETURN_IF_ERROR(CheckFee(ctx, fee));
  QC_ASSIGN_OR_RETURN(AclJson acl, AclArg(ctx));
  QC_RETURN_IF_ERROR(ValidACL(&acl));
  const std::string* name = Arg(ctx, "account_name");
  const std::string account = name ? *name : std::string();
  // Here account_name is the full name, not the bare number. The read must succeed, so an unknown
  // account ends the call before any write; the old text is needed to find the index entries to
  // delete.
  QC_ASSIGN_OR_RETURN(std::string old_text, ctx.Get(kAccountBucket, account));
  const std::string& text = *Arg(ctx, "acl");
  QC_RETURN_IF_ERROR(UpdateAK2AccountReflection(ctx, old_text, text, account));
  QC_RETURN_IF_ERROR(ctx.Put(kAccountBucket, account, text));
  ctx.AddResourceUsed(::qchain::contract::Limits{0, 0, 0, fee});
  return Success(ctx);
}

Result<::qchain::contract::Response> KernMethod::SetMethodACL(
    ::qchain::contract::KContext& ctx) const {
  const int64_t fee = new_account_resource_amount_ / 1000;
  QC_RETURN_IF_ERROR(CheckFee(ctx, fee));
  const std::string* contract = Arg(ctx, "contract_name");
  const std::string* method = Arg(ctx, "method_name");
  if (contract == nullptr || method == nullptr) return kErrSetMethodAclParam;
  QC_ASSIGN_OR_RETURN(AclJson acl, AclArg(ctx));
  QC_RETURN_IF_ERROR(ValidACL(&acl));
  // Method ACLs have no index, so a single put is enough, and it replaces an earlier text without
  // reading it here.
  QC_RETURN_IF_ERROR(
      ctx.Put(kContractBucket, MakeContractMethodKey(*contract, *method), *Arg(ctx, "acl")));
  ctx.AddResourceUsed(::qchain::contract::Limits{0, 0, 0, fee});
  return Success(ctx);
}

}  // namespace qchain::acl
