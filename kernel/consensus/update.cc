// "$consensus" "updateConsensus": a pure function of the call's arguments and the stored
// history. It writes the new history through the call's sandbox and leaves the live step list
// alone; the list takes the new step up once the block carrying the write has been played.
#include <algorithm>
#include <limits>

#include "kernel/consensus/pluggable.h"
#include "lib/json/json.h"

namespace qchain::consensus {
namespace {

constexpr char kPow[] = "pow";

// The "version" member of a configuration text, read as a JSON string; a missing member reads
// as empty. An error when the text is no object or "version" is not a string.
Result<std::string> VersionOf(std::string_view config) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(config));
  if (!v.is_object()) return json::kErrType;
  const json::Value* ver = v.FindFold("version");
  if (ver == nullptr || ver->is_null()) return std::string();
  if (!ver->is_string()) return json::kErrType;
  return ver->text();
}

// Arguments into the new step; its index is set by the caller.
Result<ConsensusConfig> ProposalArgsUnmarshal(const contract::Args& args, logs::Logger& log) {
  auto h = args.find("height");
  if (h == args.end()) return kUpdateTriggerError;
  auto height = ParseInt64(h->second);
  if (!height.ok()) {
    log.Error("Pluggable Consensus::updateConsensus::height value invalid.", "err",
              height.status().ToString());
    return height.status();
  }
  auto a = args.find("args");
  auto parsed = json::Parse(a == args.end() ? std::string_view() : std::string_view(a->second));
  if (parsed.ok() && !parsed->is_object()) parsed = Status(json::kErrType);
  if (!parsed.ok()) {
    log.Error("Pluggable Consensus::updateConsensus::unmarshal err.", "err",
              parsed.status().ToString());
    return parsed.status();
  }
  const json::Value* name = parsed->Find("name");
  if (name == nullptr) return kEmptyConsensusName;
  const json::Value* config = parsed->Find("config");
  if (config == nullptr) return kConsensusNotRegister;
  if (!name->is_string()) {
    log.Error("Pluggable Consensus::updateConsensus::name should be string.");
    return kEmptyConsensusName;
  }
  if (LookupKind(name->text()) == nullptr) {
    log.Error("Pluggable Consensus::updateConsensus::consensus's type invalid when update", "name",
              name->text());
    return kConsensusNotRegister;
  }
  if (!config->is_object()) {
    log.Error("Pluggable Consensus::updateConsensus::config should be map.");
    return kEmptyConfig;
  }
  json::WriteOptions opts;
  opts.numbers_as_double = true;
  json::Writer w(opts);
  w.Write(*config, json::Writer::kSortKeys);
  if (!w.status().ok()) {
    log.Error("Pluggable Consensus::updateConsensus::unmarshal config err.", "err",
              w.status().ToString());
    return kEmptyConfig;
  }
  if (*height == std::numeric_limits<int64_t>::max()) {
    return Status::Error(kUpdateTriggerError, "height out of range");
  }
  ConsensusConfig cfg;
  cfg.consensus_name = name->text();
  cfg.config = w.Take();
  cfg.start_height = *height + 1;
  return cfg;
}

// The new step starts at least kMinStepDistance heights after the newest stored step.
Status CheckConsensusHeight(const ConsensusConfig& newest, const ConsensusConfig& cfg,
                            logs::Logger& log) {
  // Both heights are at most the int64 maximum and at least 0 here; the difference fits.
  if (newest.start_height < 0 || cfg.start_height - newest.start_height < kMinStepDistance) {
    log.Warn("check consensus height error, at least more than 20 block by last ");
    return kErrCheckHeight;
  }
  return Status::OK();
}

// The version rule: the new version is a decimal integer above every stored one. Adds the new
// step under the next index.
Status CheckConsensusVersion(ConsensusHistory* history, ConsensusConfig cfg) {
  auto ver = VersionOf(cfg.config);
  if (!ver.ok()) return kErrWrongConfig;
  auto v = ParseInt64(*ver);
  if (ver->empty() || !v.ok()) return kErrWrongVersion;
  int64_t largest = 0;
  for (const auto& [index, step] : *history) {
    auto sv = VersionOf(step.config);
    if (!sv.ok()) return kErrUnmarshalConfig;
    auto n = ParseInt64(sv->empty() ? std::string_view("0") : std::string_view(*sv));
    largest = std::max(largest, n.ok() ? *n : 0);
  }
  if (*v <= largest) return kErrInvalidVersion;
  const std::string next = std::to_string(history->size());
  cfg.index = static_cast<int64_t>(history->size());
  (*history)[next] = std::move(cfg);
  return Status::OK();
}

