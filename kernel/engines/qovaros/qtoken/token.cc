/*
 * Implements the token part of the contract: creating tokens, moving balances, granting
 * allowances, changing the supply and answering queries. Helpers at the top turn state keys into
 * typed values and back; the operations below them validate arguments, load state through those
 * helpers, compute, save and add a fee. The writing operations finish their balance, permission
 * and lock checks before the first write, but a later read, write or fee step can still fail. A
 * failed call therefore depends on its caller dropping the sandbox's writes, as the test harness
 * does.
 */
#include <utility>

#include "kernel/engines/qovaros/qtoken/contract.h"
#include "kernel/engines/qovaros/qtoken/internal.h"

namespace qchain::qtoken {

using contract::KContext;
using contract::Response;
using namespace internal;  // NOLINT(google-build-using-namespace)

// ---- Token state

Result<QToken> Contract::GetToken(KContext& k, std::string_view name) const {
  // No token can hold a name outside the rule: such a name reads as absent.
  if (!ValidTokenName(name)) return Status(kErrTokenNoExist);
  // Two outcomes are kept apart: a failed read is wrapped in kErrGetToken, while an empty optional
  // means the key is absent and gives kErrTokenNoExist. GetTokenOwner makes the same split.
  auto v = Read(k, TokenKey(name));
  if (!v.ok()) return Wrapped(kErrGetToken, v.status());
  if (!v->has_value()) return Status(kErrTokenNoExist);
  QToken t;
  if (Status st = Decode(**v, &t); !st.ok()) return Wrapped(kErrTokenUnmarshal, st);
  return t;
}

Result<std::string> Contract::GetTokenOwner(KContext& k, std::string_view name) const {
  if (!ValidTokenName(name)) return Status(kErrOwnerNoExist);
  auto v = Read(k, OwnerKey(name));
  if (!v.ok()) return Wrapped(kErrGetOwner, v.status());
  if (!v->has_value()) return Status(kErrOwnerNoExist);
  return **std::move(v);
}

// A missing owner record returns GetTokenOwner's own error, so kErrCheckOwner means that an owner
// is stored and is not the initiator.
Status Contract::RequireOwner(KContext& k, std::string_view name) const {
  QC_ASSIGN_OR_RETURN(std::string owner, GetTokenOwner(k, name));
  if (owner != k.Initiator()) return Status(kErrCheckOwner);
  return Status::OK();
}

Result<BigInt> Contract::BalanceOfAddress(KContext& k, std::string_view name,
                                          std::string_view address) const {
  auto v = Read(k, BalanceKey(name, address));
  if (!v.ok()) return Wrapped(kErrGetBalance, v.status());
  // An address with no stored balance holds zero, so a recipient needs no record before its first
  // transfer. Text that is present but does not parse is an error, not zero.
  if (!v->has_value()) return BigInt();
  auto b = BigInt::ParseDecimal(**v);
  if (!b) return Status(kErrBalanceParse);
  return *std::move(b);
}

// Keeps the same text under two keys. Change balances only through here, or the two copies drift
// apart; BalanceOfAddress reads just the BalanceKey copy.
Status Contract::SaveAddressBalance(KContext& k, std::string_view name, std::string_view address,
                                    const BigInt& amount) const {
  const std::string text = Stored(amount);
  if (Status st = Write(k, ReverseBalanceKey(name, address), text); !st.ok()) {
    return Wrapped(kErrSaveBalance, st);
  }
  if (Status st = Write(k, BalanceKey(name, address), text); !st.ok()) {
    return Wrapped(kErrSaveBalance, st);
  }
  return Status::OK();
}

Result<AllowanceTable> Contract::GetApproveData(KContext& k, std::string_view name,
                                                std::string_view owner) const {
  auto v = Read(k, AllowanceKey(name, owner));
  if (!v.ok()) return Wrapped(kErrGetAllowance, v.status());
  // An owner without a stored table gets an empty one, which lets Approve add a first entry
  // without a special case.
  AllowanceTable table;
  if (v->has_value()) QC_RETURN_IF_ERROR(Decode(**v, &table));
  return table;
}

// Replaces the owner's whole table. Callers must load it with GetApproveData, change their entry
// and save it all, or the allowances of other spenders are lost.
Status Contract::SaveApproveData(KContext& k, std::string_view name, std::string_view owner,
                                 const AllowanceTable& table) const {
  QC_ASSIGN_OR_RETURN(std::string text, Encode(table));
  return Write(k, AllowanceKey(name, owner), text);
}

// Returns the largest single lock on the address, not the sum, so the same tokens can back several
// votes and proposals at once. With votes of 30 and 50 and a proposer lock of 40, the result is
// 50. Starting from zero means that no locks gives 0 and the result is never negative.
Result<BigInt> Contract::GetFrozenBalance(KContext& k, std::string_view name,
                                          std::string_view address) const {
  BigInt frozen;
  QC_ASSIGN_OR_RETURN(VoterLocks votes, GetAddressVotingProposal(k, name, address));
  for (const auto& [topic, ids] : votes) {
    // A topic mapped to null locks nothing, and a null amount inside a topic is passed over
    // likewise.
    if (!ids) continue;
    for (const auto& [id, amount] : *ids) {
      if (amount && *amount > frozen) frozen = *amount;
    }
  }
  auto v = Read(k, ProposerLockKey(name, address));
  if (!v.ok()) {
    return Wrapped(kErrProposerLockRead, Wrapped(kErrGetProposerLock, v.status()));
  }
  if (v->has_value()) {
    ProposerLock lock;
    if (Status st = Decode(**v, &lock); !st.ok()) {
      return Wrapped(kErrProposerLockRead, Wrapped(kErrProposerLockUnmarshal, st));
    }
    for (const auto& [id, text] : lock) {
      auto amount = BigInt::ParseDecimal(text);
      // An unreadable lock fails the whole lookup instead of counting as zero, so a transfer or
      // burn stops rather than spending tokens that may be locked.
      if (!amount) return Status(kErrProposerLockValue);
      if (*amount > frozen) frozen = *std::move(amount);
    }
  }
  return frozen;
}

Status Contract::SaveToken(KContext& k, const QToken& t) const {
  auto text = Encode(t);
  if (!text.ok()) return Wrapped(kErrMarshalToken, text.status());
  if (Status st = Write(k, TokenKey(t.name), *text); !st.ok()) return Wrapped(kErrSaveToken, st);
  return Status::OK();
}

// Besides checking, this fills a missing initial proposal id with 0, hence the non-const
// reference. NewToken dereferences the supply, the allocation amounts, the genesis proposal and
// the ids without testing them again, so it must call this first.
Status Contract::CheckTokenData(KContext& k, QToken& t) const {
  if (!ValidTokenName(t.name)) return Status(kErrTokenName);
  auto stored = Read(k, TokenKey(t.name));
  if (!stored.ok()) return stored.status();
  if (stored->has_value()) return Status(kErrTokenExist);
  // Every amount that an operation reads must be there, and a supply is never negative.
  if (!t.total_supply || t.total_supply->IsNegative()) return Status(kErrTotalSupply);
  if (!t.convertible_proportion || t.convertible_proportion->IsNegative()) {
    return Status(kErrConvertible);
  }
  if (!t.initial_allocation.empty()) {
    BigInt sum;
    for (const auto& [address, amount] : t.initial_allocation) {
      if (!amount || amount->Sign() <= 0) return Status(kErrAllocationValue);
      if (address.empty() || !ValidAddress(address)) return Status(kErrAllocation);
      // The initiator receives what the allocations leave over. NewToken saves that remainder
      // last, so an entry for the initiator here would be overwritten and its amount lost from the
      // balances.
      if (address == k.Initiator()) return Status(kErrAllocationOwner);
      sum += *amount;
    }
    // Allocating the full supply is allowed. For a supply of 100, entries of 60 and 40 pass, while
    // 60 and 41 fail.
    if (sum > *t.total_supply) return Status(kErrAllocation);
  }
  if (!t.genesis_proposal) return Status(kErrGenesisProposal);
  GenesisProposal& g = *t.genesis_proposal;
  if (!g.propose_min_token || g.propose_min_token->IsNegative()) {
    return Status(kErrProposeMinToken);
  }
  if (!g.proposal_effective_amount || g.proposal_effective_amount->IsNegative()) {
    return Status(kErrEffectiveAmount);
  }
  for (Proposal& p : g.initial_data) {
    if (p.topic.empty() || !ValidTopic(p.topic)) return Status(kErrInitialTopic);
    if (!p.id) p.id = BigInt();
    if (p.id->Sign() > 0) return Status(kErrInitialID);
  }
  return Status::OK();
}

// ---- Operations

Result<Response> Contract::NewToken(KContext& k) const {
  QC_ASSIGN_OR_RETURN(bool allowed, CheckPermission(k, k.Initiator()));
  if (!allowed) return Status(kErrCheckPermission);
  const auto& args = k.GetArgs();
  auto arg = args.find("token");
  if (arg == args.end()) return Status(kErrInvalidParam);
  QToken t;
  if (Status st = Decode(arg->second, &t); !st.ok()) return Wrapped(kErrInvalidToken, st);
  QC_RETURN_IF_ERROR(CheckTokenData(k, t));
  if (log_ && log_->Enabled(logs::Lvl::kInfo)) {
    log_->Info("QToken", "tokenTotalSupply", Stored(*t.total_supply), "tokenName", t.name);
  }
  QC_RETURN_IF_ERROR(SaveToken(k, t));
  if (Status st = Write(k, OwnerKey(t.name), k.Initiator()); !st.ok()) {
    return Wrapped(kErrSaveOwner, st);
  }
  // Each entry writes three records: the proposal under its id, that id as the topic's latest, and
  // the data as the topic's current data. If two entries share a topic, the later one decides the
  // last two.
  for (const Proposal& p : t.genesis_proposal->initial_data) {
    const std::string id = Stored(*p.id);
    auto text = Encode(p);
    if (!text.ok()) return Wrapped(kErrMarshalProposal, text.status());
    QC_RETURN_IF_ERROR(Write(k, ProposalKey(t.name, p.topic, id), *text));
    QC_RETURN_IF_ERROR(Write(k, LatestKey(t.name, p.topic), id));
    QC_RETURN_IF_ERROR(Write(k, TopicDataKey(t.name, p.topic), p.data));
  }
  // Starts from the full supply and subtracts each allocation, so the saved balances add up to the
  // supply: 1000 with allocations of 300 and 200 leaves 500 for the initiator. CheckTokenData has
  // bounded the sum, so the rest cannot be negative.
  BigInt rest = *t.total_supply;
  for (const auto& [address, amount] : t.initial_allocation) {
    QC_RETURN_IF_ERROR(SaveAddressBalance(k, t.name, address, *amount));
    rest -= *amount;
  }
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, t.name, k.Initiator(), rest));
  QC_RETURN_IF_ERROR(AddFee(k, "NewToken"));
  return Ok();
}

