#include "crypto/core/sign/sign.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <set>
#include <thread>
#include <vector>

#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/testdata/test_util.h"

namespace qchain::crypto::sign {
namespace {

using testing::Hex;
using testing::Unhex;

EcPrivateKey Key(int n) {
  return GenerateKeyBySeed(math::P256(), "sign-test-key-" + std::to_string(n));
}

TEST(EcdsaTest, SignVerifiesOnlyForItsKeyAndDigest) {
  EcPrivateKey k = Key(1), other = Key(2);
  std::string digest = hash::HashUsingSha256("message");
  auto sig = SignECDSA(k, digest);
  ASSERT_TRUE(sig.ok()) << sig.status().ToString();
  EXPECT_TRUE(*VerifyECDSA(k.pub, *sig, digest));
  auto wrong_digest = VerifyECDSA(k.pub, *sig, hash::HashUsingSha256("other"));
  ASSERT_TRUE(wrong_digest.ok());
  EXPECT_FALSE(*wrong_digest);
  auto wrong_key = VerifyECDSA(other.pub, *sig, digest);
  ASSERT_TRUE(wrong_key.ok());
  EXPECT_FALSE(*wrong_key);
  // Fresh nonces: two signatures of one digest differ.
  EXPECT_NE(*SignECDSA(k, digest), *sig);
}

// The thread keeps the last verification key set up: a run of keys that change, repeat and
// fail must each be judged by its own point.
TEST(EcdsaTest, AlternatingKeysAreEachVerifiedByTheirOwnPoint) {
  EcPrivateKey a = Key(3), b = Key(4);
  const std::string digest = hash::HashUsingSha256("alternating");
  const std::string sa = *SignECDSA(a, digest), sb = *SignECDSA(b, digest);
  EcPublicKey off_curve = a.pub;
  off_curve.y = *a.pub.y + BigInt::FromInt(1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(*VerifyECDSA(a.pub, sa, digest));
    EXPECT_TRUE(*VerifyECDSA(a.pub, sa, digest));
    EXPECT_FALSE(*VerifyECDSA(a.pub, sb, digest));
    EXPECT_TRUE(*VerifyECDSA(b.pub, sb, digest));
    EXPECT_FALSE(*VerifyECDSA(b.pub, sa, digest));
    // A point off the curve is refused even right after its neighbour on the curve.
    EXPECT_FALSE(VerifyECDSA(off_curve, sa, digest).ok());
    EXPECT_TRUE(*VerifyECDSA(a.pub, sa, digest));
  }
}

TEST(EcdsaTest, EnvelopeFormVerifiesLikeDer) {
  EcPrivateKey k = Key(3);
  std::string digest = hash::HashUsingSha256("v2");
  auto env = SignV2ECDSA(k, digest);
  ASSERT_TRUE(env.ok());
  auto parsed = common::UnmarshalEnvelope(*env);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->sig_type, "ECDSA");
  EXPECT_TRUE(*VerifyV2ECDSA(k.pub, parsed->sig_content, digest));
  // The whole envelope is not a signature record: no R and S, so false.
  auto whole = VerifyV2ECDSA(k.pub, *env, digest);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(*whole);
  EXPECT_EQ(common::MarshalEnvelope("ECDSA", common::MarshalECDSASignatureRecord(
                                                 {BigInt::FromInt(1), BigInt::FromInt(2)})),
            R"({"SigType":"ECDSA","SigContent":"eyJSIjoxLCJTIjoyfQ=="})");
}

// Signatures cross-checked with Debian's python3-cryptography and the openssl command line.
TEST(EcdsaTest, InteroperatesWithPythonAndOpenssl) {
  EcPrivateKey k = Key(4);
  testing::TempDir dir_tmp("qccrypto");
  std::string dir = dir_tmp.path();
  std::string digest = hash::HashUsingSha256("interop");
  std::string x = k.pub.x->ToDecimal(), y = k.pub.y->ToDecimal(), d = k.d->ToDecimal();
  std::string py = testing::Python() + " " + testing::Script("independent.py");
  int rc = 0;

  // Ours -> python.
  std::string ours = *SignECDSA(k, digest);
  EXPECT_EQ(testing::Run(py + " verify " + x + " " + y + " " + Hex(digest) + " " + Hex(ours), &rc),
            "ok\n");
  // Python -> ours.
  std::string theirs = Unhex(testing::Run(py + " sign " + d + " " + Hex(digest), &rc));
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(*VerifyECDSA(k.pub, theirs, digest));

  // Ours -> openssl pkeyutl, and openssl's -> ours.
  testing::Run(py + " pem " + d + " " + dir + "/priv.pem " + dir + "/pub.pem", &rc);
  ASSERT_EQ(rc, 0);
  testing::WriteFile(dir + "/digest.bin", digest);
  testing::WriteFile(dir + "/ours.der", ours);
  std::string out = testing::Run("openssl pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -in " +
                                     dir + "/digest.bin -sigfile " + dir + "/ours.der 2>&1",
                                 &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  testing::Run("openssl pkeyutl -sign -inkey " + dir + "/priv.pem -in " + dir +
                   "/digest.bin -out " + dir + "/theirs.der",
               &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(*VerifyECDSA(k.pub, testing::ReadAll(dir + "/theirs.der"), digest));

  // A digest longer than the order is cut to its leftmost 256 bits on both sides.
  std::string long_digest = digest + hash::HashUsingSha256("tail");
  std::string long_sig = *SignECDSA(k, long_digest);
  EXPECT_TRUE(*VerifyECDSA(k.pub, long_sig, digest));
}

// Signing writes the strict DER that the parse reads back and re-encodes byte for byte, and
// that OpenSSL's own decoder and encoder give again, over R and S of every length that turns up
// (a high bit wants a zero byte in front, a short number none).
TEST(EcdsaTest, SignaturesAreStrictDerOfEveryLength) {
  EcPrivateKey k = Key(7);
  std::set<size_t> lengths;
  for (int i = 0; i < 2000; ++i) {
    const std::string digest = hash::HashUsingSha256("der length " + std::to_string(i));
    const std::string sig = *SignECDSA(k, digest);
    auto rs = UnmarshalECDSASignature(sig);
    ASSERT_TRUE(rs.ok()) << rs.status().ToString();
    ASSERT_EQ(*MarshalECDSASignature(rs->first, rs->second), sig);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* o = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    ASSERT_NE(o, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(o, &der);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(der), n), sig);
    OPENSSL_free(der);
    ECDSA_SIG_free(o);
    ASSERT_TRUE(*VerifyECDSA(k.pub, sig, digest));
    const size_t r_len = static_cast<uint8_t>(sig[3]);
    lengths.insert(r_len);
    lengths.insert(static_cast<uint8_t>(sig[5 + r_len]));
  }
  // INTEGER contents of 33 bytes (zero in front), 32 and fewer all occurred.
  EXPECT_TRUE(lengths.count(33) && lengths.count(32)) << lengths.size();
  EXPECT_LT(*lengths.begin(), 32u);
}

// Of (r, s) and (r, N - s), which both verify, the signer gives the one with the lower S, and
// only that one is canonical; the twin still verifies, as signatures from before did.
TEST(EcdsaTest, SignaturesHaveTheLowSAndTheirTwinsAreNotCanonical) {
  EcPrivateKey k = Key(8);
  const math::BigInt n = math::P256().N();
  for (int i = 0; i < 200; ++i) {
    const std::string digest = hash::HashUsingSha256("low s " + std::to_string(i));
    const std::string sig = *SignECDSA(k, digest);
    ASSERT_TRUE(IsCanonicalECDSASignature(sig)) << i;
    auto rs = *UnmarshalECDSASignature(sig);
    ASSERT_TRUE(n.Div(math::BigInt::FromInt(2)).Cmp(rs.second) >= 0) << i;
    const std::string twin = *MarshalECDSASignature(rs.first, n - rs.second);
    EXPECT_TRUE(*VerifyECDSA(k.pub, twin, digest)) << i;
    EXPECT_FALSE(IsCanonicalECDSASignature(twin)) << i;
  }
  // At the bound: (N - 1) / 2 is the largest canonical S, and a short S is below it.
  const math::BigInt half = (n - math::BigInt::FromInt(1)).Div(math::BigInt::FromInt(2));
  const math::BigInt r = math::BigInt::FromInt(12345);
  struct Edge {
    math::BigInt s;
    bool canonical;
  } edges[] = {{half, true},
               {half + math::BigInt::FromInt(1), false},
               {half - math::BigInt::FromInt(1), true},
               {math::BigInt::FromInt(1), true},
               {math::BigInt::FromInt(0x80), true},
               {n - math::BigInt::FromInt(1), false}};
  for (const Edge& e : edges) {
    EXPECT_EQ(IsCanonicalECDSASignature(*MarshalECDSASignature(r, e.s)), e.canonical)
        << e.s.ToDecimal();
  }
  // Not strict DER: not canonical either.
  const std::string sig = *SignECDSA(k, hash::HashUsingSha256("tail"));
  EXPECT_FALSE(IsCanonicalECDSASignature(sig + std::string(1, '\0')));
  EXPECT_FALSE(IsCanonicalECDSASignature(""));
  // The envelope form's signer gives the low S as well.
  for (int i = 0; i < 50; ++i) {
    auto env = *SignV2ECDSA(k, hash::HashUsingSha256("v2 " + std::to_string(i)));
    auto rec = common::UnmarshalEnvelope(env);
    ASSERT_TRUE(rec.ok());
    auto rs = common::UnmarshalECDSASignatureRecord(rec->sig_content);
    ASSERT_TRUE(rs.ok());
    EXPECT_TRUE(n.Div(math::BigInt::FromInt(2)).Cmp(*rs->s) >= 0) << i;
  }
}

TEST(EcdsaTest, DerEdgeCasesAreRefused) {
  EcPrivateKey k = Key(5);
  std::string digest = hash::HashUsingSha256("der");
  std::string good = *SignECDSA(k, digest);
  auto r_s = UnmarshalECDSASignature(good);
  ASSERT_TRUE(r_s.ok());
  std::string r = r_s->first.ToBytes(), s = r_s->second.ToBytes();
  auto integer = [](std::string mag) {
    if (static_cast<uint8_t>(mag[0]) & 0x80) mag.insert(mag.begin(), '\0');
    return std::string("\x02", 1) + static_cast<char>(mag.size()) + mag;
  };
  auto seq = [](const std::string& body) {
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  };
  struct Case {
    const char* name;
    std::string der;
    const char* error;  // substring of the error text
  } cases[] = {
      {"trailing byte", good + std::string("\x00", 1), "trailing data"},
      {"trailing sequence", good + good, "trailing data"},
      {"zero R", seq(std::string("\x02\x01\x00", 3) + integer(s)),
       "invalid signature, R must be larger than zero"},
      {"negative R", seq(std::string("\x02\x01\x81", 3) + integer(s)),
       "invalid signature, R must be larger than zero"},
      {"negative S", seq(integer(r) + std::string("\x02\x02\xff\x01", 4)),
       "invalid signature, S must be larger than zero"},
      {"non-minimal integer", seq(integer(r) + std::string("\x02\x02\x00\x01", 4)),
       "not minimally-encoded"},
      {"long-form short length",
       std::string("\x30\x81", 2) + static_cast<char>(good.size() - 2) + good.substr(2),
       "non-minimal length"},
      {"truncated", good.substr(0, good.size() - 1), "truncated"},
      {"empty", "", "truncated"},
      {"not a sequence", std::string("\x31", 1) + good.substr(1), "tags don't match"},
      {"one integer", seq(integer(r)), "truncated"},
      {"three integers", seq(integer(r) + integer(s) + integer(s)), "trailing data in sequence"},
  };
  for (const auto& c : cases) {
    auto v = VerifyECDSA(k.pub, c.der, digest);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.status().message().rfind("Failed to unmarshal the ecdsa signature [", 0), 0u)
        << c.name;
    EXPECT_NE(v.status().message().find(c.error), std::string::npos)
        << c.name << ": " << v.status().message();
  }
  // The parse error lists the raw bytes in decimal.
  auto bad = UnmarshalECDSASignature(std::string("\x30\x01", 2));
  EXPECT_EQ(bad.status().message().rfind("failed to unmashal the signature [48 1] to R & S", 0), 0u)
      << bad.status().message();
  // R or S at or above the order is well-formed and simply false.
  std::string n = math::P256().N().ToBytes();
  auto big_r = VerifyECDSA(k.pub, seq(integer(n) + integer(s)), digest);
  ASSERT_TRUE(big_r.ok());
  EXPECT_FALSE(*big_r);
}

TEST(EcdsaTest, KeysOutsideTheSuiteAreRefused) {
  EcPrivateKey k = Key(6);
  std::string digest = hash::HashUsingSha256("curve");
  std::string sig = *SignECDSA(k, digest);
  struct Case {
    const char* name;
    EcPublicKey key;
    const char* error;
  } cases[] = {
      {"sm2",
       {"SM2-P-256", k.pub.x, k.pub.y},
       "This cryptography curve[SM2-P-256] has not been supported yet."},
      {"secp256k1",
       {"secp256k1", k.pub.x, k.pub.y},
       "This cryptography curve[secp256k1] has not been supported yet."},
      {"no Y",
       {"P-256", k.pub.x, std::nullopt},
       "This cryptography curve[P-256] has not been supported yet."},
      {"off curve", {"P-256", k.pub.x, *k.pub.y + BigInt::FromInt(1)}, "point is not on the curve"},
      {"coordinate above P", {"P-256", math::P256().P(), k.pub.y}, "point is not on the curve"},
  };
  for (const auto& c : cases) {
    auto v = VerifyECDSA(c.key, sig, digest);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.status().message(), c.error) << c.name;
  }
  EcPrivateKey sm2 = k;
  sm2.pub.curve = "SM2-P-256";
  EXPECT_EQ(SignECDSA(sm2, digest).status().message(),
            "This cryptography curve[SM2-P-256] has not been supported yet.");
  EcPrivateKey no_d = k;
  no_d.d.reset();
  EXPECT_EQ(SignECDSA(no_d, digest).status().message(), "Param D cannot be nil.");
}

