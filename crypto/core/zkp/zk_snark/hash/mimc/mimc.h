// Zero-knowledge proofs of knowing a MiMC pre-image: the circuit h = E_0(x) + x (one MiMC
// block of the default MiMC, x private, h public) proven with Groth16 over BLS12-381.
// The constraint system and keys of one set-up may serve several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/zkp/zkp.h"
#include "lib/utils/status.h"

namespace qchain::crypto::mimc {

// Three constraints a round (s^2, s^4, s^5 with s = x + c_i) and one for the feed-forward.
Result<snark::R1CS> NewCircuit();
// A fresh set-up: every call draws new secrets.
Result<zkp::ZkpInfo> Setup();
// A proof that the prover knows `secret` (at most 32 bytes, read big-endian) whose default
// MiMC digest is the public hash. A longer secret leaves the constraints unsatisfied.
Result<snark::Proof> Prove(const snark::R1CS& cs, const snark::ProvingKey& pk,
                           std::string_view secret);
// True when the proof holds for the hash h (big-endian, below r); otherwise false with the
// proof system's error.
Result<bool> Verify(const snark::Proof& proof, const snark::VerifyingKey& vk, std::string_view h);

}  // namespace qchain::crypto::mimc
