/*
 * Holds the account logic shared by cryptography suites; what differs between them, such as
 * digests, curve and mnemonic functions, comes in through the AccountSuite argument. An address is
 * derived from key data by AddressOfKeyData, and verification derives it again and compares. For
 * mnemonic accounts the kind travels in the last entropy byte: creation appends it, and restoring
 * reads it and refuses another suite's before any key is derived. Export first builds the whole
 * account in memory and only then touches the directory.
 */
#include "crypto/core/account/suite.h"

#include <sys/stat.h>

#include <map>

#include "crypto/common/utils/utils.h"
#include "crypto/core/account/account.h"
#include "crypto/core/base58/base58.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "lib/json/json.h"

namespace qchain::crypto::account::suite {
namespace {

// Base58 decoding takes time quadratic in the length; no address comes near this many
// characters, so longer texts are refused before decoding.
constexpr size_t kMaxAddressText = 1024;

// An over-long text gives the empty string, which both callers treat as a failed check.
std::string DecodeAddress(std::string_view address) {
  if (address.size() > kMaxAddressText) return std::string();
  return base58::Decode(address);
}

// The version depends on the curve name alone and becomes the first byte of the address, so
// existing numbers must not change.
Result<uint8_t> VersionOf(const std::string& curve) {
  if (curve == math::kP256Name) return uint8_t{1};
  if (curve == math::kSm2Name) return uint8_t{2};
  return CryptographyNotSupported(curve);
}

std::string AddressOfKeyData(const AccountSuite& s, uint8_t version, std::string_view key_data) {
  std::string payload(1, static_cast<char>(version));
  payload += hash::HashUsingRipemd160(s.key_digest(key_data));
  // The digest is taken before anything is appended, so it covers version and hash: 1 + 20 bytes,
  // then 4 check bytes, 25 in all.
  payload += s.checksum_digest(payload).substr(0, 4);
  return base58::Encode(payload);
}

// Success needs the given text to equal the computed address exactly, so its checksum needs no
// separate test. An error in `computed` becomes a plain mismatch and its message is dropped. The
// empty test comes first because raw[0] is read afterwards.
AddressCheck Matches(std::string_view address, const Result<std::string>& computed) {
  std::string raw = DecodeAddress(address);
  if (raw.empty() || !computed.ok() || *computed != address) return {};
  return {true, static_cast<uint8_t>(raw[0])};
}

// The same text goes to the log and to the caller; it names the curve only and no key numbers.
Status CurveNotSupportedLogged(const std::string& curve) {
  std::string text = "curve [" + curve + "] is not supported yet.";
  utils::LogLine(text);
  return Status::Error(text);
}

Result<std::string> ReadKeyFile(const std::string& file_name) {
  // The stat only adds a log line. Whether the call succeeds is decided by the read below, whose
  // error is the one returned.
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) {
    utils::LogLine("File [" + file_name + "] does not exist");
  }
  Result<std::string> data = utils::ReadFile(file_name);
  if (!data.ok()) {
    utils::LogLine("readFileUsingFilename failed, the err is " + data.status().message());
  }
  return data;
}

// Fills the two key records and the address. The mnemonic and entropy_byte stay empty, and
// GenerateAccountByMnemonic sets them afterwards.
Result<ECDSAAccount> AccountOfKey(const EcPrivateKey& key, const AccountSuite& s) {
  ECDSAAccount acc;
  QC_ASSIGN_OR_RETURN(acc.json_private_key, GetEcdsaPrivateKeyJsonFormat(key));
  QC_ASSIGN_OR_RETURN(acc.json_public_key, GetEcdsaPublicKeyJsonFormatFromPublicKey(key.pub));
  QC_ASSIGN_OR_RETURN(acc.address, GetAddressFromPublicKey(s, key.pub));
  return acc;
}

Status ExportFiles(const std::string& path, const ECDSAAccount& acc, bool with_mnemonic) {
  // An empty path stays empty here and is accepted by EnsurePrivateDir, so the files then land in
  // the working directory.
  std::string dir = utils::DirWithSlash(path);
  QC_RETURN_IF_ERROR(utils::EnsurePrivateDir(dir));
  struct Item {
    const char* file;
    const std::string* data;
    bool secret;
    const char* what;
  };
  // Files are written in this order and the first failure ends the export, leaving those already
  // written in place. The address comes last, so a new address file means that the files before it
  // were written. The entries point into `acc`, which outlives the loop.
  const Item items[] = {
      {kMnemonicFile, &acc.mnemonic, true, "mnemonic"},
      {kPrivateKeyFile, &acc.json_private_key, true, "private key"},
      {kPublicKeyFile, &acc.json_public_key, false, "public key"},
      {kAddressFile, &acc.address, false, "address"},
  };
  for (const auto& it : items) {
    // This compares pointers, not text. It works because the table entry is the same array as
    // kMnemonicFile.
    if (it.file == kMnemonicFile && !with_mnemonic) continue;
    Status st = WriteKeyFile(dir + it.file, *it.data, it.secret);
    if (!st.ok()) {
      utils::LogLine(std::string("Export ") + it.what + " file failed, the err is " + st.message());
      return st;
    }
  }
  return Status::OK();
}

}  // namespace

