/*
 * Signs and verifies messages, makes keys, and encrypts data to a public key on the SM2 curve.
 * Signing turns fresh randomness into a keystream of candidate nonces, and a loop draws from it
 * until one gives a usable signature. That path works on four-word integers with Montgomery
 * arithmetic, while key checks and DER coding use BigInt. Encryption and decryption both derive a
 * mask and a check value from the same shared point, so their byte layouts and hash order must
 * change together.
 */
#include "crypto/gm/gmsm/sm2/sm2.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "crypto/gm/gmsm/sm2/scalar.h"
#include "crypto/gm/gmsm/sm3/sm3.h"

namespace qchain::gm::sm2 {
namespace {

using field::Fe;
using field::Point;
using field::U64x4;

// Fixed counter start of the signing generator.
constexpr char kNonceIv[17] = "qchain-sm2-nonce";

const BigInt& N() { return P256Sm2().Params().N; }

// Left-pads to exactly 32 bytes, since ToBytes can return fewer. Hash inputs and ciphertext
// offsets depend on this width; a longer value keeps only its low 32 bytes.
std::string Pad32(const BigInt& v) {
  std::string b = v.ToBytes();
  if (b.size() > 32) b = b.substr(b.size() - 32);
  return std::string(32 - b.size(), '\0') + b;
}

bool SystemRandom(uint8_t* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// AES-256-CTR fetched once: an implicit fetch on every signature takes a lock that threads
// signing at once contend for.
const EVP_CIPHER* Aes256Ctr() {
  // Initialised once even when several threads arrive together, and kept for the life of the
  // process. If the fetch fails, the built-in cipher object stands in.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    return c != nullptr ? c : EVP_aes_256_ctr();
  }();
  return cipher;
}

Sm2P256Curve::Scalar ScalarOf(const BigInt& k) { return P256Sm2().GetScalar(k.ToBytes()); }

// A value known to lie in [0, 2^256), as words.
U64x4 Words(const BigInt& v) { return Sm2P256Curve::ToWords(v); }

// e mod N for the message bytes read as one big-endian integer.
U64x4 MessageModN(std::string_view hash) {
  if (hash.size() > 32) return Words(*BigInt::FromBytes(hash).Mod(N()));
  U64x4 e{};
  // Byte i counted from the end lands in word i / 8. In a 32-byte message the last byte is the low
  // byte of e[0] and the first (i = 31) is the top byte of e[3]. An empty message gives 0.
  for (size_t i = 0; i < hash.size(); ++i)
    e[i / 8] |= static_cast<uint64_t>(static_cast<uint8_t>(hash[hash.size() - 1 - i])) << (8 * (i % 8));
  return scalar::SubIfAtLeast(e, 0, scalar::kN);  // e < 2^256 < 2N
}

// A coordinate as a field element: the usual words for a value in [0, 2^256).
Fe Coordinate(const BigInt& v) {
  if (v.IsNegative() || v.ToBytes().size() > 32) return P256Sm2().FromBig(v);
  return field::FromCanonical(Words(v));
}

// Lets a unique_ptr release the cipher context on every return path of Sign.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// DER integers are signed, so a leading zero byte keeps a value with its top bit set positive;
// zero becomes 02 01 00. The single length byte holds only for contents under 128 bytes.
void AppendDerInteger(std::string& out, const BigInt& v) {
  std::string b = v.ToBytes();
  if (b.empty() || (static_cast<uint8_t>(b[0]) & 0x80)) b.insert(b.begin(), '\0');
  out += '\x02';
  out += static_cast<char>(b.size());
  out += b;
}

// Reads one DER length at data[pos]; short and long forms up to 4 bytes.
bool ReadDerLength(std::string_view data, size_t& pos, size_t& len) {
  if (pos >= data.size()) return false;
  uint8_t first = static_cast<uint8_t>(data[pos++]);
  if (first < 0x80) {
    len = first;
    return true;
  }
  // The low seven bits count the length bytes that follow: 82 01 00 means 256. A count of zero is
  // the indefinite form, which DER does not allow.
  size_t n = first & 0x7f;
  if (n == 0 || n > 4 || pos + n > data.size()) return false;
  len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(data[pos++]);
  return true;
}

// Here `end` is the end of the enclosing sequence, not of the data, so an integer that runs past
// its sequence is refused even when more bytes follow.
bool ReadDerInteger(std::string_view data, size_t& pos, size_t end, BigInt& v) {
  if (pos >= end || data[pos++] != '\x02') return false;
  size_t len;
  if (!ReadDerLength(data, pos, len) || len == 0 || pos + len > end) return false;
  if (static_cast<uint8_t>(data[pos]) & 0x80) return false;  // negative
  v = BigInt::FromBytes(data.substr(pos, len));
  pos += len;
  return true;
}

}  // namespace

Result<PublicKey> MakePublicKey(const BigInt& x, const BigInt& y) {
  const auto& p = P256Sm2().Params().P;
  // The range test is needed besides the curve equation, because x + p satisfies the same equation
  // modulo p as x does.
  if (x.IsNegative() || y.IsNegative() || x >= p || y >= p || !P256Sm2().IsOnCurve(x, y))
    return Status(kErrPointNotOnCurve);
  return PublicKey{x, y};
}

Result<PrivateKey> MakePrivateKey(const BigInt& d) {
  if (d < BigInt(1) || d > N() - 2) return Status(kErrBadPrivateKey);
  auto [x, y] = P256Sm2().ScalarBaseMult(d.ToBytes());
  return PrivateKey{PublicKey{x, y}, d};
}

Result<PrivateKey> GenerateKey() {
  for (;;) {
    auto k = RandFieldElement(SystemRandom);
    if (!k.ok()) return k.status();
    // RandFieldElement yields [1, N − 1], so N − 1 is the one value that causes another draw.
    if (*k <= N() - 2) return MakePrivateKey(*k);
  }
}

Result<BigInt> RandFieldElement(const ByteSource& read) {
  uint8_t buf[40];
  if (!read(buf, sizeof(buf))) return Status(kErrRandom);
  BigInt b = BigInt::FromBytes(std::string_view(reinterpret_cast<char*>(buf), sizeof(buf)));
  // Forty bytes are 64 bits more than N has, which leaves the remainder very nearly uniform.
  // Adding 1 moves [0, N − 2] to [1, N − 1], so zero cannot occur.
  return *b.Mod(N() - 1) + 1;
}

std::optional<std::string> Kdf(std::string_view x, std::string_view y, size_t length) {
  std::string out;
  out.reserve(length + 32);
  uint32_t ct = 1;
  // Each round adds 32 bytes, and the surplus is cut afterwards: a length of 33 takes counters 1
  // and 2 and drops 31 bytes.
  while (out.size() < length) {
    sm3::SM3 h;
    h.Write(x);
    h.Write(y);
    char c[4] = {static_cast<char>(ct >> 24), static_cast<char>(ct >> 16),
                 static_cast<char>(ct >> 8), static_cast<char>(ct)};
    h.Write(std::string_view(c, 4));
    out += h.Sum();
    ++ct;
  }
  out.resize(length);
  for (char ch : out)
    if (ch != 0) return out;
  return std::nullopt;
}

namespace internal {

Result<Signature> SignWith(const PrivateKey& priv, std::string_view hash, const ByteSource& nonce) {
  // Checked again because PrivateKey is a plain struct that can be filled without MakePrivateKey.
  if (priv.D < BigInt(1) || priv.D > N() - 2) return Status(kErrBadPrivateKey);
  const U64x4 d = Words(priv.D);
  const U64x4 e = MessageModN(hash);
  // Multiplying a plain value by one in Montgomery form gives a plain product. Only d and the
  // inverse are converted, so r·d and s come out ready to use.
  const U64x4 dm = scalar::ToMont(d);
  // (1 + d)^−1 in Montgomery form; 1 + d is at most N − 1.
  const U64x4 inv = scalar::InvertMont(scalar::ToMont(scalar::Add(d, U64x4{1, 0, 0, 0})));
  for (;;) {
    uint8_t draw[40];
    if (!nonce(draw, sizeof(draw))) return Status(kErrRandom);
    const U64x4 k = scalar::FromNonceBytes(draw);
    // The nonce must stay secret: whoever knows k and the signature can compute d = (k − s)/(r +
    // s) mod N.
    OPENSSL_cleanse(draw, sizeof(draw));
    Point p = Sm2P256Curve::BaseMult(k);
    const U64x4 x1 = field::ToCanonical(field::Mul(p.x, field::Square(field::Invert(p.z))));
    // r = (e + x1) mod N; x1 < p < 2N.
    const U64x4 r = scalar::Add(e, scalar::SubIfAtLeast(x1, 0, scalar::kN));
    // If r + k = N, then s = (1 + d)^−1·(−r − r·d) = −r, so r + s is 0 mod N and Verify would
    // refuse the signature.
    if (scalar::IsZeroMask(r) || scalar::IsZeroMask(scalar::Add(r, k))) continue;
    // s = (1 + d)^−1·(k − r·d) mod N.
    const U64x4 s = scalar::MontMul(scalar::Sub(k, scalar::MontMul(r, dm)), inv);
    if (scalar::IsZeroMask(s)) continue;
    return Signature{Sm2P256Curve::FromWords(r), Sm2P256Curve::FromWords(s)};
  }
}

}  // namespace internal

Result<Signature> Sign(const PrivateKey& priv, std::string_view hash) {
  uint8_t entropy[16];
  if (!SystemRandom(entropy, sizeof(entropy))) return Status(kErrRandom);
  std::string seed = priv.D.ToBytes();
  seed.append(reinterpret_cast<char*>(entropy), sizeof(entropy));
  // Hashing D and the message along with the entropy makes the cipher key depend on all three.
  seed.append(hash);
  uint8_t digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
  OPENSSL_cleanse(seed.data(), seed.size());
  // The counter can start at a fixed value because each signature gets its own key, the first 32
  // bytes of the digest. The context keeps its own key schedule, so the digest is wiped right
  // after, before the failure return.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), Aes256Ctr(), nullptr, digest,
                                      reinterpret_cast<const uint8_t*>(kNonceIv)) == 1;
  OPENSSL_cleanse(digest, sizeof(digest));
  if (!ok) return Status(kErrRandom);
  // Encrypting zeros yields the bare keystream. The counter carries on between calls, so a retry
  // in SignWith gets new bytes.
  ByteSource keystream = [&ctx](uint8_t* out, size_t len) {
    std::memset(out, 0, len);
    int outl = 0;
    return EVP_EncryptUpdate(ctx.get(), out, &outl, out, static_cast<int>(len)) == 1 &&
           static_cast<size_t>(outl) == len;
  };
  return internal::SignWith(priv, hash, keystream);
}

