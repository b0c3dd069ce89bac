// The account rules of every cryptography suite, with the suite's primitives passed in: the
// digests of its addresses, the curve its key records name, its mnemonics and how a seed
// becomes its key. Each suite's account package is a thin layer over these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::account::suite {

using math::EcPrivateKey;
using math::EcPublicKey;

struct AccountSuite {
  // The curve name key records must carry to be read.
  const char* curve;
  // The digest under RIPEMD-160 in an address.
  std::string (*key_digest)(std::string_view data);
  // The digest whose first 4 bytes end an address.
  std::string (*checksum_digest)(std::string_view data);
  // The mnemonic tag of the suite's accounts, the suite's name in the refusals, and the other
  // suite's tag (asking for it is logged).
  uint8_t cryptography;
  const char* name;
  uint8_t other_cryptography;
  // The suite's mnemonics.
  Result<std::string> (*generate_entropy)(int bits);
  Result<std::string> (*generate_mnemonic)(std::string_view entropy, int language);
  Result<std::string> (*entropy_of_mnemonic)(std::string_view mnemonic, int language);
  // The 40-byte account seed of a mnemonic, and the key of a seed.
  Result<std::string> (*account_seed)(std::string_view mnemonic, int language);
  Result<EcPrivateKey> (*key_by_seed)(std::string_view seed);
};

Result<std::string> GetAddressFromPublicKey(const AccountSuite& s, const EcPublicKey& key);
Result<std::string> GetAddressFromPublicKeys(const AccountSuite& s,
                                             const std::vector<EcPublicKey>& keys);
AddressCheck VerifyAddressUsingPublicKey(const AccountSuite& s, std::string_view address,
                                         const EcPublicKey& key);
AddressCheck VerifyAddressUsingPublicKeys(const AccountSuite& s, std::string_view address,
                                          const std::vector<EcPublicKey>& keys);
AddressCheck CheckAddressFormat(const AccountSuite& s, std::string_view address);

Result<EcPrivateKey> GetPrivateKeyFromJson(const AccountSuite& s, std::string_view json);
Result<EcPublicKey> GetPublicKeyFromJson(const AccountSuite& s, std::string_view json);
Result<EcPrivateKey> GetPrivateKeyFromFile(const AccountSuite& s, const std::string& file_name);
Result<EcPublicKey> GetPublicKeyFromFile(const AccountSuite& s, const std::string& file_name);

Result<uint8_t> GetCryptoByteFromMnemonic(const AccountSuite& s, std::string_view mnemonic,
                                          int language);
Result<ECDSAAccount> GenerateAccountByMnemonic(const AccountSuite& s, std::string_view mnemonic,
                                               int language);
Result<ECDSAAccount> CreateNewAccountWithMnemonic(const AccountSuite& s, int language,
                                                  uint8_t strength, uint8_t cryptography);
Status ExportNewAccountWithMnemonic(const AccountSuite& s, const std::string& path, int language,
                                    uint8_t strength, uint8_t cryptography);
Status ExportNewAccount(const AccountSuite& s, const std::string& path, const EcPrivateKey& key);

}  // namespace qchain::crypto::account::suite
