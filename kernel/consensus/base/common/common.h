// Records shared by the consensus kinds: the consensus storage of a block, the conversions
// between the ledger and chained-BFT forms of a quorum certificate, the comparison of
// validator lists, the pruning of produced-slot maps and the kernel-method status codes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/consensus/base/driver/chained-bft/storage/quorum_cert.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::consensus::common {

inline constexpr int64_t kMaxMapSize = 1000;
inline constexpr int64_t kStatusOK = 200;
inline constexpr int64_t kStatusBadRequest = 400;
inline constexpr int64_t kStatusErr = 500;

inline constexpr ErrorCode kInvalidJustify{"Justify structure is invalid."};
inline constexpr ErrorCode kErrDecodeParent{"decode parent quorum certificate failed"};

// The consensus storage of one block. Every member is left out of the JSON when empty or 0.
struct ConsensusStorage {
  std::optional<qldgpb::QuorumCert> justify;  // "justify"
  int64_t cur_term = 0;                       // "curTerm"
  int64_t cur_block_num = 0;                  // "curBlockNum"
  int32_t target_bits = 0;                    // "targetBits"
};

// Keys in the order "justify", "curTerm", "curBlockNum", "targetBits".
std::string MarshalConsensusStorage(const ConsensusStorage& s);
// Reads the JSON in any member order.
Result<ConsensusStorage> ParseOldQCStorage(std::string_view storage);

// The justify of a block's storage in chained-BFT form; kInvalidJustify without one.
Result<std::shared_ptr<chainedbft::QuorumCert>> OldQCToNew(std::string_view storage);
// The ledger form; the parent travels encoded in ProposalMsg, Type stays 0.
Result<qldgpb::QuorumCert> NewToOldQC(const chainedbft::QuorumCert& qc);
// The signatures of a block's justify; empty for undecodable storage or no signatures.
std::vector<chainedbft::QuorumCertSign> OldSignToNew(std::string_view storage);
std::vector<qldgpb::SignInfo> NewSignToOld(const std::vector<chainedbft::QuorumCertSign>& signs);

// Same length and equal texts position by position.
bool AddressEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Above kMaxMapSize entries, removes the slots at least kMaxMapSize slots older than the slot
// of `now_ms` (Unix milliseconds) for a block period of `period_ms`.
void CleanProduceMap(std::map<int64_t, bool>* produced, int64_t period_ms, int64_t now_ms);
// The same at the current time.
void CleanProduceMap(std::map<int64_t, bool>* produced, int64_t period_ms);

// The slot whose evaluation last named this node the miner, until a block is begun in it. The
// miner syncs with the validators before its first block of a turn; when that sync brings the
// previous proposer's last blocks, the miner ends the cycle and asks again at the greater
// height. That slot is then evaluated again instead of being lost. Miner task only.
class SlotRetry {
 public:
  // The evaluation of `slot` for `height` named this node the miner.
  void Named(int64_t slot, int64_t height) {
    slot_ = slot;
    height_ = height;
  }
  // A block is begun: its slot is not evaluated again.
  void Begun() { slot_ = kNone; }
  // Whether the evaluated `slot` is evaluated again for a call at `height`; at most once per
  // greater height, as the next evaluation names the slot again.
  bool Again(int64_t slot, int64_t height) {
    if (slot != slot_ || height <= height_) return false;
    slot_ = kNone;
    return true;
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  int64_t slot_ = kNone;
  int64_t height_ = 0;
};

// Ends a follower's wait for the next slot when another validator's proposal for a height it
// lacks arrives: the proposer holds that block from then on, and a follower that waited for
// the next slot to pull it confirmed it most of a slot later than it could. Each proposal
// ends one wait at most, so a block that cannot be pulled yet costs one sync, not a loop.
class ProposalWake {
 public:
  // A proposal of `view` came in (the machine's handler).
  void Proposed(int64_t view) EXCLUDES(mu_);
  // Runs `sleep` with a token that stops when `stop` does or when a proposal of `height` or
  // above comes in; one that came in since the last call ends it at once. Whether such a
  // proposal ended it (or kept it from starting).
  bool Sleep(int64_t height, const std::stop_token& stop,
             const std::function<void(const std::stop_token&)>& sleep) EXCLUDES(mu_);
  // The highest view proposed so far; 0 before any.
  int64_t Highest() const EXCLUDES(mu_);

 private:
  mutable utils::Mutex mu_;
  int64_t highest_ GUARDED_BY(mu_) = 0;
  int64_t view_ GUARDED_BY(mu_) = 0;   // the highest view proposed since the last Sleep
  int64_t height_ GUARDED_BY(mu_) = 0;  // the height the running Sleep waits for
  std::stop_source* waiting_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace qchain::consensus::common
