// Account records shared by the crypto suites and the client. They hold secrets (seed,
// mnemonic, private key): no printer exists for them, and none should be added.
#pragma once

#include <cstdint>
#include <string>

namespace qchain::crypto::account {

// Result of the address checks: well-formed (or matching) and the address's version byte.
struct AddressCheck {
  bool ok = false;
  uint8_t version = 0;
};

struct ECDSAAccount {
  std::string entropy_byte;  // for mnemonic accounts the 40-byte key seed
  std::string mnemonic;
  std::string json_private_key;
  std::string json_public_key;
  std::string address;
};

// What a caller gets back after a key was saved encrypted: the mnemonic and address to show.
struct ECDSAInfo {
  std::string entropy_byte;
  std::string mnemonic;
  std::string address;
};

// The account with its secrets enciphered under a password key; the password is not kept.
struct ECDSAAccountToCloud {
  std::string address;
  std::string json_encrypted_private_key;
  std::string encrypted_mnemonic;
};

}  // namespace qchain::crypto::account
