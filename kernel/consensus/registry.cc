/*
 * Keeps a process-wide table from consensus name to constructor, builds consensus instances from
 * it, and converts a ConsensusConfig to and from JSON. Register must have run for a name before
 * NewPluginConsensus can build it, since an unknown name is an error. One mutex guards the table,
 * but constructors run after it is released.
 */
#include <cstdio>
#include <cstdlib>
#include <map>

#include "kernel/consensus/consensus.h"
#include "lib/json/json.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus {
namespace {

struct KindRegistry {
  utils::Mutex mu;
  std::map<std::string, NewStepConsensus, std::less<>> kinds GUARDED_BY(mu);
};

// The object is never deleted, so static initialisers and exit-time code can use the table.
KindRegistry& Kinds() {
  static KindRegistry* r = new KindRegistry();
  return *r;
}

}  // namespace

void Register(std::string_view name, NewStepConsensus constructor) {
  KindRegistry& r = Kinds();
  utils::MutexLock lock(&r.mu);
  if (r.kinds.count(name) != 0) {
    std::fprintf(stderr, "Pluggable Consensus::Register::called twice for func %.*s\n",
                 static_cast<int>(name.size()), name.data());
    // Replacing the entry instead would change the constructor behind pointers LookupKind has
    // already returned.
    std::abort();
  }
  r.kinds.emplace(std::string(name), std::move(constructor));
}

const NewStepConsensus* LookupKind(std::string_view name) {
  KindRegistry& r = Kinds();
  utils::MutexLock lock(&r.mu);
  auto it = r.kinds.find(name);
  // Entries are never removed, so the pointer stays valid.
  return it == r.kinds.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<ConsensusImplInterface>> NewPluginConsensus(const ConsensusCtx& ctx,
                                                                   const ConsensusConfig& cfg) {
  if (cfg.consensus_name.empty()) return kEmptyConsensusName;
  if (cfg.start_height < 0) return kBeginBlockIdErr;
  const NewStepConsensus* ctor = LookupKind(cfg.consensus_name);
  if (ctor == nullptr) return kConsensusNotRegister;
  return (*ctor)(ctx, cfg);
}

std::string MarshalConsensusConfig(const ConsensusConfig& cfg) {
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(cfg.consensus_name);
  w.Key("config").String(cfg.config);
  // Zero height and index are left out, so index 2 with height 0 writes only "index":2 after name
  // and config.
  if (cfg.start_height != 0) w.Key("height").Int(cfg.start_height);
  if (cfg.index != 0) w.Key("index").Int(cfg.index);
  w.EndObject();
  return w.Take();
}

namespace {

// A missing or null member leaves its field at the ConsensusConfig default.
Result<ConsensusConfig> ConfigFromValue(const json::Value& v) {
  if (!v.is_object()) return Status::Error(json::kErrType, "consensus config is not an object");
  ConsensusConfig cfg;
  if (const json::Value* n = v.Find("name"); n != nullptr && !n->is_null()) {
    QC_ASSIGN_OR_RETURN(cfg.consensus_name, n->AsString());
  }
  if (const json::Value* c = v.Find("config"); c != nullptr && !c->is_null()) {
    // A string is kept as it stands; any other non-null value is re-encoded with sorted keys, so
    // {"b":true,"a":false} is stored with a first.
    if (c->is_string()) {
      cfg.config = c->text();
    } else {
      json::WriteOptions o;
      o.numbers_as_double = true;
      cfg.config = json::Encode(*c, json::Writer::kSortKeys, o);
    }
  }
  if (const json::Value* h = v.Find("height"); h != nullptr && !h->is_null()) {
    QC_ASSIGN_OR_RETURN(cfg.start_height, h->AsInt64());
  }
  if (const json::Value* i = v.Find("index"); i != nullptr && !i->is_null()) {
    QC_ASSIGN_OR_RETURN(cfg.index, i->AsInt64());
  }
  return cfg;
}

}  // namespace

Result<ConsensusConfig> UnmarshalConsensusConfig(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  return ConfigFromValue(v);
}

}  // namespace qchain::consensus
