/*
 * Runs one node's side of a scheduled-proposer consensus, with chained BFT votes on top when
 * enable_bft is set. Start registers the contract methods and brings up BFT; CompeteMaster then
 * waits period by period until the schedule names a proposer, and records the term and miner in
 * election_. If this node is the miner, ProcessBeforeMiner checks the slot again and builds the
 * block's consensus storage. CheckMinerMatch tests a block against the schedule and its justify,
 * and ProcessConfirmBlock hands a block to the BFT state. The schedule takes nanoseconds, while
 * period arithmetic here is in milliseconds.
 */
#include "bcs/consensus/vdpos/vdpos.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "bcs/consensus/vdpos/methods.h"
#include "kernel/consensus/base/common/common.h"
#include "kernel/network/network.h"
#include "lib/json/json.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::vdpos {
namespace {

constexpr int64_t kNsPerMs = 1000000;

}  // namespace

// Writes one JSON object, for example
// {"validators":["A","B"],"miner":"A","curterm":3,"contract":"..."}. A missing list and an empty
// one both come out as "validators":null, so a reader has to accept null in place of an array.
std::string VdposStatus::GetCurrentValidatorsInfo() const {
  auto v = election_->validators();
  json::Writer w;
  w.BeginObject().Key("validators");
  if (!v || v->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : *v) w.String(a);
    w.EndArray();
  }
  w.Key("miner").String(election_->miner());
  w.Key("curterm").Int(election_->cur_term());
  w.Key("contract").String("pls invoke getVdposInfos");
  w.EndObject();
  return w.Take();
}

// log_ is read from the member ctx_, since the parameter ctx has been moved from by then; ctx_
// therefore has to be declared before log_. The body calls PeriodIndex, which needs config_ and so
// can't run before the initialisers.
VdposConsensus::VdposConsensus(ConsensusCtx ctx, VdposConfig config,
                               std::shared_ptr<VdposSchedule> election,
                               std::shared_ptr<VdposStatus> status)
    : ctx_(std::move(ctx)),
      config_(std::move(config)),
      election_(std::move(election)),
      status_(std::move(status)),
      log_(ctx_.GetLog()) {
  // The period in progress at construction never produces a block.
  is_produce_[PeriodIndex(election_->clock().now_ns() / kNsPerMs)] = true;
}

// Offset in ms, within 0..period−1, at which periods begin. With a period of 3000 and a start at
// 10000 ms, 10000 % 3000 + 1 gives 1001.
int64_t VdposConsensus::Phase() const {
  // A proposer's first window opens 1 ms after its boundary, which still belongs to the gap.
  const int64_t first_ms = config_.init_timestamp / kNsPerMs % config_.period + 1;
  // The second reduction brings the edge cases into range: a remainder of 2999 becomes 3000 and
  // wraps to 0, and a negative start such as −1000 gives −999, which becomes 2001.
  return ((first_ms % config_.period) + config_.period) % config_.period;
}

// Numbers the periods, as the key of is_produce_. With a period of 3000 and a phase of 1, 3000 ms
// is still index 0, 3001 ms is index 1, and 0 ms is index −1, where plain division would have
// merged it with index 0.
int64_t VdposConsensus::PeriodIndex(int64_t now_ms) const {
  const int64_t shifted = now_ms - Phase();
  // Floor division: an instant before the epoch's first period still has its own index.
  return shifted / config_.period - (shifted % config_.period < 0 ? 1 : 0);
}

VdposConsensus::~VdposConsensus() { stop_.request_stop(); }

// Tests a schedule position before it is used as an index. A gap has a negative block_pos and
// fails here. Callers in this file pass proposer_num as the list size, so they still have to
// compare p.pos with the length of the real proposer list, which can be shorter.
bool VdposConsensus::InWindow(const SchedulePos& p, size_t list) const {
  return p.block_pos >= 0 && p.block_pos < config_.block_num && p.pos >= 0 &&
         p.pos < config_.proposer_num && p.pos < static_cast<int64_t>(list);
}

