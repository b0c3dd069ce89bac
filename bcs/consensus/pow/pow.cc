/*
 * Mines and checks proof-of-work blocks. A configuration text is parsed, bounded and turned into a
 * retarget rule before an instance exists, so the later arithmetic leans on those bounds. In a
 * mining turn ProcessBeforeMiner stores fresh target bits; CalculateBlock copies them into a task,
 * hands it to the single search worker and sleeps until the worker reports an outcome.
 * CheckMinerMatch derives the expected bits of a received block through the same RefreshDifficulty
 * and may stop the running search. mu_ guards the running flag, the current task and the worker,
 * while the target bits and the seen height are atomics. Start must come before CalculateBlock,
 * and a Start after Stop builds a new worker.
 */
#include "bcs/consensus/pow/pow.h"

#include <chrono>
#include <limits>
#include <mutex>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "kernel/consensus/pluggable.h"
#include "lib/json/json.h"

namespace qchain::consensus::pow {
namespace {

using def::Hex;

// Block timestamps count nanoseconds while the configured period counts milliseconds; this
// converts between the two.
constexpr int64_t kNanosPerMilli = 1000000;

Status KeyError(std::string_view key) {
  // The code is the same for every key, so callers can compare against kErrConfigKey, and only the
  // message names the key.
  return Status::Coded(kErrConfigKey,
                       "marshal consensus config failed key " + std::string(key) + " set error");
}

// The decimal integer a string member holds, within [lo, hi].
Result<int64_t> Member(const json::Value& v, std::string_view key, int64_t lo, int64_t hi) {
  const json::Value* m = v.Find(key);
  if (m == nullptr || !m->is_string()) return KeyError(key);
  auto n = ParseInt64(m->text());
  // The range is tested on the 64-bit value, before the caller narrows it: an expectedPeriod of
  // "2147483648" is one above the int32 maximum and is refused here instead of wrapping to a
  // negative period.
  if (!n.ok() || *n < lo || *n > hi) return KeyError(key);
  return *n;
}

int64_t SystemNowNs() {
  // The system clock, not a steady one, because the value is compared with block timestamps, which
  // count from the Unix epoch.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RetargetRule MakeRule(const PoWConfig& cfg) {
  // Needs a configuration that passed CheckConfig, since the span is narrowed without a test. With
  // a period of 20 ms and a gap of 10 the expected span is 20 * 9 = 180 ms: ten blocks have nine
  // intervals.
  RetargetRule r;
  r.compact_flag = CompactMode(cfg);
  // CheckConfig bounds the product to int32.
  r.expected_ms =
      static_cast<int32_t>(int64_t{cfg.expected_period_ms} * (cfg.adjust_height_gap - 1));
  r.max_target = cfg.max_target;
  // Decoded only in compact mode; Bound reads max_difficulty only in that mode too.
  if (r.compact_flag) r.max_difficulty = SetCompact(cfg.max_target).value;
  return r;
}

const std::shared_ptr<logs::Logger>& NullLog() {
  // Built once on first use and shared by all instances; the language makes this initialisation
  // safe when several threads arrive together.
  static const std::shared_ptr<logs::Logger> log = std::make_shared<logs::LogFitter>();
  return log;
}

}  // namespace

Result<PoWConfig> ParseConfig(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error(json::kErrType, "pow config is not an object");
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
  PoWConfig c;
  // Each read returns at its first failure, so a text with several bad keys is reported by the
  // first one in this order.
  QC_ASSIGN_OR_RETURN(int64_t def, Member(v, "defaultTarget", kI64Min, kI64Max));
  QC_ASSIGN_OR_RETURN(int64_t gap, Member(v, "adjustHeightGap", kI32Min, kI32Max));
  QC_ASSIGN_OR_RETURN(int64_t period, Member(v, "expectedPeriod", kI32Min, kI32Max));
  QC_ASSIGN_OR_RETURN(int64_t max, Member(v, "maxTarget", kI64Min, kI64Max));
  // The low 32 bits: "-1" is 4294967295.
  c.default_target = static_cast<uint32_t>(static_cast<uint64_t>(def));
  c.max_target = static_cast<uint32_t>(static_cast<uint64_t>(max));
  c.adjust_height_gap = static_cast<int32_t>(gap);
  c.expected_period_ms = static_cast<int32_t>(period);
  return c;
}

Status CheckConfig(const PoWConfig& cfg) {
  auto range = [](const std::string& what) { return Status::Error(kErrConfigRange, what); };
  // A gap of 1 would leave no interval between two blocks and thus an expected span of 0.
  if (cfg.adjust_height_gap < 2) return range("adjustHeightGap below 2");
  // Both factors are int32: the product fits int64.
  const int64_t span = int64_t{cfg.expected_period_ms} * (cfg.adjust_height_gap - 1);
  // A negative period ends here as well: -20 * 9 = -180. At the smallest accepted span, 4 ms, a
  // quarter of it is still a whole millisecond.
  if (span < 4) return range("expected span (expectedPeriod * (adjustHeightGap - 1)) below 4 ms");
  // Dividing the limit avoids multiplying the span: 2147483647 / 4 is 536870911, and four times
  // that is 2147483644, which still fits int32.
  if (span > std::numeric_limits<int32_t>::max() / 4) {
    return range("four times the expected span exceeds 32 bits");
  }
  // In leading-zero mode the default is at most 256 by the definition of the mode, so only the
  // maximum needs a bound.
  if (!CompactMode(cfg)) {
    if (cfg.max_target > kMaxLeadingZeroBits) return range("maxTarget above 256 leading zeros");
    return Status::OK();
  }
  // The maximum is decoded first because the default is bounded against its value further down.
  const CompactValue max = SetCompact(cfg.max_target);
  if (!max.valid()) return range("maxTarget decodes negative or overflowing");
  const CompactValue def = SetCompact(cfg.default_target);
  if (!def.valid()) return range("defaultTarget decodes negative or overflowing");
  // Example: a default of 0x1c00ffff under a maximum of 0x1d00ffff is refused here, although both
  // decode.
  if (CompactBound(cfg.default_target, max.value).impossible()) {
    return range("defaultTarget is harder than maxTarget");
  }
  return Status::OK();
}

std::string MarshalStorage(const PoWStorage& s) {
  json::Writer w;
  w.BeginObject();
  // Zero is left out, and StorageBits reads a missing member as 0, so the value survives a round
  // trip.
  if (s.target_bits != 0) w.Key("targetBits").Uint(s.target_bits);
  w.EndObject();
  return w.Take();
}

std::string PoWStatus::GetCurrentValidatorsInfo() const {
  json::Writer w;
  w.BeginObject().Key("validators").BeginArray().String(miner_).EndArray().EndObject();
  // A failed write yields an empty string, because the interface has no way to return an error
  // here.
  if (!w.status().ok()) return std::string();
  return w.Take();
}

void PoWStatus::SeeHeight(int64_t h) {
  // A failed exchange reloads `cur`, so the loop ends once this call has stored `h` or another
  // thread has stored something at least as high. With 5 stored, a call with 3 does not enter the
  // loop; of two racing calls with 6 and 7, 7 remains.
  int64_t cur = new_height_.load();
  while (h > cur && !new_height_.compare_exchange_weak(cur, h)) {
  }
}

// One block handed to a search. `close` is only ever requested, by whoever supersedes the
// search; the search polls its token between tries.
struct PoWConsensus::MineTask {
  // The height is read through `block`, since `b` has been moved from by then; this relies on
  // `block` being declared before `height`.
  MineTask(std::shared_ptr<BlockInterface> b, uint32_t t)
      : block(std::move(b)), height(block->GetHeight()), bits(t) {}

