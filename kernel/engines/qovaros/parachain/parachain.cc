/*
 * Keeps the records of parallel chains on the root chain and has the nodes create, load or stop
 * them. A paying method checks the caller, writes the group (at creation the genesis text too),
 * emits a task and charges the fee; getGroup just reads. The task worker later passes the task's
 * JSON to a handler, and those for create and refresh compare its group with this node's address.
 * Methods and handlers meet through the task body and read one Env fixed at set-up.
 * NewParaChainCtx comes first, then NewParaChainManager, which reads the settings and registers
 * both.
 */
#include "kernel/engines/qovaros/parachain/parachain.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "bcs/ledger/qledger/ledger/genesis.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "bcs/ledger/qledger/utils/create.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/json/json.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"

namespace qchain::parachain {
namespace {

using contract::KContext;
using contract::Response;
using ledger_utils::kErrBlockChainExist;
using ledger_utils::kErrCreateChainPermission;

// What the methods and handlers of one manager share; fixed once the manager is made.
struct Env {
  // The chain this manager serves; createChain and stopChain refuse when it differs from
  // root_chain.
  std::string bc_name;
  std::string root_chain;
  int64_t min_new_chain_amount = 0;
  // Initiator address to permission. An empty map lets anyone create chains; otherwise the address
  // must be present with true, so under {addrA: true, addrB: false} addrB is refused just like an
  // address that is not listed.
  std::map<std::string, bool> white_list;
  ParaChainView chain;
  std::shared_ptr<logs::Logger> log;  // the root chain's
};

// Null means the argument is absent, which callers keep apart from an empty one. The pointer
// refers into the context's argument map.
const std::string* Arg(const KContext& k, const char* name) {
  const auto& args = k.GetArgs();
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

// JSON null counts as an empty list, while one element that is not text fails the whole list:
// ["a","b"] gives two entries, [1] an error.
Result<std::vector<std::string>> DecodeTexts(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Status::Error(json::kErrType, "expected a list of texts");
  for (const auto& e : v.elements()) {
    QC_ASSIGN_OR_RETURN(std::string s, e.AsString());
    out.push_back(std::move(s));
  }
  return out;
}

// The text "null" yields an empty list, which LoadGroupArgs refuses for "admin" and accepts for
// "identities".
Result<std::vector<std::string>> DecodeTextList(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  return DecodeTexts(v);
}

Response Success(std::string body) { return Response{200, "", std::move(body)}; }

// Callers charge as their last step, after the writes and the task, so a call refused earlier adds
// no fee here.
void ChargeFee(KContext& k, int64_t amount) {
  contract::Limits fee;
  fee.qfee = amount;
  k.AddResourceUsed(fee);
}

// A read of a key no transaction wrote (or one deleted): not an error for the callers here.
bool Absent(const Status& st) {
  return st.Is(contract::sandbox::kErrNotFound) || st.Is(contract::sandbox::kErrHasDel);
}

// The stored group of `name`; a failed read is the read's error.
Result<std::pair<std::string, Group>> ReadGroup(KContext& k, const std::string& name) {
  // Both forms are returned because getGroup answers with the exact stored bytes, while the
  // permission checks need the decoded fields.
  QC_ASSIGN_OR_RETURN(std::string stored, k.Get(kContract, name));
  QC_ASSIGN_OR_RETURN(Group g, DecodeGroup(stored));
  return std::make_pair(std::move(stored), std::move(g));
}

// The task body's group as the handlers receive it: the stored encoding, read back.
json::Value GroupJson(const Group& g) {
  Result<json::Value> v = json::Parse(EncodeGroup(g));
  return v.ok() ? std::move(v).value() : json::Value();
}

struct GroupArgs {
  std::string name;
  // Unset when the argument is absent, which editGroup takes as "keep the present administrators".
  // identities has no such state: leaving it out equals giving an empty list.
  std::optional<std::vector<std::string>> admin;
  std::vector<std::string> identities;
};

// "name" (required), "admin" and "identities" (each optional, a JSON list of texts).
Result<GroupArgs> LoadGroupArgs(const KContext& k) {
  GroupArgs a;
  const std::string* name = Arg(k, "name");
  if (name == nullptr || name->empty()) return Status(kErrBcNameEmpty);
  a.name = *name;
  if (const std::string* admin = Arg(k, "admin")) {
    QC_ASSIGN_OR_RETURN(a.admin, DecodeTextList(*admin));
    // A group nobody administers could never be edited or stopped again.
    if (a.admin->empty()) return Status(kErrAdminEmpty);
  }
  if (const std::string* ids = Arg(k, "identities")) {
    QC_ASSIGN_OR_RETURN(a.identities, DecodeTextList(*ids));
  }
  return a;
}

// The argument checks and the lookup come before the first Put, so a refusal leaves no record
// behind. Their order decides which error the caller sees: the root chain's name with an
// undecodable genesis text reports an existing chain, not bad data.
Result<Response> CreateChain(const Env& env, KContext& k) {
  if (env.bc_name != env.root_chain) return Status(kErrUnAuthorized);
  if (!env.white_list.empty()) {
    auto it = env.white_list.find(k.Initiator());
    if (it == env.white_list.end() || !it->second) return Status(kErrCreateChainPermission);
  }
  const std::string* name = Arg(k, "name");
  if (name == nullptr) return Status(kErrBcNameEmpty);
  const std::string* data = Arg(k, "data");
  if (data == nullptr) return Status(kErrBcDataEmpty);
  if (name->empty()) return Status(kErrBcNameEmpty);
  if (*name == env.root_chain) return Status(kErrBlockChainExist);
  QC_RETURN_IF_ERROR(CheckChainName(*name));
  if (data->empty()) return Status(kErrBcDataEmpty);
  // Decoded just to refuse a bad genesis text early; the record and the task carry the text as
  // given.
  if (auto cfg = ledger::DecodeRootConfig(*data); !cfg.ok()) {
    return Status::Coded(kErrFirstBlockData,
                         "first block data error.err:" + cfg.status().message());
  }
  // The group used when none is given: the initiator as sole administrator, no identities, active.
  Group group{*name, {k.Initiator()}, {}, kStatusActive};
  if (const std::string* given = Arg(k, "group")) {
    auto g = DecodeGroup(*given);
    if (!g.ok())
      return Status::Coded(kErrGroupData, "group data error.err:" + g.status().message());
    // The record lies under *name but also names itself, so a mismatch would store one chain's key
    // with another chain's group.
    if (g->name != *name) return Status(kErrGroupName);
    if (g->admin.empty()) return Status(kErrAdminEmpty);
    group = std::move(g).value();
  }
  // A successful read means the name is taken, even by a stopped chain, whose record stays. Going
  // on needs a read that says the key is absent; any other failure is returned, since taking it
  // for absence could overwrite an existing group.
  if (auto v = k.Get(kContract, *name); v.ok()) {
    return Status(kErrBlockChainExist);
  } else if (!Absent(v.status())) {
    return v.status();
  }
  // Two records per chain: for "para1" the group under "para1" and the genesis text under
  // "$G_para1". CheckChainName admits no "$", so a chain name cannot coincide with a genesis key.
  QC_RETURN_IF_ERROR(k.Put(kContract, *name, EncodeGroup(group)));
  QC_RETURN_IF_ERROR(k.Put(kContract, kGenesisPrefix + *name, *data));
  QC_RETURN_IF_ERROR(
      k.EmitAsyncTask(kTaskCreate, json::Value::Object({
                                       {"name", json::Value::String(*name)},
                                       {"genesis_config", json::Value::String(*data)},
                                       {"group", GroupJson(group)},
                                   })));
  ChargeFee(k, env.min_new_chain_amount);
  return Success("CreateBlockChain success");
}

Result<Response> EditGroup(const Env& env, KContext& k) {
  QC_ASSIGN_OR_RETURN(GroupArgs a, LoadGroupArgs(k));
  QC_ASSIGN_OR_RETURN(auto stored, ReadGroup(k, a.name));
  // Judged by the stored administrators, not by those in the arguments, so a caller cannot gain
  // the right through the same call.
  if (!InGroup(stored.second, k.Initiator(), false)) return Status(kErrUnAuthorized);
  // A new group, not a merge. From admin [addrA] and identities [addrB], giving just identities
  // [addrC] keeps addrA and replaces addrB; giving just admin [addrB] empties the identities. The
  // status returns to active, so an edit also revives a stopped chain.
  Group g{a.name, a.admin ? *a.admin : stored.second.admin, std::move(a.identities), kStatusActive};
  // One encoding serves the record and the event, so both carry the same bytes.
  const std::string encoded = EncodeGroup(g);
  QC_RETURN_IF_ERROR(k.Put(kContract, a.name, encoded));
  protos::ContractEvent ev;
  ev.set_name(kEventEditGroups);
  ev.set_body(encoded);
  k.AddEvent({std::move(ev)});
  // The refresh task needs the genesis text because a node that has just joined the group may have
  // no ledger yet and must create it.
  auto genesis = k.Get(kContract, kGenesisPrefix + a.name);
  if (!genesis.ok()) {
    return Status::Coded(kErrGetGenesis,
                         "get genesis config failed when edit the group, bcName = " + a.name +
                             ", err = " + genesis.status().message());
  }
  QC_RETURN_IF_ERROR(
      k.EmitAsyncTask(kTaskRefresh, json::Value::Object({
                                        {"name", json::Value::String(a.name)},
                                        {"genesis_config", json::Value::String(*genesis)},
                                        {"group", GroupJson(g)},
                                    })));
  ChargeFee(k, env.min_new_chain_amount);
  return Success("Edit Group success");
}

Result<Response> GetGroup(KContext& k) {
  // Shares editGroup's argument loading, so a malformed "admin" or "identities" fails this read
  // although neither value is used.
  QC_ASSIGN_OR_RETURN(GroupArgs a, LoadGroupArgs(k));
  QC_ASSIGN_OR_RETURN(auto stored, ReadGroup(k, a.name));
  if (!InGroup(stored.second, k.Initiator(), true)) {
    // An outsider gets a response with status 403, not an error Status, so ok() alone does not
    // tell a caller that access was granted.
    return Response{403, kErrUnAuthorized.text, ""};
  }
  return Success(std::move(stored.first));
}

Result<Response> StopChain(const Env& env, KContext& k) {
  if (env.bc_name != env.root_chain) return Status(kErrUnAuthorized);
  const std::string* name = Arg(k, "name");
  if (name == nullptr || name->empty()) return Status(kErrBcNameEmpty);
  QC_ASSIGN_OR_RETURN(std::string stored, k.Get(kContract, *name));
  // Tested before decoding, as empty text would otherwise surface as a JSON error.
  if (stored.empty()) return Status(kErrChainNotFound);
  QC_ASSIGN_OR_RETURN(Group g, DecodeGroup(stored));
  if (!InGroup(g, k.Initiator(), false)) return Status(kErrUnAuthorized);
  // The group and genesis records stay and just the status changes, which lets a later editGroup
  // start the chain again.
  g.status = kStatusStopped;
  QC_RETURN_IF_ERROR(k.Put(kContract, *name, EncodeGroup(g)));
  QC_RETURN_IF_ERROR(
      k.EmitAsyncTask(kTaskStop, json::Value::Object({{"name", json::Value::String(*name)}})));
  ChargeFee(k, env.min_new_chain_amount);
  return Success("StopBlockChain success");
}

// ---- task handlers

// A task body: "name" always, "genesis_config" and "group" where the task carries them.
struct TaskArgs {
  std::string name;
  std::string genesis;
  Group group;
};

// with_group is false for the stop task, whose body carries the name alone; genesis and group then
// stay empty.
Result<TaskArgs> ParseTask(qovaros::common::TaskContext& t, bool with_group) {
  json::Value v;
  QC_RETURN_IF_ERROR(t.ParseArgs(&v));
  if (!v.is_object()) return Status::Error("task arguments are not an object");
  TaskArgs a;
  // A missing or null member passes and leaves the target empty; a member of another type fails.
  // An empty name is refused later by CheckTaskChain.
  auto text = [&](const char* key, std::string* out) -> Status {
    const json::Value* it = v.Find(key);
    if (it == nullptr || it->is_null()) return Status::OK();
    if (!it->is_string()) return Status::Error(std::string("task argument ") + key + " is no text");
    *out = it->text();
    return Status::OK();
  };
  QC_RETURN_IF_ERROR(text("name", &a.name));
  if (!with_group) return a;
  QC_RETURN_IF_ERROR(text("genesis_config", &a.genesis));
  if (const json::Value* it = v.Find("group"); it != nullptr && !it->is_null()) {
    // Turned back into text so that DecodeGroup's rules on types and key case hold for task bodies
    // as well.
    Result<std::string> g = json::EncodeSortedDump(*it);
    if (!g.ok()) return Status::Error("task group: " + g.status().message());
    QC_ASSIGN_OR_RETURN(a.group, DecodeGroup(*g));
  }
  return a;
}

const std::string& NodeAddress(const Env& env) {
  // Static because the function returns a reference; the empty string stands for a node without an
  // address.
  static const std::string kNone;
  return env.chain.address ? env.chain.address->address : kNone;
}

bool IsMember(const Env& env, const Group& g) {
  const std::string& me = NodeAddress(env);
  // Without the test for empty, a group that lists "" would match a node that has no address.
  return !me.empty() && InGroup(g, me, true);
}

// Checked again before a handler touches anything: the name becomes a directory below this
// node's chain directory, and the root chain is never a parallel chain.
Status CheckTaskChain(const Env& env, const std::string& name) {
  QC_RETURN_IF_ERROR(CheckChainName(name));
  if (name == env.root_chain) return Status(kErrUnAuthorized);
  return Status::OK();
}

// Can be repeated: a loaded chain is left alone, a ledger that already exists is just loaded, and
// otherwise the ledger is created first.
Status DoCreateChain(const Env& env, const std::string& name, const std::string& genesis) {
  QC_RETURN_IF_ERROR(CheckTaskChain(env, name));
  if (env.chain.chains->Get(name).ok()) {
    env.log->Warn("Chain is running, no need be created", "chain", name);
    return Status::OK();
  }
  state::StateRootPlayer player(env.chain.env_cfg);
  Status st = ledger_utils::CreateLedgerWithData(name, genesis, env.chain.env_cfg, &player);
  // Expected when a chain was stopped with its ledger kept, or when an earlier run created the
  // ledger but did not get it loaded; both go on to LoadChain.
  if (st.Is(kErrBlockChainExist)) {
    env.log->Warn("Chain created before, load again", "chain", name);
  } else if (!st.ok()) {
    return st;
  }
  return env.chain.chains->LoadChain(name);
}

Status DoStopChain(const Env& env, const std::string& name) {
  QC_RETURN_IF_ERROR(CheckTaskChain(env, name));
  qovaros::common::ChainManager* chains = env.chain.chains;
  // A chain that is not loaded counts as stopped, so repeating the task, or running it on a node
  // outside the group, succeeds.
  if (!chains->Get(name).ok()) {
    env.log->Warn("Chain hasn't been loaded yet", "chain", name);
    return Status::OK();
  }
  return chains->Stop(name);
}

Status HandleCreateChain(const Env& env, qovaros::common::TaskContext& t) {
  QC_ASSIGN_OR_RETURN(TaskArgs a, ParseTask(t, true));
  if (!IsMember(env, a.group)) return Status::OK();
  return DoCreateChain(env, a.name, a.genesis);
}

Status HandleStopChain(const Env& env, qovaros::common::TaskContext& t) {
  QC_ASSIGN_OR_RETURN(TaskArgs a, ParseTask(t, false));
  return DoStopChain(env, a.name);
}

// One task covers joining, staying and leaving. When identities [addrB] become [addrC], node addrC
// creates and loads the chain, addrB falls through to the stop, and a node that stays finds its
// chain loaded and changes nothing.
Status HandleRefreshChain(const Env& env, qovaros::common::TaskContext& t) {
  QC_ASSIGN_OR_RETURN(TaskArgs a, ParseTask(t, true));
  if (IsMember(env, a.group) && a.group.status == kStatusActive) {
    return DoCreateChain(env, a.name, a.genesis);
  }
  return DoStopChain(env, a.name);
}

}  // namespace

// The key order is fixed, so equal groups give equal bytes. {"c", {"a"}, {}, 0} becomes
// {"name":"c","admin":["a"]}, and DecodeGroup restores the omitted members as empty or 0.
std::string EncodeGroup(const Group& g) {
  json::Writer w;
  w.BeginObject();
  if (!g.name.empty()) w.Key("name").String(g.name);
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  list("admin", g.admin);
  list("identities", g.identities);
  if (g.status != 0) w.Key("status").Int(g.status);
  w.EndObject();
  return w.Take();
}

Result<Group> DecodeGroup(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error(json::kErrType, "group is not an object");
  Group g;
  // Null is tested here for "name" and "status"; for the two lists DecodeTexts turns it into an
  // empty list.
  if (const json::Value* m = v.FindFold("name"); m != nullptr && !m->is_null()) {
    QC_ASSIGN_OR_RETURN(g.name, m->AsString());
  }
  if (const json::Value* m = v.FindFold("admin"); m != nullptr) {
    QC_ASSIGN_OR_RETURN(g.admin, DecodeTexts(*m));
  }
  if (const json::Value* m = v.FindFold("identities"); m != nullptr) {
    QC_ASSIGN_OR_RETURN(g.identities, DecodeTexts(*m));
  }
  if (const json::Value* m = v.FindFold("status"); m != nullptr && !m->is_null()) {
    QC_ASSIGN_OR_RETURN(g.status, m->AsInt64());
  }
  return g;
}

// Compares addresses exactly. Callers pass false to ask who may edit or stop, and true to ask who
// may read the group or run the chain.
bool InGroup(const Group& g, std::string_view address, bool identities) {
  auto has = [&](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), address) != v.end();
  };
  return has(g.admin) || (identities && has(g.identities));
}