std::string MarshalSignature(const BigInt& r, const BigInt& s) {
  std::string body;
  AppendDerInteger(body, r);
  AppendDerInteger(body, s);
  std::string out = "\x30";
  out += static_cast<char>(body.size());  // at most 2 × 35 bytes
  return out + body;
}

Result<Signature> UnmarshalSignature(std::string_view der) {
  size_t pos = 0, len = 0;
  if (der.empty() || der[pos++] != '\x30' || !ReadDerLength(der, pos, len) ||
      pos + len > der.size())
    return Status(kErrSignatureDer);
  size_t end = pos + len;
  Signature sig;
  // Both integers must fill the sequence exactly; a third element or padding inside it is an
  // error.
  if (!ReadDerInteger(der, pos, end, sig.R) || !ReadDerInteger(der, pos, end, sig.S) || pos != end)
    return Status(kErrSignatureDer);
  return sig;
}

Result<std::string> SignDer(const PrivateKey& priv, std::string_view msg) {
  auto sig = Sign(priv, msg);
  if (!sig.ok()) return sig.status();
  return MarshalSignature(sig->R, sig->S);
}

bool Verify(const PublicKey& pub, std::string_view hash, const BigInt& r, const BigInt& s) {
  const BigInt& n = N();
  if (r < BigInt(1) || r >= n || s < BigInt(1) || s >= n) return false;
  const U64x4 rw = Words(r), sw = Words(s);
  const U64x4 t = scalar::Add(rw, sw);
  if (scalar::IsZeroMask(t)) return false;
  // Computes s·G + t·P with t = r + s. For a genuine signature s + (r + s)·d = s·(1 + d) + r·d =
  // k, so this is the signer's point k·G.
  Point q = Sm2P256Curve::DoubleMultVar(sw, Coordinate(pub.X), Coordinate(pub.Y), t);
  // Z = 0 is the point at infinity, which has no affine x to compare.
  if (field::IsZeroVar(q.z)) return false;
  // (e + x1) mod N = r for the affine x1 in [0, p): x1 is r − e mod N, or that plus N when
  // below p. Compared as X = x1·Z², which needs no inversion.
  const Fe zz = field::Square(q.z);
  U64x4 c = scalar::Sub(rw, MessageModN(hash));
  if (field::EqualVar(field::Mul(field::FromCanonical(c), zz), q.x)) return true;
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) c[i] = field::AddCarry(c[i], scalar::kN[i], carry);
  if (carry != 0 || scalar::SubIfAtLeast(c, 0, field::kP) != c) return false;
  return field::EqualVar(field::Mul(field::FromCanonical(c), zz), q.x);
}

