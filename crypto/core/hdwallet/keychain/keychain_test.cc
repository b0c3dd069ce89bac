/*
 * Tests the hierarchical keys from both ends: the derivation rules themselves and the hdapi
 * functions that pass keys around as JSON text. The derivation tests mostly start from one fixed
 * seed, so their values repeat from run to run, and compare private and public derivation, text
 * forms, limits and errors. One test recomputes two derivation steps in Python, so that a mistake
 * shared by the C++ functions would still show. The API tests use random mnemonics and check that
 * a message encrypted to a descendant opens with its ancestors.
 */
#include "crypto/core/hdwallet/keychain/keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "crypto/core/account/account.h"
#include "crypto/core/base58/base58.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/api/api.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/testdata/test_util.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::crypto::keychain {
namespace {

using crypto::testing::ExpectSameNode;
using crypto::testing::RunOutput;

// The characters themselves are the seed bytes; the hex-looking text is not decoded. It is also
// free of characters special to a shell, which matters where it is passed on a command line.
const std::string kSeed = "0123456789abcdef0123456789abcdef";  // 32 bytes

ExtendedKey Master() { return *NewMaster(kSeed, kCryptographyNist); }

TEST(KeychainTest, MasterSeedAndKind) {
  // A null error marks a case that must succeed. The lengths sit on both sides of the 16- and
  // 64-byte limits, and the kinds on both sides of 1 and 2.
  struct Case {
    size_t seed_len;
    uint8_t kind;
    const ErrorCode* error;
  } cases[] = {
      {15, 1, &kErrInvalidSeedLength},
      {16, 1, nullptr},
      {64, 1, nullptr},
      {65, 1, &kErrInvalidSeedLength},
      {32, 2, nullptr},
      {32, 3, &kErrCryptographyNotSupported},
      {32, 0, &kErrCryptographyNotSupported},
  };
  for (const auto& c : cases) {
    Result<ExtendedKey> k = NewMaster(std::string(c.seed_len, 'x'), c.kind);
    if (c.error == nullptr) {
      ASSERT_TRUE(k.ok()) << c.seed_len;
      // Scalars are stored without leading zero bytes, so 32 is the usual length and not a
      // guaranteed one. It holds here because the seeds are fixed.
      EXPECT_EQ(k->Key.size(), 32u);
      EXPECT_EQ(k->Cryptography, c.kind);
    } else {
      EXPECT_TRUE(k.status().Is(*c.error)) << c.seed_len << "/" << int(c.kind);
    }
  }
}

// The central property of normal derivation: deriving and then neutering gives the same node as
// neutering and then deriving. A holder of the public master can thus compute child public keys
// without the private key.
TEST(KeychainTest, PublicDerivationEqualsNeuteredPrivateChild) {
  ExtendedKey master = Master();
  ExtendedKey pub_master = *master.Neuter();
  // The last value, 0x7fffffff, is the highest index that is still normal; the next one is
  // hardened.
  for (uint32_t i : {0u, 1u, 7u, kHardenedKeyStart - 1}) {
    ExtendedKey priv_child = *master.Child(i);
    ExpectSameNode(*priv_child.Neuter(), *pub_master.Child(i), "index " + std::to_string(i));
    // One level further, from a public child as well.
    ExtendedKey pub_child = *pub_master.Child(i);
    ExpectSameNode(*(*priv_child.Child(3)).Neuter(), *pub_child.Child(3), "grandchild");
  }
  // Hardened derivation feeds the private scalar into the MAC, and a public key has none to give.
  EXPECT_TRUE(pub_master.Child(kHardenedKeyStart).status().Is(kErrDeriveHardenKeyFromPublicKey));
  ExtendedKey hardened = *master.Child(kHardenedKeyStart);
  EXPECT_NE(hardened.Key, master.Child(0)->Key);
  EXPECT_EQ(hardened.ChildNum, kHardenedKeyStart);
  // The path records the index as used, with the hardened bit still set, under the child's depth
  // 1.
  EXPECT_EQ(hardened.AccountNum.at(1), kHardenedKeyStart);
  // A public key neuters to itself.
  ExpectSameNode(*pub_master.Neuter(), pub_master, "neuter twice");
}

TEST(KeychainTest, JsonForm) {
  ExtendedKey master = Master();
  std::string text = MarshalExtendedKey(master);
  // PubKey is null because nothing has needed the master's point yet, and the path already holds
  // depth 0 with index 0.
  EXPECT_THAT(text, ::testing::HasSubstr("\"PubKey\":null,\"AccountNum\":{\"0\":0},"
                                         "\"Cryptography\":1,\"IsPrivate\":true}"));
  // "BCC5AA==" is Base64 for the private version bytes 04 20 B9 00, and "AAAAAA==" for four zero
  // bytes, as a master has no parent.
  EXPECT_THAT(text, ::testing::StartsWith("{\"Version\":\"BCC5AA==\",\"Depth\":0,"
                                          "\"ParentFP\":\"AAAAAA==\",\"ChildNum\":0,"));
  ExtendedKey k = master;
  // Goes to depth 10 because two digits are needed to tell text order from number order. Each
  // index is the depth times 100, so the entry "10":1000 must appear between "1":100 and "2":200.
  for (uint32_t d = 1; d <= 10; ++d) k = *k.Child(d * 100);
  std::string deep = MarshalExtendedKey(k);
  EXPECT_THAT(deep, ::testing::HasSubstr("\"AccountNum\":{\"0\":0,\"1\":100,\"10\":1000,\"2\":200,"
                                         "\"3\":300,\"4\":400,\"5\":500,\"6\":600,\"7\":700,"
                                         "\"8\":800,\"9\":900}"));
  Result<ExtendedKey> back = UnmarshalExtendedKey(deep);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  ExpectSameNode(*back, k, "round trip");
  // Writing the parsed key again must give the identical text, not merely an equal key.
  EXPECT_EQ(MarshalExtendedKey(*back), deep);

  // Names in any case, unknown members ignored, missing ones empty.
  Result<ExtendedKey> loose = UnmarshalExtendedKey(
      "{\"depth\":3,\"ISPRIVATE\":true,\"other\":[1,2],\"accountnum\":{\"2\":5}}");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->Depth, 3);
  EXPECT_TRUE(loose->IsPrivate);
  EXPECT_EQ(loose->AccountNum.at(2), 5u);
  EXPECT_TRUE(loose->Key.empty());