// The length is in bytes and the ranges are plain ASCII, so the result does not depend on the
// locale and a non-ASCII letter is refused. Leaving out "." and "/" keeps the name a single path
// component that cannot be "..".
Status CheckChainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxChainName) return Status(kErrChainName);
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return Status(kErrChainName);
  }
  return Status::OK();
}

void ParaChainConfig::Bind(qchain::config::Binder<ParaChainConfig>& b) {
  // Bound as text, so sign and range are judged by ParseMinNewChainAmount.
  b.Field("MinNewChainAmount", &ParaChainConfig::min_new_chain_amount);
  b.Field("newChainWhiteList", &ParaChainConfig::new_chain_white_list);
}

Result<ParaChainConfig> LoadConfig(const std::string& path) {
  ParaChainConfig conf;
  Status st = qchain::config::LoadFile(path, &conf);
  if (!st.ok()) return qchain::config::LoadFailure(path, st);
  return conf;
}

Result<int64_t> ParseMinNewChainAmount(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Digits are checked apart from the parse because of the sign handling: for "+-0" from_chars
  // would start at "-0" and yield 0, but the text left after one sign is "-0", not plain digits.
  const bool plain = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  int64_t v = 0;
  // from_chars takes a leading "-" but no "+", so a "+" is stepped over. "+7" gives 7, "-5" parses
  // and fails on v < 0, and 99999999999999999999 fails as out of range.
  const char* first = text.data() + (!text.empty() && text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (!plain || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Status::Error(kErrMinAmount, "\"" + std::string(text) + "\"");
  }
  return v;
}

Result<std::shared_ptr<ParaChainCtx>> NewParaChainCtx(std::string_view bc_name,
                                                      qovaros::common::ChainCtx* chain_ctx) {
  if (bc_name.empty() || chain_ctx == nullptr) return Status(kErrNewCtx);
  auto log = logs::NewLogger("", kContract);
  if (!log.ok()) {
    return Status::Coded(
        kErrNewCtxLogger,
        "new parachain ctx failed because new logger error. err:" + log.status().message());
  }
  auto ctx = std::make_shared<ParaChainCtx>(nullptr, *log, timer::NewQTimer());
  ctx->bc_name = std::string(bc_name);
  ctx->contract = chain_ctx->contract.get();
  // Without an engine context the settings and chain manager stay null; NewParaChainManager then
  // refuses the context.
  if (const qovaros::common::EngineCtx* eng = chain_ctx->eng_ctx) {
    ctx->chain.env_cfg = eng->env_cfg.get();
    ctx->chain.eng_cfg = eng->eng_cfg.get();
    ctx->chain.chains = eng->chain_m;
  }
  ctx->chain.log = chain_ctx->GetLog();
  ctx->chain.address = chain_ctx->address;
  ctx->chain.asyncworker = chain_ctx->asyncworker;
  return ctx;
}

Result<std::shared_ptr<Manager>> NewParaChainManager(std::shared_ptr<ParaChainCtx> ctx) {
  if (!ctx || ctx->contract == nullptr || ctx->bc_name.empty() || ctx->chain.env_cfg == nullptr ||
      ctx->chain.eng_cfg == nullptr || ctx->chain.chains == nullptr) {
    return Status(kErrCtxSet);
  }
  const ParaChainView& chain = ctx->chain;
  // The file the engine read its own keys from ("engine.yaml" unless env.yaml names another).
  const std::string file =
      chain.env_cfg->engine_conf.empty() ? std::string(kConfigFile) : chain.env_cfg->engine_conf;
  // Loading and parsing come before any registration, so a bad file or amount leaves the registry
  // and the worker untouched.
  QC_ASSIGN_OR_RETURN(ParaChainConfig conf, LoadConfig(chain.env_cfg->GenConfFilePath(file)));
  // Shared by value with the lambdas below, so it lives as long as any of them stays registered,
  // whatever happens to the Manager.
  auto env = std::make_shared<Env>();
  QC_ASSIGN_OR_RETURN(env->min_new_chain_amount, ParseMinNewChainAmount(conf.min_new_chain_amount));
  env->bc_name = ctx->bc_name;
  env->root_chain = chain.eng_cfg->root_chain;
  env->white_list = std::move(conf.new_chain_white_list);
  env->chain = chain;
  env->log = chain.log ? chain.log : ctx->GetLog();

  contract::KernRegistry& reg = ctx->contract->GetKernRegistry();
  const std::pair<const char*, contract::KernMethod> methods[] = {
      {"createChain", [env](KContext& k) { return CreateChain(*env, k); }},
      {"editGroup", [env](KContext& k) { return EditGroup(*env, k); }},
      {"getGroup", [](KContext& k) { return GetGroup(k); }},
      {"stopChain", [env](KContext& k) { return StopChain(*env, k); }},
  };
  for (const auto& [name, m] : methods) {
    // A method registered earlier keeps its lambda and thus the Env, fee and white list of the
    // manager that registered it.
    if (!reg.GetKernMethod(kContract, name).ok()) reg.RegisterKernMethod(kContract, name, m);
  }
  if (qovaros::common::AsyncworkerAgent* w = chain.asyncworker) {
    using qovaros::common::TaskContext;
    w->RegisterHandler(kContract, kTaskCreate,
                       [env](TaskContext& t) { return HandleCreateChain(*env, t); });
    w->RegisterHandler(kContract, kTaskStop,
                       [env](TaskContext& t) { return HandleStopChain(*env, t); });
    w->RegisterHandler(kContract, kTaskRefresh,
                       [env](TaskContext& t) { return HandleRefreshChain(*env, t); });
  }
  return std::make_shared<Manager>(std::move(ctx));
}

Result<Group> GetParaChainGroup(ledger::QMSnapshotReader& reader, std::string_view name) {
  QC_ASSIGN_OR_RETURN(std::string value, reader.Get(kContract, name));
  return DecodeGroup(value);
}

}  // namespace qchain::parachain