TEST(EcdsaTest, KeyBySeedIsDeterministicAndInRange) {
  const math::Curve& c = math::P256();
  EXPECT_EQ(*GenerateKeyBySeed(c, "seed").d, *GenerateKeyBySeed(c, "seed").d);
  math::Point g = math::ScalarBaseMult(c, BigInt::FromInt(1));
  for (const std::string& seed :
       {std::string(), std::string(40, '\0'), (c.N() - BigInt::FromInt(1)).ToBytes()}) {
    EcPrivateKey k = GenerateKeyBySeed(c, seed);
    EXPECT_EQ(*k.d, BigInt::FromInt(1)) << Hex(seed);
    EXPECT_EQ(*k.pub.x, g.x);
    EXPECT_EQ(*k.pub.y, g.y);
  }
  EcPrivateKey top = GenerateKeyBySeed(c, (c.N() - BigInt::FromInt(2)).ToBytes());
  EXPECT_EQ(*top.d, c.N() - BigInt::FromInt(1));
}

// Verification keys set up are kept. Cases to judge by the point itself:
// the same key again, keys sharing a coordinate with the kept one, the kept key's mirror
// (x, P − y), which lies on the curve too, and points off the curve.
TEST(EcdsaKeyReuseTest, KeptKeysJudgeOnlyTheirOwnPoint) {
  const math::Curve& c = math::P256();
  EcPrivateKey a = Key(20), b = Key(21);
  const std::string digest = hash::HashUsingSha256("kept keys");
  const std::string sa = *SignECDSA(a, digest), sb = *SignECDSA(b, digest);
  EcPublicKey mirror = a.pub;
  mirror.y = c.P() - *a.pub.y;
  EcPublicKey swapped = {"P-256", a.pub.y, a.pub.x};
  EcPublicKey a_x_b_y = {"P-256", a.pub.x, b.pub.y};
  EcPublicKey y_plus_p = {"P-256", a.pub.x, *a.pub.y + c.P()};
  EcPublicKey negative_x = {"P-256", a.pub.x->Neg(), a.pub.y};
  struct Case {
    const char* name;
    const EcPublicKey* key;
    const std::string* sig;
    int want;  // 1 verifies, 0 does not, -1 refused as off the curve
  } cases[] = {
      {"own key", &a.pub, &sa, 1},
      {"other signer's signature", &a.pub, &sb, 0},
      {"other key", &b.pub, &sb, 1},
      {"mirror point", &mirror, &sa, 0},
      {"coordinates swapped", &swapped, &sa, -1},
      {"X of one, Y of another", &a_x_b_y, &sa, -1},
      {"Y above P", &y_plus_p, &sa, -1},
      {"negative X", &negative_x, &sa, -1},
  };
  // Three rounds: the first sets keys up, the later ones meet them kept; every round in both
  // orders, so each case also follows each other one.
  for (int round = 0; round < 3; ++round) {
    for (int dir = 0; dir < 2; ++dir) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[dir == 0 ? i : std::size(cases) - 1 - i];
        auto v = VerifyECDSA(*k.key, *k.sig, digest);
        if (k.want < 0) {
          ASSERT_FALSE(v.ok()) << k.name;
          EXPECT_EQ(v.status().message(), "point is not on the curve") << k.name;
        } else {
          ASSERT_TRUE(v.ok()) << k.name << ": " << v.status().ToString();
          EXPECT_EQ(*v, k.want == 1) << k.name << " round " << round;
        }
      }
    }
  }
  EXPECT_FALSE(*VerifyECDSA(a.pub, sa, hash::HashUsingSha256("other digest")));
}

