// Our host against independent libp2p peers: the 0.29 line (secio, mplex) and the current one
// (plaintext, yamux), each dialling us and dialled by us.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "bcs/network/p2pv2/host/host.h"
#include "bcs/network/p2pv2/host/test_proxy.h"
#include "bcs/network/p2pv2/plaintext/plaintext.h"
#include "lib/testing/testing.h"

namespace qchain::p2pv2::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The js peers must speak this exact string: the tests open it on them and look for it among the
// protocols that identify reports, on both sides.
constexpr char kEcho[] = "/echo/1.0.0";

enum class Gen { kV0, kV3 };

std::string NpmDir(Gen g) {
  return std::string(QCHAIN_NPM_DIR) + (g == Gen::kV0 ? "/libp2p-v0" : "/libp2p-v3");
}

bool Installed(Gen g) { return fs::exists(NpmDir(g) + "/node_modules/libp2p/package.json"); }

// Copies `from` to `to` through a file of this process's own and a rename, so that a peer of
// another test process reading `to` meanwhile sees the whole file, never a truncated one.
void CopyWhole(const std::string& from, const std::string& to) {
  // The pid separates processes and the counter separates calls within one, so no two copies share
  // a temporary name. It lies beside `to` because a rename replaces its target atomically only
  // within one filesystem.
  static std::atomic<int> n{0};
  const std::string tmp = to + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, to);
}

// The peer script, copied beside its node_modules so that its imports resolve there.
std::string Script(Gen g) {
  const std::string src = std::string(QCHAIN_SOURCE_DIR) + "/test/p2pv2_host/";
  const std::string name = g == Gen::kV0 ? "peer_v0.js" : "peer_v3.mjs";
  const std::string dst = NpmDir(g) + "/qchain_" + std::to_string(::getpid()) + "_" + name;
  CopyWhole(src + name, dst);
  // Unlike the script, this copy has one fixed name for all test processes and stays behind
  // afterwards, so another peer may be loading it during the copy.
  if (g == Gen::kV3) CopyWhole(src + "polyfill.mjs", NpmDir(g) + "/polyfill.mjs");
  return dst;
}

// Owns a node child process and its private script copy. Output is consumed strictly forwards, so
// callers must ask for tags in the order the script prints them.
class JsPeer {
 public:
  JsPeer(Gen g, std::vector<std::string> args) : script_(Script(g)) {
    std::vector<std::string> argv = {"/usr/bin/env", "node"};
    // Must precede the script path: node takes options before the script as its own and passes
    // later ones to the script.
    if (g == Gen::kV3) argv.push_back("--import=" + NpmDir(g) + "/polyfill.mjs");
    argv.push_back(script_);
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = testing::Spawn(argv);
  }
  ~JsPeer() {
    testing::Reap(child_, true);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(script_, ec);
  }
  // The next line of output that starts with `tag` (the rest of it), or "" at the end.
  std::string Expect(const std::string& tag) {
    char line[4096];
    // Blocks until a line or the end of output; there is no timeout here.
    while (child_.out != nullptr && std::fgets(line, sizeof line, child_.out) != nullptr) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      // Skipped lines are kept too, so that a failed expectation can show the whole conversation.
      lines_ += l + "\n";
      if (l.rfind("ERROR", 0) == 0) return "";
      // With tag "ECHO_OK", the line "ECHO_OK 300000" yields "300000": 7 characters of tag and one
      // space are dropped.
      if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1);
    }
    return "";
  }
  const std::string& lines() const { return lines_; }

 private:
  std::string script_;
  testing::Child child_;
  std::string lines_;
};