// The newest step of a history: the member with the highest index.
const ConsensusConfig* Newest(const ConsensusHistory& h) {
  const ConsensusConfig* best = nullptr;
  int64_t best_index = -1;
  for (const auto& [index, step] : h) {
    auto n = ParseInt64(index);
    if (n.ok() && *n > best_index) {
      best_index = *n;
      best = &step;
    }
  }
  return best;
}

}  // namespace

Result<contract::Response> PluggableConsensus::UpdateConsensus(contract::KContext& k) {
  auto log = Log();
  // Only the governance trigger changes the consensus; nothing is read before this check.
  if (k.Caller() != kGovernTrigger) {
    log->Warn("Pluggable Consensus::updateConsensus::caller refused", "caller", k.Caller());
    return contract::Response{500, kErrUpdateCaller.text, ""};
  }
  auto cfg = ProposalArgsUnmarshal(k.GetArgs(), *log);
  if (!cfg.ok()) {
    log->Warn("Pluggable Consensus::updateConsensus::proposalArgsUnmarshal error", "error",
              cfg.status().ToString());
    return cfg.status();
  }
  if (cfg->consensus_name == kPow) {
    log->Warn("Pluggable Consensus::updateConsensus can not be pow");
    return kErrTargetPow;
  }

  ConsensusHistory history;
  auto stored = k.Get(kConsensusBucket, kConsensusKey);
  if (stored.ok() && !stored->empty()) {
    auto h = UnmarshalHistory(*stored);
    if (!h.ok()) {
      log->Warn("Pluggable Consensus::updateConsensus::unmarshal error", "error",
                h.status().ToString());
      return kBuildConsensusError;
    }
    history = std::move(h).value();
  } else {
    ConsensusConfig genesis;
    if (auto conf = ctx_.ledger->GetConsensusConf(); conf.ok()) {
      if (auto g = UnmarshalConsensusConfig(*conf); g.ok()) genesis = std::move(g).value();
    }
    genesis.start_height = 1;
    genesis.index = 0;
    history["0"] = std::move(genesis);
  }

  // The step in force is the newest stored one: the rules read the history, not the live list.
  const ConsensusConfig* newest = Newest(history);
  if (newest == nullptr || newest->consensus_name == kPow) {
    log->Warn(
        "Pluggable Consensus::updateConsensus current consensus is pow, can not upgrade "
        "from pow");
    return kErrFromPow;
  }
  if (Status st = CheckConsensusHeight(*newest, *cfg, *log); !st.ok()) {
    log->Error("Pluggable Consensus::updateConsensus::check consensus height error");
    return st;
  }
  if (Status st = CheckConsensusVersion(&history, *cfg); !st.ok()) {
    log->Error("Pluggable Consensus::updateConsensus::wrong value, pls check your proposal file.",
               "error", st.ToString());
    return st;
  }

  // The kind must accept its configuration; the instance itself is made again once the block
  // is played.
  const ConsensusConfig& added = history[std::to_string(history.size() - 1)];
  auto item = MakeConsensusItem(added);
  if (!item.ok()) {
    log->Warn("Pluggable Consensus::updateConsensus::make consensu item error! Use old one.",
              "error", item.status().ToString());
    return item.status();
  }
  log->Debug(
      "Pluggable Consensus::updateConsensus::make a new consensus item successfully during "
      "updating process.");

  const std::string text = MarshalHistory(history);
  if (Status st = k.Put(kConsensusBucket, kConsensusKey, text); !st.ok()) {
    log->Warn("Pluggable Consensus::updateConsensus::refresh contract storage error", "error",
              st.ToString());
    return kBuildConsensusError;
  }
  log->Debug("Pluggable Consensus::updateConsensus::key has been modified.", "ConsensusMap", text);
  return contract::Response{200, "success", "ok"};
}

}  // namespace qchain::consensus
