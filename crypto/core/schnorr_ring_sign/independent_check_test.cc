// Ring and threshold signatures checked by an independent verifier written in plain Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crypto/core/common/records.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/testdata/test_util.h"
#include "crypto/core/threshold/dkg.h"
#include "crypto/core/threshold/tss_sign.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::crypto {
namespace {

using math::BigInt;
using math::EcPrivateKey;
using math::EcPublicKey;
using testing::RunOutput;

// Writes the coordinates as decimal JSON numbers, which Python reads as integers of any size. Both
// must be present, as they are dereferenced unchecked.
void WritePoint(json::Writer& w, const EcPublicKey& k) {
  w.BeginArray().Number(k.x->ToDecimal()).Number(k.y->ToDecimal()).EndArray();
}

// One line of input for the Python verifier, with the verdict expected for it.
struct Request {
  std::string line;
  bool expect_valid;
  std::string what;
};

// The message is hex-encoded so that any bytes survive the trip through JSON; the envelope is
// passed on as the string Sign returned.
Request RingRequest(const std::vector<EcPublicKey>& keys, const std::string& env,
                    const std::string& message, bool expect, std::string what) {
  json::Writer w;
  w.BeginObject().Key("kind").String("ring").Key("keys").BeginArray();
  for (const auto& k : keys) WritePoint(w, k);
  w.EndArray()
      .Key("envelope")
      .String(env)
      .Key("message")
      .String(utils::HexEncode(message))
      .EndObject();
  return {w.Take(), expect, std::move(what)};
}

// Unlike a ring request, this carries a single point under "key", since a threshold signature is
// checked against the shared key alone.
Request TssRequest(const EcPublicKey& key, const std::string& env, const std::string& message,
                   bool expect, std::string what) {
  json::Writer w;
  w.BeginObject().Key("kind").String("tss").Key("key");
  WritePoint(w, key);
  w.Key("envelope").String(env).Key("message").String(utils::HexEncode(message)).EndObject();
  return {w.Take(), expect, std::move(what)};
}

// A 2-of-3 key made among three parties, and a signature by parties 2 and 3.
std::pair<EcPublicKey, std::string> ThresholdSignature(const std::string& message) {
  std::vector<secret_share::Coefficients> polys;
  std::vector<ecc::Point> points;
  // Each of the three parties draws its own polynomial and contributes one verify point; the
  // shared public key is made from all three points.
  for (int j = 0; j < 3; ++j) {
    polys.push_back(*threshold::dkg::GetPolynomialForSecretShareGenerate(3, 2));
    points.push_back(*threshold::dkg::GetVerifyPointByPolynomial(polys.back()));
  }
  EcPublicKey shared = *threshold::dkg::PublicKeyGenerate(points);
  // The share positions of the two signers. Party 1 helps to make the key but does not sign.
  std::vector<BigInt> xs = {BigInt::FromInt(2), BigInt::FromInt(3)};
  std::vector<EcPrivateKey> keys;
  for (const BigInt& x : xs) {
    // A signer's private key needs a share from every party's polynomial, so three values are
    // collected for each x, including the one from party 1.
    std::vector<BigInt> received;
    for (const auto& p : polys) {
      received.push_back(*threshold::dkg::GetSpecifiedSecretShareByPolynomial(p, x));
    }
    keys.push_back(*threshold::dkg::LocalPrivateKeyGenerate(received));
  }
  std::string c;
  math::EncodePoint(math::P256(), math::Point{*shared.x, *shared.y}, &c);
  // One nonce for each signer. Both Ri must be combined into R before either partial signature,
  // because each of them takes the final R.
  std::string k0 = *rand::RandomBytes(32), k1 = *rand::RandomBytes(32);
  std::string r =
      *multisign::GetRUsingAllRi(shared, {*multisign::GetRiUsingRandomBytes(shared, k0),
                                          *multisign::GetRiUsingRandomBytes(shared, k1)});
  // The second argument is an index into xs, not a party number. Interpolation at zero weights
  // shares at 2 and 3 by 3 and −2: for f(x) = 5 + 4x, the shares 13 and 17 give 39 − 34 = 5. The
  // weights depend on who signs, so the whole of xs is passed.
  std::string s0 = threshold::tss_sign::GetSiUsingKCRMWithCoef(
      k0, c, r, message, *threshold::tss_sign::GetXiWithcoef(xs, 0, keys[0]));
  std::string s1 = threshold::tss_sign::GetSiUsingKCRMWithCoef(
      k1, c, r, message, *threshold::tss_sign::GetXiWithcoef(xs, 1, keys[1]));
  return {shared,
          *threshold::tss_sign::GenerateTssSignSignature(multisign::GetSUsingAllSi({s0, s1}), r)};
}

TEST(IndependentCheckTest, PythonVerifierAgrees) {
  const std::string message = "checked elsewhere";
  std::vector<Request> requests;
  // Sign needs at least two other keys, so 3 is the smallest ring it makes.
  for (size_t n = 3; n <= 5; ++n) {
    std::vector<EcPublicKey> others;
    for (size_t i = 0; i + 1 < n; ++i) others.push_back(sign::GenerateKey(math::P256())->pub);
    EcPrivateKey signer = *sign::GenerateKey(math::P256());
    std::string env = *schnorr_ring_sign::Sign(others, &signer, message);
    // The signer's key is last in this list, while Sign puts it at a random position, so the
    // verifier has to accept the keys in any order.
    std::vector<EcPublicKey> ring = others;
    ring.push_back(signer.pub);
    std::string size = std::to_string(n);
    requests.push_back(RingRequest(ring, env, message, true, "ring of " + size));
    requests.push_back(
        RingRequest(ring, env, message + "?", false, "ring of " + size + ", other message"));
    // Swapping one key keeps the ring at the same size, so a refusal cannot come from a mere
    // difference in count.
    ring.back() = sign::GenerateKey(math::P256())->pub;
    requests.push_back(RingRequest(ring, env, message, false, "ring of " + size + ", outsider"));
  }
  auto [shared, tss] = ThresholdSignature(message);
  requests.push_back(TssRequest(shared, tss, message, true, "2-of-3"));
  requests.push_back(TssRequest(shared, tss, "x", false, "2-of-3, other message"));
  requests.push_back(
      TssRequest(sign::GenerateKey(math::P256())->pub, tss, message, false, "2-of-3, other key"));

  qchain::testing::TempDir tmp("independent_check");
  const std::string dir = tmp.path();
  std::string path = dir + "/requests.jsonl";
  {
    // The inner scope closes the file, and so flushes it, before Python reads it.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "w"), fclose);
    ASSERT_TRUE(f);
    for (const auto& r : requests) fprintf(f.get(), "%s\n", r.line.c_str());
  }
  std::string out = RunOutput(std::string("python3 ") + QCHAIN_SOURCE_DIR +
                              "/crypto/core/schnorr_ring_sign/ring_tss_check.py < " + path);
  // The verifier must print one verdict per request, in request order: three for each of the three
  // ring sizes and three for the threshold key, twelve lines in all. A crash or stray output also
  // fails the comparison.
  std::string expect;
  for (const auto& r : requests) expect += r.expect_valid ? "valid\n" : "invalid\n";
  EXPECT_EQ(out, expect);
}

}  // namespace
}  // namespace qchain::crypto
