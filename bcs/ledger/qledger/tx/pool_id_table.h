// The id tables of the transaction pool: open-addressing maps from a transaction id (with its
// hash) to the pool's node. Not safe for concurrent use: the pool's shard locks guard them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bcs/ledger/qledger/tx/node.h"

namespace qchain::tx {

// A raw id with its hash, computed once per lookup.
struct IdKey {
  std::string_view id;
  size_t hash;
};
// A map entry keeps the node's hash beside it, so that neither a rehash nor a
// walk along a bucket reads the nodes, and ids are compared only when the
// hashes match.
struct IdEntry {
  Node *node;
  size_t hash;
};
inline IdEntry EntryOf(Node *n) { return IdEntry{n, n->id_hash}; }

// The nodes of one map of one shard, keyed by id: open addressing with linear
// probing over a power-of-two array of entries, so a lookup reads the slots
// (and a node only when the hashes match) and storing allocates nothing. At
// most half the slots are used, and erasing shifts the rest of the probe run
// back instead of leaving tombstones. Entry pointers stay valid until the
// next Insert or Erase.
class IdTable {
 public:
  using Entry = IdEntry;
  using Key = IdKey;

  Entry *FindSlot(const Key &k) {
    if (capacity_ == 0) return nullptr;
    const size_t mask = capacity_ - 1;
    for (size_t i = k.hash & mask;; i = (i + 1) & mask) {
      Entry &e = slots_[i];
      if (e.node == nullptr) return nullptr;
      if (e.hash == k.hash && e.node->txid == k.id) return &e;
    }
  }
  // The slot holding n itself, found by its hash and address (no id
  // compared), or null.
  Entry *FindNode(const Node *n) {
    if (capacity_ == 0) return nullptr;
    const size_t mask = capacity_ - 1;
    for (size_t i = n->id_hash & mask;; i = (i + 1) & mask) {
      Entry &e = slots_[i];
      if (e.node == nullptr) return nullptr;
      if (e.node == n) return &e;
    }
  }
  // The first node stored under `hash`, its id not compared, or null: what a
  // lookup of an id with that hash will most likely read.
  Node *Candidate(size_t hash) const {
    if (capacity_ == 0) return nullptr;
    const size_t mask = capacity_ - 1;
    for (size_t i = hash & mask; slots_[i].node != nullptr; i = (i + 1) & mask)
      if (slots_[i].hash == hash) return slots_[i].node;
    return nullptr;
  }
  Node *Find(const Key &k) const {
    Entry *e = const_cast<IdTable *>(this)->FindSlot(k);
    return e == nullptr ? nullptr : e->node;
  }
  // Adds n, whose id the table does not hold. With `defer`, a table of
  // kDeferredGrowth slots or more that passes half full goes on filling up to
  // three quarters, and Insert gives the capacity it should grow to (else 0)
  // for Adopt, so that the caller allocates it without the table's lock.
  // With `old`, an array the table outgrows is handed there instead of freed.
  size_t Insert(Node *n, bool defer = false, std::unique_ptr<Entry[]> *old = nullptr);
  // Takes `slots` (`capacity` null entries) as its array when it still has
  // less, and gives back the array it no longer uses (to free).
  std::unique_ptr<Entry[]> Adopt(std::unique_ptr<Entry[]> slots, size_t capacity);
  // Removes the entry FindSlot gave.
  void EraseSlot(Entry *e);
  // Removes the entry under k's id; false when there is none.
  bool Erase(const Key &k) {
    Entry *e = FindSlot(k);
    if (e == nullptr) return false;
    EraseSlot(e);
    return true;
  }
  size_t size() const { return size_; }
  // Starts loading the slot where a search for `hash` begins.
  void PrefetchSlot(size_t hash) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[hash & (capacity_ - 1)]);
  }
  // f(const Entry &) for each entry; f must not change the table.
  template <typename F>
  void ForEach(F &&f) const {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].node != nullptr) f(slots_[i]);
  }
  void Clear() {
    slots_.reset();
    capacity_ = 0;
    size_ = 0;
  }

 private:
  static constexpr size_t kDeferredGrowth = 64;
  void Resize(size_t capacity, std::unique_ptr<Entry[]> *old = nullptr);
  // Moves the entries into `slots` (`capacity` null entries), which then
  // holds the old array.
  void Rehash(std::unique_ptr<Entry[]> &slots, size_t capacity);
  // Sixteen bytes, so that a shard's three tables and its lock share one
  // cache line.
  std::unique_ptr<Entry[]> slots_;
  uint32_t capacity_ = 0;  // 0 or a power of two
  uint32_t size_ = 0;
};

}  // namespace qchain::tx
