#include "bcs/ledger/qledger/state/engine/unconfirmed_ids.h"

#include <memory>

namespace qchain::state {

UnconfirmedIds::Shard& UnconfirmedIds::ShardOf(std::string_view txid) const {
  // The high bits pick the shard; the map's buckets take the low ones.
  const size_t h = std::hash<std::string_view>()(txid);
  return shards_[(h >> 26) % kShards];
}

void UnconfirmedIds::Load(storage::kvdb::Database* db, std::string_view prefix) {
  std::unique_ptr<storage::kvdb::Iterator> it = db->NewIteratorWithPrefix(prefix);
  while (it->Next()) {
    const std::string_view id = it->Key().substr(prefix.size());
    Shard& s = ShardOf(id);
    utils::MutexLock l(&s.mu);
    s.ids[std::string(id)].stored = true;
  }
  whole_ = it->Error().ok();
}

bool UnconfirmedIds::MayHold(std::string_view txid) const {
  if (!whole_) return true;
  Shard& s = ShardOf(txid);
  utils::MutexLock l(&s.mu, utils::kBrief);
  return s.ids.find(txid) != s.ids.end();
}

void UnconfirmedIds::Posting(std::string_view txid) {
  Shard& s = ShardOf(txid);
  // A posted id is new as a rule: one lookup that inserts it, its key made outside the lock.
  std::string key(txid);
  utils::MutexLock l(&s.mu, utils::kBrief);
  ++s.ids.try_emplace(std::move(key)).first->second.posting;
}

void UnconfirmedIds::Posted(std::string_view txid, bool stored) {
  Shard& s = ShardOf(txid);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto it = s.ids.find(txid);
  if (it == s.ids.end()) return;
  Entry& e = it->second;
  if (e.posting > 0) --e.posting;
  e.stored = e.stored || stored;
  if (e.posting == 0 && !e.stored) s.ids.erase(it);
}

void UnconfirmedIds::Deleted(std::string_view txid) {
  Shard& s = ShardOf(txid);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto it = s.ids.find(txid);
  if (it == s.ids.end()) return;
  it->second.stored = false;
  if (it->second.posting == 0) s.ids.erase(it);
}

}  // namespace qchain::state
