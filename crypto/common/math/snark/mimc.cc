/*
 * Derives the MiMC round constants from a seed by repeated SHA3-256 and hashes data with the
 * resulting cipher. The constants are filled in by the constructor and only read afterwards.
 */
#include "crypto/common/math/snark/mimc.h"

#include <openssl/evp.h>

namespace qchain::crypto::snark {
namespace {

std::string Sha3(std::string_view in) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha3_256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

}  // namespace

MiMC::MiMC(std::string_view seed) {
  std::string h(seed);
  for (int i = 0; i < kMiMCRounds; ++i) {
    h = Sha3(h);
    c_.push_back(Fr::FromBytesReduced(h));
  }
}

Fr MiMC::Encrypt(const Fr& k, const Fr& x) const {
  Fr cur = x;
  for (const Fr& c : c_) {
    Fr s = cur + k + c;
    Fr s2 = s.Square();
    // s^5 is formed as (s^2)^2 · s, with three multiplications.
    cur = s2.Square() * s;
  }
  return cur + k;
}

std::string MiMC::Sum(std::string_view data) const {
  Fr h;
  size_t pos = 0;
  // Testing after the body gives empty data its one pass; 33 bytes make two, the second reading a
  // single byte.
  do {
    std::string_view block = data.substr(pos, 32);
    Fr m = Fr::FromBytesReduced(block);
    h = Encrypt(h, m) + h + m;
    pos += 32;
  } while (pos < data.size());
  return h.ToBytes();
}

const MiMC& DefaultMiMC() {
  static const MiMC m("seed");
  return m;
}

}  // namespace qchain::crypto::snark
