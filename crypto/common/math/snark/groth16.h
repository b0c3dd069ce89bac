// Rank-1 constraint systems and the Groth16 proof system over BLS12-381.
//
// Variables: index 0 is the constant 1, then the public inputs, then the private witnesses.
// Each constraint says <A, w> · <B, w> = <C, w>. Set-up secrets and prover blinding values come
// from the operating system's random source; set-up secrets are wiped before Setup returns.
// Keys and proofs are plain values: one set-up may serve any number of threads at once.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "crypto/common/math/bls12381/curve.h"
#include "lib/utils/status.h"

namespace qchain::crypto::snark {

using bls12381::Fr;
using bls12381::G1;
using bls12381::G2;

inline constexpr ErrorCode kErrUnsatisfied{"groth16: constraint system not satisfied"};
inline constexpr ErrorCode kErrWitnessSize{"groth16: witness does not fit the constraint system"};
inline constexpr ErrorCode kErrPublicInput{"groth16: public input not below the field order"};
inline constexpr ErrorCode kErrInputCount{"groth16: wrong number of public inputs"};
inline constexpr ErrorCode kErrProofInvalid{"groth16: proof does not verify"};
inline constexpr ErrorCode kErrPointInvalid{"groth16: proof point not in its group"};
inline constexpr ErrorCode kErrRandom{"groth16: random source failed"};

using LinearCombination = std::vector<std::pair<size_t, Fr>>;

struct Constraint {
  LinearCombination a, b, c;
};

struct R1CS {
  size_t num_public = 0;     // public inputs, not counting the constant
  size_t num_variables = 1;  // all variables including the constant
  std::vector<Constraint> constraints;

  // The first index past the public inputs.
  size_t FirstPrivate() const { return 1 + num_public; }
  // Every constraint holds for the full assignment w (w[0] = 1).
  bool IsSatisfied(const std::vector<Fr>& w) const;
};

struct ProvingKey {
  G1 alpha1, beta1, delta1;
  G2 beta2, delta2;
  std::vector<G1> a1, b1;  // u_i(tau), v_i(tau) for every variable
  std::vector<G2> b2;      // v_i(tau)
  std::vector<G1> k1;      // (beta·u_i + alpha·v_i + w_i)(tau) / delta for private variables
  std::vector<G1> h1;      // tau^k · Z(tau) / delta, k = 0 .. n - 2
  size_t domain = 0;       // n, a power of two
};

struct VerifyingKey {
  G1 alpha1;
  G2 beta2, gamma2, delta2;
  std::vector<G1> ic;  // (beta·u_i + alpha·v_i + w_i)(tau) / gamma for the constant and inputs
};

struct Proof {
  G1 a;
  G2 b;
  G1 c;
};

struct Keys {
  ProvingKey pk;
  VerifyingKey vk;
};

Result<Keys> Setup(const R1CS& cs);
// Proves knowledge of the full assignment w (w[0] = 1, public inputs next).
Result<Proof> Prove(const R1CS& cs, const ProvingKey& pk, const std::vector<Fr>& w);
// OK when the proof holds for the public inputs; kErrProofInvalid (or a point error) otherwise.
Status Verify(const VerifyingKey& vk, const Proof& proof, const std::vector<Fr>& inputs);

// A primitive 2^k-th root of unity of Fr, k <= 32.
Fr RootOfUnity(unsigned k);

}  // namespace qchain::crypto::snark
