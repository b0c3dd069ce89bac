/*
 * Decides whether a transaction's signers may do what it asks. CheckSignersAndPermissions first
 * proves the signatures, which yields the set of verified names, then checks the owners of the
 * spent inputs and the ACLs of the called contract methods. CheckWritePermission takes the same
 * set later and checks the accounts and contracts that the transaction writes. The set grows as
 * accounts pass, so a name proved in one step is not checked again in the next. Inner checks
 * report either an error or false, and the two entry points turn both into one fixed error,
 * leaving the cause to the log.
 */
#include "bcs/ledger/qledger/state/verify/permission.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "bcs/ledger/qledger/state/verify/errors.h"
#include "kernel/permission/acl/rule/rule.h"
#include "kernel/permission/acl/utils/sign.h"
#include "lib/utils/hex.h"

namespace qchain::state {
namespace {

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// from_addr, "_", ref_txid in hex, "_", ref_offset.
std::string InputKey(const protos::TxInput& in) {
  // Neither the hexadecimal id nor the decimal offset contains "_", so two inputs share a key only
  // when all three fields agree, even if an address contains "_".
  return in.from_addr() + "_" + utils::HexEncode(in.ref_txid()) + "_" +
         std::to_string(in.ref_offset());
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += list[i];
  }
  return out;
}

// A check's outcome as an error: its own error, or `not_ok` when it simply did not pass.
Status AsError(const Result<bool>& r, const ErrorCode& not_ok) {
  if (!r.ok()) return r.status();
  return *r ? Status::OK() : Status(not_ok);
}

}  // namespace

// Examples: "acct/addr" gives "addr", and an entry without a slash comes back whole. The result
// points into `entry`, so it must not outlive that text.
std::string_view AKOf(std::string_view entry) {
  size_t slash = entry.rfind('/');
  return slash == std::string_view::npos ? entry : entry.substr(slash + 1);
}

// `acl` and `state` are kept as plain pointers and must stay alive as long as the verifier is
// used. A null `acl` is reported as an error by GetAccountAddresses and QueryAccountACL.
PermissionVerifier::PermissionVerifier(std::shared_ptr<crypto::base::CryptoClient> crypt,
                                       acl::AclManager* acl, PermissionStateReader* state,
                                       std::shared_ptr<logs::Logger> log)
    : crypt_(std::move(crypt)), acl_(acl), state_(state), log_(std::move(log)) {}

// Walks the signatures that VerifySignatures is going to check and drops each result, so it
// decides nothing: the verdict still comes from VerifySignatures. Transactions with an envelope
// are skipped because their separate signatures are not read, and those with missing or unpaired
// signatures because they are refused there anyway.
void PermissionVerifier::PreverifySignatures(const qldgpb::Transaction& tx,
                                             std::string_view digest) {
  if (tx.has_qovar_sign() || tx.initiator_signs().empty() ||
      tx.auth_require_signs_size() != tx.auth_require_size()) {
    return;
  }
  const bool address = acl::IsAccount(tx.initiator()) == 0;
  // Mirrors VerifySignatures, which reads only the first signature of an address but every
  // signature of an account.
  const int initiators = address ? 1 : tx.initiator_signs_size();
  for (int i = 0; i < initiators; ++i) (void)acl::PreverifySign(tx.initiator_signs(i), digest);
  for (int i = 0; i < tx.auth_require_size(); ++i) {
    // An address's own entry is taken as proved by its initiator signature.
    if (address && AKOf(tx.auth_require(i)) == tx.initiator()) continue;
    (void)acl::PreverifySign(tx.auth_require_signs(i), digest);
  }
}

