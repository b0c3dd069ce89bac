// The national suite's decoders of outside bytes on the signature road: envelopes and their
// multi-, Schnorr and ring records, and HD key JSON. None may crash; an HD key that decodes
// encodes back to a text that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/gm/hdwallet/api/api.h"
#include "crypto/gm/hdwallet/keychain/keychain.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/sign.h"
#include "crypto/gm/signature/signature.h"
#include "fuzz/fuzz_common.h"

namespace {

using namespace qchain::gm;
using qchain::crypto::math::EcPublicKey;

const std::vector<EcPublicKey>& Keys() {
  static const auto* keys = new std::vector<EcPublicKey>{
      sign::GenerateKeyBySeed("gm fuzz a")->pub, sign::GenerateKeyBySeed("gm fuzz b")->pub,
      sign::GenerateKeyBySeed("gm fuzz c")->pub};
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string digest(32, '\x5a');
  const std::vector<EcPublicKey>& keys = Keys();

  (void)signature::QovarSigCheck({keys[0]}, in, digest);
  (void)signature::QovarSigCheck(keys, in, digest);
  (void)multisign::VerifyMultiSig(keys, in, digest);
  (void)multisign::GetRUsingAllRi(keys[0], {std::string(in)});
  (void)schnorr_sign::Verify(keys[0], in, digest);
  (void)schnorr_ring_sign::Verify(keys, in, digest);

  auto key = qchain::fuzz::CheckRewrite(
      in, [](std::string_view s) { return keychain::UnmarshalExtendedKey(s); },
      [](const auto& k) { return keychain::MarshalExtendedKey(k); });
  if (key.ok()) {
    (void)key->ECPublicKey();
    (void)key->ECPrivateKey();
    (void)key->Child(1);
    (void)key->Neuter();
    (void)key->ToString();
    (void)hdapi::Encrypt(in, "m");
  }
  return 0;
}
