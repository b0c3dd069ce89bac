// Addresses, key JSON records, mnemonic accounts and key directories of the national suite.
//
// An address is Base58 of version (1 byte: 1 for "P-256", 2 for "SM2-P-256") ‖
// RIPEMD-160(SM3(key data)) ‖ the first 4 bytes of SM3 of the 21 bytes before. Keys are read
// only for the curve "SM2-P-256"; accounts are made only from mnemonics tagged for this suite.
// A key directory holds "address", "private.key", "public.key" and, for mnemonic accounts,
// "mnemonic": the directory is created 0700, the secret files 0600 and the public ones 0644,
// whatever the process's mask. No key, password or mnemonic goes into a log line or an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::gm::account {

using crypto::account::AddressCheck;
using crypto::account::ECDSAAccount;
using crypto::account::ECDSAAccountToCloud;
using crypto::account::ECDSAInfo;
using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

inline constexpr char kAddressFile[] = "address";
inline constexpr char kPrivateKeyFile[] = "private.key";
inline constexpr char kPublicKeyFile[] = "public.key";
inline constexpr char kMnemonicFile[] = "mnemonic";

// Cryptography kinds carried in the high nibble of a mnemonic's last entropy byte.
inline constexpr uint8_t kCryptographyNist = 1;
inline constexpr uint8_t kCryptographyGm = 2;

Result<std::string> GetAddressFromPublicKey(const EcPublicKey& key);
// Independent of the order of the keys; all must name the first key's curve.
Result<std::string> GetAddressFromPublicKeys(const std::vector<EcPublicKey>& keys);
AddressCheck VerifyAddressUsingPublicKey(std::string_view address, const EcPublicKey& key);
AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                          const std::vector<EcPublicKey>& keys);
// Valid when the last 4 decoded bytes are the SM3 checksum of the ones before; the version is
// the first byte. Length and version value are not examined.
AddressCheck CheckAddressFormat(std::string_view address);

// {"Curvname":..,"X":..,"Y":..,"D":..} with the key's own curve name.
Result<std::string> GetEcdsaPrivateKeyJsonFormat(const EcPrivateKey& key);
Result<std::string> GetEcdsaPublicKeyJsonFormat(const EcPrivateKey& key);
Result<std::string> GetEcdsaPublicKeyJsonFormatFromPublicKey(const EcPublicKey& key);
// "Curvname" must be "SM2-P-256" exactly; the point is not checked here.
Result<EcPrivateKey> GetEcdsaPrivateKeyFromJson(std::string_view json);
Result<EcPublicKey> GetEcdsaPublicKeyFromJson(std::string_view json);
Result<EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name);
Result<EcPublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name);

// The crypto-kind nibble of a mnemonic's entropy (non-zero).
Result<uint8_t> GetCryptoByteFromMnemonic(std::string_view mnemonic, int language);
// The SM2 account of a mnemonic tagged kGm: the key of the 40-byte seed derived under the
// seed passphrase setting of gm::rand; entropy_byte holds that seed.
Result<ECDSAAccount> GenerateAccountByMnemonic(std::string_view mnemonic, int language);
// strength 1, 2, 3: 12, 18, 24 words; cryptography must be kCryptographyGm.
Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength,
                                                  uint8_t cryptography);
// Write a key directory at `path` (created when missing; "" is the working directory).
Status ExportNewAccountWithMnemonic(const std::string& path, int language, uint8_t strength,
                                    uint8_t cryptography);
Status ExportNewAccount(const std::string& path, const EcPrivateKey& key);

}  // namespace qchain::gm::account