// The any holds a common::ConsensusStorage by value, so a caller must cast to exactly that type.
// Unreadable or unparsable storage returns its error instead.
Result<std::any> VdposConsensus::ParseConsensusStorage(
    const std::shared_ptr<BlockInterface>& block) {
  QC_ASSIGN_OR_RETURN(std::string storage, block->GetConsensusStorage());
  QC_ASSIGN_OR_RETURN(common::ConsensusStorage s, common::ParseOldQCStorage(storage));
  return std::any(std::move(s));
}

// Storage that can't be read gives an empty list, not an error.
std::vector<chainedbft::QuorumCertSign> VdposConsensus::GetJustifySigns(
    const BlockInterface& block) const {
  auto storage = block.GetConsensusStorage();
  if (!storage.ok()) return {};
  return common::OldSignToNew(*storage);
}

// Can be called again on a running instance: BFT is skipped once it is ready, and a failed BFT
// start returns its error with the contract methods already registered.
Status VdposConsensus::Start() {
  if (ctx_.contract != nullptr) {
    auto& reg = ctx_.contract->GetKernRegistry();
    for (auto& [name, method] : KernelMethods(election_)) {
      // Removing the name first lets this instance's method, bound to its own election_, replace
      // one that an earlier instance left under the same name.
      reg.UnregisterKernMethod(election_->bind_contract_bucket(), name);
      reg.RegisterKernMethod(election_->bind_contract_bucket(), name, std::move(method));
    }
  }
  if (config_.enable_bft && !bft_.ready()) {
    common::ChainedBft::Params p;
    p.prefix = "consensus:vdpos:";
    p.new_fn = "NewVdposConsensus";
    p.ctx = &ctx_;
    p.start_height = status_->GetConsensusBeginInfo();
    p.address = election_->address();
    p.election = election_;
    p.log = log_;
    p.tree_error = Status::Coded(kErrBftNotReady, "init bft init qcTree error");
    p.load_unreadable_votes = true;
    // Links the BFT side to CompeteMaster: the view of an incoming proposal goes to wake_, on
    // which CompeteMaster sleeps for its height, so the wait can end before the period does. The
    // callback holds this, so the object must outlive its use by bft_.
    p.on_proposal = [this](int64_t view) { wake_.Proposed(view); };
    if (Status st = bft_.Start(std::move(p), kErrBftNotReady); !st.ok()) {
      if (log_) log_->Warn("vdposConsensus start init bft error", "err", st.message());
      return st;
    }
  }
  return Status::OK();
}

// The stop request goes first, so that a CompeteMaster in its wait can return before the contract
// methods and BFT are taken down.
Status VdposConsensus::Stop() {
  stop_.request_stop();
  if (ctx_.contract != nullptr) {
    auto& reg = ctx_.contract->GetKernRegistry();
    for (const auto& [name, method] : KernelMethods(election_)) {
      reg.UnregisterKernMethod(election_->bind_contract_bucket(), name);
    }
  }
  bft_.Stop();
  return Status::OK();
}

// True when there is no tip, when the tip is the block at height 0, or when another node made the
// tip. A node that made the tip itself has nothing to fetch before its next block.
bool VdposConsensus::needSync() {
  std::shared_ptr<BlockInterface> tip = ctx_.ledger->GetTipBlock();
  if (!tip || tip->GetHeight() == 0) return true;
  return tip->GetProposer() != election_->address();
}

