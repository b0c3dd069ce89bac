// The cryptography library's decoders of outside bytes: DER signatures, signature envelopes
// and their records, key JSON, Base58 addresses, mnemonic sentences and ECIES cipher texts.
// None may crash; DER and Base58 values that decode must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/core/account/account.h"
#include "crypto/core/base58/base58.h"
#include "crypto/core/ecies/ecies.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_sign/schnorr_sign.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/signature/signature.h"

using namespace qchain::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const math::EcPrivateKey key = sign::GenerateKeyBySeed(math::P256(), "fuzz");
  static const math::EcPrivateKey other = sign::GenerateKeyBySeed(math::P256(), "fuzz2");
  std::string digest(32, '\x5a');

  if (auto rs = sign::UnmarshalECDSASignature(in); rs.ok()) {
    auto again = sign::MarshalECDSASignature(rs->first, rs->second);
    if (!again.ok() || *again != in) std::abort();  // strict DER has one form per value
  }
  (void)sign::VerifyECDSA(key.pub, in, digest);
  (void)sign::VerifyV2ECDSA(key.pub, in, digest);
  (void)signature::QovarSigCheck({key.pub}, in, digest);
  (void)signature::QovarSigCheck({key.pub, other.pub}, in, digest);
  (void)multisign::VerifyMultiSig({key.pub, other.pub}, in, digest);
  (void)schnorr_sign::Verify(key.pub, in, digest);
  (void)account::GetEcdsaPrivateKeyFromJson(in);
  if (auto pub = account::GetEcdsaPublicKeyFromJson(in); pub.ok()) {
    (void)account::GetAddressFromPublicKey(*pub);
    (void)sign::VerifyECDSA(*pub, std::string(8, '\0'), digest);
  }
  if (size < 256) {
    std::string raw = base58::Decode(in);
    if (!raw.empty() && base58::Encode(raw) != in) std::abort();
    (void)account::CheckAddressFormat(in);
    (void)rand::GetEntropyFromMnemonic(in, rand::kEnglish);
    (void)rand::GetEntropyFromMnemonic(in, rand::kSimplifiedChinese);
  }
  (void)ecies::DecryptWithInfo(key, in, {}, {});
  return 0;
}
