// The ledger's crypto needs served by the chain's crypto client (registry kinds "default",
// "gm").
#pragma once

#include <memory>

#include "bcs/ledger/qledger/ledger/crypto.h"
#include "lib/crypto/client/base/crypto_client.h"

namespace qchain::ledger {

std::shared_ptr<LedgerCrypto> WrapCryptoClient(std::shared_ptr<crypto::base::CryptoClient> c);

// Creates clients through the crypto registry; "get cryptoClient fail" for unknown kinds.
CryptoFactory ClientCryptoFactory();

}  // namespace qchain::ledger
