#include "bcs/network/p2pv2/host/secio.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <thread>

#include "bcs/network/p2pv2/host/internal/multistream.h"
#include "lib/utils/hex.h"

namespace qchain::p2pv2::host {
namespace {

// Expected halves computed with Python's hmac module over the secret 00 01 … 1f.
TEST(Secio, KeyStretching) {
  struct Case {
    const char* cipher;
    const char* hash;
    const char* k1[3];  // iv, cipher key, mac key
    const char* k2[3];
  };
  const Case cases[] = {
      {"AES-128",
       "SHA512",
       {"8983caaaf635e4415ec2f52149af25cf", "024b0ce5e8c0c5675f71e0a0528d8e7b",
        "7cb12134300f2f1aa1c4e1b385a8109750130c89"},
       {"65e6958963b23ce6291e801af46500fe", "32c0df27cbdc9718c9ee2469caca24a0",
        "9de5af00a30623417742114bb7df4044971df5ab"}},
      {"AES-256",
       "SHA256",
       {"bef3e571301dc04a79ad4ab4310b90a4",
        "80043e5a719b99aec95ba29a00234beba1999046d5c676ef6b53c490bca9643f",
        "14427b5e3cddd3c6acc3bf5bd9d23dd331b220b6"},
       {"a0b21dec2b5cd9a47711c674fc294509",
        "9583d472e25338bfc9fdfcfa7199762813727766f00d5da254a8991aaef9ff4e",
        "616379aa2558a68ac76d3638e37e45cf85b7a18c"}},
  };
  std::string secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto [k1, k2] = secio::StretchKeys(c.cipher, c.hash, secret);
    EXPECT_EQ(utils::HexEncode(k1.iv), c.k1[0]);
    EXPECT_EQ(utils::HexEncode(k1.cipher_key), c.k1[1]);
    EXPECT_EQ(utils::HexEncode(k1.mac_key), c.k1[2]);
    EXPECT_EQ(utils::HexEncode(k2.iv), c.k2[0]);
    EXPECT_EQ(utils::HexEncode(k2.cipher_key), c.k2[1]);
    EXPECT_EQ(utils::HexEncode(k2.mac_key), c.k2[2]);
  }
}

// A secured pair over loopback TCP: [0] dialled, [1] accepted. `tap`, when given, receives the
// dialled side's TCP connection, for writing past the secured channel.
std::pair<std::unique_ptr<SecureConn>, std::unique_ptr<SecureConn>> SecioPair(
    Conn** tap = nullptr) {
  auto l = std::move(TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"))).value();
  auto d = DeadlineAfter(std::chrono::seconds(10));
  auto a = NewSecio(std::move(PrivateKey::Generate(KeyType::kEd25519)).value());
  auto b = NewSecio(std::move(PrivateKey::Generate(KeyType::kEd25519)).value());
  Result<std::unique_ptr<SecureConn>> in = Status(kErrClosed);
  std::thread t([&] {
    auto raw = l->Accept();
    if (raw.ok()) in = b->SecureInbound(std::move(*raw), d);
  });
  auto raw = std::move(DialTcp(l->LocalAddr(), d)).value();
  if (tap != nullptr) *tap = raw.get();
  auto out = a->SecureOutbound(std::move(raw), PeerID(), d);
  t.join();
  EXPECT_TRUE(out.ok() && in.ok());
  return {out.ok() ? std::move(*out) : nullptr, in.ok() ? std::move(*in) : nullptr};
}

// Writes of sizes around the reader's buffer and the writer's frame bound, whole and in two
// parts, arrive byte for byte whatever sizes the reader asks for.
TEST(Secio, WritesOfEverySizeArriveWhole) {
  auto [w, r] = SecioPair();
  ASSERT_TRUE(w && r);
  std::mt19937 rng(5);
  const size_t sizes[] = {1,         100,     64 << 10,      (256 << 10) - 40, 256 << 10,
                          300 << 10, 1 << 20, (1 << 20) + 1, 3 << 20,          17};
  std::string sent;
  std::vector<std::pair<std::string, std::string>> writes;
  for (size_t n : sizes) {
    std::string body(n, '\0');
    for (char& ch : body) ch = static_cast<char>(rng());
    // Whole, then the same bytes after a small head in one call.
    writes.emplace_back("", body);
    writes.emplace_back("head" + std::to_string(n), body);
    sent += body + "head" + std::to_string(n) + body;
  }
  auto d = DeadlineAfter(std::chrono::seconds(20));
  std::thread writer([&, &w = w] {
    for (const auto& [head, body] : writes) {
      Status st = head.empty() ? w->Write(body, d) : w->WriteParts(head, body, d);
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
  });
  std::string got;
  const size_t asks[] = {1, 7, 4096, 64 << 10, 1 << 20};
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; got.size() < sent.size(); ++i) {
    auto n = r->Read(buf.data(), std::min(asks[i % std::size(asks)], sent.size() - got.size()), d);
    ASSERT_TRUE(n.ok()) << n.status().ToString() << " after " << got.size();
    got.append(buf.data(), *n);
  }
  writer.join();
  EXPECT_TRUE(got == sent);
}

// Frame lengths travel in clear: a peer may declare any. Above the bound the read fails at
// once; below it, the reader's buffer grows only with the bytes that came, so a frame declared
// at the bound and cut short costs about what was sent, and the connection then fails.
TEST(Secio, DeclaredFrameLengthsGetNothingAhead) {
  struct Case {
    uint32_t declared;
    size_t sent;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {(8u << 20) + 1, 0, &kErrFrameTooLarge},  // above the bound: nothing more is read
      {8u << 20, 300 << 10, &kErrEOF},          // at the bound, 300 KiB, then the end
      {10, 10, &kErrMac},                       // shorter than a MAC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    Conn* tap = nullptr;
    auto [w, r] = SecioPair(&tap);
    ASSERT_TRUE(w && r && tap);
    auto d = DeadlineAfter(std::chrono::seconds(10));
    std::string frame = {static_cast<char>(c.declared >> 24), static_cast<char>(c.declared >> 16),
                         static_cast<char>(c.declared >> 8), static_cast<char>(c.declared)};
    frame.append(c.sent, 'x');
    const size_t mapped = mallinfo2().hblkhd;
    std::thread writer([&, tap = tap] {
      EXPECT_TRUE(tap->Write(frame, d).ok());
      tap->Close();
    });
    char buf[64];
    auto got = r->Read(buf, sizeof buf, d);
    writer.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().Is(*c.want)) << got.status().ToString();
    // The usual read buffer at most, never the declared 8 MiB (zero under a sanitizer's own
    // allocator).
    EXPECT_LT(mallinfo2().hblkhd - std::min(mallinfo2().hblkhd, mapped), size_t{1} << 20);
  }
}

// The listener's answers: "na" to an unknown proposal, its list to "ls", the echo of a known one.
TEST(Multistream, ListenerAnswersNaAndLs) {
  auto l = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l.ok());
  std::unique_ptr<Conn> server;
  std::thread t([&] { server = std::move((*l)->Accept()).value(); });
  auto d = DeadlineAfter(std::chrono::seconds(5));
  auto client = DialTcp((*l)->LocalAddr(), d);
  ASSERT_TRUE(client.ok());
  t.join();
  Result<std::string> chosen = std::string();
  std::thread listener([&] {
    chosen = multistream::Negotiate(
        multistream::Over(*server, d), [](const std::string& p) { return p == "/b/1"; },
        [] {
          return std::vector<std::string>{"/a/1", "/b/1"};
        });
  });
  auto msg = [](std::string_view s) {
    std::string out;
    PutUvarint(&out, s.size() + 1);
    out += s;
    out += '\n';
    return out;
  };
  ASSERT_TRUE(
      (*client)->Write(msg("/multistream/1.0.0") + msg("/x/1") + msg("ls") + msg("/b/1"), d).ok());
  std::string expect = msg("/multistream/1.0.0") + msg("na");
  std::string list = msg("/a/1") + msg("/b/1") + "\n";
  std::string ls;
  PutUvarint(&ls, list.size());
  expect += ls + list + msg("/b/1");
  std::string got(expect.size(), '\0');
  ASSERT_TRUE(ReadFull(**client, got.data(), got.size(), d).ok());
  EXPECT_EQ(got, expect);
  listener.join();
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, "/b/1");
}

}  // namespace
}  // namespace qchain::p2pv2::host