Result<Response> Contract::TotalSupply(KContext& k) const {
  QC_ASSIGN_OR_RETURN(QToken t, GetToken(k, Arg(k, "tokenName")));
  QC_RETURN_IF_ERROR(AddFee(k, "TotalSupply"));
  return Ok(Stored(t.total_supply.value_or(BigInt())));
}

Result<Response> Contract::BalanceOf(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& address = Arg(k, "address");
  if (name.empty() || address.empty()) return Status(kErrBalanceArgs);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, address));
  Balance body;
  // A zero balance returns before the locks are read and before the fee is added. The frozen
  // member stays absent and is therefore written as null, not 0.
  if (balance.IsZero()) {
    body.balance_total = BigInt();
    QC_ASSIGN_OR_RETURN(std::string text, Encode(body));
    return Ok(std::move(text));
  }
  QC_ASSIGN_OR_RETURN(BigInt frozen, GetFrozenBalance(k, name, address));
  body.balance_total = std::move(balance);
  body.frozen = std::move(frozen);
  QC_ASSIGN_OR_RETURN(std::string text, Encode(body));
  QC_RETURN_IF_ERROR(AddFee(k, "BalanceOf"));
  return Ok(std::move(text));
}

Result<Response> Contract::Transfer(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& to = Arg(k, "to");
  const std::string& value_text = Arg(k, "value");
  if (name.empty() || to.empty() || value_text.empty()) return Status(kErrTransferArgs);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  if (!ValidAddress(to)) return Status(kErrToAddress);
  auto value = ParseArgAmount(value_text);
  if (!value) return Status(kErrValueParam);
  if (value->Sign() <= 0) return Status(kErrTransferValue);
  const std::string& sender = k.Initiator();
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, sender));
  if (balance < *value) return Status(kErrInsufficient);
  QC_ASSIGN_OR_RETURN(BigInt frozen, GetFrozenBalance(k, name, sender));
  // The earlier test covers the whole balance, this one the unlocked part, and each has its own
  // error. With a balance of 100 and 80 frozen, sending 30 passes the first and fails here, since
  // only 20 is usable. Locks larger than the balance make the difference negative, which refuses
  // every positive value.
  if (balance - frozen < *value) return Status(kErrInsufficientUsable);
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, name, sender, balance - *value));
  // Read the recipient only after the sender is saved. If both are the same address, 100 less 30
  // is saved as 70, then read back and raised to 100; reading both balances beforehand would end
  // at 130. This relies on reads seeing the call's earlier writes.
  QC_ASSIGN_OR_RETURN(BigInt received, BalanceOfAddress(k, name, to));
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, name, to, received + *value));
  QC_RETURN_IF_ERROR(AddFee(k, "Transfer"));
  return Ok();
}

