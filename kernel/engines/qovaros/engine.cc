/*
 * Builds the engine, loads its chains from the data directory and runs them together with the
 * network until told to stop. Init creates the context, then the chain manager, the chains and
 * last the network event handler; Run then blocks on the message loop, and Exit, called from
 * another thread or by the destructor, ends it. The context, manager, chains and async worker
 * refer to one another through raw pointers while EngineImpl owns the context, manager and worker,
 * so the order of creation and teardown matters.
 */
#include "kernel/engines/qovaros/engine.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "bcs/consensus/pow/pow.h"
#include "bcs/consensus/qpoa/qpoa.h"
#include "bcs/consensus/single/single.h"
#include "bcs/consensus/vdpos/vdpos.h"
#include "kernel/engines/engine.h"
#include "kernel/engines/qovaros/agent/agent.h"
#include "kernel/engines/qovaros/asyncworker/asyncworker.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/parachain/parachain.h"
#include "kernel/network/network.h"
#include "lib/json/json.h"
#include "lib/timer/timer.h"

namespace qchain::qovaros {
namespace {

namespace fs = std::filesystem;
using common::More;

}  // namespace

// May be called repeatedly and from several threads; the registrations happen once. The consensus
// kinds come first, so they are in place before the registry can create an EngineImpl.
void RegisterEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    consensus::single::RegisterKind();
    consensus::pow::RegisterKind();
    consensus::qpoa::RegisterKind();
    consensus::vdpos::RegisterKind();
    engines::Register(kEngineKind, [] { return std::make_shared<EngineImpl>(); });
  });
}

// Gives null when the pointer is null or the engine is of another type, so callers must test the
// result.
std::shared_ptr<common::Engine> AsEngine(const std::shared_ptr<engines::BCEngine>& e) {
  return std::dynamic_pointer_cast<common::Engine>(e);
}

EngineImpl::~EngineImpl() {
  Exit();
  // The network goes before the handlers it calls into and before the chains they reach
  // through Get: its server waits for the calls in progress. The chains' miners stopped in Exit.
  if (eng_ctx_) eng_ctx_->net.reset();
  net_event_.reset();
  chain_m_.reset();
}

Status EngineImpl::SetRelyAgent(std::shared_ptr<common::EngineRelyAgent> agent) {
  if (!agent) return Status(common::kErrParameter);
  rely_agent_ = std::move(agent);
  return Status::OK();
}

// Assembles the context in a local and hands it to eng_ctx_ as the last step, so a failure on the
// way leaves eng_ctx_ as it was. The chain manager is not set here, because it needs the finished
// context; Init adds it afterwards.
Status EngineImpl::CreateEngCtx(const qconfig::EnvConf& env) {
  auto log = logs::NewLogger("", "qchain");
  if (!log.ok()) return Status::Error("new logger failed.err:" + log.status().message());
  auto conf = config::LoadEngineConf(env.GenConfFilePath(env.engine_conf));
  if (!conf.ok()) return Status::Error("load engine config failed.err:" + conf.status().message());
  auto ctx = std::make_unique<common::EngineCtx>(nullptr, *log, timer::NewQTimer());
  ctx->env_cfg = std::make_shared<const qconfig::EnvConf>(env);
  ctx->eng_cfg = std::make_shared<const config::EngineConf>(std::move(conf).value());
  // Uses rely_agent_ without a check, so Init sets it before calling this method.
  auto net = rely_agent_->CreateNetwork(env);
  if (!net.ok()) return Status::Error("create network failed.err:" + net.status().message());
  ctx->net = *net;
  eng_ctx_ = std::move(ctx);
  log_ = *log;
  return Status::OK();
}

