/*
 * Expresses one MiMC block as rank-1 constraints and proves or checks knowledge of its input.
 * Setup builds keys from NewCircuit's constraints, Prove fills a witness for them and Verify needs
 * only the verifying key and the hash. NewCircuit and Prove share one variable numbering: any
 * change to it in one must be made in the other, and keys from an earlier numbering no longer fit.
 */
#include "crypto/core/zkp/zk_snark/hash/mimc/mimc.h"

#include <openssl/crypto.h>

#include "crypto/common/math/snark/mimc.h"

namespace qchain::crypto::mimc {
namespace {

using snark::Fr;

// Fixed variable slots. The rounds take three slots each from index 3 on.
constexpr size_t kOne = 0, kHash = 1, kPreimage = 2;

// Variable of round i's input: the pre-image, then each round's output.
size_t RoundInput(size_t i) { return i == 0 ? kPreimage : 5 + 3 * (i - 1); }

}  // namespace

Result<snark::R1CS> NewCircuit() {
  const auto& c = snark::DefaultMiMC().constants();
  snark::R1CS cs;
  cs.num_public = 1;
  cs.num_variables = 3 + 3 * c.size();
  for (size_t i = 0; i < c.size(); ++i) {
    // Round 0 reads variable 2 and writes 3, 4 and 5; round 1 reads 5 and writes 6, 7 and 8. Thus
    // out equals RoundInput(i + 1).
    size_t in = RoundInput(i), s2 = 3 + 3 * i, s4 = s2 + 1, out = s2 + 2;
    snark::LinearCombination s = {{in, Fr::One()}, {kOne, c[i]}};
    cs.constraints.push_back({s, s, {{s2, Fr::One()}}});
    cs.constraints.push_back({{{s2, Fr::One()}}, {{s2, Fr::One()}}, {{s4, Fr::One()}}});
    cs.constraints.push_back({{{s4, Fr::One()}}, s, {{out, Fr::One()}}});
  }
  // h = E_0(x) + 0 + x.
  cs.constraints.push_back({{{RoundInput(c.size()), Fr::One()}, {kPreimage, Fr::One()}},
                            {{kOne, Fr::One()}},
                            {{kHash, Fr::One()}}});
  return cs;
}

Result<zkp::ZkpInfo> Setup() {
  zkp::ZkpInfo info;
  QC_ASSIGN_OR_RETURN(info.r1cs, NewCircuit());
  QC_ASSIGN_OR_RETURN(snark::Keys keys, snark::Setup(info.r1cs));
  info.proving_key = std::move(keys.pk);
  info.verifying_key = std::move(keys.vk);
  return info;
}

Result<snark::Proof> Prove(const snark::R1CS& cs, const snark::ProvingKey& pk,
                           std::string_view secret) {
  const snark::MiMC& m = snark::DefaultMiMC();
  // The digest is computed apart from the rounds below, so the last constraint holds only if both
  // agree.
  std::string h = m.Sum(secret);
  const auto& c = m.constants();
  std::vector<Fr> w(cs.num_variables);
  // Guards the indexed writes below, whose highest index is 3 * c.size() + 2.
  if (w.size() != 3 + 3 * c.size()) return Status(snark::kErrWitnessSize);
  w[kOne] = Fr::One();
  w[kHash] = Fr::FromBytesReduced(h);
  w[kPreimage] = Fr::FromBytesReduced(secret);
  for (size_t i = 0; i < c.size(); ++i) {
    Fr s = w[RoundInput(i)] + c[i];
    size_t s2 = 3 + 3 * i;
    w[s2] = s.Square();
    w[s2 + 1] = w[s2].Square();
    w[s2 + 2] = w[s2 + 1] * s;
  }
  // Held in a local so that the witness, which contains the secret, is wiped on failure too.
  Result<snark::Proof> proof = snark::Prove(cs, pk, w);
  OPENSSL_cleanse(w.data(), w.size() * sizeof(Fr));
  return proof;
}

Result<bool> Verify(const snark::Proof& proof, const snark::VerifyingKey& vk, std::string_view h) {
  std::optional<Fr> x;
  // The length test must come first, since 32 - h.size() is unsigned and would wrap for a longer
  // hash.
  if (h.size() <= 32) x = Fr::FromBytes(std::string(32 - h.size(), '\0') + std::string(h));
  if (!x) return Status(snark::kErrPublicInput);
  Status st = snark::Verify(vk, proof, {*x});
  if (!st.ok()) return st;
  return true;
}

}  // namespace qchain::crypto::mimc
