/*
 * Checks SM2 signing, verification, DER coding, key checks and encryption against fixed vectors,
 * against OpenSSL and against altered inputs. OpenSSL is reached in two ways: through its command
 * line, with keys and data passed as files in a temporary directory, and in process through its
 * key and big-number calls. Small helpers build the DER key files and convert ciphertexts between
 * the raw layout and OpenSSL's DER form. Seeded generators make most messages repeatable, but keys
 * are fresh on each run, so a failure may not recur with the same values.
 */
#include "crypto/gm/gmsm/sm2/sm2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/gm/gmsm/sm3/sm3.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::bigint {
// GoogleTest finds this by argument-dependent lookup, which is why it sits in the bigint
// namespace. Failed comparisons then print decimal numbers.
void PrintTo(const BigInt& v, std::ostream* os) { *os << v.ToDecimal(); }
}  // namespace qchain::bigint

namespace qchain::gm::sm2 {
namespace {

using testing::ShellQuote;

BigInt Hex(std::string_view h) { return BigInt::FromBytes(*utils::HexDecode(h)); }
// Expects at most 32 bytes: for a longer value the subtraction wraps and the string constructor
// throws.
std::string Pad32(const BigInt& v) {
  std::string b = v.ToBytes();
  return std::string(32 - b.size(), '\0') + b;
}
const BigInt& N() { return P256Sm2().Params().N; }

const char* kStdD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";

// Key files for the openssl command line.
std::string PrivateDer(const PrivateKey& k) {
  // The fixed prefix already states every length. The outer 0x31 = 49 bytes are 3 for the version,
  // 34 for the key octets and 12 for the curve identifier, so D has to be padded to 32 bytes even
  // when it is small.
  return *utils::HexDecode("30310201010420" + utils::HexEncode(Pad32(k.D)) +
                           "a00a06082a811ccf5501822d");
}
std::string PublicDer(const PublicKey& k) {
  // Lengths are fixed here too: the bit string's 0x42 = 66 bytes are one unused-bits byte, the
  // 0x04 tag and two 32-byte coordinates.
  return *utils::HexDecode("3059301306072a8648ce3d020106082a811ccf5501822d034200") + "\x04" +
         Pad32(k.X) + Pad32(k.Y);
}

// Error output is merged into the result so that a failed assertion can show what openssl
// reported.
std::string Sh(const std::string& cmd, int* rc) { return testing::Run(cmd + " 2>&1", rc); }

TEST(Sm2SignTest, SignVerifyAndTampering) {
  auto key = *GenerateKey();
  std::string msg = *utils::HexDecode(
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0102");  // > 32 bytes
  auto sig = *Sign(key, msg);
  EXPECT_TRUE(Verify(key.Public, msg, sig.R, sig.S));
  auto sig2 = *Sign(key, msg);
  EXPECT_FALSE(sig.R == sig2.R && sig.S == sig2.S);  // fresh entropy each time
  EXPECT_TRUE(Verify(key.Public, msg, sig2.R, sig2.S));

  std::string flipped = msg;
  flipped[0] ^= 0x01;
  std::string truncated = msg.substr(0, 32);  // e is the whole message, not its first bytes
  // The zero, N and negative cases must be stopped by the range checks. So must r + N, which is
  // the same residue as r and would otherwise satisfy the equation. The altered messages and the
  // values one higher test the equation itself.
  struct Case {
    const char* name;
    std::string m;
    BigInt r, s;
  } bad[] = {
      {"message bit", flipped, sig.R, sig.S},
      {"truncated message", truncated, sig.R, sig.S},
      {"r bit", msg, sig.R + 1, sig.S},
      {"s bit", msg, sig.R, sig.S + 1},
      {"r zero", msg, BigInt(0), sig.S},
      {"s zero", msg, sig.R, BigInt(0)},
      {"r = N", msg, N(), sig.S},
      {"s = N", msg, sig.R, N()},
      {"r + N", msg, sig.R + N(), sig.S},
      {"negative s", msg, sig.R, -sig.S},
  };
  for (const auto& c : bad) EXPECT_FALSE(Verify(key.Public, c.m, c.r, c.s)) << c.name;
  auto other = *GenerateKey();
  EXPECT_FALSE(Verify(other.Public, msg, sig.R, sig.S));
}

// The standard's example: e = SM3(Z_A ‖ "message digest") with the default identity, the
// standard k, and the published r and s; openssl confirms the pair independently.
TEST(Sm2SignTest, StandardVectorWithFixedNonce) {
  auto key = *MakePrivateKey(Hex(kStdD));
  const auto& p = P256Sm2().Params();
  std::string id = "1234567812345678";
  // The leading two bytes are the identity's length in bits, 16 × 8 = 128 = 0x0080. The explicit
  // size 2 keeps the zero byte, which would otherwise end the string. P − 3 is the curve
  // coefficient a.
  std::string za_in = std::string("\x00\x80", 2) + id + Pad32(p.P - 3) + Pad32(p.B) + Pad32(p.Gx) +
                      Pad32(p.Gy) + Pad32(key.Public.X) + Pad32(key.Public.Y);
  std::string e = sm3::Sm3Sum(sm3::Sm3Sum(za_in) + "message digest");
  EXPECT_EQ(utils::HexEncode(e),
            "f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640");
  BigInt k = Hex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
  // A nonce source whose 40 bytes b give k = (b mod (N − 1)) + 1.
  std::string draw = std::string(8, '\0') + Pad32(k - 1);
  ByteSource fixed = [&](uint8_t* out, size_t n) {
    std::memcpy(out, draw.data(), n);
    return n == 40;
  };
  auto sig = *internal::SignWith(key, e, fixed);
  EXPECT_EQ(sig.R, Hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"));
  EXPECT_EQ(sig.S, Hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA"));
  EXPECT_TRUE(Verify(key.Public, e, sig.R, sig.S));

  testing::TempDir dir("sm2vec");
  testing::WriteFile(dir / "pub.der", PublicDer(key.Public));
  testing::WriteFile(dir / "msg", "message digest");
  testing::WriteFile(dir / "sig", MarshalSignature(sig.R, sig.S));
  int rc = 0;
  // With -rawin and distid, openssl hashes the identity and message itself, so this also confirms
  // the e worked out above.
  std::string out = Sh("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:" + id +
                           " -pubin -keyform DER -inkey " + ShellQuote(dir / "pub.der") +
                           " -in " + ShellQuote(dir / "msg") + " -sigfile " + ShellQuote(dir / "sig"),
                       &rc);
  EXPECT_EQ(rc, 0) << out;
}

// Our signatures verify with openssl, and openssl's with ours (the message is the value e).
TEST(Sm2SignTest, InteroperatesWithOpenssl) {
  testing::TempDir dir("sm2sig");
  std::mt19937_64 rng(5);
  for (int i = 0; i < 4; ++i) {
    auto key = *GenerateKey();
    std::string msg(32, '\0');
    for (auto& ch : msg) ch = static_cast<char>(rng());
    testing::WriteFile(dir / "key.der", PrivateDer(key));
    testing::WriteFile(dir / "pub.der", PublicDer(key.Public));
    testing::WriteFile(dir / "msg", msg);
    testing::WriteFile(dir / "ours.sig", *SignDer(key, msg));
    int rc = 0;
    // Without -rawin, pkeyutl takes the 32-byte file as the digest, which matches how Sign reads
    // its message.
    std::string out = Sh("openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                             ShellQuote(dir / "pub.der") + " -in " + ShellQuote(dir / "msg") +
                             " -sigfile " + ShellQuote(dir / "ours.sig"),
                         &rc);
    EXPECT_EQ(rc, 0) << out;
    out = Sh("openssl pkeyutl -sign -keyform DER -inkey " + ShellQuote(dir / "key.der") + " -in " +
                 ShellQuote(dir / "msg") + " -out " + ShellQuote(dir / "theirs.sig"),
             &rc);
    ASSERT_EQ(rc, 0) << out;
    auto theirs = UnmarshalSignature(testing::ReadFile(dir / "theirs.sig"));
    ASSERT_TRUE(theirs.ok());
    EXPECT_TRUE(Verify(key.Public, msg, theirs->R, theirs->S));
    // One changed bit in the last byte alters e by one, which must be enough to break the
    // signature.
    msg[31] ^= 1;
    EXPECT_FALSE(Verify(key.Public, msg, theirs->R, theirs->S));
  }
}

// An OpenSSL SM2 key of ours, for EVP_PKEY_sign and EVP_PKEY_verify in process.
struct EvpKey {
  // Owned by this object and released in the destructor, so an EvpKey must not be copied. It stays
  // null if OpenSSL rejects the key data, which callers have to check.
  EVP_PKEY* pkey = nullptr;
  explicit EvpKey(const PrivateKey& key) {
    std::string pub = "\x04" + Pad32(key.Public.X) + Pad32(key.Public.Y);
    std::string d = Pad32(key.D);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const uint8_t*>(d.data()), 32, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder stores the pushed buffers and number by reference until OSSL_PARAM_BLD_to_param
    // copies them, so pub and bn must live at least that long.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(bn);
  }
  ~EvpKey() { EVP_PKEY_free(pkey); }
  // The 32-byte e signed as the digest.
  std::string Sign(std::string_view e) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // A signature takes at most 2 + 2 × 35 = 72 bytes, so 80 is enough. OpenSSL reads len as the
    // capacity and overwrites it with the real size; an empty result signals failure.
    std::string sig(80, '\0');
    size_t len = sig.size();
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_sign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &len,
                            reinterpret_cast<const uint8_t*>(e.data()), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(ok ? len : 0);
    return sig;
  }
  bool Verify(std::string_view e, std::string_view der) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // Only a return of 1 counts as verified; a mismatch and an error both come out as false.
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                              reinterpret_cast<const uint8_t*>(e.data()), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }
};

// On random keys and digests (and digests at and above N): OpenSSL verifies our signatures,
// we verify OpenSSL's, and each side refuses the other's signature on another digest.
TEST(Sm2SignTest, AgreesWithOpensslOnRandomInputs) {
  std::mt19937_64 rng(60);
  for (int i = 0; i < 300; ++i) {
    auto key = *GenerateKey();
    EvpKey evp(key);
    ASSERT_NE(evp.pkey, nullptr);
    std::string e(32, '\0');
    for (auto& ch : e) ch = static_cast<char>(rng());
    // Edge digests come first: 2^256 − 1 has to be reduced, 0 is the smallest e, and N reduces to
    // 0 as well.
    if (i == 0) e = std::string(32, '\xff');
    if (i == 1) e = std::string(32, '\0');
    if (i == 2) e = Pad32(N());
    std::string ours = *SignDer(key, e);
    EXPECT_TRUE(evp.Verify(e, ours)) << i;
    std::string theirs = evp.Sign(e);
    ASSERT_FALSE(theirs.empty()) << i;
    auto sig = UnmarshalSignature(theirs);
    ASSERT_TRUE(sig.ok()) << i;
    EXPECT_TRUE(Verify(key.Public, e, sig->R, sig->S)) << i;
    std::string other = e;
    // The mask is between 1 and 255, never 0, so `other` always differs from e in exactly one
    // byte.
    other[rng() % 32] ^= static_cast<char>(1 + rng() % 255);
    EXPECT_FALSE(Verify(key.Public, other, sig->R, sig->S)) << i;
    EXPECT_FALSE(evp.Verify(other, ours)) << i;
  }
}

// With a fixed nonce source the signature is exactly r = (e + x(k·G)) mod N and
// s = (1 + d)^−1·(k − r·d) mod N, k = (b mod (N − 1)) + 1, worked out here with OpenSSL's
// group and BIGNUMs, for messages of every length up to 80 bytes (e may exceed N).
TEST(Sm2SignTest, FixedNonceSignaturesMatchTheFormula) {
  EC_GROUP* grp = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  // Each call allocates a number that the caller frees.
  auto bn = [](const BigInt& v) {
    std::string b = v.ToBytes();
    return BN_bin2bn(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()), nullptr);
  };
  // The buffer is sized to the number's own byte count, so zero becomes an empty string.
  auto big = [](const BIGNUM* b) {
    std::string s(BN_num_bytes(b), '\0');
    BN_bn2bin(b, reinterpret_cast<uint8_t*>(s.data()));
    return BigInt::FromBytes(s);
  };
  std::mt19937_64 rng(61);
  for (int i = 0; i < 160; ++i) {
    auto key = *GenerateKey();
    // Over 160 rounds i % 81 takes every length from 0 to 80, which covers both the word path for
    // up to 32 bytes and the BigInt path beyond it.
    std::string msg(i % 81, '\0');
    for (auto& ch : msg) ch = static_cast<char>(rng());
    std::string draw(40, '\0');
    for (auto& ch : draw) ch = static_cast<char>(rng());
    // The largest possible draw, 2^320 − 1, exercises the nonce reduction at its upper limit.
    if (i == 0) draw = std::string(40, '\xff');
    // Returns the same bytes on every call, so a nonce that SignWith rejected would be drawn again
    // without end.
    ByteSource fixed = [&](uint8_t* out, size_t n) {
      std::memcpy(out, draw.data(), n);
      return n == 40;
    };
    auto sig = internal::SignWith(key, msg, fixed);
    ASSERT_TRUE(sig.ok());

    BigInt k = *BigInt::FromBytes(draw).Mod(N() - 1) + 1;
    EC_POINT* pt = EC_POINT_new(grp);
    BIGNUM* kb = bn(k);
    // Passing the scalar in the first multiplier position, with no second point, computes k·G.
    EC_POINT_mul(grp, pt, kb, nullptr, nullptr, ctx);
    BIGNUM* x = BN_new();
    EC_POINT_get_affine_coordinates(grp, pt, x, nullptr, ctx);
    // Neither term is reduced beforehand: the message can be 80 bytes long and x can exceed N, so
    // a single Mod handles the whole sum.
    BigInt r = *(BigInt::FromBytes(msg) + big(x)).Mod(N());
    BIGNUM* d1 = bn(key.D + 1);
    BIGNUM* nb = bn(N());
    // A null first argument makes OpenSSL allocate the result, which is freed with the others
    // below.
    BIGNUM* inv = BN_mod_inverse(nullptr, d1, nb, ctx);
    // k − r·d is negative for nearly every input, so this relies on Mod bringing negative numbers
    // into [0, N).
    BigInt s = *(big(inv) * *(k - r * key.D).Mod(N())).Mod(N());
    EXPECT_EQ(sig->R, r) << i;
    EXPECT_EQ(sig->S, s) << i;
    EXPECT_TRUE(Verify(key.Public, msg, sig->R, sig->S)) << i;
    BN_free(inv);
    BN_free(nb);
    BN_free(d1);
    BN_free(x);
    BN_free(kb);
    EC_POINT_free(pt);
  }
  BN_CTX_free(ctx);
  EC_GROUP_free(grp);
}

TEST(Sm2SignTest, DerForm) {
  BigInt high = Hex("80000000000000000000000000000000000000000000000000000000000000ff");
  std::string der = MarshalSignature(high, BigInt(5));
  // The high value has its top bit set and gains a zero byte, making 0x21 = 33 bytes of content.
  // The sequence then holds 35 + 3 = 38 = 0x26 bytes.
  EXPECT_EQ(utils::HexEncode(der),
            "3026022100" + utils::HexEncode(high.ToBytes()) + "020105");
  auto back = *UnmarshalSignature(der + "trailing");
  EXPECT_EQ(back.R, high);
  EXPECT_EQ(back.S, BigInt(5));
  // In order: empty input, a tag without a length, a sequence with only one integer, a negative
  // second integer (0x81), and a second element with tag 04 instead of 02.
  for (const char* bad : {"", "30", "3003020101", "3006020101020181", "3006020101040105"})
    EXPECT_FALSE(UnmarshalSignature(*utils::HexDecode(bad)).ok()) << bad;
}

// A key with D = N − 1 (1 + D has no inverse) is refused where it is made and never signs;
// public points off the curve are refused.
TEST(Sm2SignTest, RefusesUnusableKeys) {
  for (const BigInt& d : {N() - 1, N(), BigInt(0), BigInt(-3), N() + 5}) {
    EXPECT_EQ(MakePrivateKey(d).status().message(), kErrBadPrivateKey.text) << d.ToDecimal();
  }
  EXPECT_TRUE(MakePrivateKey(N() - 2).ok());
  // The negated base point is the true public point for D = N − 1, so the pair is consistent and
  // only the range check on D can refuse it.
  PrivateKey forged{{P256Sm2().Params().Gx, P256Sm2().Params().P - P256Sm2().Params().Gy}, N() - 1};
  EXPECT_EQ(Sign(forged, "m").status().message(), kErrBadPrivateKey.text);
  const auto& p = P256Sm2().Params();
  EXPECT_TRUE(MakePublicKey(p.Gx, p.Gy).ok());
  EXPECT_FALSE(MakePublicKey(p.Gx, p.Gy + 1).ok());
  EXPECT_FALSE(MakePublicKey(BigInt(), BigInt()).ok());
  // Gx + P is congruent to Gx and satisfies the curve equation, so the coordinate range check
  // alone has to catch it.
  EXPECT_FALSE(MakePublicKey(p.Gx + p.P, p.Gy).ok());
}

TEST(Sm2CryptTest, KdfLayout) {
  EXPECT_FALSE(Kdf("x", "y", 0).has_value());
  // One byte past a full block forces a second round, showing that the counter starts at 1, is
  // four bytes big-endian and goes up by one. The explicit size 6 keeps the zero bytes in the
  // expected inputs.
  auto t = *Kdf("x", "y", 33);
  ASSERT_EQ(t.size(), 33u);
  EXPECT_EQ(t.substr(0, 32), sm3::Sm3Sum(std::string("xy\0\0\0\1", 6)));
  EXPECT_EQ(t[32], sm3::Sm3Sum(std::string("xy\0\0\0\2", 6))[0]);
}

TEST(Sm2CryptTest, EncryptDecrypt) {
  auto key = *GenerateKey();
  EXPECT_EQ(*Encrypt(key.Public, ""), "");
  EXPECT_EQ(*Decrypt(key, ""), "");
  auto one = *Encrypt(key.Public, "z");
  // One byte of data gives the minimum size, 1 + 64 + 32 + 1.
  ASSERT_EQ(one.size(), 98u);
  EXPECT_EQ(one[0], '\x04');
  EXPECT_EQ(*Decrypt(key, one), "z");
  std::string msg(300, 'q');
  auto ct = *Encrypt(key.Public, msg);
  EXPECT_EQ(*Decrypt(key, ct), msg);
  // These offsets hit x1, y1, the first and last bytes of the check value, and the first and last
  // bytes of the masked data. All must give the same error, so a caller cannot tell which part was
  // wrong.
  for (size_t pos : {size_t{1}, size_t{40}, size_t{65}, size_t{96}, size_t{97}, ct.size() - 1}) {
    std::string bad = ct;
    bad[pos] ^= 0x20;
    EXPECT_EQ(Decrypt(key, bad).status().message(), kErrDecrypt.text) << pos;
  }
  // 97 bytes is a complete header with no data after it, one short of the minimum.
  EXPECT_EQ(Decrypt(key, ct.substr(0, 97)).status().message(), kErrDecrypt.text);
  // A different D leads to a different shared point, so the check value cannot match.
  auto other = *GenerateKey();
  EXPECT_FALSE(Decrypt(other, ct).ok());
}

// openssl's ciphertext is DER { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
std::string DerToRaw(std::string_view der) {
  // Starts just past the outer sequence tag. The bare len() call below discards the sequence
  // length and is there only to move pos to the first field.
  size_t pos = 1;
  auto len = [&]() {
    size_t l = static_cast<uint8_t>(der[pos++]);
    if (l & 0x80) {
      size_t n = l & 0x7f;
      l = 0;
      while (n--) l = (l << 8) | static_cast<uint8_t>(der[pos++]);
    }
    return l;
  };
  len();
  std::string fields[4];
  for (auto& field : fields) {
    ++pos;  // tag
    size_t l = len();
    field = std::string(der.substr(pos, l));
    pos += l;
  }
  // A DER integer may carry a leading zero byte or be shorter than 32 bytes. Going through BigInt
  // and Pad32 restores the fixed width that Decrypt's offsets need.
  return "\x04" + Pad32(BigInt::FromBytes(fields[0])) + Pad32(BigInt::FromBytes(fields[1])) +
         fields[2] + fields[3];
}
// For example 127 becomes 7f, 200 becomes 81 c8 and 300 becomes 82 01 2c. Two length bytes reach
// up to 65535.
std::string DerLen(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  if (n < 256) return std::string("\x81") + static_cast<char>(n);
  return std::string("\x82") + static_cast<char>(n >> 8) + static_cast<char>(n);
}
std::string RawToDer(std::string_view raw) {
  // Strips the fixed-width padding and then adds a zero byte where the top bit is set, since DER
  // wants the shortest form that still reads as positive.
  auto integer = [](std::string_view be) {
    std::string b = BigInt::FromBytes(be).ToBytes();
    if (b.empty() || (static_cast<uint8_t>(b[0]) & 0x80)) b.insert(b.begin(), '\0');
    return "\x02" + DerLen(b.size()) + b;
  };
  // The slices follow Encrypt's layout: x1 at 1, y1 at 33, the check value at 65 and the masked
  // data from 97 on.
  std::string body = integer(raw.substr(1, 32)) + integer(raw.substr(33, 32)) + "\x04" +
                     DerLen(32) + std::string(raw.substr(65, 32)) + "\x04" +
                     DerLen(raw.size() - 97) + std::string(raw.substr(97));
  return "\x30" + DerLen(body.size()) + body;
}

TEST(Sm2CryptTest, InteroperatesWithOpenssl) {
  testing::TempDir dir("sm2enc");
  auto key = *GenerateKey();
  testing::WriteFile(dir / "key.der", PrivateDer(key));
  testing::WriteFile(dir / "pub.der", PublicDer(key.Public));
  // 31, 32 and 33 straddle the key derivation's block size. At 200 the data needs a one-byte
  // long-form length and the whole sequence, over 255 bytes, a two-byte one.
  for (size_t len : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{200}}) {
    std::string msg(len, '\0');
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(i * 7 + len);
    testing::WriteFile(dir / "msg", msg);
    int rc = 0;
    std::string out = Sh("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " +
                             ShellQuote(dir / "pub.der") + " -in " + ShellQuote(dir / "msg") +
                             " -out " + ShellQuote(dir / "theirs.ct"),
                         &rc);
    ASSERT_EQ(rc, 0) << out;
    auto plain = Decrypt(key, DerToRaw(testing::ReadFile(dir / "theirs.ct")));
    ASSERT_TRUE(plain.ok()) << len;
    EXPECT_EQ(*plain, msg);

    testing::WriteFile(dir / "ours.ct", RawToDer(*Encrypt(key.Public, msg)));
    out = Sh("openssl pkeyutl -decrypt -keyform DER -inkey " + ShellQuote(dir / "key.der") +
                 " -in " + ShellQuote(dir / "ours.ct") + " -out " + ShellQuote(dir / "back"),
             &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(testing::ReadFile(dir / "back"), msg) << len;
  }
}

}  // namespace
}  // namespace qchain::gm::sm2
