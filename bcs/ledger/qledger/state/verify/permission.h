// Whether the right parties signed a transaction and hold the permissions its effects need:
// initiator and auth_require signatures (one per signer, or one multi-signature envelope),
// UTXO inputs, contract-method ACLs and writes to the ACL buckets.
//
// Only addresses whose key a signature proved enter the verified set: a plain or "ECDSA"
// signature proves its one key, a "MultiSig" envelope every listed key, a ring signature none.
// Every ACL evaluated for a transaction counts an address only when it is in that set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/logs/logs.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrInvalidSignatureParam{"invalid signature param"};
inline constexpr ErrorCode kErrSignatureNotValid{"signature does not verify"};
inline constexpr ErrorCode kErrAccountPermission{"account permission check failed"};
inline constexpr ErrorCode kErrQovarKeyCount{
    "QovarSign: number of address and public key not match"};
inline constexpr ErrorCode kErrQovarInvalidKey{"QovarSign: found invalid public key"};
inline constexpr ErrorCode kErrQovarAddressKey{"QovarSign: address and public key not match"};
inline constexpr ErrorCode kErrQovarVerify{"QovarSign: signature verify failed"};
inline constexpr ErrorCode kErrInvalidRawKey{"invalid raw key"};
inline constexpr ErrorCode kErrAccountNameEmpty{"account name is empty"};
inline constexpr ErrorCode kErrPureDataNilOrUnconfirmed{"pure data is nil or unconfirmed"};
inline constexpr ErrorCode kErrContractAccountUnconfirmed{"contract for account not confirmed"};
inline constexpr ErrorCode kErrContractNotFound{"contract not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrVerifyOwnerPermission{"verify contract owner permission failed"};
inline constexpr ErrorCode kErrAclManagerNil{"acl manager is nil"};

using VerifiedSet = std::unordered_set<std::string>;

// What the checks read of the state.
class PermissionStateReader {
 public:
  virtual ~PermissionStateReader() = default;
  // The inputs the transaction's contract calls spent, as its write set carries them.
  virtual Result<std::vector<protos::TxInput>> ParseContractUtxoInputs(
      const qldgpb::Transaction& tx) = 0;
  struct ValueStatus {
    std::optional<std::string> value;  // none when the key has no value record
    bool confirmed = false;            // the writing transaction is in the ledger
  };
  virtual Result<ValueStatus> GetWithTxStatus(std::string_view bucket, std::string_view key) = 0;
};

// Stateless between calls; safe for concurrent use when its collaborators are.
class PermissionVerifier {
 public:
  // `acl` may be null until the chain attaches its ACL manager; `log` may be null.
  PermissionVerifier(std::shared_ptr<crypto::base::CryptoClient> crypt, acl::AclManager* acl,
                     PermissionStateReader* state, std::shared_ptr<logs::Logger> log);

  void SetAclManager(acl::AclManager* acl) { acl_ = acl; }

  // The checks in the order verification runs them, each reporting its own reason.
  Result<VerifiedSet> VerifySignatures(const qldgpb::Transaction& tx, std::string_view digest);
  Result<VerifiedSet> VerifyQovarSign(const qldgpb::Transaction& tx, std::string_view digest);
  // Verifies now (acl::PreverifySign) the signatures of `tx` over `digest` that
  // VerifySignatures will verify, so that it finds them passed: the initiator's (the first of
  // an address, each of an account's) and those of its auth_require entries. Reads nothing of
  // the state and decides nothing; a multi-signature envelope is left to VerifySignatures.
  static void PreverifySignatures(const qldgpb::Transaction& tx, std::string_view digest);
  static std::vector<std::string> RemoveDuplicateUser(std::string_view initiator,
                                                      const std::vector<std::string>& auth_require);
  // Adds every account it finds satisfied to `verified`.
  Result<bool> VerifyUTXOPermission(const qldgpb::Transaction& tx, VerifiedSet* verified);
  // With `verified`, an address counts only when its signature is in it.
  Result<bool> VerifyContractMethods(const qldgpb::Transaction& tx,
                                     const std::vector<std::string>& users,
                                     const VerifiedSet* verified = nullptr);
  Result<bool> VerifyRWSetPermission(const qldgpb::Transaction& tx, VerifiedSet* verified);
  Result<bool> VerifyContractOwnerPermission(std::string_view contract,
                                             const qldgpb::Transaction& tx, VerifiedSet* verified);

  // Signatures, users, UTXO inputs and contract methods with verification's fixed errors
  // (kErrInvalidSignature, kErrACLNotEnough), each inner reason in a warning line. The
  // transfer-amount check comes next, then CheckWritePermission.
  Result<VerifiedSet> CheckSignersAndPermissions(const qldgpb::Transaction& tx,
                                                 std::string_view digest);
  Status CheckWritePermission(const qldgpb::Transaction& tx, VerifiedSet* verified);

  // For contracts, through the chain engine.
  Result<bool> VerifyContractPermission(std::string_view initiator,
                                        const std::vector<std::string>& auth_require,
                                        std::string_view contract, std::string_view method);
  Status VerifyContractOwnerPermission(std::string_view contract,
                                       const std::vector<std::string>& auth_require);
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view account);
  Result<std::optional<protos::Acl>> QueryAccountACL(std::string_view account);

 private:
  template <typename... A>
  void Warn(const char* msg, A&&... kv) {
    if (log_) log_->Warn(msg, std::forward<A>(kv)...);
  }

  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  acl::AclManager* acl_;
  PermissionStateReader* state_;
  std::shared_ptr<logs::Logger> log_;
};

// The AK of an auth_require entry: the part after its last "/".
std::string_view AKOf(std::string_view entry);

}  // namespace qchain::state
