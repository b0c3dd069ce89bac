/*
 * Implements a consensus in which one configured miner address proposes every block. The factory
 * parses the JSON configuration once and shares the immutable result between the consensus object
 * and its status. The mining side calls CompeteMaster, which paces blocks by the period and then
 * answers whether the local address is the miner; CheckMinerMatch holds received blocks to the
 * same address. Start and Stop act on that pacing through a shared stop source, guarded by its own
 * mutex.
 */
#include "bcs/consensus/single/single.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "kernel/consensus/pluggable.h"
#include "lib/json/json.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus::single {

// Members must be strings or null, whatever their name: {"period":"3000"} is accepted,
// {"period":3000} is refused. An absent or empty version or period keeps the default of
// SingleConfig. The sign is not checked here; CompeteMaster treats a period of zero or less as no
// wait.
Result<SingleConfig> BuildConfigs(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_object()) return kErrUnmarshalConfig;
  for (const auto& [name, member] : v->members()) {
    if (!member.is_string() && !member.is_null()) return kErrUnmarshalConfig;
  }
  SingleConfig c;
  auto member = [&](std::string_view name) -> std::string {
    const json::Value* m = v->Find(name);
    return m == nullptr ? std::string() : m->text();
  };
  c.miner = member("miner");
  if (std::string ver = member("version"); !ver.empty()) {
    auto n = ParseInt64(ver);
    if (!n.ok()) {
      return Status::Coded(kErrParseVersion,
                           "parse version error: " + n.status().message() + ", " + ver);
    }
    c.version = *n;
  }
  if (std::string period = member("period"); !period.empty()) {
    auto n = ParseInt64(period);
    if (!n.ok()) {
      return Status::Coded(kErrParsePeriod,
                           "parse period error: " + n.status().message() + ", " + period);
    }
    c.period = *n;
  }
  return c;
}

// The height starts one below the start height, so a start of 1 gives 0. The smallest int64 is
// kept as it is, since subtracting from it would overflow.
SingleStatus::SingleStatus(int64_t start_height, int64_t index,
                           std::shared_ptr<const SingleConfig> config)
    : start_height_(start_height),
      new_height_(start_height > std::numeric_limits<int64_t>::min() ? start_height - 1
                                                                     : start_height),
      index_(index),
      config_(std::move(config)) {}

// The term is simply the current height, as leadership does not rotate.
int64_t SingleStatus::GetCurrentTerm() const {
  utils::ReaderLock lock(&mu_);
  return new_height_;
}

std::string SingleStatus::GetCurrentValidatorsInfo() const {
  json::Writer w;
  w.BeginObject().Key("validators").BeginArray().String(config_->miner).EndArray().EndObject();
  return w.Take();
}

Status SingleConsensus::Start() {
  utils::MutexLock l(&stop_mu_);
  // A stop request cannot be withdrawn, so a restart needs a new source. An unstopped source is
  // kept, so that a wait already holding its token can still be stopped.
  if (stop_.stop_requested()) stop_ = std::stop_source();
  return Status::OK();
}

Status SingleConsensus::Stop() {
  utils::MutexLock l(&stop_mu_);
  stop_.request_stop();
  return Status::OK();
}

Result<MasterResult> SingleConsensus::CompeteMaster(int64_t) {
  if (config_->period > 0) {
    std::stop_token stop;
    {
      // The lock covers only the copy of the token; held through the sleep, it would block Stop
      // until the period ended.
      utils::MutexLock l(&stop_mu_);
      stop = stop_.get_token();
    }
    // The period runs from the last decision: the block decided then is made within it, so
    // a block every period rather than every period plus its making.
    const auto now = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(config_->period);
    // With a period of 3000 ms and the last decision at 10.0 s, a call at 10.4 s waits 2.6 s and a
    // call at 14.0 s does not wait. The first call waits a whole period.
    const auto due = last_decision_ ? std::max(now, *last_decision_ + period) : now + period;
    (void)utils::SleepUnlessStopped(due - now, stop);
    // Taken after the wait, so time lost to a late call is not made up by shorter periods later.
    last_decision_ = std::chrono::steady_clock::now();
  }
  return MasterResult{ctx_.address->address == config_->miner, false};
}

