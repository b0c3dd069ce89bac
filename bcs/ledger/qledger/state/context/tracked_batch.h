// Write batches with an identity that is never reused. The batch caches of the UTXO store and
// the versioned model remember which batch they belong to; a batch freed after its write can
// leave its address to the next one, which must not inherit the old batch's cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "lib/storage/storage.h"

namespace qchain::state {

class BatchCachePart;  // the UTXO store's

// Forwards every operation to the database's own batch.
class TrackedBatch final : public storage::kvdb::Batch {
 public:
  explicit TrackedBatch(std::unique_ptr<storage::kvdb::Batch> inner)
      : inner_(std::move(inner)), id_(NextId()) {}
  // A part of `whole` that one thread fills, its operations queued in `inner` for the owner of
  // `whole` to add: the batch caches take it for `whole` itself. With `cache`, the UTXO
  // store's batch cache keeps what the part spends and makes there, apart from other parts.
  TrackedBatch(std::unique_ptr<storage::kvdb::Batch> inner, const TrackedBatch& whole,
               BatchCachePart* cache = nullptr)
      : inner_(std::move(inner)), id_(whole.id_), cache_part_(cache) {}

  Status Delete(std::string_view key) override { return inner_->Delete(key); }
  bool Exist(std::string_view key) const override { return inner_->Exist(key); }
  Status Put(std::string_view key, std::string_view value) override {
    return inner_->Put(key, value);
  }
  Status PutIfAbsent(std::string_view key, std::string_view value) override {
    return inner_->PutIfAbsent(key, value);
  }
  void Reset() override { inner_->Reset(); }
  int64_t ValueSize() const override { return inner_->ValueSize(); }
  Status Write() override { return inner_->Write(); }
  Status Append(const storage::kvdb::Batch& other) override { return inner_->Append(other); }

  uint64_t id() const { return id_; }
  BatchCachePart* cache_part() const { return cache_part_; }

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  std::unique_ptr<storage::kvdb::Batch> inner_;
  const uint64_t id_;
  BatchCachePart* const cache_part_ = nullptr;
};

// A new tracked batch of `db`.
inline std::unique_ptr<storage::kvdb::Batch> NewTrackedBatch(storage::kvdb::Database* db) {
  return std::make_unique<TrackedBatch>(db->NewBatch());
}

// What a batch cache remembers of its batch: the id of a tracked batch, else its address
// (which a later batch may reuse). Equal identities mean the same batch.
struct BatchIdentity {
  bool tracked = false;
  uint64_t value = 0;  // 0 with !tracked: no batch

  static BatchIdentity Of(const storage::kvdb::Batch* b) {
    if (b == nullptr) return {};
    if (const auto* t = dynamic_cast<const TrackedBatch*>(b)) return {true, t->id()};
    return {false, reinterpret_cast<uintptr_t>(b)};
  }
  bool empty() const { return !tracked && value == 0; }
  friend bool operator==(const BatchIdentity&, const BatchIdentity&) = default;
};

}  // namespace qchain::state
