// The election records kept in the world state, and their exact bytes: compact JSON with the
// members of every object keyed by address or candidate in ascending byte order, a revocation
// item's members in the fixed order "RevokeType", "Ballot", "TargetAddress".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::consensus::vdpos {

// candidate → (nominator → amount).
using NominateValue = std::map<std::string, std::map<std::string, int64_t>>;
// voter → total of its votes for one candidate.
using VoteValue = std::map<std::string, int64_t>;

struct RevokeItem {
  std::string revoke_type;  // "nominate" or "vote"
  int64_t ballot = 0;
  std::string target_address;
};
// revoking address → its revocations in the order made.
using RevokeValue = std::map<std::string, std::vector<RevokeItem>>;

inline constexpr char kRevokeNominate[] = "nominate";
inline constexpr char kRevokeVote[] = "vote";

// Decoders accept JSON null as an empty record; a repeated member's last value wins.
Result<NominateValue> ParseNominateValue(std::string_view text);
Result<VoteValue> ParseVoteValue(std::string_view text);
Result<RevokeValue> ParseRevokeValue(std::string_view text);

std::string EncodeNominateValue(const NominateValue& v);
std::string EncodeVoteValue(const VoteValue& v);
std::string EncodeRevokeValue(const RevokeValue& v);

}  // namespace qchain::consensus::vdpos
