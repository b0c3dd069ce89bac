// SM2 public-key encryption (C1 ‖ C3 ‖ C2) over the platform's key records.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::gm::ecies {

Result<std::string> Encrypt(const crypto::math::EcPublicKey& key, std::string_view msg);
Result<std::string> Decrypt(const crypto::math::EcPrivateKey& key, std::string_view cipher_text);

}  // namespace qchain::gm::ecies
