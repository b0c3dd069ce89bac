/*
 * Converts between the chain's names and 20-byte EVM addresses. Contract names and contract
 * accounts are embedded as text behind the tags "1111" and "1112", while other addresses carry the
 * 20 bytes inside their Base58 form. The way back chooses the kind by these tags, so both
 * directions must agree on them.
 */
#include "bcs/contract/evm/address.h"

#include <cstring>

#include "kernel/permission/acl/utils/utils.h"
#include "crypto/core/base58/base58.h"
#include "crypto/core/hash/hash.h"
#include "kernel/contract/contract.h"
#include "lib/utils/hex.h"

namespace qchain::evm {
namespace {

std::string_view Text(const Address& a) { return AsText(a); }

std::string UpperHex(std::string_view b) {
  std::string h = utils::HexEncode(b);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

}  // namespace

Result<Address> QchainToEVMAddress(std::string_view addr) {
  std::string raw = crypto::base58::Decode(addr);
  // At least 21 bytes are needed: the leading version byte, which is skipped, and the 20 that form
  // the address.
  if (raw.size() <= 20) {
    return Status::Coded(kErrInvalidAddress, std::string(addr) + " is not a valid address");
  }
  return AddressFromBytes(std::string_view(raw).substr(1, 20));
}

// Builds 25 bytes before Base58: version byte 1, the address, and the first 4 bytes of a double
// SHA-256 over both.
std::string EVMAddressToQchain(const Address& a) {
  std::string payload = std::string(1, '\x01') + std::string(Text(a));
  std::string sum = crypto::hash::DoubleSha256(payload).substr(0, 4);
  return crypto::base58::Encode(payload + sum);
}

// Pads on the left with dashes to 16 characters: "counter" becomes "1111---------counter". A name
// longer than 16 makes the text exceed 20 bytes and is refused.
Result<Address> ContractNameToEVMAddress(std::string_view contract_name) {
  std::string text = "1111";
  if (contract_name.size() < 16) text.append(16 - contract_name.size(), '-');
  text += contract_name;
  if (text.size() != 20) {
    return Status::Coded(kErrAddressLength, "slice passed as address '" + UpperHex(text) +
                                                "' has " + std::to_string(text.size()) +
                                                " bytes but should have 20 bytes");
  }
  return AddressFromBytes(text);
}

std::string EVMAddressToContractName(const Address& a) {
  std::string_view t = Text(a);
  // The last dash ends the padding, so a name is recovered whole only if it has no dash itself. A
  // 16-character name has no padding and starts right after the tag.
  size_t dash = t.rfind('-');
  if (dash != std::string_view::npos) return std::string(t.substr(dash + 1));
  return std::string(t.substr(4));
}

Result<Address> ContractAccountToEVMAddress(std::string_view contract_account) {
  if (acl::IsAccount(contract_account) != 1) {
    return Status::Error(kErrNotContractAccount, contract_account);
  }
  // Skips the two-character prefix and drops any "@" suffix, so the chain name is not recoverable
  // from the address.
  return AddressFromBytes("1112" + std::string(contract_account.substr(2, 16)));
}

bool DetermineContractAccount(std::string_view account) {
  return acl::IsAccount(account) == 1 && account.find('@') != std::string_view::npos;
}

Result<std::string> DetermineContractNameFromEVM(const Address& a) {
  if (!Text(a).starts_with("1111")) return Status(kErrNotContractName);
  return EVMAddressToContractName(a);
}

// Returns the name first and the kind second. A contract account comes back as its bare 16
// characters, without prefix or chain.
Result<std::pair<std::string, std::string>> DetermineEVMAddress(const Address& a) {
  std::string_view t = Text(a);
  if (t.starts_with("1112"))
    return std::pair<std::string, std::string>(std::string(t.substr(4)), kKindContractAccount);
  if (t.starts_with("1111"))
    return std::pair<std::string, std::string>(EVMAddressToContractName(a), kKindContractName);
  return std::pair<std::string, std::string>(EVMAddressToQchain(a), kKindQchain);
}

// Tries contract account, then valid contract name, and treats the rest as a Base58 address. The
// result is 40 upper-case hex digits without "0x", paired with the kind.
Result<std::pair<std::string, std::string>> DetermineQchainAddress(std::string_view name) {
  Result<Address> a = Status(kErrInvalidAddress);
  std::string kind;
  if (DetermineContractAccount(name)) {
    a = ContractAccountToEVMAddress(name);
    kind = kKindContractAccount;
  } else if (!contract::ValidContractName(name).ok()) {
    a = QchainToEVMAddress(name);
    kind = kKindQchain;
  } else {
    a = ContractNameToEVMAddress(name);
    kind = kKindContractName;
  }
  if (!a.ok()) return a.status();
  return std::pair<std::string, std::string>(UpperHex(Text(*a)), kind);
}

}  // namespace qchain::evm