Result<std::string> GetAddressFromPublicKey(const AccountSuite& s, const EcPublicKey& key) {
  // Null is tested before the coordinates are used below.
  if (!key.x || !key.y) return Status(kErrKeyCoordinates);
  std::string x, y;
  // Each coordinate must fit in 32 bytes and is padded with leading zeros to that width: 1 becomes
  // 31 zero bytes and 0x01. Without the fixed width the hashed data would vary in length from key
  // to key.
  if (key.x->IsNegative() || key.y->IsNegative() || !key.x->ToPaddedBytes(32, &x) ||
      !key.y->ToPaddedBytes(32, &y)) {
    return Status(kErrKeyCoordinates);
  }
  QC_ASSIGN_OR_RETURN(uint8_t version, VersionOf(key.curve));
  // 0x04 marks an uncompressed point, so the key data has 1 + 32 + 32 = 65 bytes.
  return AddressOfKeyData(s, version, "\x04" + x + y);
}

// The set is hashed as a JSON object from X to Y, in decimal text. The map makes the result
// independent of the order of `keys`, and a repeated key adds nothing.
Result<std::string> GetAddressFromPublicKeys(const AccountSuite& s,
                                             const std::vector<EcPublicKey>& keys) {
  if (keys.empty()) return Status(kErrEmptyKeyList);
  // X text to Y text; std::map orders the members by the bytes of the X texts.
  std::map<std::string, std::string> xy;
  for (const auto& k : keys) {
    // One address has one version byte, so all members must share a curve.
    if (k.curve != keys[0].curve) return Status(kErrNotExactTheSameCurveInput);
    xy[k.x ? k.x->ToDecimal() : "<nil>"] = k.y ? k.y->ToDecimal() : "<nil>";
  }
  json::Writer w;
  w.BeginObject();
  // The order is that of text, not of numbers: "10" comes before "9". It is part of the hashed
  // data, so sorting differently would change the addresses of existing sets.
  for (const auto& [x, y] : xy) w.Key(x).String(y);
  w.EndObject();
  QC_ASSIGN_OR_RETURN(uint8_t version, VersionOf(keys[0].curve));
  return AddressOfKeyData(s, version, w.str());
}

AddressCheck VerifyAddressUsingPublicKey(const AccountSuite& s, std::string_view address,
                                         const EcPublicKey& key) {
  return Matches(address, GetAddressFromPublicKey(s, key));
}

AddressCheck VerifyAddressUsingPublicKeys(const AccountSuite& s, std::string_view address,
                                          const std::vector<EcPublicKey>& keys) {
  return Matches(address, GetAddressFromPublicKeys(s, keys));
}

AddressCheck CheckAddressFormat(const AccountSuite& s, std::string_view address) {
  std::string raw = DecodeAddress(address);
  // The four check bytes must be there before the size is reduced by 4, or the subtraction would
  // wrap.
  if (raw.size() < 4) return {};
  std::string_view body(raw.data(), raw.size() - 4);
  // Compares the first 4 digest bytes with the last 4 of `raw`; with 25 decoded bytes the digest
  // covers the first 21.
  if (s.checksum_digest(body).compare(0, 4, raw, raw.size() - 4, 4) != 0) return {};
  return {true, static_cast<uint8_t>(raw[0])};
}

Result<EcPrivateKey> GetPrivateKeyFromJson(const AccountSuite& s, std::string_view text) {
  // Parser errors carry offsets only, never the text, which holds the secret scalar.
  QC_ASSIGN_OR_RETURN(json::Value v, common::ParseRecord(text));
  EcPrivateKey key;
  QC_ASSIGN_OR_RETURN(key.pub.curve, common::ReadString(v, "Curvname"));
  QC_ASSIGN_OR_RETURN(key.pub.x, common::ReadBigInt(v, "X"));
  QC_ASSIGN_OR_RETURN(key.pub.y, common::ReadBigInt(v, "Y"));
  QC_ASSIGN_OR_RETURN(key.d, common::ReadBigInt(v, "D"));
  // The curve is compared once all members are read, so a malformed number is reported before an
  // unsupported curve.
  if (key.pub.curve != s.curve) return CurveNotSupportedLogged(key.pub.curve);
  return key;
}

