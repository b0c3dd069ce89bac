#include "kernel/engines/qovaros/miner/sync.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "kernel/consensus/consensus.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "kernel/network/network.h"
#include "lib/json/json.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"
#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

namespace qchain::qovaros::miner {
namespace {

using Clock = std::chrono::steady_clock;
using network::p2p::MessagePtr;
using protos::QovarMessage;
namespace p2p = network::p2p;

// A failed validator attempt waits this long before the next, so that an unreachable
// validator does not turn the sync into a busy loop of sends.
constexpr auto kValidatorRetryPause = std::chrono::milliseconds(100);
// Failures in a row double the pause up to this, so a node with no reachable peer retries (and
// logs) a few times a minute rather than ten times a second.
constexpr auto kValidatorRetryMaxPause = std::chrono::milliseconds(3200);

std::string Hex(const std::string& s) { return utils::HexEncode(s); }

// Each call observes the seconds since the previous one under ("sync", step).
class TraceSync {
 public:
  void operator()(const char* step) {
    auto now = Clock::now();
    metrics::CallMethodHistogram()
        .WithLabelValues({"sync", step})
        .Observe(metrics::Seconds(now - last_));
    last_ = now;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

std::string LogId(const qcontext::QContext& ctx) {
  auto log = ctx.GetLog();
  return log ? log->GetLogId() : std::string();
}

// Blocks of one pull whose transactions download at once, on threads of their own.
constexpr size_t kFillAhead = 3;

std::atomic<bool> g_verify_once{true};
std::atomic<size_t> g_most_pulls{0};

void RecordPullsUnderWay(size_t n) {
  size_t seen = g_most_pulls.load();
  while (n > seen && !g_most_pulls.compare_exchange_weak(seen, n)) {
  }
}

}  // namespace

// Downloads the transactions of a pull's blocks in height order on a few threads, so that a
// block is confirmed and played while those after it download. Wait(i) gives block i's
// result once it is in; leaving starts no further download and waits for those under way.
// With `check`, a downloaded block also takes the ledger's check of its body (ids, tree,
// coinbase) there, with its header's check relied on: Checked(i) gives that verdict.
// Without `peers`, each block's transactions are asked first of one of `sources` (the peers
// that answered for its header, in turn by height), so that the neighbours do not all serve
// every block; a failure there asks them all, as without sources.
class BlockSync::AheadFill {
 public:
  AheadFill(BlockSync* sync, const qcontext::QContext& ctx, const Peers& peers,
            const std::vector<BlockPtr>& blocks, bool check = false, Peers sources = {})
      : sync_(sync),
        ctx_(ctx),
        peers_(peers),
        blocks_(blocks),
        check_(check),
        sources_(std::move(sources)),
        cv_(&mu_) {
    done_.assign(blocks.size(), false);
    status_.resize(blocks.size());
    verdicts_.resize(blocks.size());
    digests_.resize(blocks.size());
    const size_t workers = std::min(blocks.size(), kFillAhead);
    try {
      for (size_t w = 0; w < workers; ++w) {
        threads_.emplace_back("sync-fill", [this] { Work(); });
      }
    } catch (const std::system_error&) {
      // With fewer threads (none: each block fills when it is waited for) the pull still ends.
    }
  }
  ~AheadFill() {
    stop_.store(true);
    for (workpool::Thread& t : threads_) t.Join();
  }
  AheadFill(const AheadFill&) = delete;
  AheadFill& operator=(const AheadFill&) = delete;

  Status Wait(size_t i) {
    if (threads_.empty()) return sync_->FillBlockTxs(ctx_, peers_, blocks_[i].get());
    utils::MutexLock l(&mu_);
    while (!done_[i]) cv_.Wait();
    return status_[i];
  }
  // The verdict on block i reached while it downloaded, null when none; after Wait(i).
  const ledger::BlockVerdict* Checked(size_t i) {
    utils::MutexLock l(&mu_);
    return done_[i] && verdicts_[i] ? &*verdicts_[i] : nullptr;
  }
  // The signing digests made with block i's downloaded transactions' ids, by position (empty
  // where none was made), for a block that passed that check; null when none. After Wait(i).
  const std::vector<std::string>* Digests(size_t i) {
    utils::MutexLock l(&mu_);
    return done_[i] && !digests_[i].empty() ? &digests_[i] : nullptr;
  }

 private:
  void Work() {
    const std::string logid = LogId(ctx_);
    for (size_t i = next_++; i < blocks_.size() && !stop_.load(); i = next_++) {
      qldgpb::InternalBlock* block = blocks_[i].get();
      Status st(kErrBlockTxsNoResponse);
      // The signing digests made with the downloaded transactions' ids, for the check ahead.
      std::vector<std::string> digests;
      std::vector<std::string>* want = check_ ? &digests : nullptr;
      if (peers_.empty() && !sources_.empty()) {
        const auto n = static_cast<int64_t>(sources_.size());
        const auto& source = sources_[static_cast<size_t>(((block->height() % n) + n) % n)];
        st = sync_->FillBlockTxs(ctx_, {source}, block, want);
      }
      if (!st.ok()) st = sync_->FillBlockTxs(ctx_, peers_, block, want);
      std::optional<ledger::BlockVerdict> verdict;
      if (st.ok() && check_) {
        verdict = sync_->view_.ledger->CheckBlock(*blocks_[i], logid, /*header_verified=*/true);
        // A sound block's signatures are verified here, while the blocks before it play.
        if (verdict->valid()) state::State::PreverifyBlockSignatures(*block, &digests);
      }
      const bool sound = verdict && verdict->valid();
      utils::MutexLock l(&mu_);
      status_[i] = std::move(st);
      verdicts_[i] = std::move(verdict);
      if (sound) digests_[i] = std::move(digests);
      done_[i] = true;
      cv_.SignalAll();
    }
  }

