// MiMC over the scalar field Fr of BLS12-381, as a hash and as a constraint gadget.
//
// E_k(x): 110 rounds of x <- (x + k + c_i)^5, then x + k. The exponent 5 is the least one prime
// to r - 1 (so x -> x^5 is a permutation) and 110 = ceil(log_5 r) rounds. The round constants
// are c_i = SHA3-256^(i+1)(seed) read big-endian and reduced mod r, for i = 0 .. 109.
//
// The hash cuts its input into 32-byte blocks from the start (the last one may be shorter),
// reads each big-endian mod r (an empty input is the single block 0) and chains
// h_0 = 0, h_j = E_{h_(j-1)}(m_j) + h_(j-1) + m_j; the digest is the last h_j, 32 bytes
// big-endian.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/bls12381/fields.h"

namespace qchain::crypto::snark {

using bls12381::Fr;

inline constexpr int kMiMCRounds = 110;

class MiMC {
 public:
  explicit MiMC(std::string_view seed);

  const std::vector<Fr>& constants() const { return c_; }
  // E_k(x).
  Fr Encrypt(const Fr& k, const Fr& x) const;
  // The digest of data (32 bytes).
  std::string Sum(std::string_view data) const;

 private:
  std::vector<Fr> c_;
};

// The MiMC of the seed "seed", built once.
const MiMC& DefaultMiMC();

}  // namespace qchain::crypto::snark
