// The "default" crypto kind.
#pragma once

#include <memory>

#include "crypto/client/service/qchain/qchain_client.h"
#include "lib/crypto/client/base/crypto_client.h"

namespace qchain::crypto::eccdefault {

// The node's default-suite client: the library client, unchanged.
class QchainCryptoClient : public service::QchainCryptoClient {};

// A new, stateless default-suite client.
std::shared_ptr<base::CryptoClient> GetInstance();

}  // namespace qchain::crypto::eccdefault
