/*
 * Keeps the ordered list of one chain's consensus steps and routes each call to the step that
 * covers the asked height. Init builds the list from the stored history, or from the genesis
 * configuration when none is stored. Later, Sync compares the stored bytes with those last taken
 * up and either appends steps or rebuilds the list. CompeteMaster, CheckMinerMatch,
 * ProcessBeforeMiner and SwitchConsensus run Sync first; the other calls use the list as it
 * stands. The list has its own short lock, while sync_mu_ keeps Init and Sync from overlapping.
 */
#include "kernel/consensus/pluggable.h"

#include <limits>

#include "bcs/ledger/qledger/ledger/genesis.h"
#include "lib/json/json.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus {

// ---- step list

void StepConsensus::put(Step s) {
  utils::MutexLock lock(&mu_);
  cons_.push_back(std::move(s));
}

// The returned shared_ptr is a copy, so the instance survives a concurrent reset. Null means
// either an empty list or a newest step whose instance could not be built; callers treat both as a
// failure.
std::shared_ptr<ConsensusImplInterface> StepConsensus::tail() const {
  utils::MutexLock lock(&mu_);
  return cons_.empty() ? nullptr : cons_.back().impl;
}

std::shared_ptr<ConsensusImplInterface> StepConsensus::preTail() const {
  utils::MutexLock lock(&mu_);
  // The size test must come first, because size() - 2 is unsigned and would wrap for fewer than
  // two steps. With three steps this gives the one at position 1.
  return cons_.size() < 2 ? nullptr : cons_[cons_.size() - 2].impl;
}

size_t StepConsensus::len() const {
  utils::MutexLock lock(&mu_);
  return cons_.size();
}

// The flag says that a newly added tail still has to be started. Sync sets it after appending, and
// Switch clears it once the start has succeeded.
bool StepConsensus::getSwitch() const {
  utils::MutexLock lock(&mu_);
  return switch_;
}

void StepConsensus::setSwitch(bool flag) {
  utils::MutexLock lock(&mu_);
  switch_ = flag;
}

// Hands out copies, so Sync can compare the whole list with the stored history without holding
// mu_.
std::vector<ConsensusConfig> StepConsensus::configs() const {
  utils::MutexLock lock(&mu_);
  std::vector<ConsensusConfig> out;
  out.reserve(cons_.size());
  for (const Step& s : cons_) out.push_back(s.cfg);
  return out;
}

void StepConsensus::reset(std::vector<Step> steps, bool flag) {
  utils::MutexLock lock(&mu_);
  // The list and the flag change under one lock, so no other list operation can run between the
  // two assignments.
  cons_ = std::move(steps);
  switch_ = flag;
}

// ---- history

std::string MarshalHistory(const ConsensusHistory& h) {
  json::Writer w;
  w.BeginObject();
  // The map is keyed by strings, so members come out in byte order and "10" precedes "2". Step
  // order is restored on reading by OrderedSteps.
  for (const auto& [index, cfg] : h) w.Key(index).Raw(MarshalConsensusConfig(cfg));
  w.EndObject();
  return w.Take();
}

Result<ConsensusHistory> UnmarshalHistory(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error(json::kErrType, "consensus history is not an object");
  ConsensusHistory h;
  for (const auto& [name, member] : v.members()) {
    // The member is encoded back to text because the configuration parser takes JSON text. One
    // member that does not parse fails the whole history.
    QC_ASSIGN_OR_RETURN(ConsensusConfig cfg, UnmarshalConsensusConfig(json::Encode(member)));
    h[name] = std::move(cfg);  // a repeated member's last value wins
  }
  return h;
}

// Tries the real parse first and looks at the characters again only to choose the error text.
// "12a" gives "invalid syntax", while 9223372036854775808, one above the largest value, is all
// digits and gives "value out of range".
Result<int64_t> ParseInt64(std::string_view text) {
  if (auto v = ledger::ParseDecimalInt64(text)) return *v;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Starting from false for no digits makes an empty text or a lone sign a syntax error rather
  // than a range error.
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  const char* reason = all_digits ? "value out of range" : "invalid syntax";
  return Status::Coded(kErrParseInt, "strconv.ParseInt: parsing " +
                                         json::Encode(json::Value::String(std::string(text))) +
                                         ": " + reason);
}

