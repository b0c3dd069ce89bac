/*
 * Builds one chain from its directory name, serves transactions and contract dry runs on it, and
 * keeps the engine's set of running chains. Loading fills a single ChainCtx component by
 * component, and the miner and the calls then work from that shared context. SubmitTx, Repost and
 * PreExec enter a gate through Use; Stop ends the miner, closes the gate, and only then closes the
 * databases. The manager's map is guarded by one lock and the threads of chains loaded at run time
 * by another; stopping and joining happen with neither held.
 */
#include "kernel/engines/qovaros/chain.h"

#include <chrono>
#include <thread>

#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/verify/canonical.h"
#include "bcs/ledger/qledger/state/verify/errors.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "kernel/consensus/consensus.h"
#include "kernel/contract/proposal/managers.h"
#include "kernel/engines/qovaros/agent/agent.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/miner/sync.h"
#include "kernel/engines/qovaros/parachain/parachain.h"
#include "kernel/engines/qovaros/qtoken/qtoken.h"
#include "kernel/network/network.h"
#include "kernel/network/p2p/message.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"

namespace qchain::qovaros {
namespace {

// The name of a chain's miner loop.
std::string ThreadName(std::string_view chain) { return "chain-" + std::string(chain); }

// The manager's own text for a name it does not hold.
Status ChainNotLoaded() {
  return Status::Coded(common::kErrChainNotExist, "target chainName doesn't exist");
}

// One budget for the whole call: PreExec sets the deadline once, before its loop, so if the first
// request takes 4 s, those after it share the remaining 1 s.
constexpr std::chrono::seconds kPreExecTimeLimit{5};

using common::More;

// Admitted ids are remembered for two minutes, and at most about 128k of them (some 20 MB):
// all two minutes' worth up to about 1,000 admissions a second, the latest 128k above that. A
// duplicate the cache has let go of is still refused by the state's and the ledger's checks.
constexpr auto kTxIdExpiry = std::chrono::seconds(120);
// 2^17 is 131,072 ids; over the 120 s of the expiry that is room for about 1,092 new ids a second
// before the capacity, not the age, decides what goes.
constexpr size_t kTxIdCapacity = size_t{1} << 17;

std::string Hex(const std::string& s) { return utils::HexEncode(s); }

}  // namespace

// ---- loading

Result<std::shared_ptr<ChainImpl>> LoadChain(common::EngineCtx* eng_ctx, std::string_view name) {
  // Builds the chain in a fixed order: context and agent, the components, then the miner, which is
  // made from the filled context. The chain is returned loaded but not running; its miner loop
  // begins with Start.
  if (eng_ctx == nullptr || name.empty()) return Status(common::kErrParameter);
  // The name becomes a directory below the chain directory: one plain component only.
  if (!ledger::CheckChainName(name).ok()) {
    return More(common::kErrParameter, "invalid chain name:" + std::string(name));
  }
  auto log = logs::NewLogger("", std::string(name));
  if (!log.ok()) return Status(common::kErrNewLogFailed);

  std::shared_ptr<ChainImpl> chain(new ChainImpl());
  chain->ctx_ = std::make_unique<common::ChainCtx>(nullptr, *log, timer::NewQTimer());
  chain->ctx_->eng_ctx = eng_ctx;
  chain->ctx_->bc_name = std::string(name);
  chain->log_ = *log;
  // Must be in place before InitChainCtx, which creates nearly every component through this agent.
  // The agent gets a plain pointer to the chain that owns it.
  chain->rely_agent_ = std::make_shared<agent::ChainRelyAgentImpl>(chain.get());

  Status st = chain->InitChainCtx();
  if (!st.ok()) {
    chain->log_->Error("init chain ctx failed", "bcName", std::string(name), "err", st.message());
    // Stop would do nothing here, because it returns early while there is no miner. Whatever
    // databases were opened before the failing step are therefore closed directly.
    chain->Close();
    return More(common::kErrNewChainCtxFailed, "err:" + st.message());
  }
  chain->miner_ = std::make_unique<miner::Miner>(miner::MinerViewOf(*chain->ctx_));
  // Transactions of blocks a fork cuts off come back through the chain's admission door; the
  // chain owns the miner that owns the synchroniser, so the pointer outlives every call.
  ChainImpl* self = chain.get();
  // Set in a second step because the synchroniser takes the stop token of the miner it is handed
  // to.
  chain->miner_->SetSynchroniser(std::make_shared<miner::BlockSync>(
      miner::MinerViewOf(*chain->ctx_), chain->miner_->StopToken(), logvane::SystemClock(),
      [self](const qcontext::QContext& c, std::shared_ptr<qldgpb::Transaction> tx) {
        // The kRepost origin leads to Repost, which does not consult the id cache. Through
        // SubmitTx, a transaction still remembered from its first admission would be refused as a
        // duplicate.
        return self->Admit(&c, std::move(tx), common::TxOrigin::kRepost);
      }));
  chain->tx_id_cache_ = std::make_unique<common::ExpiryCache>(kTxIdExpiry, kTxIdCapacity);
  auto& calls = metrics::CallMethodCounter();
  // The labelled counters are looked up once per chain, so SubmitTx only has to pick a pointer and
  // increment.
  chain->submit_ok_ = &calls.WithLabelValues({name, "SubmitTx", "OK"});
  chain->submit_verify_failed_ = &calls.WithLabelValues({name, "SubmitTx", "VerifyTxFailed"});
  chain->submit_failed_ = &calls.WithLabelValues({name, "SubmitTx", "SubmitTxFailed"});
  return chain;
}

// Creates the components in dependency order and stores each in the context before the next is
// made: the ledger names the crypto type, the state needs ledger and crypto, and the contract
// manager needs a state reader. An error leaves the context partly filled, and LoadChain then
// closes what was opened.
Status ChainImpl::InitChainCtx() {
  common::ChainCtx& c = *ctx_;
  const std::string& bc = c.bc_name;
  // Logs the cause but returns only the fixed text, so the detail is found in the chain's log.
  // Ledger and token failures bypass this helper and return their own status unchanged.
  auto fail = [&](const char* text, const Status& st, const char* err_key = "err") {
    log_->Error(text, "bcName", bc, err_key, st.message());
    return Status::Error(text);
  };

  auto led = rely_agent_->CreateLedger();
  if (!led.ok()) {
    log_->Error("open ledger failed", "bcName", bc, "err", led.status().message());
    return led.status();
  }
  c.ledger = *led;
  log_->Trace("open ledger succ", "bcName", bc);

  // The crypto type comes from the genesis block, not from the node's configuration, which is why
  // the ledger has to be open first.
  const std::string kind = c.ledger->GetGenesisBlock()->GetConfig().GetCryptoType();
  auto crypt = rely_agent_->CreateCrypto(kind);
  if (!crypt.ok()) return fail("create crypto client failed", crypt.status(), "error");
  c.crypto = *crypt;
  log_->Trace("create crypto client succ", "bcName", bc, "cryptoType", kind);

  auto st = rely_agent_->CreateState(c.ledger.get(), c.crypto);
  if (!st.ok()) return fail("open state failed", st.status());
  c.chain_state = *st;
  // A borrowed pointer into chain_state, valid only as long as the context keeps that object.
  c.state = &c.chain_state->state();
  if (c.eng_ctx != nullptr && c.eng_ctx->events) {
    // Reports each new tip the state announces to the engine's events under this chain's name. The
    // listener holds its own copies of the name and the events handle, so it does not refer back
    // to this function's locals.
    c.state->SetTipListener([events = c.eng_ctx->events, bc](std::string_view id, int64_t h) {
      events->Connected(bc, id, h);
    });
  }
  log_->Trace("open state succ", "bcName", bc);

  const qconfig::EnvConf& env = *c.eng_ctx->env_cfg;
  const std::string key_path = env.GenDataAbsPath(env.key_dir);
  // The node's address is loaded with this chain's crypto client, so this step has to follow the
  // creation of that client.
  auto addr = qaddress::LoadAddrInfo(key_path, *c.crypto);
  if (!addr.ok()) {
    log_->Error("load node addr info error", "bcName", bc, "keyPath", key_path, "err",
                addr.status().message());
    return Status::Error("load node addr info error");
  }
  c.address = std::make_shared<const qaddress::Address>(std::move(addr).value());
  log_->Trace("load node addr info succ", "bcName", bc, "address", c.address->address);

  auto cm = rely_agent_->CreateContract(c.state->CreateQMReader());
  if (!cm.ok()) return fail("create contract manager error", cm.status());
  c.contract = *cm;
  // The state and the contract manager need each other: the manager is created with a reader of
  // the state, so the state can only be given its runner afterwards. The ACL, govern token,
  // proposal and timer task managers are handed to the state in the same way, each once it exists.
  c.state->SetContractMG(agent::NewContractRunner(c.contract.get()));
  log_->Trace("create contract manager succ", "bcName", bc);

  auto acl = rely_agent_->CreateAcl();
  if (!acl.ok()) return fail("create acl error", acl.status());
  c.acl = *acl;
  c.state->SetAclMG(c.acl.get());
  log_->Trace("create acl succ", "bcName", bc);

  auto cons = rely_agent_->CreateConsensus();
  if (!cons.ok()) return fail("create consensus error", cons.status());
  c.consensus = *cons;
  log_->Trace("create consensus succ", "bcName", bc);

  auto gov = rely_agent_->CreateGovernToken();
  if (!gov.ok()) return fail("create govern token error", gov.status());
  c.govern_token = *gov;
  c.state->SetGovernTokenMG(c.govern_token);
  log_->Trace("create govern token succ", "bcName", bc);

  auto prop = rely_agent_->CreateProposal();
  if (!prop.ok()) return fail("create proposal error", prop.status());
  c.proposal = *prop;
  c.state->SetProposalMG(c.proposal);
  log_->Trace("create proposal succ", "bcName", bc);

  auto tt = rely_agent_->CreateTimerTask();
  if (!tt.ok()) return fail("create timer_task error", tt.status());
  c.timer_task = *tt;
  c.state->SetTimerTaskMG(c.timer_task);
  log_->Trace("create timer_task succ", "bcName", bc);

  // The token contract comes last: it reads the genesis and registers in the contract manager.
  auto qt = rely_agent_->CreateQToken();
  if (!qt.ok()) {
    log_->Error("create qtoken error", "bcName", bc, "err", qt.status().message());
    return qt.status();
  }
  qtoken_ = *qt;
  log_->Trace("create qtoken succ", "bcName", bc);
  log_->Trace("create chain succ", "bcName", bc);
  return Status::OK();
}

// Builds the parachain context on top of this chain's own, so the chain must be loaded first. The
// manager is a local and is gone on return; what lasts is what its creation set up elsewhere.
Status ChainImpl::CreateParaChain() {
  auto ctx = parachain::NewParaChainCtx(ctx_->bc_name, ctx_.get());
  if (!ctx.ok()) return Status::Error("create parachain ctx failed.err:" + ctx.status().message());
  // The manager keeps nothing the chain needs: its methods and handlers hold their own state.
  auto mgr = parachain::NewParaChainManager(*ctx);
  if (!mgr.ok()) {
    return Status::Error("create parachain instance failed.err:" + mgr.status().message());
  }
  return Status::OK();
}

// Both members are checked for null because LoadChain also calls this after an initialisation that
// may have ended before either was opened. In Stop it runs after the gate has closed.
void ChainImpl::Close() {
  // The ledger's database first, then the state's; the components stay allocated for callers
  // that still hold the chain, and are refused from here on.
  if (ctx_->ledger) ctx_->ledger->Close();
  if (ctx_->chain_state) ctx_->chain_state->Close();
}

// Covers a chain that is dropped without an explicit Stop; after one, the stop_done_ flag makes
// this call return at once.
ChainImpl::~ChainImpl() { Stop(); }

// Returns the context without entering the gate, so holding this pointer does not delay Stop from
// closing the databases. Use is the call that does.
common::ChainCtx* ChainImpl::Context() { return ctx_.get(); }

// Entry is refused once Stop has closed the gate. The returned object carries the gate, and Stop
// waits for such uses to end before it closes the databases, so a caller must keep it for as long
// as it works with the context.
Result<common::ChainUse> ChainImpl::Use() {
  if (!gate_.Enter()) return Status(common::kErrChainNotExist);
  return common::ChainUse(&gate_, ctx_.get());
}

// Takes effect for components created from now on; those already in the context are not rebuilt.
Status ChainImpl::SetRelyAgent(std::shared_ptr<common::ChainRelyAgent> agent) {
  if (!agent) return Status(common::kErrParameter);
  rely_agent_ = std::move(agent);
  return Status::OK();
}

// Runs the miner on the caller's thread, which is why the manager gives each chain it starts a
// thread of its own. Without a miner it returns at once.
void ChainImpl::Start() {
  if (miner_) miner_->Start();
}

void ChainImpl::Stop() {
  // The lock is held to the end, so a second caller waits until the databases are closed and then
  // leaves through stop_done_. Without a miner there is nothing to end: LoadChain has closed a
  // chain that failed to initialise.
  utils::MutexLock l(&stop_mu_);
  if (stop_done_ || !miner_) return;
  // Waits on heights and peers end first; then the miner, the last writer; then the calls
  // in progress; only then do the databases close.
  stop_.request_stop();
  if (ctx_->consensus) ctx_->consensus->Stop();
  miner_->Stop();
  (void)gate_.Close();
  Close();
  stop_done_ = true;
}

Status ChainImpl::ProcBlock(const qcontext::QContext* ctx, const qldgpb::InternalBlock* block) {
  if (block == nullptr || ctx == nullptr || !ctx->GetLog() || block->blockid().empty()) {
    return Status(common::kErrParameter);
  }
  ctx->GetLog()->Info("process block succ", "height", block->height(), "blockid",
                      Hex(block->blockid()));
  return Status::OK();
}

// ---- admission

Status ChainImpl::SubmitTx(const qcontext::QContext* ctx, std::shared_ptr<qldgpb::Transaction> tx) {
  // Checks run from cheap to costly: arguments, the id cache, the recomputed id and signature
  // forms, a lookup in state and ledger, full verification, and last DoTx, which applies the
  // transaction to the state. Refusals before the lookup are not counted in the metrics.
  if (!tx || ctx == nullptr || !ctx->GetLog() || tx->txid().empty()) {
    return Status(common::kErrParameter);
  }
  QC_ASSIGN_OR_RETURN(common::ChainUse use, Use());
  auto log = ctx->GetLog();
  // A transaction without inputs pays nothing, so it is accepted only on a chain whose ledger is
  // set to charge no fee.
  if (tx->tx_inputs_size() == 0 && !ctx_->ledger->GetNoFee()) {
    log->Warn("PostTx TxInputs can not be null while need utxo");
    return Status(common::kErrTxNotEnough);
  }
  const std::string& id = tx->txid();
  if (tx_id_cache_->Contains(id)) return Status(common::kErrTxAlreadyExist);
  // Only an id that belongs to this content is remembered: a forgery carrying someone else's
  // id must not shut the genuine transaction out for the cache's lifetime.
  // The id and the signing digest are made once, here, and handed to the verification.
  auto made = txhash::MakeTransactionIDAndDigest(*tx);
  if (!made.ok() || made->id != id) {
    log->Error("verify tx error", "txid", Hex(id), "err", "txid not match");
    return More(common::kErrTxVerifyFailed, "err:" + std::string(state::kErrTxidVerify.text));
  }
  // Another form of the same signatures would be the same transaction under another id.
  if (Status canon = state::CheckCanonicalForms(*tx); !canon.ok()) {
    log->Error("verify tx error", "txid", Hex(id), "err", canon.message());
    return More(common::kErrTxVerifyFailed, "err:" + canon.message());
  }
  // Remembered before the verification, not after it, so a copy that arrives while this one is
  // still being verified is turned away by the cache check above.
  tx_id_cache_->Add(id);

  prometheus::Counter* code = submit_ok_;
  // Reads the pointer when called, so a failure path first points code at its own counter and then
  // counts. The duplicate found just below leaves it unchanged and is counted under OK.
  auto count = [&] { code->Increment(); };
  // A transaction the state holds unconfirmed or the ledger holds is known; the ledger's id
  // filter answers most misses without a read, and the unconfirmed table is asked for
  // presence alone.
  auto known = [&](Result<bool> r) { return r.ok() && *r; };
  // A lookup that fails counts as not known, so a read error does not refuse the transaction here;
  // it goes on to VerifyTx.
  if (known(ctx_->state->HasUnconfirmedTx(id)) || known(ctx_->ledger->HasTransaction(id))) {
    log->Error("tx already exist", "txid", Hex(id));
    count();
    return Status(common::kErrTxAlreadyExist);
  }
  auto [valid, verr] = ctx_->state->VerifyTx(*tx, &*made);
  if (!verr.ok() || !valid) {
    log->Error("verify tx error", "txid", Hex(id), "err", verr.message());
    code = submit_verify_failed_;
    count();
    return More(common::kErrTxVerifyFailed, "err:" + verr.message());
  }
  Status st = ctx_->state->DoTx(tx);
  if (!st.ok()) {
    log->Error("submit tx error", "txid", Hex(id), "err", st.message());
    // What the state refuses may pass later (its inputs not in yet, a held lock, a full
    // pool): the id is forgotten so a resend is judged again. A verification refusal stays
    // remembered: a resend would fail the same way.
    tx_id_cache_->Delete(id);
    code = submit_failed_;
    count();
    return More(common::kErrSubmitTxFailed, "err:" + st.message());
  }
  count();
  return Status::OK();
}

Status ChainImpl::Repost(const qcontext::QContext* ctx,
                         const std::shared_ptr<qldgpb::Transaction>& tx) {
  // Differs from SubmitTx in what makes a duplicate: only an id on the ledger's trunk is refused,
  // while one that the cache remembers is judged again. The id enters the cache only after DoTx
  // has accepted the transaction, so a failed repost adds nothing to it.
  if (!tx || ctx == nullptr || tx->txid().empty()) return Status(common::kErrParameter);
  QC_ASSIGN_OR_RETURN(common::ChainUse use, Use());
  const std::string& id = tx->txid();
  if (ctx_->ledger->IsTxInTrunk(id)) return Status(common::kErrTxAlreadyExist);
  auto [valid, verr] = ctx_->state->VerifyTx(*tx);
  if (!verr.ok() || !valid) return More(common::kErrTxVerifyFailed, "err:" + verr.message());
  Status st = ctx_->state->DoTx(tx);
  if (!st.ok()) return More(common::kErrSubmitTxFailed, "err:" + st.message());
  tx_id_cache_->Add(id);
  return Status::OK();
}

Status ChainImpl::Admit(const qcontext::QContext* ctx, std::shared_ptr<qldgpb::Transaction> tx,
                        common::TxOrigin origin) {
  // The events hear only of accepted transactions, since a refusal returns here. The gate entered
  // by Repost or SubmitTx has been left by the time they are told, so Stop does not wait for that
  // notification.
  QC_RETURN_IF_ERROR(origin == common::TxOrigin::kRepost ? Repost(ctx, tx) : SubmitTx(ctx, tx));
  if (ctx_->eng_ctx != nullptr && ctx_->eng_ctx->events) {
    ctx_->eng_ctx->events->Admitted(*ctx, ctx_->bc_name, tx, origin);
  }
  return Status::OK();
}

// ---- pre-execution

Result<protos::InvokeResponse> ChainImpl::PreExec(const qcontext::QContext* ctx,
                                                  const std::vector<protos::InvokeRequest>& reqs,
                                                  const std::string& initiator,
                                                  const std::vector<std::string>& auth_requires) {
  // Runs the requests in a sandbox and returns what they read and wrote, with the gas used, as
  // material for a transaction; it does not call DoTx. Apart from the cases noted in the loop, the
  // first failing request ends the whole call with an error.
  if (ctx == nullptr || !ctx->GetLog()) return Status(common::kErrParameter);
  QC_ASSIGN_OR_RETURN(common::ChainUse use, Use());
  auto log = ctx->GetLog();
  state::State& st = *ctx_->state;

  auto reserved = st.reserved().GetReservedContractRequests(reqs, true);
  if (!reserved.ok()) {
    log_->Error("PreExec get reserved contract request error", "error",
                reserved.status().message());
    return More(common::kErrParameter, reserved.status().message());
  }
  google::protobuf::RepeatedPtrField<protos::InvokeRequest> client(reqs.begin(), reqs.end());
  auto transfer = txgen::ParseContractTransferRequest(client);
  if (!transfer.ok()) return More(common::kErrParameter, transfer.status().message());

  const size_t n_reserved = reserved->size();
  std::vector<const protos::InvokeRequest*> list;
  list.reserve(n_reserved + reqs.size());
  // Reserved requests go first, and the position alone tells the two kinds apart: with one
  // reserved and two client requests, index 0 is reserved and 1 and 2 are the client's. The list
  // holds pointers, so reserved and reqs must stay unchanged until the loop ends.
  for (const auto& r : *reserved) list.push_back(&r);
  for (const auto& r : reqs) list.push_back(&r);
  protos::InvokeResponse out;
  if (list.empty()) return out;

  // One sandbox serves the whole list, so the sets collected at the end cover the requests
  // together, not one by one.
  auto sandbox = ctx_->contract->NewStateSandbox({st.CreateQMReader(), st.CreateUtxoReader()});
  if (!sandbox.ok()) {
    log_->Error("PreExec new state sandbox error", "error", sandbox.status().message());
    return Status(common::kErrContractNewSandboxFailed);
  }
  contract::ContextConfig cfg;
  cfg.state = sandbox->get();
  cfg.initiator = initiator;
  cfg.auth_require = auth_requires;
  // Limits carried by a request are not applied here. It runs under kMaxLimits, and the usage
  // measured replaces those limits in the reply.
  cfg.resource_limits = contract::kMaxLimits;
  cfg.chain_name = ctx_->bc_name;
  // However much gas it may burn, a pre-execution holds a serving thread for a bounded time.
  cfg.deadline = std::chrono::steady_clock::now() + kPreExecTimeLimit;

  const protos::GasPrice price = st.GetMeta().gasprice();
  const std::string transfer_amount = transfer->amount.ToDecimal();
  int64_t gas_used = 0;

  for (size_t i = 0; i < list.size(); ++i) {
    const protos::InvokeRequest& req = *list[i];
    const bool is_reserved = i < n_reserved;
    // Such a request is skipped with a warning and leaves no entry in the reply, so positions in
    // the reply can differ from those in reqs.
    if (req.module_name().empty() && req.contract_name().empty() && req.method_name().empty()) {
      log->Warn("PreExec req empty", "req", req.ShortDebugString());
      continue;
    }
    std::string module = req.module_name();
    // A request may leave out the module; it is then taken from the type recorded in the
    // contract's description, and a failed lookup ends the call.
    if (module.empty()) {
      auto desc = st.GetContractDesc(req.contract_name());
      if (!desc.ok()) return desc.status();
      module = desc->contract_type();
    }
    const auto start = std::chrono::steady_clock::now();
    cfg.module = module;
    cfg.contract_name = req.contract_name();
    // Only requests to the contract named by the parsed transfer see its amount; for the others
    // the field is reset, because cfg is reused from one round to the next.
    cfg.transfer_amount =
        req.contract_name() == transfer->contract_name ? transfer_amount : std::string();
    auto cctx = ctx_->contract->NewContext(cfg);
    if (!cctx.ok()) {
      log->Error("PreExec NewContext error", "error", cctx.status().message(), "contractName",
                 req.contract_name());
      // A reserved contract that is not found does not fail the call. The request is still listed,
      // but without a response, so the reply can hold more requests than responses.
      if (is_reserved && cctx.status().Is(ErrorCategory::kNotFound)) {
        *out.add_requests() = req;
        continue;
      }
      return More(common::kErrContractNewCtxFailed, cctx.status().message());
    }
    contract::Args args(req.args().begin(), req.args().end());
    auto resp = (*cctx)->Invoke(req.method_name(), args);
    auto counted = [&](const char* code) {
      metrics::ContractInvokeCounter()
          .WithLabelValues(
              {ctx_->bc_name, req.module_name(), req.contract_name(), req.method_name(), code})
          .Increment();
    };
    // From here on the context is released by hand on each way out of the round, so a new early
    // return has to release it too.
    if (!resp.ok()) {
      (void)(*cctx)->Release();
      log->Error("PreExec Invoke error", "error", resp.status().message(), "contractName",
                 req.contract_name());
      counted("InvokeError");
      return More(common::kErrContractInvokeFailed, resp.status().message());
    }
    // A status of 400 or more is fatal only for a reserved request. If a client's contract answers
    // 500, the loop goes on, the reply carries that status and message, and the metric counts the
    // invocation as OK.
    if (is_reserved && resp->status >= 400) {
      (void)(*cctx)->Release();
      log->Error("PreExec Invoke error", "status", resp->status, "contractName",
                 req.contract_name());
      counted("InvokeError");
      return More(common::kErrContractInvokeFailed, resp->message);
    }
    counted("OK");
    const contract::Limits used = (*cctx)->ResourceUsed();
    if (!is_reserved) {
      auto gas = used.TotalGas(&price);
      // Only client requests add to the gas: a reserved one using 50 and two client ones using 300
      // and 200 give 500. A sum that does not fit in 64 bits ends the call instead of wrapping.
      if (!gas.ok() || __builtin_add_overflow(gas_used, *gas, &gas_used)) {
        (void)(*cctx)->Release();
        return More(common::kErrContractInvokeFailed, "gas overflow");
      }
    }
    protos::InvokeRequest* done = out.add_requests();
    *done = req;
    // The echoed request swaps its limits for the resources it really used, so the caller can put
    // it into a transaction with limits that match this run.
    done->clear_resource_limits();
    for (const auto& l : contract::ToPbLimits(used)) *done->add_resource_limits() = l;
    protos::ContractResponse* cr = out.add_responses();
    cr->set_status(static_cast<int32_t>(resp->status));
    cr->set_message(resp->message);
    cr->set_body(resp->body);
    out.add_response(resp->body);
    (void)(*cctx)->Release();
    metrics::ContractInvokeHistogram()
        .WithLabelValues({ctx_->bc_name, req.module_name(), req.contract_name(), req.method_name()})
        .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  }

  // The sets are read only after the last request has run and Flush has succeeded; an error here
  // discards the whole result.
  QC_RETURN_IF_ERROR((*sandbox)->Flush());
  contract::RWSet rw = (*sandbox)->GetRWSet();
  for (auto& in : state::GetTxInputs(rw.rset)) *out.add_inputs() = std::move(in);
  for (auto& o : state::GetTxOutputs(rw.wset)) *out.add_outputs() = std::move(o);
  contract::UTXORWSet utxo = (*sandbox)->GetUTXORWSet();
  for (auto& in : utxo.rset) *out.add_utxoinputs() = std::move(in);
  for (auto& o : utxo.wset) *out.add_utxooutputs() = std::move(o);
  out.set_gas_used(gas_used);
  return out;
}

// ---- the chain manager

ChainManagerImpl::~ChainManagerImpl() {
  // The chains are stopped before the joins, because a miner thread ends only once its chain is
  // told to stop. The threads are swapped out so that no lock is held while joining.
  for (auto& [name, chain] : Snapshot()) chain->Stop();
  std::map<const ChainImpl*, workpool::Thread> threads;
  {
    utils::MutexLock l(&threads_mu_);
    threads.swap(loaded_);
  }
  for (auto& [chain, t] : threads) t.Join();
}

// Call it after the chain's Stop, or the join waits for a miner that is still running. Only chains
// loaded through LoadChain have an entry; for one run by StartChains it returns at once. The
// thread is moved out under the lock and joined outside it, so other loads and stops are not held
// up.
void ChainManagerImpl::JoinLoaded(const ChainImpl* chain) {
  workpool::Thread t;
  {
    utils::MutexLock l(&threads_mu_);
    auto it = loaded_.find(chain);
    if (it == loaded_.end()) return;
    t = std::move(it->second);
    loaded_.erase(it);
  }
  t.Join();
}

// The caller shares ownership, so the chain stays allocated even if it is stopped meanwhile; its
// Use then fails with kErrChainNotExist.
Result<std::shared_ptr<common::Chain>> ChainManagerImpl::Get(std::string_view name) {
  utils::ReaderLock l(&mu_);
  auto it = chains_.find(name);
  if (it == chains_.end()) return ChainNotLoaded();
  return std::shared_ptr<common::Chain>(it->second);
}

std::vector<std::string> ChainManagerImpl::GetChains() {
  utils::ReaderLock l(&mu_);
  std::vector<std::string> names;
  for (const auto& [name, chain] : chains_) names.push_back(name);
  return names;
}

// Replaces a chain already held under the name and starts nothing: a chain added here runs when
// StartChains picks it up.
void ChainManagerImpl::Put(std::string_view name, std::shared_ptr<ChainImpl> chain) {
  utils::WriterLock l(&mu_);
  chains_[std::string(name)] = std::move(chain);
}

// A copy that shares ownership, so callers can start or stop chains, which may take long, without
// holding mu_, and a chain removed meanwhile stays alive for them.
std::vector<std::pair<std::string, std::shared_ptr<ChainImpl>>> ChainManagerImpl::Snapshot() {
  utils::ReaderLock l(&mu_);
  return {chains_.begin(), chains_.end()};
}

Status ChainManagerImpl::Stop(std::string_view name) {
  std::shared_ptr<ChainImpl> chain;
  {
    utils::WriterLock l(&mu_);
    auto it = chains_.find(name);
    if (it == chains_.end()) return ChainNotLoaded();
    // Taken out of the map first, so Get no longer finds the chain while it shuts down. The local
    // pointer keeps it alive for the stop and for JoinLoaded, which looks the thread up by
    // address.
    chain = std::move(it->second);
    chains_.erase(it);
  }
  chain->Stop();
  JoinLoaded(chain.get());
  return Status::OK();
}

Status ChainManagerImpl::LoadChain(std::string_view name) {
  {
    // A chain already running keeps running: loading it again would open its databases twice.
    utils::ReaderLock l(&mu_);
    if (chains_.count(name) != 0) return Status(common::kErrChainExist);
  }
  // Loading opens databases and runs without mu_, so that Get on other chains is not blocked
  // meanwhile. The cause of a failure goes to the log; the caller sees only kErrLoadChain.
  auto chain = qovaros::LoadChain(eng_ctx_, name);
  if (!chain.ok()) {
    log_->Error("load chain failed", "error", chain.status().message(), "chain_name",
                std::string(name));
    return Status(kErrLoadChain);
  }
  {
    utils::WriterLock l(&mu_);
    // Checked again because the name may have been taken while the lock was free. The chain just
    // built is then stopped to close its databases, after the lock is released, since Stop can
    // wait.
    if (chains_.count(name) != 0) {
      l.Unlock();
      (*chain)->Stop();
      return Status(common::kErrChainExist);
    }
    chains_[std::string(name)] = *chain;
  }
  utils::MutexLock l(&threads_mu_);
  // The thread holds its own reference, so the chain outlives its miner loop even after leaving
  // the map. The entry stays until JoinLoaded or the destructor takes it out to join it.
  loaded_.emplace((*chain).get(), workpool::Thread(ThreadName(name), [c = *chain] { c->Start(); }));
  return Status::OK();
}

// Blocks until the miner loop of each chain in the snapshot has ended. Chains loaded later are not
// part of it; LoadChain gives them their own threads.
void ChainManagerImpl::StartChains() {
  std::vector<workpool::Thread> threads;
  for (auto& [name, chain] : Snapshot()) {
    log_->Trace("start chain " + name);
    threads.emplace_back(ThreadName(name), [this, name = name, chain = chain] {
      log_->Trace("run chain " + name);
      chain->Start();
      log_->Trace("chain " + name + " exit");
    });
  }
  for (auto& t : threads) t.Join();
}

// Stops the chains one after another and, unlike Stop by name, leaves them in the map: Get still
// finds them, but their Use is refused. Repeating it is harmless, as a stopped chain returns at
// once.
void ChainManagerImpl::StopChains() {
  for (auto& [name, chain] : Snapshot()) {
    log_->Trace("stop chain " + name);
    chain->Stop();
    JoinLoaded(chain.get());
    log_->Trace("chain " + name + " closed");
  }
}

}  // namespace qchain::qovaros