  BlockSync* const sync_;
  const qcontext::QContext& ctx_;
  const Peers& peers_;
  const std::vector<BlockPtr>& blocks_;
  const bool check_;
  const Peers sources_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  utils::Mutex mu_;
  utils::CondVar cv_;
  std::vector<bool> done_ GUARDED_BY(mu_);
  std::vector<Status> status_ GUARDED_BY(mu_);
  std::vector<std::optional<ledger::BlockVerdict>> verdicts_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> digests_ GUARDED_BY(mu_);
  std::vector<workpool::Thread> threads_;
};

// The headers of one pull and the download of its blocks' transactions (AheadFill), started
// at construction, on a thread of its own when `background`. Leaving waits for the header
// request under way and stops the downloads.
class BlockSync::Pull {
 public:
  Pull(BlockSync* sync, const qcontext::QContext& ctx, Peers peers, int64_t height, int64_t size,
       bool background)
      : sync_(sync), ctx_(ctx), peers_(std::move(peers)), height_(height), size_(size), cv_(&mu_) {
    if (background) {
      try {
        thread_ = workpool::Thread("sync-ahead", [this] { Fetch(); });
        return;
      } catch (const std::system_error&) {
        // Without a thread of its own the pull fetches when it is waited for.
      }
    }
    fetch_on_wait_ = true;
  }
  ~Pull() {
    thread_.Join();
    fill_.reset();
  }
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  int64_t height() const { return height_; }
  int64_t size() const { return size_; }
  const Peers& peers() const { return peers_; }

  // The chosen headers once they are in, or what kept them.
  Result<std::vector<BlockPtr>>& Headers() {
    if (fetch_on_wait_) {
      fetch_on_wait_ = false;
      Fetch();
    }
    utils::MutexLock l(&mu_);
    while (!done_) cv_.Wait();
    return headers_;
  }
  // Block i's transactions, once Headers() gave its blocks, and the verdict on it reached
  // meanwhile (AheadFill::Checked).
  Status Wait(size_t i) { return fill_->Wait(i); }
  const ledger::BlockVerdict* Checked(size_t i) { return fill_->Checked(i); }
  const std::vector<std::string>* Digests(size_t i) { return fill_->Digests(i); }

 private:
  void Fetch() {
    Peers answered;
    Result<std::vector<BlockPtr>> got =
        sync_->GetBlockHeaders(ctx_, peers_, height_, size_, &answered);
    std::unique_ptr<AheadFill> fill;
    if (got.ok()) {
      blocks_ = *got;
      fill = std::make_unique<AheadFill>(sync_, ctx_, peers_, blocks_, g_verify_once.load(),
                                         std::move(answered));
    }
    utils::MutexLock l(&mu_);
    headers_ = std::move(got);
    fill_ = std::move(fill);
    done_ = true;
    cv_.SignalAll();
  }

