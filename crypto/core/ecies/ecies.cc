/*
 * Encrypts a message to a P-256 public key and decrypts it with the private one. Both directions
 * compute the same point, one from the ephemeral private key and the recipient's public key, the
 * other from the recipient's private key and the ephemeral point sent along. GenerateShared takes
 * its x coordinate and DeriveKeys turns that into a cipher key and a tag key. Decryption compares
 * the tag before it decrypts, and s1 and s2 are not transmitted, so both sides must supply equal
 * values.
 */
#include "crypto/core/ecies/ecies.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "crypto/core/aes/aes.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/sign/sign.h"

namespace qchain::crypto::ecies {
namespace {

using math::BigInt;
using math::Point;

constexpr size_t kKeyLen = 16;
// One prefix byte and two 32-byte coordinates, the uncompressed form.
constexpr size_t kPointLen = 65;
constexpr size_t kTagLen = 32;

// Z = x(d·Q), right-aligned in key_len + tag_len bytes.
Result<std::string> GenerateShared(const math::Curve& c, const BigInt& d, const Point& q) {
  // The 32 bytes asked for must fit in one field element; with the 32-byte field of P-256 they
  // just do.
  if (2 * kKeyLen > c.ByteSize()) return Status(kErrEciesSharedKeyTooBig);
  Result<Point> s = math::ScalarMult(c, q, d);
  if (!s.ok()) return Status(kErrEciesInvalidPublicKey);
  if (s->IsInfinity()) return Status(kErrEciesSharedKeyIsPointAtInfinity);
  std::string z;
  // Padding keeps leading zero bytes. Without it, an x that happens to be short would make the KDF
  // input shorter.
  s->x.ToPaddedBytes(2 * kKeyLen, &z);
  return z;
}

// Ke (16 bytes) and Km = SHA-256(K[16..32]) from the single KDF block.
void DeriveKeys(const std::string& z, std::string_view s1, std::string* ke, std::string* km) {
  // The four bytes are the KDF's block counter, 1. The length is given explicitly because the
  // literal starts with a zero byte and would otherwise read as empty.
  std::string in("\x00\x00\x00\x01", 4);
  in += z;
  in += s1;
  // One SHA-256 block gives 32 bytes, exactly the two 16-byte halves needed, so the counter never
  // goes further.
  std::string k = hash::HashUsingSha256(in);
  *ke = k.substr(0, kKeyLen);
  *km = hash::HashUsingSha256(k.substr(kKeyLen, kKeyLen));
  // Unlike a plain memset before the buffers die, this call is not optimised away.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(in.data(), in.size());
}

}  // namespace

Result<std::string> EncryptWithInfo(const math::EcPublicKey& key, std::string_view message,
                                    std::string_view s1, std::string_view s2) {
  // The coordinates are dereferenced below without a test of their own, so this check must stay
  // first.
  QC_RETURN_IF_ERROR(sign::CheckP256Key(key));
  const math::Curve& c = math::P256();
  Point q{*key.x, *key.y};
  if (!math::IsOnCurve(c, q)) return Status(kErrEciesInvalidPublicKey);
  QC_ASSIGN_OR_RETURN(math::EcPrivateKey eph, sign::GenerateKey(c));
  QC_ASSIGN_OR_RETURN(std::string z, GenerateShared(c, *eph.d, q));
  std::string ke, km;
  DeriveKeys(z, s1, &ke, &km);
  OPENSSL_cleanse(z.data(), z.size());
  QC_ASSIGN_OR_RETURN(std::string iv, rand::RandomBytes(16));
  QC_ASSIGN_OR_RETURN(std::string body, aes::Ctr128(message, ke, iv));
  std::string em = iv + body;
  // The tag covers the IV, the encrypted message and s2. The point in front is not in the input,
  // but a different point leads to a different tag key.
  std::string tag = hash::HmacSha256(em + std::string(s2), km);
  std::string out;
  math::EncodePoint(c, Point{*eph.pub.x, *eph.pub.y}, &out);
  out += em;
  out += tag;
  return out;
}

Result<std::string> DecryptWithInfo(const math::EcPrivateKey& key, std::string_view ct,
                                    std::string_view s1, std::string_view s2) {
  QC_RETURN_IF_ERROR(sign::CheckP256Key(key.pub));
  if (!key.d) return Status(kErrParamDNil);
  const math::Curve& c = math::P256();
  if (ct.empty()) return Status(kErrEciesInvalidMessage);
  uint8_t prefix = static_cast<uint8_t>(ct[0]);
  // Tested before the length, so a one-byte text with prefix 5 reports a bad key and not a bad
  // message. Prefixes 2 and 3 get past this line but fail in DecodePoint, as 65 bytes don't fit a
  // compressed point.
  if (prefix != 2 && prefix != 3 && prefix != 4) return Status(kErrEciesInvalidPublicKey);
  // The minimum is 65 + 32 + 1 = 98 bytes, which keeps the substr arithmetic below from wrapping
  // around.
  if (ct.size() < kPointLen + kTagLen + 1) return Status(kErrEciesInvalidMessage);
  Result<Point> r = math::DecodePoint(c, ct.substr(0, kPointLen));
  if (!r.ok()) return Status(kErrEciesInvalidPublicKey);
  QC_ASSIGN_OR_RETURN(std::string z, GenerateShared(c, *key.d, *r));
  std::string ke, km;
  DeriveKeys(z, s1, &ke, &km);
  OPENSSL_cleanse(z.data(), z.size());
  // For the 118-byte cipher text of "hello" this is 118 - 65 - 32 = 21 bytes: the IV and 5 message
  // bytes.
  std::string_view em = ct.substr(kPointLen, ct.size() - kPointLen - kTagLen);
  std::string_view tag = ct.substr(ct.size() - kTagLen);
  std::string want = hash::HmacSha256(std::string(em) + std::string(s2), km);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing doesn't tell
  // how much of a tag matched.
  if (CRYPTO_memcmp(want.data(), tag.data(), kTagLen) != 0) return Status(kErrEciesInvalidMessage);
  // The length test above lets 1 to 15 bytes through, too few for an IV.
  if (em.size() < 16) return Status(kErrEciesInvalidMessage);
  // Counter mode XORs a key stream, so the same function encrypts and decrypts.
  return aes::Ctr128(em.substr(16), ke, em.substr(0, 16));
}

Result<std::string> Encrypt(const math::EcPublicKey& key, std::string_view message) {
  return EncryptWithInfo(key, message, {}, {});
}

Result<std::string> Decrypt(const math::EcPrivateKey& key, std::string_view cipher_text) {
  Result<std::string> r = DecryptWithInfo(key, cipher_text, {}, {});
  // Failures are also printed to standard output; callers of DecryptWithInfo get the status alone.
  if (!r.ok()) std::printf("%s\n", r.status().message().c_str());
  return r;
}

}  // namespace qchain::crypto::ecies
