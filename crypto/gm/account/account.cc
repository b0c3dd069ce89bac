#include "crypto/gm/account/account.h"

#include <sys/stat.h>

#include <map>

#include "crypto/common/utils/utils.h"
#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/gm/account/internal/files.h"
#include "crypto/gm/base58/base58.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/sign/sign.h"
#include "lib/json/json.h"

namespace qchain::gm::account {
namespace {

using crypto::kErrCryptographyNotSupported;
using crypto::kErrEmptyKeyList;
using crypto::kErrKeyCoordinates;
using crypto::kErrNotExactTheSameCurveInput;
using crypto::kErrStrengthNotSupported;
namespace common = crypto::common;
namespace math = crypto::math;
namespace cutils = crypto::utils;

// Base58 decoding takes time quadratic in the length; no address comes near this many
// characters, so longer texts are refused before decoding.
constexpr size_t kMaxAddressText = 1024;

std::string DecodeAddress(std::string_view address) {
  if (address.size() > kMaxAddressText) return std::string();
  return base58::Decode(address);
}

Result<uint8_t> VersionOf(const std::string& curve) {
  if (curve == math::kP256Name) return uint8_t{1};
  if (curve == math::kSm2Name) return uint8_t{2};
  return crypto::CryptographyNotSupported(curve);
}

std::string AddressOfKeyData(uint8_t version, std::string_view key_data) {
  std::string payload(1, static_cast<char>(version));
  payload += hash::HashUsingRipemd160(hash::HashUsingSM3(key_data));
  payload += hash::HashUsingSM3(payload).substr(0, 4);
  return base58::Encode(payload);
}

AddressCheck Matches(std::string_view address, const Result<std::string>& computed) {
  std::string raw = DecodeAddress(address);
  if (raw.empty() || !computed.ok() || *computed != address) return {};
  return {true, static_cast<uint8_t>(raw[0])};
}

Status CurveNotSupportedLogged(const std::string& curve) {
  std::string text = "curve [" + curve + "] is not supported yet.";
  cutils::LogLine(text);
  return Status::Error(text);
}

Result<std::string> ReadKeyFile(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) {
    cutils::LogLine("File [" + file_name + "] does not exist");
  }
  Result<std::string> data = cutils::ReadFile(file_name);
  if (!data.ok()) {
    cutils::LogLine("readFileUsingFilename failed, the err is " + data.status().message());
  }
  return data;
}

Status ExportFiles(const std::string& path, const ECDSAAccount& acc, bool with_mnemonic) {
  std::string dir = internal::DirPrefix(path);
  QC_RETURN_IF_ERROR(cutils::EnsurePrivateDir(dir));
  struct Item {
    const char* file;
    const std::string* data;
    bool secret;
    const char* what;
  };
  const Item items[] = {
      {kMnemonicFile, &acc.mnemonic, true, "mnemonic"},
      {kPrivateKeyFile, &acc.json_private_key, true, "private key"},
      {kPublicKeyFile, &acc.json_public_key, false, "public key"},
      {kAddressFile, &acc.address, false, "address"},
  };
  for (const auto& it : items) {
    if (it.file == kMnemonicFile && !with_mnemonic) continue;
    Status st = crypto::account::WriteKeyFile(dir + it.file, *it.data, it.secret);
    if (!st.ok()) {
      cutils::LogLine(std::string("Export ") + it.what + " file failed, the err is " +
                      st.message());
      return st;
    }
  }
  return Status::OK();
}

}  // namespace

Result<std::string> GetAddressFromPublicKey(const EcPublicKey& key) {
  if (!key.x || !key.y) return Status(kErrKeyCoordinates);
  std::string x, y;
  if (key.x->IsNegative() || key.y->IsNegative() || !key.x->ToPaddedBytes(32, &x) ||
      !key.y->ToPaddedBytes(32, &y)) {
    return Status(kErrKeyCoordinates);
  }
  QC_ASSIGN_OR_RETURN(uint8_t version, VersionOf(key.curve));
  return AddressOfKeyData(version, "\x04" + x + y);
}

Result<std::string> GetAddressFromPublicKeys(const std::vector<EcPublicKey>& keys) {
  if (keys.empty()) return Status(kErrEmptyKeyList);
  // X text to Y text; std::map orders the members by the bytes of the X texts.
  std::map<std::string, std::string> xy;
  for (const auto& k : keys) {
    if (k.curve != keys[0].curve) return Status(kErrNotExactTheSameCurveInput);
    xy[k.x ? k.x->ToDecimal() : "<nil>"] = k.y ? k.y->ToDecimal() : "<nil>";
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [x, y] : xy) w.Key(x).String(y);
  w.EndObject();
  QC_ASSIGN_OR_RETURN(uint8_t version, VersionOf(keys[0].curve));
  return AddressOfKeyData(version, w.str());
}

AddressCheck VerifyAddressUsingPublicKey(std::string_view address, const EcPublicKey& key) {
  return Matches(address, GetAddressFromPublicKey(key));
}

AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                          const std::vector<EcPublicKey>& keys) {
  return Matches(address, GetAddressFromPublicKeys(keys));
}

AddressCheck CheckAddressFormat(std::string_view address) {
  std::string raw = DecodeAddress(address);
  if (raw.size() < 4) return {};
  std::string_view body(raw.data(), raw.size() - 4);
  if (hash::HashUsingSM3(body).compare(0, 4, raw, raw.size() - 4, 4) != 0) return {};
  return {true, static_cast<uint8_t>(raw[0])};
}

// The writers are the default suite's: they copy the key's own curve name and coordinates.
Result<std::string> GetEcdsaPrivateKeyJsonFormat(const EcPrivateKey& key) {
  return crypto::account::GetEcdsaPrivateKeyJsonFormat(key);
}