  BlockSync* const sync_;
  const qcontext::QContext& ctx_;
  const Peers peers_;
  const int64_t height_, size_;
  bool fetch_on_wait_ = false;
  utils::Mutex mu_;
  utils::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Result<std::vector<BlockPtr>> headers_ GUARDED_BY(mu_) = Status(kErrNoNewBlock);
  // The blocks the downloads fill, apart from the headers handed out.
  std::vector<BlockPtr> blocks_;
  std::unique_ptr<AheadFill> fill_;
  workpool::Thread thread_;
};

// ---- fault caches

void FaultCaches::Purge() {
  const auto now = clock_->Now();
  if (now < next_purge_) return;
  std::erase_if(tips_, [&](const auto& e) { return e.second.expiry <= now; });
  std::erase_if(peers_, [&](const auto& e) { return e.second.expiry <= now; });
  next_purge_ = now + kPurgeInterval;
}

const std::string* FaultCaches::SuspectTip(const std::string& tip) {
  Purge();
  auto it = tips_.find(tip);
  if (it == tips_.end() || it->second.expiry <= clock_->Now()) return nullptr;
  return &it->second.value;
}

void FaultCaches::MarkTip(const std::string& tip, const std::string& peer) {
  Purge();
  tips_[tip] = {peer, clock_->Now() + kBlockIdExpiry};
}

int32_t FaultCaches::CountFault(const std::string& peer) {
  Purge();
  const auto now = clock_->Now();
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.expiry > now) {
    if (it->second.value < INT32_MAX) ++it->second.value;
    return it->second.value;
  }
  peers_[peer] = {1, now + kPeerExpiry};
  return 1;
}

int32_t FaultCaches::Faults(const std::string& peer) {
  Purge();
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.expiry <= clock_->Now()) return 0;
  return it->second.value;
}

// ---- plurality

std::vector<BlockPtr> QuorumBlocks(const std::vector<MessagePtr>& replies, int64_t n,
                                   const BlockCheck& check,
                                   const std::shared_ptr<logs::Logger>& log) {
  std::vector<std::vector<BlockPtr>> lists;
  for (const MessagePtr& r : replies) {
    if (!r || r->header().errortype() != QovarMessage::SUCCESS) continue;
    protos::GetBlockHeaderResponse resp;
    if (!p2p::Unmarshal(*r, &resp).ok() || resp.blocks_size() == 0) continue;
    std::vector<BlockPtr> list;
    bool sound = true;
    for (auto& b : *resp.mutable_blocks()) {
      if (check && !check(b)) {
        sound = false;
        break;
      }
      list.push_back(std::make_shared<qldgpb::InternalBlock>(std::move(b)));
    }
    if (!sound) {
      // One bad block discredits the whole answer: its other blocks are not counted either.
      if (log) log->Warn("skip peer serving an unverified block", "from", r->header().from());
      continue;
    }
    lists.push_back(std::move(list));
  }
  std::vector<BlockPtr> out;
  if (lists.empty()) return out;
  for (int64_t i = 0; i < n; ++i) {
    struct Count {
      BlockPtr block;
      int64_t count;
    };
    std::vector<Count> counts;
    for (const auto& list : lists) {
      if (static_cast<int64_t>(list.size()) <= i) continue;
      const BlockPtr& b = list[static_cast<size_t>(i)];
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const Count& c) { return c.block->blockid() == b->blockid(); });
      if (it != counts.end()) {
        ++it->count;
      } else {
        counts.push_back({b, 1});
      }
    }
    if (counts.empty()) break;
    // Stable: among equal counts the first seen wins, however many compete.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const Count& a, const Count& b) { return a.count > b.count; });
    out.push_back(counts.front().block);
  }
  return out;
}

// ---- the synchroniser

BlockSync::BlockSync(MinerView chain, std::stop_token stop,
                     std::shared_ptr<const logvane::Clock> clock, RepostFunc repost)
    : view_(std::move(chain)),
      stop_(std::move(stop)),
      clock_(clock),
      faults_(clock),
      repost_(std::move(repost)) {}

void BlockSync::SetVerifyOnce(bool on) { g_verify_once.store(on); }

size_t BlockSync::MostPullsUnderWay() { return g_most_pulls.load(); }

bool BlockSync::PeerAtFault(const Status& st) {
  return !st.Is(kErrVerifyBlockLocal) && !st.Is(kErrLedgerConfirmBlock);
}

bool BlockSync::HeaderVerified(const qldgpb::InternalBlock& b, const std::string& logid) {
  return view_.ledger->VerifyBlockHeader(b, logid);
}

bool BlockSync::MinerMatches(const qcontext::QContext& ctx, const qldgpb::InternalBlock& b) {
  auto agent = state::NewBlockAgent(std::make_shared<qldgpb::InternalBlock>(b));
  auto ok = view_.consensus->CheckMinerMatch(ctx, agent);
  return ok.ok() && *ok;
}

std::vector<p2p::OptionFunc> BlockSync::HeaderOptions(const Peers& peers) const {
  if (!peers.empty()) return {p2p::WithPeerIDs(peers)};
  const auto& cfg = *view_.eng_cfg;
  if (cfg.sync_block_filter_mode == 1) {
    return {p2p::WithFilter({p2p::kBucketsWithFactorStrategy}),
            p2p::WithFactor(cfg.sync_factor_for_factor_bucket_mode)};
  }
  return {p2p::WithFilter({p2p::kNearestBucketStrategy})};
}

std::vector<p2p::OptionFunc> BlockSync::NearestOptions(const Peers& peers) const {
  if (!peers.empty()) return {p2p::WithPeerIDs(peers)};
  return {p2p::WithFilter({p2p::kNearestBucketStrategy})};
}

Result<std::vector<std::string>> BlockSync::GetValidators(const std::string& leave_out) {
  QC_ASSIGN_OR_RETURN(auto status, view_.consensus->GetConsensusStatus());
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(status->GetCurrentValidatorsInfo()));
  std::vector<std::string> out;
  const json::Value* list = v.is_object() ? v.FindFold("validators") : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& e : list->elements()) {
      QC_ASSIGN_OR_RETURN(std::string a, e.AsString());
      out.push_back(std::move(a));
    }
  }
  if (out.empty()) return Status(kErrEmptyMiners);
  if (!leave_out.empty()) {
    auto it = std::find(out.begin(), out.end(), leave_out);
    if (it != out.end()) out.erase(it);
  }
  return out;
}