Status EngineImpl::Init(const qconfig::EnvConf& env) {
  rely_agent_ = std::make_shared<agent::EngineRelyAgentImpl>();
  Status st = CreateEngCtx(env);
  if (!st.ok()) return More(common::kErrNewEngineCtxFailed, st.message());
  chain_m_ = std::make_unique<ChainManagerImpl>(eng_ctx_.get(), log_);
  // The manager was given the context and the context now points back at the manager, which has to
  // happen before LoadChains hands the context to the chains.
  eng_ctx_->chain_m = chain_m_.get();
  for (const std::string& key : config::IgnoredKeysSet(*eng_ctx_->eng_cfg)) {
    log_->Warn("engine.yaml key is set but nothing reads it", "key", key);
  }
  log_->Trace("init engine context succeeded");

  st = LoadChains();
  if (!st.ok()) {
    log_->Error("load chain failed", "err", st.message());
    return st;
  }
  log_->Trace("load all chain succeeded");
  // Created after the chains are loaded. If loading fails, net_event_ stays null, which Run and
  // Exit both check for.
  auto ev = net::NetEvent::New(this);
  if (!ev.ok()) {
    log_->Error("new net event failed", "error", ev.status().message());
    return More(common::kErrNewNetEventFailed, ev.status().message());
  }
  net_event_ = std::move(ev).value();
  log_->Trace("init engine succeeded");
  return Status::OK();
}

// Goes over the directory twice: first for the root chain, then for the others, because the root
// chain's tip state tells whether this node should run each of them. A failure to load the root
// chain ends the load, while another chain that fails to load is logged and skipped.
Status EngineImpl::LoadChains() {
  const qconfig::EnvConf& env = *eng_ctx_->env_cfg;
  const std::string dir = env.GenDataAbsPath(env.chain_dir);
  log_->Trace("start load chain from blockchain data dir", "dir", dir);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code overloads report failures through ec instead of throwing. An error in opening
  // or advancing ends the loop and is handled just below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    log_->Error("read blockchain data dir failed", "error", ec.message(), "dir", dir);
    return Status(kErrReadChainDir);
  }
  // Directory iteration has no specified order; sorting by name makes chains load in the same
  // order on every start.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  const std::string& root = eng_ctx_->eng_cfg->root_chain;
  int count = 0;

  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    // With ec passed in, is_directory returns false when the entry cannot be examined, so such an
    // entry is skipped like a plain file.
    if (name != root || !e.is_directory(ec)) continue;
    const std::string chain_dir = (fs::path(dir) / name).string();
    log_->Trace("start load chain", "chain", name, "dir", chain_dir);
    auto chain = qovaros::LoadChain(eng_ctx_.get(), name);
    if (!chain.ok()) {
      log_->Error("load chain from data dir failed", "error", chain.status().message(), "dir",
                  chain_dir);
      return chain.status();
    }
    log_->Trace("load chain from data dir succ", "chain", name);
    chain_m_->Put(name, *chain);
    auto worker = asyncworker::NewAsyncWorkerImpl(name, this, *chain);
    if (!worker.ok()) {
      log_->Error("create asyncworker error", "bcName", name, "err", worker.status().message());
      return worker.status();
    }
    // The engine owns the worker, while the chain's context gets a bare pointer to it.
    async_worker_ = std::move(*worker);
    (*chain)->Context()->asyncworker = async_worker_.get();
    // Its handlers are registered before the worker starts.
    if (Status st = (*chain)->CreateParaChain(); !st.ok()) {
      log_->Error("create parachain mgmt error", "bcName", name, "err", st.message());
      return Status::Error(kErrCreateParaChain, st.message());
    }
    // Start runs on its own thread, so loading goes on without waiting for it. The lambda holds a
    // raw pointer, which stays valid because Exit stops the worker and joins this thread before
    // the destructor releases the members.
    async_start_ = workpool::Thread("async-start", [w = async_worker_.get()] { (void)w->Start(); });
    log_->Trace("load chain succeeded", "chain", name, "dir", chain_dir);
    ++count;
  }

  // Fails when the first pass found no directory named after the root chain, for example on a data
  // directory that is still empty.
  auto root_chain = chain_m_->Get(root);
  if (!root_chain.ok()) {
    log_->Error("root chain not exist, please create it first", "rootChain", root);
    return Status::Coded(common::kErrRootChainNotExist, "root chain not exist");
  }
  const auto& addr = (*root_chain)->Context()->address;
  // A chain context without an address gives an empty string, which is what InGroup then compares
  // with.
  const std::string node_addr = addr ? addr->address : std::string();
  auto reader = (*root_chain)->Context()->state->GetTipQMSnapshotReader();
  if (!reader.ok()) {
    log_->Error("root chain get tip reader failed", "err", reader.status().message());
    return reader.status();
  }

  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (name == root || !e.is_directory(ec)) continue;
    auto group = parachain::GetParaChainGroup(**reader, name);
    if (!group.ok()) {
      const std::string& m = group.status().message();
      log_->Error("get para chain group failed", "chain", name, "err", m);
      // A group that is not found ends the whole load with that error; any other read error costs
      // just this one chain.
      if (group.status().Is(ErrorCategory::kNotFound)) return group.status();
      continue;
    }
    if (group->status != 0) {
      log_->Debug("para chain stopped", "chain", name);
      continue;
    }
    // As the task handlers decide at run time: a node outside the group does not run it.
    if (!parachain::InGroup(*group, node_addr, true)) {
      log_->Debug("para chain without this node", "chain", name);
      continue;
    }
    const std::string chain_dir = (fs::path(dir) / name).string();
    log_->Trace("start load chain", "chain", name, "dir", chain_dir);
    auto chain = qovaros::LoadChain(eng_ctx_.get(), name);
    if (!chain.ok()) {
      log_->Error("load chain from data dir failed", "error", chain.status().message(), "dir",
                  chain_dir);
      continue;
    }
    log_->Trace("load chain from data dir succ", "chain", name);
    chain_m_->Put(name, *chain);
    log_->Trace("load chain succeeded", "chain", name, "dir", chain_dir);
    ++count;
  }
  log_->Trace("load chain from data dir succeeded", "chainCnt", count);
  return Status::OK();
}

