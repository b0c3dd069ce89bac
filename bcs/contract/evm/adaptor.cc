/*
 * Connects the EVM's account, storage and value operations to the state view of one contract call.
 * The methods first resolve the 20-byte address to a name and then use that name as a bucket, key
 * or transfer party.
 */
#include "bcs/contract/evm/adaptor.h"

#include "bcs/contract/evm/address.h"
#include "lib/bigint/bigint.h"

namespace qchain::evm {

namespace bridge = contract::bridge;

// Addresses that are not contract names succeed with empty code. A contract whose code cannot be
// read returns false, with the other fields of out already overwritten.
bool StateManager::GetAccount(const Address& address, Account* out) {
  auto kind = DetermineEVMAddress(address);
  if (!kind.ok()) return false;
  out->address = address;
  out->code.clear();
  out->nonce = 0;
  if (kind->second == kKindContractName) {
    Result<std::string> code = ctx_->state->Get("contract", kind->first + ".code");
    if (!code.ok()) return false;
    out->code = std::move(*code);
  }
  return true;
}

std::string StateManager::GetStorage(const Address& address, const Word& key) {
  Result<std::string> name = DetermineContractNameFromEVM(address);
  if (!name.ok()) return {};
  Result<std::string> v = ctx_->state->Get(*name, {reinterpret_cast<const char*>(key.data()), 32});
  // A failed read yields a zero word, the EVM's value for an unset slot; a non-contract address
  // yields an empty string instead.
  if (!v.ok()) return std::string(32, '\0');
  return std::move(*v);
}

Status StateManager::SetStorage(const Address& address, const Word& key, const Word& value) {
  QC_ASSIGN_OR_RETURN(std::string name, DetermineContractNameFromEVM(address));
  return ctx_->state->Put(name, {reinterpret_cast<const char*>(key.data()), 32},
                          {reinterpret_cast<const char*>(value.data()), 32});
}

Status StateManager::Transfer(const Address& from, const Address& to, const uint256& amount) {
  QC_ASSIGN_OR_RETURN(auto src, DetermineEVMAddress(from));
  if (src.second != kKindContractName) return Status::OK();
  QC_ASSIGN_OR_RETURN(auto dst, DetermineEVMAddress(to));
  std::string dest = dst.first;
  // The EVM form keeps only the account's 16 middle characters, so prefix and chain suffix are put
  // back.
  if (dst.second == kKindContractAccount) dest = "QV" + dst.first + "@" + ctx_->chain_name;
  return ctx_->state->Transfer(src.first, dest, bigint::BigInt::FromBytes(amount.ToBytes32()));
}

}  // namespace qchain::evm