  // Wait has no timeout, so a submitted task must reach this call on every path or its miner
  // sleeps for good. Outcome and flag change under one lock, so a woken waiter sees both.
  void Finish(Status s) EXCLUDES(mu) {
    utils::MutexLock l(&mu);
    outcome = std::move(s);
    done = true;
    cv.SignalAll();
  }
  Status Wait() EXCLUDES(mu) {
    utils::MutexLock l(&mu);
    while (!done) cv.Wait();
    return outcome;
  }

  const std::shared_ptr<BlockInterface> block;
  // Copied at construction so that Supersede can compare heights without calling into a block that
  // the worker may be changing.
  const int64_t height;
  // Fixed per task: a later ProcessBeforeMiner changes target_bits_ without moving the goal of a
  // search already under way.
  const uint32_t bits;
  std::stop_source close;
  utils::Mutex mu;
  utils::CondVar cv{&mu};
  bool done GUARDED_BY(mu) = false;
  Status outcome GUARDED_BY(mu);
};

// `cfg` must have passed CheckConfig. The mode, the rule and the status are computed from cfg_,
// step_ and ctx_, so those members have to stay declared ahead of them. No worker exists until
// Start.
PoWConsensus::PoWConsensus(ConsensusCtx ctx, ConsensusConfig step, PoWConfig cfg, Options opts)
    : ctx_(std::move(ctx)),
      step_(std::move(step)),
      cfg_(cfg),
      opts_(std::move(opts)),
      compact_flag_(CompactMode(cfg_)),
      rule_(MakeRule(cfg_)),
      status_(std::make_shared<PoWStatus>(step_.start_height, step_.index,
                                          ctx_.address ? ctx_.address->address : std::string())),
      target_bits_(cfg_.default_target) {}

// The worker's closure holds a bare `this`, so the worker must be joined before any member goes.
// Without a previous Start there is no worker and Stop has nothing to join.
PoWConsensus::~PoWConsensus() { (void)Stop(); }

std::shared_ptr<logs::Logger> PoWConsensus::Log() const {
  auto log = ctx_.GetLog();
  return log ? log : NullLog();
}

// Decoding the bits is separate from testing an id, so a search does it once and then tests each
// try against the same bound.
ProofBound PoWConsensus::Bound(uint32_t t) const {
  return compact_flag_ ? CompactBound(t, rule_.max_difficulty) : LeadingZeroBound(t);
}

bool PoWConsensus::IsProofed(std::string_view id, uint32_t t) const { return Bound(t).Met(id); }

// Callers must any_cast to PoWStorage exactly. A storage without target bits gives 0, not an
// error.
Result<std::any> PoWConsensus::ParseConsensusStorage(const std::shared_ptr<BlockInterface>& block) {
  QC_ASSIGN_OR_RETURN(uint32_t bits, StorageBits(block));
  return std::any(PoWStorage{bits});
}

Result<uint32_t> PoWConsensus::StorageBits(const std::shared_ptr<BlockInterface>& block) {
  QC_ASSIGN_OR_RETURN(std::string text, block->GetConsensusStorage());
  auto fail = [&](const std::string& why) -> Status {
    // Every malformed storage gets the one code kErrStorage, with the cause in the message; a
    // failing GetConsensusStorage passes on its own status instead.
    Status st = Status::Error(kErrStorage, why);
    Log()->Error("PoW::ParseConsensusStorage invalid consensus storage", "err", st.message());
    return st;
  };
  auto v = json::Parse(text);
  if (!v.ok()) return fail(v.status().message());
  if (!v->is_object()) return fail("not an object");
  const json::Value* m = v->Find("targetBits");
  // The exact key wins; the folded lookup is tried only when it is absent.
  if (m == nullptr) m = v->FindFold("targetBits");
  if (m == nullptr || m->is_null()) return uint32_t{0};
  auto n = m->AsUint64();
  // Tested on 64 bits before the cast: 4294967296 would otherwise turn into 0.
  if (!n.ok() || *n > std::numeric_limits<uint32_t>::max()) {
    return fail("targetBits is not an unsigned 32-bit integer");
  }
  return static_cast<uint32_t>(*n);
}

// The parent is at next - 1 and `base` at next - 2; the bits of `base` are what the new block
// inherits or what gets adjusted. Height 21 therefore takes the bits of 19, and 22 those of 20.
// Miner and checker both come through here, so a change in any branch makes nodes disagree about
// valid blocks. An ancestor that cannot be fetched gives the default, whereas one whose storage
// cannot be read gives an error.
Result<uint32_t> PoWConsensus::RefreshDifficulty(std::string_view tip_id, int64_t next) {
  auto log = Log();
  const int64_t gap = cfg_.adjust_height_gap;
  // Heights are counted from the block before the step's first: the blocks of an earlier
  // step carry no pow target bits. For the genesis step this is height 0.
  const int64_t origin = step_.start_height > 0 ? step_.start_height - 1 : 0;
  // For a step starting at 31 the origin is 30: heights 31 to 40 get the default, and 41 is the
  // first to look at its ancestors.
  if (next <= origin || next - origin <= gap) return cfg_.default_target;
  auto tip = ctx_.ledger->QueryBlockHeader(tip_id);
  if (!tip.ok()) return cfg_.default_target;
  auto base = ctx_.ledger->QueryBlockHeader((*tip)->GetPreHash());
  if (!base.ok()) return cfg_.default_target;
  auto prev = StorageBits(*base);
  if (!prev.ok()) {
    log->Error("PoW::refreshDifficulty::ParseConsensusStorage err", "err", prev.status().message(),
               "blockId", Hex(tip_id));
    return prev.status();
  }
  // The test uses the absolute height, not the distance from the step's start: with a gap of 10
  // the adjustments fall on 20, 30 and so on.
  if (next % gap != 0) return *prev;
  // Walks gap - 1 parents back from `base`, to height next - gap - 1. For height 20 and a gap of
  // 10 that is from 18 to 9. The first-gap test above keeps this height at or above the origin.
  std::shared_ptr<BlockInterface> first = *base;
  for (int64_t i = 0; i < gap - 1; ++i) {
    auto parent = ctx_.ledger->QueryBlockHeader(first->GetPreHash());
    if (!parent.ok()) return cfg_.default_target;
    first = std::move(parent).value();
  }
  // Timestamps come from blocks: a difference that does not fit saturates, and the clamp
  // makes it the slowest or the fastest span.
  int64_t diff;
  if (__builtin_sub_overflow((*base)->GetTimestamp(), first->GetTimestamp(), &diff)) {
    diff = (*base)->GetTimestamp() > first->GetTimestamp() ? std::numeric_limits<int64_t>::max()
                                                           : std::numeric_limits<int64_t>::min();
  }
  const int64_t actual = diff / kNanosPerMilli;
  log->Debug("PoW::refreshDifficulty::timespan diff", "expectedTimeSpan", rule_.expected_ms,
             "actualTimeSpan", actual);
  // With 180 ms expected, a measured 90 ms turns 8 leading-zero bits into 9. The three outcomes
  // differ only in what is logged; each returns r.bits.
  const RetargetResult r = Retarget(rule_, *prev, actual);
  switch (r.outcome) {
    case RetargetResult::kMaxTarget:
      log->Debug("PoW::refreshDifficulty::retarget", "newTargetBits", r.bits);
      return r.bits;
    case RetargetResult::kEasiest:
      log->Debug("PoW::refreshDifficulty::retarget to the easiest target", "newTargetBits", r.bits);
      return r.bits;
    case RetargetResult::kAdjusted:
      break;
  }
  log->Debug("PoW::refreshDifficulty::adjust targetBits", "height", next, "targetBits", r.bits,
             "prevTargetBits", *prev);
  return r.bits;
}

// No height is refused: the nonce search decides who produces the block, not an election.
Result<MasterResult> PoWConsensus::CompeteMaster(int64_t) {
  Log()->Debug("PoW::CompeteMaster", "targetBits", target_bits_.load());
  return MasterResult{true, true};
}

// Both arguments are ignored; the height comes from the ledger's own tip.
Result<BeforeMinerResult> PoWConsensus::ProcessBeforeMiner(int64_t, int64_t) {
  auto log = Log();
  auto tip = ctx_.ledger->QueryTipBlockHeader();
  // Starts as an error, so a ledger without a tip falls into the same failure branch as a failed
  // lookup.
  Result<std::shared_ptr<BlockInterface>> pre = kInternalErr;
  if (tip) pre = ctx_.ledger->QueryBlockHeaderByHeight(tip->GetHeight());
  if (!pre.ok() || *pre == nullptr) {
    log->Error("PoW::ProcessBeforeMiner::cannnot find preBlock", "logid", log->GetLogId());
    return kInternalErr;
  }
  // A new turn: a search still running belongs to a turn its miner has given up.
  Supersede(std::numeric_limits<int64_t>::max());
  // A failed retarget fails the turn; the miner retries it, and the mining loop goes on.
  QC_ASSIGN_OR_RETURN(uint32_t t, RefreshDifficulty((*pre)->GetBlockid(), (*pre)->GetHeight() + 1));
  // Reached only when the retarget succeeded, so a failed turn keeps the previous bits. The
  // returned storage carries the same value, which keeps the packed block and its search in
  // agreement.
  target_bits_.store(t);
  return BeforeMinerResult{std::string(), MarshalStorage({t})};
}

Status PoWConsensus::ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) {
  auto tip = ctx_.ledger->QueryTipBlockHeader();
  // Compared with the tip so that confirming an old block does not count as a height seen above
  // it.
  if (tip && block->GetHeight() > tip->GetHeight()) status_->SeeHeight(block->GetHeight());
  return Status::OK();
}