std::unique_ptr<Host> OurHost(Gen g) {
  HostOptions o;
  o.identity = std::move(PrivateKey::Generate(KeyType::kRSA, 2048)).value();
  // Port 0 lets the system pick a free port, so tests take the real address from Addrs().
  o.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  if (g == Gen::kV3) {
    // Replaces the host's security list for the current generation; for kV0 the field keeps its
    // default.
    o.security = {plaintext::NewPlaintext(o.identity)};
    o.muxers = {"/yamux/1.0.0"};
  } else {
    o.muxers = {"/mplex/6.7.0", "/yamux/1.0.0"};
  }
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.ok()) << h.status().ToString();
  auto host = std::move(h).value();
  host->SetStreamHandler(kEcho, [](std::shared_ptr<Stream> s) {
    char buf[16384];
    for (;;) {
      auto n = s->Read(buf, sizeof buf);
      if (!n.ok() || !s->Write(std::string_view(buf, *n)).ok()) break;
    }
    s->Close();
  });
  return host;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string Random(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes on a second thread because the peer echoes while data is still arriving: with 1 MiB on a
// single thread, both directions could fill their buffers and each side wait for the other to
// read. CloseWrite tells the peer that the data is complete, which lets its reply end and the read
// loop finish.
std::string Echo(Stream& s, const std::string& data) {
  std::thread w([&] {
    EXPECT_TRUE(s.Write(data).ok());
    EXPECT_TRUE(s.CloseWrite().ok());
  });
  std::string back;
  char buf[65536];
  // Set once, so it bounds the whole reply. On expiry the loop ends and the caller's comparison
  // fails on the short result.
  s.SetReadDeadline(DeadlineAfter(20s));
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) break;
    back.append(buf, *n);
  }
  w.join();
  return back;
}

// Splits "READY <id> <addr>".
std::pair<PeerID, Multiaddr> Ready(JsPeer& js) {
  std::string r = js.Expect("READY");
  EXPECT_FALSE(r.empty()) << js.lines();
  size_t sp = r.find(' ');
  auto id = PeerID::FromBase58(r.substr(0, sp));
  auto addr = Multiaddr::Parse(r.substr(sp + 1));
  EXPECT_TRUE(id.ok() && addr.ok()) << r;
  // An EXPECT does not stop the caller, so failures return an empty id for the caller's ASSERT to
  // catch.
  return {id.ok() ? *id : PeerID(), addr.ok() ? *addr : Multiaddr()};
}

class Interop : public ::testing::TestWithParam<Gen> {
 protected:
  void SetUp() override {
    if (!Installed(GetParam())) {
      GTEST_SKIP() << "npm libp2p peers not installed (scripts/install-deps)";
    }
  }
};

TEST_P(Interop, JsPeerDialsUs) {
  auto us = OurHost(GetParam());
  Multiaddr full = us->Addrs()[0].WithPeerID(us->ID().bytes());
  JsPeer js(GetParam(), {"dial", full.ToString(), "300000"});
  EXPECT_EQ(js.Expect("ECHO_OK"), "300000") << js.lines();
  // Has to come before the PROTOCOLS wait, which would otherwise consume the PING line.
  if (GetParam() == Gen::kV3) {
    EXPECT_FALSE(js.Expect("PING").empty()) << js.lines();
  }
  // The js peer learnt our protocols through identify.
  std::string protos = js.Expect("PROTOCOLS");
  EXPECT_NE(protos.find(kEcho), std::string::npos) << js.lines();
}

TEST_P(Interop, WeDialJsPeer) {
  auto us = OurHost(GetParam());
  JsPeer js(GetParam(), {"listen"});
  auto [id, addr] = Ready(js);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(us->Connect({id, {addr}}, DeadlineAfter(20s)).ok());
  auto s = us->NewStream(id, {kEcho}, DeadlineAfter(20s));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const std::string data = Random(1 << 20);
  EXPECT_EQ(Echo(**s, data), data);
  // Identify from the js peer.
  std::vector<std::string> protos;
  // Identify may finish after the stream opens, so this polls for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && protos.empty(); ++i) {
    protos = us->Peerstore().Protocols(id);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  // The dialled-id check holds against a js peer too.
  auto other =
      PeerID::FromPublicKey(std::move(PrivateKey::Generate(KeyType::kEd25519)).value()->Public());
  // Same address, but a freshly generated id: the dial must fail even though a peer answers there.
  EXPECT_TRUE(us->Connect({other, {addr}}, DeadlineAfter(20s)).Is(kErrPeerIDMismatch));
}