// ---- construction

namespace {

// One shared fallback logger, created on first use and kept for the life of the process, so Log()
// can promise a logger to its callers.
const std::shared_ptr<logs::Logger>& NullLog() {
  static const std::shared_ptr<logs::Logger> log = std::make_shared<logs::LogFitter>();
  return log;
}

}  // namespace

std::shared_ptr<logs::Logger> PluggableConsensus::Log() const {
  auto log = ctx_.GetLog();
  return log ? log : NullLog();
}

// An OK result holds a non-null instance, because a null from the constructor becomes
// kBuildConsensusError below. Callers therefore test ok() alone before dereferencing.
Result<std::shared_ptr<ConsensusImplInterface>> PluggableConsensus::MakeConsensusItem(
    const ConsensusConfig& cfg) {
  if (cfg.consensus_name.empty()) {
    Log()->Error("Pluggable Consensus::makeConsensusItem::consensus name is empty");
    return kEmptyConsensusName;
  }
  auto item = NewPluginConsensus(ctx_, cfg);
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::NewPluginConsensus error", "error",
                 item.status().ToString());
    return item.status();
  }
  if (*item == nullptr) {
    Log()->Error("Pluggable Consensus::NewPluginConsensus::empty error", "error",
                 kBuildConsensusError.text);
    return kBuildConsensusError;
  }
  Log()->Debug("Pluggable Consensus::makeConsensusItem::create a consensus item.", "type",
               cfg.consensus_name);
  return item;
}

Result<ConsensusConfig> PluggableConsensus::GenesisStep() {
  QC_ASSIGN_OR_RETURN(std::string conf, ctx_.ledger->GetConsensusConf());
  auto cfg = UnmarshalConsensusConfig(conf);
  if (!cfg.ok()) {
    Log()->Error("Pluggable Consensus::NewPluggableConsensus::parse consensus configuration error!",
                 "conf", conf, "error", cfg.status().ToString());
    return cfg.status();
  }
  // Height and index are fixed here whatever the configuration says, so the same genesis text
  // yields an equal step each time. Sync relies on that when it compares the live list with the
  // wanted one.
  cfg->start_height = 1;
  cfg->index = 0;
  return cfg;
}

namespace {

// The history's steps in index order: n members give indexes 0 to n - 1, a missing index an
// empty step.
std::vector<ConsensusConfig> OrderedSteps(const ConsensusHistory& h) {
  std::vector<ConsensusConfig> out;
  out.reserve(h.size());
  for (size_t i = 0; i < h.size(); ++i) {
    // Looks steps up by decimal name because map order is not numeric. Members "0", "1" and "3"
    // give three slots: steps 0 and 1, then an empty one for the missing "2". An empty slot has no
    // consensus name, so MakeConsensusItem refuses it and the step stays without an instance.
    auto it = h.find(std::to_string(i));
    out.push_back(it == h.end() ? ConsensusConfig{} : it->second);
  }
  return out;
}

// The stored history bytes at the state's tip; "" when none is stored or the read fails.
Result<std::string> ReadStoredHistory(LedgerRely& ledger) {
  QC_ASSIGN_OR_RETURN(auto reader, ledger.GetTipQMSnapshotReader());
  auto v = reader->Get(kConsensusBucket, kConsensusKey);
  if (!v.ok()) return std::string();
  return std::move(v).value();
}

}  // namespace