Status PoWConsensus::Start() {
  utils::MutexLock l(&mu_);
  // A second Start keeps the worker and whatever it is searching.
  if (running_) return Status::OK();
  // One worker: a superseded search leaves it within one try, before the next one begins.
  searcher_ = std::make_unique<workpool::Pool>("pow-search", 1, 0);
  running_ = true;
  return Status::OK();
}

// The worker is moved out under mu_ but joined after the lock is released; otherwise Searching,
// Supersede and new CalculateBlock calls would block for as long as the join takes.
Status PoWConsensus::Stop() {
  std::unique_ptr<workpool::Pool> searcher;
  {
    utils::MutexLock l(&mu_);
    running_ = false;
    // Only the current task needs the request: an earlier one got it when it was replaced or
    // superseded.
    if (current_) current_->close.request_stop();
    current_.reset();
    searcher = std::move(searcher_);
  }
  // Joins the worker: the search ends at its next try, searches still queued at their first.
  searcher.reset();
  Log()->Debug("PoW::Stop");
  return Status::OK();
}

bool PoWConsensus::Searching() {
  utils::MutexLock l(&mu_);
  if (!current_) return false;
  // A finished task stays in current_, hence the look at `done`. The order is mu_ first, then the
  // task's mutex; Finish takes only the latter, so the two cannot deadlock.
  utils::MutexLock t(&current_->mu);
  return !current_->done;
}