// Frames from it-length-prefixed: one of exactly the cap is read whole, one byte more is refused
// from its declared length alone and the stream is reset.
TEST_P(Interop, FrameCapHoldsAgainstJsFrames) {
  auto us = OurHost(GetParam());
  constexpr size_t kCap = 1 << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> results;
  size_t first_size = 0;
  us->SetStreamHandler("/frames/1.0.0", [&](std::shared_ptr<Stream> s) {
    s->SetReadDeadline(DeadlineAfter(20s));
    auto a = ReadVarintFrame(*s, kCap);
    auto b = ReadVarintFrame(*s, kCap);
    s->Reset();
    std::lock_guard<std::mutex> l(mu);
    first_size = a.ok() ? a->size() : 0;
    // Both statuses are stored together under the lock, so the waiter's size of 2 means first_size
    // is set as well.
    results = {a.status(), b.status()};
    cv.notify_all();
  });
  Multiaddr full = us->Addrs()[0].WithPeerID(us->ID().bytes());
  JsPeer js(GetParam(), {"frames", full.ToString(), std::to_string(kCap)});
  std::unique_lock<std::mutex> l(mu);
  // Longer than the handler's 20 s read deadline, so a stalled read shows up as a status in
  // results.
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return results.size() == 2; })) << js.lines();
  EXPECT_TRUE(results[0].ok()) << results[0].ToString();
  EXPECT_EQ(first_size, kCap);
  EXPECT_TRUE(results[1].Is(kErrFrameTooLarge)) << results[1].ToString();
}

INSTANTIATE_TEST_SUITE_P(Generations, Interop, ::testing::Values(Gen::kV0, Gen::kV3),
                         [](const auto& info) {
                           return std::string(info.param == Gen::kV0 ? "secio_mplex"
                                                                     : "plaintext_yamux");
                         });

// Runs with secio only, whose frames carry a MAC that exposes a changed bit; plaintext has none.
TEST(InteropSecio, TamperedFrameFromTheJsPeerClosesTheConnection) {
  if (!Installed(Gen::kV0)) {
    GTEST_SKIP() << "npm libp2p peers not installed";
  }
  auto us = OurHost(Gen::kV0);
  JsPeer js(Gen::kV0, {"listen"});
  auto [id, addr] = Ready(js);
  ASSERT_FALSE(id.empty());
  Proxy proxy(addr);
  // The address is the proxy's but the id is the js peer's: the proxy only relays bytes, so the
  // handshake still proves the peer behind it.
  ASSERT_TRUE(us->Connect({id, {proxy.addr()}}, DeadlineAfter(20s)).ok());
  auto s = us->NewStream(id, {kEcho}, DeadlineAfter(20s));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  char buf[5];
  ASSERT_TRUE((*s)->Write("hello").ok());
  (*s)->SetReadDeadline(DeadlineAfter(10s));
  ASSERT_TRUE(ReadFull(**s, buf, 5).ok());
  // Switched on only after one clean round trip, so the handshake and stream setup are untouched
  // and the later error comes from the tampering.
  proxy.tamper_down = true;
  (void)(*s)->Write("again");  // the flipped bit may hit an earlier frame of the js peer
  Status st = ReadFull(**s, buf, 5);
  EXPECT_TRUE(st.Is(kErrClosed)) << st.ToString();
  // The connection may leave the host's books slightly after the read fails, hence up to 100 * 20
  // ms = 2 s of polling.
  for (int i = 0; i < 100 && us->IsConnected(id); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(us->IsConnected(id));
}

}  // namespace
}  // namespace qchain::p2pv2::host
