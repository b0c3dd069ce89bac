// Ring and threshold signature records as transactions carry them, share texts and HD key
// JSON: every input is refused or checked without a crash, and a record that decodes encodes
// back to a record that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/core/hdwallet/keychain/keychain.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/core/secret_share/private_key_share.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/threshold/tss_sign.h"
#include "fuzz/fuzz_common.h"

namespace {

using namespace qchain::crypto;

const std::vector<math::EcPublicKey>& Ring() {
  static const auto* keys =
      new std::vector<math::EcPublicKey>{sign::GenerateKeyBySeed(math::P256(), "fuzz ring a").pub,
                                         sign::GenerateKeyBySeed(math::P256(), "fuzz ring b").pub,
                                         sign::GenerateKeyBySeed(math::P256(), "fuzz ring c").pub};
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view message = "fuzz message";

  (void)schnorr_ring_sign::Verify(Ring(), in, message);
  (void)qchain::fuzz::CheckRewrite(
      in, [](std::string_view s) { return schnorr_ring_sign::UnmarshalRingSignature(s); },
      [](const auto& r) { return schnorr_ring_sign::MarshalRingSignature(r); });

  (void)threshold::tss_sign::VerifyTssSig(Ring()[0], in, message);
  (void)secret_share::RetrievePrivateKeyByShares({std::string(in)});

  auto key = qchain::fuzz::CheckRewrite(
      in, [](std::string_view s) { return keychain::UnmarshalExtendedKey(s); },
      [](const auto& k) { return keychain::MarshalExtendedKey(k); });
  if (key.ok()) {
    (void)key->ECPublicKey();
    (void)key->Child(1);
    (void)key->Neuter();
    (void)key->ToString();
  }
  return 0;
}