void PoWConsensus::Supersede(int64_t height) {
  utils::MutexLock l(&mu_);
  // Strictly below: a valid block at the very height being mined leaves the search running.
  // ProcessBeforeMiner passes the int64 maximum to end a search at any lower height. The waiting
  // miner holds its own reference to the task, so the reset does not free it early.
  if (current_ && current_->height < height) {
    current_->close.request_stop();
    current_.reset();
  }
}

Status PoWConsensus::CalculateBlock(const std::shared_ptr<BlockInterface>& block) {
  // The waiting caller, current_ and the worker's closure share the task, so it outlives whichever
  // lets go first.
  auto task = std::make_shared<MineTask>(block, target_bits_.load());
  {
    utils::MutexLock l(&mu_);
    // Checked under the same lock as the Submit below, so Stop cannot take the worker away between
    // the two.
    if (!running_) return kErrMiningStopped;
    if (current_) current_->close.request_stop();
    current_ = task;
    // The queue has no bound: Submit does not wait.
    if (!searcher_->Submit([this, task] { task->Finish(Search(*task)); })) {
      current_.reset();
      return kErrMiningStopped;
    }
  }
  // Waits without mu_, because Stop and Supersede need that lock to end this very search.
  return task->Wait();
}

Status PoWConsensus::Search(MineTask& task) const {
  // A BlockAgent exposes the underlying block, which allows the faster search over its encoded
  // bytes; other handles go through their interface.
  if (auto* agent = dynamic_cast<state::BlockAgent*>(task.block.get())) {
    auto stream = ledger::EncodeBlockIDStream(*agent->Block());
    // Keeps the four nonce bytes that SearchStream overwrites inside the buffer.
    if (!stream.ok() || stream->size() < ledger::kBlockIDStreamNonceOffset + 4) {
      return kMakeBlockErr;
    }
    return SearchStream(task, std::move(stream).value());
  }
  return SearchItems(task);
}

