// Account names, ACL bucket keys and the reader of ACL records that permission checks use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"
#include "protos/permission.pb.h"

namespace qchain::acl {

inline constexpr ErrorCode kErrAccountNameEmpty{"invoke NewAccount failed, account name is empty"};
// Carry formatted texts: "... expect 16, actual: N" and "... expect continuous 16 number".
inline constexpr ErrorCode kErrAccountNameLength{
    "invoke NewAccount failed, account name length expect %d, actual: %d"};
inline constexpr ErrorCode kErrAccountNameDigits{
    "invoke NewAccount failed, account name expect continuous %d number"};

inline constexpr char kAccountPrefix[] = "QV";
inline constexpr size_t kAccountNumberLength = 16;
inline constexpr char kAccountChainSeparator = '@';
// Separates the parts of the composite keys of the ACL buckets.
inline constexpr char kKeySeparator = 0x01;

inline constexpr char kAccountBucket[] = "QVAccount";
inline constexpr char kContractBucket[] = "QVContract";
inline constexpr char kAK2AccountBucket[] = "QVAK2Account";
inline constexpr char kContract2AccountBucket[] = "QVContract2Account";

// -1 for the empty name, 1 for "QV" + 16 digits (optionally followed by "@" and any chain
// name), 0 for every other name (an address).
int IsAccount(std::string_view name);
// The account number must be exactly 16 ASCII decimal digits.
Status ValidRawAccount(std::string_view number);
// "QV" + number + "@" + chain name.
std::string MakeAccountName(std::string_view number, std::string_view chain);
// Key of a method's ACL in "QVContract": contract, 0x01, method.
std::string MakeContractMethodKey(std::string_view contract, std::string_view method);
// Key of the index entry in "QVAK2Account": name, 0x01, account.
std::string MakeAK2AccountKey(std::string_view name, std::string_view account);
// Prefix of the index entries of one name. It ends with the separator so that a scan never
// reaches the entries of a longer name that starts with this one.
std::string AK2AccountPrefix(std::string_view name);

// Reads ACL records as of the state's latest block. Names without a record give no ACL and no
// error. Implementations are safe for concurrent use.
class AclManager {
 public:
  virtual ~AclManager() = default;
  virtual Result<std::optional<protos::Acl>> GetAccountACL(std::string_view account) = 0;
  // The names an account's ACL holds (weights of rule 1, sets of rule 2).
  virtual Result<std::vector<std::string>> GetAccountAddresses(std::string_view account) = 0;
  virtual Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view contract,
                                                                  std::string_view method) = 0;
};

// The elements of an AK URI split at every "/", empty ones kept.
std::vector<std::string> SplitAKURI(std::string_view uri);

}  // namespace qchain::acl
