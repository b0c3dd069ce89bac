/*
 * Checks the text and binary forms of addresses, peer ids and varints, then framing and blocking
 * reads over TCP. The encoding tests compare results with fixed hex or a round trip, then feed
 * input that must be refused. The stream tests first call Connect for the two ends of a loopback
 * connection and drive both from there, so they need a network stack and take real time.
 */
#include "bcs/network/p2pv2/host/multiaddr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bcs/network/p2pv2/host/conn.h"
#include "bcs/network/p2pv2/host/peer.h"
#include "lib/utils/hex.h"

namespace qchain::p2pv2::host {
namespace {

TEST(Multiaddr, TextAndBinaryForms) {
  struct Case {
    const char* text;
    const char* hex;  // the binary form
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/ip4/1.2.3.4/tcp/5/p2p-circuit", "04010203040600 05a202"},
      {"/ip4/1.2.3.4/tcp/5/ws", "040102030406000 5dd03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    auto back = Multiaddr::FromBytes(m->bytes());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->ToString(), m->ToString());
    EXPECT_EQ(m->ToString(), c.text);
    // Two table entries hold a space between digits, which this copy drops before the comparison.
    // In the first row 04 and 7f000001 are the address, 06 and 0fa1 the port, as 4001 is 0x0fa1.
    std::string hex;
    for (const char* p = c.hex; *p; ++p) {
      if (*p != ' ') hex.push_back(*p);
    }
    EXPECT_EQ(utils::HexEncode(m->bytes()), hex);
  }
}

TEST(Multiaddr, RefusesMalformedTextAndBytes) {
  for (const char* bad : {"", "ip4/1.2.3.4", "/ip4/256.1.1.1", "/ip4/1.2.3.4/tcp/65536",
                          "/ip4/1.2.3.4/tcp", "/foo/1", "/tcp/x1", "/p2p/0OIl", "/ip6/1.2.3.4"}) {
    EXPECT_FALSE(Multiaddr::Parse(bad).ok()) << bad;
  }
  // Truncated address, unknown code, length beyond the end, an /p2p/ value that is no multihash.
  for (const char* hex : {"047f0000", "ff01", "a50322aa", "a50302aaaa", ""}) {
    // The hex decode has to succeed first, so that the refusal comes from FromBytes and not from
    // bad hex.
    auto raw = utils::HexDecode(hex);
    ASSERT_TRUE(raw.ok());
    EXPECT_FALSE(Multiaddr::FromBytes(*raw).ok()) << hex;
  }
}

TEST(Multiaddr, OnlyPlainTcpIsDialable) {
  auto ok = Multiaddr::Parse("/ip6/::1/tcp/7");
  ASSERT_TRUE(ok.ok());
  auto e = ok->Tcp();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ip_text, "::1");
  EXPECT_EQ(e->port, 7);
  // These parse, because the text is well formed, yet Tcp() returns an error since they need a
  // relay, a websocket, name resolution or UDP.
  for (const char* text : {"/ip4/1.2.3.4/tcp/5/p2p-circuit", "/ip4/1.2.3.4/tcp/5/ws",
                           "/dns4/a.b/tcp/5", "/ip4/1.2.3.4/udp/5/quic"}) {
    auto m = Multiaddr::Parse(text);
    ASSERT_TRUE(m.ok()) << text;
    EXPECT_TRUE(m->Tcp().status().Is(kErrUnsupportedAddr)) << text;
  }
}

TEST(PeerID, MatchesTheKeyFilesIdAndRoundTrips) {
  auto key = PrivateKey::Generate(KeyType::kRSA, 2048);
  ASSERT_TRUE(key.ok());
  PeerID id = PeerID::FromPublicKey((*key)->Public());
  EXPECT_EQ(id.ToBase58().substr(0, 2), "Qm");
  auto back = PeerID::FromBase58(id.ToBase58());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);
  auto rec = PublicKey::Unmarshal((*key)->Public().Marshal());
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(id.MatchesPublicKey(*rec));

  // /p2p/ carries the id with a varint length (code 421 is a5 03, then 0x22).
  Multiaddr full = Multiaddr::Parse("/ip4/10.0.0.1/tcp/1")->WithPeerID(id.bytes());
  EXPECT_EQ(full.ToString(), "/ip4/10.0.0.1/tcp/1/p2p/" + id.ToBase58());
  // The ip4 part takes 5 bytes and the tcp part 3, so the /p2p/ part starts at hex digit 16. Its
  // length 0x22 is 34: two multihash prefix bytes and a 32-byte digest.
  EXPECT_EQ(utils::HexEncode(full.bytes()).substr(16, 6), "a50322");
  auto parsed = Multiaddr::Parse(full.ToString());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->bytes(), full.bytes());
  EXPECT_EQ(*parsed->PeerID(), id.bytes());
  EXPECT_EQ(parsed->Decapsulated().ToString(), "/ip4/10.0.0.1/tcp/1");

  auto sig = (*key)->Sign("corpus");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(rec->Verify("corpus", *sig).ok());
  EXPECT_TRUE(rec->Verify("corpuS", *sig).Is(kErrSignature));

