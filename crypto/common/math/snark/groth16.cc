/*
 * Turns a constraint system into Groth16 keys, proves a satisfying assignment and checks the proof
 * with one pairing product. Setup evaluates the constraint polynomials at a secret point and
 * publishes them only as group elements; Prove combines those with the witness and the quotient
 * polynomial h. Setup and Prove must get the same system, because both append the same input
 * constraints and number the rows alike. Both work over a power-of-two domain of roots of unity,
 * where row j belongs to omega^j.
 */
#include "crypto/common/math/snark/groth16.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "crypto/common/math/bls12381/pairing.h"

namespace qchain::crypto::snark {
namespace {

using bls12381::Limbs;

constexpr unsigned kTwoAdicity = 32;  // r - 1 = 2^32 · t, t odd

// The smallest quadratic non-residue of Fr: it generates the whole 2-Sylow subgroup when raised
// to the odd part t, and it shifts the evaluation domain to a coset.
const Fr& NonResidue() {
  static const Fr g = [] {
    for (uint64_t k = 2;; ++k) {
      Fr c = Fr::FromU64(k);
      if (!c.IsSquare()) return c;
    }
  }();
  return g;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
// again.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }
void Wipe(std::vector<Fr>* v) {
  // The elements are overwritten before clear, which by itself leaves their bytes in the buffer.
  if (!v->empty()) Wipe(v->data(), v->size() * sizeof(Fr));
  v->clear();
}

Status RandomFr(Fr* out) {
  // Reducing 512 random bits modulo the 255-bit r leaves a bias of only about 2^-257.
  unsigned char buf[64];
  size_t got = 0;
  while (got < sizeof(buf)) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at got.
    ssize_t n = getrandom(buf + got, sizeof(buf) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Wipe(buf, sizeof(buf));
      return Status(kErrRandom);
    }
    got += static_cast<size_t>(n);
  }
  *out = Fr::FromBytesReduced(std::string_view(reinterpret_cast<char*>(buf), sizeof(buf)));
  Wipe(buf, sizeof(buf));
  return Status::OK();
}

Status RandomNonZero(Fr* out) {
  do {
    QC_RETURN_IF_ERROR(RandomFr(out));
  } while (out->IsZero());
  return Status::OK();
}

// In-place radix-2 FFT of a power-of-two length with the given primitive root.
void Fft(std::vector<Fr>* a, const Fr& omega) {
  size_t n = a->size();
  std::vector<Fr>& v = *a;
  // Puts the elements in bit-reversed order, with j counting up from the top bit: for n = 8, i = 1
  // pairs with 4 and i = 3 with 6. The test i < j swaps each pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(v[i], v[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    Fr w = omega;
    // Squaring log2(n / len) times gives omega^(n/len), a primitive len-th root: for n = 8 and len
    // = 2, two squarings give omega^4 = -1.
    for (size_t k = n / len; k > 1; k >>= 1) w = w.Square();
    for (size_t i = 0; i < n; i += len) {
      Fr wk = Fr::One();
      for (size_t j = 0; j < len / 2; ++j) {
        // Both inputs are taken before either slot is overwritten.
        Fr u = v[i + j], t = v[i + j + len / 2] * wk;
        v[i + j] = u + t;
        v[i + j + len / 2] = u - t;
        wk *= w;
      }
    }
  }
}

void InverseFft(std::vector<Fr>* a, const Fr& omega) {
  Fft(a, omega.Inverse());
  Fr ninv = Fr::FromU64(a->size()).Inverse();
  for (Fr& x : *a) x *= ninv;
}

// Rounds up: 5 gives 3, while 0 and 1 give 0.
unsigned Log2(size_t n) {
  unsigned k = 0;
  while ((size_t{1} << k) < n) ++k;
  return k;
}

// The constraints with one more per public variable (and the constant), <x_i>·0 = 0, which
// makes the A-polynomials of the public variables independent.
std::vector<Constraint> WithInputConstraints(const R1CS& cs) {
  std::vector<Constraint> all = cs.constraints;
  // The empty b and c evaluate to 0, so these rows hold for any witness.
  for (size_t i = 0; i < cs.FirstPrivate(); ++i) all.push_back({{{i, Fr::One()}}, {}, {}});
  return all;
}

// An empty combination gives 0. Each index must be below w.size().
Fr Dot(const LinearCombination& lc, const std::vector<Fr>& w) {
  Fr s;
  for (const auto& [i, c] : lc) s += c * w[i];
  return s;
}

}  // namespace

Fr RootOfUnity(unsigned k) {
  static const Fr root = [] {
    Limbs<4> t = Fr::ModulusMinus(1);
    // Shifts r - 1 right by 32 bits across the limbs; the bits dropped are zero, so this is
    // exactly t. A non-residue raised to t has order 2^32.
    t = {t[0] >> 32 | t[1] << 32, t[1] >> 32 | t[2] << 32, t[2] >> 32 | t[3] << 32, t[3] >> 32};
    return NonResidue().Pow(t);
  }();
  Fr w = root;
  // Each squaring halves the order: k = 32 squares nothing, and k = 1 squares 31 times and ends at
  // -1.
  for (unsigned i = k; i < kTwoAdicity; ++i) w = w.Square();
  return w;
}

