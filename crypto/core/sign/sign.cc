// The EC_KEY functions are deprecated in OpenSSL 3 but set up a key from its numbers far more
// cheaply than the provider import, which would dominate the cost of one signature.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crypto/core/sign/sign.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/common/utils/utils.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "lib/cache/sharded_evict_map.h"

namespace qchain::crypto::sign {
namespace {

struct EcKeyFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyFree>;
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

Status OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Status::Error(std::string(what) + ": " + buf);
}

// Per-thread OpenSSL objects on the shared P-256 group, so a call sets only the key's numbers.
struct ThreadState {
  EcKeyPtr sign_key;
  math::BnCtxPtr ctx;
  math::EcPointPtr point;
  ThreadState() {
    const math::Curve& c = math::P256();
    sign_key.reset(EC_KEY_new());
    ctx = math::NewBnCtx();
    point.reset(EC_POINT_new(c.group()));
    if (!sign_key || !point || EC_KEY_set_group(sign_key.get(), c.group()) != 1) std::abort();
  }
};

ThreadState& State() {
  thread_local ThreadState s;
  return s;
}

using SharedEcKey = std::shared_ptr<EC_KEY>;

// Verification keys set up, by their point's X || Y (32 big-endian bytes each), so that a
// signer seen before costs no curve check nor conversion. Shared by the threads (a key set up
// is only read by verification): per thread, the hundreds of threads serving posts would each
// set every signer's key up before their first hit. When a shard is full, a new key takes the
// place of one drawn at random, so the others keep their hits however many signers come by.
using KeptKeys = cache::ShardedEvictMap<SharedEcKey, 16, 64>;

KeptKeys& Kept() {
  static KeptKeys* const kKept = new KeptKeys;
  return *kKept;
}

// A verification key of `key`'s point; the point must lie on the curve.
Result<SharedEcKey> PublicEcKey(const EcPublicKey& key) {
  const BigInt& x = *key.x;
  const BigInt& y = *key.y;
  // Non-negative coordinates of at most 32 bytes are named by their magnitudes. Only points
  // that passed every check below are kept, so a kept name needs no range check again.
  char xy[64];
  if (x.IsNegative() || y.IsNegative() ||
      BN_bn2binpad(x.bn(), reinterpret_cast<unsigned char*>(xy), 32) != 32 ||
      BN_bn2binpad(y.bn(), reinterpret_cast<unsigned char*>(xy) + 32, 32) != 32) {
    return Status(math::kErrPointNotOnCurve);
  }
  const std::string_view name(xy, sizeof xy);
  if (SharedEcKey kept = Kept().With(name, [](const SharedEcKey* k) { return k ? *k : nullptr; })) {
    return kept;
  }
  const math::Curve& c = math::P256();
  if (!(x < c.P()) || !(y < c.P())) return Status(math::kErrPointNotOnCurve);
  ThreadState& st = State();
  SharedEcKey k(EC_KEY_new(), EC_KEY_free);
  if (!k || EC_KEY_set_group(k.get(), c.group()) != 1) std::abort();
  if (EC_POINT_set_affine_coordinates(c.group(), st.point.get(), x.bn(), y.bn(), st.ctx.get()) !=
          1 ||
      EC_KEY_set_public_key(k.get(), st.point.get()) != 1) {
    ERR_clear_error();
    return Status(math::kErrPointNotOnCurve);
  }
  Kept().Put(name, k);
  return k;
}

// Clears the thread's OpenSSL error queue if a call left anything on it.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// (N - 1) / 2: the largest S of the one form we sign with and admit.
const BigInt& HalfOrder() {
  static const BigInt* half =
      new BigInt((math::P256().N() - BigInt::FromInt(1)).Div(BigInt::FromInt(2)));
  return *half;
}

Result<SigPtr> RawSign(const EcPrivateKey& key, std::string_view digest) {
  QC_RETURN_IF_ERROR(CheckP256Key(key.pub));
  if (!key.d) return Status(kErrParamDNil);
  const math::Curve& c = math::P256();
  if (key.d->IsNegative() || key.d->IsZero() || !(*key.d < c.N())) {
    return Status::Error("invalid private key: D must lie in [1, N-1]");
  }
  EC_KEY* k = State().sign_key.get();
  if (EC_KEY_set_private_key(k, key.d->bn()) != 1) return OpenSslError("ecdsa private key");
  SigPtr sig(ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()),
                           static_cast<int>(digest.size()), k));
  // Leave no copy of the secret behind in the thread's key.
  EC_KEY_set_private_key(k, nullptr);
  if (!sig) return OpenSslError("ecdsa sign");
  // (r, s) and (r, N - s) both verify: we give only the form with the lower S, so that a
  // signed record has one encoding.
  const BIGNUM* r = nullptr;
  const BIGNUM* sv = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &sv);
  if (BN_cmp(sv, HalfOrder().bn()) > 0) {
    BIGNUM* low = BN_new();
    BIGNUM* r_copy = BN_dup(r);
    if (low == nullptr || r_copy == nullptr || BN_sub(low, c.N().bn(), sv) != 1 ||
        ECDSA_SIG_set0(sig.get(), r_copy, low) != 1) {
      BN_free(low);
      BN_free(r_copy);
      return OpenSslError("ecdsa sign");
    }
  }
  ClearErrors();
  return sig;
}

