// The ids of the unconfirmed table ("N" + raw txid) of the state database, in memory, so that
// asking whether an id is stored needs no database read when it is not.
//
// The set holds every stored id at every moment, and at times more: an id enters before the
// write that stores it is queued and leaves only after a write that deletes it has been
// written. An id the set lacks is therefore not stored at the moment it is asked about; an
// id it holds may be stored, and only the database says whether it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

class UnconfirmedIds {
 public:
  // Takes every id the table holds in `db` (the prefix is `prefix`). A read failure leaves
  // the set unsure of every id, so that each is asked of the database.
  void Load(storage::kvdb::Database* db, std::string_view prefix);

  // False only when the id is not stored.
  bool MayHold(std::string_view txid) const;

  // A post's write storing the id is about to be queued.
  void Posting(std::string_view txid);
  // That write ended, storing the id or not.
  void Posted(std::string_view txid, bool stored);
  // A write that deleted the id has been written, and no post of it is under way (the
  // caller holds the state's write lock).
  void Deleted(std::string_view txid);

 private:
  // One id. A slot is in use exactly while a post of its id is under way or its id is stored.
  struct Slot {
    size_t hash = 0;
    std::string id;
    uint32_t posting = 0;  // posts of the id whose write has not ended
    bool stored = false;   // written by a post, or found when loaded
    bool used() const { return posting > 0 || stored; }
  };
  // The ids of one shard: open addressing with linear probing over a power-of-two array, at
  // most half full, so that a post's id is found or placed by reading a slot or two in a row
  // (a node-based map read a bucket, the node before it and each node of the bucket, each in
  // a line of its own). Erasing shifts the rest of the probe run back instead of leaving
  // tombstones; the array halves once an eighth full. Slot pointers stay valid until the next
  // Insert or Erase.
  class Table {
   public:
    Slot* Find(size_t hash, std::string_view id);
    // Adds `id`, which the table does not hold; its slot is in use once the caller marks it.
    Slot* Insert(size_t hash, std::string_view id);
    void Erase(Slot* s);

   private:
    static constexpr size_t kMinCapacity = 16;
    void Resize(size_t capacity);
    std::unique_ptr<Slot[]> slots_;
    size_t capacity_ = 0;
    size_t size_ = 0;
  };
  struct alignas(64) Shard {
    mutable utils::Mutex mu;
    Table ids GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 64;

  static size_t HashOf(std::string_view txid) { return std::hash<std::string_view>()(txid); }
  Shard& ShardOf(size_t hash) const;

  bool whole_ = false;  // set by a complete Load, before any other use
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace qchain::state