bool R1CS::IsSatisfied(const std::vector<Fr>& w) const {
  if (w.size() != num_variables || !w[0].IsOne()) return false;
  for (const Constraint& c : constraints) {
    if (Dot(c.a, w) * Dot(c.b, w) != Dot(c.c, w)) return false;
  }
  return true;
}

Result<Keys> Setup(const R1CS& cs) {
  std::vector<Constraint> all = WithInputConstraints(cs);
  // Three constraints with one public input become five rows, so n is 8.
  size_t n = size_t{1} << Log2(all.size());
  Fr omega = RootOfUnity(Log2(all.size()));
  const bls12381::FixedBase<G1> g1(G1::Generator());
  const bls12381::FixedBase<G2> g2(G2::Generator());

  Fr tau, alpha, beta, gamma, delta, z;
  std::vector<Fr> lagrange, u, v, w;
  auto wipe_all = [&] {
    for (Fr* f : {&tau, &alpha, &beta, &gamma, &delta, &z}) Wipe(f, sizeof(Fr));
    for (auto* vec : {&lagrange, &u, &v, &w}) Wipe(vec);
  };
  Status st;
  do {
    st = RandomNonZero(&tau);
    if (!st.ok()) break;
    // Z(tau) = tau^n - 1 is zero exactly when tau is a domain point; some tau - omega^j would then
    // be zero and have no inverse below.
    z = tau.Pow(Limbs<1>{n}) - Fr::One();
  } while (z.IsZero());  // tau in the domain
  for (Fr* f : {&alpha, &beta, &gamma, &delta}) {
    if (st.ok()) st = RandomNonZero(f);
  }
  if (!st.ok()) {
    wipe_all();
    return st;
  }

  // L_j(tau) = Z(tau)/n · omega^j / (tau - omega^j).
  Fr zn = z * Fr::FromU64(n).Inverse();
  Fr wj = Fr::One();
  lagrange.resize(n);
  for (size_t j = 0; j < n; ++j) {
    lagrange[j] = zn * wj * (tau - wj).Inverse();
    wj *= omega;
  }
  u.assign(cs.num_variables, Fr());
  v.assign(cs.num_variables, Fr());
  w.assign(cs.num_variables, Fr());
  // Adds up each variable's column, u_i(tau) = sum over j of A_ji · L_j(tau), which gives the
  // values at tau without ever building the polynomials.
  for (size_t j = 0; j < all.size(); ++j) {
    for (const auto& [i, c] : all[j].a) u[i] += c * lagrange[j];
    for (const auto& [i, c] : all[j].b) v[i] += c * lagrange[j];
    for (const auto& [i, c] : all[j].c) w[i] += c * lagrange[j];
  }

  Keys keys;
  ProvingKey& pk = keys.pk;
  VerifyingKey& vk = keys.vk;
  pk.domain = n;
  pk.alpha1 = vk.alpha1 = g1.Mul(alpha);
  pk.beta1 = g1.Mul(beta);
  pk.beta2 = vk.beta2 = g2.Mul(beta);
  pk.delta1 = g1.Mul(delta);
  pk.delta2 = vk.delta2 = g2.Mul(delta);
  vk.gamma2 = g2.Mul(gamma);
  Fr gamma_inv = gamma.Inverse(), delta_inv = delta.Inverse();
  for (size_t i = 0; i < cs.num_variables; ++i) {
    pk.a1.push_back(g1.Mul(u[i]));
    pk.b1.push_back(g1.Mul(v[i]));
    pk.b2.push_back(g2.Mul(v[i]));
    Fr k = beta * u[i] + alpha * v[i] + w[i];
    // The verifier rebuilds the public part from ic, and the proof carries the private part;
    // dividing by gamma and delta keeps the two apart. With one public input and five variables,
    // ic gets two points and k1 three.
    if (i < cs.FirstPrivate()) {
      vk.ic.push_back(g1.Mul(k * gamma_inv));
    } else {
      pk.k1.push_back(g1.Mul(k * delta_inv));
    }
    Wipe(&k, sizeof(k));
  }
  Fr t = z * delta_inv;
  // h has degree at most n - 2, so n - 1 powers of tau are enough.
  for (size_t k = 0; k + 1 < n; ++k) {
    pk.h1.push_back(g1.Mul(t));
    t *= tau;
  }
  for (Fr* f : {&t, &gamma_inv, &delta_inv, &zn}) Wipe(f, sizeof(Fr));
  wipe_all();
  return keys;
}