  // Ed25519 ids embed the key (identity multihash, "12D3Koo...").
  auto ed = PrivateKey::Generate(KeyType::kEd25519);
  ASSERT_TRUE(ed.ok());
  PeerID eid = PeerID::FromPublicKey((*ed)->Public());
  EXPECT_EQ(eid.ToBase58().substr(0, 7), "12D3Koo");
  auto embedded = eid.ExtractPublicKey();
  ASSERT_TRUE(embedded.ok());
  EXPECT_EQ(embedded->data(), (*ed)->Public().data());
  auto esig = (*ed)->Sign("x");
  ASSERT_TRUE(esig.ok());
  EXPECT_TRUE(embedded->Verify("x", *esig).ok());
}

TEST(PeerID, KeyDirectoryIdIsTheNetworkLayersId) {
  std::string dir = ::testing::TempDir() + "/p2pv2_keys_" + std::to_string(::getpid());
  ASSERT_TRUE(network::p2p::GenerateKeyPairWithPath(dir).ok());
  auto key = PrivateKey::FromNetKeyDir(dir);
  ASSERT_TRUE(key.ok()) << key.status().ToString();
  auto want = network::p2p::GetPeerIDFromPath(dir);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(PeerID::FromPublicKey((*key)->Public()).ToBase58(), *want);
  std::filesystem::remove_all(dir);
}

TEST(Varint, EncodingAndRefusals) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"}};
  // 300 is 2 * 128 + 44, so the low seven bits give 2c, which becomes ac with the continuation
  // bit, and the rest gives 02.
  for (auto [v, hex] : cases) {
    std::string b;
    PutUvarint(&b, v);
    EXPECT_EQ(utils::HexEncode(b), hex);
    size_t pos = 0;
    uint64_t got = 0;
    ASSERT_TRUE(GetUvarint(b, &pos, &got));
    EXPECT_EQ(got, v);
  }
  for (const char* hex : {"80", "8000", "ffffffffffffffffff01"}) {  // truncated, overlong, > 9
    auto b = utils::HexDecode(hex);
    size_t pos = 0;
    uint64_t got = 0;
    EXPECT_FALSE(GetUvarint(*b, &pos, &got)) << hex;
  }
}

// A connected pair over loopback.
struct Pair {
  std::unique_ptr<Conn> a, b;
};
Pair Connect() {
  // Port 0 lets the system pick a free one, which LocalAddr() then reports for the dial.
  auto l = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(l.ok());
  Pair p;
  // Accept blocks until the dial arrives, hence the thread. It writes p.b while this thread writes
  // p.a, and the join before the return makes p.b visible to the caller.
  std::thread t([&] { p.b = std::move((*l)->Accept()).value(); });
  p.a = std::move(DialTcp((*l)->LocalAddr(), DeadlineAfter(std::chrono::seconds(5)))).value();
  t.join();
  return p;
}

TEST(Frames, LengthCapAndTruncation) {
  Pair p = Connect();
  auto d = DeadlineAfter(std::chrono::seconds(5));
  const size_t cap = 1000;
  ASSERT_TRUE(WriteVarintFrame(*p.a, std::string(cap, 'x'), d).ok());
  auto f = ReadVarintFrame(*p.b, cap, d);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), cap);
  ASSERT_TRUE(WriteVarintFrame(*p.a, std::string(cap + 1, 'x'), d).ok());
  EXPECT_TRUE(ReadVarintFrame(*p.b, cap, d).status().Is(kErrFrameTooLarge));

  // A declared length of 1 GiB followed by three bytes and the end: the reader fails with EOF
  // after reading what came, without reserving the declared size.
  Pair q = Connect();
  std::string huge;
  PutUvarint(&huge, uint64_t{1} << 30);
  ASSERT_TRUE(q.a->Write(huge + "abc", d).ok());
  q.a->Close();
  q.a.reset();
  // The cap of 2 GiB lies above the declared 1 GiB, so the length is let through and the missing
  // bytes cause the failure.
  EXPECT_TRUE(ReadVarintFrame(*q.b, uint64_t{1} << 31, d).status().Is(kErrEOF));
}

TEST(Conn, DeadlineAndCloseWakeReaders) {
  Pair p = Connect();
  char c;
  // Taken before the deadline is computed, so the elapsed time cannot come out below 50 ms when
  // the read waits it out.
  auto start = Clock::now();
  EXPECT_TRUE(
      p.b->Read(&c, 1, DeadlineAfter(std::chrono::milliseconds(50))).status().Is(kErrDeadline));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.b->Close();
  });
  // No deadline ends this read, so it returns through the Close of the other thread or the test
  // hangs.
  EXPECT_TRUE(p.b->Read(&c, 1, kNoDeadline).status().Is(kErrClosed));
  closer.join();
  EXPECT_EQ(p.a->RemoteAddr(), p.b->LocalAddr());
}

}  // namespace
}  // namespace qchain::p2pv2::host