// The id's byte stream is written once; each try rewrites the nonce's four bytes in place.
Status PoWConsensus::SearchStream(MineTask& task, std::string stream) const {
  const ProofBound bound = Bound(task.bits);
  const std::stop_token closed = task.close.get_token();
  unsigned char* nonce_at =
      reinterpret_cast<unsigned char*>(stream.data()) + ledger::kBlockIDStreamNonceOffset;
  const std::string_view bytes(stream);
  unsigned char id[ledger::kBlockIDSize];
  const std::string_view id_view(reinterpret_cast<const char*>(id), sizeof id);
  for (uint64_t i = 0;; ++i) {
    // Asked before every try, so a task that was superseded while queued ends without hashing
    // anything.
    if (closed.stop_requested()) return kOODMineErr;
    // The default of 2^32 tries covers each nonce once; a larger limit would start repeating them.
    if (i >= opts_.max_tries) return kTryTooMuchMineErr;
    // From -2^31 upwards: the bit pattern 0x80000000 + i.
    const uint32_t nonce = 0x80000000u + static_cast<uint32_t>(i);
    // Low byte first, matching the block's encoding: the second try, 0x80000001, is written as 01
    // 00 00 80.
    nonce_at[0] = static_cast<unsigned char>(nonce);
    nonce_at[1] = static_cast<unsigned char>(nonce >> 8);
    nonce_at[2] = static_cast<unsigned char>(nonce >> 16);
    nonce_at[3] = static_cast<unsigned char>(nonce >> 24);
    ledger::BlockIDOfStream(bytes, id);
    if (!bound.Met(id_view)) continue;
    // The block itself is touched only after a hit; an unsuccessful search leaves its nonce as it
    // was.
    if (!task.block->SetItem("nonce", std::any(static_cast<int32_t>(nonce))).ok()) {
      return kPoWBlockItemErr;
    }
    auto made = task.block->MakeBlockId();
    // The id made by the block must equal the one hashed from the stream; a difference means the
    // bytes no longer described this block, and its proof would belong to something else.
    if (!made.ok() || *made != id_view) return kMakeBlockErr;
    return Seal(task, *made);
  }
}

