#include "bcs/network/p2pv2/host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>

#include "bcs/network/p2pv2/host/internal/muxer.h"
#include "bcs/network/p2pv2/host/test_bytes_conn.h"
#include "bcs/network/p2pv2/host/test_proxy.h"
#include "bcs/network/p2pv2/plaintext/plaintext.h"

namespace qchain::p2pv2::host {
namespace {

using namespace std::chrono_literals;

constexpr char kEcho[] = "/echo/1.0.0";

std::shared_ptr<const PrivateKey> Key() {
  return std::move(PrivateKey::Generate(KeyType::kRSA, 2048)).value();
}

struct Setup {
  const char* security;  // "secio" or "plaintext"
  const char* muxer;
};

std::unique_ptr<Host> MakeHost(const Setup& s, HostOptions o = {}) {
  o.identity = Key();
  o.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  if (std::string(s.security) == "plaintext") {
    o.security = {plaintext::NewPlaintext(o.identity)};
  }
  o.muxers = {s.muxer};
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.ok()) << h.status().ToString();
  return std::move(h).value();
}

// Sets the flag when the scope ends, also through a failed ASSERT: declared after the hosts,
// it runs before they join the handlers that wait for the flag.
struct ReleaseOnExit {
  std::atomic<bool>& flag;
  ~ReleaseOnExit() { flag = true; }
};

void ServeEcho(Host& h) {
  h.SetStreamHandler(kEcho, [](std::shared_ptr<Stream> s) {
    char buf[8192];
    for (;;) {
      auto n = s->Read(buf, sizeof buf);
      if (!n.ok() || !s->Write(std::string_view(buf, *n)).ok()) break;
    }
    s->Close();
  });
}

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Writes `data` while reading the echo back.
std::string EchoThrough(Stream& s, const std::string& data) {
  std::thread writer([&] {
    EXPECT_TRUE(s.Write(data).ok());
    EXPECT_TRUE(s.CloseWrite().ok());
  });
  std::string back;
  char buf[65536];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.status().Is(kErrEOF)) << n.status().ToString();
      break;
    }
    back.append(buf, *n);
  }
  writer.join();
  return back;
}

class HostPairs : public ::testing::TestWithParam<Setup> {};

TEST_P(HostPairs, EchoBothWaysOverOneConnection) {
  auto a = MakeHost(GetParam());
  auto b = MakeHost(GetParam());
  ServeEcho(*a);
  ServeEcho(*b);
  ASSERT_TRUE(a->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s)).ok());

  const std::string data = RandomBytes(3 << 20);  // beyond yamux's initial window
  auto s = a->NewStream(b->ID(), {"/nothing/1.0.0", kEcho}, DeadlineAfter(10s));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ((*s)->Protocol(), kEcho);
  EXPECT_EQ((*s)->RemotePeer(), b->ID());
  EXPECT_EQ(EchoThrough(**s, data), data);

  // The other way reuses the inbound connection.
  auto back = b->NewStream(a->ID(), {kEcho}, DeadlineAfter(10s));
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(EchoThrough(**back, "hello"), "hello");
  EXPECT_EQ(a->ConnectedPeers().size(), 1u);
  EXPECT_EQ(b->ConnectedPeers().size(), 1u);

  // Many streams at once.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      auto st = a->NewStream(b->ID(), {kEcho}, DeadlineAfter(10s));
      if (!st.ok()) return;
      std::string msg = RandomBytes(1000 + i * 7777);
      if (EchoThrough(**st, msg) == msg) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);

  // An unknown protocol is refused without harm to the connection.
  EXPECT_TRUE(a->NewStream(b->ID(), {"/nothing/1.0.0"}, DeadlineAfter(10s))
                  .status()
                  .Is(kErrProtocolNotSupported));
  EXPECT_TRUE(a->IsConnected(b->ID()));
}