Result<std::string> Encrypt(const PublicKey& pub, std::string_view data) {
  // Must stay ahead of the loop: Kdf gives nullopt for length 0, so empty data would retry
  // forever.
  if (data.empty()) return std::string();
  const auto& c = P256Sm2();
  for (;;) {
    auto k = RandFieldElement(SystemRandom);
    if (!k.ok()) return k.status();
    auto scalar = ScalarOf(*k);
    U64x4 x1, y1, x2, y2;
    field::ToAffine(Sm2P256Curve::BaseMult(scalar), x1, y1);
    field::ToAffine(Sm2P256Curve::PointMult(c.FromBig(pub.X), c.FromBig(pub.Y), scalar), x2, y2);
    std::string sx2 = Pad32(Sm2P256Curve::FromWords(x2)), sy2 = Pad32(Sm2P256Curve::FromWords(y2));
    auto t = Kdf(sx2, sy2, data.size());
    if (!t) continue;
    sm3::SM3 h;
    h.Write(sx2);
    h.Write(data);
    h.Write(sy2);
    // Byte 0 is the 0x04 tag, 1 to 64 the point k·G, 65 to 96 the check value, and the masked data
    // starts at 97.
    std::string out = "\x04" + Pad32(Sm2P256Curve::FromWords(x1)) +
                      Pad32(Sm2P256Curve::FromWords(y1)) + h.Sum();
    for (size_t i = 0; i < data.size(); ++i) out += static_cast<char>(data[i] ^ (*t)[i]);
    return out;
  }
}

