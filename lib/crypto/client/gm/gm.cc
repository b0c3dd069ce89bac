/*
 * Gives every caller a GmCryptoClient of its own, behind the interface.
 */
#include "lib/crypto/client/gm/gm.h"

namespace qchain::crypto::gm {

std::shared_ptr<base::CryptoClient> GetInstance() { return std::make_shared<GmCryptoClient>(); }

}  // namespace qchain::crypto::gm
