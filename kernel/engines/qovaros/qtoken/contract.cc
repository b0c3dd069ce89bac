/*
 * Maps method names to member functions and carries out the administrator and fee operations,
 * along with some helpers for arguments, reads and keys. Permission checks and charges look at the
 * records in the contract's bucket first and fall back to the tables given at construction. An
 * operation that changes administrators or fees checks the caller, then its arguments, writes, and
 * charges its own fee last, so an early error returns before the charge. The queries here need no
 * permission but are charged as well. Calls leave the Contract itself unchanged and work through
 * their KContext.
 */
#include "kernel/engines/qovaros/qtoken/contract.h"

#include <limits>
#include <utility>
#include <vector>

#include "kernel/contract/sandbox/sandbox.h"
#include "kernel/engines/qovaros/qtoken/internal.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/storage/kvdb/kvdb.h"

namespace qchain::qtoken {
namespace internal {

// The empty string is static because the result is a reference, which must not point at a local of
// this function.
const std::string& Arg(const contract::KContext& k, std::string_view name) {
  static const std::string kEmpty;
  const auto& args = k.GetArgs();
  auto it = args.find(std::string(name));
  return it == args.end() ? kEmpty : it->second;
}

bool Absent(const Status& st) {
  return st.Is(contract::sandbox::kErrNotFound) || st.Is(contract::sandbox::kErrHasDel) ||
         storage::kvdb::ErrNotFound(st);
}

Result<std::optional<std::string>> Read(contract::KContext& k, std::string_view key) {
  auto v = k.Get(kBucket, key);
  if (!v.ok()) {
    // Other failures must travel up: taken as absence, a failing store would make AddFee charge
    // the default fee and the permission checks use the constructor's table.
    if (Absent(v.status())) return std::optional<std::string>();
    return v.status();
  }
  if (v->empty()) return std::optional<std::string>();
  return std::optional<std::string>(*std::move(v));
}

// The option comes before the id in the parameters but after it in the key: name "abc", topic "t",
// option 2 and id "7" give "G_vote_abc_t_7_oppose_". The "_" right after the id keeps the votes of
// proposal 1 out of a scan for proposal 12, and the reverse.
std::string VoteKeyPrefix(std::string_view name, std::string_view topic, int option,
                          std::string_view id) {
  // Any value other than 1 and 2 yields the waive kind; an unknown option is not refused here.
  const char* kind = option == 1 ? "_agree_" : option == 2 ? "_oppose_" : "_waive_";
  return "G_vote_" + std::string(name) + "_" + std::string(topic) + "_" + std::string(id) + kind;
}

}  // namespace internal

using contract::KContext;
using contract::Response;
using namespace internal;  // NOLINT(google-build-using-namespace)

// Both tables are fallbacks: `admins` counts while no non-empty table is stored, and an entry of
// `fees` while its method has no stored fee.
Contract::Contract(AdminTable admins, std::map<std::string, int64_t> fees,
                   std::shared_ptr<logs::Logger> log, AddressCheck is_address, Options opts)
    : admins_(std::move(admins)),
      fees_(std::move(fees)),
      log_(std::move(log)),
      is_address_(std::move(is_address)),
      opts_(opts) {}

Contract::Method Contract::Find(std::string_view name) {
  // The keys are views of string literals, which live as long as the program. Lookup is by exact,
  // case-sensitive name.
  static const std::map<std::string_view, Method> kTable = {
      {"NewToken", &Contract::NewToken},
      {"TotalSupply", &Contract::TotalSupply},
      {"BalanceOf", &Contract::BalanceOf},
      {"Transfer", &Contract::Transfer},
      {"TransferFrom", &Contract::TransferFrom},
      {"Approve", &Contract::Approve},
      {"Allowance", &Contract::Allowance},
      {"AddSupply", &Contract::AddSupply},
      {"Burn", &Contract::Burn},
      {"QueryToken", &Contract::QueryToken},
      {"QueryTokenOwner", &Contract::QueryTokenOwner},
      {"Propose", &Contract::Propose},
      {"Vote", &Contract::Vote},
      {"CheckVote", &Contract::CheckVote},
      {"QueryProposal", &Contract::QueryProposal},
      {"QueryProposalVotes", &Contract::QueryProposalVotes},
      {"QueryTopic", &Contract::QueryTopic},
      {"AddAdmins", &Contract::AddAdmins},
      {"DelAdmins", &Contract::DelAdmins},
      {"QueryAdmins", &Contract::QueryAdmins},
      {"SetFee", &Contract::SetFee},
      {"GetFee", &Contract::GetFee},
  };
  auto it = kTable.find(name);
  return it == kTable.end() ? nullptr : it->second;
}

void RegisterMethods(contract::KernRegistry& reg, std::shared_ptr<const Contract> c) {
  for (const char* name : kMethods) {
    // A pair registered twice stops the process, so an earlier registration stays.
    if (reg.GetKernMethod(kContractName, name).ok()) continue;
    // The result is not tested for nullptr, so a name added to kMethods needs its entry in the
    // table of Find too.
    Contract::Method m = Contract::Find(name);
    // The handler holds its own shared_ptr, which keeps the Contract alive for as long as the
    // registry keeps the handler.
    reg.RegisterKernMethod(kContractName, name,
                           [c, m](KContext& k) -> Result<Response> { return ((*c).*m)(k); });
  }
}

// ---- Key rules

bool Contract::ValidTokenName(std::string_view name) const {
  if (!opts_.key_rules) return true;
  // With "_" allowed, token "a" with address "b_c" and token "a_b" with address "c" would share
  // the balance key "TOKEN_a_b_c". A token named like an address X would clash too: its balance
  // key for Y equals the reverse key of X's holding in a token Y.
  return !name.empty() && name.find('_') == std::string_view::npos && !is_address_(name) &&
         acl::IsAccount(name) != 1;
}

bool Contract::ValidTopic(std::string_view topic) const {
  // A topic "a_b" would put its keys under the prefix of topic "a" and mix the two in a scan. An
  // empty topic passes this test.
  return !opts_.key_rules || topic.find('_') == std::string_view::npos;
}

bool Contract::ValidAddress(std::string_view address) const {
  return !opts_.key_rules || is_address_(address) || acl::IsAccount(address) == 1;
}

// ---- Administrators

Result<std::optional<AdminTable>> Contract::GetAdmins(KContext& k) const {
  // A failed read is wrapped in kErrGetAdmins, while a decoding error is returned as it is. No
  // record gives nullopt, which the permission checks treat like an empty table.
  auto v = Read(k, kAdminsKey);
  if (!v.ok()) return Wrapped(kErrGetAdmins, v.status());
  if (!v->has_value()) return std::optional<AdminTable>();
  std::optional<AdminTable> table;
  QC_RETURN_IF_ERROR(Decode(**v, &table));
  return table;
}

Status Contract::SetAdmins(KContext& k, const std::optional<AdminTable>& table) const {
  QC_ASSIGN_OR_RETURN(std::string text, Encode(table));
  Status st = Write(k, kAdminsKey, text);
  if (!st.ok()) return Wrapped(kErrSetAdmins, st);
  return Status::OK();
}

Result<bool> Contract::CheckPermission(KContext& k, std::string_view address) const {
  QC_ASSIGN_OR_RETURN(std::optional<AdminTable> stored, GetAdmins(k));
  // The two tables are not merged: with {B} stored and {A} from the constructor, only B is an
  // administrator.
  const AdminTable* in_force = stored && !stored->empty() ? &*stored
                               : !admins_.empty()         ? &admins_
                                                          : nullptr;
  if (in_force == nullptr) return true;
  auto it = in_force->find(std::string(address));
  // Being listed is not enough; an entry whose value is false is refused.
  return it != in_force->end() && it->second;
}

Result<bool> Contract::CheckPermissionWithMustHasAdmin(KContext& k,
                                                       std::string_view address) const {
  QC_ASSIGN_OR_RETURN(std::optional<AdminTable> stored, GetAdmins(k));
  const AdminTable* in_force = stored && !stored->empty() ? &*stored
                               : !admins_.empty()         ? &admins_
                                                          : nullptr;
  // With no administrators at all nobody passes, so EditAdmins and SetFee are closed to every
  // caller until the constructor or the bucket supplies a table.
  if (in_force == nullptr) return false;
  auto it = in_force->find(std::string(address));
  return it != in_force->end() && it->second;
}

Result<Response> Contract::EditAdmins(KContext& k, bool add) const {
  QC_ASSIGN_OR_RETURN(bool allowed, CheckPermissionWithMustHasAdmin(k, k.Initiator()));
  if (!allowed) return Status(kErrCheckPermission);
  const std::string& text = Arg(k, "addrs");
  if (text.empty()) return Status(kErrAddrsEmpty);
  std::vector<std::string> addrs;
  if (Status st = json::Unmarshal(text, &addrs); !st.ok()) return Wrapped(kErrAddrsUnmarshal, st);
  // The earlier test catches a missing or empty argument; this one catches text such as "[]",
  // which parses but names nobody.
  if (addrs.empty()) return Status(kErrAddrsEmpty);
  QC_ASSIGN_OR_RETURN(std::optional<AdminTable> stored, GetAdmins(k));
  if (add) {
    // The new table starts empty and does not take over the constructor's entries. Once saved with
    // the added names, it alone is in force.
    if (!stored) stored.emplace();
    for (const auto& a : addrs) (*stored)[a] = true;
  } else if (stored) {
    // Names that are not in the table are skipped. Removing the last one leaves an empty table,
    // which puts the constructor's administrators in force again.
    for (const auto& a : addrs) stored->erase(a);
  }
  QC_RETURN_IF_ERROR(SetAdmins(k, stored));
  QC_RETURN_IF_ERROR(AddFee(k, add ? "AddAdmins" : "DelAdmins"));
  return Ok();
}

Result<Response> Contract::AddAdmins(KContext& k) const { return EditAdmins(k, true); }

Result<Response> Contract::DelAdmins(KContext& k) const { return EditAdmins(k, false); }

Result<Response> Contract::QueryAdmins(KContext& k) const {
  QC_ASSIGN_OR_RETURN(std::optional<AdminTable> stored, GetAdmins(k));
  // Stays empty when neither table has entries, so the query then succeeds with an empty body.
  std::string body;
  if (stored && !stored->empty()) {
    QC_ASSIGN_OR_RETURN(body, Encode(*stored));
  } else if (!admins_.empty()) {
    QC_ASSIGN_OR_RETURN(body, Encode(admins_));
  }
  QC_RETURN_IF_ERROR(AddFee(k, "QueryAdmins"));
  return Ok(std::move(body));
}

// ---- Fees

namespace {

// A fee stays within what a signed 64-bit resource amount holds without going negative.
bool FeeInRange(const BigInt& fee) { return !fee.IsNegative() && fee.ToInt64().has_value(); }

}  // namespace

Status Contract::AddFee(KContext& k, std::string_view method) const {
  // A stored fee wins over the constructor's, even when it is zero: a stored "0" makes a method
  // free although `fees` lists 10 for it.
  auto stored = Read(k, FeeKey(method));
  if (!stored.ok()) return Wrapped(kErrGetFee, stored.status());
  int64_t fee = 0;
  if (stored->has_value()) {
    auto v = BigInt::ParseDecimal(**stored);
    if (!v) return Status(kErrFeeParse);
    // SetFee keeps stored fees in range; anything else in the bucket is refused, never
    // wrapped into a negative charge.
    if (!FeeInRange(*v)) return Status(kErrStoredFee);
    fee = *v->ToInt64();
  } else if (auto it = fees_.find(std::string(method)); it != fees_.end()) {
    fee = it->second;
  }
  // Constructor fees do not go through FeeInRange, so a negative one ends here and charges
  // nothing.
  if (fee <= 0) return Status::OK();
  // A fee above the call's limit fails the call either way; charging one more than the limit
  // keeps the running total from wrapping.
  const int64_t limit = k.ResourceLimit().qfee;
  // With a limit of 100, a fee of 5000 is charged as 101. A limit at the int64 maximum is left out
  // because no fee can exceed it and adding one would overflow; a negative limit leaves the fee as
  // it is.
  if (limit >= 0 && limit < std::numeric_limits<int64_t>::max() && fee > limit) fee = limit + 1;
  k.AddResourceUsed(contract::Limits{0, 0, 0, fee});
  return Status::OK();
}

Result<Response> Contract::SetFee(KContext& k) const {
  QC_ASSIGN_OR_RETURN(bool allowed, CheckPermissionWithMustHasAdmin(k, k.Initiator()));
  if (!allowed) return Status(kErrCheckPermission);
  const std::string& method = Arg(k, "method");
  const std::string& fee_text = Arg(k, "fee");
  if (method.empty() || fee_text.empty()) return Status(kErrFeeArgs);
  auto fee = ParseArgAmount(fee_text);
  // The same range test as in AddFee, so that a fee accepted here can later be charged. Zero is
  // allowed.
  if (!fee || !FeeInRange(*fee)) return Status(kErrInvalidFee);
  Status st = Write(k, FeeKey(method), Stored(*fee));
  if (!st.ok()) return Wrapped(kErrSetFee, st);
  QC_RETURN_IF_ERROR(AddFee(k, "SetFee"));
  return Ok();
}

Result<Response> Contract::GetFee(KContext& k) const {
  const std::string& method = Arg(k, "method");
  if (method.empty()) return Status(kErrMethodEmpty);
  auto stored = Read(k, FeeKey(method));
  if (!stored.ok()) return Wrapped(kErrGetFee, stored.status());
  // Only a stored record replaces this value; the constructor's fees are not consulted, although
  // AddFee would charge them.
  BigInt fee;
  if (stored->has_value()) {
    auto v = BigInt::ParseDecimal(**stored);
    if (!v) return Status(kErrGetFeeParse);
    fee = *std::move(v);
  }
  // Charges the fee of GetFee itself, not that of the method asked about.
  QC_RETURN_IF_ERROR(AddFee(k, "GetFee"));
  return Ok(Stored(fee));
}

}  // namespace qchain::qtoken