// Signatures by many distinct signers, one bad signature in every few; set up once, each
// check verifies them in its own order. More signers than keys are kept for (1024), so kept
// keys give way to new ones; a prime count, so every step visits them all.
struct Signed {
  static constexpr int kKeys = 1031;
  std::string digest = hash::HashUsingSha256("many signers");
  std::vector<EcPublicKey> keys;
  std::vector<std::string> sigs;
  std::vector<bool> good;
  Signed() {
    for (int i = 0; i < kKeys; ++i) {
      EcPrivateKey k = Key(1000 + i);
      keys.push_back(k.pub);
      // Every fifth signature is another signer's, which must fail for this key.
      good.push_back(i % 5 != 0);
      sigs.push_back(*SignECDSA(good.back() ? k : Key(1000 + i + 1), digest));
    }
  }
  // Verifies `n` keys from `start` on, `step` apart (mod kKeys); false on a wrong verdict.
  bool Check(int start, int step, int n) const {
    for (int j = 0, i = start; j < n; ++j, i = (i + step) % kKeys) {
      auto v = VerifyECDSA(keys[i], sigs[i], digest);
      if (!v.ok() || *v != good[i]) return false;
    }
    return true;
  }
};

const Signed& Many() {
  static const Signed* s = new Signed;
  return *s;
}

