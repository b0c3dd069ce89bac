/*
 * Converts the nomination, vote and revocation records between JSON text and ordered maps. Each
 * decoder parses the text, checks the shape level by level and returns an error status at the
 * first mismatch, so no partly filled record gets out. The encoders walk the maps in their own
 * order, which fixes the output bytes without a separate sort.
 */
#include "bcs/consensus/vdpos/records.h"

#include "lib/json/json.h"

namespace qchain::consensus::vdpos {
namespace {

// The label in what only names the record in the error text; null yields an empty map, and one
// non-integer amount fails the whole map.
Result<VoteValue> IntMap(const json::Value& v, const char* what) {
  VoteValue out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Status::Error(json::kErrType, std::string(what) + " is not an object");
  for (const auto& [k, n] : v.members()) {
    QC_ASSIGN_OR_RETURN(out[k], n.AsInt64());
  }
  return out;
}

// An empty map is written as an empty object, not as null.
void WriteIntMap(json::Writer& w, const VoteValue& v) {
  w.BeginObject();
  for (const auto& [k, n] : v) w.Key(k).Int(n);
  w.EndObject();
}

}  // namespace

Result<NominateValue> ParseNominateValue(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  NominateValue out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Status::Error(json::kErrType, "nominate record is not an object");
  for (const auto& [candidate, m] : v.members()) {
    // The inner map is assigned whole, so a repeated candidate replaces its earlier nominators
    // instead of merging with them.
    QC_ASSIGN_OR_RETURN(out[candidate], IntMap(m, "nominate entry"));
  }
  return out;
}

Result<VoteValue> ParseVoteValue(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  return IntMap(v, "vote record");
}

Result<RevokeValue> ParseRevokeValue(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  RevokeValue out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Status::Error(json::kErrType, "revoke record is not an object");
  for (const auto& [who, list] : v.members()) {
    std::vector<RevokeItem>& items = out[who];
    // Items are appended below, so without the clear a repeated address would join both lists. A
    // later null leaves the address with an empty list.
    items.clear();
    if (list.is_null()) continue;
    if (!list.is_array()) return Status::Error(json::kErrType, "revoke list is not a list");
    for (const json::Value& e : list.elements()) {
      if (!e.is_object()) return Status::Error(json::kErrType, "revoke item is not an object");
      RevokeItem item;
      // A missing or null member keeps the default of RevokeItem; a member of the wrong kind is an
      // error.
      if (const json::Value* t = e.FindFold("RevokeType"); t != nullptr && !t->is_null()) {
        QC_ASSIGN_OR_RETURN(item.revoke_type, t->AsString());
      }
      if (const json::Value* b = e.FindFold("Ballot"); b != nullptr && !b->is_null()) {
        QC_ASSIGN_OR_RETURN(item.ballot, b->AsInt64());
      }
      if (const json::Value* a = e.FindFold("TargetAddress"); a != nullptr && !a->is_null()) {
        QC_ASSIGN_OR_RETURN(item.target_address, a->AsString());
      }
      items.push_back(std::move(item));
    }
  }
  return out;
}

std::string EncodeNominateValue(const NominateValue& v) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [candidate, m] : v) {
    w.Key(candidate);
    WriteIntMap(w, m);
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeVoteValue(const VoteValue& v) {
  json::Writer w;
  WriteIntMap(w, v);
  return w.Take();
}

std::string EncodeRevokeValue(const RevokeValue& v) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [who, items] : v) {
    // An address without items still gets its key, with an empty array.
    w.Key(who).BeginArray();
    for (const RevokeItem& i : items) {
      w.BeginObject()
          .Key("RevokeType")
          .String(i.revoke_type)
          .Key("Ballot")
          .Int(i.ballot)
          .Key("TargetAddress")
          .String(i.target_address)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace qchain::consensus::vdpos