Result<std::pair<BigInt, BigInt>> RawSignValues(const EcPrivateKey& key, std::string_view digest) {
  QC_ASSIGN_OR_RETURN(SigPtr sig, RawSign(key, digest));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  BigInt br, bs;
  BN_copy(br.mutable_bn(), r);
  BN_copy(bs.mutable_bn(), s);
  return std::make_pair(std::move(br), std::move(bs));
}

bool RawVerify(EC_KEY* k, const BigInt& r, const BigInt& s, std::string_view digest) {
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* rr = BN_dup(r.bn());
  BIGNUM* ss = BN_dup(s.bn());
  if (!sig || !rr || !ss || ECDSA_SIG_set0(sig.get(), rr, ss) != 1) std::abort();
  int ok = ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()),
                           static_cast<int>(digest.size()), sig.get(), k);
  ClearErrors();
  return ok == 1;
}

// The thread's signature object, its R and S set from big-endian magnitudes.
ECDSA_SIG* ThreadSig(std::string_view r, std::string_view s) {
  thread_local SigPtr sig = [] {
    SigPtr p(ECDSA_SIG_new());
    if (!p || ECDSA_SIG_set0(p.get(), BN_new(), BN_new()) != 1) std::abort();
    return p;
  }();
  const BIGNUM* cr = nullptr;
  const BIGNUM* cs = nullptr;
  ECDSA_SIG_get0(sig.get(), &cr, &cs);
  // The numbers belong to this object alone, so they are set in place.
  if (BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()),
                const_cast<BIGNUM*>(cr)) == nullptr ||
      BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()),
                const_cast<BIGNUM*>(cs)) == nullptr) {
    std::abort();
  }
  return sig.get();
}

// --- DER ---

void AppendLength(std::string* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<char>(n));
    return;
  }
  std::string b;
  while (n > 0) {
    b.insert(b.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  out->push_back(static_cast<char>(0x80 | b.size()));
  *out += b;
}

void AppendInteger(std::string* out, const BigInt& v) {
  std::string mag = v.ToBytes();
  if (mag.empty() || (static_cast<uint8_t>(mag[0]) & 0x80)) mag.insert(mag.begin(), '\0');
  out->push_back(0x02);
  AppendLength(out, mag.size());
  *out += mag;
}

// Reads one tag-length-value; `pos` advances past it.
Status ReadTlv(std::string_view in, size_t* pos, uint8_t want_tag, std::string_view* value) {
  if (*pos >= in.size()) return Status::Error("asn1: syntax error: data truncated");
  uint8_t tag = static_cast<uint8_t>(in[*pos]);
  if (tag != want_tag) return Status::Error("asn1: structure error: tags don't match");
  ++*pos;
  if (*pos >= in.size()) return Status::Error("asn1: syntax error: data truncated");
  size_t len = static_cast<uint8_t>(in[(*pos)++]);
  if (len & 0x80) {
    size_t nbytes = len & 0x7f;
    if (nbytes == 0 || nbytes > 4) return Status::Error("asn1: syntax error: length too large");
    if (in.size() - *pos < nbytes) return Status::Error("asn1: syntax error: data truncated");
    len = 0;
    for (size_t i = 0; i < nbytes; ++i) len = (len << 8) | static_cast<uint8_t>(in[(*pos)++]);
    if (static_cast<uint8_t>(in[*pos - nbytes]) == 0 || len < 0x80) {
      return Status::Error("asn1: structure error: non-minimal length");
    }
  }
  if (in.size() - *pos < len) return Status::Error("asn1: syntax error: data truncated");
  *value = in.substr(*pos, len);
  *pos += len;
  return Status::OK();
}

Result<BigInt> ParseInteger(std::string_view v) {
  if (v.empty()) return Status::Error("asn1: syntax error: empty integer");
  if (v.size() > 1) {
    uint8_t b0 = static_cast<uint8_t>(v[0]), b1 = static_cast<uint8_t>(v[1]);
    if ((b0 == 0 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80))) {
      return Status::Error("asn1: structure error: integer not minimally-encoded");
    }
  }
  if (static_cast<uint8_t>(v[0]) & 0x80) {
    // Two's complement negative: magnitude = (~v) + 1.
    std::string inv(v);
    for (auto& ch : inv) ch = static_cast<char>(~static_cast<uint8_t>(ch));
    return (BigInt::FromBytes(inv) + BigInt::FromInt(1)).Neg();
  }
  return BigInt::FromBytes(v);
}

