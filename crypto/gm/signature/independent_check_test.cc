// The national suite's multi-, Schnorr and ring signatures checked by an independent verifier
// written in plain Python (SM2 arithmetic by hand, SM3 from hashlib).
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/gm/common/common.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/sign.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace qchain::gm {
namespace {

using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

EcPrivateKey Key(const std::string& seed) { return *sign::GenerateKeyBySeed(seed); }

// One line of input for the Python verifier, paired with the verdict it should print for it.
struct Request {
  std::string line;
  bool expect_valid;
};

Request MakeRequest(const char* kind, const std::vector<EcPublicKey>& keys,
                    const std::string& envelope, const std::string& message, bool expect_valid) {
  json::Writer w;
  w.BeginObject().Key("kind").String(kind).Key("keys").BeginArray();
  for (const auto& k : keys) {
    // Coordinates are written as bare JSON numbers in decimal; Python reads integers of this size
    // without losing digits.
    w.BeginArray().Number(k.x->ToDecimal()).Number(k.y->ToDecimal()).EndArray();
  }
  w.EndArray();
  // The message goes as hexadecimal so that arbitrary bytes survive the JSON line.
  w.Key("envelope").String(envelope).Key("message").String(utils::HexEncode(message)).EndObject();
  return {w.Take(), expect_valid};
}

TEST(GmIndependentCheckTest, PythonVerifierAgrees) {
  const std::string msg = "checked elsewhere";
  std::vector<Request> requests;
  // Each n adds three multi-signature and two ring requests, so the three rounds give 15, and the
  // Schnorr pair brings the total to 17.
  for (int n = 2; n <= 4; ++n) {
    std::vector<EcPrivateKey> privs;
    std::vector<EcPublicKey> pubs;
    for (int i = 0; i < n; ++i) {
      privs.push_back(Key("multi" + std::to_string(n) + "-" + std::to_string(i)));
      pubs.push_back(privs.back().pub);
    }
    std::string multi = *multisign::MultiSign(privs, msg);
    std::vector<EcPublicKey> reversed(pubs.rbegin(), pubs.rend());
    requests.push_back(MakeRequest("multisig", pubs, multi, msg, true));
    // The same signature must hold with the keys listed backwards: key order is not part of what
    // was signed.
    requests.push_back(MakeRequest("multisig", reversed, multi, msg, true));
    requests.push_back(MakeRequest("multisig", pubs, multi, msg + "?", false));

    EcPrivateKey signer = Key("ring" + std::to_string(n));
    // The signer is not among pubs. Its public key is appended below to form the full ring, so n =
    // 2 gives a ring of three.
    std::string ring_env = *schnorr_ring_sign::Sign(pubs, &signer, msg);
    std::vector<EcPublicKey> ring = pubs;
    ring.push_back(signer.pub);
    requests.push_back(MakeRequest("ring", ring, ring_env, msg, true));
    requests.push_back(MakeRequest("ring", ring, ring_env, msg + "?", false));
  }
  EcPrivateKey s = Key("schnorr");
  std::string schnorr = *schnorr_sign::Sign(&s, msg);
  requests.push_back(MakeRequest("schnorr", {s.pub}, schnorr, msg, true));
  // Here the message is right and the key is wrong, complementing the altered messages above.
  requests.push_back(MakeRequest("schnorr", {Key("other").pub}, schnorr, msg, false));

  qchain::testing::TempDir tmp("gm_independent_check");
  const std::string path = tmp / "requests.jsonl";
  {
    // The inner scope closes the stream, so the data is written out before Python opens the file.
    std::ofstream f(path);
    for (const auto& r : requests) f << r.line << "\n";
  }
  int rc = -1;
  std::string out = qchain::testing::Run(std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                                             "/crypto/gm/signature/sm2_schemes_check.py < " + path,
                                         &rc);
  ASSERT_EQ(rc, 0);
  std::string expect;
  // Verdicts are compared as one text in request order, so a missing, extra or swapped line fails
  // too.
  for (const auto& r : requests) expect += r.expect_valid ? "valid\n" : "invalid\n";
  EXPECT_EQ(out, expect);
}

}  // namespace
}  // namespace qchain::gm