  // Each entry breaks one rule: 256 is one above the largest depth, 4294967296 is 2^32 and so one
  // above the largest index, "***" is not Base64, 1 is not a boolean, and the last two are not
  // JSON objects.
  const char* bad[] = {
      "{\"Depth\":256}",
      "{\"Depth\":-1}",
      "{\"ChildNum\":4294967296}",
      "{\"AccountNum\":{\"256\":1}}",
      "{\"AccountNum\":{\"x\":1}}",
      "{\"Key\":\"***\"}",
      "{\"IsPrivate\":1}",
      "[1]",
      "not json",
  };
  for (const char* b : bad) EXPECT_FALSE(UnmarshalExtendedKey(b).ok()) << b;
}

TEST(KeychainTest, TextForm) {
  ExtendedKey master = Master();
  ExtendedKey child = *master.Child(5);
  // Lengths are those of the decoded bytes, checksum included. The public form is 116 - 83 = 33
  // bytes longer, since it carries the 66-byte point in place of the scalar.
  struct Case {
    const char* what;
    ExtendedKey key;
    size_t len;
  } cases[] = {
      {"private", master, 83},
      {"public", *master.Neuter(), 116},
      {"private child", child, 83},
  };
  for (const auto& c : cases) {
    std::string raw = base58::Decode(c.key.ToString());
    ASSERT_EQ(raw.size(), c.len) << c.what;
    // The last four bytes must be the start of the double SHA-256 of everything before them.
    EXPECT_EQ(raw.substr(raw.size() - 4),
              hash::DoubleSha256(raw.substr(0, raw.size() - 4)).substr(0, 4))
        << c.what;
    EXPECT_EQ(raw.substr(0, 4), c.key.Version) << c.what;
  }
}

TEST(KeychainTest, DepthLimitsAndDescendants) {
  ExtendedKey master = Master();
  ExtendedKey k = master;
  // Depth is a single byte, so 255 steps reach its largest value, and the next step has to fail
  // instead of wrapping to 0.
  for (int d = 1; d <= 255; ++d) k = *k.Child(static_cast<uint32_t>(d));
  EXPECT_EQ(k.Depth, 255);
  EXPECT_TRUE(k.Child(0).status().Is(kErrDeriveBeyondMaxDepth));
  ExtendedKey deepest_pub = *k.Neuter();
  // Replays the whole recorded path from depth 0 to 255, given nothing but the public key at the
  // end and the private master.
  Result<ExtendedKey> found = master.CorrespondingPrivateChild(deepest_pub);
  ASSERT_TRUE(found.ok()) << found.status().ToString();
  EXPECT_EQ(found->Key, k.Key);
  EXPECT_EQ(found->Depth, 255);

  ExtendedKey child = *master.Child(1);
  ExtendedKey child_pub = *child.Neuter();
  // A key is not its own descendant: the depths are equal, 1 and 1 here, 0 and 0 for the master
  // below, so there is no path to walk.
  EXPECT_TRUE(child.CorrespondingPrivateChild(child_pub).status().Is(
      kErrWrongParamForDerivingPrivateChildKey));
  EXPECT_TRUE(master.CorrespondingPrivateChild(*master.Neuter())
                  .status()
                  .Is(kErrWrongParamForDerivingPrivateChildKey));
  EXPECT_TRUE(child_pub.ECPrivateKey().status().Is(kErrNotPrivExtKey));
  ExtendedKey broken = child_pub;
  // Leaves 65 of the 66 point bytes, which must be caught as a malformed key.
  broken.Key = broken.Key.substr(1);
  EXPECT_TRUE(broken.ECPublicKey().status().Is(kErrWrongPubKeyStr));
  broken = child_pub;
  // Byte 1 of the encoding is the kind, after the leading 0x04. Kind 3 is not supported, even
  // though the coordinates are untouched.
  broken.Key[1] = 3;
  EXPECT_TRUE(broken.ECPublicKey().status().Is(kErrCryptographyNotSupported));
  // Private and public forms of one key must share an address.
  EXPECT_EQ(*child.Address(), *account::GetAddressFromPublicKey(*child_pub.ECPublicKey()));
}