// A DER INTEGER's content that UnmarshalECDSASignature takes as a positive number.
bool PositiveMinimalInteger(std::string_view v) {
  if (v.empty() || (static_cast<uint8_t>(v[0]) & 0x80)) return false;
  if (v.size() == 1) return v[0] != 0;
  return !(v[0] == 0 && !(static_cast<uint8_t>(v[1]) & 0x80));
}

// The R and S contents of a DER signature that UnmarshalECDSASignature accepts, without making
// numbers; false for anything else (the full parse then gives the error).
bool ScanECDSASignature(std::string_view der, std::string_view* r, std::string_view* s) {
  size_t pos = 0, p = 0;
  std::string_view seq;
  if (!ReadTlv(der, &pos, 0x30, &seq).ok() || pos != der.size()) return false;
  if (!ReadTlv(seq, &p, 0x02, r).ok() || !ReadTlv(seq, &p, 0x02, s).ok() || p != seq.size()) {
    return false;
  }
  return PositiveMinimalInteger(*r) && PositiveMinimalInteger(*s);
}

// The DER INTEGER of a non-negative number of at most 32 bytes, as AppendInteger writes it.
void AppendSmallInteger(std::string* out, const BIGNUM* v) {
  unsigned char buf[33];
  buf[0] = 0;
  const int n = BN_bn2bin(v, buf + 1);
  const bool pad = n == 0 || (buf[1] & 0x80);
  out->push_back(0x02);
  out->push_back(static_cast<char>(n + (pad ? 1 : 0)));
  out->append(reinterpret_cast<const char*>(pad ? buf : buf + 1), n + (pad ? 1 : 0));
}

// The DER form of OpenSSL's signature: the bytes MarshalECDSASignature gives for its R and S.
Result<std::string> EncodeSignature(const ECDSA_SIG* sig) {
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  if (BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) {
    BigInt br, bs;
    BN_copy(br.mutable_bn(), r);
    BN_copy(bs.mutable_bn(), s);
    return MarshalECDSASignature(br, bs);
  }
  // At most 2 × 35 bytes of content: the lengths take one byte each.
  std::string body;
  body.reserve(72);
  body.resize(2);
  AppendSmallInteger(&body, r);
  AppendSmallInteger(&body, s);
  body[0] = 0x30;
  body[1] = static_cast<char>(body.size() - 2);
  return body;
}

}  // namespace

Status CheckP256Key(const EcPublicKey& key) {
  if (!key.x || !key.y || key.curve != math::kP256Name) return CurveNotSupported(key.curve);
  return Status::OK();
}

Result<std::string> MarshalECDSASignature(const BigInt& r, const BigInt& s) {
  if (r.IsNegative() || s.IsNegative()) {
    return Status::Error("asn1: cannot marshal a negative signature value");
  }
  std::string body;
  AppendInteger(&body, r);
  AppendInteger(&body, s);
  std::string out;
  out.push_back(0x30);
  AppendLength(&out, body.size());
  out += body;
  return out;
}