Result<Response> Contract::TransferFrom(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& from = Arg(k, "from");
  const std::string& to = Arg(k, "to");
  const std::string& value_text = Arg(k, "value");
  if (name.empty() || from.empty() || to.empty() || value_text.empty()) {
    return Status(kErrTransferFromArgs);
  }
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  if (!ValidAddress(from)) return Status(kErrFromAddress);
  if (!ValidAddress(to)) return Status(kErrToAddress);
  auto value = ParseArgAmount(value_text);
  if (!value) return Status(kErrValueParam);
  if (value->Sign() <= 0) return Status(kErrTransferValue);
  const std::string& spender = k.Initiator();
  // The table belongs to the address being debited and is keyed by spender, here the initiator. A
  // missing or null entry is a lack of permission; an entry that is too small gets a different
  // error.
  QC_ASSIGN_OR_RETURN(AllowanceTable table, GetApproveData(k, name, from));
  auto entry = table.find(spender);
  if (entry == table.end() || !entry->second) return Status(kErrApprovePermission);
  if (*entry->second < *value) return Status(kErrApproveValueCheck);
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, from));
  if (balance < *value) return Status(kErrFromInsufficient);
  QC_ASSIGN_OR_RETURN(BigInt frozen, GetFrozenBalance(k, name, from));
  if (balance - frozen < *value) return Status(kErrFromInsufficientUsable);
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, name, from, balance - *value));
  QC_ASSIGN_OR_RETURN(BigInt received, BalanceOfAddress(k, name, to));
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, name, to, received + *value));
  *entry->second -= *value;
  // The reduced entry is saved even when it reaches zero. A later attempt by that spender then
  // fails on the allowance value, not on missing permission.
  QC_RETURN_IF_ERROR(SaveApproveData(k, name, from, table));
  QC_RETURN_IF_ERROR(AddFee(k, "TransferFrom"));
  return Ok();
}

