// The mapping between the chain's names and 20-byte EVM addresses, shared with the client:
//   plain address      Base58 of version, 20-byte hash, checksum -> the 20 hash bytes   "qchain"
//   contract name      4 to 16 characters -> "1111", "-" * (16 - length), the name "contract-name"
//   contract account   "QV", 16 digits, "@", chain -> "1112" and the 16 digits "contract-account"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "bcs/contract/evm/vm/vm.h"
#include "lib/utils/status.h"

namespace qchain::evm {

inline constexpr ErrorCode kErrInvalidAddress{"is not a valid address"};
inline constexpr ErrorCode kErrAddressLength{"slice passed as address has a wrong length"};
inline constexpr ErrorCode kErrNotContractName{"not a valid contract name from evm"};
inline constexpr ErrorCode kErrNotContractAccount{"not a contract account"};

inline constexpr char kKindQchain[] = "qchain";
inline constexpr char kKindContractName[] = "contract-name";
inline constexpr char kKindContractAccount[] = "contract-account";

// The 20 bytes after the version byte of a Base58 address; "%s is not a valid address" when it
// decodes to 20 bytes or fewer. Neither the version nor the checksum is checked.
Result<Address> QchainToEVMAddress(std::string_view addr);
// Base58 of version 1, the 20 bytes and their checksum.
std::string EVMAddressToQchain(const Address& a);
Result<Address> ContractNameToEVMAddress(std::string_view contract_name);
std::string EVMAddressToContractName(const Address& a);
// "1112" and the 16 digits of a contract account; an error for anything else.
Result<Address> ContractAccountToEVMAddress(std::string_view contract_account);
bool DetermineContractAccount(std::string_view account);
Result<std::string> DetermineContractNameFromEVM(const Address& a);
// The chain-side text of an address and its kind label (a contract account gives its 16 digits).
Result<std::pair<std::string, std::string>> DetermineEVMAddress(const Address& a);
// The address of a chain-side name as 40 upper-case hex digits, and its kind label.
Result<std::pair<std::string, std::string>> DetermineQchainAddress(std::string_view name);

}  // namespace qchain::evm