// Signers in turn, repeating in runs and strides, and a refused key among them: each verdict
// stands on its own key.
TEST(EcdsaKeyReuseTest, SignersInTurnKeepTheirVerdicts) {
  const Signed& s = Many();
  EXPECT_TRUE(s.Check(0, 1, 2 * Signed::kKeys));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(s.Check(i, 0, 3)) << i;
  EcPublicKey off = s.keys[0];
  off.y = *off.y + BigInt::FromInt(1);
  EXPECT_FALSE(VerifyECDSA(off, s.sigs[0], s.digest).ok());
  EXPECT_TRUE(s.Check(0, 7, Signed::kKeys));
  EXPECT_FALSE(VerifyECDSA(off, s.sigs[0], s.digest).ok());
  EXPECT_TRUE(s.Check(0, 0, 2));
}

// Threads verifying the same signers at once, each in its own order: every verdict as on one
// thread (and, under ThreadSanitizer, no shared state written without order).
TEST(EcdsaKeyReuseTest, ConcurrentThreadsEachKeepTheirOwnVerdicts) {
  const Signed& s = Many();
  constexpr int kThreads = 8;
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> t;
  // Each thread sees every key, twice.
  constexpr int kSteps[kThreads] = {1, 5, 7, 11, 13, 17, 19, 23};
  for (int i = 0; i < kThreads; ++i) {
    t.emplace_back([&, i] {
      ok[i] = s.Check((i * 37) % Signed::kKeys, kSteps[i], 2 * Signed::kKeys) ? 1 : 0;
    });
  }
  for (auto& x : t) x.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 1) << "thread " << i;
}

}  // namespace
}  // namespace qchain::crypto::sign