Result<bool> SingleConsensus::CheckMinerMatch(const qcontext::QContext& ctx,
                                              const std::shared_ptr<BlockInterface>& block) {
  auto log = ctx.GetLog();
  auto warn = [&](logs::Msg m, auto&&... kv) {
    if (log) log->Warn(m, std::forward<decltype(kv)>(kv)...);
  };
  // A block the ledger verified has its id, key, address and signature checked already; who
  // proposed it is this consensus's own rule and is always checked.
  const bool verified = block->Verified();
  // The signature below is checked over the stated id, so that id must first be shown to match the
  // block's contents.
  if (!verified) {
    QC_ASSIGN_OR_RETURN(std::string id, block->MakeBlockId());
    if (id != block->GetBlockid()) {
      warn("Single::CheckMinerMatch::equal blockid error");
      return false;
    }
  }
  const std::string proposer = block->GetProposer();
  if (proposer != config_->miner) {
    warn("Single::CheckMinerMatch::miner check error", "blockid", block->GetBlockid(), "proposer",
         proposer, "local proposer", config_->miner);
    return false;
  }
  if (verified) return true;
  auto key = ctx_.crypto->GetEcdsaPublicKeyFromJsonStr(block->GetPublicKey());
  if (!key.ok()) {
    warn("Single::CheckMinerMatch::get ecdsa from block error", "error", key.status().ToString());
    return key.status();
  }
  if (!ctx_.crypto->VerifyAddressUsingPublicKey(proposer, *key).ok) {
    warn("Single::CheckMinerMatch::address is not match publickey");
    return false;
  }
  QC_ASSIGN_OR_RETURN(std::string derived, ctx_.crypto->GetAddressFromPublicKey(*key));
  // The proposer must also equal the address derived from the key, character for character; a
  // difference is returned as an error, not as false.
  if (derived != proposer) return kMinerAddressErr;
  auto ok = ctx_.crypto->VerifyECDSA(*key, block->GetSign(), block->GetBlockid());
  if (!ok.ok()) {
    warn("Single::CheckMinerMatch::verifyECDSA error", "error", ok.status().ToString(), "sign",
         block->GetSign());
  }
  return ok;
}

std::shared_ptr<ConsensusImplInterface> NewSingleConsensus(ConsensusCtx ctx, ConsensusConfig cfg) {
  auto log = ctx.GetLog();
  if (!log) return nullptr;
  if (!ctx.crypto || !ctx.address) {
    log->Error("Single::NewSingleConsensus::CryptoClient in context is nil");
    return nullptr;
  }
  if (!ctx.ledger) {
    log->Error("Single::NewSingleConsensus::Ledger in context is nil");
    return nullptr;
  }
  if (cfg.consensus_name != kSingleName) {
    log->Error("Single::NewSingleConsensus::consensus name in config is wrong", "name",
               cfg.consensus_name);
    return nullptr;
  }
  auto parsed = BuildConfigs(cfg.config);
  if (!parsed.ok()) {
    log->Error("Single::NewSingleConsensus::single parse config", "error",
               parsed.status().ToString());
    return nullptr;
  }
  auto config = std::make_shared<const SingleConfig>(std::move(parsed).value());
  // The status takes its copy of the pointer before the next line moves config away.
  auto status = std::make_shared<SingleStatus>(cfg.start_height, cfg.index, config);
  return std::make_shared<SingleConsensus>(std::move(ctx), std::move(config), std::move(status));
}

void RegisterKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register(kSingleName, &NewSingleConsensus); });
}

}  // namespace qchain::consensus::single