Result<BlockSync::Best> BlockSync::GetMaxBlockHeight(const qcontext::QContext& ctx) {
  auto log = ctx.GetLog();
  QC_ASSIGN_OR_RETURN(std::vector<std::string> validators, GetValidators(view_.address->address));
  Best best;
  if (validators.empty()) return best;
  log->Debug("getMaxBlockHeight", "validators", static_cast<int64_t>(validators.size()));
  // Sync requests take fresh log ids: a peer drops a message whose sender, log id and body it
  // saw within the last seconds, and a retried request is exactly that.
  auto msg = p2p::NewMessage(QovarMessage::GET_BLOCKCHAINSTATUS, nullptr,
                             {p2p::WithBCName(view_.bc_name)});
  auto replies = view_.net->SendMessageWithResponse(ctx, msg, {p2p::WithAccounts(validators)});
  if (!replies.ok()) {
    log->Warn("get block chain status error", "err", replies.status().message());
    return replies.status();
  }
  for (const MessagePtr& r : *replies) {
    protos::ChainStatus cs;
    if (Status st = p2p::Unmarshal(*r, &cs); !st.ok()) {
      log->Warn("unmarshal block chain status error", "err", st.message());
      continue;
    }
    if (!cs.has_ledger_meta()) continue;
    const int64_t height = cs.ledger_meta().trunk_height();
    if (height <= best.height) continue;
    const std::string& tip = cs.ledger_meta().tip_blockid();
    const std::string& from = r->header().from();
    if (const std::string* cur = faults_.SuspectTip(tip)) {
      log->Debug("faultBlockIdCache blockId hit", "TipBlockid", Hex(tip), "curPeerId", *cur);
      const std::string cur_peer = *cur;
      if (cur_peer != from) faults_.MarkTip(tip, from);
      const int32_t count = faults_.CountFault(from);
      log->Debug("faultPeerIdCache Increment count", "curPeerIdStr", cur_peer, "count",
                 static_cast<int64_t>(count));
      continue;
    }
    if (const int32_t count = faults_.Faults(from); count > 0) {
      log->Debug("faultPeerIdCache peerId hit and count >= 2", "count",
                 static_cast<int64_t>(count));
      if (count >= 2) {
        log->Info("faultPeerIdCache peerId hit and count >= 2", "TipBlockid", Hex(tip),
                  "TrunkHeight", height, "from", from, "count", static_cast<int64_t>(count));
        continue;
      }
    }
    best = {from, height, tip};
  }
  return best;
}

Result<int64_t> BlockSync::SyncWithLongestChain(const qcontext::QContext& ctx) {
  auto log = ctx.GetLog();
  const int64_t current = view_.ledger->GetMeta()->trunk_height();
  auto best = GetMaxBlockHeight(ctx);
  if (!best.ok()) {
    log->Error("getMaxBlockHeight error", "error", best.status().message());
    return best.status();
  }
  if (best->height == 0 || best->height <= current) return int64_t{0};
  log->Info("syncWithLongestChain", "peer", best->peer, "beginHeight", current + 1, "size",
            best->height - current);
  auto n = SyncBlockWithHeight(ctx, {best->peer}, current + 1, best->height - current);
  if (n.ok()) return *n;
  if (!PeerAtFault(n.status())) {
    log->Warn("syncWithLongestChain syncBlockWithHeight failed here", "peer", best->peer,
              "beginHeight", current + 1, "err", n.status().message());
    return n.status();
  }
  faults_.MarkTip(best->tip, best->peer);
  const int32_t count = faults_.CountFault(best->peer);
  log->Warn("syncWithLongestChain syncBlockWithHeight failed", "peer", best->peer, "beginHeight",
            current + 1, "size", best->height - current, "blockId", Hex(best->tip), "count",
            static_cast<int64_t>(count), "maxHeight", best->height, "currentHeight", current, "err",
            n.status().message());
  return n.status();
}

Status BlockSync::SyncWithValidators(const qcontext::QContext& ctx,
                                     std::chrono::nanoseconds limit) {
  const auto deadline = clock_->Now() + limit;
  auto pause = std::chrono::milliseconds(failure_pause_ms_.load());
  while (clock_->Now() < deadline) {
    if (stop_.stop_requested()) return Status(kErrMinerExit);
    auto n = SyncWithLongestChain(ctx);
    if (!n.ok()) {
      ctx.GetLog()->Warn("syncWithLongestChain error", "error", n.status().message());
      utils::SleepUnlessStopped(pause, stop_);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kValidatorRetryMaxPause);
      failure_pause_ms_.store(pause.count());
      continue;
    }
    failure_pause_ms_.store(kValidatorRetryPause.count());
    if (*n == 0) return Status::OK();
  }
  return Status(kErrSyncValidatorsTimeout);
}

Status BlockSync::SyncWithNeighbors(const qcontext::QContext& ctx) {
  // The pulls after the next are fetched while its blocks are confirmed: each asks for the
  // heights the one before it ends at, and a pull that no longer starts at the tip (the one
  // before came back short, or walked back a fork) is dropped with all after it. The depth
  // grows by one with each full pull, so a node that is up to date asks as before.
  // Fetching ahead leans on the header check alone, the default.
  const bool ahead = g_verify_once.load();
  std::deque<std::unique_ptr<Pull>> pulls;
  // The pulls under way, the one confirmed next among them. Only a pull that comes back short
  // or a fork walked back sets it to one again: the deque is empty after every pull of depth
  // one, and resetting the depth then kept it there, so nothing was ever fetched ahead.
  size_t depth = 1;
  auto drop_ahead = [&] {
    pulls.clear();
    depth = 1;
  };
  while (!stop_.stop_requested()) {
    const int64_t next = view_.ledger->GetMeta()->trunk_height() + 1;
    if (!pulls.empty() && pulls.front()->height() != next) drop_ahead();
    while (pulls.size() < depth) {
      const int64_t h = pulls.empty() ? next : pulls.back()->height() + kNeighborBatch;
      pulls.push_back(std::make_unique<Pull>(this, ctx, Peers{}, h, kNeighborBatch, ahead));
    }
    RecordPullsUnderWay(pulls.size());
    std::unique_ptr<Pull> pull = std::move(pulls.front());
    pulls.pop_front();
    QC_ASSIGN_OR_RETURN(int64_t n, ConfirmPull(ctx, *pull, drop_ahead));
    if (n == 0) return Status::OK();
    if (n < kNeighborBatch) {
      drop_ahead();
    } else if (ahead && depth < kNeighborPullsAhead + 1) {
      ++depth;
    }
  }
  return Status(kErrMinerExit);
}

