// An in-memory host for tests of the machine: accounts with code, storage words, transfers and
// logs recorded as they arrive.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bcs/contract/evm/vm/vm.h"

namespace qchain::evm::testing {

// Implements three host interfaces with public maps and vectors, so a test can seed code or
// storage directly and read back what a run handed over. None of the overrides reports an error.
class MemoryHost : public StateHost, public BlockHost, public EventSink {
 public:
  std::map<Address, std::string> code;
  std::map<std::pair<Address, Word>, Word> storage;
  struct Moved {
    Address from, to;
    uint256 amount;
  };
  std::vector<Moved> transfers;
  std::vector<evm::Log> logs;
  // Counts every SetStorage call, so a test can tell a word rewritten with the same value from one
  // left alone.
  int set_storage_calls = 0;
  uint64_t height = 0;
  int64_t time = 0;

  bool GetAccount(const Address& address, Account* out) override {
    out->address = address;
    // An address without code still counts as an existing account, with empty code.
    auto it = code.find(address);
    out->code = it == code.end() ? "" : it->second;
    return true;
  }
  std::string GetStorage(const Address& address, const Word& key) override {
    auto it = storage.find({address, key});
    // A word that was not set reads as 32 zero bytes, the full width of a stored word.
    if (it == storage.end()) return std::string(32, '\0');
    return std::string(reinterpret_cast<const char*>(it->second.data()), 32);
  }
  Status SetStorage(const Address& address, const Word& key, const Word& value) override {
    ++set_storage_calls;
    storage[{address, key}] = value;
    return Status::OK();
  }
  Status UpdateAccount(const Account&) override { return Status::OK(); }
  Status RemoveAccount(const Address&) override { return Status::OK(); }
  Status Transfer(const Address& from, const Address& to, const uint256& amount) override {
    transfers.push_back({from, to, amount});
    return Status::OK();
  }
  uint64_t LastBlockHeight() override { return height; }
  int64_t LastBlockTime() override { return time; }
  std::string BlockHash(uint64_t) override { return {}; }
  Status Log(const evm::Log& log) override {
    logs.push_back(log);
    return Status::OK();
  }

  uint256 Read(const Address& a, uint64_t key) {
    Word k;
    // Storage keys are big-endian, so key 1 sets only the last byte, k[31].
    uint256(key).ToBigEndian(k.data());
    return uint256::FromBigEndian(GetStorage(a, k));
  }
};

inline Address Addr(uint8_t last) {
  Address a{};
  // Addr(2) is nineteen zero bytes followed by 0x02.
  a[19] = last;
  return a;
}

}  // namespace qchain::evm::testing