TEST(KeychainTest, ShortScalarsKeepTheirBytes) {
  // About one child in 256 has a scalar below 2^248: it is stored without its zero byte, and its
  // hardened children are made from the bytes as stored.
  ExtendedKey master = Master();
  ExtendedKey short_key;
  // Stops at the first short scalar. At odds of about 1 in 256, 5000 tries should yield around 20,
  // and the fixed seed makes the outcome the same on each run.
  for (uint32_t i = 0; i < 5000 && short_key.Key.empty(); ++i) {
    ExtendedKey c = *master.Child(i);
    if (c.Key.size() < 32) short_key = c;
  }
  ASSERT_FALSE(short_key.Key.empty());
  ExtendedKey hardened = *short_key.Child(kHardenedKeyStart + 1);
  // Rebuilds the MAC input by hand: a zero byte, the scalar as stored, then index 0x80000001 in
  // big-endian order. With a 31-byte scalar that is 1 + 31 + 4 = 36 bytes, not 37. The explicit
  // length 4 is needed because the index contains zero bytes, which would end a C string early.
  std::string data = std::string(1, '\0') + short_key.Key + std::string("\x80\x00\x00\x01", 4);
  std::string mac = hash::HashUsingHmac512(data, short_key.ChainCode);
  // The second half of the 64-byte MAC becomes the child's chain code.
  EXPECT_EQ(hardened.ChainCode, mac.substr(32));
  std::string raw = base58::Decode(short_key.ToString());
  // The text form keeps its fixed size, so the missing byte is made up there, though not in Key.
  EXPECT_EQ(raw.size(), 83u);
}

TEST(KeychainTest, DerivationAgreesWithAnIndependentComputation) {
  ExtendedKey master = Master();
  ExtendedKey normal = *master.Child(9);
  ExtendedKey hardened = *normal.Child(kHardenedKeyStart + 2);
  // Repeats the derivation with Python's own HMAC and curve code. The MAC of the seed gives the
  // master scalar and chain code. A normal child hashes the parent's encoded point with the index,
  // a hardened one a zero byte with the scalar. In both, the left 32 bytes are added to the parent
  // scalar modulo N. The fingerprint is taken before k is replaced, so it belongs to the master.
  const char* script =
      "import hmac,hashlib,sys\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "N=0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551\n"
      "def enc(k):\n"
      "  p=ec.derive_private_key(k,ec.SECP256R1()).public_key().public_numbers()\n"
      "  return b'\\x04\\x01'+p.x.to_bytes(32,'big')+p.y.to_bytes(32,'big')\n"
      "I=hmac.new(b'Lantern HD Root!',sys.argv[1].encode(),hashlib.sha512).digest()\n"
      "k=int.from_bytes(I[:32],'big'); c=I[32:]\n"
      "I=hmac.new(c,enc(k)+(9).to_bytes(4,'big'),hashlib.sha512).digest()\n"
      "fp=hashlib.new('ripemd160',enc(k)).digest()[:4]\n"
      "k=(int.from_bytes(I[:32],'big')+k)%N; c=I[32:]\n"
      "kb=k.to_bytes((k.bit_length()+7)//8,'big')\n"
      "I=hmac.new(c,b'\\x00'+kb+(0x80000002).to_bytes(4,'big'),hashlib.sha512).digest()\n"
      "h=(int.from_bytes(I[:32],'big')+k)%N\n"
      "print(fp.hex(), kb.hex(), h.to_bytes((h.bit_length()+7)//8,'big').hex())\n";
  qchain::testing::TempDir tmp("keychain_test");
  const std::string dir = tmp.path();
  std::string path = dir + "/derive.py";
  {
    // The file is closed when this block ends, which flushes the script to disk before Python is
    // started.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "w"), fclose);
    fputs(script, f.get());
  }
  std::string got = RunOutput("python3 " + path + " " + kSeed);
  // The final newline is the one Python's print adds.
  EXPECT_EQ(got, utils::HexEncode(normal.ParentFP) + " " + utils::HexEncode(normal.Key) + " " +
                     utils::HexEncode(hardened.Key) + "\n");
}

