// The proof-system record of one MiMC pre-image set-up, kept in memory only.
#pragma once

#include "crypto/common/math/snark/groth16.h"

namespace qchain::crypto::zkp {

struct ZkpInfo {
  snark::R1CS r1cs;
  snark::ProvingKey proving_key;
  snark::VerifyingKey verifying_key;
};

}  // namespace qchain::crypto::zkp
