// SM2 signatures over the platform's key records: DER and JSON-envelope forms, and keys
// derived from seeds. The message is the signed value e, unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::gm::sign {

using crypto::math::BigInt;
using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

Result<std::string> SignECDSA(const EcPrivateKey& key, std::string_view msg);
// {"SigType":"ECDSA","SigContent":<base64 of {"R":..,"S":..}>}
Result<std::string> SignV2ECDSA(const EcPrivateKey& key, std::string_view msg);
Result<bool> VerifyECDSA(const EcPublicKey& key, std::string_view sig, std::string_view msg);
// `content` is the envelope's content record, not the envelope.
Result<bool> VerifyV2ECDSA(const EcPublicKey& key, std::string_view content, std::string_view msg);
Result<std::pair<BigInt, BigInt>> UnmarshalECDSASignature(std::string_view der);
// D = seed mod (N − 1) + 1 and (X, Y) = D·G on the SM2 curve. The single residue giving
// D = N − 1 cannot sign and is refused.
Result<EcPrivateKey> GenerateKeyBySeed(std::string_view seed);

}  // namespace qchain::gm::sign