// A block handle of another kind: the nonce is set and the id recomputed through it.
Status PoWConsensus::SearchItems(MineTask& task) const {
  const ProofBound bound = Bound(task.bits);
  const std::stop_token closed = task.close.get_token();
  for (uint64_t i = 0;; ++i) {
    if (closed.stop_requested()) return kOODMineErr;
    if (i >= opts_.max_tries) return kTryTooMuchMineErr;
    const auto nonce = static_cast<int32_t>(0x80000000u + static_cast<uint32_t>(i));
    // Unlike the stream search this writes each candidate into the block, so an abandoned search
    // leaves the last nonce tried in it.
    if (!task.block->SetItem("nonce", std::any(nonce)).ok()) return kPoWBlockItemErr;
    auto id = task.block->MakeBlockId();
    if (!id.ok()) return kMakeBlockErr;
    if (bound.Met(*id)) return Seal(task, *id);
  }
}

// Runs after the nonce is fixed, since the signature covers the id and the id depends on the
// nonce. Without a signature the task fails, even though the proof was found.
Status PoWConsensus::Seal(MineTask& task, std::string_view id) const {
  (void)task.block->SetItem("blockid", std::any(std::string(id)));
  auto sign = ctx_.crypto->SignECDSA(ctx_.address->private_key, id);
  if (!sign.ok()) return kBlockSignErr;
  if (!task.block->SetItem("sign", std::any(std::move(sign).value())).ok()) return kBlockSignErr;
  return Status::OK();
}