// A mnemonic whose tag byte names the given crypto kind.
std::string TaggedMnemonic(uint8_t kind) {
  // 120 bits are 15 random bytes; the tag added below makes 16, a 128-bit entropy.
  std::string entropy = *rand::GenerateEntropy(120);
  // The kind sits in the upper four bits of the tag: kind 1 gives 0x10 and kind 2 gives 0x20.
  entropy.push_back(static_cast<char>(kind << 4));
  return *rand::GenerateMnemonic(entropy, rand::kEnglish);
}

TEST(HdApiTest, EncryptToADepthThreeChildDecryptFromTheMaster) {
  std::string mnemonic = TaggedMnemonic(1);
  Result<std::string> master = hdapi::GenerateMasterKeyByMnemonic(mnemonic, rand::kEnglish);
  ASSERT_TRUE(master.ok()) << master.status().ToString();
  // The master key comes from the seed of the mnemonic's account key.
  account::ECDSAAccount acc = *account::GenerateAccountByMnemonic(mnemonic, rand::kEnglish);
  EXPECT_EQ(*master, MarshalExtendedKey(*NewMaster(acc.entropy_byte, 1)));

  // Builds a path with one hardened step followed by two normal ones, so decryption from the
  // master has to redo both sorts of derivation.
  std::string c1 = *hdapi::GenerateChildKey(*master, kHardenedKeyStart);
  std::string c2 = *hdapi::GenerateChildKey(c1, 4);
  std::string c3 = *hdapi::GenerateChildKey(c2, 17);
  std::string pub3 = *hdapi::ConvertPrvKeyToPubKey(c3);
  const std::string message = "paid by the third-level key";
  Result<std::string> cipher = hdapi::Encrypt(pub3, message);
  ASSERT_TRUE(cipher.ok()) << cipher.status().ToString();
  // The ancestors are at depths 0, 1 and 2, so three, two and one steps remain to the key at depth
  // 3.
  for (const std::string* ancestor : {&*master, &c1, &c2}) {
    Result<std::string> plain = hdapi::Decrypt(pub3, *ancestor, *cipher);
    ASSERT_TRUE(plain.ok()) << plain.status().ToString();
    EXPECT_EQ(*plain, message);
  }
  // A private key encrypts through its public point.
  EXPECT_EQ(*hdapi::Decrypt(pub3, *master, *hdapi::Encrypt(c3, message)), message);
  // Not the real ancestor: some other key is derived and the message check fails.
  std::string stranger = *hdapi::GenerateMasterKeyByMnemonic(TaggedMnemonic(1), rand::kEnglish);
  // A stranger's master can still be walked along the recorded path, so the failure comes from the
  // cipher's check and not from the derivation.
  EXPECT_FALSE(hdapi::Decrypt(pub3, stranger, *cipher).ok());
  // One added byte must be enough to make decryption fail.
  EXPECT_FALSE(hdapi::Decrypt(pub3, *master, *cipher + "x").ok());
}

TEST(HdApiTest, MnemonicKinds) {
  Result<std::string> sm2 = hdapi::GenerateMasterKeyByMnemonic(TaggedMnemonic(2), rand::kEnglish);
  ASSERT_TRUE(sm2.ok()) << sm2.status().ToString();
  // The kind named by the mnemonic's tag has to end up in the key.
  EXPECT_EQ(UnmarshalExtendedKey(*sm2)->Cryptography, 2);
  EXPECT_TRUE(hdapi::GenerateMasterKeyByMnemonic(TaggedMnemonic(3), rand::kEnglish)
                  .status()
                  .Is(kErrCryptographyNotSupported));
  EXPECT_FALSE(hdapi::GenerateMasterKeyByMnemonic("not a mnemonic", rand::kEnglish).ok());
  // Malformed key text must come back as an error status. The next line is well-formed JSON but
  // has no key to encrypt to.
  EXPECT_FALSE(hdapi::GenerateChildKey("{", 1).ok());
  EXPECT_FALSE(hdapi::Encrypt("{\"IsPrivate\":false}", "m").ok());
}

}  // namespace
}  // namespace qchain::crypto::keychain
