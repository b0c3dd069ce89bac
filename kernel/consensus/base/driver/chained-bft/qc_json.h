// The JSON forms in which chained-BFT certificates travel inside proposals and votes: keys in
// the order and spelling of the records, byte strings as padded standard Base64, absent
// records, lists and byte strings as null. Reading matches keys without regard to letter case
// and ignores keys it does not know.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/consensus/base/driver/chained-bft/storage/quorum_cert.h"
#include "lib/utils/status.h"

namespace qchain::consensus::chainedbft {

inline constexpr ErrorCode kErrQCJson{"invalid quorum certificate json"};

std::string MarshalVoteInfo(const VoteInfo& v);
std::string MarshalLedgerCommitInfo(const std::optional<LedgerCommitInfo>& c);
std::string MarshalQC(const QuorumCertInterface& qc, const std::optional<LedgerCommitInfo>& c);
std::string MarshalQC(const QuorumCert& qc);

// A null text gives no record (nullopt), which the callers refuse where one is required.
Result<std::optional<VoteInfo>> UnmarshalVoteInfo(std::string_view text);
Result<std::optional<LedgerCommitInfo>> UnmarshalLedgerCommitInfo(std::string_view text);
// kErrQCJson for a certificate without vote information.
Result<std::shared_ptr<QuorumCert>> UnmarshalQC(std::string_view text);

}  // namespace qchain::consensus::chainedbft
