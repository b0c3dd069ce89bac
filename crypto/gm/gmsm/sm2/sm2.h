// SM2 signatures, public-key encryption (C1 ‖ C3 ‖ C2) and the key derivation function over
// the curve of curve.h and SM3.
//
// The signed value e is the caller's message bytes read as one big-endian integer (no
// user-identity digest is hashed in). The per-signature secret comes from AES-256 in counter
// mode keyed by SHA-512(D ‖ fresh entropy ‖ message).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/gm/gmsm/sm2/curve.h"
#include "lib/utils/status.h"

namespace qchain::gm::sm2 {

inline constexpr ErrorCode kErrDecrypt{"Decrypt: failed to decrypt"};
inline constexpr ErrorCode kErrRandom{"sm2: the random source failed"};
inline constexpr ErrorCode kErrBadPrivateKey{
    "sm2: invalid private key, D must lie in [1, N - 2]"};
inline constexpr ErrorCode kErrPointNotOnCurve{"sm2: the public key is not on the curve"};
inline constexpr ErrorCode kErrSignatureDer{"sm2: malformed DER signature"};

struct PublicKey {
  BigInt X, Y;
};

struct PrivateKey {
  PublicKey Public;
  BigInt D;
};

// A public key after checking that (x, y) lies on the curve.
Result<PublicKey> MakePublicKey(const BigInt& x, const BigInt& y);
// A private key from its scalar; D outside [1, N − 2] is refused (for D = N − 1, 1 + D has
// no inverse and no signature can be made). The public point is recomputed from D.
Result<PrivateKey> MakePrivateKey(const BigInt& d);
// A fresh random key.
Result<PrivateKey> GenerateKey();

struct Signature {
  BigInt R, S;
};

Result<Signature> Sign(const PrivateKey& priv, std::string_view hash);
// DER SEQUENCE { INTEGER r, INTEGER s } of Sign.
Result<std::string> SignDer(const PrivateKey& priv, std::string_view msg);
bool Verify(const PublicKey& pub, std::string_view hash, const BigInt& r, const BigInt& s);

std::string MarshalSignature(const BigInt& r, const BigInt& s);
// Reads a DER signature; bytes after the sequence are ignored.
Result<Signature> UnmarshalSignature(std::string_view der);

Result<std::string> Encrypt(const PublicKey& pub, std::string_view data);
Result<std::string> Decrypt(const PrivateKey& priv, std::string_view data);

// The key derivation function: `length` bytes from SM3(x ‖ y ‖ counter); nullopt when the
// output is all zero (always for length 0).
std::optional<std::string> Kdf(std::string_view x, std::string_view y, size_t length);

// k = (b mod (N − 1)) + 1 for 40 bytes b read from `read`; false from `read` is a failure.
using ByteSource = std::function<bool(uint8_t* out, size_t n)>;
Result<BigInt> RandFieldElement(const ByteSource& read);

namespace internal {
// Signs with the given nonce source (each draw is 40 bytes); for tests that need a fixed k.
Result<Signature> SignWith(const PrivateKey& priv, std::string_view hash, const ByteSource& nonce);
}  // namespace internal

}  // namespace qchain::gm::sm2