Result<int64_t> BlockSync::SyncBlockWithHeight(const qcontext::QContext& ctx, const Peers& peers,
                                               int64_t height, int64_t size) {
  Pull pull(this, ctx, peers, height, size, /*background=*/false);
  return ConfirmPull(ctx, pull, [] {});
}

Result<int64_t> BlockSync::ConfirmPull(const qcontext::QContext& ctx, Pull& pull,
                                       const std::function<void()>& before_fork) {
  auto log = ctx.GetLog();
  const int64_t height = pull.height(), size = pull.size();
  log->Debug("getBlocksByHeight", "height", height, "size", size);
  TraceSync trace;
  auto& blocks = pull.Headers();
  if (!blocks.ok()) {
    if (blocks.status().Is(kErrNoNewBlock)) return int64_t{0};
    log->Warn("getBlocksByHeight error", "height", height, "error", blocks.status().message());
    return blocks.status();
  }
  trace("getBlockByHeight");
  log->Info("getBlocksByHeight return blocks", "height", height, "size", size, "realSize",
            static_cast<int64_t>(blocks->size()));
  // A block whose transactions did not download ends the pull after the blocks before it.
  Status fill;
  Status st = BatchConfirmBlocks(
      ctx, *blocks, /*headers_verified=*/g_verify_once.load(),
      [&](size_t i) {
        fill = pull.Wait(i);
        return fill;
      },
      [&](size_t i) { return pull.Checked(i); }, [&](size_t i) { return pull.Digests(i); });
  if (!fill.ok()) {
    log->Warn("getBlocksByHeight error", "height", height, "error", fill.message());
    return fill;
  }
  if (st.Is(kErrHashMissMatch)) {
    log->Error("sync peers with fork");
    before_fork();
    if (Status f = HandleFork(ctx, pull.peers()); !f.ok()) {
      log->Error("handle fork error", "error", f.message());
      return f;
    }
  } else if (!st.ok()) {
    log->Warn("batchConfirmBlocks error", "error", st.message());
    return st;
  }
  trace("batchConfirmBlock");
  return static_cast<int64_t>(blocks->size());
}

Result<std::vector<BlockPtr>> BlockSync::GetBlocksByHeight(const qcontext::QContext& ctx,
                                                           const Peers& peers, int64_t height,
                                                           int64_t size) {
  QC_ASSIGN_OR_RETURN(std::vector<BlockPtr> blocks, GetBlockHeaders(ctx, peers, height, size));
  TraceSync trace;
  for (const BlockPtr& b : blocks) QC_RETURN_IF_ERROR(FillBlockTxs(ctx, peers, b.get()));
  trace("fillBlockTxs");
  return blocks;
}

Result<std::vector<BlockPtr>> BlockSync::GetBlockHeaders(const qcontext::QContext& ctx,
                                                         const Peers& peers, int64_t height,
                                                         int64_t size, Peers* answered) {
  auto log = ctx.GetLog();
  size = std::min(size, kMaxHeadersPerRequest);
  protos::GetBlockHeaderRequest req;
  req.set_bcname(view_.bc_name);
  req.set_height(height);
  req.set_size(size);
  TraceSync trace;
  if (!peers.empty()) log->Debug("sync with peer address", "address", peers.front());
  auto msg =
      p2p::NewMessage(QovarMessage::GET_BLOCK_HEADERS, &req, {p2p::WithBCName(view_.bc_name)});
  auto replies = view_.net->SendMessageWithResponse(ctx, msg, HeaderOptions(peers));
  if (!replies.ok()) {
    log->Warn("p2p get block header error", "err", replies.status().message());
    return replies.status();
  }
  trace("getBlockHeader");
  if (answered != nullptr) {
    for (const MessagePtr& r : *replies) {
      const std::string& from = r->header().from();
      if (r->header().errortype() != QovarMessage::SUCCESS || from.empty()) continue;
      if (std::find(answered->begin(), answered->end(), from) == answered->end()) {
        answered->push_back(from);
      }
    }
  }
  const std::string logid = LogId(ctx);
  // Each header's id and signature are checked here once; confirmation relies on it.
  auto check = [&](const qldgpb::InternalBlock& b) {
    auto id = ledger::MakeBlockID(b);
    if (!id.ok() || *id != b.blockid()) {
      log->Warn("download bad block id", "height", b.height(), "got", Hex(b.blockid()), "expect",
                id.ok() ? Hex(*id) : std::string());
      return false;
    }
    return g_verify_once.load() ? view_.ledger->VerifyProposerSign(b, logid)
                                : HeaderVerified(b, logid);
  };
  std::vector<BlockPtr> blocks = QuorumBlocks(*replies, size, check, log);
  if (blocks.empty()) return Status(kErrNoNewBlock);
  return blocks;
}

