/*
 * Runs TlsTransport handshakes over local sockets and checks which peers are accepted, which peer
 * ids result and which errors come back. FdConn adapts a descriptor to host::Conn, and the TlsTest
 * fixture has openssl make the key directories once for the suite, from which Transport builds its
 * transports. One side of each handshake runs on a second thread or in a Python process, because
 * neither side can finish unless the other is answering. The expected ids and the peer of the last
 * test come from Python, so the C++ results are compared with a separate implementation.
 */
#include "bcs/network/p2pv2/tls/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "crypto/core/base58/base58.h"
#include "lib/testing/testing.h"

namespace qchain::p2pv2::tls {
namespace {

using Steady = std::chrono::steady_clock;
namespace p2p = network::p2p;

// A socket as the raw connection.
class FdConn : public host::Conn {
 public:
  // The descriptor is borrowed: Close only shuts it down, and the number stays reserved until the
  // fixture closes it. It therefore cannot be reused for another socket while a connection still
  // refers to it.
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { Close(); }
  // One poll and one read, so a call with n above 0 returns whatever has arrived, from 1 to n
  // bytes. A wait that runs out gives kErrDeadline without consuming anything.
  Result<size_t> Read(char* buf, size_t n, host::Deadline d) override {
    if (!Wait(POLLIN, d)) return host::kErrDeadline;
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return Status::Error(std::string("read: ") + std::strerror(errno));
    if (r == 0) return host::kErrEOF;
    return static_cast<size_t>(r);
  }
  // send may take only part of the data, so the loop drops what was sent and waits again. The
  // deadline is a point in time, so each wait gets only what is left of it.
  Status Write(std::string_view data, host::Deadline d) override {
    while (!data.empty()) {
      if (!Wait(POLLOUT, d)) return host::kErrDeadline;
      // Without MSG_NOSIGNAL, writing to an end that a refused handshake has already shut down
      // would raise SIGPIPE and kill the test process; with it the call fails with EPIPE and
      // becomes an error status.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) return Status::Error(std::string("write: ") + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Status::OK();
  }
  // Shutting down both directions wakes a thread blocked on this descriptor and gives the other
  // end its end of stream. A second call, such as the one from the destructor, has no further
  // effect.
  void Close() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  const host::Multiaddr& LocalAddr() const override { return addr_; }
  const host::Multiaddr& RemoteAddr() const override { return addr_; }

 private:
  // Turns the deadline into poll's timeout: -1 waits without limit, and a deadline already past
  // gives 0, which checks once without blocking, so data that is already there can still be read.
  // Fractions are cut off: 250.9 ms left becomes 250.
  bool Wait(short ev, host::Deadline d) {
    int ms = -1;
    if (d != host::kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Steady::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd p{fd_, ev, 0};
    // poll also counts a hang-up or socket error as ready, which lets the read or send that
    // follows report it.
    return ::poll(&p, 1, ms) > 0;
  }
  int fd_;
  host::Multiaddr addr_;
};

// Key directories made by openssl: two authorities, nodes of each, and a node whose
// certificate has an EC key.
class TlsTest : public ::testing::Test {
 protected:
  // Generating RSA keys is slow, so it is done once and the tests share the directories.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("tlsca");
    std::string d = dir_->path();
    // Each node directory gets the three files TlsTransport::New reads. Nodes a, b and e are
    // signed by ca1 and c by ca2. The subjectAltName of localhost is what a dialling transport
    // compares with its service name. The directory "empty" has a matching pair but a zero-length
    // cacert.pem. With set -e a failing step ends the script with a nonzero status, which the
    // assertion below catches.
    std::string script = R"(set -e
cd "$1"
ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -days 3 -subj /CN=$1 2>/dev/null; }
node() { # name ca keyspec
  mkdir -p $1
  if [ "$3" = ec ]; then openssl ecparam -name prime256v1 -genkey -noout -out $1/private.key
  else openssl genrsa -traditional -out $1/private.key 2048 2>/dev/null; fi
  openssl req -new -key $1/private.key -subj /CN=$1 -out $1/req.csr
  printf 'subjectAltName=DNS:localhost\n' > $1/ext
  openssl x509 -req -in $1/req.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 3 -extfile $1/ext -out $1/cert.pem 2>/dev/null
  cp $2.pem $1/cacert.pem
}
ca ca1; ca ca2
node a ca1 rsa; node b ca1 rsa; node c ca2 rsa; node e ca1 ec
mkdir -p empty && cp a/private.key a/cert.pem empty/ && : > empty/cacert.pem
)";
    testing::WriteFile(d + "/make.sh", script);
    int rc = 0;
    std::string out = testing::Run("sh " + d + "/make.sh " + d, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Dir(const char* node) { return dir_->Sub(node); }

  static std::shared_ptr<const host::PrivateKey> Identity(const char* node) {
    auto pem = p2p::GetPemKeyPairFromPath(Dir(node));
    EXPECT_TRUE(pem.ok()) << pem.status().ToString();
    auto id = host::PrivateKey::FromRecord(*pem);
    EXPECT_TRUE(id.ok()) << id.status().ToString();
    return *id;
  }
  // `node` picks the certificate directory and `identity_of` the node whose key is passed as the
  // host's identity. They differ only for node e, whose own key is EC. A failure is recorded and
  // gives null, so callers assert the pointer before using it.
  static std::shared_ptr<TlsTransport> Transport(const char* node, const char* identity_of) {
    auto t = TlsTransport::New(Dir(node), "localhost", Identity(identity_of));
    EXPECT_TRUE(t.ok()) << t.status().ToString();
    return t.ok() ? *t : nullptr;
  }

  // The base58 peer id Python derives from a node's private.key.
  static std::string PythonPeerID(const char* node) {
    // The public key's DER goes into a protobuf record (field 1 is the key type, 0 for RSA; field
    // 2 the bytes), whose SHA-256 gets the multihash prefix 0x12 0x20 before base58. The length is
    // a varint: 294 bytes of DER, usual for a 2048-bit key, are written as a6 02.
    testing::WriteFile(dir_->Sub("pid.py"), R"(import hashlib, sys
from cryptography.hazmat.primitives import serialization
key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
der = key.public_key().public_bytes(serialization.Encoding.DER,
                                    serialization.PublicFormat.SubjectPublicKeyInfo)
def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80]); n >>= 7
    return out + bytes([n])
record = b"\x08\x00\x12" + varint(len(der)) + der
mh = b"\x12\x20" + hashlib.sha256(record).digest()
alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
n = int.from_bytes(mh, "big"); s = ""
while n: n, r = divmod(n, 58); s = alphabet[r] + s
print("1" * (len(mh) - len(mh.lstrip(b"\0"))) + s)
)");
    int rc = 0;
    std::string out = testing::Run(std::string(testing::kPython) + " " + dir_->Sub("pid.py") + " " +
                                       Dir(node) + "/private.key",
                                   &rc);
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Both sides start as errors, so a handshake that never stored a result reads as failed.
  struct Pair {
    Result<std::unique_ptr<host::SecureConn>> server = Status::Error("not run");
    Result<std::unique_ptr<host::SecureConn>> client = Status::Error("not run");
  };
  static Pair Connect(TlsTransport& srv, TlsTransport& cli) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Pair p;
    // One absolute limit for both sides, so a stalled handshake ends in an error and the join
    // below returns.
    auto deadline = Steady::now() + std::chrono::seconds(10);
    std::thread t(
        [&] { p.server = srv.SecureInbound(std::make_unique<FdConn>(fds[0]), deadline); });
    // The empty PeerID lets the dialler accept whichever id the certificate gives. Each thread
    // writes its own member of p, and p is read only after the join.
    p.client = cli.SecureOutbound(std::make_unique<FdConn>(fds[1]), host::PeerID(), deadline);
    t.join();
    // Both ends closed by the connections, or here when a handshake failed.
    fds_.push_back(fds[0]);
    fds_.push_back(fds[1]);
    return p;
  }

  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  static testing::TempDir* dir_;
  static std::vector<int> fds_;
};
testing::TempDir* TlsTest::dir_ = nullptr;
std::vector<int> TlsTest::fds_;

TEST_F(TlsTest, SameAuthorityNodesSeeTheIdsOfEachOthersKeys) {
  auto a = Transport("a", "a");
  auto b = Transport("b", "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->local_peer().ToBase58(), PythonPeerID("a"));
  Pair p = Connect(*a, *b);
  ASSERT_TRUE(p.server.ok()) << p.server.status().ToString();
  ASSERT_TRUE(p.client.ok()) << p.client.status().ToString();
  EXPECT_EQ((*p.server)->RemotePeer().ToBase58(), PythonPeerID("b"));
  EXPECT_EQ((*p.client)->RemotePeer().ToBase58(), PythonPeerID("a"));
  EXPECT_EQ((*p.client)->LocalPeer(), b->local_peer());

  // Data both ways, more than one record's worth, with a reader and a writer at once.
  std::string big(300000, 'x');
  // The values run 0, 7, 14 and so on, and repeat only after 256 bytes, so data shifted by less
  // than that fails the comparison, which a constant fill would not show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got;
  // The data must be drained while it is written: with no deadline, Write could block for ever
  // once the socket buffers are full. The 5000-byte buffer is smaller than a full TLS record of
  // 16384 bytes, so such a record takes at least four reads.
  std::thread reader([&] {
    char buf[5000];
    while (got.size() < big.size()) {
      auto n = (*p.server)->Read(buf, sizeof buf, host::kNoDeadline);
      // Leaving the loop instead of returning still sends "done", so the client's Read is
      // answered; the shortfall then shows when got is compared with big.
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE((*p.server)->Write("done", host::kNoDeadline).ok());
  });
  ASSERT_TRUE((*p.client)->Write(big, host::kNoDeadline).ok());
  char buf[16];
  auto n = (*p.client)->Read(buf, sizeof buf, host::kNoDeadline);
  // got belongs to the reader thread until this join, so it is compared only afterwards.
  reader.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "done");
  EXPECT_EQ(got, big);
  (*p.client)->Close();
  auto end = (*p.server)->Read(buf, sizeof buf, host::kNoDeadline);
  EXPECT_TRUE(end.status().Is(host::kErrEOF)) << end.status().ToString();
}

TEST_F(TlsTest, TheDiallerChecksTheIdItExpects) {
  auto a = Transport("a", "a");
  auto b = Transport("b", "b");
  ASSERT_TRUE(a && b);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fds_.push_back(fds[0]);
  fds_.push_back(fds[1]);
  auto deadline = Steady::now() + std::chrono::seconds(10);
  std::thread t([&] { (void)a->SecureInbound(std::make_unique<FdConn>(fds[0]), deadline); });
  // Node b expects its own id while node a answers. The certificate of a is valid and names
  // localhost, so the id is the only thing left to refuse.
  auto c = b->SecureOutbound(std::make_unique<FdConn>(fds[1]), b->local_peer(), deadline);
  t.join();
  EXPECT_TRUE(c.status().Is(host::kErrPeerIDMismatch)) << c.status().ToString();
}

// Node a trusts only ca1 and node c only ca2. In either direction the client is shown the server's
// certificate first, and its refusal ends the handshake for the server as well.
TEST_F(TlsTest, AForeignAuthorityIsRefusedBothWays) {
  auto a = Transport("a", "a");
  auto c = Transport("c", "c");
  ASSERT_TRUE(a && c);
  Pair in = Connect(*a, *c);  // the foreign node dials
  EXPECT_FALSE(in.server.ok());
  EXPECT_FALSE(in.client.ok());
  EXPECT_TRUE(in.server.status().Is(kErrTlsHandshake)) << in.server.status().ToString();
  Pair out = Connect(*c, *a);  // the foreign node is dialled
  EXPECT_FALSE(out.client.ok());
  EXPECT_TRUE(out.client.status().Is(kErrTlsHandshake)) << out.client.status().ToString();
  EXPECT_FALSE(out.server.ok());
}

// The certificate of e is signed by ca1 and names localhost, so the chain and name checks pass.
// The refusal comes when the other side derives a peer id from the EC key, so only the side that
// sees e's certificate is checked: first as server, then as client.
TEST_F(TlsTest, AnEcCertificateCompletesTlsButGivesNoPeer) {
  auto a = Transport("a", "a");
  auto e = Transport("e", "b");  // identity RSA, certificate EC
  ASSERT_TRUE(a && e);
  Pair p = Connect(*a, *e);
  ASSERT_FALSE(p.server.ok());
  EXPECT_EQ(p.server.status().ToString(), "not actually an rsa public key");
  Pair q = Connect(*e, *a);
  ASSERT_FALSE(q.client.ok());
  EXPECT_TRUE(q.client.status().Is(kErrNotRsa));
}

TEST_F(TlsTest, ConstructorFailures) {
  auto id = Identity("a");
  // The certificate and key here match, which leaves the zero-length cacert.pem as the cause.
  EXPECT_FALSE(TlsTransport::New(Dir("empty"), "localhost", id).ok()) << "no CA certificate";
  EXPECT_FALSE(TlsTransport::New(Dir("missing"), "localhost", id).ok());
  // cert.pem of one node with private.key of another.
  testing::TempDir mix("tlsmix");
  // Each file is valid by itself; only the public key in a's certificate and the private key of b
  // do not belong together.
  testing::WriteFile(mix / "cacert.pem", testing::ReadFile(Dir("a") + "/cacert.pem"));
  testing::WriteFile(mix / "cert.pem", testing::ReadFile(Dir("a") + "/cert.pem"));
  testing::WriteFile(mix / "private.key", testing::ReadFile(Dir("b") + "/private.key"));
  EXPECT_FALSE(TlsTransport::New(mix.path(), "localhost", id).ok());
}

TEST_F(TlsTest, TheServiceNameMustMatchTheDialledCertificate) {
  // Both nodes share ca1, so the name is the only mismatch: this transport dials for example.org
  // and the certificate of a names localhost.
  auto other = TlsTransport::New(Dir("b"), "example.org", Identity("b"));
  auto a = Transport("a", "a");
  ASSERT_TRUE(other.ok() && a);
  Pair p = Connect(*a, **other);
  EXPECT_FALSE(p.client.ok());
}

// Python's ssl module on each side of a TCP connection.
TEST_F(TlsTest, PythonSslPeerBothWays) {
  // Both halves use this port in turn. SO_REUSEADDR on each listener allows the second bind while
  // connections of the first half may still linger in TIME_WAIT.
  int port = testing::FreePort();
  ASSERT_NE(port, 0);
  // Python's server context does not ask for a client certificate by default, hence CERT_REQUIRED;
  // its client context already demands one and checks the host name. In both modes Python sends
  // first and then waits for the reply.
  testing::WriteFile(dir_->Sub("peer.py"), R"(import socket, ssl, sys
mode, port, d = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode == "server":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.verify_mode = ssl.CERT_REQUIRED
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(d + "/cacert.pem")
ctx.load_cert_chain(d + "/cert.pem", d + "/private.key")
if mode == "server":
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port)); ls.listen(1); print("ready", flush=True)
    s, _ = ls.accept(); t = ctx.wrap_socket(s, server_side=True)
else:
    s = socket.create_connection(("127.0.0.1", port))
    t = ctx.wrap_socket(s, server_hostname="localhost")
t.sendall(b"hello from python")
data = t.recv(100)
print("got", data.decode(), flush=True)
t.close()
)");
  auto a = Transport("a", "a");
  ASSERT_TRUE(a);
  auto expect_b = PythonPeerID("b");
  auto talk = [&](host::SecureConn& c) {
    char buf[100];
    std::string got;
    // The greeting is 17 bytes long and may arrive in pieces, so reading goes on until all of it
    // is there.
    while (got.size() < 17) {
      auto n = c.Read(buf, sizeof buf, host::kNoDeadline);
      ASSERT_TRUE(n.ok());
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello from python");
    ASSERT_TRUE(c.Write("hello from c++", host::kNoDeadline).ok());
  };
  {  // Python listens, we dial.
    testing::Child py = testing::Spawn(
        {testing::kPython, dir_->Sub("peer.py"), "server", std::to_string(port), Dir("b")});
    char line[256];
    // Blocks until Python prints "ready", which it does after listen, so the connect below cannot
    // come too early.
    ASSERT_TRUE(fgets(line, sizeof line, py.out));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fds_.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto c = a->SecureOutbound(std::make_unique<FdConn>(fd), host::PeerID(),
                               Steady::now() + std::chrono::seconds(10));
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    EXPECT_EQ((*c)->RemotePeer().ToBase58(), expect_b);
    talk(**c);
    // Python prints this line after its recv, so it shows that the reply was decrypted on the
    // other side.
    ASSERT_TRUE(fgets(line, sizeof line, py.out));
    EXPECT_STREQ(line, "got hello from c++\n");
    testing::Reap(py, false);
  }
  {  // We listen, Python dials.
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(ls, 1), 0);
    // Python starts only once the socket is listening, so its connection waits in the backlog
    // until accept takes it.
    testing::Child py = testing::Spawn(
        {testing::kPython, dir_->Sub("peer.py"), "client", std::to_string(port), Dir("b")});
    int fd = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    auto c =
        a->SecureInbound(std::make_unique<FdConn>(fd), Steady::now() + std::chrono::seconds(10));
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    EXPECT_EQ((*c)->RemotePeer().ToBase58(), expect_b);
    talk(**c);
    char line[256];
    ASSERT_TRUE(fgets(line, sizeof line, py.out));
    EXPECT_STREQ(line, "got hello from c++\n");
    testing::Reap(py, false);
  }
}

}  // namespace
}  // namespace qchain::p2pv2::tls