// Returns the names proved by signature; later checks take membership in this set as proof. The
// first signature that fails ends the whole check with an error, so a partly filled set is never
// returned.
Result<VerifiedSet> PermissionVerifier::VerifySignatures(const qldgpb::Transaction& tx,
                                                         std::string_view digest) {
  // An envelope replaces the separate signatures: when it is present they are not looked at.
  if (tx.has_qovar_sign()) return VerifyQovarSign(tx, digest);
  // Equal counts keep the index `i` valid for both lists in the loops below. Example: two
  // auth_require entries with one signature are refused here.
  if (tx.initiator_signs().empty() || tx.auth_require_signs_size() != tx.auth_require_size()) {
    return kErrInvalidSignatureParam;
  }
  VerifiedSet verified;
  const std::string& initiator = tx.initiator();
  switch (acl::IsAccount(initiator)) {
    case -1:
      Warn("verifySignatures failed, invalid address", "address", initiator);
      return kErrInvalidSignature;
    case 0: {
      // An address: its first signature alone decides.
      Status st = AsError(acl::IdentifyAK(initiator, &tx.initiator_signs(0), digest),
                          kErrSignatureNotValid);
      if (!st.ok()) {
        Warn("verifySignatures failed", "address", initiator, "error", st);
        return st;
      }
      verified.insert(initiator);
      break;
    }
    default: {
      // An account: every signature must verify, then together they must satisfy its ACL.
      std::vector<std::string> ak_uris;
      for (const protos::SignatureInfo& sign : tx.initiator_signs()) {
        // The lambda gathers the early returns of three steps into one result, so a failure is
        // logged in one place. The address is derived from the key in the signature's own record,
        // and the signature is then checked against that address.
        Result<std::string> addr = [&]() -> Result<std::string> {
          QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key,
                              crypt_->GetEcdsaPublicKeyFromJsonStr(sign.publickey()));
          QC_ASSIGN_OR_RETURN(std::string a, crypt_->GetAddressFromPublicKey(key));
          QC_RETURN_IF_ERROR(AsError(acl::IdentifyAK(a, &sign, digest), kErrSignatureNotValid));
          return a;
        }();
        if (!addr.ok()) {
          Warn("verifySignatures failed", "address", initiator, "error", addr.status());
          return addr.status();
        }
        verified.insert(*addr);
        // The ACL check gets signers as "account/address", the form whose last part AKOf cuts out.
        ak_uris.push_back(initiator + "/" + *addr);
      }
      // The signers are proved by now; this asks whether together they carry enough weight under
      // the account's ACL.
      Status st =
          AsError(acl::IdentifyAccount(acl_, initiator, ak_uris, &verified), kErrAccountPermission);
      if (!st.ok()) {
        Warn("verifySignatures initiator permission check failed", "account", initiator, "error",
             st);
        return st;
      }
      break;
    }
  }
  for (int i = 0; i < tx.auth_require_size(); ++i) {
    std::string ak(AKOf(tx.auth_require(i)));
    // An address proved earlier, as initiator, as a signer of the account or by a previous entry,
    // is not verified again. Example: with initiator A, the entry "acct/A" is skipped here.
    if (verified.count(ak)) continue;
    Status st =
        AsError(acl::IdentifyAK(ak, &tx.auth_require_signs(i), digest), kErrSignatureNotValid);
    if (!st.ok()) {
      Warn("verifySignatures failed", "address", ak, "error", st);
      return st;
    }
    verified.insert(std::move(ak));
  }
  return verified;
}

// Checks one envelope signature for all signers. The envelope's keys have no names beside them:
// key i belongs to the i-th distinct address, counting the initiator first and then auth_require
// in order.
Result<VerifiedSet> PermissionVerifier::VerifyQovarSign(const qldgpb::Transaction& tx,
                                                        std::string_view digest) {
  std::vector<std::string> addresses;
  auto add = [&](std::string_view a) {
    // Keeps the order of first appearance, which the pairing with the keys relies on. Example:
    // initiator A with "acct/A" and "acct/B" gives A, B, so the envelope must hold two keys, A's
    // first. A sorted or hashed set would break the pairing.
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
      addresses.emplace_back(a);
    }
  };
  add(tx.initiator());
  for (const std::string& entry : tx.auth_require()) add(AKOf(entry));

  const qldgpb::QovarSignature& env = tx.qovar_sign();
  // Also keeps `keys[i]` in range in the address loop below.
  if (static_cast<size_t>(env.public_keys_size()) != addresses.size()) return kErrQovarKeyCount;
  std::vector<crypto::base::PublicKey> keys;
  keys.reserve(addresses.size());
  for (const std::string& text : env.public_keys()) {
    Result<crypto::base::PublicKey> key = crypt_->GetEcdsaPublicKeyFromJsonStr(text);
    if (!key.ok()) return kErrQovarInvalidKey;
    keys.push_back(*std::move(key));
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Ties each key to its address before the signature is checked. Without this step a valid
    // signature by unrelated keys would say nothing about the listed addresses.
    if (!crypt_->VerifyAddressUsingPublicKey(addresses[i], keys[i]).ok) {
      Warn("QovarSign: address and public key not match", "addr", addresses[i], "pubkey",
           env.public_keys(static_cast<int>(i)));
      return kErrQovarAddressKey;
    }
  }
  // Each listed address must be one the envelope proves; a ring signature proves none.
  Result<std::vector<std::string>> proven =
      crypt_->GetAddressesProvenByQovarSignature(keys, env.signature(), digest);
  if (!proven.ok()) {
    Warn("QovarSign: signature verify failed", "error", proven.status());
    return kErrQovarVerify;
  }
  VerifiedSet verified;
  for (const std::string& a : addresses) {
    // Searched by value, so the order in which the proven addresses come back does not matter.
    if (std::find(proven->begin(), proven->end(), a) == proven->end()) {
      Warn("QovarSign: signature verify failed", "error", "address not proven: " + a);
      return kErrQovarVerify;
    }
    verified.insert(a);
  }
  return verified;
}