// Reads the public members only, so a private record is accepted too and its D is left out of the
// result.
Result<EcPublicKey> GetPublicKeyFromJson(const AccountSuite& s, std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, common::ParseRecord(text));
  EcPublicKey key;
  QC_ASSIGN_OR_RETURN(key.curve, common::ReadString(v, "Curvname"));
  QC_ASSIGN_OR_RETURN(key.x, common::ReadBigInt(v, "X"));
  QC_ASSIGN_OR_RETURN(key.y, common::ReadBigInt(v, "Y"));
  if (key.curve != s.curve) return CurveNotSupportedLogged(key.curve);
  return key;
}

Result<EcPrivateKey> GetPrivateKeyFromFile(const AccountSuite& s, const std::string& file_name) {
  QC_ASSIGN_OR_RETURN(std::string data, ReadKeyFile(file_name));
  return GetPrivateKeyFromJson(s, data);
}

Result<EcPublicKey> GetPublicKeyFromFile(const AccountSuite& s, const std::string& file_name) {
  QC_ASSIGN_OR_RETURN(std::string data, ReadKeyFile(file_name));
  return GetPublicKeyFromJson(s, data);
}

Result<uint8_t> GetCryptoByteFromMnemonic(const AccountSuite& s, std::string_view mnemonic,
                                          int language) {
  QC_ASSIGN_OR_RETURN(std::string entropy, s.entropy_of_mnemonic(mnemonic, language));
  // An entropy may come back without leading zero bytes, so an all-zero one may be empty. The
  // error never shows the entropy, which is the secret.
  uint8_t kind = entropy.empty() ? 0 : static_cast<uint8_t>(entropy.back()) >> 4;
  if (kind == 0) return Status::Error("cryptographyByte [] is not valid.");
  return kind;
}

Result<ECDSAAccount> GenerateAccountByMnemonic(const AccountSuite& s, std::string_view mnemonic,
                                               int language) {
  // The tag is checked before the seed is derived, so words made for another suite give an error
  // and not a key on the wrong curve.
  QC_ASSIGN_OR_RETURN(uint8_t kind, GetCryptoByteFromMnemonic(s, mnemonic, language));
  if (kind != s.cryptography) {
    return Status::Error(
        "Only cryptoGraphy " + std::string(s.name) + "[" + std::to_string(s.cryptography) +
        "] is supported in this version, this cryptoGraphy is [" + std::to_string(kind) + "].");
  }
  QC_ASSIGN_OR_RETURN(std::string seed, s.account_seed(mnemonic, language));
  QC_ASSIGN_OR_RETURN(EcPrivateKey key, s.key_by_seed(seed));
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc, AccountOfKey(key, s));
  // The seed is moved out only now that the key has been derived from it.
  acc.entropy_byte = std::move(seed);
  acc.mnemonic = std::string(mnemonic);
  return acc;
}

Result<ECDSAAccount> CreateNewAccountWithMnemonic(const AccountSuite& s, int language,
                                                  uint8_t strength, uint8_t cryptography) {
  int bits;
  // Each size leaves 8 bits free for the tag byte: 120 + 8 = 128 bits give 12 words, 184 + 8 = 192
  // give 18, and 248 + 8 = 256 give 24.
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
  QC_ASSIGN_OR_RETURN(std::string entropy, s.generate_entropy(bits));
  if (cryptography != s.cryptography) {
    // Both refusals return the same error; only the other suite's kind, being a known one, is also
    // logged.
    if (cryptography == s.other_cryptography) {
      utils::LogLine("Only cryptoGraphy [" + std::string(s.name) +
                     "] is supported in this version.");
    }
    return Status(kErrCryptographyNotSupported);
  }
  // The tag byte: the kind in the high nibble, the reserved low nibble 0.
  entropy.push_back(static_cast<char>((cryptography & 15) * 16));
  QC_ASSIGN_OR_RETURN(std::string mnemonic, s.generate_mnemonic(entropy, language));
  // The new account is built by the restore path, so what is returned is what the words will lead
  // back to.
  return GenerateAccountByMnemonic(s, mnemonic, language);
}

Status ExportNewAccountWithMnemonic(const AccountSuite& s, const std::string& path, int language,
                                    uint8_t strength, uint8_t cryptography) {
  // A failure here returns before the directory is created.
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc,
                      CreateNewAccountWithMnemonic(s, language, strength, cryptography));
  return ExportFiles(path, acc, true);
}

Status ExportNewAccount(const AccountSuite& s, const std::string& path, const EcPrivateKey& key) {
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc, AccountOfKey(key, s));
  // A bare key has no words, so the mnemonic entry is skipped.
  return ExportFiles(path, acc, false);
}

}  // namespace qchain::crypto::account::suite