// Loops until a period yields a decision. A period in a gap gives none, so the loop goes on to the
// next; a stop request seen while waiting returns a default result. The caller's height stays
// fixed throughout and ties the wait and the retry to one block.
Result<MasterResult> VdposConsensus::CompeteMaster(int64_t height) {
  const int64_t period = config_.period;
  const VdposClock& clock = election_->clock();
  const std::stop_token stop = stop_.get_token();
  while (true) {
    const int64_t now = clock.now_ns() / kNsPerMs;
    const int64_t index = PeriodIndex(now);
    // An index already in the map has had its decision, so the loop sleeps instead of deciding
    // again, unless retry_ grants another try for this period and height.
    if (is_produce_.contains(index) && !retry_.Again(index, height)) {
      if (stop.stop_requested()) return MasterResult{};
      // Sleeps for what is left of the period, at most one second at a time. With a period of 3000
      // and a phase of 1, at 4001 ms the index is 1, 1000 ms of it have passed and 2000 remain, so
      // the sleep is 1000 and the loop comes round again.
      const int64_t ms = std::min<int64_t>(period - (now - Phase() - index * period), 1000);
      // Another proposer's proposal of this height: its block is pulled now, not after the
      // next period's decision. The period is not evaluated for it.
      const bool proposed =
          wake_.Sleep(height, stop, [&](const std::stop_token& t) { clock.sleep_ms(ms, t); });
      // The time is passed less Phase(), because the map's keys count periods from the phase and
      // not from zero.
      common::CleanProduceMap(&is_produce_, period, clock.now_ns() / kNsPerMs - Phase());
      if (proposed) return MasterResult{false, false};
      continue;
    }
    // Marked before the schedule is asked, so a period that falls in a gap also counts as done and
    // the next pass sleeps rather than spins.
    is_produce_[index] = true;
    const SchedulePos p = election_->minerScheduling(clock.now_ns());
    if (!InWindow(p, static_cast<size_t>(config_.proposer_num))) {
      if (log_) {
        log_->Debug("consensus:vdpos:CompeteMaster: minerScheduling err", "term", p.term, "pos",
                    p.pos, "blockPos", p.block_pos);
      }
      continue;
    }
    std::shared_ptr<BlockInterface> tip = ctx_.ledger->GetTipBlock();
    const int64_t tip_height = tip ? tip->GetHeight() : 0;
    // The proposer list is refreshed when the schedule has moved to a later term than the one
    // recorded. A failed refresh isn't fatal: the miner is then picked from whatever list
    // validators() gives.
    if (election_->cur_term() < p.term) (void)election_->UpdateProposers(tip_height);
    auto vals = election_->validators();
    // A list shorter than the position names no proposer: not this node's turn.
    const std::string miner =
        p.pos < static_cast<int64_t>(vals->size()) ? (*vals)[static_cast<size_t>(p.pos)] : "";
    // Recorded on every node, master or not. ProcessBeforeMiner later compares cur_term() with the
    // term of its own timestamp, so this has to come before it.
    election_->SetCurrent(p.term, miner);
    const bool master = !miner.empty() && miner == election_->address();
    if (log_) {
      log_->Debug("consensus:vdpos:CompeteMaster", "term", p.term, "pos", p.pos, "blockPos",
                  p.block_pos, "master", master, "height", tip_height);
    }
    if (master) {
      // Notes that this node was named for the period and height; ProcessBeforeMiner answers with
      // retry_.Begun() once mining really starts.
      retry_.Named(index, height);
      return MasterResult{true, needSync()};
    }
    return MasterResult{false, false};
  }
}

