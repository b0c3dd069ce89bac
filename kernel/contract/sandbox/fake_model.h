#pragma once
// A versioned state for tests and benchmarks: entries held in memory, and a key never written
// read as a record without a version, as the state's model answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract::sandbox {

class FakeModel : public ledger::QMReader {
 public:
  Result<ledger::VersionedData> Get(std::string_view b, std::string_view k) override {
    auto r = mem_.Get(b, k);
    if (r.ok()) return r;
    return ledger::VersionedData{
        std::make_shared<ledger::PureData>(ledger::PureData{std::string(b), std::string(k), ""}),
        "", 0};
  }
  Result<ledger::VersionedData> GetUncommited(std::string_view b, std::string_view k) override {
    return Get(b, k);
  }
  // An empty end runs to the end of the bucket.
  Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view b, std::string_view s,
                                                     std::string_view e) override {
    return mem_.SelectRange(b, s, e.empty() ? std::nullopt : std::optional<std::string_view>(e));
  }
  // Writes `v` as written by transaction `txid` at output `offset`.
  void Set(const std::string& b, const std::string& k, const std::string& v,
           const std::string& txid = "tx", int32_t offset = 1) {
    (void)mem_.Put(b, k,
                   ledger::VersionedData{
                       std::make_shared<ledger::PureData>(ledger::PureData{b, k, v}), txid, offset});
  }

 private:
  MemQModel mem_;
};

}  // namespace qchain::contract::sandbox