Status BlockSync::FillBlockTxs(const qcontext::QContext& ctx, const Peers& peers,
                               qldgpb::InternalBlock* block, std::vector<std::string>* digests) {
  TraceSync trace;
  const int32_t n = block->tx_count();
  if (n < 0 || n > block->merkle_tree_size()) return Status(kErrTxCountOutsideTree);
  // Each position's transaction from the block or the pool, copied in at the end; where none,
  // the next of those downloaded, moved in.
  std::vector<std::shared_ptr<const qldgpb::Transaction>> slots(static_cast<size_t>(n));
  if (n >= 1 && block->transactions_size() > 0) {
    slots[0] = std::make_shared<qldgpb::Transaction>(block->transactions(0));
  }
  std::vector<int32_t> missing;
  for (int32_t i = 0; i < n; ++i) {
    if (slots[static_cast<size_t>(i)]) continue;
    auto tx = view_.state->GetUnconfirmedTxFromId(block->merkle_tree(i));
    if (tx) {
      slots[static_cast<size_t>(i)] = tx;
    } else {
      missing.push_back(i);
    }
  }
  trace("fillUnconfirmed");
  ctx.GetLog()->Info("fillBlockTxs", "total", static_cast<int64_t>(n), "missing",
                     static_cast<int64_t>(missing.size()));
  std::vector<std::string> got_digests;
  QC_ASSIGN_OR_RETURN(std::vector<qldgpb::Transaction> got,
                      DownloadMissingTxs(ctx, peers, block->blockid(), missing,
                                         digests != nullptr ? &got_digests : nullptr));
  if (got.size() < missing.size()) return Status(kErrTooFewTxs);
  for (size_t k = 0; k < missing.size(); ++k) {
    const std::string& want = block->merkle_tree(missing[k]);
    if (got[k].txid() != want) {
      return Status::Coded(kErrDownloadTx,
                           "download tx for " + Hex(want) + " error, got:" + Hex(got[k].txid()));
    }
  }
  google::protobuf::RepeatedPtrField<qldgpb::Transaction> txs;
  txs.Reserve(n);
  size_t next = 0;
  for (const auto& t : slots) {
    if (t) {
      *txs.Add() = *t;
    } else {
      *txs.Add() = std::move(got[next++]);
    }
  }
  block->mutable_transactions()->Swap(&txs);
  if (digests != nullptr) {
    digests->assign(static_cast<size_t>(n), std::string());
    for (size_t k = 0; k < missing.size() && k < got_digests.size(); ++k) {
      (*digests)[static_cast<size_t>(missing[k])] = std::move(got_digests[k]);
    }
  }
  trace("fillMissing");
  return Status::OK();
}

Result<std::vector<qldgpb::Transaction>> BlockSync::DownloadMissingTxs(
    const qcontext::QContext& ctx, const Peers& peers, const std::string& blockid,
    const std::vector<int32_t>& missing, std::vector<std::string>* digests) {
  std::vector<qldgpb::Transaction> out;
  if (missing.empty()) return out;
  auto log = ctx.GetLog();
  protos::GetBlockTxsRequest req;
  req.set_bcname(view_.bc_name);
  req.set_blockid(blockid);
  for (int32_t i : missing) req.add_txs(i);
  if (!peers.empty()) log->Info("sync with peer address", "address", peers.front());
  auto msg = p2p::NewMessage(QovarMessage::GET_BLOCK_TXS, &req, {p2p::WithBCName(view_.bc_name)});
  auto replies = view_.net->SendMessageWithResponse(ctx, msg, NearestOptions(peers));
  if (!replies.ok()) {
    log->Warn("confirm block chain status error", "err", replies.status().message());
    return replies.status();
  }
  for (const MessagePtr& r : *replies) {
    if (r->header().errortype() != QovarMessage::SUCCESS) continue;
    protos::GetBlockTxsResponse resp;
    if (Status st = p2p::Unmarshal(*r, &resp); !st.ok()) {
      log->Warn("unmarshal block error", "err", st.message());
      continue;
    }
    if (resp.txs_size() == 0) continue;
    if (digests != nullptr) digests->clear();
    for (const auto& tx : resp.txs()) {
      // The signing digest's stream is a part of the id's: made with it at little more cost.
      Result<std::string> id = std::string();
      if (digests != nullptr) {
        auto both = txhash::MakeTransactionIDAndDigest(tx);
        if (both.ok()) {
          id = std::move(both->id);
          digests->push_back(std::move(both->digest));
        } else {
          id = both.status();
        }
      } else {
        id = txhash::MakeTransactionID(tx);
      }
      if (!id.ok() || *id != tx.txid()) {
        log->Warn("download bad tx id", "expect", id.ok() ? Hex(*id) : std::string(), "got",
                  Hex(tx.txid()));
        return Status(kErrBadTxId);
      }
    }
    out.assign(std::make_move_iterator(resp.mutable_txs()->begin()),
               std::make_move_iterator(resp.mutable_txs()->end()));
    return out;
  }
  return Status(kErrBlockTxsNoResponse);
}

