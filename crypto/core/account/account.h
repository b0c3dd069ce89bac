// Addresses, key JSON records, mnemonic accounts and key directories.
//
// An address is Base58 of version (1 byte: 1 for "P-256", 2 for "SM2-P-256") ‖
// RIPEMD-160(SHA-256(key data)) ‖ the first 4 bytes of DoubleSha256 of the 21 bytes before.
// A key directory holds "address", "private.key", "public.key" and, for mnemonic accounts,
// "mnemonic"; the files holding secrets are readable by the owner only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::account {

using math::EcPrivateKey;
using math::EcPublicKey;

inline constexpr char kAddressFile[] = "address";
inline constexpr char kPrivateKeyFile[] = "private.key";
inline constexpr char kPublicKeyFile[] = "public.key";
inline constexpr char kMnemonicFile[] = "mnemonic";

// Cryptography kinds carried in the mnemonic tag byte.
inline constexpr uint8_t kCryptographyNist = 1;
inline constexpr uint8_t kCryptographySm2 = 2;

Result<std::string> GetAddressFromPublicKey(const EcPublicKey& key);
Result<std::string> GetAddressFromPublicKeys(const std::vector<EcPublicKey>& keys);
AddressCheck VerifyAddressUsingPublicKey(std::string_view address, const EcPublicKey& key);
AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                          const std::vector<EcPublicKey>& keys);
AddressCheck CheckAddressFormat(std::string_view address);

Result<std::string> GetEcdsaPrivateKeyJsonFormat(const EcPrivateKey& key);
Result<std::string> GetEcdsaPublicKeyJsonFormat(const EcPrivateKey& key);
Result<std::string> GetEcdsaPublicKeyJsonFormatFromPublicKey(const EcPublicKey& key);
// "Curvname" must be "P-256"; the point is not checked here.
Result<EcPrivateKey> GetEcdsaPrivateKeyFromJson(std::string_view json);
Result<EcPublicKey> GetEcdsaPublicKeyFromJson(std::string_view json);
Result<EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name);
Result<EcPublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name);

Result<uint8_t> GetCryptoByteFromMnemonic(std::string_view mnemonic, int language);
Result<ECDSAAccount> GenerateAccountByMnemonic(std::string_view mnemonic, int language);
// strength 1, 2, 3: 12, 18, 24 words.
Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength,
                                                  uint8_t cryptography);
Status ExportNewAccountWithMnemonic(const std::string& path, int language, uint8_t strength,
                                    uint8_t cryptography);
Status ExportNewAccount(const std::string& path, const EcPrivateKey& key);

// Writes a key-directory file: secrets with mode 0600, others 0666 less the umask.
Status WriteKeyFile(const std::string& path, std::string_view data, bool secret);

}  // namespace qchain::crypto::account