// Builds the user list for contract method checks. Entries are compared as whole text: initiator A
// with "A", "acct/A", "acct/A" gives "A", "acct/A". An account initiator is not added, so only the
// auth_require entries speak for it.
std::vector<std::string> PermissionVerifier::RemoveDuplicateUser(
    std::string_view initiator, const std::vector<std::string>& auth_require) {
  std::vector<std::string> users;
  std::unordered_set<std::string> seen;
  if (acl::IsAccount(initiator) == 0) {
    users.emplace_back(initiator);
    seen.emplace(initiator);
  }
  for (const std::string& entry : auth_require) {
    // `insert` reports true only for a text not seen before, so the first of equal entries stays,
    // in its original order.
    if (seen.insert(entry).second) users.push_back(entry);
  }
  return users;
}

// An input passes in one of three ways: the contract spent it, its owner is already verified, or
// its owner is an account whose ACL the auth_require entries satisfy. Refusals come back as
// errors, not as false.
Result<bool> PermissionVerifier::VerifyUTXOPermission(const qldgpb::Transaction& tx,
                                                      VerifiedSet* verified) {
  Result<std::vector<protos::TxInput>> contract_inputs = state_->ParseContractUtxoInputs(tx);
  if (!contract_inputs.ok()) {
    Warn("verifyUTXOPermission error, parseContractUtxo ");
    return kErrParseContractUtxos;
  }
  std::unordered_set<std::string> spent_by_contract;
  // Inputs spent by the contract are collected first, because the loop below asks no signature of
  // their owners.
  for (const protos::TxInput& in : *contract_inputs) spent_by_contract.insert(InputKey(in));

  // Made when an account's input first needs it.
  std::optional<std::vector<std::string>> auth_require;
  for (const protos::TxInput& in : tx.tx_inputs()) {
    // The emptiness test saves building a key text for each input when no contract spent anything.
    if (!spent_by_contract.empty() && spent_by_contract.count(InputKey(in))) continue;
    const std::string& name = in.from_addr();
    // The only way through for an address: one that is not in the set by now fails below, since no
    // ACL could speak for it.
    if (verified->count(name)) continue;
    switch (acl::IsAccount(name)) {
      case -1:
        Warn("verifyUTXOPermission error, Invalid account/address name", "name", name);
        return kErrInvalidAccount;
      case 0:
        Warn("verifyUTXOPermission error, address has no signature", "address", name);
        return kErrInvalidSignature;
      default: {
        // Queried before the ACL check so that an account without an ACL is told apart from one
        // whose signers fall short.
        Result<std::optional<protos::Acl>> acl = QueryAccountACL(name);
        if (!acl.ok() || !acl->has_value()) {
          Warn("verifyUTXOPermission error, account might not exist", "account", name, "error",
               acl.ok() ? Status::Error("no ACL") : acl.status());
          return kErrInvalidAccount;
        }
        // Copied at most once per transaction, however many accounts own inputs, and not at all
        // when addresses own them.
        if (!auth_require) auth_require = ToVector(tx.auth_require());
        Result<bool> ok = acl::IdentifyAccount(acl_, name, *auth_require, verified);
        if (!ok.ok() || !*ok) {
          Warn("verifyUTXOPermission error, failed to IdentifyAccount", "error",
               AsError(ok, kErrAccountPermission));
          return kErrACLNotEnough;
        }
        // Further inputs of this account now pass at the top of the loop, and the later steps that
        // get the same set skip it too.
        verified->insert(name);
      }
    }
  }
  return true;
}