Status PluggableConsensus::Init() {
  if (!ctx_.ledger) return Status::Error("consensus context without ledger");
  auto stored = ReadStoredHistory(*ctx_.ledger);
  if (!stored.ok()) return stored.status();
  // Held to the end, so a Sync on another thread cannot see the list and synced_ out of step with
  // each other.
  utils::MutexLock lock(&sync_mu_);
  if (!stored->empty()) {
    auto h = UnmarshalHistory(*stored);
    if (!h.ok()) {
      Log()->Error("Pluggable Consensus::history consensus storage invalid, pls check function.");
      return h.status();
    }
    std::vector<ConsensusConfig> cfgs = OrderedSteps(*h);
    std::vector<Step> steps;
    for (size_t i = 0; i < cfgs.size(); ++i) {
      auto item = MakeConsensusItem(cfgs[i]);
      if (!item.ok()) {
        Log()->Warn("Pluggable Consensus::NewPluggableConsensus::make old consensus item error!",
                    "error", item.status().ToString());
      }
      // A step that fails to build is still added, with a null instance, so that positions in the
      // list keep matching the history's indexes.
      steps.push_back({cfgs[i], item.ok() ? *item : nullptr});
    }
    // Older steps are built for lookups but not started; the newest is the one in force. The
    // result of Start does not affect Init.
    if (!steps.empty() && steps.back().impl) (void)steps.back().impl->Start();
    steps_.reset(std::move(steps), false);
    Log()->Debug(
        "Pluggable Consensus::NewPluggableConsensus::create a instance with history reader.",
        "steps", static_cast<int64_t>(steps_.len()));
    // Records exactly the bytes the list was built from, so the next Sync returns early unless the
    // tip's history has changed.
    synced_ = *stored;
    return Status::OK();
  }
  QC_ASSIGN_OR_RETURN(ConsensusConfig genesis, GenesisStep());
  // Unlike a step from a stored history, a genesis step that cannot be built fails Init, since
  // there would be nothing to dispatch to.
  auto item = MakeConsensusItem(genesis);
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::NewPluggableConsensus::make first consensus item error!",
                 "error", item.status().ToString());
    return item.status();
  }
  (void)(*item)->Start();
  std::vector<Step> steps;
  steps.push_back({genesis, *item});
  steps_.reset(std::move(steps), false);
  Log()->Debug("Pluggable Consensus::NewPluggableConsensus::create a instance for the first time.");
  synced_.clear();
  return Status::OK();
}

Result<std::shared_ptr<PluggableConsensusInterface>> NewPluggableConsensus(ConsensusCtx ctx) {
  if (ctx.bc_name.empty() && ctx.GetLog()) {
    ctx.GetLog()->Error("Pluggable Consensus::NewPluggableConsensus::bcName is empty.");
  }
  if (ctx.contract == nullptr) return kContractMngErr;
  // Taken before ctx is moved into the instance, since the registration below still needs the
  // manager.
  contract::Manager* mgr = ctx.contract;
  auto pc = std::make_shared<PluggableConsensus>(std::move(ctx));
  // The registered handler holds a weak pointer, so the registry does not keep the instance alive.
  // Once the instance is gone, including when Init fails below, the method answers with
  // kEmptyConsensusListErr.
  std::weak_ptr<PluggableConsensus> weak = pc;
  mgr->GetKernRegistry().RegisterKernMethod(
      kConsensusContract, kUpdateMethod,
      [weak](contract::KContext& k) -> Result<contract::Response> {
        auto self = weak.lock();
        if (!self) return kEmptyConsensusListErr;
        return self->UpdateConsensus(k);
      });
  QC_RETURN_IF_ERROR(pc->Init());
  return std::shared_ptr<PluggableConsensusInterface>(std::move(pc));
}

// ---- dispatch

Result<std::shared_ptr<ConsensusImplInterface>> PluggableConsensus::CurrentItem(int64_t height) {
  auto tail = steps_.tail();
  if (!tail) {
    Log()->Error("pluggable consensus stepConsensus.tail error");
    return Status::Error("pluggable consensus stepConsensus.tail error");
  }
  auto status = tail->GetConsensusStatus();
  if (!status.ok() || *status == nullptr) {
    Log()->Error("pluggable consensus GetConsensusStatus failed", "error",
                 status.status().ToString());
    return Status::Error("pluggable consensus GetConsensusStatus failed");
  }
  // A step serves from its begin height on. With steps beginning at 1 and 31, height 31 goes to
  // the tail and height 30 to the step before it. Just the last two steps are considered.
  if (height >= (*status)->GetConsensusBeginInfo()) return tail;
  Log()->Debug("pluggable consensus start use pre consensus", "height", height);
  auto pre = steps_.preTail();
  if (!pre) {
    Log()->Error("pluggable consensus stepConsensus.preTail error");
    return Status::Error("pluggable consensus stepConsensus.preTail error");
  }
  return pre;
}

