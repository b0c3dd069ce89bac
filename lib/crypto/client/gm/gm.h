// The "gm" crypto kind: SM2 keys and signatures, SM3 digests (the national suite).
#pragma once

#include <memory>

#include "crypto/client/service/gm/gm_client.h"
#include "lib/crypto/client/base/crypto_client.h"

namespace qchain::crypto::gm {

// The node's national-suite client: the library client, unchanged.
class GmCryptoClient : public service::GmCryptoClient {};

// A new, stateless "gm" client; never fails.
std::shared_ptr<base::CryptoClient> GetInstance();

}  // namespace qchain::crypto::gm