Result<Proof> Prove(const R1CS& cs, const ProvingKey& pk, const std::vector<Fr>& w) {
  if (w.size() != cs.num_variables || pk.a1.size() != cs.num_variables ||
      pk.k1.size() != cs.num_variables - cs.FirstPrivate()) {
    return Status(kErrWitnessSize);
  }
  // An unsatisfied row would make A·B - C indivisible by Z, and h would not be a polynomial of the
  // expected degree.
  if (!cs.IsSatisfied(w)) return Status(kErrUnsatisfied);
  std::vector<Constraint> all = WithInputConstraints(cs);
  size_t n = pk.domain;
  // The key must have room for all the rows, and h1 must match the n - 1 coefficients of h.
  if (n < all.size() || pk.h1.size() + 1 != n) return Status(kErrWitnessSize);
  Fr omega = RootOfUnity(Log2(n));

  // h = (A·B - C) / Z on the coset g·H.
  std::vector<Fr> a(n), b(n), c(n);
  for (size_t j = 0; j < all.size(); ++j) {
    a[j] = Dot(all[j].a, w);
    b[j] = Dot(all[j].b, w);
    c[j] = Dot(all[j].c, w);
  }
  // Z vanishes on the whole domain, so the division is done on the coset g·H. Each polynomial goes
  // to coefficients, has coefficient k scaled by g^k, and is evaluated again, now at the points
  // g·omega^i.
  const Fr& g = NonResidue();
  for (auto* p : {&a, &b, &c}) {
    InverseFft(p, omega);
    Fr gk = Fr::One();
    for (Fr& x : *p) {
      x *= gk;
      gk *= g;
    }
    Fft(p, omega);
  }
  // On the coset Z has the single value g^n - 1, so one inversion serves all points. It is
  // non-zero because the non-residue g lies outside H.
  Fr zinv = (g.Pow(Limbs<1>{n}) - Fr::One()).Inverse();
  std::vector<Fr> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = (a[i] * b[i] - c[i]) * zinv;
  InverseFft(&h, omega);
  // The inverse transform gives the coefficients of h(g·X); multiplying the k-th by g^-k undoes
  // the shift.
  Fr ginv = g.Inverse(), gk = Fr::One();
  for (Fr& x : h) {
    x *= gk;
    gk *= ginv;
  }
  // A·B has degree at most 2n - 2 and Z has degree n, so the top coefficient dropped here is zero.
  h.resize(n - 1);

  Fr r, s;
  Status st = RandomFr(&r);
  if (st.ok()) st = RandomFr(&s);
  if (!st.ok()) return st;
  Proof proof;
  proof.a = pk.alpha1 + bls12381::MultiMul(pk.a1, w) + pk.delta1.MulSecret(r);
  proof.b = pk.beta2 + bls12381::MultiMul(pk.b2, w) + pk.delta2.MulSecret(s);
  // The same B in G1, needed because C lies in G1 and contains r·B.
  G1 b1 = pk.beta1 + bls12381::MultiMul(pk.b1, w) + pk.delta1.MulSecret(s);
  std::vector<Fr> priv(w.begin() + static_cast<ptrdiff_t>(cs.FirstPrivate()), w.end());
  Fr rs = r * s;
  // s·A and r·B each contribute r·s·delta, so one of the two is subtracted.
  proof.c = bls12381::MultiMul(pk.k1, priv) + bls12381::MultiMul(pk.h1, h) + proof.a.MulSecret(s) +
            b1.MulSecret(r) - pk.delta1.MulSecret(rs);
  for (Fr* f : {&r, &s, &rs}) Wipe(f, sizeof(Fr));
  for (auto* vec : {&a, &b, &c, &h, &priv}) Wipe(vec);
  return proof;
}

Status Verify(const VerifyingKey& vk, const Proof& proof, const std::vector<Fr>& inputs) {
  // ic has one more entry than there are inputs, for the constant.
  if (inputs.size() + 1 != vk.ic.size()) return Status(kErrInputCount);
  // Being on the curve is not enough: both curves also have points outside the prime-order
  // subgroup.
  if (!proof.a.IsOnCurve() || !proof.b.IsOnCurve() || !proof.c.IsOnCurve() ||
      !proof.a.InSubgroup() || !proof.b.InSubgroup() || !proof.c.InSubgroup()) {
    return Status(kErrPointInvalid);
  }
  G1 x = vk.ic[0];
  for (size_t i = 0; i < inputs.size(); ++i) x += vk.ic[i + 1].Mul(inputs[i]);
  // e(A, B) = e(alpha, beta) · e(x, gamma) · e(C, delta).
  bool ok = bls12381::MultiPairing(
                {{-proof.a, proof.b}, {vk.alpha1, vk.beta2}, {x, vk.gamma2}, {proof.c, vk.delta2}})
                .IsOne();
  return ok ? Status::OK() : Status(kErrProofInvalid);
}

}  // namespace qchain::crypto::snark
