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
#include <string>
#include <string_view>
#include <unordered_map>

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
  struct Entry {
    uint32_t posting = 0;  // posts of the id whose write has not ended
    bool stored = false;   // written by a post, or found when loaded
  };
  // Looks ids up by their text, without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct alignas(64) Shard {
    mutable utils::Mutex mu;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> ids GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 64;

  Shard& ShardOf(std::string_view txid) const;

  bool whole_ = false;  // set by a complete Load, before any other use
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace qchain::state
