// The token contract's records and their JSON forms, and the three forms of its amounts.
//
// Amounts are signed integers of any size: argument text ("+7", "-3", "007"), stored text
// (canonical decimal) and, inside records, bare JSON integers; an absent amount is null.
// Records are written with their members in declared order, maps in ascending byte order of
// their keys, no white space and "<", ">", "&" escaped; they are read with member names
// matched without regard to case (an exact match first), unknown members ignored and
// fractions or exponents refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bigint/bigint.h"
#include "lib/json/record.h"
#include "lib/utils/status.h"

namespace qchain::json {

// A big integer as a bare JSON integer: no quotes, no fraction, no exponent.
template <>
struct Codec<bigint::BigInt> {
  static void Write(Writer& w, const bigint::BigInt& v);
  static Status Read(const Value& v, bigint::BigInt* out);
  static bool IsEmpty(const bigint::BigInt& v) { return v.IsZero(); }
};

}  // namespace qchain::json

namespace qchain::qtoken {

using bigint::BigInt;
// An amount that a record may lack.
using Amount = std::optional<BigInt>;

// The argument form: an optional sign, then one or more decimal digits, nothing else.
std::optional<BigInt> ParseArgAmount(std::string_view text);
// The stored form: canonical decimal, "-" before a negative number.
inline std::string Stored(const BigInt& v) { return v.ToDecimal(); }

// One proposal of a topic; also the initial data of a topic.
struct Proposal {
  std::string topic;
  Amount id;
  std::string proposer;
  std::string data;
  int64_t status = 0;
  static void Json(json::Fields<Proposal>& f);
};

struct GenesisProposal {
  Amount propose_min_token;
  Amount proposal_effective_amount;
  std::vector<Proposal> initial_data;
  static void Json(json::Fields<GenesisProposal>& f);
};

// The token record stored under "TOKEN_" + name.
struct QToken {
  std::string name;
  Amount total_supply;
  bool add_supply_enabled = false;
  bool burn_enabled = false;
  uint64_t decimal = 0;
  std::map<std::string, Amount> initial_allocation;
  Amount convertible_proportion;
  std::optional<GenesisProposal> genesis_proposal;
  static void Json(json::Fields<QToken>& f);
};

// The body of BalanceOf.
struct Balance {
  Amount balance_total;
  Amount frozen;
  static void Json(json::Fields<Balance>& f);
};

// The body of CheckVote and QueryProposalVotes ("status" left out when 0).
struct CheckVoteResult {
  int64_t status = 0;
  Amount agree_count;
  Amount oppose_count;
  Amount waive_count;
  static void Json(json::Fields<CheckVoteResult>& f);
};

// The body of Propose.
struct ProposalResult {
  Amount proposal_id;
  static void Json(json::Fields<ProposalResult>& f);
};

// Spender address to allowance, of one owner.
using AllowanceTable = std::map<std::string, Amount>;
// Proposal number to the locked amount in stored form (a JSON string).
using ProposerLock = std::map<std::string, std::string>;
// Topic to (proposal number to the voted amount); a topic may map to null.
using VoterLocks = std::map<std::string, std::optional<std::map<std::string, Amount>>>;
// Address to administrator flag.
using AdminTable = std::map<std::string, bool>;

// The JSON text of a record; a map with no entries as {}.
template <typename T>
Result<std::string> Encode(const T& v) {
  json::Writer w;
  json::WriteTo(w, v, json::kEmptyArray);
  if (!w.status().ok()) return w.status();
  return w.Take();
}

template <typename T>
Status Decode(std::string_view text, T* out) {
  return json::Unmarshal(text, out);
}

}  // namespace qchain::qtoken
