/*
 * Runs a validator schedule over fixed time slots. The miner task asks CompeteMaster whether this
 * node leads the current slot, then takes the data to put in the block from ProcessBeforeMiner and
 * reports the finished block to ProcessConfirmBlock, while CheckMinerMatch judges received blocks
 * against the same schedule. The schedule object is shared by the consensus, its status and the
 * kernel contract methods, so a validator change made through one is seen by the others. Start
 * must succeed before certificates are handled: with BFT enabled, the block calls return
 * kErrBftNotReady until the state machine is up. Time comes in through a clock object, and block
 * timestamps in nanoseconds are divided down to its milliseconds.
 */
#include "bcs/consensus/qpoa/qpoa.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "kernel/consensus/base/common/common.h"
#include "lib/json/json.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::qpoa {
namespace {

// A missing or null key reads as 0 instead of failing here. For period and block_num the
// positivity checks in ParseQpoaConfig then refuse that 0, so leaving either out is still an
// error.
Result<int64_t> JsonInt(const json::Value& obj, const char* key) {
  const json::Value* v = obj.FindFold(key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  return v->AsInt64();
}

}  // namespace

// Leaves `version` at 0; NewQpoaConsensusWithClock parses it separately and fills it in. An empty
// init_proposer also passes here and is refused there.
Result<QpoaConfig> ParseQpoaConfig(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error(kErrQpoaConfig, "not an object");
  QpoaConfig c;
  QC_ASSIGN_OR_RETURN(c.block_num, JsonInt(v, "block_num"));
  QC_ASSIGN_OR_RETURN(c.period, JsonInt(v, "period"));
  if (const json::Value* p = v.FindFold("init_proposer"); p != nullptr && !p->is_null()) {
    // UnmarshalProposerInfo takes JSON text, so the parsed subtree is encoded again for it.
    QC_ASSIGN_OR_RETURN(c.init_proposer, UnmarshalProposerInfo(json::Encode(*p)));
  }
  // The presence of an object is what turns BFT on; its contents are not read here, so
  // "bft_config": {} is enough. Null counts as absent.
  const json::Value* bft = v.FindFold("bft_config");
  if (bft != nullptr && !bft->is_null()) {
    if (!bft->is_object()) return Status::Error(kErrQpoaConfig, "bft_config is not an object");
    c.enable_bft = true;
  }
  // The slot arithmetic divides by these: refused here rather than met at a division.
  if (c.period <= 0) return Status::Error(kErrQpoaConfig, "period must be positive");
  if (c.block_num <= 0) return Status::Error(kErrQpoaConfig, "block_num must be positive");
  // The number of validators is a factor of the cycle, so an empty list has nothing to check.
  if (!c.init_proposer.empty() &&
      !CycleFits(static_cast<int64_t>(c.init_proposer.size()), c.period, c.block_num)) {
    return Status::Error(kErrQpoaConfig, "a cycle of the schedule overflows");
  }
  return c;
}

// Slots are counted from the Unix epoch on the system clock, so nodes agree on the current slot
// only as far as their wall clocks agree.
QpoaClock SystemQpoaClock() {
  QpoaClock c;
  c.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.sleep_ms = [](int64_t ms, const std::stop_token& stop) {
    (void)utils::SleepUnlessStopped(std::chrono::milliseconds(ms), stop);
  };
  return c;
}

// The term follows from the time and the size of the current validator set, not from the chain, so
// it advances even when no block is made. A set that is not there counts as 0 validators.
int64_t QpoaStatus::GetCurrentTerm() const {
  auto v = election_->validators();
  const auto& cfg = election_->config();
  return Term(clock_.now_ms(), static_cast<int64_t>(v ? v->size() : 0), cfg.period, cfg.block_num);
}

// Gives, for example, {"validators":["A","B"],"miner":"A"}, with null in place of an empty or
// absent list. The miner is the one CompeteMaster last recorded with SetMiner, which can lag
// behind the current slot.
std::string QpoaStatus::GetCurrentValidatorsInfo() const {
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
  w.EndObject();
  return w.Take();
}

QpoaConsensus::QpoaConsensus(ConsensusCtx ctx, QpoaConfig config,
                             std::shared_ptr<QpoaSchedule> election,
                             std::shared_ptr<QpoaStatus> status, QpoaClock clock)
    : ctx_(std::move(ctx)),
      config_(std::move(config)),
      election_(std::move(election)),
      status_(std::move(status)),
      clock_(std::move(clock)),
      log_(ctx_.GetLog()) {
  // Marks the slot in progress as already evaluated, so a node created in the middle of a slot
  // waits for the next one. With a period of 3000 and a time of 10000 ms, slot 3 is marked and
  // slot 4, from 12000 ms, is the first to be evaluated.
  is_produce_[clock_.now_ms() / config_.period] = true;
}

QpoaConsensus::~QpoaConsensus() { stop_.request_stop(); }

// The returned any holds a common::ConsensusStorage by value, and a caller must cast to exactly
// that type.
Result<std::any> QpoaConsensus::ParseConsensusStorage(
    const std::shared_ptr<BlockInterface>& block) {
  QC_ASSIGN_OR_RETURN(std::string storage, block->GetConsensusStorage());
  QC_ASSIGN_OR_RETURN(common::ConsensusStorage s, common::ParseOldQCStorage(storage));
  return std::any(std::move(s));
}

Status QpoaConsensus::Start() {
  if (ctx_.contract != nullptr) {
    auto& reg = ctx_.contract->GetKernRegistry();
    // The registry may keep the handlers longer than this object lives. A weak pointer keeps them
    // from holding the schedule alive, and once it is gone they answer kNotValidContract.
    std::weak_ptr<QpoaSchedule> weak = election_;
    // Removing the method first lets this instance's handler replace one left under the same
    // bucket by an earlier Start or an earlier instance.
    reg.UnregisterKernMethod(election_->bucket(), "editValidates");
    reg.RegisterKernMethod(election_->bucket(), "editValidates",
                           [weak](contract::KContext& k) -> Result<contract::Response> {
                             auto s = weak.lock();
                             if (!s) return kNotValidContract;
                             return s->MethodEditValidates(k);
                           });
    reg.UnregisterKernMethod(election_->bucket(), "getValidates");
    reg.RegisterKernMethod(election_->bucket(), "getValidates",
                           [weak](contract::KContext& k) -> Result<contract::Response> {
                             auto s = weak.lock();
                             if (!s) return kNotValidContract;
                             return s->MethodGetValidates(k);
                           });
  }
  // A repeated Start skips the setup when the state machine is already running.
  if (config_.enable_bft && !bft_.ready()) {
    common::ChainedBft::Params p;
    p.prefix = "consensus:qpoa:";
    p.new_fn = "NewQpoaConsensus";
    // Points into this object, so ctx_ has to outlive bft_; the declaration order of the members
    // ensures that.
    p.ctx = &ctx_;
    p.start_height = status_->GetConsensusBeginInfo();
    p.address = election_->config().address;
    p.election = election_;
    p.log = log_;
    p.tree_error = kErrBftNotReady;
    p.on_proposal = [this](int64_t view) { wake_.Proposed(view); };
    if (Status st = bft_.Start(std::move(p), kErrBftNotReady); !st.ok()) {
      if (log_) log_->Warn("qpoaConsensus start init bft error", "err", st.message());
      return st;
    }
  }
  return Status::OK();
}

// The stop source is never renewed, not even by Start: after Stop, CompeteMaster returns a default
// result as soon as it would have to wait. The stop is requested first, so a sleeping miner task
// wakes before the state machine is shut down.
Status QpoaConsensus::Stop() {
  stop_.request_stop();
  if (ctx_.contract != nullptr) {
    auto& reg = ctx_.contract->GetKernRegistry();
    reg.UnregisterKernMethod(election_->bucket(), "editValidates");
    reg.UnregisterKernMethod(election_->bucket(), "getValidates");
  }
  bft_.Stop();
  return Status::OK();
}

// Evaluates a slot once and sleeps through the rest of it, unless retry_ allows another go for the
// same slot and height. Returns whether this node leads and, if so, whether it should sync first.
Result<MasterResult> QpoaConsensus::CompeteMaster(int64_t height) {
  const int64_t period = config_.period;
  const std::stop_token stop = stop_.get_token();
  while (true) {
    int64_t now = clock_.now_ms();
    const int64_t slot = now / period;
    if (is_produce_.contains(slot) && !retry_.Again(slot, height)) {
      if (stop.stop_requested()) return MasterResult{};
      const int64_t offset = now - slot * period;
      // Sleeps to the end of the slot but at most one second at a time, so the clock is read again
      // regularly. With a period of 3000 and a time of 10000, the offset is 1000 and 2000 ms
      // remain, so it sleeps 1000 and looks again.
      const int64_t ms = std::min<int64_t>(period - offset, 1000);
      // Another validator's proposal of a height the ledger lacks (the syncs before this call
      // may have brought blocks above `height - 1`): its block is pulled now, not at the next
      // slot. The slot is not evaluated for it.
      std::shared_ptr<BlockInterface> held = ctx_.ledger->GetTipBlock();
      // The lowest height the ledger still needs: with `height` 8 and a tip already at 9, only a
      // proposal of 10 or more is news. The INT64_MAX test keeps the addition from overflowing.
      int64_t lacking = height;
      if (held && held->GetHeight() < INT64_MAX) lacking = std::max(height, held->GetHeight() + 1);
      const bool proposed = wake_.Sleep(
          lacking, stop, [&](const std::stop_token& t) { clock_.sleep_ms(ms, t); });
      // Drops entries of old slots, as the map would otherwise gain one per slot for as long as
      // the node runs.
      common::CleanProduceMap(&is_produce_, period, clock_.now_ms());
      if (proposed) return MasterResult{false, false};
      continue;
    }
    // Set before the evaluation, so that the `continue` on a failed slot lookup below leads to a
    // sleep and not to a busy loop.
    is_produce_[slot] = true;
    std::shared_ptr<BlockInterface> tip = ctx_.ledger->GetTipBlock();
    const int64_t tip_height = tip ? tip->GetHeight() : 0;
    // Must come before the validators are read below, so that the leader is picked from the set
    // that applies at the current tip.
    if (election_->UpdateValidator(tip_height) && log_) {
      log_->Debug("consensus:qpoa:CompeteMaster: change validators", "valisators",
                  static_cast<int64_t>(election_->validators()->size()));
    }
    // Read again because the ledger and validator lookups above take time.
    now = clock_.now_ms();
    auto vals = election_->validators();
    SlotPos s = Slot(now, static_cast<int64_t>(vals->size()), period, config_.block_num);
    if (!s.ok) {
      if (log_) {
        log_->Debug("consensus:qpoa:CompeteMaster: minerScheduling err", "pos", s.pos, "blockPos",
                    s.block_pos);
      }
      continue;
    }
    const std::string miner = (*vals)[static_cast<size_t>(s.pos)];
    election_->SetMiner(miner);
    if (miner == election_->config().address) {
      if (log_) log_->Debug("consensus:qpoa:CompeteMaster", "isMiner", true, "height", tip_height);
      // Remembers that this slot and height went to this node, for the Again test at the top of
      // the loop; ProcessBeforeMiner reports Begun once the turn is really taken up.
      retry_.Named(slot, height);
      // Within a run of its own blocks the tip is this node's, so no sync is needed. The first
      // block of a turn, or an empty chain, asks for one.
      const bool need_sync = tip_height == 0 || !tip || tip->GetProposer() != miner;
      return MasterResult{true, need_sync};
    }
    if (log_) log_->Debug("consensus:qpoa:CompeteMaster", "isMiner", false, "height", tip_height);
    return MasterResult{false, false};
  }
}

// Checks run from cheap to costly: timestamp, then slot leader, then certificate. Without BFT, or
// up to the start height, the leader check is the last one.
Result<bool> QpoaConsensus::CheckMinerMatch(const qcontext::QContext& ctx,
                                            const std::shared_ptr<BlockInterface>& block) {
  auto log = ctx.GetLog();
  const std::string logid = log ? log->GetLogId() : "";
  auto storage_r = block->GetConsensusStorage();
  // Unreadable storage is treated as empty here and left to the leader lookup and the certificate
  // parse to judge.
  const std::string storage = storage_r.ok() ? *storage_r : std::string();
  // No validator claims a future slot by its own timestamp.
  int64_t ahead;
  // With a period of 3000 and local time 10000 ms, a block stamped 13000 ms passes and one stamped
  // 13001 ms is refused. A sum that overflows is refused too.
  if (__builtin_add_overflow(clock_.now_ms(), config_.period, &ahead) ||
      block->GetTimestamp() / 1000000 > ahead) {
    if (log) log->Error("consensus:qpoa:CheckMinerMatch: block from the future", "logid", logid);
    return kErrFutureBlock;
  }
  const std::string leader =
      election_->GetLocalLeader(block->GetTimestamp(), block->GetHeight(), storage);
  // An empty leader means none could be determined; it is refused on its own, so a block with an
  // empty proposer cannot match it.
  if (leader.empty() || leader != block->GetProposer()) {
    if (log) {
      log->Error("consensus:qpoa:CheckMinerMatch: calculate proposer error", "logid", logid, "want",
                 leader, "have", block->GetProposer(), "blockId",
                 utils::HexEncode(block->GetBlockid()));
    }
    return kMinerSelectErr;
  }
  if (!config_.enable_bft || block->GetHeight() <= status_->GetConsensusBeginInfo()) return true;
  if (!bft_.ready()) return kErrBftNotReady;
  auto justify = common::OldQCToNew(storage);
  if (!justify.ok()) {
    if (log) {
      log->Error("consensus:qpoa:CheckMinerMatch: OldQCToNew error.", "logid", logid, "err",
                 justify.status(), "blockId", utils::HexEncode(block->GetBlockid()));
    }
    return justify.status();
  }
  auto pre = ctx_.ledger->QueryBlockHeader(block->GetPreHash());
  if (!pre.ok() || !*pre) return kErrNoPreBlock;
  auto pre_storage = (*pre)->GetConsensusStorage();
  // The certificate carries the votes for the parent, so its signers are checked against the
  // validators of the parent's time and view, not those of this block. If they cannot be found,
  // CheckProposal gets an empty list.
  auto vals = election_->GetLocalValidates((*pre)->GetTimestamp(), (*justify)->GetProposalView(),
                                           pre_storage.ok() ? *pre_storage : std::string());
  std::vector<std::string> validators = vals.ok() ? *vals : std::vector<std::string>{};
  QC_RETURN_IF_ERROR(bft_.CheckProposal(block, *justify, validators));
  return true;
}

// The height is not used; the block is built on whatever the ledger's tip is now. Without BFT the
// result is empty.
Result<BeforeMinerResult> QpoaConsensus::ProcessBeforeMiner(int64_t, int64_t timestamp_ns) {
  retry_.Begun();
  if (!config_.enable_bft) return BeforeMinerResult{};
  if (!bft_.ready()) return kErrBftNotReady;
  std::shared_ptr<BlockInterface> tip = ctx_.ledger->GetTipBlock();
  if (!tip) return kErrBftNotReady;
  // The syncs before a turn's first block can outlast the slot: a block stamped in another
  // validator's slot would be refused by every peer.
  {
    auto vals = election_->validators();
    SlotPos s = Slot(timestamp_ns / 1000000, static_cast<int64_t>(vals->size()), config_.period,
                     config_.block_num);
    if (!s.ok || (*vals)[static_cast<size_t>(s.pos)] != election_->config().address) {
      if (log_) log_->Warn("consensus:qpoa:ProcessBeforeMiner: the slot has passed");
      return kErrSlotPassed;
    }
  }
  // The tip's votes follow a large block by its transfer and play: they are waited for until
  // near the end of the new block's slot. The block may then go out in the next slot; its
  // voters send their votes to that slot's leader too (GetVoteLeaders).
  const int64_t slot_ms = timestamp_ns / 1000000 / config_.period * config_.period;
  // The deadline is counted from the start of the slot, not from this call, so time already spent
  // syncing shortens the wait. Past the deadline it is 0, never negative.
  const int64_t wait_ms =
      std::max<int64_t>(0, slot_ms + VoteWaitMs(config_.period) - clock_.now_ms());
  // A tip without its votes is walked back over, unless another validator proposed a block
  // above it: its votes went to that block's proposer, and this node lacks that block. Walked
  // back, the chain forks at the tip; synced, it goes on. Once per tip, so that a proposal
  // whose block never comes costs a slot, not the chain.
  auto defer = [&] {
    // No deferral when no proposal lies above the tip, or when this same tip was deferred before.
    if (wake_.Highest() <= tip->GetHeight() || deferred_tip_ == tip->GetBlockid()) return false;
    deferred_tip_ = tip->GetBlockid();
    if (log_) {
      log_->Warn("consensus:qpoa:ProcessBeforeMiner: a block above the tip is proposed, sync first",
                 "tip", tip->GetHeight(), "proposed", wake_.Highest());
    }
    return true;
  };
  QC_ASSIGN_OR_RETURN(auto j, bft_.NextJustify(tip, *election_->validators(),
                                               std::chrono::milliseconds(wait_ms), defer));
  // No certificate to carry: the block goes out with empty consensus data.
  if (!j) return BeforeMinerResult{};
  common::ConsensusStorage s;
  s.justify = std::move(j->qc);
  BeforeMinerResult out;
  if (j->walked_back) {
    // After a walk back the storage also records the height of the old tip, held to the int32
    // range of the field, and truncate_target tells the caller which block to roll back to.
    const int64_t h = tip->GetHeight();
    s.target_bits = h > INT32_MAX ? INT32_MAX : static_cast<int32_t>(h);
    out.truncate_target = std::move(j->truncate_target);
  }
  out.storage = common::MarshalConsensusStorage(s);
  return out;
}

// Feeds a confirmed block to the state machine, together with its parent's certificate if it has
// one.
Status QpoaConsensus::ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) {
  if (!config_.enable_bft) return Status::OK();
  if (!bft_.ready()) return kErrBftNotReady;
  const int64_t start = status_->GetConsensusBeginInfo();
  auto storage = block->GetConsensusStorage();
  // Only the block at the start height may have unreadable storage, as it is not expected to carry
  // a certificate.
  if (!storage.ok() && block->GetHeight() != start) {
    if (log_) {
      log_->Warn("consensus:qpoa:CheckMinerMatch: parse storage error", "err", storage.status(),
                 "blockId", utils::HexEncode(block->GetBlockid()));
    }
    return storage.status();
  }
  std::shared_ptr<const chainedbft::QuorumCertInterface> justify;
  // Empty storage or "{}" means no certificate, and `justify` then stays null.
  if (storage.ok() && !storage->empty() && *storage != "{}" && block->GetHeight() > start) {
    auto qc = common::OldQCToNew(*storage);
    if (!qc.ok()) {
      if (log_) {
        log_->Error("consensus:qpoa:ProcessConfirmBlock: OldQCToNew error", "err", qc.status(),
                    "blockId", utils::HexEncode(block->GetBlockid()));
      }
      return qc.status();
    }
    justify = *qc;
  }
  auto vals = election_->validators();
  SlotPos s = Slot(block->GetTimestamp() / 1000000, static_cast<int64_t>(vals->size()),
                   config_.period, config_.block_num);
  if (!s.ok) {
    if (log_) log_->Debug("consensus:qpoa:smr::ProcessConfirmBlock: minerScheduling overflow.");
    return kScheduleErr;
  }
  std::vector<std::string> next;
  const std::string& self = election_->config().address;
  // The next validators are worked out only by the node that both leads the block's slot and
  // proposed the block. Everyone else passes an empty list, as does a height whose successor would
  // overflow.
  if ((*vals)[static_cast<size_t>(s.pos)] == self && block->GetProposer() == self) {
    int64_t h;
    if (!__builtin_add_overflow(block->GetHeight(), 1, &h)) next = election_->GetValidators(h);
  }
  if (Status st = bft_.smr()->KeepUpWithBlock(block, justify, next); !st.ok()) {
    if (log_) log_->Warn("consensus:qpoa:ProcessConfirmBlock: update smr error.", "error", st);
    return st;
  }
  return Status::OK();
}