Result<std::string> Decrypt(const PrivateKey& priv, std::string_view data) {
  if (data.empty()) return std::string();
  // The smallest ciphertext is 1 + 64 + 32 bytes plus one byte of data.
  if (data.size() < 98) return Status(kErrDecrypt);
  const auto& c = P256Sm2();
  BigInt x1 = BigInt::FromBytes(data.substr(1, 32)), y1 = BigInt::FromBytes(data.substr(33, 32));
  // Must precede the multiplication by D: a point off the curve may lie in a small group, where
  // the result would reveal part of D.
  if (!c.IsOnCurve(x1, y1)) return Status(kErrDecrypt);
  U64x4 x2, y2;
  field::ToAffine(Sm2P256Curve::PointMult(c.FromBig(x1), c.FromBig(y1), ScalarOf(priv.D)), x2, y2);
  std::string sx2 = Pad32(Sm2P256Curve::FromWords(x2)), sy2 = Pad32(Sm2P256Curve::FromWords(y2));
  auto t = Kdf(sx2, sy2, data.size() - 97);
  if (!t) return Status(kErrDecrypt);
  std::string m(data.substr(97));
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(m[i] ^ (*t)[i]);
  // The check value covers the recovered plaintext, so m can be returned only after the comparison
  // below succeeds.
  sm3::SM3 h;
  h.Write(sx2);
  h.Write(m);
  h.Write(sy2);
  std::string u = h.Sum();
  // Constant-time comparison of the check value.
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(u[i] ^ data[65 + i]);
  if (diff != 0) return Status(kErrDecrypt);
  return m;
}

}  // namespace qchain::gm::sm2
