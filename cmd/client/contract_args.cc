/*
 * Turns what a user typed as contract arguments into the maps and encoded blobs that go into a
 * request. Text first passes through DecodeContractArgs, whose optional object then feeds one of
 * two converters: one takes string values key by key, the other packs the whole object into a
 * single JSON input. A resulting map can be serialised with EncodeInitArgs, while PrepareCodeDesc
 * stands apart and keeps no link to the arguments.
 */
#include "cmd/client/contract_args.h"

#include "lib/utils/base64.h"
#include "service/pb/qchain.pb.h"

namespace qchain::client {
namespace {

// A value in the plain text form of the "bad key" message; containers as compact JSON.
std::string PlainText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case json::Value::Kind::kNumber: {
      Result<double> d = v.AsDouble();
      // Falls back to the number as it was written when it has no usable double form; otherwise
      // 1.5e3 prints as 1500.
      if (!d.ok()) return v.text();
      return json::FormatDouble(*d).value_or(v.text());
    }
    case json::Value::Kind::kString:
      return v.text();
    default:
      return json::Encode(v, json::Writer::kSortKeys);
  }
}

}  // namespace

Result<std::optional<json::Value>> DecodeContractArgs(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  // Success with an empty optional, so callers must tell "no object" apart from an error.
  if (v.is_null()) return std::optional<json::Value>();
  if (!v.is_object()) {
    return Status::Error("json: the arguments must be an object, not " +
                         std::string(v.is_array()    ? "an array"
                                     : v.is_string() ? "a string"
                                     : v.is_number() ? "a number"
                                                     : "a boolean"));
  }
  return std::optional<json::Value>(std::move(v));
}

Result<ContractArgs> ConvertToQovar3Args(const std::optional<json::Value>& obj) {
  ContractArgs out;
  if (!obj) return out;
  // A repeated key keeps its last value, as a decoded map holds it.
  std::map<std::string, const json::Value*> last;
  // Holds pointers into obj, which outlives the map. Type checks wait until duplicates are
  // settled, so {"k":5,"k":"five"} passes, and with several bad values the first key in sorted
  // order is reported.
  for (const auto& [k, v] : obj->members()) last[k] = &v;
  for (const auto& [k, v] : last) {
    if (!v->is_string()) {
      return Status::Error("bad key " + k + ", expect string value, got " + PlainText(*v));
    }
    out[k] = v->text();
  }
  return out;
}

Result<ContractArgs> ConvertToQovar3EvmArgs(const std::optional<json::Value>& obj) {
  std::string input = "null";
  if (obj) {
    json::WriteOptions opts;
    opts.numbers_as_double = true;
    json::Writer w(opts);
    w.Write(*obj, json::Writer::kSortKeys);
    // The status is checked before Take so that a failed write never leaves as a partial input.
    if (!w.status().ok()) return w.status();
    input = w.Take();
  }
  return ContractArgs{{"input", input}, {"jsonEncoded", "true"}};
}

std::string EncodeInitArgs(const ContractArgs& args) {
  json::Writer w;
  w.BeginObject();
  // No sort flag is needed because std::map already iterates in key order.
  for (const auto& [k, v] : args) w.Key(k).Bytes(v);
  w.EndObject();
  return w.Take();
}

std::string PrepareCodeDesc(const std::string& runtime, const std::string& contract_type) {
  pb::WasmCodeDesc desc;
  desc.set_runtime(runtime);
  desc.set_contract_type(contract_type);
  std::string out;
  desc.SerializeToString(&out);
  return out;
}

}  // namespace qchain::client
