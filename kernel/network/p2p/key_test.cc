#include "kernel/network/p2p/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/core/base58/base58.h"
#include "lib/testing/testing.h"

namespace qchain::network::p2p {
namespace {

using testing::Run;
using testing::ShellQuote;

std::string Sh(const std::string& cmd) {
  int rc = 0;
  std::string out = Run(cmd + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// Runs with the working directory set to `dir`, restoring it afterwards.
class InDir {
 public:
  explicit InDir(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDir() { (void)chdir(old_.c_str()); }

 private:
  std::string old_;
};

TEST(KeyFiles, GenerateInDefaultDirectoryAndRegenerate) {
  testing::TempDir tmp("netkey");
  InDir in(tmp.path());
  ASSERT_TRUE(GenerateKeyPairWithPath("").ok());
  struct stat st;
  ASSERT_EQ(stat("netkeys/net_private.key", &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask);
  std::string text = testing::ReadFile("netkeys/net_private.key");
  EXPECT_NE(text.back(), '\n');
  Result<std::string> id = GetPeerIDFromPath("");
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  EXPECT_EQ(id->rfind("Qm", 0), 0u) << *id;

  // A line break after the text still reads.
  testing::WriteFile("netkeys/net_private.key", text + "\n");
  EXPECT_EQ(GetPeerIDFromPath("").value_or(""), *id);

  ASSERT_TRUE(GenerateKeyPairWithPath("").ok());
  EXPECT_NE(GetPeerIDFromPath("").value_or(*id), *id);
}

// The PEM form is read back by the openssl command line, and the peer id is recomputed from the
// public key openssl derives, by Python: SHA-256 multihash of the libp2p public key record.
TEST(KeyFiles, PemFormAndPeerIdCheckedByOpenssl) {
  testing::TempDir tmp("netkey");
  std::string dir = tmp / "keys";
  ASSERT_TRUE(GenerateKeyPairWithPath(dir).ok());
  Result<std::string> id = GetPeerIDFromPath(dir);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(GeneratePemKeyFromNetKey(dir).ok());
  std::string pem = testing::ReadFile(dir + "/private.key");
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_NE(Sh("openssl rsa -in " + ShellQuote(dir + "/private.key") + " -check -noout")
                .find("RSA key ok"),
            std::string::npos);
  EXPECT_NE(
      Sh("openssl rsa -in " + ShellQuote(dir + "/private.key") + " -text -noout").find("2048 bit"),
      std::string::npos);
  Sh("openssl rsa -in " + ShellQuote(dir + "/private.key") + " -pubout -outform DER -out " +
     ShellQuote(tmp / "pub.der"));
  const char* script = R"PY(
import hashlib, sys
der = open(sys.argv[1], 'rb').read()
def varint(n):
    out = b''
    while n >= 0x80:
        out += bytes([(n & 0x7f) | 0x80]); n >>= 7
    return out + bytes([n])
record = b'\x08\x00\x12' + varint(len(der)) + der
mh = b'\x12\x20' + hashlib.sha256(record).digest()
alphabet = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
n = int.from_bytes(mh, 'big'); s = ''
while n: n, r = divmod(n, 58); s = alphabet[r] + s
print('1' * (len(mh) - len(mh.lstrip(b'\0'))) + s, end='')
)PY";
  testing::WriteFile(tmp / "peerid.py", script);
  EXPECT_EQ(Sh(std::string(testing::kPython) + " " + ShellQuote(tmp / "peerid.py") + " " +
               ShellQuote(tmp / "pub.der")),
            *id);

  // PEM back to the network key: the same record, so the same peer id.
  std::string before = testing::ReadFile(dir + "/net_private.key");
  ASSERT_EQ(unlink((dir + "/net_private.key").c_str()), 0);
  ASSERT_TRUE(GenerateNetKeyFromPemKey(dir).ok());
  EXPECT_EQ(testing::ReadFile(dir + "/net_private.key"), before);
  EXPECT_EQ(GetPeerIDFromPath(dir).value_or(""), *id);
}

TEST(KeyFiles, PemRefusals) {
  testing::TempDir tmp("netkey");
  struct Case {
    const char* name;
    std::string make;  // shell command writing private.key into $D
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"1024-bit key", "openssl genrsa -traditional -out \"$D/private.key\" 1024",
       &kErrKeyTooShort},
      {"no PEM block", "echo not a key > \"$D/private.key\"", &kErrKeyDecode},
      {"missing file", "true", &kErrKeyFile},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string dir = tmp / ("d" + std::to_string(i++));
    Sh("mkdir -p " + ShellQuote(dir) + " && D=" + ShellQuote(dir) + " && " + c.make);
    EXPECT_TRUE(GetPemKeyPairFromPath(dir).status().Is(*c.want)) << c.name;
    EXPECT_TRUE(GenerateNetKeyFromPemKey(dir).Is(*c.want)) << c.name;
  }
}

TEST(KeyFiles, PeerIdOfAddress) {
  std::string id_text = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  std::string id = crypto::base58::Decode(id_text);
  struct Case {
    std::string address;
    bool ok;
  };
  const Case cases[] = {
      {"/ip4/10.0.0.1/tcp/47101/p2p/" + id_text, true},
      {"/ip4/10.0.0.1/tcp/47101/ipfs/" + id_text, true},
      {"/ip4/10.0.0.1/tcp/47101", false},            // no peer component
      {"/ip4/10.0.0.1/tcp/47101/p2p/0OIl", false},   // not base58
      {"/ip4/10.0.0.1/tcp/47101/p2p/QmYyQ", false},  // not a whole multihash
      {"/ip4/300.0.0.1/tcp/47101/p2p/" + id_text, false},
      {"10.0.0.1:47101", false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = GetPeerIDByAddress(c.address);
    EXPECT_EQ(r.ok(), c.ok) << c.address << " " << r.status().ToString();
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, id);
    }
  }
}

TEST(KeyFiles, TlsMaterials) {
  testing::TempDir tmp("nettls");
  std::string d = tmp.path();
  std::string q = ShellQuote(d);
  Sh("cd " + q +
     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out cacert.pem -days 2 "
     "-subj /CN=testca"
     " && openssl req -newkey rsa:2048 -nodes -keyout private.key -out node.csr -subj "
     "/CN=localhost"
     " && openssl x509 -req -in node.csr -CA cacert.pem -CAkey ca.key -CAcreateserial -out "
     "cert.pem -days 2"
     " && openssl genrsa -out other.key 2048");
  Result<TlsConfig> good = NewTLS(d, "localhost");
  ASSERT_TRUE(good.ok()) << good.status().ToString();
  EXPECT_EQ(good->server_name, "localhost");
  EXPECT_NE(good->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);

  Sh("cd " + q + " && cp private.key good.key && cp other.key private.key");
  EXPECT_TRUE(NewTLS(d, "localhost").status().Is(kErrTlsKeyPair));
  Sh("cd " + q + " && cp good.key private.key && cp cacert.pem ca.good && echo text > cacert.pem");
  EXPECT_TRUE(NewTLS(d, "localhost").status().Is(kErrNoCaCert));
  Sh("cd " + q + " && rm cacert.pem");
  EXPECT_TRUE(NewTLS(d, "localhost").status().Is(kErrKeyFile));
}

}  // namespace
}  // namespace qchain::network::p2p
