/*
 * Runs a chain's block production on one thread, where Start repeats Step until Stop sets the exit
 * flag. A cycle first walks the state to the ledger's tip, then follows the consensus's verdict
 * into Mining or a neighbour sync. status_ carries the role between cycles and decides whether a
 * validator sync comes first. The consensus calculation runs on a separate worker, so the loop can
 * keep syncing and drop a block whose height the trunk has reached meanwhile. The ledger takes a
 * block before the state plays it, and the walk in the next cycle closes any gap.
 */
#include "kernel/engines/qovaros/miner/miner.h"

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/qldgpb/json_forms.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "kernel/consensus/consensus.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/network/network.h"
#include "lib/json/json.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"
#include "lib/utils/mutex.h"

namespace qchain::qovaros::miner {
namespace {

using Clock = std::chrono::steady_clock;

// Success is the answer that lets a node without peers mine: Step gives up the cycle when the
// validator sync of a follower turned miner fails.
class NoSync : public Synchroniser {
 public:
  Status SyncWithValidators(const qcontext::QContext&, std::chrono::nanoseconds) override {
    return Status::OK();
  }
  Status SyncWithNeighbors(const qcontext::QContext&) override { return Status::OK(); }
};

// Each call observes the seconds since the previous one under ("miner", step).
class TraceMarks {
 public:
  void operator()(const char* step) {
    auto now = Clock::now();
    metrics::CallMethodHistogram()
        .WithLabelValues({"miner", step})
        .Observe(metrics::Seconds(now - last_));
    last_ = now;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

std::string Hex(const std::string& s) { return utils::HexEncode(s); }

}  // namespace

std::shared_ptr<Synchroniser> NewNoSync() { return std::make_shared<NoSync>(); }

// The product is cut toward zero, so 1004 gives 803.2 and then 803. PackTxs takes the timer
// transaction out of this figure before it asks the pool.
int64_t PackSizeLimit(int64_t max_block_size) {
  return static_cast<int64_t>(static_cast<double>(max_block_size) * 0.8);
}

// Reads the JSON that the consensus hands to Mining as storage. One unusable field fails the whole
// conversion, so a caller never gets a half-filled record.
Result<ConsensusStorage> ConvertConsData(std::string_view data) {
  ConsensusStorage cs;
  if (data.empty()) return cs;
  auto v = json::Parse(data);
  if (!v.ok() || !v->is_object()) return Status(kErrConvertConsData);
  // Returns false only for a value that is present but unusable. An absent or null key leaves *out
  // untouched, which keeps the default of 0. Keys match in any letter case.
  auto int_of = [&](const char* key, int64_t lo, int64_t hi, int64_t* out) -> bool {
    const json::Value* m = v->FindFold(key);
    if (m == nullptr || m->is_null()) return true;
    auto n = m->AsInt64();
    if (!n.ok() || *n < lo || *n > hi) return false;
    *out = *n;
    return true;
  };
  int64_t bits = 0;
  // targetBits goes through a 64-bit variable so that its range is checked before it is narrowed:
  // 4294967296 is refused here, where a plain cast to 32 bits would turn it into 0.
  if (!int_of("targetBits", INT32_MIN, INT32_MAX, &bits) ||
      !int_of("curTerm", INT64_MIN, INT64_MAX, &cs.cur_term) ||
      !int_of("curBlockNum", INT64_MIN, INT64_MAX, &cs.cur_block_num)) {
    return Status(kErrConvertConsData);
  }
  cs.target_bits = static_cast<int32_t>(bits);
  if (const json::Value* j = v->FindFold("justify"); j != nullptr && !j->is_null()) {
    // The certificate has its own JSON reader that takes text, so the parsed member is encoded
    // again for it.
    auto qc = qldgpb::QuorumCertFromJson(json::Encode(*j));
    if (!qc.ok()) return Status(kErrConvertConsData);
    cs.justify = std::move(qc).value();
  }
  return cs;
}

metrics::GaugeVec& UnplayedBlocksGauge() {
  // Built once, on first use, and never deleted, so the series pointer that a Miner keeps in
  // unplayed_ stays valid for the rest of the process.
  static metrics::GaugeVec* const kVec = [] {
    auto* v = new metrics::GaugeVec(
        "state", "unplayed_blocks",
        "Blocks the ledger confirmed that the state has not played yet.", {"bcname"});
    (void)metrics::DefaultRegistry().Register(v->Name(), v->Collectable());
    return v;
  }();
  return *kVec;
}

// The pointers are borrowed, so the chain must outlive the view. Without an engine context, net
// and eng_cfg stay null; NetAddr allows for a null net.
MinerView MinerViewOf(const common::ChainCtx& chain) {
  MinerView v;
  v.bc_name = chain.bc_name;
  v.log = chain.GetLog();
  v.ledger = chain.ledger.get();
  v.state = chain.state;
  v.consensus = chain.consensus.get();
  v.address = chain.address.get();
  if (chain.eng_ctx != nullptr) {
    v.net = chain.eng_ctx->net.get();
    v.eng_cfg = chain.eng_ctx->eng_cfg.get();
  }
  return v;
}

// view_ is declared first and so is initialised first; log_ and unplayed_ read from it, not from
// the moved-from parameter. Moving view_ below them in the class would break this.
Miner::Miner(MinerView chain, std::shared_ptr<Synchroniser> sync)
    : view_(std::move(chain)),
      log_(view_.log),
      sync_(sync ? std::move(sync) : NewNoSync()),
      unplayed_(&UnplayedBlocksGauge().WithLabelValues({view_.bc_name})) {}

// The loop must have left before any member goes. After that calculator_ is destroyed first and
// joins its worker, which may still be using the consensus and the block.
Miner::~Miner() { Stop(); }

// The flag is tested under mu_, the lock Stop holds while setting it, so a stop cannot slip in
// between the test and the wait. The deadline is fixed once, so early wake-ups do not lengthen the
// pause.
void Miner::SleepOrExit(std::chrono::nanoseconds d) {
  utils::MutexLock l(&mu_);
  const auto due = std::chrono::steady_clock::now() + d;
  while (!is_exit_.load() && cv_.WaitUntil(due)) {
  }
}

void Miner::Start() {
  {
    // Testing the exit flag and setting running_ under one lock leaves two outcomes: Stop came
    // first and the loop never begins, or Stop finds running_ set and waits. A second Start during
    // a running loop returns here too.
    utils::MutexLock l(&mu_);
    if (is_exit_.load() || running_) return;
    running_ = true;
  }
  // Beginning as a follower makes the first cycle sync with the validators. The neighbour sync
  // below is a head start, and its failure does not keep the loop from running.
  status_ = 0;
  {
    qcontext::BaseCtx c(nullptr, log_, timer::NewQTimer());
    (void)sync_->SyncWithNeighbors(c);
  }
  while (!is_exit_.load()) {
    Status st = Step();
    // Only a failed cycle pauses. A cycle that ends with OK, even without a block, is followed by
    // the next at once.
    if (!st.ok()) {
      log_->Warn("miner run occurred error,sleep 1s try", "err", st.message());
      SleepOrExit(std::chrono::seconds(1));
    }
  }
  // Signalled while mu_ is held, so a Stop called by the destructor cannot return and let cv_ be
  // destroyed before the signal is done.
  utils::MutexLock l(&mu_);
  running_ = false;
  cv_.SignalAll();
}

// May be called again, as the destructor does, and then returns at once. It must not be called on
// the loop's own thread, which would wait for itself to clear running_.
void Miner::Stop() {
  // Requested before taking the lock, so that a synchroniser waiting on the token ends early and
  // the current cycle can finish.
  exit_.request_stop();
  utils::MutexLock l(&mu_);
  is_exit_.store(true);
  // Wakes SleepOrExit. CalculateBlock waits on the calculation's own condition variable instead
  // and sees the flag when its wait of up to one second ends.
  cv_.SignalAll();
  while (running_) cv_.Wait();
}

std::string Miner::NetAddr() {
  auto* net = view_.net;
  return net != nullptr ? net->PeerInfo().id() : std::string();
}

Status Miner::Step() {
  auto log = logs::NewLogger("", "miner");
  std::shared_ptr<logs::Logger> cycle_log = log.ok() ? *log : log_;
  qcontext::BaseCtx ctx(nullptr, cycle_log, timer::NewQTimer());

  // The tip and height noted here are the base of the whole cycle; later syncs may move the
  // ledger, and the miner branch compares against origin_height to notice.
  auto meta = view_.ledger->GetMeta();
  const std::string ledger_tip = meta->tip_blockid();
  const int64_t origin_height = meta->trunk_height();
  const std::string state_tip = view_.state->GetLatestBlockid();
  // The tips differ after a sync added blocks or after a mined block was confirmed but not played.
  // If the walk fails, the cycle ends before this node competes for a height.
  if (ledger_tip != state_tip) QC_RETURN_IF_ERROR(view_.state->Walk(ledger_tip, false));
  unplayed_->Set(0);  // the state stands at the ledger's tip

  // Created after the walk, so the walk's time is not counted in the first step. When the
  // validator sync is skipped, "competeMaster" is measured from here.
  TraceMarks trace;
  if (cycle_log->Enabled(logs::Lvl::kTrace)) {
    cycle_log->Trace("miner step", "ledgerTipHeight", origin_height, "ledgerTipId", Hex(ledger_tip),
                     "stateTipId", Hex(state_tip));
  }
  if (status_ == 0) {
    // A failure here is only traced, since the node may still turn out to be a follower. The sync
    // in the miner branch is the strict one.
    Status st = sync_->SyncWithValidators(ctx, std::chrono::seconds(60));
    if (!st.ok()) {
      cycle_log->Trace("miner syncWithValidators before CompeteMaster", "originTipHeight",
                       origin_height, "currentLedgerHeight",
                       view_.ledger->GetMeta()->trunk_height(), "err", st.message());
    }
    trace("syncUpValidators");
  }

  // Asks about the height after the noted tip, even if the sync above has already moved the ledger
  // further.
  auto turn = view_.consensus->CompeteMaster(origin_height + 1);
  trace("competeMaster");
  cycle_log->Trace("compete master result", "height", origin_height + 1, "isMiner",
                   turn.ok() && turn->is_miner, "isSync", turn.ok() && turn->need_sync, "err",
                   turn.status().message());
  if (!turn.ok()) return turn.status();

  if (turn->is_miner) {
    // A node that mined in the last cycle goes straight to Mining unless the consensus asks for a
    // sync; a follower must first hold the validators' latest blocks.
    if (status_ == 0 || turn->need_sync) {
      cycle_log->Info("miner change follow=>miner", "miner", view_.address->address, "netAddr",
                      NetAddr(), "height", view_.ledger->GetMeta()->trunk_height());
      Status st = sync_->SyncWithValidators(ctx, std::chrono::seconds(60));
      if (!st.ok()) {
        cycle_log->Error("miner change follow=>miner syncWithValidators failed", "err",
                         st.message());
        return st;
      }
      const int64_t now_height = view_.ledger->GetMeta()->trunk_height();
      // The verdict was for origin_height + 1, so it is void once the ledger has moved. With
      // origin_height 10 and a ledger now at 12, the verdict concerned 11; the cycle ends with OK,
      // and the next one walks the state to the new tip and competes for 13.
      if (now_height != origin_height) {
        cycle_log->Trace("miner change follow=>miner", "originTipHeight", origin_height,
                         "currentLedgerHeight", now_height, "isMiner", turn->is_miner, "isSync",
                         turn->need_sync);
        return Status::OK();
      }
      trace("syncUpValidators");
    }
    // Set before Mining, not after it, because Mining puts it back to 0 when the consensus wants a
    // sync first.
    status_ = 1;
    QC_RETURN_IF_ERROR(Mining(ctx));
    trace("mining");
    return Status::OK();
  }
  if (status_ == 1) {
    cycle_log->Info("miner change miner=>following", "miner", view_.address->address, "netAddr",
                    NetAddr(), "height", view_.ledger->GetMeta()->trunk_height());
  }
  status_ = 0;
  QC_RETURN_IF_ERROR(sync_->SyncWithNeighbors(ctx));
  trace("syncPeers");
  return Status::OK();
}

// Produces one block, in an order that matters: the consensus may first have the chain cut back,
// packing builds on the resulting tip, the calculation works on the packed block, and confirmation
// comes last. An OK result does not prove that a block was made, since a requested sync and an
// interrupted calculation also return it.
Status Miner::Mining(const qcontext::QContext& ctx) {
  auto log = ctx.GetLog();
  log->Debug("mining start.");
  int64_t height = view_.ledger->GetMeta()->trunk_height() + 1;
  // One reading of the clock serves both the consensus and the block, so both work with the same
  // time.
  const int64_t now_ns = txgen::NowNanos();

  auto before = view_.consensus->ProcessBeforeMiner(height, now_ns);
  ctx.GetTimer()->Mark("ProcessBeforeMiner");
  // Turned into OK so that Start does not pause. If the next cycle again picks this node, it syncs
  // with the validators twice: before competing, and as a follower turned miner.
  if (before.status().Is(consensus::kErrSyncBeforeMining)) {
    // The next cycle syncs with the validators before it decides again.
    log->Info("consensus asks for a sync before mining", "height", height);
    status_ = 0;
    return Status::OK();
  }
  if (!before.ok()) {
    log->Warn("consensus process before miner failed", "err", before.status().message());
    return Status::Error(before.status().message());
  }
  log->Debug("consensus before miner succ", "truncateTarget", Hex(before->truncate_target),
             "extData", before->storage);
  if (!before->truncate_target.empty()) {
    QC_RETURN_IF_ERROR(TruncateForMiner(ctx, before->truncate_target));
    // Cutting the chain lowers the trunk, so the height is read again: with the trunk at 10 the
    // block was meant for 11, and after a cut back to 8 it becomes 9.
    height = view_.ledger->GetMeta()->trunk_height() + 1;
    log->Debug("truncateTarget result", "newHeight", height);
  }

  const auto pack_start = Clock::now();
  std::vector<PooledTx> sources;
  auto block = PackBlock(ctx, height, now_ns, before->storage, &sources);
  ctx.GetTimer()->Mark("PackBlock");
  metrics::CallMethodHistogram()
      .WithLabelValues({"miner", "PackBlock"})
      .Observe(metrics::Seconds(Clock::now() - pack_start));
  if (!block.ok()) {
    log->Warn("pack block error", "err", block.status().message());
    return block.status();
  }
  log->Debug("pack block succ", "height", height, "blockId", Hex((*block)->blockid()));

  // Copied before the calculation, which works on this same block object, so that the logs can
  // name the id from before and the one after.
  const std::string original_id = (*block)->blockid();
  Status calc = CalculateBlock(*block);
  ctx.GetTimer()->Mark("CalculateBlock");
  // The trunk reached this height during the calculation. The packed block is dropped, and the
  // next cycle starts without a pause.
  if (calc.Is(kErrCalculateBlockInterrupt)) return Status::OK();
  if (!calc.ok()) {
    log->Warn("consensus calculate block failed", "err", calc.message(), "blockId",
              Hex(original_id));
    // Covers a stop during the calculation as well; Start's pause then ends at once because the
    // exit flag is set.
    return Status(kErrCalculateBlock);
  }

  log->Trace("start confirm block for miner", "originalBlockId", Hex(original_id), "newBlockId",
             Hex((*block)->blockid()));
  Status st = ConfirmBlockForMiner(ctx, *block, sources);
  if (!st.ok()) {
    log->Warn("confirm block for miner failed", "err", st.message(), "blockId",
              Hex((*block)->blockid()));
    return st;
  }
  // The block is already confirmed at this point, so a failed switch is logged and does not fail
  // the cycle.
  Status sw = view_.consensus->SwitchConsensus((*block)->height());
  if (!sw.ok()) {
    log->Warn("SwitchConsensus failed", "bcname", view_.bc_name, "err", sw.message(), "blockId",
              Hex((*block)->blockid()));
  }
  // The block's size is a walk over every transaction: made only for a line written.
  if (log->Enabled(logs::Lvl::kInfo)) {
    log->Info("finish new block generation", "blockId", Hex((*block)->blockid()), "height",
              (*block)->height(), "txCount", (*block)->tx_count(), "size",
              static_cast<int64_t>((*block)->ByteSizeLong()), "costs", ctx.GetTimer()->Print());
  }
  return Status::OK();
}

Status Miner::TruncateForMiner(const qcontext::QContext& ctx, const std::string& target) {
  return TruncateChain(view_, ctx, target);
}

// Each stage returns before the next one changes anything. An unknown target leaves both sides
// alone, and a failed walk leaves the ledger uncut. If the ledger's cut fails after the walk, the
// state is behind the tip, which the walk at the start of Step makes good.
Status TruncateChain(const MinerView& chain, const qcontext::QContext& ctx,
                     const std::string& target) {
  auto log = ctx.GetLog();
  auto blk = chain.ledger->QueryBlockHeader(target);
  if (!blk.ok()) {
    log->Warn("truncate failed because query target error", "err", blk.status().message());
    return blk.status();
  }
  Status st = chain.state->Walk(target, false);
  if (!st.ok()) {
    log->Warn("truncate failed because state walk error", "ledgerTipId",
              Hex(chain.ledger->GetMeta()->tip_blockid()), "walkTargetBlockId", Hex(target));
    return st;
  }
  st = chain.ledger->Truncate(target);
  if (!st.ok()) {
    log->Warn("truncate failed because ledger truncate error", "err", st.message());
    return st;
  }
  return Status::OK();
}

// Only the timer transaction is charged against the limit, not the award. With a maximum of 1000
// the limit is 800; a timer transaction of 150 bytes leaves 650 for the pool.
Result<std::vector<qldgpb::Transaction>> Miner::PackTxs(int64_t height,
                                                        std::vector<PooledTx>* sources) {
  int64_t size_limit = PackSizeLimit(view_.state->GetMaxBlockSize());
  log_->Debug("pack block get max size succ", "sizeLimit", size_limit);

  auto timer_tx = view_.state->GetTimerTx(height);
  if (!timer_tx.ok()) {
    log_->Error("Get timer tx error", "error", timer_tx.status().message());
    return Status(common::kErrGenerateTimerTxFailed);
  }
  // A timer transaction that is null or has no extended outputs writes nothing, so it takes
  // neither space nor a place in the block.
  const bool pack_timer = *timer_tx != nullptr && (*timer_tx)->tx_outputs_ext_size() > 0;
  if (pack_timer) size_limit -= static_cast<int64_t>((*timer_tx)->ByteSizeLong());
  log_->Debug("pack block get timer tx succ", "auto tx", pack_timer);

  // The pool reads a limit of 0 or less as no limit at all: a timer transaction that uses up
  // the whole room leaves none for pool transactions.
  std::vector<state::TxPtr> pooled;
  if (size_limit > 0) pooled = view_.state->GetUnconfirmedTx(false, size_limit);
  log_->Debug("pack block get general tx succ", "txCount", static_cast<int64_t>(pooled.size()));

  bigint::BigInt award = view_.ledger->GetGenesisBlock()->CalcAward(height);
  // A zero award passes this check and still goes on to the award transaction.
  if (award.IsNegative()) return Status(txgen::kErrNegativeAmount);
  QC_ASSIGN_OR_RETURN(qldgpb::Transaction award_tx,
                      txgen::GenerateAwardTx(view_.address->address, award.ToDecimal(), "award"));
  log_->Debug("pack block get award tx succ", "txid", Hex(award_tx.txid()));

  std::vector<qldgpb::Transaction> txs;
  txs.reserve(pooled.size() + 2);
  txs.push_back(std::move(award_tx));
  if (pack_timer) txs.push_back(**timer_tx);
  // Copied, because the pool shares its transactions as const while the block needs its own.
  for (const auto& t : pooled) txs.push_back(*t);
  if (sources != nullptr) {
    // Keeps sources in step with txs, index by index. With a timer transaction and three pool
    // transactions, txs holds five entries and sources holds two nulls followed by the three pool
    // pointers; without the timer transaction there is one null.
    sources->assign(txs.size() - pooled.size(), nullptr);
    sources->insert(sources->end(), pooled.begin(), pooled.end());
  }
  return txs;
}

Result<std::shared_ptr<qldgpb::InternalBlock>> Miner::PackBlock(const qcontext::QContext& ctx,
                                                                int64_t height, int64_t now_ns,
                                                                const std::string& cons_data,
                                                                std::vector<PooledTx>* sources) {
  QC_ASSIGN_OR_RETURN(std::vector<qldgpb::Transaction> txs, PackTxs(height, sources));
  auto cs = ConvertConsData(cons_data);
  if (!cs.ok()) {
    ctx.GetLog()->Warn("convert consensus data failed", "err", cs.status().message(), "consData",
                       cons_data);
    return cs.status();
  }
  const auto& addr = *view_.address;
  // The block builds on the block where the state stands, which the walk in Step or a truncation
  // has brought to the ledger's tip. The justify pointer refers into cs, which lives until this
  // method returns.
  auto blk = view_.ledger->FormatMinerBlock(std::move(txs), addr.address, addr.private_key_str,
                                            now_ns, cs->cur_term, cs->cur_block_num,
                                            view_.state->GetLatestBlockid(), cs->target_bits,
                                            cs->justify ? &*cs->justify : nullptr, nullptr, height);
  if (!blk.ok()) {
    ctx.GetLog()->Warn("format block error", "err", blk.status().message());
    return blk.status();
  }
  return std::make_shared<qldgpb::InternalBlock>(std::move(blk).value());
}

// The task shares ownership of the Calculation, so a caller may drop its pointer while the work is
// queued or running.
std::shared_ptr<BlockCalculator::Calculation> BlockCalculator::Start(std::function<Status()> calc) {
  auto c = std::make_shared<Calculation>();
  // The task owns what the calculation touches.
  if (!pool_.TrySubmit([c, calc = std::move(calc)] { c->Run(calc); })) return nullptr;
  return c;
}

void BlockCalculator::Calculation::Run(const std::function<Status()>& calc) {
  {
    // The lock is released before calc runs. Held throughout, it would block WaitFor past its time
    // limit and make Abandon wait for the calculation to end.
    utils::MutexLock l(&mu_);
    if (abandoned_) return;
  }
  Status st = calc();
  utils::MutexLock l(&mu_);
  done_ = true;
  result_ = std::move(st);
  cv_.SignalAll();
}

std::optional<Status> BlockCalculator::Calculation::WaitFor(std::chrono::nanoseconds d) {
  utils::MutexLock l(&mu_);
  const auto due = std::chrono::steady_clock::now() + d;
  while (!done_ && cv_.WaitUntil(due)) {
  }
  // done_ decides, not the outcome of the wait, so a result that arrives just at the deadline is
  // still returned.
  if (!done_) return std::nullopt;
  return result_;
}

// Sets a flag that Run reads once, before it starts; a calculation already running is not
// interrupted.
void BlockCalculator::Calculation::Abandon() {
  utils::MutexLock l(&mu_);
  abandoned_ = true;
}

// Waits for the consensus in slices of one second and syncs with the neighbours between them. This
// ends in one of three ways: the calculation's own result, an interrupt because the trunk has
// caught up, or the miner's exit.
Status Miner::CalculateBlock(const std::shared_ptr<qldgpb::InternalBlock>& block) {
  auto agent = state::NewBlockAgent(block);
  auto consensus = view_.consensus;
  // Captures the agent and the consensus pointer by value and not this method's locals, because
  // the task may go on after this method has returned.
  auto calc = calculator_.Start([agent, consensus] { return consensus->CalculateBlock(agent); });
  if (calc == nullptr) {
    log_->Warn("calc block refused: earlier calculations still run", "height", block->height());
    return Status(kErrCalculateBlock);
  }
  while (!is_exit_.load()) {
    if (std::optional<Status> done = calc->WaitFor(std::chrono::seconds(1))) {
      log_->Info("calc block done", "error", done->message(), "height", block->height(), "blockid",
                 Hex(block->blockid()));
      return *done;
    }
    // Stop may have come during the wait, and without this test it would have to sit through one
    // more neighbour sync.
    if (is_exit_.load()) break;
    qcontext::BaseCtx c(nullptr, log_, timer::NewQTimer());
    Status st = sync_->SyncWithNeighbors(c);
    if (!st.ok()) log_->Warn("syncBlockWithPeers error", "error", st.message());
    const int64_t trunk = view_.ledger->GetMeta()->trunk_height();
    // For a block at height 11, a trunk still at 10 means waiting on; a trunk at 11 means the
    // height is taken and the result is no longer wanted.
    if (trunk >= block->height()) {
      log_->Info("CalculateBlock interrupted", "trunk-height", trunk, "block-height",
                 block->height());
      calc->Abandon();
      return Status(kErrCalculateBlockInterrupt);
    }
  }
  calc->Abandon();
  return Status(kErrMinerExit);
}

Status Miner::ConfirmBlockForMiner(const qcontext::QContext& ctx,
                                   const std::shared_ptr<qldgpb::InternalBlock>& block,
                                   const std::vector<PooledTx>& sources) {
  auto log = ctx.GetLog();
  const std::string tip = view_.ledger->GetMeta()->tip_blockid();
  // The syncs during the calculation can change the tip, so the block's parent is compared again
  // before the ledger is touched.
  if (block->pre_hash() != tip) {
    log->Warn("confirmBlockForMiner error", "tip", Hex(tip), "prehash", Hex(block->pre_hash()));
    return Status(kErrPrehashMismatch);
  }
  ledger::ConfirmStatus cs = view_.ledger->ConfirmBlock(block, false);
  ctx.GetTimer()->Mark("ConfirmBlock");
  if (!cs.succ) {
    log->Warn("ledger confirm block failed", "err", cs.error.message(), "blockId",
              Hex(block->blockid()));
    return Status(kErrConfirmBlock);
  }
  // A block on a branch is not at the tip, so neither the state nor the consensus is told of it.
  if (cs.orphan) {
    log->Trace("the mined blocked was attached to branch,no need to play", "blockId",
               Hex(block->blockid()));
    return Status::OK();
  }
  log->Trace("ledger confirm block success", "height", block->height(), "blockId",
             Hex(block->blockid()));
  // A failed play does not end the method: the ledger already holds the block, so the consensus
  // must still hear of it. The returned status is then the consensus's.
  Status st = view_.state->PlayForMiner(block, sources);
  ctx.GetTimer()->Mark("PlayForMiner");
  if (!st.ok()) {
    // Confirmed but not played: the state lags until a walk catches it up.
    log->Error("state play error ", "error", st.message(), "blockId", Hex(block->blockid()));
    UnplayedBlocksGauge().WithLabelValues({view_.bc_name}).Increment();
  }
  st = view_.consensus->ProcessConfirmBlock(state::NewBlockAgent(block));
  ctx.GetTimer()->Mark("ProcessConfirmBlock");
  if (!st.ok()) {
    log->Warn("consensus confirm block error", "err", st.message(), "blockId",
              Hex(block->blockid()));
    return st;
  }
  log->Trace("confirm block for miner succ", "blockId", Hex(block->blockid()));
  return Status::OK();
}

}  // namespace qchain::qovaros::miner