Status EngineImpl::Run() {
  // Without a completed Init there is nothing to run, and this returns success at once.
  if (!eng_ctx_ || !net_event_) return Status::OK();
  QC_RETURN_IF_ERROR(eng_ctx_->net->Start());
  // The message loop ends when Exit stops it.
  workpool::Thread loop("netevent-loop", [this] { net_event_->Start(); });
  chain_m_->StartChains();
  // Blocks until the message loop returns, which keeps Run from ending while the engine is in use.
  loop.Join();
  return Status::OK();
}

// The body runs once, so the destructor can call it again after an explicit Exit; a concurrent
// second caller waits until the first is done. The async worker stops first, then the network, the
// chains and last the message loop, which releases Run. chain_m_ needs no check after eng_ctx_,
// because Init creates it right after the context.
void EngineImpl::Exit() {
  std::call_once(exit_once_, [this] {
    if (async_worker_) async_worker_->Stop();
    async_start_.Join();
    if (!eng_ctx_) return;
    // Peers' calls end before the chains they read close.
    eng_ctx_->net->Stop();
    chain_m_->StopChains();
    if (net_event_) net_event_->Stop();
  });
}

// Whatever error the manager gives is replaced by kErrChainNotExist, as is a call before Init, so
// callers have a single value to compare with.
Result<std::shared_ptr<common::Chain>> EngineImpl::Get(std::string_view name) {
  if (!chain_m_) return Status(common::kErrChainNotExist);
  auto c = chain_m_->Get(name);
  if (!c.ok()) return Status(common::kErrChainNotExist);
  return *c;
}

std::vector<std::string> EngineImpl::GetChains() {
  return chain_m_ ? chain_m_->GetChains() : std::vector<std::string>();
}

// Before Init has created the manager this is a parameter error; afterwards the manager's own
// status is passed on unchanged.
Status EngineImpl::LoadChain(std::string_view name) {
  if (!chain_m_) return Status(common::kErrParameter);
  return chain_m_->LoadChain(name);
}

Status EngineImpl::Stop(std::string_view name) {
  if (!chain_m_) return Status(common::kErrParameter);
  return chain_m_->Stop(name);
}

}  // namespace qchain::qovaros