// Checks run from cheap to costly: timestamp, schedule window, proposer, then the justify against
// the parent's proposers. A false result is never returned; a refusal comes back as an error
// status.
Result<bool> VdposConsensus::CheckMinerMatch(const qcontext::QContext& ctx,
                                             const std::shared_ptr<BlockInterface>& block) {
  auto log = ctx.GetLog();
  const std::string logid = log ? log->GetLogId() : "";
  auto storage_r = block->GetConsensusStorage();
  if (!storage_r.ok()) {
    if (log_) {
      log_->Warn("consensus:vdpos:CheckMinerMatch: GetConsensusStorage error", "err",
                 storage_r.status());
    }
    return storage_r.status();
  }
  const std::string& storage = *storage_r;
  if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("consensus:vdpos:CheckMinerMatch", "blockid", utils::HexEncode(block->GetBlockid()),
                "height", block->GetHeight());
  }
  // No proposer claims a future slot by its own timestamp.
  int64_t ahead;
  // At most one period ahead of the local clock is accepted: with now at 10000 ms and a period of
  // 3000, a block at 13000 passes and one at 13001 is refused. If the sum overflows, the block is
  // refused too.
  if (__builtin_add_overflow(election_->clock().now_ns() / kNsPerMs, config_.period, &ahead) ||
      block->GetTimestamp() / kNsPerMs > ahead) {
    if (log_) {
      log_->Error("consensus:vdpos:CheckMinerMatch: block from the future", "logid", logid,
                  "blockId", utils::HexEncode(block->GetBlockid()));
    }
    return kErrFutureBlock;
  }
  const SchedulePos p = election_->minerScheduling(block->GetTimestamp());
  if (!InWindow(p, static_cast<size_t>(config_.proposer_num))) {
    if (log_) log_->Warn("consensus:vdpos:CheckMinerMatch: minerScheduling overflow.");
    return kErrValueNotFound;
  }
  // The list is worked out from the block's own height, timestamp and storage, not from
  // validators(), because a block may belong to a different term than the current one.
  auto want = election_->CalOldProposers(block->GetHeight(), block->GetTimestamp(), storage);
  if (!want.ok()) {
    if (log_) {
      log_->Error("consensus:vdpos:CheckMinerMatch: CalculateProposers error", "err",
                  want.status());
    }
    return want.status();
  }
  const bool listed = p.pos < static_cast<int64_t>(want->size());
  if (!listed || (*want)[static_cast<size_t>(p.pos)] != block->GetProposer()) {
    if (log_) {
      log_->Error("consensus:vdpos:CheckMinerMatch: invalid proposer", "want",
                  listed ? (*want)[static_cast<size_t>(p.pos)] : std::string(), "have",
                  block->GetProposer(), "wantProposers", static_cast<int64_t>(want->size()), "pos",
                  p.pos);
    }
    return kErrInvalidProposer;
  }
  // Blocks up to and including the start height are accepted on schedule alone, as their storage
  // isn't expected to carry a justify.
  if (!config_.enable_bft || block->GetHeight() <= status_->GetConsensusBeginInfo()) return true;
  if (!bft_.ready()) return kErrBftNotReady;
  auto justify = common::OldQCToNew(storage);
  if (!justify.ok()) {
    if (log_) {
      log_->Warn("consensus:vdpos:CheckMinerMatch: OldQCToNew error.", "logid", logid, "err",
                 justify.status(), "blockId", utils::HexEncode(block->GetBlockid()));
    }
    return justify.status();
  }
  auto pre = ctx_.ledger->QueryBlockHeader(block->GetPreHash());
  if (!pre.ok() || !*pre) {
    if (log_) {
      log_->Error("consensus:vdpos:CheckMinerMatch: election error", "blockId",
                  utils::HexEncode(block->GetPreHash()));
    }
    return kErrNoPreBlock;
  }
  auto pre_storage = (*pre)->GetConsensusStorage();
  // The justify is checked against the proposers of the parent block, which can differ from this
  // block's when a term ends between the two. A failure to read the parent's storage is carried on
  // as the error of this result.
  auto pre_vals = pre_storage.ok() ? election_->CalOldProposers(
                                         (*pre)->GetHeight(), (*pre)->GetTimestamp(), *pre_storage)
                                   : Result<std::vector<std::string>>(pre_storage.status());
  if (!pre_vals.ok()) {
    if (log_) {
      log_->Error("consensus:vdpos:CheckMinerMatch: election error", "blockId",
                  utils::HexEncode((*pre)->GetBlockid()), "err", pre_vals.status());
    }
    return pre_vals.status();
  }
  QC_RETURN_IF_ERROR(bft_.CheckProposal(block, *justify, *pre_vals));
  return true;
}

