/*
 * Converts the multisig records to and from JSON text and puts the collected party records in
 * order. The decoders parse the text, insist on an object, then copy the fields they know; a wrong
 * type in one of those ends with an error, while an absent or null one keeps its default. Decoded
 * party records then go to SlotsByIndex, which settles whether their indices form a full set.
 */
#include "cmd/client/multisig_files.h"

#include "lib/json/json.h"

namespace qchain::client {

std::string EncodeMultisigData(const MultisigData& d) {
  json::Writer w;
  w.BeginObject().Key("C").Bytes(d.c).Key("PubKeys").BeginArray();
  for (const auto& k : d.pub_keys) w.Bytes(k);
  w.EndArray().EndObject();
  return w.Take();
}

Result<MultisigData> DecodeMultisigData(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error("the multisig data is not a JSON object");
  MultisigData d;
  // An absent or null "C" leaves d.c empty and is still accepted, so a caller that needs the key
  // must test for it.
  if (const json::Value* c = v.FindFold("C"); c && !c->is_null()) {
    QC_ASSIGN_OR_RETURN(d.c, c->AsBytes());
  }
  if (const json::Value* keys = v.FindFold("PubKeys"); keys && !keys->is_null()) {
    if (!keys->is_array()) return Status::Error("PubKeys of the multisig data is not a list");
    for (const auto& k : keys->elements()) {
      QC_ASSIGN_OR_RETURN(std::string b, k.AsBytes());
      d.pub_keys.push_back(std::move(b));
    }
  }
  return d;
}

std::string EncodePartyRecord(const PartyRecord& p, const char* value_key) {
  json::Writer w;
  w.BeginObject().Key(value_key).Bytes(p.value).Key("Index").Int(p.index);
  // An empty r leaves the key out altogether, which gives the two-field record
  // {"Ri":"cmk=","Index":2} of the first round.
  if (!p.r.empty()) w.Key("R").Bytes(p.r);
  w.EndObject();
  return w.Take();
}

Result<PartyRecord> DecodePartyRecord(std::string_view text, const char* value_key) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error("not a JSON object");
  PartyRecord p;
  if (const json::Value* x = v.FindFold(value_key); x && !x->is_null()) {
    QC_ASSIGN_OR_RETURN(p.value, x->AsBytes());
  }
  // Without an index the default of -1 stays, a value SlotsByIndex refuses.
  if (const json::Value* x = v.FindFold("Index"); x && !x->is_null()) {
    QC_ASSIGN_OR_RETURN(p.index, x->AsInt64());
  }
  if (const json::Value* x = v.FindFold("R"); x && !x->is_null()) {
    QC_ASSIGN_OR_RETURN(p.r, x->AsBytes());
  }
  return p;
}

Result<std::vector<PartyRecord>> SlotsByIndex(std::vector<PartyRecord> records, size_t n) {
  std::vector<PartyRecord> slots(n);
  std::vector<bool> seen(n, false);
  for (auto& rec : records) {
    // The range test must come before the index touches seen or slots. For n = 3, both -1 and 3
    // stop here.
    if (rec.index < 0 || static_cast<uint64_t>(rec.index) >= n) {
      return Status::Error("partial signature data is invalid");
    }
    size_t i = static_cast<size_t>(rec.index);
    if (seen[i]) return Status::Error("party " + std::to_string(i) + " is given twice");
    seen[i] = true;
    slots[i] = std::move(rec);
  }
  // Duplicates are already refused, so only gaps are left to find: indices {0, 1} with n = 3
  // report party 2.
  for (size_t i = 0; i < n; ++i) {
    if (!seen[i]) return Status::Error("party " + std::to_string(i) + " is missing");
  }
  return slots;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The piece after the last comma is pushed before returning, so the result is never empty: ""
  // gives one empty name and "a,,b," gives "a", "", "b", "".
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace qchain::client
