// The node's own account, read from its key directory ("address", "private.key",
// "public.key").
#pragma once

#include <string>

#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::qaddress {

struct Address {
  std::string address;  // the address file, byte for byte
  crypto::base::PrivateKey private_key;
  std::string private_key_str;
  crypto::base::PublicKey public_key;
  std::string public_key_str;
};

// The content of "address" in key_dir.
Result<std::string> LoadAddress(const std::string& key_dir);
// The whole account; the client decides which key formats it accepts.
Result<Address> LoadAddrInfo(const std::string& key_dir, crypto::base::CryptoClient& client);

}  // namespace qchain::qaddress
