// The signature envelope {"SigType","SigContent"} and the signature records of the schemes.
//
// Records are written compactly with members in field order, byte strings as standard Base64
// and big integers as decimal numbers; they are read leniently: member names in any letter
// case, unknown members ignored, a repeated member's last value wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/common/math/bigint.h"
#include "lib/json/json.h"
#include "lib/utils/status.h"

namespace qchain::crypto::common {

using math::BigInt;

inline constexpr char kSigTypeECDSA[] = "ECDSA";
inline constexpr char kSigTypeMultiSig[] = "MultiSig";
inline constexpr char kSigTypeSchnorr[] = "Schnorr";
inline constexpr char kSigTypeSchnorrRing[] = "SchnorrRing";
inline constexpr char kSigTypeTss[] = "TssSig";

struct QovarSignature {
  std::string sig_type;
  std::string sig_content;  // the scheme record's JSON text
};
std::string MarshalEnvelope(std::string_view sig_type, std::string_view content);
// A JSON object (or null) whose members fit the envelope; anything else is an error.
Result<QovarSignature> UnmarshalEnvelope(std::string_view text);

struct ECDSASignature {
  std::optional<BigInt> r, s;
};
std::string MarshalECDSASignatureRecord(const ECDSASignature& sig);
Result<ECDSASignature> UnmarshalECDSASignatureRecord(std::string_view text);

struct MultiSignature {
  std::string s, r;  // bytes
};
std::string MarshalMultiSignatureRecord(const MultiSignature& sig);
Result<MultiSignature> UnmarshalMultiSignatureRecord(std::string_view text);

struct SchnorrSignature {
  std::optional<BigInt> e, s;
};
std::string MarshalSchnorrSignatureRecord(const SchnorrSignature& sig);
Result<SchnorrSignature> UnmarshalSchnorrSignatureRecord(std::string_view text);

struct TssSignature {
  std::string s, r;  // bytes
};
std::string MarshalTssSignatureRecord(const TssSignature& sig);
Result<TssSignature> UnmarshalTssSignatureRecord(std::string_view text);

// Lenient record reading helpers, for the records of every scheme.
// The last member whose name equals `name` without regard to ASCII case, or nullptr.
const json::Value* LastMemberFold(const json::Value& obj, std::string_view name);
// The object of a record text (null reads as an empty object); other kinds are an error.
Result<json::Value> ParseRecord(std::string_view text);
// A big integer member: absent or null gives nullopt; an integer number its value.
Result<std::optional<BigInt>> ReadBigInt(const json::Value& obj, std::string_view name);
// A byte-string member (standard Base64); absent or null gives the empty string.
Result<std::string> ReadBytes(const json::Value& obj, std::string_view name);
// A text member; absent or null gives the empty string.
Result<std::string> ReadString(const json::Value& obj, std::string_view name);
// Writes an optional big integer: its decimal number, or null.
void WriteBigInt(json::Writer& w, std::string_view name, const std::optional<BigInt>& v);

}  // namespace qchain::crypto::common
