/*
 * Stores one record per account, with a total and a locked amount per lock type, beside the total
 * supply and a flag saying that the supply was handed out. Transfer, lock and unlock run their
 * checks first, change a decoded copy of the record, write it back whole and charge the fee last.
 * A lock only raises a figure inside the owner's record, which then limits later transfers and
 * locks. Init must succeed first, since it creates the records that the other calls read.
 */
#include "kernel/contract/proposal/govern_token/govern_token.h"

#include <string_view>

namespace qchain::proposal::govern_token {
namespace {

using bigint::BigInt;
using contract::KContext;
using contract::Response;
using utils::Arg;
using utils::GovernTokenBalance;

// Tests the calling contract, not the transaction's initiator; a direct call has an empty caller
// and is refused.
bool IsLocker(std::string_view caller) {
  return caller == "$proposal" || caller == "$vdpos" || caller == "$qpos";
}

bool IsLockType(std::string_view t) { return t == utils::kLockOrdinary || t == utils::kLockVdpos; }

// An absent record and one that does not decode give the same error.
Result<GovernTokenBalance> BalanceOf(KContext& k, std::string_view account) {
  auto v = k.Get(kBucket, std::string(kBalancePrefix) + std::string(account));
  if (!v.ok()) return Status::Error("no sender found");
  auto b = utils::DecodeBalance(*v);
  if (!b.ok()) return Status::Error("no sender found");
  return *std::move(b);
}

// Overwrites the whole record, so `b` must carry the locks as well as the total.
Status PutBalance(KContext& k, std::string_view account, const GovernTokenBalance& b) {
  return k.Put(kBucket, std::string(kBalancePrefix) + std::string(account),
               utils::EncodeBalance(b));
}

void Charge(KContext& k, int64_t qfee) { k.AddResourceUsed(contract::Limits{0, 0, 0, qfee}); }

struct LockArgs {
  std::string from;
  BigInt amount;
  std::string type;
};

}  // namespace

KernMethod::KernMethod(std::string bc_name, int64_t new_gov_resource_amount,
                       std::vector<Predistribution> predistribution)
    : bc_name_(std::move(bc_name)),
      new_gov_resource_amount_(new_gov_resource_amount),
      predistribution_(std::move(predistribution)) {}

Result<Response> KernMethod::InitGovernTokens(KContext& k) const {
  // A missing flag is the normal first run, so only a readable "true" stops the call.
  if (auto d = k.Get(kBucket, kDistributedKey); d.ok() && *d == "true") {
    return Status::Error("Govern tokens has been initialized.");
  }
  BigInt supply;
  for (const auto& p : predistribution_) {
    auto quota = utils::PlainDecimal(p.quota);
    if (!quota) {
      // The plain parse refuses negative and malformed text alike; this second parse only picks
      // the message: "-1" is a negative amount, "1e3" an invalid one.
      auto signed_quota = BigInt::ParseDecimal(p.quota);
      if (signed_quota && signed_quota->IsNegative()) {
        return Status::Error(
            "init gov tokens failed, parse genesis account error, negative amount");
      }
      return Status::Error("init gov tokens failed, parse genesis account error, invalid amount");
    }
    GovernTokenBalance b = utils::NewGovernTokenBalance();
    b.total_balance = *quota;
    // Written while later quotas are still unchecked, so the caller has to drop the writes of a
    // failed call.
    QC_RETURN_IF_ERROR(PutBalance(k, p.address, b));
    supply += *quota;
  }
  QC_RETURN_IF_ERROR(k.Put(kBucket, kTotalSupplyKey, supply.ToDecimal()));
  QC_RETURN_IF_ERROR(k.Put(kBucket, kDistributedKey, "true"));
  Charge(k, new_gov_resource_amount_);
  return utils::Success();
}

Result<Response> KernMethod::TransferGovernTokens(KContext& k) const {
  const int64_t fee = TransferFee();
  // Checked before any work but charged after the writes. A new-account amount below 1000
  // truncates to a fee of 0, which a zero limit passes.
  if (k.ResourceLimit().qfee < fee) {
    return Status::Error("gas not enough, expect no less than " + std::to_string(fee));
  }
  const std::string* to = Arg(k, "to");
  const std::string* amount_text = Arg(k, "amount");
  if (to == nullptr || amount_text == nullptr) {
    return Status::Error("transfer gov tokens failed, to is nil or amount is nil");
  }
  auto amount = utils::PlainDecimal(*amount_text);
  if (!amount) return Status::Error("transfer gov tokens failed, parse amount error");
  const std::string& sender = k.Initiator();
  auto from = BalanceOf(k, sender);
  if (!from.ok()) return Status::Error("transfer gov tokens failed, query sender balance error");
  // Locks of different types overlap, so each is compared alone and the largest decides: 100 held
  // with 30 and 50 locked can send 50, while 51 fails because 100 - 50 < 51.
  for (const auto& [type, locked] : from->locked_balances) {
    if (from->total_balance - locked < *amount) {
      return Status::Error("transfer gov tokens failed, sender's insufficient balance");
    }
  }
  // Needs its own branch: below, the receiver is read before the debit is stored, so sending 50 of
  // 100 to oneself would finish by writing 150.
  if (*to == sender) {
    if (!PutBalance(k, sender, *from).ok()) {
      return Status::Error("transfer gov tokens failed, update sender's balance");
    }
    Charge(k, fee);
    return utils::Success();
  }
  from->total_balance -= *amount;
  GovernTokenBalance receiver;
  // An existing receiver keeps its locks and only its total grows; otherwise a fresh record starts
  // with the amount.
  if (auto r = BalanceOf(k, *to); r.ok()) {
    receiver = *std::move(r);
    receiver.total_balance += *amount;
  } else {
    receiver = utils::NewGovernTokenBalance();
    receiver.total_balance = *amount;
  }
  if (!PutBalance(k, sender, *from).ok()) {
    return Status::Error("transfer gov tokens failed, update sender's balance");
  }
  if (!PutBalance(k, *to, receiver).ok()) {
    return Status::Error("transfer gov tokens failed, update receriver's balance");
  }
  Charge(k, fee);
  return utils::Success();
}

Result<Response> KernMethod::LockGovernTokens(KContext& k) const {
  if (!IsLocker(k.Caller())) {
    return Status::Error("caller " + k.Caller() + " no authority to LockGovernTokens");
  }
  const std::string* from = Arg(k, "from");
  const std::string* amount_text = Arg(k, "amount");
  const std::string* type = Arg(k, "lock_type");
  if (from == nullptr || amount_text == nullptr || type == nullptr) {
    return Status::Error("lock gov tokens failed, account, amount or lock_type is nil");
  }
  if (!IsLockType(*type))
    return Status::Error("lock gov tokens failed, lock_type invalid: " + *type);
  auto b = BalanceOf(k, *from);
  if (!b.ok()) return Status::Error("lock gov tokens failed, query account balance error");
  auto amount = utils::PlainDecimal(*amount_text);
  if (!amount) return Status::Error("lock gov tokens failed, amount invalid: " + *amount_text);
  // A reference into the record, so the addition below reaches PutBalance. Only this type's lock
  // counts against the total: 100 held with 60 ordinary can still take 70 vdpos, but not 41 more
  // ordinary.
  BigInt& locked = b->locked_balances[*type];
  if (b->total_balance - locked < *amount) {
    return Status::Error("lock gov tokens failed, account available balance insufficient");
  }
  locked += *amount;
  if (Status st = PutBalance(k, *from, *b); !st.ok()) {
    return Status::Error("lock gov tokens failed, update account balance error: " + st.message());
  }
  Charge(k, TransferFee());
  return utils::Success();
}

Result<Response> KernMethod::UnLockGovernTokens(KContext& k) const {
  if (!IsLocker(k.Caller())) {
    return Status::Error("caller " + k.Caller() + " no authority to UnLockGovernTokens");
  }
  const std::string* from = Arg(k, "from");
  const std::string* amount_text = Arg(k, "amount");
  const std::string* type = Arg(k, "lock_type");
  if (from == nullptr || amount_text == nullptr || type == nullptr) {
    return Status::Error("unlock gov tokens failed, account, amount or lock_type is nil");
  }
  auto b = BalanceOf(k, *from);
  if (!b.ok()) return Status::Error("unlock gov tokens failed, query account balance error");
  auto amount = utils::PlainDecimal(*amount_text);
  if (!amount) return Status::Error("unlock gov tokens failed, amount invalid: " + *amount_text);
  // Has to precede the map lookup, which would add an entry for an unknown type.
  if (!IsLockType(*type)) {
    return Status::Error("unlock gov tokens failed, lock_type invalid: " + *type);
  }
  BigInt& locked = b->locked_balances[*type];
  // Keeps a lock from falling below zero; releasing exactly the locked amount leaves 0.
  if (locked < *amount) {
    return Status::Error("unlock gov tokens failed, amount exceeds the locked balance");
  }
  locked -= *amount;
  if (Status st = PutBalance(k, *from, *b); !st.ok()) {
    return Status::Error("unlock gov tokens failed, update account balance error: " + st.message());
  }
  Charge(k, TransferFee());
  return utils::Success();
}

Result<Response> KernMethod::QueryAccountGovernTokens(KContext& k) const {
  const std::string* account = Arg(k, "account");
  // A missing argument is looked up as an empty account name instead of getting an error of its
  // own.
  auto b = BalanceOf(k, account == nullptr ? std::string_view() : std::string_view(*account));
  if (!b.ok()) {
    return Status::Error("query account gov tokens balance failed, query account balance error:" +
                         b.status().message());
  }
  return utils::Success(utils::EncodeBalance(*b));
}

Result<Response> KernMethod::TotalSupply(KContext& k) const {
  // Before Init the key is absent and the read error is passed on unchanged.
  QC_ASSIGN_OR_RETURN(std::string stored, k.Get(kBucket, kTotalSupplyKey));
  auto supply = utils::PlainDecimal(stored);
  if (!supply) return Status::Error("query total supply failed, stored value invalid");
  return utils::Success(supply->ToDecimal());
}

void Register(contract::KernRegistry& reg, std::shared_ptr<const KernMethod> m) {
  // Each lambda copies the shared_ptr, so the object lives as long as the registry keeps one of
  // them.
  reg.RegisterKernMethod(kContract, "Init", [m](KContext& k) { return m->InitGovernTokens(k); });
  reg.RegisterKernMethod(kContract, "Transfer",
                         [m](KContext& k) { return m->TransferGovernTokens(k); });
  reg.RegisterKernMethod(kContract, "Lock", [m](KContext& k) { return m->LockGovernTokens(k); });
  reg.RegisterKernMethod(kContract, "UnLock",
                         [m](KContext& k) { return m->UnLockGovernTokens(k); });
  reg.RegisterKernMethod(kContract, "Query",
                         [m](KContext& k) { return m->QueryAccountGovernTokens(k); });
  reg.RegisterKernMethod(kContract, "TotalSupply", [m](KContext& k) { return m->TotalSupply(k); });
}

}  // namespace qchain::proposal::govern_token