Result<std::string> GetEcdsaPublicKeyJsonFormat(const EcPrivateKey& key) {
  return crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key.pub);
}

Result<std::string> GetEcdsaPublicKeyJsonFormatFromPublicKey(const EcPublicKey& key) {
  return crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key);
}

Result<EcPrivateKey> GetEcdsaPrivateKeyFromJson(std::string_view text) {
  // Parser errors carry offsets only, never the text, which holds the secret scalar.
  QC_ASSIGN_OR_RETURN(json::Value v, common::ParseRecord(text));
  EcPrivateKey key;
  QC_ASSIGN_OR_RETURN(key.pub.curve, common::ReadString(v, "Curvname"));
  QC_ASSIGN_OR_RETURN(key.pub.x, common::ReadBigInt(v, "X"));
  QC_ASSIGN_OR_RETURN(key.pub.y, common::ReadBigInt(v, "Y"));
  QC_ASSIGN_OR_RETURN(key.d, common::ReadBigInt(v, "D"));
  if (key.pub.curve != math::kSm2Name) return CurveNotSupportedLogged(key.pub.curve);
  return key;
}

Result<EcPublicKey> GetEcdsaPublicKeyFromJson(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, common::ParseRecord(text));
  EcPublicKey key;
  QC_ASSIGN_OR_RETURN(key.curve, common::ReadString(v, "Curvname"));
  QC_ASSIGN_OR_RETURN(key.x, common::ReadBigInt(v, "X"));
  QC_ASSIGN_OR_RETURN(key.y, common::ReadBigInt(v, "Y"));
  if (key.curve != math::kSm2Name) return CurveNotSupportedLogged(key.curve);
  return key;
}

Result<EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name) {
  QC_ASSIGN_OR_RETURN(std::string data, ReadKeyFile(file_name));
  return GetEcdsaPrivateKeyFromJson(data);
}

Result<EcPublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name) {
  QC_ASSIGN_OR_RETURN(std::string data, ReadKeyFile(file_name));
  return GetEcdsaPublicKeyFromJson(data);
}

Result<uint8_t> GetCryptoByteFromMnemonic(std::string_view mnemonic, int language) {
  QC_ASSIGN_OR_RETURN(std::string entropy, rand::GetEntropyFromMnemonic(mnemonic, language));
  // The entropy comes back without leading zero bytes, so an all-zero one is empty. The error
  // never shows the entropy, which is the secret.
  uint8_t kind = entropy.empty() ? 0 : static_cast<uint8_t>(entropy.back()) >> 4;
  if (kind == 0) return Status::Error("cryptographyByte [] is not valid.");
  return kind;
}

Result<ECDSAAccount> GenerateAccountByMnemonic(std::string_view mnemonic, int language) {
  QC_ASSIGN_OR_RETURN(uint8_t kind, GetCryptoByteFromMnemonic(mnemonic, language));
  if (kind != kCryptographyGm) {
    return Status::Error(
        "Only cryptoGraphy Gm[2] is supported in this version, this "
        "cryptoGraphy is [" +
        std::to_string(kind) + "].");
  }
  QC_ASSIGN_OR_RETURN(std::string seed, rand::GenerateAccountSeed(mnemonic, language));
  QC_ASSIGN_OR_RETURN(EcPrivateKey key, sign::GenerateKeyBySeed(seed));
  ECDSAAccount acc;
  QC_ASSIGN_OR_RETURN(acc.json_private_key, GetEcdsaPrivateKeyJsonFormat(key));
  QC_ASSIGN_OR_RETURN(acc.json_public_key, GetEcdsaPublicKeyJsonFormat(key));
  QC_ASSIGN_OR_RETURN(acc.address, GetAddressFromPublicKey(key.pub));
  acc.entropy_byte = std::move(seed);
  acc.mnemonic = std::string(mnemonic);
  return acc;
}

Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength,
                                                  uint8_t cryptography) {
  int bits;
  switch (strength) {
    case 1:
      bits = 120;
      break;
    case 2:
      bits = 184;
      break;
    case 3:
      bits = 248;
      break;
    default:
      return Status(kErrStrengthNotSupported);
  }
  QC_ASSIGN_OR_RETURN(std::string entropy, rand::GenerateEntropy(bits));
  if (cryptography != kCryptographyGm) {
    if (cryptography == kCryptographyNist) {
      cutils::LogLine("Only cryptoGraphy [Gm] is supported in this version.");
    }
    return Status(kErrCryptographyNotSupported);
  }
  // The tag byte: the kind in the high nibble, the reserved low nibble 0.
  entropy.push_back(static_cast<char>((cryptography & 15) * 16));
  QC_ASSIGN_OR_RETURN(std::string mnemonic, rand::GenerateMnemonic(entropy, language));
  return GenerateAccountByMnemonic(mnemonic, language);
}

Status ExportNewAccountWithMnemonic(const std::string& path, int language, uint8_t strength,
                                    uint8_t cryptography) {
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc,
                      CreateNewAccountWithMnemonic(language, strength, cryptography));
  return ExportFiles(path, acc, true);
}

Status ExportNewAccount(const std::string& path, const EcPrivateKey& key) {
  ECDSAAccount acc;
  QC_ASSIGN_OR_RETURN(acc.json_private_key, GetEcdsaPrivateKeyJsonFormat(key));
  QC_ASSIGN_OR_RETURN(acc.json_public_key, GetEcdsaPublicKeyJsonFormat(key));
  QC_ASSIGN_OR_RETURN(acc.address, GetAddressFromPublicKey(key.pub));
  return ExportFiles(path, acc, false);
}

}  // namespace qchain::gm::account
