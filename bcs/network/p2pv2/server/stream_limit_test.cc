/*
 * Checks the per-IP admission of streams and the capped account cache, without any network. The
 * loggers passed are null, which StreamLimit allows because it tests log_ before each use.
 */
#include "bcs/network/p2pv2/server/stream_limit.h"

#include <gtest/gtest.h>

#include "bcs/network/p2pv2/server/accounts.h"

namespace qchain::p2pv2 {
namespace {

TEST(StreamLimitTest, SharePerIpCountsDistinctAddresses) {
  StreamLimit l;
  l.Init(10, nullptr);
  for (int port = 1; port <= 10; ++port) {
    // Ten ports of one IP fill the share exactly, so the next new port is the first to be refused.
    EXPECT_TRUE(l.AddStream("/ip4/10.0.0.5/tcp/" + std::to_string(port), "P")) << port;
  }
  EXPECT_FALSE(l.AddStream("/ip4/10.0.0.5/tcp/11", "P")) << "the eleventh address";
  EXPECT_TRUE(l.AddStream("/ip4/10.0.0.5/tcp/3", "P")) << "a second stream of one connection";
  EXPECT_TRUE(l.AddStream("/ip4/10.0.0.6/tcp/11", "Q")) << "another IP has its own share";
  EXPECT_EQ(l.Count("10.0.0.5"), 10);
  // The address of port 3 has two streams: it stays counted until both left.
  l.DelStream("/ip4/10.0.0.5/tcp/3");
  EXPECT_EQ(l.Count("10.0.0.5"), 10);
  l.DelStream("/ip4/10.0.0.5/tcp/3");
  EXPECT_EQ(l.Count("10.0.0.5"), 9);
  l.DelStream("/ip4/10.0.0.5/tcp/3");  // unknown now: nothing changes
  EXPECT_EQ(l.Count("10.0.0.5"), 9);
  // The departure of port 3 left nine addresses, so port 11, refused earlier, now fits.
  EXPECT_TRUE(l.AddStream("/ip4/10.0.0.5/tcp/11", "P"));
  EXPECT_EQ(l.GetStreams().size(), 11u);
}

TEST(StreamLimitTest, LimitsAndAddressForms) {
  struct Case {
    int64_t configured;
    int64_t want;
  } cases[] = {{10, 10}, {1, 1}, {0, 1}, {-5, 1}};
  // Zero and negative settings must give a share of 1, not an unlimited one.
  for (auto c : cases) {
    StreamLimit l;
    l.Init(c.configured, nullptr);
    EXPECT_EQ(l.limit(), c.want) << c.configured;
  }
  StreamLimit l;
  l.Init(10, nullptr);
  struct Addr {
    const char* addr;
    const char* ip;  // empty: refused
  } addrs[] = {
      {"/ip4/10.0.0.5/tcp/47101", "10.0.0.5"},
      {"/ip6/::1/tcp/47101", "::1"},
      {"/ip4/10.0.0.5/tcp/47101/ws", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/QmX/p2p-circuit", ""},
      {"/ip4/10.0.0.5", ""},
      {"", ""},
  };
  // The websocket form splits into six parts, the relayed one into eight and the bare IP into
  // three, so each is refused. An empty expected IP also means that AddStream must return false.
  for (const auto& a : addrs) {
    EXPECT_EQ(l.IPOf(a.addr), a.ip) << a.addr;
    EXPECT_EQ(l.AddStream(a.addr, "P"), *a.ip != '\0') << a.addr;
  }
}

TEST(AccountCacheTest, CappedAndDroppedByPeer) {
  AccountCache c(3);
  c.Put("a1", "p1");
  c.Put("a2", "p1");
  c.Put("a3", "p2");
  c.Put("a1", "p3");  // rebinding refreshes its age
  c.Put("a4", "p2");  // evicts the oldest: a2
  EXPECT_FALSE(c.Get("a2"));
  EXPECT_EQ(*c.Get("a1"), "p3");
  EXPECT_EQ(c.Size(), 3u);
  // The cache now holds a3 and a4 for p2 and a1 for p3, so dropping p2 must remove two entries and
  // leave one.
  c.DropPeer("p2");
  EXPECT_FALSE(c.Get("a3"));
  EXPECT_FALSE(c.Get("a4"));
  EXPECT_EQ(c.Size(), 1u);
  c.DropPeer("nobody");
  EXPECT_EQ(c.Size(), 1u);
  // With a capacity of zero, nothing put in can be found again.
  AccountCache none(0);
  none.Put("a", "p");
  EXPECT_FALSE(none.Get("a"));
}

}  // namespace
}  // namespace qchain::p2pv2
