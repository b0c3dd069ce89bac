// The machine's account-state and block hosts over one call's state view: contract code in
// bucket "contract" under the name followed by ".code", storage words in the bucket named after
// the contract, value moved with the sandbox's Transfer. Used by one call on one thread.
#pragma once

#include <string>

#include "bcs/contract/evm/vm/vm.h"
#include "kernel/contract/bridge/bridge.h"

namespace qchain::evm {

class StateManager : public StateHost {
 public:
  explicit StateManager(contract::bridge::Context* ctx) : ctx_(ctx) {}
  bool GetAccount(const Address& address, Account* out) override;
  std::string GetStorage(const Address& address, const Word& key) override;
  Status SetStorage(const Address& address, const Word& key, const Word& value) override;
  Status UpdateAccount(const Account& account) override { return Status::OK(); }
  Status RemoveAccount(const Address& address) override { return Status::OK(); }
  // Only value leaving a contract (a contract-name address) moves here.
  Status Transfer(const Address& from, const Address& to, const uint256& amount) override;

 private:
  contract::bridge::Context* ctx_;
};

// Height 0, time 0 and no block hashes.
class BlockStateManager : public BlockHost {
 public:
  explicit BlockStateManager(contract::bridge::Context* ctx) : ctx_(ctx) {}
  uint64_t LastBlockHeight() override { return 0; }
  int64_t LastBlockTime() override { return 0; }
  std::string BlockHash(uint64_t) override { return {}; }

 private:
  [[maybe_unused]] contract::bridge::Context* ctx_;
};

}  // namespace qchain::evm
