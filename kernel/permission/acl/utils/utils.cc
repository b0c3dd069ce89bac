/*
 * Tells account names from addresses, builds account names and the composite keys of the ACL
 * buckets, and splits AK URIs. The functions keep no state. The index keys and their scan prefix
 * go through the same Join, so their separators cannot drift apart.
 */
#include "kernel/permission/acl/utils/utils.h"

namespace qchain::acl {

int IsAccount(std::string_view name) {
  if (name.empty()) return -1;
  if (name.size() < 2 || name.substr(0, 2) != kAccountPrefix) return 0;
  // Without an '@' the whole name is the head. The name starts with "QV", so an '@' sits at index
  // 2 or later and substr(2) stays in range.
  std::string_view head = name.substr(0, name.find(kAccountChainSeparator));
  return ValidRawAccount(head.substr(2)).ok() ? 1 : 0;
}

Status ValidRawAccount(std::string_view number) {
  if (number.empty()) return kErrAccountNameEmpty;
  // Length is tested before content, so a short number with letters in it reports its length.
  if (number.size() != kAccountNumberLength) {
    return Status::Coded(kErrAccountNameLength,
                         "invoke NewAccount failed, account name length expect " +
                             std::to_string(kAccountNumberLength) +
                             ", actual: " + std::to_string(number.size()));
  }
  for (char c : number) {
    if (c < '0' || c > '9') {
      return Status::Coded(kErrAccountNameDigits,
                           "invoke NewAccount failed, account name expect continuous " +
                               std::to_string(kAccountNumberLength) + " number");
    }
  }
  return Status::OK();
}

std::string MakeAccountName(std::string_view number, std::string_view chain) {
  std::string out(kAccountPrefix);
  out.append(number);
  out.push_back(kAccountChainSeparator);
  out.append(chain);
  return out;
}

namespace {
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back(kKeySeparator);
  out.append(b);
  return out;
}
}  // namespace

std::string MakeContractMethodKey(std::string_view contract, std::string_view method) {
  return Join(contract, method);
}

std::string MakeAK2AccountKey(std::string_view name, std::string_view account) {
  return Join(name, account);
}

std::string AK2AccountPrefix(std::string_view name) { return Join(name, ""); }

std::vector<std::string> SplitAKURI(std::string_view uri) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = uri.find('/', start);
    if (pos == std::string_view::npos) {
      // The rest after the last slash is added even when empty, so the result has at least one
      // element.
      out.emplace_back(uri.substr(start));
      return out;
    }
    out.emplace_back(uri.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace qchain::acl