Result<Response> Contract::Approve(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& spender = Arg(k, "spender");
  const std::string& value_text = Arg(k, "value");
  if (name.empty() || spender.empty() || value_text.empty()) return Status(kErrApproveArgs);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  if (!ValidAddress(spender)) return Status(kErrSpenderAddress);
  auto value = ParseArgAmount(value_text);
  if (!value) return Status(kErrValueParam);
  if (value->Sign() <= 0) return Status(kErrApproveValue);
  const std::string& owner = k.Initiator();
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, owner));
  // Tests the total balance at this moment only and reserves nothing. TransferFrom checks the
  // balance and the locks again when the allowance is used.
  if (balance < *value) return Status(kErrApproveBalance);
  QC_ASSIGN_OR_RETURN(AllowanceTable table, GetApproveData(k, name, owner));
  // Sets the allowance rather than adding to it: approving 50 and then 20 leaves 20.
  table[spender] = *std::move(value);
  QC_RETURN_IF_ERROR(SaveApproveData(k, name, owner, table));
  QC_RETURN_IF_ERROR(AddFee(k, "Approve"));
  return Ok();
}

Result<Response> Contract::Allowance(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& spender = Arg(k, "spender");
  if (name.empty() || spender.empty()) return Status(kErrAllowanceArgs);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  QC_ASSIGN_OR_RETURN(AllowanceTable table, GetApproveData(k, name, k.Initiator()));
  QC_RETURN_IF_ERROR(AddFee(k, "Allowance"));
  auto entry = table.find(spender);
  // No entry and a null entry both answer "0", so a caller cannot tell them from an allowance that
  // was used up.
  if (entry == table.end() || !entry->second) return Ok("0");
  return Ok(Stored(*entry->second));
}