Status BlockSync::BatchConfirmBlocks(
    const qcontext::QContext& ctx, const std::vector<BlockPtr>& blocks, bool headers_verified,
    const std::function<Status(size_t)>& ready,
    const std::function<const ledger::BlockVerdict*(size_t)>& checked,
    const std::function<const std::vector<std::string>*(size_t)>& digests) {
  auto log = ctx.GetLog();
  const std::string logid = LogId(ctx);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (ready) QC_RETURN_IF_ERROR(ready(i));
    const BlockPtr& block = blocks[i];
    TraceSync trace;
    auto timer = timer::NewQTimer();
    const std::string id_hex = Hex(block->blockid());
    // A block is judged on its own before its place is: only a verified block that does not
    // extend the tip is evidence of a fork. A pass reached while it downloaded stands when it
    // judged the block at the height it takes now, above the tip (the award is the height's).
    const ledger::BlockVerdict* early = checked ? checked(i) : nullptr;
    auto meta = view_.ledger->GetMeta();
    const bool early_stands = early != nullptr && early->valid() &&
                              block->pre_hash() == meta->tip_blockid() &&
                              block->height() == meta->trunk_height() + 1;
    ledger::BlockVerdict verdict =
        early_stands ? *early : view_.ledger->CheckBlock(*block, logid, headers_verified);
    if (verdict.kind == ledger::BlockVerdict::Kind::kError) {
      log->Warn("the verification of block could not finish.", "blockId", id_hex, "err",
                verdict.error.message());
      return Status(kErrVerifyBlockLocal);
    }
    if (!verdict.valid()) {
      log->Warn("the verification of block failed.", "blockId", id_hex);
      return Status(kErrVerifyBlockFromLedger);
    }
    timer->Mark("VerifyBlock");
    trace("VerifyBlock");
    // The consensus judges a block against the chain it extends: a block off the tip is a
    // fork to walk back to first (its parent may not even be held here yet).
    const std::string tip = view_.ledger->GetMeta()->tip_blockid();
    if (block->pre_hash() != tip) {
      log->Error("block.prehash != chunkBlockId", "height", block->height(), "chunk", Hex(tip),
                 "block", id_hex, "block.prehash", Hex(block->pre_hash()));
      return Status(kErrHashMissMatch);
    }
    auto agent = state::NewBlockAgent(block);
    if (g_verify_once.load()) agent->MarkVerified();  // the consensus need not repeat it
    auto match = view_.consensus->CheckMinerMatch(ctx, agent);
    if (!match.ok() || !*match) {
      log->Warn("consensus check miner match failed", "blockId", id_hex, "err",
                match.ok() ? std::string("not match") : match.status().message());
      return Status(kErrCheckMinerMatch);
    }
    timer->Mark("CheckMinerMatch");
    trace("CheckMinerMatch");
    ledger::ConfirmStatus cs = view_.ledger->ConfirmBlock(block, false);
    if (!cs.succ) {
      log->Warn("ledger confirm block failed", "blockId", id_hex, "err", cs.error.message());
      return Status(kErrLedgerConfirmBlock);
    }
    timer->Mark("ConfirmBlock");
    trace("ConfirmBlock");
    if (Status st = view_.state->PlayAndRepost(block, false, false, digests ? digests(i) : nullptr);
        !st.ok()) {
      // Confirmed but not played: the state lags until the miner's walk catches it up.
      log->Error("state play error", "error", st.message(), "height", block->height(), "blockId",
                 id_hex);
      UnplayedBlocksGauge().WithLabelValues({view_.bc_name}).Increment();
    }
    trace("PlayAndRepost");
    timer->Mark("PlayAndRepost");
    if (Status st = view_.consensus->ProcessConfirmBlock(agent); !st.ok()) {
      log->Warn("consensus process confirm block failed", "blockId", id_hex, "err", st.message());
      return Status(kErrProcessConfirmBlock);
    }
    trace("ConProcessConfirmBlock");
    if (Status st = view_.consensus->SwitchConsensus(block->height()); !st.ok()) {
      log->Warn("SwitchConsensus failed", "bcname", view_.bc_name, "err", st.message(), "blockId",
                id_hex);
    }
    // The block's size is a walk over every transaction: made only for a line written.
    if (log->Enabled(logs::Lvl::kInfo)) {
      log->Info("confirm block finish", "blockId", id_hex, "height", block->height(), "txCount",
                static_cast<int64_t>(block->tx_count()), "size",
                static_cast<int64_t>(block->ByteSizeLong()), "costs", timer->Print());
    }
  }
  log->Trace("batch confirm block to ledger succ", "blockCount",
             static_cast<int64_t>(blocks.size()));
  return Status::OK();
}

