// The optimal ate pairing of BLS12-381: a Miller loop over |x| = 0xd201000000010000 (x < 0)
// with the G2 point on the sextic twist, then the final exponentiation to 3·(p^12 - 1) / r.
#pragma once

#include <utility>
#include <vector>

#include "crypto/common/math/bls12381/curve.h"

namespace qchain::crypto::bls12381 {

// e(P, Q); 1 when either point is at infinity.
Fp12 Pairing(const G1& p, const G2& q);

// The product of e(P_i, Q_i) with one shared final exponentiation.
Fp12 MultiPairing(const std::vector<std::pair<G1, G2>>& pairs);

// The Miller loop and the final exponentiation, exposed for tests and benchmarks.
Fp12 MillerLoop(const std::vector<std::pair<G1, G2>>& pairs);
Fp12 FinalExponentiation(const Fp12& f);

}  // namespace qchain::crypto::bls12381
