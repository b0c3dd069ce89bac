// The registry of crypto kinds: "default" (NIST P-256 suite) and "gm" (national suite) are
// registered, in that order, before the first lookup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::crypto::client {

inline constexpr ErrorCode kErrGetCryptoClientFail{"get cryptoClient fail"};
inline constexpr ErrorCode kErrUnknownCurveName{"Unknown curve name"};

inline constexpr char kKindDefault[] = "default";
inline constexpr char kKindGm[] = "gm";

using NewCryptoFunc = std::shared_ptr<base::CryptoClient> (*)();

// Adds a kind. A null constructor or a name already present stops the program.
void Register(const std::string& name, NewCryptoFunc f);
// A new client of the kind (exact name), or kErrGetCryptoClientFail.
Result<std::shared_ptr<base::CryptoClient>> CreateCryptoClient(std::string_view name);
// The kind named by a key's "Curvname": "P-256" default, "SM2-P-256" gm, "P-256-SN" schnorr.
Result<std::shared_ptr<base::CryptoClient>> CreateCryptoClientFromJSONPublicKey(
    std::string_view json);
Result<std::shared_ptr<base::CryptoClient>> CreateCryptoClientFromJSONPrivateKey(
    std::string_view json);

}  // namespace qchain::crypto::client
