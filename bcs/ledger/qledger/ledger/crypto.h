// What the ledger needs of a chain's crypto client: the public key of a signing key, a
// signature over a block id, and the checks of a received block's key, address and
// signature. Keys are given as their JSON texts. The chain supplies an implementation of
// the genesis crypto kind through a CryptoFactory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::ledger {

class LedgerCrypto {
 public:
  virtual ~LedgerCrypto() = default;
  // JSON text of the public part of the private key.
  virtual Result<std::string> PublicKeyJson(std::string_view private_key_json) = 0;
  // ASN.1 DER signature of a 32-byte digest.
  virtual Result<std::string> SignDigest(std::string_view private_key_json,
                                         std::string_view digest) = 0;
  // Whether the text is a public key of the suite.
  virtual Status ParsePublicKey(std::string_view public_key_json) = 0;
  // Whether the address is the one derived from the key.
  virtual bool VerifyAddress(std::string_view address, std::string_view public_key_json) = 0;
  // An error for a malformed key or signature; false for a signature that does not verify.
  virtual Result<bool> Verify(std::string_view public_key_json, std::string_view signature,
                              std::string_view message) = 0;
};

// Creates the client of a crypto kind ("default", "gm"); fails for an unknown kind.
using CryptoFactory = std::function<Result<std::shared_ptr<LedgerCrypto>>(const std::string& kind)>;

}  // namespace qchain::ledger
