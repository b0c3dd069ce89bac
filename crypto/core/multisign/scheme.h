// The n-of-n multi-signature rules of every cryptography suite, over the suite's curve
// arithmetic, digest and nonce source. Each suite's multisign package is a thin layer over
// these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::multisign::scheme {

using math::BigInt;
using math::EcPrivateKey;
using math::EcPublicKey;
using math::Point;

// The curve arithmetic, digest and nonce source of one curve of a suite.
class Group {
 public:
  virtual ~Group() = default;
  virtual const BigInt& N() const = 0;
  // The key's point: coordinates present and on the curve.
  virtual std::optional<Point> KeyPoint(const EcPublicKey& key) const = 0;
  virtual std::optional<std::string> Encode(const Point& p) const = 0;
  virtual Result<Point> Decode(std::string_view bytes) const = 0;
  virtual Point ScalarBaseMult(const BigInt& k) const = 0;
  virtual Result<Point> ScalarMult(const Point& p, const BigInt& k) const = 0;
  virtual Result<Point> Add(const Point& a, const Point& b) const = 0;
  virtual Point Negate(const Point& p) const = 0;
  // The suite's digest of `data` as an integer.
  virtual BigInt HashToInt(std::string_view data) const = 0;
  // A fresh 32-byte nonce.
  virtual Result<std::string> Nonce() const = 0;
};

struct Suite {
  // The group of a key's curve, or the refusal of that curve.
  Result<const Group*> (*group_of)(const EcPublicKey& key);
  // The group whose order reduces the sum of GetSUsingAllSi.
  const Group& (*sum_group)();
};

Result<std::string> MultiSign(const Suite& s, const std::vector<EcPrivateKey>& keys,
                              std::string_view message);
Result<std::string> GetRiUsingRandomBytes(const Suite& s, const EcPublicKey& key,
                                          std::string_view k);
Result<std::string> GetRUsingAllRi(const Suite& s, const EcPublicKey& key,
                                   const std::vector<std::string>& ri);
Result<std::string> GetSharedPublicKeyForPublicKeys(const Suite& s,
                                                    const std::vector<EcPublicKey>& keys);
Result<std::vector<BigInt>> GetKeyAggregationCoefficients(const Suite& s,
                                                          const std::vector<EcPublicKey>& keys);
Result<std::string> GetSiUsingKCRM(const Suite& s, const EcPrivateKey& key, std::string_view k,
                                   std::string_view c, std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys);
std::string GetSUsingAllSi(const Suite& s, const std::vector<std::string>& si);
Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r);
Result<bool> VerifyMultiSig(const Suite& s, const std::vector<EcPublicKey>& keys,
                            std::string_view record, std::string_view message);

}  // namespace qchain::crypto::multisign::scheme