// Checks the slot again for the block's actual timestamp, since time has passed since
// CompeteMaster chose this node. A changed term, a gap or another proposer's position ends in
// kErrTimeoutBlock.
Result<BeforeMinerResult> VdposConsensus::ProcessBeforeMiner(int64_t, int64_t timestamp) {
  retry_.Begun();
  const SchedulePos p = election_->minerScheduling(timestamp);
  const int64_t cur_term = election_->cur_term();
  if (!InWindow(p, static_cast<size_t>(config_.proposer_num)) || p.term != cur_term) {
    if (log_) {
      log_->Warn("consensus:vdpos:ProcessBeforeMiner: timeoutBlockErr", "term", p.term, "curTerm",
                 cur_term, "blockPos", p.block_pos, "blockNum", config_.block_num, "pos", p.pos,
                 "proposerNum", config_.proposer_num);
    }
    return kErrTimeoutBlock;
  }
  auto vals = election_->validators();
  if (p.pos >= static_cast<int64_t>(vals->size()) ||
      (*vals)[static_cast<size_t>(p.pos)] != election_->address()) {
    return kErrTimeoutBlock;
  }
  common::ConsensusStorage s;
  s.cur_term = p.term;
  s.cur_block_num = p.block_pos;
  // Without BFT the storage carries just the term and the block position, and no votes are waited
  // for.
  if (!config_.enable_bft) {
    BeforeMinerResult out;
    out.storage = common::MarshalConsensusStorage(s);
    return out;
  }
  if (!bft_.ready()) return kErrBftNotReady;
  std::shared_ptr<BlockInterface> tip = ctx_.ledger->GetTipBlock();
  if (!tip) return kErrBftNotReady;
  // The tip's votes follow a large block by its transfer and play: they are waited for until
  // near the end of the new block's window. Voters send them to the proposer of the window in
  // progress too (GetVoteLeaders), so a proposal that reaches them late still finds its leader.
  int64_t deadline_ms;
  // If the window ends at 12000 ms, the period is 3000 and VoteWaitMs gives 2000, the deadline is
  // 12000 − 1000 = 11000. On overflow the deadline becomes 0, which with a present-day clock means
  // no wait.
  if (__builtin_sub_overflow(election_->WindowEndMs(timestamp),
                             config_.period - VoteWaitMs(config_.period), &deadline_ms)) {
    deadline_ms = 0;
  }
  // Clamped at zero, so a late call still asks for the justify but without waiting.
  const int64_t wait_ms =
      std::max<int64_t>(0, deadline_ms - election_->clock().now_ns() / kNsPerMs);
  QC_ASSIGN_OR_RETURN(auto j,
                      bft_.NextJustify(tip, *vals, std::chrono::milliseconds(wait_ms)));
  // No justify and no error gives an empty result, with neither storage nor a truncate target.
  if (!j) return BeforeMinerResult{};
  s.justify = std::move(j->qc);
  BeforeMinerResult out;
  // The target is set when the justify is for an ancestor rather than the tip. Heights past 31
  // bits wrap: 2147483648 is stored as −2147483648, and 4294967297 as 1.
  if (j->walked_back) {
    // The low 32 bits of the tip height, read as signed.
    s.target_bits = static_cast<int32_t>(static_cast<uint32_t>(tip->GetHeight()));
    out.truncate_target = std::move(j->truncate_target);
  }
  out.storage = common::MarshalConsensusStorage(s);
  return out;
}