// With no contract requests the loop does not run and the result is true, so `users` may then be
// empty.
Result<bool> PermissionVerifier::VerifyContractMethods(const qldgpb::Transaction& tx,
                                                       const std::vector<std::string>& users,
                                                       const VerifiedSet* verified) {
  for (const protos::InvokeRequest& req : tx.contract_requests()) {
    Result<bool> ok =
        acl::CheckContractMethodPerm(acl_, users, req.contract_name(), req.method_name(), verified);
    // A failed lookup and a plain refusal give the same error to the caller; only the log keeps
    // them apart.
    if (!ok.ok() || !*ok) {
      Warn("verify contract method ACL failed ", "contract", req.contract_name(), "method",
           req.method_name(), "error", AsError(ok, kErrACLNotEnough));
      return kErrACLNotEnough;
    }
  }
  return true;
}

// Checks writes in three buckets, each naming the account to ask in its own way: the account
// bucket by its key, the contract bucket through the contract's owner, the contract-to-account
// bucket by its value. Writes in other buckets pass over this check.
Result<bool> PermissionVerifier::VerifyRWSetPermission(const qldgpb::Transaction& tx,
                                                       VerifiedSet* verified) {
  if (tx.contract_requests().empty()) return true;
  const std::vector<std::string> auth_require = ToVector(tx.auth_require());
  const std::string auth_text = Join(auth_require);
  for (const protos::TxOutputExt& w : tx.tx_outputs_ext()) {
    if (w.bucket() == acl::kAccountBucket) {
      const std::string& account = w.key();
      if (verified->count(account)) continue;
      Result<bool> ok = acl::IdentifyAccount(acl_, account, auth_require, verified);
      if (!ok.ok() || !*ok) {
        Warn("verifyRWSetPermission check account bucket failed", "account", account,
             "AuthRequire ", auth_text, "error", AsError(ok, kErrACLNotEnough));
        // May carry an error or a plain false, so the caller has to test both, as
        // CheckWritePermission does.
        return ok;
      }
      verified->insert(account);
    } else if (w.bucket() == acl::kContractBucket) {
      // The contract's name is the part before the first separator. A key without one names no
      // contract to look up and is refused.
      size_t sep = w.key().find(acl::kKeySeparator);
      if (sep == std::string::npos) return kErrInvalidRawKey;
      std::string contract = w.key().substr(0, sep);
      Result<bool> ok = VerifyContractOwnerPermission(contract, tx, verified);
      if (!ok.ok() || !*ok) {
        Warn("verifyRWSetPermission check contract bucket failed", "contract", contract,
             "AuthRequire ", auth_text, "error", AsError(ok, kErrACLNotEnough));
        return ok;
      }
    } else if (w.bucket() == acl::kContract2AccountBucket) {
      // Here the owner stands in the value, so an empty value leaves no account to check.
      if (w.value().empty()) return kErrAccountNameEmpty;
      const std::string& account = w.value();
      if (verified->count(account)) continue;
      Result<bool> ok = acl::IdentifyAccount(acl_, account, auth_require, verified);
      if (!ok.ok() || !*ok) {
        Warn("verifyRWSetPermission check contract2account bucket failed", "account", account,
             "AuthRequire ", auth_text, "error", AsError(ok, kErrACLNotEnough));
        return ok;
      }
      verified->insert(account);
    }
  }
  return true;
}

// Asks the ACL of the account that owns the contract. An error means the owner could not be
// established or checked; false means the signers do not satisfy its ACL.
Result<bool> PermissionVerifier::VerifyContractOwnerPermission(std::string_view contract,
                                                               const qldgpb::Transaction& tx,
                                                               VerifiedSet* verified) {
  QC_ASSIGN_OR_RETURN(PermissionStateReader::ValueStatus owner,
                      state_->GetWithTxStatus(acl::kContract2AccountBucket, contract));
  // Must come before the owner is read below: `value` is empty when no owner is recorded. An owner
  // that is not confirmed yet does not count either.
  if (!owner.value || !owner.confirmed) return kErrPureDataNilOrUnconfirmed;
  if (verified->count(*owner.value)) return true;
  QC_ASSIGN_OR_RETURN(
      bool ok, acl::IdentifyAccount(acl_, *owner.value, ToVector(tx.auth_require()), verified));
  if (!ok) return false;
  // Example: three writes to one contract cost three owner lookups but only one ACL check.
  verified->insert(*owner.value);
  return true;
}