Result<std::shared_ptr<const qldgpb::InternalBlock>> BlockSync::FindForkPoint(
    const qcontext::QContext& ctx, const Peers& peers) {
  auto log = ctx.GetLog();
  const std::string logid = LogId(ctx);
  int64_t h = view_.ledger->GetMeta()->trunk_height();
  if (!peers.empty()) log->Info("sync with peer address", "address", peers.front());
  // Only headers that pass the block checks and the consensus may vote: a peer cannot lure the
  // node below its own blocks with made-up headers. The root block is signed by nobody: a
  // peer's counts when it is this chain's own, so a branch that forked right above it (two
  // miners of the first height) is walked back too.
  const std::string root = view_.ledger->GetMeta()->root_blockid();
  auto check = [&](const qldgpb::InternalBlock& b) {
    if (b.height() == 0) return b.blockid() == root;
    return HeaderVerified(b, logid) && MinerMatches(ctx, b);
  };
  auto ask = [&](int64_t height) -> Result<std::vector<MessagePtr>> {
    protos::GetBlockHeaderRequest req;
    req.set_bcname(view_.bc_name);
    req.set_height(height);
    req.set_size(1);
    auto msg =
        p2p::NewMessage(QovarMessage::GET_BLOCK_HEADERS, &req, {p2p::WithBCName(view_.bc_name)});
    auto replies = view_.net->SendMessageWithResponse(ctx, msg, NearestOptions(peers));
    if (!replies.ok()) log->Warn("query block header error", "err", replies.status().message());
    return replies;
  };
  const int64_t tip_height = h;
  while (h != 0) {
    --h;
    QC_ASSIGN_OR_RETURN(auto ours, view_.ledger->QueryBlockHeaderByHeight(h));
    QC_ASSIGN_OR_RETURN(std::vector<MessagePtr> replies, ask(h));
    auto chosen = QuorumBlocks(replies, 1, check, log);
    if (chosen.empty()) {
      log->Warn("query block header with no response");
      return Status(kErrHeaderNoResponse);
    }
    if (chosen.front()->blockid() != ours->blockid()) {
      log->Info("find fork point not equal", "height", h, "our", Hex(ours->blockid()), "theirs",
                Hex(chosen.front()->blockid()));
      continue;
    }
    if (h + 1 != tip_height) return ours;
    // The peers agree up to below the tip: it is cut only for a verified block in its place.
    // Peers serving a longer chain of blocks that fail the checks would otherwise cut one
    // block of ours a pull, down to where their chain passes.
    QC_ASSIGN_OR_RETURN(auto tip, view_.ledger->QueryBlockHeaderByHeight(tip_height));
    QC_ASSIGN_OR_RETURN(std::vector<MessagePtr> at_tip, ask(tip_height));
    for (const MessagePtr& r : at_tip) {
      auto theirs = QuorumBlocks({r}, 1, check, log);
      if (!theirs.empty() && theirs.front()->blockid() != tip->blockid()) return ours;
    }
    log->Warn("no verified peer block off the tip", "height", tip_height, "tip",
              Hex(tip->blockid()));
    return Status(kErrNoVerifiedFork);
  }
  log->Error("the genesis block is different", "genesisBlockId",
             Hex(view_.ledger->GetMeta()->root_blockid()));
  return Status(kErrGenesisDiff);
}

Status BlockSync::HandleFork(const qcontext::QContext& ctx, const Peers& peers) {
  auto log = ctx.GetLog();
  auto fork = FindForkPoint(ctx, peers);
  if (!fork.ok()) {
    log->Error("findForkPoint error", "error", fork.status().message());
    return fork.status();
  }
  const int64_t fork_height = (*fork)->height();
  log->Info("findForkPoint", "blockid", Hex((*fork)->blockid()), "height", fork_height);
  const int64_t irreversible = view_.state->GetMeta().irreversibleblockheight();
  if (fork_height < irreversible) {
    log->Error("fork point below irreversible height", "height", fork_height, "irreversible",
               irreversible);
    return Status(kErrBelowIrreversible);
  }
  // The blocks about to be cut, for their transactions.
  std::vector<std::shared_ptr<const qldgpb::InternalBlock>> cut;
  const int64_t tip = view_.ledger->GetMeta()->trunk_height();
  for (int64_t h = fork_height + 1; h <= tip; ++h) {
    auto b = view_.ledger->QueryBlockByHeight(h);
    if (b.ok()) cut.push_back(*b);
  }
  QC_RETURN_IF_ERROR(TruncateChain(view_, ctx, (*fork)->blockid()));
  Repost(ctx, cut);
  return Status::OK();
}

void BlockSync::Repost(const qcontext::QContext& ctx,
                       const std::vector<std::shared_ptr<const qldgpb::InternalBlock>>& cut) {
  // Transactions accepted in the cut blocks go back into the pool and out to the peers, so
  // that the winning branch can still take them; those it holds already fail as repeats.
  auto log = ctx.GetLog();
  if (!repost_) return;
  int64_t reposted = 0;
  for (const auto& b : cut) {
    for (const auto& t : b->transactions()) {
      if (t.coinbase() || t.autogen()) continue;
      auto tx = std::make_shared<qldgpb::Transaction>(t);
      tx->clear_blockid();
      if (repost_(ctx, std::move(tx)).ok()) ++reposted;
    }
  }
  if (reposted > 0) log->Info("repost txs of cut blocks", "count", reposted);
}

}  // namespace qchain::qovaros::miner