// Every failure is logged and answered with nullptr. Nothing is registered or started here; that
// waits for Start.
std::shared_ptr<ConsensusImplInterface> NewQpoaConsensusWithClock(ConsensusCtx ctx,
                                                                  ConsensusConfig cfg,
                                                                  QpoaClock clock) {
  std::shared_ptr<logs::Logger> log =
      common::CheckKindContext(ctx, cfg, "consensus:qpoa:", "NewQpoaConsensus", kQpoaName);
  if (!log) return nullptr;
  auto parsed = ParseQpoaConfig(cfg.config);
  if (!parsed.ok()) {
    log->Error("consensus:qpoa:NewQpoaConsensus: qpoa struct unmarshal error", "error",
               parsed.status());
    return nullptr;
  }
  if (parsed->init_proposer.empty()) {
    log->Error("consensus:qpoa:NewQpoaConsensus: config init_proposer.address is required");
    return nullptr;
  }
  auto version = ParseVersion(cfg.config);
  if (!version.ok()) {
    log->Error("consensus:qpoa:NewQpoaConsensus: version error", "error", version.status());
    return nullptr;
  }
  parsed->version = *version;
  ScheduleConfig sc;
  sc.period = parsed->period;
  sc.block_num = parsed->block_num;
  sc.init_validators = parsed->init_proposer;
  sc.start_height = cfg.start_height;
  sc.version = *version;
  sc.enable_bft = parsed->enable_bft;
  // The context is still needed here and for the schedule, so it is moved only into the final
  // object below.
  sc.address = common::ProposerAddress(ctx);
  sc.now_ms = clock.now_ms;
  auto schedule = QpoaSchedule::New(std::move(sc), ctx.ledger, log);
  if (!schedule.ok()) {
    log->Error("consensus:qpoa:NewQpoaSchedule error");
    return nullptr;
  }
  // The status gets the same schedule as the consensus object, so it reports live validators and
  // miner. The name depends on BFT, though both variants are registered under kQpoaName.
  auto status = std::make_shared<QpoaStatus>(parsed->enable_bft ? "qpoa" : "poa", *version,
                                             cfg.start_height, cfg.index, *schedule, clock);
  auto out = std::make_shared<QpoaConsensus>(std::move(ctx), std::move(parsed).value(), *schedule,
                                             std::move(status), std::move(clock));
  log->Debug("consensus:qpoa:NewQpoaConsensus: create a poa instance successfully!");
  return out;
}

std::shared_ptr<ConsensusImplInterface> NewQpoaConsensus(ConsensusCtx ctx, ConsensusConfig cfg) {
  return NewQpoaConsensusWithClock(std::move(ctx), std::move(cfg), SystemQpoaClock());
}

// May be called repeatedly and from several threads; the registration runs once.
void RegisterKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register(kQpoaName, &NewQpoaConsensus); });
}

}  // namespace qchain::consensus::qpoa