Result<MasterResult> PluggableConsensus::CompeteMaster(int64_t height) {
  // Must precede the lookup, so that a step stored by an already played block takes part in
  // choosing who answers.
  Sync();
  auto item = CurrentItem(height);
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::CompeteMaster::Cannot get consensus Instance.");
    // The detailed reason from CurrentItem stays in the log; callers get this one code for every
    // failed lookup.
    return kEmptyConsensusListErr;
  }
  return (*item)->CompeteMaster(height);
}

Result<bool> PluggableConsensus::CheckMinerMatch(const qcontext::QContext& ctx,
                                                 const std::shared_ptr<BlockInterface>& block) {
  Sync();
  auto item = CurrentItem(block->GetHeight());
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::CheckMinerMatch::tail consensus item is empty", "err",
                 kEmptyConsensusListErr.text);
    return kEmptyConsensusListErr;
  }
  return (*item)->CheckMinerMatch(ctx, block);
}

Result<BeforeMinerResult> PluggableConsensus::ProcessBeforeMiner(int64_t height,
                                                                 int64_t timestamp) {
  Sync();
  auto item = CurrentItem(height);
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::ProcessBeforeMiner::tail consensus item is empty", "err",
                 kEmptyConsensusListErr.text);
    return kEmptyConsensusListErr;
  }
  return (*item)->ProcessBeforeMiner(height, timestamp);
}

Status PluggableConsensus::CalculateBlock(const std::shared_ptr<BlockInterface>& block) {
  // No Sync here: the block is handled with the list as the last Sync or Init left it.
  auto item = CurrentItem(block->GetHeight());
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::CalculateBlock::tail consensus item is empty", "err",
                 kEmptyConsensusListErr.text);
    return kEmptyConsensusListErr;
  }
  return (*item)->CalculateBlock(block);
}

Status PluggableConsensus::ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) {
  auto item = CurrentItem(block->GetHeight());
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::ProcessConfirmBlock::tail consensus item is empty", "err",
                 kEmptyConsensusListErr.text);
    return kEmptyConsensusListErr;
  }
  return (*item)->ProcessConfirmBlock(block);
}

Result<std::shared_ptr<ConsensusStatus>> PluggableConsensus::GetConsensusStatus() {
  // Asks about the next block to come: a tip at 30 gives height 31, and no tip gives 1. At the
  // largest height the value is kept, since adding one would overflow.
  int64_t height = 1;
  if (auto tip = ctx_.ledger->GetTipBlock()) {
    const int64_t h = tip->GetHeight();
    height = h < std::numeric_limits<int64_t>::max() ? h + 1 : h;
  }
  auto item = CurrentItem(height);
  if (!item.ok()) {
    Log()->Error("Pluggable Consensus::GetConsensusStatus::tail consensus item is empty", "err",
                 kEmptyConsensusListErr.text);
    return kEmptyConsensusListErr;
  }
  return (*item)->GetConsensusStatus();
}

// ---- switching

Status PluggableConsensus::Switch(int64_t height) {
  // Takes no sync_mu_ itself, which lets Sync call it with that lock held and SwitchConsensus call
  // it without.
  auto tail = steps_.tail();
  if (!tail) {
    Log()->Error("pluggable consensus SwitchConsensus stepConsensus.tail error");
    return Status::Error("pluggable consensus SwitchConsensus stepConsensus.tail error");
  }
  auto status = tail->GetConsensusStatus();
  if (!status.ok() || *status == nullptr) {
    Log()->Error("pluggable consensus SwitchConsensus GetConsensusStatus failed", "error",
                 status.status().ToString());
    return Status::Error("pluggable consensus SwitchConsensus GetConsensusStatus failed");
  }
  const int64_t begin = (*status)->GetConsensusBeginInfo();
  const bool flag = steps_.getSwitch();
  Log()->Debug("pluggable consensus SwitchConsensus", "block height", height,
               "current consensus start height", begin, "pc.stepConsensus.getSwitch()", flag);
  // begin - 1 without overflow: begin is at least 1 for any stored step.
  if (!flag || (begin > std::numeric_limits<int64_t>::min() && height < begin - 1)) {
    return Status::OK();
  }
  Log()->Debug("pluggable consensus SwitchConsensus switch consensus is true");
  // The old step is stopped before the new one starts. A failure to stop it is ignored and does
  // not hold up the switch.
  if (auto pre = steps_.preTail()) {
    (void)pre->Stop();
    Log()->Debug("pluggable consensus SwitchConsensus switch stop pre consensus success");
  }
  // Read again because a Sync on another thread may have changed the list since the first read.
  tail = steps_.tail();
  if (!tail) {
    Log()->Error("pluggable consensus SwitchConsensus stepConsensus.tail error");
    return Status::Error("pluggable consensus SwitchConsensus stepConsensus.tail error");
  }
  if (Status st = tail->Start(); !st.ok()) {
    Log()->Error("pluggable consensus SwitchConsensus start new consensus failed", "error",
                 st.ToString());
    // Returns with the flag still set, so a later SwitchConsensus at a sufficient height tries the
    // start again.
    return Status::Error("pluggable consensus SwitchConsensus start new consensus failed");
  }
  Log()->Debug("pluggable consensus SwitchConsensus switch start new consensus success");
  steps_.setSwitch(false);
  return Status::OK();
}

