/*
 * Checks the bucket limits of RoutingTable, its nearest-peer order and the bit counting of the
 * distance helpers. The order is compared with a Python script that hashes and sorts the same ids
 * on its own, so the test needs an interpreter and a writable temporary directory. Fixed seeds
 * give each run the same ids.
 */
#include "bcs/network/p2pv2/kad/routing_table.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "lib/testing/testing.h"

namespace qchain::p2pv2::kad {
namespace {

// A SHA-256 multihash peer id of random bytes.
std::string RandomId(std::mt19937_64& rng) {
  std::string id = "\x12\x20";
  for (int i = 0; i < 32; ++i) id.push_back(static_cast<char>(rng() & 0xFF));
  return id;
}

TEST(RoutingTableTest, BucketsHoldAtMostKAndRefuseSelf) {
  std::mt19937_64 rng(7);
  std::string self = RandomId(rng);
  RoutingTable rt(self);
  EXPECT_FALSE(rt.TryAddPeer(self));
  EXPECT_FALSE(rt.TryAddPeer(""));
  size_t added = 0;
  // Of 500 random keys, about 250, 125, 62 and 31 fall in buckets 0 to 3, so those are expected to
  // fill at 20.
  for (int i = 0; i < 500; ++i) added += rt.TryAddPeer(RandomId(rng)) ? 1 : 0;
  // Half of all keys share no leading bit with ours: bucket 0 fills at k and refuses the rest.
  EXPECT_LT(added, 500u);
  EXPECT_EQ(rt.Size(), added);
  EXPECT_EQ(rt.ListPeers().size(), added);
  std::map<size_t, size_t> per_bucket;
  for (const auto& p : rt.ListPeers()) {
    ++per_bucket[CommonPrefixLength(RoutingTable::KeyOf(p), rt.local_key())];
  }
  for (auto [cpl, n] : per_bucket) EXPECT_LE(n, kBucketSize) << cpl;
  EXPECT_EQ(per_bucket[0], kBucketSize);

  // Bucket 0 is listed first and holds 20 peers, so index 3 is in a full bucket: the add below
  // would fail if the full check came before the search.
  auto some = rt.ListPeers()[3];
  EXPECT_TRUE(rt.TryAddPeer(some)) << "a known peer is refreshed, not refused";
  EXPECT_EQ(rt.Size(), added);
  EXPECT_TRUE(rt.RemovePeer(some));
  EXPECT_FALSE(rt.RemovePeer(some));
  EXPECT_FALSE(rt.Contains(some));
  EXPECT_EQ(rt.Size(), added - 1);
}

TEST(RoutingTableTest, NearestOrderEqualsAnIndependentXorSort) {
  std::mt19937_64 rng(11);
  // Buckets of 1000 can take all 120 peers, so no add is refused.
  RoutingTable rt(RandomId(rng), 1000);
  std::vector<std::string> peers;
  for (int i = 0; i < 120; ++i) {
    peers.push_back(RandomId(rng));
    ASSERT_TRUE(rt.TryAddPeer(peers.back()));
  }
  std::string target_id = RandomId(rng);
  testing::TempDir dir("kadxor");
  std::ostringstream in;
  in << testing::HexEncode(target_id) << "\n";
  for (const auto& p : peers) in << testing::HexEncode(p) << "\n";
  testing::WriteFile(dir / "ids", in.str());
  // Takes the target from the first line, sorts the other ids by their hash XOR the target's, and
  // prints the nearest 20, one per line.
  testing::WriteFile(dir / "xor.py", R"(import hashlib, sys
lines = open(sys.argv[1]).read().split()
key = lambda h: int.from_bytes(hashlib.sha256(bytes.fromhex(h)).digest(), "big")
target = key(lines[0])
for h in sorted(lines[1:], key=lambda h: key(h) ^ target)[:20]:
    print(h)
)");
  int rc = 0;
  std::string out = testing::Run(
      std::string(testing::kPython) + " " + (dir / "xor.py") + " " + (dir / "ids"), &rc);
  ASSERT_EQ(rc, 0) << out;
  std::ostringstream ours;
  for (const auto& p : rt.NearestPeers(RoutingTable::KeyOf(target_id), 20)) {
    ours << testing::HexEncode(p) << "\n";
  }
  EXPECT_EQ(ours.str(), out);
  EXPECT_EQ(rt.NearestPeers(RoutingTable::KeyOf(target_id), 500).size(), 120u);
  EXPECT_TRUE(rt.NearestPeers(RoutingTable::KeyOf(target_id), 0).empty());
}

TEST(RoutingTableTest, DistanceHelpers) {
  std::string a(32, '\0'), b(32, '\0');
  EXPECT_EQ(CommonPrefixLength(a, b), 256u);
  b[0] = '\x80';
  EXPECT_EQ(CommonPrefixLength(a, b), 0u);
  // Cleared, because a difference in byte 0 would hide the one in byte 2.
  b[0] = 0;
  b[2] = '\x01';
  // Two equal bytes give 16 bits and 0x01 has 7 leading zeros: 23.
  EXPECT_EQ(CommonPrefixLength(a, b), 23u);
}

}  // namespace
}  // namespace qchain::p2pv2::kad
