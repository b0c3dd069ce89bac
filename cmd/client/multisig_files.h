// The files the multisig commands exchange, as records: the side file of the "multi" form and
// the records each party publishes. Every field of these files comes from another party: the
// decoders refuse what does not fit and never read past a list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::client {

// The side file "<tx>.ext": the shared key C and the party keys (JSON texts), in party order.
struct MultisigData {
  std::string c;
  std::vector<std::string> pub_keys;
  bool operator==(const MultisigData&) const = default;
};

// Compact JSON {"C","PubKeys"}, bytes in padded standard Base64.
std::string EncodeMultisigData(const MultisigData& d);
// Keys match without regard to case; keys the record lacks are ignored.
Result<MultisigData> DecodeMultisigData(std::string_view text);

// One party's published record: {"Ri","Index"} after the first round, {"Si","Index","R"} after
// the second.
struct PartyRecord {
  std::string value;  // Ri or Si
  int64_t index = -1;
  std::string r;
  bool operator==(const PartyRecord&) const = default;
};

std::string EncodePartyRecord(const PartyRecord& p, const char* value_key);
Result<PartyRecord> DecodePartyRecord(std::string_view text, const char* value_key);

// The records by party index, for `n` parties: every index in [0, n) exactly once.
Result<std::vector<PartyRecord>> SlotsByIndex(std::vector<PartyRecord> records, size_t n);

// A list argument split at every comma; blanks stay part of the names.
std::vector<std::string> SplitComma(const std::string& s);

}  // namespace qchain::client