// False is a verdict on a block that could be judged; an error status reports a storage, id,
// ledger or key problem, or a stamp too far ahead. The proof and the id are tested before the
// ledger walk and the signature.
Result<bool> PoWConsensus::CheckMinerMatch(const qcontext::QContext& ctx,
                                           const std::shared_ptr<BlockInterface>& block) {
  auto log = ctx.GetLog();
  if (!log) log = NullLog();
  const std::string miner = block->GetProposer();
  // Adds the proposer to each line. Signed receives this same callable, so its warnings carry the
  // proposer too.
  auto warn = [&](logs::Msg m, auto&&... kv) {
    log->Warn(m, "miner", miner, std::forward<decltype(kv)>(kv)...);
  };
  const std::string id = block->GetBlockid();

  auto claimed = StorageBits(block);
  if (!claimed.ok()) {
    warn("PoW::CheckMinerMatch::ParseConsensusStorage err", "err", claimed.status().message(),
         "blockId", Hex(id));
    return claimed.status();
  }
  // Tests the id as received, which says nothing yet about the content; the recomputation below
  // ties the two together, so neither check can be dropped.
  if (!IsProofed(id, *claimed)) {
    warn(
        "PoW::CheckMinerMatch::the actual difficulty of block received doesn't match its' "
        "blockid",
        "blockid", Hex(id));
    return false;
  }
  // The handle keeps the id it recomputes: the received one was taken above.
  auto made = block->MakeBlockId();
  if (!made.ok()) {
    warn("PoW::CheckMinerMatch::make blockid error", "error", made.status().message());
    return made.status();
  }
  if (*made != id) {
    warn("PoW::CheckMinerMatch::equal blockid error");
    return false;
  }
  auto pre = ctx_.ledger->QueryBlockHeader(block->GetPreHash());
  if (!pre.ok()) {
    // The block extends a branch this node has not fetched yet: its retarget and its place in
    // time cannot be checked, and it cannot be confirmed. It still counts as evidence of a fork
    // (the synchroniser then walks back and fetches the branch, checking each block fully),
    // but only with a proof near this node's own difficulty at that height, so that cheap
    // blocks cannot make a node cut its chain.
    const uint32_t floor = EaseBits(compact_flag_, LocalBitsAt(block->GetHeight()), kForkSlackBits);
    // The claimed bits cannot serve here, as the sender chose them and no parent is available to
    // derive the right ones.
    if (!IsProofed(id, floor)) {
      warn("PoW::CheckMinerMatch::fork block below the local difficulty", "blockid", Hex(id),
           "floor", floor);
      return false;
    }
    // Returns before the height is recorded, so a block on an unknown branch neither raises the
    // term nor ends a search.
    return Signed(warn, block, miner, id);
  }
  auto expect = RefreshDifficulty(block->GetPreHash(), block->GetHeight());
  if (!expect.ok()) {
    warn("PoW::CheckMinerMatch::refreshDifficulty err", "error", expect.status().message());
    return expect.status();
  }
  // Equality, not a minimum: harder bits than expected are refused as well, because the block two
  // heights up would inherit them.
  if (*expect != *claimed) {
    warn("PoW::CheckMinerMatch::unexpected target bits", "expect", *expect, "got", *claimed);
    return false;
  }
  // An equal timestamp is accepted; only going back in time is refused.
  if (block->GetTimestamp() < (*pre)->GetTimestamp()) {
    warn("PoW::CheckMinerMatch::unexpected block timestamp", "pre", (*pre)->GetTimestamp(), "next",
         block->GetTimestamp());
    return false;
  }
  // A stamp from the future would steer the next retarget; it is taken once local time has
  // come close enough.
  const int64_t now = opts_.now_ns ? opts_.now_ns() : SystemNowNs();
  // With a period of 20 ms this is 40 ms, or 40000000 ns. The product of the widened int32 fits
  // int64; only adding it to the clock can overflow, and then the limit saturates.
  const int64_t ahead = int64_t{2} * cfg_.expected_period_ms * kNanosPerMilli;
  int64_t latest;
  if (__builtin_add_overflow(now, ahead, &latest)) latest = std::numeric_limits<int64_t>::max();
  if (block->GetTimestamp() > latest) {
    warn("PoW::CheckMinerMatch::block timestamp ahead of local time", "now", now, "next",
         block->GetTimestamp());
    // An error of its own rather than false, because the same block can pass later.
    return Status(kErrFutureBlock);
  }
  auto valid = Signed(warn, block, miner, id);
  // Only a block that passed every check may end the search; otherwise an invalid one could cost
  // this node its own work.
  if (valid.ok() && *valid) {
    auto tip = ctx_.ledger->QueryTipBlockHeader();
    if (tip && block->GetHeight() > tip->GetHeight()) {
      status_->SeeHeight(block->GetHeight());
      Supersede(block->GetHeight());
    }
  }
  return valid;
}

// Each lookup that fails falls through to target_bits_, which holds the configured default until a
// ProcessBeforeMiner succeeds.
uint32_t PoWConsensus::LocalBitsAt(int64_t height) {
  auto tip = ctx_.ledger->QueryTipBlockHeader();
  if (tip && height <= tip->GetHeight()) {
    if (auto ours = ctx_.ledger->QueryBlockHeaderByHeight(height); ours.ok()) {
      if (auto bits = StorageBits(*ours); bits.ok()) return *bits;
    }
  }
  return target_bits_.load();
}

