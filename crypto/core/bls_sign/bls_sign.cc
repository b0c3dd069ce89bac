/*
 * Makes BLS key pairs, signs messages and verifies signatures. A private key is held as a big
 * integer and turned by Scalar into a field element just before each multiplication; the element
 * is wiped afterwards. Sign multiplies the message's hash point by it, and Verify hashes the
 * message the same way and compares pairings, so both must go through HashToPoint.
 */
#include "crypto/core/bls_sign/bls_sign.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "crypto/common/math/bls12381/hash_to_curve.h"
#include "crypto/common/math/bls12381/pairing.h"
#include "crypto/core/common/records.h"

namespace qchain::crypto::bls_sign {
namespace {

using bls12381::Fr;
using bls12381::G1;
using bls12381::G2;

bool OsRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = getrandom(buf + got, n - got, 0);
    if (k < 0) {
      // A signal may interrupt the call before any byte arrives; that is retried, and a short read
      // continues from where it stopped.
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(k);
  }
  return true;
}

// The scalar of a private key as an element of Fr; nullopt outside 1 .. r-1.
std::optional<Fr> Scalar(const math::BigInt& x) {
  if (x.IsNegative() || x.IsZero()) return std::nullopt;
  std::string be;
  if (!x.ToPaddedBytes(32, &be)) return std::nullopt;
  auto f = Fr::FromBytes(be);
  OPENSSL_cleanse(be.data(), be.size());
  return f;
}

}  // namespace

const math::BigInt& KeyRange() {
  static const math::BigInt l = *math::BigInt::FromDecimal(
      "6554484396890773809930967563523245729705921265872317281365359162392183254199");
  return l;
}

G1 HashToPoint(std::string_view message) { return bls12381::HashToG1(message, kDst); }

Result<std::pair<PrivateKey, PublicKey>> GenerateKeyPair() {
  const math::BigInt& l = KeyRange();
  int top_bits = l.BitLength() % 8;  // bits used in the first of 32 bytes (252 bits)
  unsigned char buf[32];
  math::BigInt x;
  do {
    if (!OsRandom(buf, sizeof(buf))) {
      OPENSSL_cleanse(buf, sizeof(buf));
      return Status(kErrRandom);
    }
    // 252 % 8 = 4, so the mask is 0x0f and each draw lies below 2^252. About nine draws in ten
    // then fall below L. The others are drawn again, since reducing them modulo L would favour
    // small keys. With top_bits at 0 the mask would clear the whole byte, hence the test.
    if (top_bits) buf[0] &= static_cast<unsigned char>((1u << top_bits) - 1);
    x = math::BigInt::FromBytes(std::string_view(reinterpret_cast<char*>(buf), sizeof(buf)));
  } while (x.IsZero() || !(x < l));
  OPENSSL_cleanse(buf, sizeof(buf));
  // Always holds a value: x is in 1 .. L-1 and L is below r.
  std::optional<Fr> k = Scalar(x);
  PublicKey pub{G2::Generator().MulSecret(*k)};
  OPENSSL_cleanse(&*k, sizeof(Fr));
  return std::make_pair(PrivateKey{std::move(x)}, pub);
}

Result<std::string> Sign(const PrivateKey& key, std::string_view message) {
  std::optional<Fr> k = Scalar(key.x);
  if (!k) return Status(kErrPrivateKey);
  G1 sigma = HashToPoint(message).MulSecret(*k);
  OPENSSL_cleanse(&*k, sizeof(Fr));
  json::Writer w;
  w.BeginObject().Key("S").Bytes(bls12381::EncodeG1(sigma, false)).EndObject();
  return w.Take();
}

Result<bool> Verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  auto record = common::ParseRecord(signature);
  Result<std::string> s =
      record.ok() ? common::ReadBytes(*record, "S") : Result<std::string>(record.status());
  if (!s.ok()) {
    return Status::Coded(kErrUnmarshal,
                         "failed unmashalling bls signature [" + s.status().message() + "]");
  }
  QC_ASSIGN_OR_RETURN(G1 sigma, bls12381::DecodeG1(*s));
  // DecodeG1 has checked the signature point, but the key arrives as a bare point, so its curve
  // and subgroup are checked here before the pairing.
  if (!key.p.IsOnCurve() || !key.p.InSubgroup()) return Status(kErrPublicKey);
  if (sigma.IsInfinity() || key.p.IsInfinity()) return false;
  // e(sigma, g2) = e(H(m), P)  <=>  e(sigma, -g2) · e(H(m), P) = 1.
  return bls12381::MultiPairing({{sigma, -G2::Generator()}, {HashToPoint(message), key.p}}).IsOne();
}

}  // namespace qchain::crypto::bls_sign