Result<Response> Contract::AddSupply(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& value_text = Arg(k, "value");
  if (name.empty() || value_text.empty()) return Status(kErrInvalidTokenName);
  QC_ASSIGN_OR_RETURN(QToken t, GetToken(k, name));
  // The token is loaded first, so an unknown token is reported as such before ownership is
  // considered.
  QC_RETURN_IF_ERROR(RequireOwner(k, name));
  if (!t.add_supply_enabled) return Status(kErrAddSupplyDisabled);
  auto value = ParseArgAmount(value_text);
  if (!value) return Status(kErrInvalidValue);
  if (value->Sign() <= 0) return Status(kErrAddSupplyValue);
  // The supply and the owner's balance must rise by the same value: adding 50 to a supply of 1000
  // and a balance of 200 gives 1050 and 250. A record without a supply counts from zero.
  t.total_supply = t.total_supply.value_or(BigInt()) + *value;
  QC_RETURN_IF_ERROR(SaveToken(k, t));
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, k.Initiator()));
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, name, k.Initiator(), balance + *value));
  QC_RETURN_IF_ERROR(AddFee(k, "AddSupply"));
  return Ok();
}

Result<Response> Contract::Burn(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& value_text = Arg(k, "value");
  if (name.empty() || value_text.empty()) return Status(kErrInvalidTokenName);
  QC_ASSIGN_OR_RETURN(QToken t, GetToken(k, name));
  // No owner check follows: any holder may burn from their own balance once the token's flag
  // permits it.
  if (!t.burn_enabled) return Status(kErrBurnDisabled);
  auto value = ParseArgAmount(value_text);
  if (!value) return Status(kErrInvalidValue);
  if (value->Sign() <= 0) return Status(kErrBurnValue);
  const std::string& holder = k.Initiator();
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, holder));
  if (balance < *value) return Status(kErrBurnBalance);
  QC_ASSIGN_OR_RETURN(BigInt frozen, GetFrozenBalance(k, name, holder));
  // Locked tokens cannot be burned, by the same rule as in Transfer.
  if (balance - frozen < *value) return Status(kErrBurnUsable);
  QC_RETURN_IF_ERROR(SaveAddressBalance(k, name, holder, balance - *value));
  // Mirrors the balance reduction just saved, so that supply and balances stay in step; dropping
  // either write would break that.
  t.total_supply = t.total_supply.value_or(BigInt()) - *value;
  QC_RETURN_IF_ERROR(SaveToken(k, t));
  QC_RETURN_IF_ERROR(AddFee(k, "Burn"));
  return Ok();
}

Result<Response> Contract::QueryToken(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  if (name.empty()) return Status(kErrInvalidTokenName);
  QC_ASSIGN_OR_RETURN(QToken t, GetToken(k, name));
  // Encodes the decoded record again instead of returning the stored text, so the reply has the
  // declared member order and omits unknown members.
  auto text = Encode(t);
  if (!text.ok()) return Wrapped(kErrMarshalToken, text.status());
  QC_RETURN_IF_ERROR(AddFee(k, "QueryToken"));
  return Ok(*std::move(text));
}

Result<Response> Contract::QueryTokenOwner(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  if (name.empty()) return Status(kErrInvalidTokenName);
  // Ownership has its own key, so this query reads that record and does not load the token.
  QC_ASSIGN_OR_RETURN(std::string owner, GetTokenOwner(k, name));
  QC_RETURN_IF_ERROR(AddFee(k, "QueryTokenOwner"));
  return Ok(std::move(owner));
}

}  // namespace qchain::qtoken