TEST_P(HostPairs, IdentifyFillsThePeerStore) {
  auto a = MakeHost(GetParam());
  auto b = MakeHost(GetParam());
  ServeEcho(*b);
  ASSERT_TRUE(a->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s)).ok());
  std::vector<std::string> protos;
  for (int i = 0; i < 200; ++i) {
    protos = a->Peerstore().Protocols(b->ID());
    if (!protos.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/id/1.0.0"), protos.end());
  auto key = a->Peerstore().PubKey(b->ID());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(b->ID().MatchesPublicKey(*key));
  EXPECT_EQ(a->Peerstore().AgentVersion(b->ID()), "qchain/2.0.0");
  auto addrs = a->Peerstore().Addrs(b->ID());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), b->Addrs()[0]), addrs.end());
}

INSTANTIATE_TEST_SUITE_P(Transports, HostPairs,
                         ::testing::Values(Setup{"secio", "/yamux/1.0.0"},
                                           Setup{"secio", "/mplex/6.7.0"},
                                           Setup{"plaintext", "/yamux/1.0.0"},
                                           Setup{"plaintext", "/mplex/6.7.0"}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.security) + "_" +
                                           (info.param.muxer[1] == 'y' ? "yamux" : "mplex");
                           return n;
                         });

TEST(Host, DialChecks) {
  auto a = MakeHost({"secio", "/yamux/1.0.0"});
  auto b = MakeHost({"secio", "/yamux/1.0.0"});
  auto c = MakeHost({"secio", "/yamux/1.0.0"});
  auto d = DeadlineAfter(10s);
  // This host itself.
  EXPECT_TRUE(a->Connect({a->ID(), a->Addrs()}, d).Is(kErrDialSelf));
  EXPECT_TRUE(a->NewStream(a->ID(), {kEcho}, d).status().Is(kErrDialSelf));
  // b's address under c's id: the remote proves it is b.
  EXPECT_TRUE(a->Connect({c->ID(), b->Addrs()}, d).Is(kErrPeerIDMismatch));
  EXPECT_FALSE(a->IsConnected(c->ID()));
  EXPECT_FALSE(a->IsConnected(b->ID()));
  // Relay and websocket addresses are refused before any dial.
  // The address that proved to be someone else's is forgotten.
  EXPECT_TRUE(a->Peerstore().Addrs(c->ID()).empty());
  for (const char* text : {"/ip4/127.0.0.1/tcp/1/p2p-circuit", "/ip4/127.0.0.1/tcp/1/ws"}) {
    EXPECT_TRUE(a->Connect({c->ID(), {*Multiaddr::Parse(text)}}, d).Is(kErrUnsupportedAddr))
        << text;
  }
  HostOptions ro;
  ro.identity = Key();
  ro.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0/ws")};
  EXPECT_TRUE(NewHost(ro).status().Is(kErrUnsupportedAddr));
  // No address known.
  EXPECT_TRUE(a->NewStream(PeerID::FromPublicKey(Key()->Public()), {kEcho}, d)
                  .status()
                  .Is(kErrNoAddresses));
}

TEST(Host, DialIntoSilenceEndsAtTheDeadline) {
  // A listener that accepts and never answers: the security negotiation waits until the
  // deadline, not longer.
  auto l = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l.ok());
  std::unique_ptr<Conn> held;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (c.ok()) held = std::move(*c);
  });
  auto a = MakeHost({"secio", "/yamux/1.0.0"});
  PeerID silent = PeerID::FromPublicKey(Key()->Public());
  auto start = Clock::now();
  Status st = a->Connect({silent, {(*l)->LocalAddr()}}, DeadlineAfter(300ms));
  EXPECT_TRUE(st.Is(kErrDeadline)) << st.ToString();
  EXPECT_LT(Clock::now() - start, 3s);
  (*l)->Close();  // frees the acceptor if the dial never reached it
  acceptor.join();
}

