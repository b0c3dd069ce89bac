// BLS12-381 decoders of outside bytes: G1 and G2 points in either ZCash length and the BLS
// signature record. None may crash; a point that decodes lies in its subgroup and encodes
// back to bytes that decode to the same point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/common/math/bls12381/curve.h"
#include "crypto/core/bls_sign/bls_sign.h"

namespace {

using namespace qchain::crypto;

const bls_sign::PublicKey& Key() {
  static const auto* key = new bls_sign::PublicKey{bls12381::G2::Generator().MulU64(7)};
  return *key;
}

template <class P, class Dec, class Enc>
void RoundTrip(std::string_view in, Dec dec, Enc enc) {
  auto p = dec(in);
  if (!p.ok()) return;
  if (!p->InSubgroup()) std::abort();
  for (bool c : {true, false}) {
    auto again = dec(enc(*p, c));
    if (!again.ok() || !(*again == *p)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<bls12381::G1>(in, bls12381::DecodeG1, bls12381::EncodeG1);
  RoundTrip<bls12381::G2>(in, bls12381::DecodeG2, bls12381::EncodeG2);
  (void)bls_sign::Verify(Key(), in, "fuzz");
  return 0;
}
