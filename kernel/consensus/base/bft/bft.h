// The chained-BFT half the scheduled consensus kinds ("qpoa", "vdpos" and their BFT-less forms)
// share: the machine with what it borrows, built from the ledger's trunk when the kind starts,
// the certificate a new block carries, the check of a received block's certificate, and the
// context checks of the kinds' constructors. The kinds keep their schedules and their own texts:
// every log line here carries the kind's prefix ("consensus:qpoa:" and so on).
//
//   ChainedBft bft_;                                        // a member of the kind
//   QC_RETURN_IF_ERROR(bft_.Start(params));                 // in Start, once
//   QC_ASSIGN_OR_RETURN(auto j, bft_.NextJustify(tip, validators));   // ProcessBeforeMiner
//   QC_RETURN_IF_ERROR(bft_.CheckProposal(block, justify, validators));   // CheckMinerMatch
//   bft_.Stop();                                            // in Stop
//
// Start and Stop come from the kind's Start and Stop; the rest from the miner and the block
// checks, which find ready() false until Start has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/consensus/base/driver/chained-bft/smr.h"
#include "kernel/consensus/consensus.h"
#include "lib/utils/status.h"

namespace qchain::consensus::common {

class ChainedBft {
 public:
  struct Params {
    std::string prefix;      // the kind's log prefix, e.g. "consensus:qpoa:"
    std::string new_fn;      // the kind's constructor name in log lines, e.g. "NewQpoaConsensus"
    const ConsensusCtx* ctx = nullptr;  // outlives the machine
    int64_t start_height = 0;
    std::string address;  // this node's proposer address
    std::shared_ptr<chainedbft::ProposerElectionInterface> election;
    std::shared_ptr<logs::Logger> log;  // may be null
    // What Start answers when the certificate tree cannot be rebuilt.
    Status tree_error;
    // Whether a block's storage that cannot be read still hands its (no) votes to the machine
    // when the votes of the last blocks are loaded again.
    bool load_unreadable_votes = false;
    // Told of each new proposal of another validator (its view), on the machine's thread and
    // under its mutex: it must not call back. May be null.
    std::function<void(int64_t view)> on_proposal;
  };

  // The certificate the next block carries: `qc` in the ledger's form, and with `walked_back`
  // the block the tip's uncertified successor replaces (the proposal id of the certificate).
  struct Justify {
    qldgpb::QuorumCert qc;
    bool walked_back = false;
    std::string truncate_target;
  };

  ChainedBft() = default;
  ChainedBft(const ChainedBft&) = delete;
  ChainedBft& operator=(const ChainedBft&) = delete;

  // Builds the machine from the ledger's trunk (the votes of the last three blocks loaded again
  // when the tree was rebuilt past the step's start) and starts it. A context without key,
  // crypto client or ledger answers `not_ready`; a tree that cannot be rebuilt `p.tree_error`.
  Status Start(Params p, ErrorCode not_ready);
  // Stops the machine when it runs.
  void Stop();
  bool ready() const { return ready_.load(); }
  chainedbft::Smr* smr() { return smr_.get(); }

  // The certificate the block after `tip` carries; nothing when the machine holds none yet.
  // Votes for the tip still on their way are waited for up to `wait` before the tip is walked
  // back over; without them in that time, it is, unless `defer` (when given) answers true:
  // then kErrSyncBeforeMining, and the machine is left as it was.
  Result<std::optional<Justify>> NextJustify(const std::shared_ptr<BlockInterface>& tip,
                                             const std::vector<std::string>& validators,
                                             std::chrono::nanoseconds wait = {},
                                             const std::function<bool()>& defer = nullptr);
  // A received block's certificate against the validators of its parent; a failure is logged as
  // "<prefix>CheckMinerMatch: bft IsQuorumCertValidate failed".
  Status CheckProposal(const std::shared_ptr<BlockInterface>& block,
                       const std::shared_ptr<const chainedbft::QuorumCertInterface>& justify,
                       const std::vector<std::string>& validators);

 private:
  Params p_;
  // The machine last, as it borrows the others.
  std::unique_ptr<chainedbft::CBFTCrypto> crypto_;
  std::shared_ptr<chainedbft::QCPendingTree> tree_;
  std::shared_ptr<chainedbft::DefaultPaceMaker> pacemaker_;
  std::shared_ptr<chainedbft::DefaultSaftyRules> rules_;
  std::unique_ptr<chainedbft::Smr> smr_;
  std::atomic<bool> ready_{false};
};

// The checks every scheduled kind's constructor makes of its context and configuration, each
// logged as "<prefix><new_fn>: …" on failure: a logger, a crypto client and address, a ledger,
// and the configured kind name `want_name`. The logger, or null when one failed.
std::shared_ptr<logs::Logger> CheckKindContext(const ConsensusCtx& ctx, const ConsensusConfig& cfg,
                                               const std::string& prefix,
                                               const std::string& new_fn,
                                               const std::string& want_name);

// This node's proposer address: the network's account when it announces one, else the
// address of the node key.
std::string ProposerAddress(const ConsensusCtx& ctx);

}  // namespace qchain::consensus::common
