// BLS12-381 against @noble/curves (installed under the build tree by scripts/install-deps):
// hash to G1 under both domain tags, the map to the curve, key and signature encodings byte for byte, signatures
// verified each way, and pairings of random points (also against mcl-wasm).
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "crypto/common/math/bls12381/hash_to_curve.h"
#include "crypto/common/math/bls12381/pairing.h"
#include "crypto/core/bls_sign/bls_sign.h"
#include "crypto/core/testdata/test_util.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace qchain::crypto::bls_sign {
namespace {

using bls12381::Fr;
using bls12381::G1;
using bls12381::G2;
using crypto::testing::Hex;
using crypto::testing::Unhex;

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The raw point bytes of a signature record. Nothing is checked before dereferencing, so pass only
// what Sign returned.
std::string Sig(std::string_view json_text) {
  auto v = json::Parse(json_text);
  return *(*v)["S"].AsBytes();
}

// Collects inputs and this library's results in one JSON document, has a Node script recompute
// them, and reads the script's verdict from its output. The script also prints signatures of its
// own, made for the same keys, which are verified at the end.
TEST(BlsIndependentCheck, AgreesWithNoble) {
  json::Writer w;
  w.BeginObject().Key("h2c").BeginArray();
  const char* kQuux = "QUUX-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
  // Message lengths run 0, 7, 14 up to 77 bytes, so the empty message is covered, and each message
  // is hashed under both tags.
  for (int i = 0; i < 12; ++i) {
    std::string msg = Random(static_cast<size_t>(i * 7));
    for (const char* dst : {kDst, kQuux}) {
      w.BeginObject()
          .Key("msg")
          .String(Hex(msg))
          .Key("dst")
          .String(dst)
          .Key("point")
          .String(Hex(bls12381::EncodeG1(bls12381::HashToG1(msg, dst), true)))
          .EndObject();
    }
  }
  // The map to the curve alone (cofactor cleared, as noble's mapToCurve does), at u = 0
  // (the map's exceptional case), 1, p − 1 and random u.
  w.EndArray().Key("m2c").BeginArray();
  for (int i = 0; i < 13; ++i) {
    bls12381::Fp u = i == 0 ? bls12381::Fp::Zero()
                     : i == 1 ? bls12381::Fp::One()
                     : i == 2 ? -bls12381::Fp::One()
                              : bls12381::Fp::FromBytesReduced(Random(64));
    // MapToCurveG1 can return a point outside the prime-order subgroup; this multiplication brings
    // it in, and without it the points would not match the peer's.
    G1 point = bls12381::MapToCurveG1(u).MulU64(0xd201000000010001);
    w.BeginObject()
        .Key("u")
        .String(Hex(u.ToBytes()))
        .Key("point")
        .String(Hex(bls12381::EncodeG1(point, true)))
        .EndObject();
  }
  w.EndArray().Key("sigs").BeginArray();
  // Kept in the order written to the file, because the peer's signatures are matched to these keys
  // by index.
  std::vector<std::pair<PrivateKey, PublicKey>> keys;
  for (int i = 0; i < 6; ++i) {
    auto kp = GenerateKeyPair();
    ASSERT_TRUE(kp.ok());
    std::string sk;
    ASSERT_TRUE(kp->first.x.ToPaddedBytes(32, &sk));
    std::string msg = Random(static_cast<size_t>(i * 13));
    std::string sig = Sig(*Sign(kp->first, msg));
    auto point = bls12381::DecodeG1(sig);
    ASSERT_TRUE(point.ok());
    w.BeginObject()
        .Key("sk")
        .String(Hex(sk))
        .Key("msg")
        .String(Hex(msg))
        .Key("sig")
        .String(Hex(sig))
        .Key("sigc")
        .String(Hex(bls12381::EncodeG1(*point, true)))
        .Key("pk")
        .String(Hex(bls12381::EncodeG2(kp->second.p, true)))
        .Key("pku")
        .String(Hex(bls12381::EncodeG2(kp->second.p, false)))
        .EndObject();
    keys.push_back(std::move(*kp));
  }
  w.EndArray().Key("pair").BeginArray();
  for (int i = 0; i < 4; ++i) {
    // Multiples of the generators lie in the right subgroups by construction. Reducing 64 random
    // bytes, twice the width of the scalar field, leaves next to no bias.
    G1 p = G1::Generator().Mul(Fr::FromBytesReduced(Random(64)));
    G2 q = G2::Generator().Mul(Fr::FromBytesReduced(Random(64)));
    w.BeginObject()
        .Key("p")
        .String(Hex(bls12381::EncodeG1(p, true)))
        .Key("q")
        .String(Hex(bls12381::EncodeG2(q, true)))
        .Key("e")
        .String(Hex(bls12381::Pairing(p, q).ToBytes()))
        .EndObject();
  }
  w.EndArray().EndObject();

  qchain::testing::TempDir dir;
  qchain::testing::WriteFile(dir / "cases.json", w.Take());
  int rc = 0;
  // The quotes keep paths with spaces whole, and 2>&1 brings Node's error text into out, where the
  // failure messages below can show it.
  std::string out = qchain::testing::Run(
      std::string("node '") + QCHAIN_SOURCE_DIR + "/crypto/core/testdata/bls_peer.mjs' '" +
          QCHAIN_NPM_DIR + "' '" + (dir / "cases.json") + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  // 12 messages under 2 tags, 13 map inputs, 6 signatures and 4 pairings: 24 + 13 + 6 + 4 = 47. A
  // script that stopped early without printing FAIL is caught here. Change this number along with
  // any loop count above.
  EXPECT_NE(out.find("checked 47"), std::string::npos) << out;

  // Noble's own signatures verify here.
  size_t at = out.find("noble-sigs ");
  ASSERT_NE(at, std::string::npos) << out;
  // 11 is the length of the marker with its trailing space; the rest of that line is a JSON array.
  // If no newline follows, the count is huge and substr stops at the end of the output.
  std::string line = out.substr(at + 11, out.find('\n', at) - at - 11);
  auto sigs = json::Parse(line);
  ASSERT_TRUE(sigs.ok()) << line;
  // The loop below indexes both lists together, so a length mismatch has to end the test first.
  ASSERT_EQ(sigs->elements().size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const json::Value& s = sigs->elements()[i];
    json::Writer sw;
    // Wraps the peer's hex signature in the same record Sign writes, since Verify takes only that
    // form.
    sw.BeginObject().Key("S").Bytes(Unhex(*s["sig"].AsString())).EndObject();
    auto ok = Verify(keys[i].second, sw.Take(), Unhex(*s["msg"].AsString()));
    ASSERT_TRUE(ok.ok()) << ok.status().ToString();
    EXPECT_TRUE(*ok) << i;
  }
}

}  // namespace
}  // namespace qchain::crypto::bls_sign
