/*
 * Supplies the bodies declared in the records header: the codec that lets a big integer travel as
 * a JSON number, the parser for amounts given as argument text, and the field tables of the token
 * records. Encode and Decode reach these tables through the JSON library, so the strings here are
 * the member names of stored state and of replies. Renaming or reordering one changes the bytes
 * that are written.
 */
#include "kernel/engines/qovaros/qtoken/records.h"

namespace qchain::json {

void Codec<bigint::BigInt>::Write(Writer& w, const bigint::BigInt& v) { w.Number(v.ToDecimal()); }

Status Codec<bigint::BigInt>::Read(const Value& v, bigint::BigInt* out) {
  if (!v.is_number()) return internal::WrongKind(v, "integer");
  // The parser has checked the number grammar; an integer is the grammar without "." or "e".
  if (v.text().find_first_of(".eE") != std::string::npos) {
    // Refused by spelling, not by value: "1.0" and "1e3" fail although both are whole numbers.
    return Status::Error(kErrNumber, "not an integer: " + v.text());
  }
  auto n = bigint::BigInt::ParseDecimal(v.text());
  if (!n) return Status::Error(kErrNumber, v.text());
  *out = std::move(*n);
  return Status::OK();
}

}  // namespace qchain::json

namespace qchain::qtoken {

// Signs and leading zeros such as "+7" and "007" pass here; JSON numbers come through the same
// parser, but their grammar has already ruled those out.
std::optional<BigInt> ParseArgAmount(std::string_view text) { return BigInt::ParseDecimal(text); }

void Proposal::Json(json::Fields<Proposal>& f) {
  f.Field("topic", &Proposal::topic)
      .Field("id", &Proposal::id)
      .Field("proposer", &Proposal::proposer)
      .Field("data", &Proposal::data)
      .Field("status", &Proposal::status);
}

void GenesisProposal::Json(json::Fields<GenesisProposal>& f) {
  f.Field("proposeMinToken", &GenesisProposal::propose_min_token)
      .Field("proposalEffectiveAmount", &GenesisProposal::proposal_effective_amount)
      .Field("initialData", &GenesisProposal::initial_data);
}

void QToken::Json(json::Fields<QToken>& f) {
  f.Field("name", &QToken::name)
      .Field("totalSupply", &QToken::total_supply)
      .Field("addSupplyEnabled", &QToken::add_supply_enabled)
      .Field("burnEnabled", &QToken::burn_enabled)
      .Field("decimal", &QToken::decimal)
      .Field("initialAllocation", &QToken::initial_allocation)
      .Field("convertibleProportion", &QToken::convertible_proportion)
      .Field("genesisProposal", &QToken::genesis_proposal);
}

void Balance::Json(json::Fields<Balance>& f) {
  f.Field("balanceTotal", &Balance::balance_total).Field("frozen", &Balance::frozen);
}

void CheckVoteResult::Json(json::Fields<CheckVoteResult>& f) {
  f.Field("status", &CheckVoteResult::status, json::kOmitEmpty)
      .Field("agreeCount", &CheckVoteResult::agree_count)
      .Field("opposeCount", &CheckVoteResult::oppose_count)
      .Field("waiveCount", &CheckVoteResult::waive_count);
}

void ProposalResult::Json(json::Fields<ProposalResult>& f) {
  // This member alone starts with a capital, and the spelling is written out exactly as given.
  f.Field("ProposalID", &ProposalResult::proposal_id);
}

}  // namespace qchain::qtoken