// The steps depend on their order: the signatures yield the set that the other two read, and
// accounts proved by the input check are in it when the contract methods are checked. The returned
// set is meant for CheckWritePermission.
Result<VerifiedSet> PermissionVerifier::CheckSignersAndPermissions(const qldgpb::Transaction& tx,
                                                                   std::string_view digest) {
  Result<VerifiedSet> verified = VerifySignatures(tx, digest);
  if (!verified.ok()) {
    Warn("ImmediateVerifyTx: verifySignatures failed", "error", verified.status());
    // The specific cause, such as a wrong key count, goes only to the log; callers see this one
    // value.
    return kErrInvalidSignature;
  }
  // The users only the contract calls' checks read.
  std::vector<std::string> users;
  // Without contract calls nobody reads the list, so the copying is saved.
  if (!tx.contract_requests().empty()) {
    users = RemoveDuplicateUser(tx.initiator(), ToVector(tx.auth_require()));
  }
  Result<bool> ok = VerifyUTXOPermission(tx, &*verified);
  if (!ok.ok() || !*ok) {
    Warn("ImmediateVerifyTx: verifyUTXOPermission failed", "error", AsError(ok, kErrACLNotEnough));
    return kErrACLNotEnough;
  }
  ok = VerifyContractMethods(tx, users, &*verified);
  if (!ok.ok() || !*ok) {
    Warn("ImmediateVerifyTx: verifyContractPermission failed", "error",
         AsError(ok, kErrACLNotEnough));
    return kErrACLNotEnough;
  }
  return verified;
}

// Expects the set returned by CheckSignersAndPermissions for the same transaction, and adds the
// accounts that pass here.
Status PermissionVerifier::CheckWritePermission(const qldgpb::Transaction& tx,
                                                VerifiedSet* verified) {
  Result<bool> ok = VerifyRWSetPermission(tx, verified);
  if (!ok.ok() || !*ok) {
    Warn("ImmediateVerifyTx: verifyRWSetPermission failed", "error", AsError(ok, kErrACLNotEnough));
    return kErrACLNotEnough;
  }
  return Status::OK();
}

// Works on names alone, without a transaction: no signature is checked and no verified set is
// passed on, so the answer says only whether these users would satisfy the method's ACL.
Result<bool> PermissionVerifier::VerifyContractPermission(
    std::string_view initiator, const std::vector<std::string>& auth_require,
    std::string_view contract, std::string_view method) {
  return acl::CheckContractMethodPerm(acl_, RemoveDuplicateUser(initiator, auth_require), contract,
                                      method);
}

// The form for callers without a transaction. Unlike the overload above, it gives an unconfirmed
// owner, a missing owner and a refusal an error each.
Status PermissionVerifier::VerifyContractOwnerPermission(
    std::string_view contract, const std::vector<std::string>& auth_require) {
  QC_ASSIGN_OR_RETURN(PermissionStateReader::ValueStatus owner,
                      state_->GetWithTxStatus(acl::kContract2AccountBucket, contract));
  // Tested first, so an unconfirmed record is reported as such, whatever its value.
  if (!owner.confirmed) return kErrContractAccountUnconfirmed;
  if (!owner.value || owner.value->empty()) return kErrContractNotFound;
  QC_ASSIGN_OR_RETURN(bool ok, acl::IdentifyAccount(acl_, *owner.value, auth_require));
  return ok ? Status::OK() : Status(kErrVerifyOwnerPermission);
}

Result<std::vector<std::string>> PermissionVerifier::GetAccountAddresses(std::string_view account) {
  if (acl_ == nullptr) return kErrAclManagerNil;
  return acl_->GetAccountAddresses(account);
}

// Two levels of answer: the Result tells whether the query worked, the optional whether the
// account has an ACL. VerifyUTXOPermission has to test both before it goes on.
Result<std::optional<protos::Acl>> PermissionVerifier::QueryAccountACL(std::string_view account) {
  if (acl_ == nullptr) return kErrAclManagerNil;
  return acl_->GetAccountACL(account);
}

}  // namespace qchain::state
