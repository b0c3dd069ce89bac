/*
 * Turns signature envelopes and scheme records into JSON text and back. Writers go through
 * json::Writer in a fixed member order; readers go through ParseRecord and then pull out single
 * members with the Read helpers, which share LastMemberFold for the lookup. The first member that
 * fails to read ends the parse with its error. Reading checks JSON kinds and encodings only:
 * missing members, number ranges and byte lengths are left to the code that uses the result.
 */
#include "crypto/core/common/records.h"

#include "lib/utils/utils.h"

namespace qchain::crypto::common {
namespace {

// JSON numbers may also have fractions and exponents, which a big integer can't take. "-12"
// passes; "1.5", "1e3" and a lone "-" do not. The view is passed by value, so dropping the sign
// leaves the caller's text whole.
bool IsIntegerText(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The result points into obj, so it must not outlive it.
const json::Value* LastMemberFold(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : obj.members()) {
    // No early exit here: going on to the end is what makes the last duplicate win. Looking up "R"
    // in {"r":1,"R":2} gives 2.
    if (utils::EqualsIgnoreAsciiCase(m.first, name)) found = &m.second;
  }
  return found;
}

Result<json::Value> ParseRecord(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  // An empty object sends the member reads down their "absent" path, so the text null decodes to a
  // record with nothing set, while [] is an error.
  if (v.is_null()) return json::Value::Object();
  if (!v.is_object()) return Status::Error(json::kErrType, "want an object");
  return v;
}

Result<std::optional<BigInt>> ReadBigInt(const json::Value& obj, std::string_view name) {
  const json::Value* v = LastMemberFold(obj, name);
  // No value is kept distinct from zero, so callers can tell a missing number from a 0.
  if (v == nullptr || v->is_null()) return std::optional<BigInt>();
  if (!v->is_number() || !IsIntegerText(v->text())) {
    return Status::Error(json::kErrType, "member " + std::string(name) + " is not an integer");
  }
  // The conversion works on the number's own digits and never passes through a double, which would
  // lose precision beyond 53 bits.
  QC_ASSIGN_OR_RETURN(BigInt b, BigInt::FromDecimal(v->text()));
  return std::optional<BigInt>(std::move(b));
}

Result<std::string> ReadBytes(const json::Value& obj, std::string_view name) {
  const json::Value* v = LastMemberFold(obj, name);
  // Unlike in ReadBigInt, an absent member and an empty string look the same to the caller.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Status::Error(json::kErrType, "member " + std::string(name) + " is not a string");
  }
  // The macro isn't used here because the error is replaced by one that names the member.
  Result<std::string> b = v->AsBytes();
  if (!b.ok()) {
    return Status::Error(json::kErrBase64, "member " + std::string(name));
  }
  return b;
}

Result<std::string> ReadString(const json::Value& obj, std::string_view name) {
  const json::Value* v = LastMemberFold(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Status::Error(json::kErrType, "member " + std::string(name) + " is not a string");
  }
  return v->text();
}

void WriteBigInt(json::Writer& w, std::string_view name, const std::optional<BigInt>& v) {
  w.Key(name);
  if (v) {
    w.Number(v->ToDecimal());
  } else {
    // The member is written even without a value, and ReadBigInt reads null back as no value, so
    // an unset number survives a round trip.
    w.Null();
  }
}

std::string MarshalEnvelope(std::string_view sig_type, std::string_view content) {
  json::Writer w;
  // The content is itself JSON text, but it is embedded as Base64 and not as a nested object:
  // {"R":1,"S":2} becomes "eyJSIjoxLCJTIjoyfQ==". ReadBytes undoes this in UnmarshalEnvelope.
  w.BeginObject().Key("SigType").String(sig_type).Key("SigContent").Bytes(content).EndObject();
  return w.Take();
}

// The type name is not compared with the known ones and the content is not parsed; {} gives two
// empty strings. The caller chooses the record reader by sig_type.
Result<QovarSignature> UnmarshalEnvelope(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  QovarSignature out;
  QC_ASSIGN_OR_RETURN(out.sig_type, ReadString(v, "SigType"));
  QC_ASSIGN_OR_RETURN(out.sig_content, ReadBytes(v, "SigContent"));
  return out;
}

std::string MarshalECDSASignatureRecord(const ECDSASignature& sig) {
  json::Writer w;
  w.BeginObject();
  WriteBigInt(w, "R", sig.r);
  WriteBigInt(w, "S", sig.s);
  w.EndObject();
  return w.Take();
}

Result<ECDSASignature> UnmarshalECDSASignatureRecord(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  ECDSASignature out;
  QC_ASSIGN_OR_RETURN(out.r, ReadBigInt(v, "R"));
  QC_ASSIGN_OR_RETURN(out.s, ReadBigInt(v, "S"));
  return out;
}

std::string MarshalMultiSignatureRecord(const MultiSignature& sig) {
  json::Writer w;
  // S comes before R here, while the ECDSA record has R first. The order is part of the written
  // bytes, so changing it changes the text.
  w.BeginObject().Key("S").Bytes(sig.s).Key("R").Bytes(sig.r).EndObject();
  return w.Take();
}

Result<MultiSignature> UnmarshalMultiSignatureRecord(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  MultiSignature out;
  QC_ASSIGN_OR_RETURN(out.s, ReadBytes(v, "S"));
  QC_ASSIGN_OR_RETURN(out.r, ReadBytes(v, "R"));
  return out;
}

std::string MarshalSchnorrSignatureRecord(const SchnorrSignature& sig) {
  json::Writer w;
  w.BeginObject();
  WriteBigInt(w, "E", sig.e);
  WriteBigInt(w, "S", sig.s);
  w.EndObject();
  return w.Take();
}

// Unknown members are ignored, so a record of another scheme can parse without an error:
// {"R":5,"S":7} gives s = 7 and no e. Success does not show that the text was a Schnorr record.
Result<SchnorrSignature> UnmarshalSchnorrSignatureRecord(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  SchnorrSignature out;
  QC_ASSIGN_OR_RETURN(out.e, ReadBigInt(v, "E"));
  QC_ASSIGN_OR_RETURN(out.s, ReadBigInt(v, "S"));
  return out;
}

std::string MarshalTssSignatureRecord(const TssSignature& sig) {
  json::Writer w;
  // Same shape as the multi-signature record, so the two texts can't be told apart by themselves;
  // only the envelope's type separates them.
  w.BeginObject().Key("S").Bytes(sig.s).Key("R").Bytes(sig.r).EndObject();
  return w.Take();
}

Result<TssSignature> UnmarshalTssSignatureRecord(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  TssSignature out;
  QC_ASSIGN_OR_RETURN(out.s, ReadBytes(v, "S"));
  QC_ASSIGN_OR_RETURN(out.r, ReadBytes(v, "R"));
  return out;
}

}  // namespace qchain::crypto::common
