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
  // Values set without a writer carry transaction `txid` at output `offset`.
  explicit FakeModel(std::string txid = "tx", int32_t offset = 1)
      : txid_(std::move(txid)), offset_(offset) {}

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
  void Set(const std::string& b, const std::string& k, const std::string& v) {
    Set(b, k, v, txid_, offset_);
  }
  // Writes `v` as written by transaction `txid` at output `offset`.
  void Set(const std::string& b, const std::string& k, const std::string& v,
           const std::string& txid, int32_t offset = 1) {
    (void)mem_.Put(b, k,
                   ledger::VersionedData{
                       std::make_shared<ledger::PureData>(ledger::PureData{b, k, v}), txid, offset});
  }
  // Applies a write set as transaction `txid`, the i-th write at output i; writes to the
  // transient bucket are not kept.
  void Apply(const RWSet& rw, const std::string& txid) {
    int32_t i = 0;
    for (const auto& w : rw.wset) {
      if (w.bucket != kTransientBucket) Set(w.bucket, w.key, w.value, txid, i);
      ++i;
    }
  }
  // The value stored under the key, empty when there is none.
  std::string Value(std::string_view b, std::string_view k) {
    auto v = Get(b, k);
    return v.ok() && v->pure_data ? v->pure_data->value : "";
  }

 private:
  MemQModel mem_;
  const std::string txid_;
  const int32_t offset_;
};

}  // namespace qchain::contract::sandbox