void PluggableConsensus::Stop() {
  if (auto tail = steps_.tail()) (void)tail->Stop();
}

Status PluggableConsensus::SwitchConsensus(int64_t height) {
  Sync();
  return Switch(height);
}

void PluggableConsensus::Sync() {
  utils::MutexLock lock(&sync_mu_);
  auto stored = ReadStoredHistory(*ctx_.ledger);
  if (!stored.ok()) {
    Log()->Warn("Pluggable Consensus::read consensus history failed", "error",
                stored.status().ToString());
    return;
  }
  if (*stored == synced_) return;
  std::vector<ConsensusConfig> want;
  if (stored->empty()) {
    // Cut back below the first upgrade: the genesis consensus alone.
    auto genesis = GenesisStep();
    // Leaving without touching synced_ makes the next call try the same bytes again; the live list
    // stays as it was.
    if (!genesis.ok()) return;
    want.push_back(*genesis);
  } else {
    auto h = UnmarshalHistory(*stored);
    if (!h.ok()) {
      Log()->Error("Pluggable Consensus::history consensus storage invalid, pls check function.");
      return;
    }
    want = OrderedSteps(*h);
  }
  const std::vector<ConsensusConfig> have = steps_.configs();
  // The live list must be a prefix of the wanted one. Starts {1} against {1, 21} extend it; {1,
  // 21} against {1} fails on size, and against {1, 26} on the second step.
  bool extends = have.size() <= want.size();
  for (size_t i = 0; extends && i < have.size(); ++i) extends = have[i] == want[i];

  if (extends) {
    // Steps the played chain has added: each serves from the height after the block that
    // stored it, which is already played, so the newest starts at once.
    for (size_t i = have.size(); i < want.size(); ++i) {
      auto item = MakeConsensusItem(want[i]);
      if (!item.ok()) {
        Log()->Warn("Pluggable Consensus::updateConsensus::make consensu item error! Use old one.",
                    "error", item.status().ToString());
      }
      steps_.put({want[i], item.ok() ? *item : nullptr});
    }
    if (want.size() > have.size()) {
      // The flag has to be set first, or Switch would return at once. The largest height then
      // passes its height test for any begin.
      steps_.setSwitch(true);
      (void)Switch(std::numeric_limits<int64_t>::max());
    }
  } else {
    // The chain's history differs from the live list: rebuild it.
    if (auto tail = steps_.tail()) (void)tail->Stop();
    std::vector<Step> steps;
    for (const ConsensusConfig& cfg : want) {
      auto item = MakeConsensusItem(cfg);
      steps.push_back({cfg, item.ok() ? *item : nullptr});
    }
    if (!steps.empty() && steps.back().impl) (void)steps.back().impl->Start();
    steps_.reset(std::move(steps), false);
    Log()->Info("Pluggable Consensus::rebuilt the step list from the stored history", "steps",
                static_cast<int64_t>(want.size()));
  }
  // Recorded even when an instance failed to build, so such a step is not attempted again until
  // the stored bytes change.
  synced_ = *stored;
}

}  // namespace qchain::consensus