Result<std::pair<BigInt, BigInt>> UnmarshalECDSASignature(std::string_view der) {
  auto fail = [&](const Status& st) {
    return Status::Error("failed to unmashal the signature " + utils::FormatByteList(der) +
                         " to R & S, and the error is [" + st.message() + "]");
  };
  size_t pos = 0;
  std::string_view seq;
  if (Status st = ReadTlv(der, &pos, 0x30, &seq); !st.ok()) return fail(st);
  // Anything after the sequence would let one signature travel in many byte forms.
  if (pos != der.size()) return fail(Status::Error("asn1: syntax error: trailing data"));
  size_t p = 0;
  std::string_view rv, sv;
  if (Status st = ReadTlv(seq, &p, 0x02, &rv); !st.ok()) return fail(st);
  if (Status st = ReadTlv(seq, &p, 0x02, &sv); !st.ok()) return fail(st);
  if (p != seq.size()) return fail(Status::Error("asn1: syntax error: trailing data in sequence"));
  Result<BigInt> r = ParseInteger(rv);
  if (!r.ok()) return fail(r.status());
  Result<BigInt> s = ParseInteger(sv);
  if (!s.ok()) return fail(s.status());
  if (r->IsNegative() || r->IsZero()) return Status(kErrRNotPositive);
  if (s->IsNegative() || s->IsZero()) return Status(kErrSNotPositive);
  return std::make_pair(std::move(*r), std::move(*s));
}

Result<std::string> SignECDSA(const EcPrivateKey& key, std::string_view digest) {
  QC_ASSIGN_OR_RETURN(SigPtr sig, RawSign(key, digest));
  return EncodeSignature(sig.get());
}

Result<std::string> SignV2ECDSA(const EcPrivateKey& key, std::string_view digest) {
  QC_ASSIGN_OR_RETURN(auto rs, RawSignValues(key, digest));
  common::ECDSASignature rec{std::move(rs.first), std::move(rs.second)};
  return common::MarshalEnvelope(common::kSigTypeECDSA, common::MarshalECDSASignatureRecord(rec));
}

bool IsCanonicalECDSASignature(std::string_view der) {
  std::string_view r, s;
  if (!ScanECDSASignature(der, &r, &s) || s.size() > 33) return false;
  // S is a minimal positive integer: without its sign byte, shorter than (N - 1) / 2 or as
  // long and compared byte by byte.
  static const std::string* half = new std::string(HalfOrder().ToBytes());
  if (s.size() > 1 && s[0] == 0) s.remove_prefix(1);
  if (s.size() != half->size()) return s.size() < half->size();
  return s <= std::string_view(*half);
}

Result<bool> VerifyECDSA(const EcPublicKey& key, std::string_view der, std::string_view digest) {
  QC_RETURN_IF_ERROR(CheckP256Key(key));
  std::string_view r, s;
  if (ScanECDSASignature(der, &r, &s)) {
    QC_ASSIGN_OR_RETURN(SharedEcKey k, PublicEcKey(key));
    const int ok = ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()),
                                   static_cast<int>(digest.size()), ThreadSig(r, s), k.get());
    ClearErrors();
    return ok == 1;
  }
  // Not a signature the parse accepts: the parse says why.
  auto rs = UnmarshalECDSASignature(der);
  if (!rs.ok()) {
    return Status::Error("Failed to unmarshal the ecdsa signature [" + rs.status().message() + "]");
  }
  QC_ASSIGN_OR_RETURN(SharedEcKey k, PublicEcKey(key));
  return RawVerify(k.get(), rs->first, rs->second, digest);
}

Result<bool> VerifyV2ECDSA(const EcPublicKey& key, std::string_view content,
                           std::string_view digest) {
  QC_RETURN_IF_ERROR(CheckP256Key(key));
  auto rec = common::UnmarshalECDSASignatureRecord(content);
  if (!rec.ok()) {
    return Status::Error("Failed to unmarshal the ecdsa signature [" + rec.status().message() +
                         "]");
  }
  if (!rec->r || !rec->s) return false;
  if (rec->r->IsNegative() || rec->s->IsNegative()) return false;
  QC_ASSIGN_OR_RETURN(SharedEcKey k, PublicEcKey(key));
  return RawVerify(k.get(), *rec->r, *rec->s, digest);
}

EcPrivateKey GenerateKeyBySeed(const math::Curve& curve, std::string_view seed) {
  BigInt s = BigInt::FromBytes(seed);
  BigInt d = s.Mod(curve.N() - BigInt::FromInt(1)) + BigInt::FromInt(1);
  math::Point p = math::ScalarBaseMult(curve, d);
  EcPrivateKey key;
  key.pub.curve = curve.name();
  key.pub.x = std::move(p.x);
  key.pub.y = std::move(p.y);
  key.d = std::move(d);
  return key;
}

Result<EcPrivateKey> GenerateKey(const math::Curve& curve) {
  // 40 bytes reduced modulo N − 1 leave a negligible bias.
  std::string seed(40, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 40) != 1) {
    return OpenSslError("random source");
  }
  EcPrivateKey k = GenerateKeyBySeed(curve, seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return k;
}

}  // namespace qchain::crypto::sign
