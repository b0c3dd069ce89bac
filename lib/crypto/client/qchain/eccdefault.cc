/*
 * Hands out a separately allocated client on every call, typed as the base interface.
 */
#include "lib/crypto/client/qchain/eccdefault.h"

namespace qchain::crypto::eccdefault {

std::shared_ptr<base::CryptoClient> GetInstance() { return std::make_shared<QchainCryptoClient>(); }

}  // namespace qchain::crypto::eccdefault