// The address check ties the key to the named proposer; a valid signature alone would only show
// that the holder of the enclosed key signed the id.
template <typename Warn>
Result<bool> PoWConsensus::Signed(Warn& warn, const std::shared_ptr<BlockInterface>& block,
                                  const std::string& miner, const std::string& id) {
  auto key = ctx_.crypto->GetEcdsaPublicKeyFromJsonStr(block->GetPublicKey());
  if (!key.ok()) {
    warn("PoW::CheckMinerMatch::get ecdsa from block error", "error", key.status().message());
    return key.status();
  }
  if (!ctx_.crypto->VerifyAddressUsingPublicKey(miner, *key).ok) {
    warn("PoW::CheckMinerMatch::address is not match publickey");
    return false;
  }
  auto valid = ctx_.crypto->VerifyECDSA(*key, block->GetSign(), id);
  if (!valid.ok()) {
    warn("PoW::CheckMinerMatch::verifyECDSA error", "error", valid.status().message());
  }
  return valid;
}

std::shared_ptr<PoWConsensus> NewPoWConsensusWith(ConsensusCtx ctx, ConsensusConfig cfg,
                                                  Options opts) {
  // Fetched first, because `ctx` is moved into the instance below while later messages still need
  // the logger.
  auto log = ctx.GetLog();
  if (!log) return nullptr;
  if (!ctx.crypto || !ctx.address) {
    log->Error("PoW::NewPoWConsensus::CryptoClient in context is nil");
    return nullptr;
  }
  if (!ctx.ledger) {
    log->Error("PoW::NewPoWConsensus::Ledger in context is nil");
    return nullptr;
  }
  if (cfg.consensus_name != kPoWName) {
    log->Error("PoW::NewPoWConsensus::consensus name in config is wrong", "name",
               cfg.consensus_name);
    return nullptr;
  }
  auto parsed = ParseConfig(cfg.config);
  if (!parsed.ok()) {
    log->Error("PoW::NewPoWConsensus::pow struct unmarshal error", "error",
               parsed.status().message());
    return nullptr;
  }
  // Must precede the construction, whose MakeRule relies on these limits.
  if (Status st = CheckConfig(*parsed); !st.ok()) {
    log->Error("PoW::NewPoWConsensus::pow config out of range", "error", st.message());
    return nullptr;
  }
  auto pow =
      std::make_shared<PoWConsensus>(std::move(ctx), std::move(cfg), *parsed, std::move(opts));
  uint32_t t = parsed->default_target;
  auto tip = pow->ctx_.ledger->QueryTipBlockHeader();
  // A tip above the start means the step has already produced blocks. The retarget for the next
  // height is tried now, so a ledger it cannot work with refuses the instance at start-up.
  if (tip && tip->GetHeight() > pow->step_.start_height) {
    auto r = pow->RefreshDifficulty(tip->GetBlockid(), tip->GetHeight() + 1);
    if (!r.ok()) {
      log->Error("PoW::NewPoWConsensus::refreshDifficulty err", "error", r.status().message());
      return nullptr;
    }
    log->Debug("PoW::NewPoWConsensus::refreshDifficulty after restart.");
    t = *r;
  }
  if (pow->compact_flag_) {
    // After a restart the bits can stem from a stored block instead of the checked configuration,
    // so they are decoded again.
    const CompactValue c = SetCompact(t);
    if (!c.valid()) {
      log->Error("PoW::NewPoWConsensus::pow set Default error", "fNegative", c.negative,
                 "fOverflow", c.overflow);
      return nullptr;
    }
  }
  log->Debug("Pow::NewPoWConsensus::create a pow instance successfully.", "pow", pow->step_.config);
  return pow;
}

std::shared_ptr<ConsensusImplInterface> NewPoWConsensus(ConsensusCtx ctx, ConsensusConfig cfg) {
  // Default options: the system clock and 2^32 tries. The instance comes back without a worker;
  // the caller still has to call Start.
  return NewPoWConsensusWith(std::move(ctx), std::move(cfg), Options{});
}

void RegisterKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register(kPoWName, &NewPoWConsensus); });
}

}  // namespace qchain::consensus::pow
