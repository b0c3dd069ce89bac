/*
 * Keeps known peers in buckets and orders ids by XOR distance. An id is hashed to its key, and the
 * prefix that key shares with the local key picks the bucket; adding, removing and looking up must
 * use the same formula to meet in the same bucket. NearestPeers copies all buckets under the lock
 * and sorts the copy without it. size_ has to follow each insert and erase.
 */
#include "bcs/network/p2pv2/kad/routing_table.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "lib/crypto/hash/hash.h"

namespace qchain::p2pv2::kad {

Distance XorDistance(std::string_view a, std::string_view b) {
  Distance d{};
  for (size_t i = 0; i < d.size(); ++i) {
    // Missing bytes count as zero, and bytes past the 32nd are ignored.
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    d[i] = x ^ y;
  }
  return d;
}

size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  Distance d = XorDistance(a, b);
  for (size_t i = 0; i < d.size(); ++i) {
    // A first difference in byte 2 with XOR 0x01 gives 2 * 8 + 7 = 23 shared bits.
    if (d[i] != 0) return i * 8 + static_cast<size_t>(std::countl_zero(d[i]));
  }
  return kKeyBits;
}

std::vector<std::string> SortByDistance(std::vector<std::string> ids, std::string_view target,
                                        size_t count) {
  std::vector<std::pair<Distance, size_t>> order;
  order.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each id is hashed once here, not at every comparison. The index in the pair breaks ties by
    // input order.
    order.emplace_back(XorDistance(RoutingTable::KeyOf(ids[i]), target), i);
  }
  size_t n = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(n), order.end());
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(ids[order[i].second]));
  return out;
}

// local_key_ is computed from the member because the parameter has been moved from; this needs
// local_id_ declared first.
RoutingTable::RoutingTable(std::string local_id, size_t bucket_size)
    : local_id_(std::move(local_id)), local_key_(KeyOf(local_id_)), bucket_size_(bucket_size) {}

std::string RoutingTable::KeyOf(std::string_view id) { return hash::UsingSha256(id); }

bool RoutingTable::TryAddPeer(const std::string& id) {
  if (id.empty() || id == local_id_) return false;
  // Equal keys share 256 bits, one past the last bucket, so the index is held to 255.
  size_t cpl = std::min(CommonPrefixLength(KeyOf(id), local_key_), kKeyBits - 1);
  utils::MutexLock l(&mu_);
  auto& bucket = buckets_[cpl];
  auto it = std::find(bucket.begin(), bucket.end(), id);
  if (it != bucket.end()) {
    // [a, b, c] becomes [b, c, a] when a is seen again. This comes before the full check, so known
    // peers of a full bucket are still refreshed.
    std::rotate(it, it + 1, bucket.end());
    return true;
  }
  if (bucket.size() >= bucket_size_) return false;
  bucket.push_back(id);
  ++size_;
  return true;
}

bool RoutingTable::RemovePeer(const std::string& id) {
  if (id.empty()) return false;
  size_t cpl = std::min(CommonPrefixLength(KeyOf(id), local_key_), kKeyBits - 1);
  utils::MutexLock l(&mu_);
  auto& bucket = buckets_[cpl];
  auto it = std::find(bucket.begin(), bucket.end(), id);
  if (it == bucket.end()) return false;
  bucket.erase(it);
  --size_;
  return true;
}

bool RoutingTable::Contains(const std::string& id) const {
  if (id.empty()) return false;
  size_t cpl = std::min(CommonPrefixLength(KeyOf(id), local_key_), kKeyBits - 1);
  utils::MutexLock l(&mu_);
  const auto& bucket = buckets_[cpl];
  return std::find(bucket.begin(), bucket.end(), id) != bucket.end();
}

std::vector<std::string> RoutingTable::ListPeers() const {
  utils::MutexLock l(&mu_);
  std::vector<std::string> out;
  out.reserve(size_);
  for (const auto& b : buckets_) out.insert(out.end(), b.begin(), b.end());
  return out;
}

size_t RoutingTable::Size() const {
  utils::MutexLock l(&mu_);
  return size_;
}

std::vector<std::string> RoutingTable::NearestPeers(std::string_view target_key,
                                                    size_t count) const {
  return SortByDistance(ListPeers(), target_key, count);
}

}  // namespace qchain::p2pv2::kad