Status VdposConsensus::ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) {
  if (!config_.enable_bft) return Status::OK();
  if (!bft_.ready()) return kErrBftNotReady;
  const int64_t start = status_->GetConsensusBeginInfo();
  auto storage = block->GetConsensusStorage();
  // The block at the start height may lack consensus storage; at other heights unreadable storage
  // is an error.
  if (!storage.ok() && block->GetHeight() != start) {
    if (log_) {
      log_->Warn("consensus:vdpos:ProcessConfirmBlock: parse storage error", "err",
                 storage.status(), "blockId", utils::HexEncode(block->GetBlockid()));
    }
    return storage.status();
  }
  // Stays null for blocks up to the start height, and KeepUpWithBlock is then called without a
  // justify.
  std::shared_ptr<const chainedbft::QuorumCertInterface> justify;
  if (storage.ok() && block->GetHeight() > start) {
    auto qc = common::OldQCToNew(*storage);
    if (!qc.ok()) {
      if (log_) {
        log_->Error("consensus:vdpos:ProcessConfirmBlock: OldQCToNew error", "err", qc.status(),
                    "blockId", utils::HexEncode(block->GetBlockid()));
      }
      return qc.status();
    }
    justify = *qc;
  }
  const SchedulePos p = election_->minerScheduling(block->GetTimestamp());
  auto vals = election_->validators();
  if (!InWindow(p, static_cast<size_t>(config_.proposer_num))) {
    if (log_) log_->Debug("consensus:vdpos:ProcessConfirmBlock: minerScheduling overflow.");
    return kErrSchedule;
  }
  // Filled when this node both made the block and holds its position in the current list; it then
  // names the validators for the next height. Otherwise, or if height + 1 would overflow, it is
  // passed on empty.
  std::vector<std::string> next;
  const std::string& self = election_->address();
  if (p.pos < static_cast<int64_t>(vals->size()) && (*vals)[static_cast<size_t>(p.pos)] == self &&
      block->GetProposer() == self) {
    int64_t h;
    if (!__builtin_add_overflow(block->GetHeight(), 1, &h)) next = election_->GetValidators(h);
  }
  if (Status st = bft_.smr()->KeepUpWithBlock(block, justify, next); !st.ok()) {
    if (log_) log_->Warn("consensus:vdpos:ProcessConfirmBlock: update smr error.", "error", st);
    return st;
  }
  return Status::OK();
}

// Returns null, after logging, if the configuration can't be parsed or the schedule can't be
// built, and null as well when the context check yields no logger. The clock is a parameter so
// that a caller can supply its own time and sleep.
std::shared_ptr<ConsensusImplInterface> NewVdposConsensusWithClock(ConsensusCtx ctx,
                                                                   ConsensusConfig cfg,
                                                                   VdposClock clock) {
  std::shared_ptr<logs::Logger> log =
      common::CheckKindContext(ctx, cfg, "consensus:vdpos:", "NewVdposConsensus", kVdposName);
  if (!log) return nullptr;
  auto parsed = BuildConfigs(cfg.config);
  if (!parsed.ok()) {
    log->Error("consensus:vdpos:NewVdposConsensus: vdpos struct unmarshal error", "error",
               parsed.status());
    return nullptr;
  }
  auto schedule = VdposSchedule::New(*parsed, log, ctx.ledger, cfg.start_height, std::move(clock));
  if (!schedule.ok()) {
    log->Error("consensus:vdpos:NewVdposConsensus: new schedule err.", "error", schedule.status());
    return nullptr;
  }
  (*schedule)->SetAddress(common::ProposerAddress(ctx));
  auto status = std::make_shared<VdposStatus>((*schedule)->consensus_name(), parsed->version,
                                              cfg.start_height, cfg.index, *schedule);
  // ctx and parsed are moved from here, so the proposer address and the version have to be read
  // before this line. The status and the consensus share one schedule, which is how the status
  // sees the current term and miner.
  auto out = std::make_shared<VdposConsensus>(std::move(ctx), std::move(parsed).value(), *schedule,
                                              std::move(status));
  log->Debug("consensus:vdpos:NewVdposConsensus: create a vdpos instance successfully!");
  return out;
}

std::shared_ptr<ConsensusImplInterface> NewVdposConsensus(ConsensusCtx ctx, ConsensusConfig cfg) {
  return NewVdposConsensusWithClock(std::move(ctx), std::move(cfg), SystemVdposClock());
}

// Repeated or concurrent calls register the kind once; a caller that arrives during the first call
// waits for it to finish.
void RegisterKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register(kVdposName, &NewVdposConsensus); });
}

}  // namespace qchain::consensus::vdpos
