// The Kademlia routing table: peers in buckets by the length of the prefix their key shares
// with this node's key, a key being the SHA-256 digest of the peer id's bytes.
//
//   RoutingTable rt(self_id);
//   rt.TryAddPeer(peer);                            // false when its bucket is full
//   auto near = rt.NearestPeers(RoutingTable::KeyOf(target), kBucketSize);
//
// Peer ids are the binary multihash bytes. Every operation is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::kad {

// Peers per bucket and per answer (k), and requests in flight per query (alpha).
inline constexpr size_t kBucketSize = 20;
inline constexpr size_t kAlpha = 3;
inline constexpr size_t kKeyBits = 256;

// The XOR distance of two 32-byte keys, compared as big-endian numbers.
using Distance = std::array<unsigned char, 32>;
Distance XorDistance(std::string_view a, std::string_view b);
// Leading bits two keys share (256 for equal keys).
size_t CommonPrefixLength(std::string_view a, std::string_view b);
// `ids` ordered by the XOR distance of their keys to `target` (a key), nearest first; ties keep
// their order. At most `count`.
std::vector<std::string> SortByDistance(std::vector<std::string> ids, std::string_view target,
                                        size_t count);

class RoutingTable {
 public:
  explicit RoutingTable(std::string local_id, size_t bucket_size = kBucketSize);

  // SHA-256 of the id's (or any key's) bytes: the point it has in the key space.
  static std::string KeyOf(std::string_view id);

  // Adds a peer, or moves a known one to the back of its bucket (most recently seen). False
  // for this node itself, an empty id, or a full bucket (its older peers are kept).
  bool TryAddPeer(const std::string& id) EXCLUDES(mu_);
  // True when the peer was there.
  bool RemovePeer(const std::string& id) EXCLUDES(mu_);
  bool Contains(const std::string& id) const EXCLUDES(mu_);
  // Every peer, bucket after bucket (shortest shared prefix first), each bucket oldest first.
  std::vector<std::string> ListPeers() const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  // At most `count` peers nearest to `target_key` (a 32-byte key), nearest first.
  std::vector<std::string> NearestPeers(std::string_view target_key, size_t count) const
      EXCLUDES(mu_);

  const std::string& local_id() const { return local_id_; }
  const std::string& local_key() const { return local_key_; }

 private:
  const std::string local_id_;
  const std::string local_key_;
  const size_t bucket_size_;
  mutable utils::Mutex mu_;
  // Index: shared prefix length with the local key (0..255).
  std::array<std::vector<std::string>, kKeyBits> buckets_ GUARDED_BY(mu_);
  size_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace qchain::p2pv2::kad