TEST(Host, DisconnectNotifiesBothSides) {
  auto a = MakeHost({"secio", "/yamux/1.0.0"});
  auto b = MakeHost({"secio", "/mplex/6.7.0"});
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0, disconnected = 0;
  b->Notify({[&](const PeerID& p, const Multiaddr&, bool inbound) {
               std::lock_guard<std::mutex> l(mu);
               EXPECT_TRUE(inbound);
               ++connected;
               cv.notify_all();
             },
             [&](const PeerID& p, const Multiaddr&) {
               std::lock_guard<std::mutex> l(mu);
               ++disconnected;
               cv.notify_all();
             }});
  // a offers yamux only, b mplex only: no muxer in common.
  EXPECT_TRUE(a->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s)).Is(kErrProtocolNotSupported));
  auto a2 = MakeHost({"secio", "/mplex/6.7.0"});
  ASSERT_TRUE(a2->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s)).ok());
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 5s, [&] { return connected == 1; });
  }
  a2->Disconnect(b->ID());
  EXPECT_FALSE(a2->IsConnected(b->ID()));
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return disconnected == 1; }));
}

TEST(Host, TamperedSecioFrameClosesTheConnection) {
  auto a = MakeHost({"secio", "/yamux/1.0.0"});
  auto b = MakeHost({"secio", "/yamux/1.0.0"});
  ServeEcho(*b);
  Proxy proxy(b->Addrs()[0]);
  ASSERT_TRUE(a->Connect({b->ID(), {proxy.addr()}}, DeadlineAfter(10s)).ok());
  auto s = a->NewStream(b->ID(), {kEcho}, DeadlineAfter(10s));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  ASSERT_TRUE((*s)->Write("ping").ok());
  char buf[4];
  ASSERT_TRUE(ReadFull(**s, buf, 4).ok());
  // Identify done both ways, the next bytes towards b are the "pong" frame.
  for (int i = 0; i < 200 && (a->Peerstore().Protocols(b->ID()).empty() ||
                              b->Peerstore().Protocols(a->ID()).empty());
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  proxy.tamper_up = true;
  // Should another frame go first and carry the flipped bit, the write may already fail.
  (void)(*s)->Write("pong");
  (*s)->SetReadDeadline(DeadlineAfter(5s));
  Status st = ReadFull(**s, buf, 4);
  EXPECT_TRUE(st.Is(kErrClosed) || st.Is(kErrReset)) << st.ToString();
  for (int i = 0; i < 100 && (a->IsConnected(b->ID()) || b->IsConnected(a->ID())); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(b->IsConnected(a->ID()));
  EXPECT_FALSE(a->IsConnected(b->ID()));
}

TEST(Host, ReceiveBuffersAreBounded) {
  HostOptions small;
  small.stream_buffer_bytes = 256 << 10;
  // mplex has no flow control: a stream whose reader falls behind by more than its bound is
  // reset, and the connection goes on.
  for (const char* muxer : {"/mplex/6.7.0", "/yamux/1.0.0"}) {
    SCOPED_TRACE(muxer);
    std::atomic<bool> release{false};  // outlives b, whose handler reads it
    auto a = MakeHost({"secio", muxer});
    auto b = MakeHost({"secio", muxer}, small);
    ReleaseOnExit guard{release};
    b->SetStreamHandler("/sink/1.0.0", [&](std::shared_ptr<Stream> s) {
      while (!release) std::this_thread::sleep_for(5ms);  // never reads
      s->Reset();
    });
    ServeEcho(*b);
    a->Peerstore().AddAddrs(b->ID(), b->Addrs());
    auto s = a->NewStream(b->ID(), {"/sink/1.0.0"}, DeadlineAfter(10s));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    (*s)->SetWriteDeadline(DeadlineAfter(500ms));
    Status st;
    for (int i = 0; i < 64 && st.ok(); ++i) st = (*s)->Write(std::string(64 << 10, 'x'));
    if (std::string(muxer) == "/yamux/1.0.0") {
      // The window stops the writer at the bound.
      EXPECT_TRUE(st.Is(kErrDeadline)) << st.ToString();
    } else {
      char c;
      (*s)->SetReadDeadline(DeadlineAfter(5s));
      auto r = (*s)->Read(&c, 1);
      EXPECT_TRUE(r.status().Is(kErrReset)) << r.status().ToString();
    }
    auto e = a->NewStream(b->ID(), {kEcho}, DeadlineAfter(10s));
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    EXPECT_EQ(EchoThrough(**e, "still here"), "still here");
    release = true;
  }
}

// Streams we closed leave our stream table even while the remote keeps its side open.
TEST(Host, ClosedStreamsFreeTheirSlot) {
  HostOptions few;
  few.max_streams_per_conn = 4;
  for (const char* muxer : {"/yamux/1.0.0", "/mplex/6.7.0"}) {
    SCOPED_TRACE(muxer);
    std::atomic<bool> release{false};
    auto a = MakeHost({"secio", muxer}, few);
    auto b = MakeHost({"secio", muxer});
    ReleaseOnExit guard{release};
    b->SetStreamHandler("/hold/1.0.0", [&](std::shared_ptr<Stream> s) {
      while (!release) std::this_thread::sleep_for(5ms);
    });
    a->Peerstore().AddAddrs(b->ID(), b->Addrs());
    for (int i = 0; i < 12; ++i) {
      auto s = a->NewStream(b->ID(), {"/hold/1.0.0"}, DeadlineAfter(10s));
      EXPECT_TRUE(s.ok()) << i << ": " << s.status().ToString();
      if (!s.ok()) break;
      EXPECT_TRUE((*s)->Write("x").ok());
      (*s)->Close();
    }
  }
}

// Data that arrived before the remote's reset is still read; then the reset is reported.
TEST(Host, DataBeforeARemoteResetStaysReadable) {
  for (const char* muxer : {"/yamux/1.0.0", "/mplex/6.7.0"}) {
    SCOPED_TRACE(muxer);
    auto a = MakeHost({"secio", muxer});
    auto b = MakeHost({"secio", muxer});
    b->SetStreamHandler("/last/1.0.0", [](std::shared_ptr<Stream> s) {
      (void)s->Write("last words");
      s->Reset();
    });
    a->Peerstore().AddAddrs(b->ID(), b->Addrs());
    auto s = a->NewStream(b->ID(), {"/last/1.0.0"}, DeadlineAfter(10s));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    std::this_thread::sleep_for(200ms);  // the data and the reset have both arrived
    char buf[10];
    (*s)->SetReadDeadline(DeadlineAfter(5s));
    ASSERT_TRUE(ReadFull(**s, buf, sizeof buf).ok());
    EXPECT_EQ(std::string(buf, sizeof buf), "last words");
    EXPECT_TRUE((*s)->Read(buf, 1).status().Is(kErrReset));
  }
}

TEST(Host, InboundConnectionsAreCapped) {
  HostOptions one;
  one.max_inbound_conns = 1;
  auto b = MakeHost({"secio", "/yamux/1.0.0"}, one);
  auto a1 = MakeHost({"secio", "/yamux/1.0.0"});
  auto a2 = MakeHost({"secio", "/yamux/1.0.0"});
  ASSERT_TRUE(a1->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s)).ok());
  EXPECT_FALSE(a2->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s)).ok());
  a1->Disconnect(b->ID());
  Status st;
  for (int i = 0; i < 100; ++i) {  // until b has seen the first connection end
    st = a2->Connect({b->ID(), b->Addrs()}, DeadlineAfter(10s));
    if (st.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(st.ok()) << st.ToString();
}

TEST(Host, CloseEndsStreamsAndRefusesWork) {
  auto a = MakeHost({"secio", "/yamux/1.0.0"});
  auto b = MakeHost({"secio", "/yamux/1.0.0"});
  ServeEcho(*b);
  auto s = a->NewStream(b->ID(), {kEcho}, DeadlineAfter(10s));
  EXPECT_TRUE(s.status().Is(kErrNoAddresses));
  a->Peerstore().AddAddrs(b->ID(), b->Addrs());
  s = a->NewStream(b->ID(), {kEcho}, DeadlineAfter(10s));
  ASSERT_TRUE(s.ok());
  b->Close();
  char c;
  (*s)->SetReadDeadline(DeadlineAfter(5s));
  EXPECT_FALSE((*s)->Read(&c, 1).ok());
  EXPECT_TRUE(b->Connect({a->ID(), a->Addrs()}, DeadlineAfter(1s)).Is(kErrHostClosed));
}

// A connection that ends in the middle of a frame's payload is freed with its last holder: the
// frame's stream, which holds the connection, is not kept by the reader.
TEST(Muxer, AConnectionEndingMidPayloadIsFreed) {
  struct Case {
    const char* name;
    bool yamux;
    std::string in;
  };
  const Case cases[] = {
      // mplex: stream 0 opens, then a reset of it announces 6 bytes and sends 1.
      {"mplex reset", false, std::string("\x00\x00\x06\x06\x00", 5)},
      // mplex: stream 0 opens, then a message of 6 bytes brings 2.
      {"mplex message", false, std::string("\x00\x00\x02\x06" "ab", 6)},
      // yamux: the remote opens stream 2 with a data frame of 6 bytes and sends 1.
      {"yamux data", true,
       std::string("\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x06x", 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mux::Limits limits;
    auto m = c.yamux ? mux::NewYamux(std::make_unique<BytesConn>(c.in), true, limits)
                     : mux::NewMplex(std::make_unique<BytesConn>(c.in), false, limits);
    std::weak_ptr<mux::MuxedConn> weak = m;
    int opened = 0;
    ASSERT_TRUE(m->Start(nullptr, nullptr, [&](std::shared_ptr<mux::MuxStream>) { ++opened; },
                         nullptr)
                    .ok());
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(m->IsClosed());
    m.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// Frames cut anywhere by the reads (headers too) reach the stream whole and in order.
TEST(Muxer, FramesSplitAcrossReadsArriveWhole) {
  std::string a(300, 'a'), b(70000, 'b');
  auto yamux_head = [](uint16_t flags, uint32_t len) {
    std::string h("\x00\x00", 2);
    h += static_cast<char>(flags >> 8);
    h += static_cast<char>(flags);
    h += std::string("\x00\x00\x00\x02", 4);
    for (int i = 3; i >= 0; --i) h += static_cast<char>(len >> (8 * i));
    return h;
  };
  // yamux: stream 2 opens with a, then b, then a FIN; mplex: stream 0 opens, then a and b as
  // messages (lengths as two- and three-byte varints).
  const std::string yamux = yamux_head(1, 300) + a + yamux_head(0, 70000) + b + yamux_head(4, 0);
  const std::string mplex = std::string("\x00\x00\x02\xac\x02", 5) + a +
                            std::string("\x02\xf0\xa2\x04", 4) + b;
  for (bool use_yamux : {true, false}) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{11}, size_t{13}, size_t{4096}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(use_yamux ? "yamux" : "mplex") + " piece " +
                   std::to_string(piece));
      const std::string& in = use_yamux ? yamux : mplex;
      auto conn = std::make_unique<BytesConn>(in, piece);
      auto m = use_yamux ? mux::NewYamux(std::move(conn), true, mux::Limits{})
                         : mux::NewMplex(std::move(conn), false, mux::Limits{});
      std::shared_ptr<mux::MuxStream> s;
      ASSERT_TRUE(m->Start(nullptr, nullptr, [&](std::shared_ptr<mux::MuxStream> n) { s = n; },
                           nullptr)
                      .ok());
      ASSERT_NE(s, nullptr);
      std::string got(a.size() + b.size(), '\0');
      ASSERT_TRUE(ReadFull(*s, got.data(), got.size()).ok());
      EXPECT_TRUE(got == a + b);
      char c;
      EXPECT_FALSE(s->Read(&c, 1).ok());
    }
  }
}

}  // namespace
}  // namespace qchain::p2pv2::host
