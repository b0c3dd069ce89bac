/*
 * Connects a chain's components with the chain context in both directions. The factories read the
 * context, wrap it in a small adapter for the interface a component expects, and build the
 * component. When that component later calls its adapter, the call goes through LedgerAgent or
 * ChainCoreAgent to the ledger, state or ACL manager the context holds at that moment. Other
 * parts, such as the contract manager, the crypto client and the network, are handed over as they
 * are when the factory runs, so the context must hold them before a component that takes them is
 * created.
 */
#include "kernel/engines/qovaros/agent/agent.h"

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/state_ctx.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/runner/runner.h"
#include "kernel/engines/qovaros/qtoken/qtoken.h"
#include "kernel/permission/acl/manager.h"
#include "lib/crypto/client/registry.h"
#include "lib/json/json.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"

namespace qchain::qovaros::agent {
namespace {

// Only the message of st goes into the new error, so a caller cannot match the inner error's code
// afterwards. With the text "open ledger failed.err:" and the message "no meta" the result reads
// "open ledger failed.err:no meta".
Status Wrap(const char* text, const Status& st) { return Status::Error(text + st.message()); }

std::shared_ptr<state::BlockHandle> Handle(const ledger::BlockPtr& b) {
  // Reads go to the ledger's cached block in place; a write goes to a copy of the handle's own.
  return state::NewSharedBlockAgent(b);
}

// A block as contracts see it.
class ContractBlock : public contract::BlockHandle {
 public:
  explicit ContractBlock(ledger::BlockPtr b) : b_(std::move(b)) {}
  // Ids, hashes, the signature and the key are returned just as the block stores them, without the
  // hexadecimal encoding that ChainCoreAgent::QueryTransaction applies.
  std::string GetBlockid() const override { return b_->blockid(); }
  std::string GetPreHash() const override { return b_->pre_hash(); }
  std::string GetProposer() const override { return b_->proposer(); }
  std::string GetSign() const override { return b_->sign(); }
  std::string GetPublicKey() const override { return b_->pubkey(); }
  int64_t GetHeight() const override { return b_->height(); }
  int64_t GetTimestamp() const override { return b_->timestamp(); }
  std::vector<std::string> GetTxIDs() const override {
    // The ids keep the order of the transactions in the block; a block with no transactions gives
    // an empty list.
    std::vector<std::string> ids;
    ids.reserve(b_->transactions_size());
    for (const auto& tx : b_->transactions()) ids.push_back(tx.txid());
    return ids;
  }
  bool GetInTrunk() const override { return b_->in_trunk(); }
  std::string GetNextHash() const override { return b_->next_hash(); }

 private:
  ledger::BlockPtr b_;
};

// Each method forwards to a LedgerAgent and hands its blocks on as consensus::BlockInterface. The
// two tip queries that return a plain pointer pass on a null when the tip cannot be read, so
// consensus has to test for it.
class ConsensusRely : public consensus::LedgerRely {
 public:
  explicit ConsensusRely(AgentView chain) : a_(chain) {}
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view blockid) override {
    return a_.CreateSnapshot(blockid);
  }
  Result<std::string> GetConsensusConf() override { return a_.GetConsensusConf(); }
  std::shared_ptr<consensus::BlockInterface> GetTipBlock() override { return a_.GetTipBlock(); }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return a_.GetTipSnapshot();
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return a_.GetTipQMSnapshotReader();
  }
  Result<std::shared_ptr<consensus::BlockInterface>> QueryBlockHeader(
      std::string_view blockid) override {
    return a_.QueryBlockHeader(blockid);
  }
  Result<std::shared_ptr<consensus::BlockInterface>> QueryBlockHeaderByHeight(
      int64_t height) override {
    return a_.QueryBlockHeaderByHeight(height);
  }
  std::shared_ptr<consensus::BlockInterface> QueryTipBlockHeader() override {
    return a_.QueryTipBlockHeader();
  }

 private:
  LedgerAgent a_;
};

// Narrows the state's snapshot reader to the one Get that the ACL interface asks for. It shares
// ownership of the reader, so the reader lives at least as long as this object.
class AclSnapshot : public acl::SnapshotReader {
 public:
  explicit AclSnapshot(std::shared_ptr<ledger::QMSnapshotReader> r) : r_(std::move(r)) {}
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    return r_->Get(bucket, key);
  }

 private:
  std::shared_ptr<ledger::QMSnapshotReader> r_;
};

class AclRely : public acl::LedgerRely {
 public:
  explicit AclRely(AgentView chain) : a_(chain) {}
  Result<int64_t> GetNewAccountGas() override { return a_.GetNewAccountGas(); }
  Result<std::shared_ptr<acl::SnapshotReader>> GetTipQMSnapshotReader() override {
    QC_ASSIGN_OR_RETURN(auto r, a_.GetTipQMSnapshotReader());
    // The pointer is converted to the interface type by hand so that the Result is built from
    // exactly the type it declares; a failed tip read has already returned above.
    return std::shared_ptr<acl::SnapshotReader>(std::make_shared<AclSnapshot>(std::move(r)));
  }

 private:
  LedgerAgent a_;
};

// Serves three components: the governance token, proposal and timer task managers each get an
// instance of their own from NewGovernLedgerRely. The gas for a governance operation is the same
// genesis number as for a new account.
class GovernRely : public proposal::LedgerRely {
 public:
  explicit GovernRely(AgentView chain) : a_(chain) {}
  std::vector<proposal::Predistribution> GetGenesisPreDistribution() override {
    return a_.GetGenesisPreDistribution();
  }
  int64_t GetNewGovGas() override { return a_.GetNewGovGas(); }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return a_.GetTipQMSnapshotReader();
  }

 private:
  LedgerAgent a_;
};

// The chain's contract manager together with the core it calls back into.
class OwningManager : public contract::Manager {
 public:
  OwningManager(std::unique_ptr<contract::Manager> m, std::unique_ptr<ChainCoreAgent> core)
      : core_(std::move(core)), m_(std::move(m)) {}
  contract::KernRegistry& GetKernRegistry() override { return m_->GetKernRegistry(); }
  Result<std::unique_ptr<contract::Context>> NewContext(
      const contract::ContextConfig& cfg) override {
    return m_->NewContext(cfg);
  }
  Result<std::unique_ptr<contract::StateSandbox>> NewStateSandbox(
      const contract::SandboxConfig& cfg) override {
    return m_->NewStateSandbox(cfg);
  }

 private:
  std::unique_ptr<ChainCoreAgent> core_;  // declared first: the manager uses it until it goes
  std::unique_ptr<contract::Manager> m_;
};

// Each byte becomes two digits, leading zeros included: the bytes 0x01 0x20 become "0120", and an
// empty amount becomes an empty string.
std::string HexAmount(const std::string& bytes) { return utils::HexEncode(bytes); }

}  // namespace

// Takes the addresses of the context's fields, not their values. An adapter can therefore be made
// while a field is still empty, but the field must be set before the first call that reads it, and
// the context must outlive every adapter made from the view.
AgentView AgentViewOf(common::ChainCtx* ctx) { return {&ctx->ledger, &ctx->state, &ctx->acl}; }

// ---- LedgerAgent

int64_t LedgerAgent::GetNewAccountGas() {
  return chain_.Ledger().GetGenesisBlock()->GetConfig().GetNewAccountResourceAmount();
}

std::vector<proposal::Predistribution> LedgerAgent::GetGenesisPreDistribution() {
  std::vector<proposal::Predistribution> out;
  for (auto& p : chain_.Ledger().GetGenesisBlock()->GetConfig().GetPredistribution()) {
    // The strings are moved out of the list, so GetPredistribution must return a list of its own.
    // Were it to return a reference into the genesis configuration, a second call would find the
    // entries emptied.
    out.push_back({std::move(p.address), std::move(p.quota)});
  }
  return out;
}

// The order of the checks decides which error a bad genesis gives. A missing or non-object
// consensus section counts as an unset name; {"name":5} fails for the unset config, because the
// type of the name is tested last; {"name":5,"config":{}} fails for the name itself.
Result<std::string> LedgerAgent::GetConsensusConf() {
  const auto& gc = chain_.Ledger().GetGenesisBlock()->GetConfig().genesis_consensus;
  const json::Value* name = gc && gc->is_object() ? gc->Find("name") : nullptr;
  if (name == nullptr) return Status(kErrConsensusUnsetName);
  const json::Value* cfg = gc->Find("config");
  if (cfg == nullptr) return Status(kErrConsensusUnsetConfig);
  // A generic decoder holds the numbers as doubles and writes maps with sorted keys.
  json::WriteOptions opts;
  opts.numbers_as_double = true;
  json::Writer cw(opts);
  cw.Write(*cfg, json::Writer::kSortKeys);
  // The writer records a failure instead of returning it, so its status has to be read before the
  // text is taken.
  if (!cw.status().ok()) {
    return Status::Error("json marshal consensus config failed.error:" + cw.status().message());
  }
  if (!name->is_string()) return Status(kErrConsensusName);
  consensus::ConsensusConfig cc;
  cc.consensus_name = name->text();
  cc.config = cw.Take();
  return consensus::MarshalConsensusConfig(cc);
}

std::string LedgerAgent::GetCryptoType() {
  return chain_.Ledger().GetGenesisBlock()->GetConfig().GetCryptoType();
}

Result<std::shared_ptr<state::BlockHandle>> LedgerAgent::QueryBlock(std::string_view blockid) {
  QC_ASSIGN_OR_RETURN(auto b, chain_.Ledger().QueryBlock(blockid));
  return Handle(b);
}

Result<std::shared_ptr<state::BlockHandle>> LedgerAgent::QueryBlockByHeight(int64_t height) {
  QC_ASSIGN_OR_RETURN(auto b, chain_.Ledger().QueryBlockByHeight(height));
  return Handle(b);
}

Result<std::shared_ptr<state::BlockHandle>> LedgerAgent::QueryBlockHeader(
    std::string_view blockid) {
  QC_ASSIGN_OR_RETURN(auto b, chain_.Ledger().QueryBlockHeader(blockid));
  return Handle(b);
}

Result<std::shared_ptr<state::BlockHandle>> LedgerAgent::QueryBlockHeaderByHeight(int64_t height) {
  QC_ASSIGN_OR_RETURN(auto b, chain_.Ledger().QueryBlockHeaderByHeight(height));
  return Handle(b);
}

std::shared_ptr<state::BlockHandle> LedgerAgent::QueryTipBlockHeader() {
  // The tip id is read first and the block looked up second. If the chain grows in between, the
  // result is the block that was the tip at the first step. A failed lookup becomes null and its
  // error is dropped.
  auto b = QueryBlockHeader(chain_.Ledger().GetMeta()->tip_blockid());
  return b.ok() ? *b : nullptr;
}

Result<int64_t> LedgerAgent::QueryTipBlockHeight() {
  // Unlike QueryTipBlockHeader, this passes the lookup error on to the caller, so no height has to
  // stand for a failure.
  QC_ASSIGN_OR_RETURN(auto b, QueryBlockHeader(chain_.Ledger().GetMeta()->tip_blockid()));
  return b->GetHeight();
}

std::shared_ptr<state::BlockHandle> LedgerAgent::GetTipBlock() {
  // Fetches the block through QueryBlock, where QueryTipBlockHeader asks for the header alone;
  // both give null on failure.
  auto b = QueryBlock(chain_.Ledger().GetMeta()->tip_blockid());
  return b.ok() ? *b : nullptr;
}

Result<std::shared_ptr<ledger::QMSnapshotReader>> LedgerAgent::GetTipQMSnapshotReader() {
  return chain_.State().GetTipQMSnapshotReader();
}

Result<std::shared_ptr<ledger::QMReader>> LedgerAgent::CreateSnapshot(std::string_view blockid) {
  return chain_.State().CreateSnapshot(blockid);
}

Result<std::shared_ptr<ledger::QMReader>> LedgerAgent::GetTipSnapshot() {
  return chain_.State().GetTipSnapshot();
}

ledger::QMReader* LedgerAgent::CreateQMReader() { return chain_.State().CreateQMReader(); }

// The adapter holds pointers into ctx and does not keep it alive. The same goes for the two
// functions below.
std::shared_ptr<consensus::LedgerRely> NewConsensusLedgerRely(common::ChainCtx* ctx) {
  return std::make_shared<ConsensusRely>(AgentViewOf(ctx));
}
std::shared_ptr<acl::LedgerRely> NewAclLedgerRely(common::ChainCtx* ctx) {
  return std::make_shared<AclRely>(AgentViewOf(ctx));
}
std::shared_ptr<proposal::LedgerRely> NewGovernLedgerRely(common::ChainCtx* ctx) {
  return std::make_shared<GovernRely>(AgentViewOf(ctx));
}
// The manager is passed as a plain pointer, so whoever holds the runner must also see to it that
// the manager lives as long.
std::shared_ptr<state::ContractRunner> NewContractRunner(contract::Manager* m) {
  return std::make_shared<contract::ManagerRunner>(m);
}

// ---- ChainCoreAgent

Result<std::vector<std::string>> ChainCoreAgent::GetAccountAddresses(std::string_view account) {
  return chain_.Acl().GetAccountAddresses(account);
}

Result<std::shared_ptr<contract::BlockHandle>> ChainCoreAgent::QueryBlock(
    std::string_view blockid) {
  // Contracts get their blocks from the state, whereas LedgerAgent::QueryBlock asks the ledger
  // directly.
  QC_ASSIGN_OR_RETURN(auto b, chain_.State().QueryBlock(blockid));
  return std::shared_ptr<contract::BlockHandle>(std::make_shared<ContractBlock>(std::move(b)));
}

// Copies the transaction field by field into the contract-side message. The txid argument goes to
// the ledger unchanged, but the ids in the result are hexadecimal, so a returned id must be
// decoded before it is used for another query here. A field that is not copied below stays unset
// for contracts.
Result<contract::sdk::Transaction> ChainCoreAgent::QueryTransaction(std::string_view txid) {
  QC_ASSIGN_OR_RETURN(auto tx, chain_.Ledger().QueryTransaction(txid));
  contract::sdk::Transaction out;
  out.set_txid(utils::HexEncode(tx->txid()));
  out.set_blockid(utils::HexEncode(tx->blockid()));
  for (const auto& in : tx->tx_inputs()) {
    auto* i = out.add_tx_inputs();
    i->set_ref_txid(utils::HexEncode(in.ref_txid()));
    i->set_ref_offset(in.ref_offset());
    // Addresses are copied as they are; only ids and amounts are encoded.
    i->set_from_addr(in.from_addr());
    i->set_amount(HexAmount(in.amount()));
    i->set_frozen_height(in.frozen_height());
  }
  // The outputs keep their order, because an input's ref_offset names an output of the referenced
  // transaction by its position.
  for (const auto& o : tx->tx_outputs()) {
    auto* p = out.add_tx_outputs();
    p->set_amount(HexAmount(o.amount()));
    p->set_to_addr(o.to_addr());
    p->set_frozen_height(o.frozen_height());
  }
  out.set_desc(tx->desc());
  out.set_initiator(tx->initiator());
  for (const auto& a : tx->auth_require()) out.add_auth_require(a);
  return out;
}

Status ChainCoreAgent::VerifyContractOwnerPermission(std::string_view contract,
                                                     const std::vector<std::string>& auth_require) {
  return chain_.State().VerifyContractOwnerPermission(contract, auth_require);
}

// The answer has two levels: an error means the check itself failed, while a successful Result
// still holds a bool that the caller must test.
Result<bool> ChainCoreAgent::VerifyContractPermission(std::string_view initiator,
                                                      const std::vector<std::string>& auth_require,
                                                      std::string_view contract,
                                                      std::string_view method) {
  return chain_.State().VerifyContractPermission(initiator, auth_require, contract, method);
}

// ---- ChainRelyAgentImpl

Result<std::shared_ptr<ledger::Ledger>> ChainRelyAgentImpl::CreateLedger() {
  common::ChainCtx* ctx = chain_->Context();
  // Only the environment and the chain name are read from the context here, so the ledger can be
  // created before the context holds any other component.
  auto lctx = ledger::NewLedgerCtx(ctx->eng_ctx->env_cfg.get(), ctx->bc_name);
  if (!lctx.ok()) return Wrap("new ledger ctx failed.err:", lctx.status());
  auto l = ledger::Ledger::OpenLedger(std::move(lctx).value());
  if (!l.ok()) return Wrap("open ledger failed.err:", l.status());
  return std::shared_ptr<ledger::Ledger>(std::move(l).value());
}

Result<std::shared_ptr<crypto::base::CryptoClient>> ChainRelyAgentImpl::CreateCrypto(
    const std::string& kind) {
  auto c = crypto::client::CreateCryptoClient(kind);
  if (!c.ok()) {
    // Built by hand instead of with Wrap because the kind goes at the end: an unknown kind "foo"
    // gives a message that ends in ",type:foo".
    return Status::Error("create crypto client failed.err:" + c.status().message() +
                         ",type:" + kind);
  }
  return *c;
}

// The ledger and the crypto client come in as arguments, so the context's own fields need not be
// set yet. The ledger is a plain pointer and must outlive the state; the crypto client is shared.
Result<std::shared_ptr<state::ChainState>> ChainRelyAgentImpl::CreateState(
    ledger::Ledger* ledger, std::shared_ptr<crypto::base::CryptoClient> crypto) {
  common::ChainCtx* ctx = chain_->Context();
  auto sctx = state::StateCtx::NewStateCtx(ctx->eng_ctx->env_cfg.get(), ctx->bc_name, ledger,
                                           std::move(crypto));
  if (!sctx.ok()) return Wrap("new state ctx failed.err:", sctx.status());
  auto s = state::ChainState::Open(**sctx);
  if (!s.ok()) return Wrap("new state failed.err:", s.status());
  return std::shared_ptr<state::ChainState>(std::move(s).value());
}

Result<std::shared_ptr<contract::Manager>> ChainRelyAgentImpl::CreateContract(
    ledger::QMReader* reader) {
  common::ChainCtx* ctx = chain_->Context();
  const qconfig::EnvConf* env = ctx->eng_ctx->env_cfg.get();
  // Contracts need the ACL manager through this core, while CreateAcl needs the contract manager.
  // The view breaks the circle: the core is made now and finds ctx->acl when it is called, so
  // nothing may ask it for account addresses until the ACL manager is in the context.
  auto core = std::make_unique<ChainCoreAgent>(AgentViewOf(ctx));
  contract::ManagerConfig mc;
  mc.bcname = ctx->bc_name;
  // Gives each chain a directory of its own: if the chain directory resolves to /data/chains, the
  // chain "demo" uses /data/chains/demo.
  mc.basedir = env->GenDataAbsPath(env->chain_dir) + "/" + ctx->bc_name;
  mc.env_conf = env;
  // The manager only borrows the core. If creation fails, the local unique_ptr frees it on return.
  mc.core = core.get();
  mc.qm_reader = reader;
  auto m = contract::manager::CreateManager(contract::manager::kDefaultKind, mc);
  if (!m.ok()) return Wrap("create contract manager failed.err:", m.status());
  // Moving the unique_ptr changes the owner of the core but not its address, so the pointer given
  // in mc.core stays valid. From here on, core and manager live and die together.
  return std::shared_ptr<contract::Manager>(
      std::make_shared<OwningManager>(std::move(m).value(), std::move(core)));
}

Result<std::shared_ptr<acl::AclManager>> ChainRelyAgentImpl::CreateAcl() {
  common::ChainCtx* ctx = chain_->Context();
  // The contract manager is read from the context now, not through the view, so CreateContract
  // must have run and its result must be in the context. The ledger side is still looked up at
  // each call.
  auto actx = acl::NewAclCtx(ctx->bc_name, NewAclLedgerRely(ctx), ctx->contract.get());
  if (!actx.ok()) return Wrap("create acl ctx failed.err:", actx.status());
  auto m = acl::NewACLManager(*actx);
  if (!m.ok()) return Wrap("create acl failed.err:", m.status());
  return std::shared_ptr<acl::AclManager>(std::move(m).value());
}

Result<std::shared_ptr<consensus::PluggableConsensusInterface>>
ChainRelyAgentImpl::CreateConsensus() {
  common::ChainCtx* ctx = chain_->Context();
  // Consensus gets a logger of its own, made first so that a failure here returns before anything
  // else is built.
  auto log = logs::NewLogger("", "consensus");
  if (!log.ok()) {
    return Wrap("create consensus failed because new logger error.err:", log.status());
  }
  consensus::ConsensusCtx cctx(qcontext::BaseCtx(nullptr, *log, timer::NewQTimer()));
  cctx.bc_name = ctx->bc_name;
  cctx.address = ctx->address;
  cctx.crypto = ctx->crypto;
  // The contract manager and the network are passed as plain pointers, so the chain and engine
  // contexts must keep them alive while consensus runs. The crypto client above is held by the
  // consensus context too.
  cctx.contract = ctx->contract.get();
  cctx.ledger = NewConsensusLedgerRely(ctx);
  cctx.network = ctx->eng_ctx->net.get();
  auto pc = consensus::NewPluggableConsensus(std::move(cctx));
  if (!pc.ok()) return Wrap("new pluggable consensus failed.err:", pc.status());
  return *pc;
}

Result<std::shared_ptr<state::GovManager>> ChainRelyAgentImpl::CreateGovernToken() {
  // This and the next two factories work alike: build a context from the chain name, a new ledger
  // adapter and the contract manager, then build the manager from it. Each step has its own error
  // prefix, which tells which of the two failed. The contract manager must be in the context
  // beforehand.
  common::ChainCtx* ctx = chain_->Context();
  auto g = proposal::NewGovCtx(ctx->bc_name, NewGovernLedgerRely(ctx), ctx->contract.get());
  if (!g.ok()) return Wrap("create govern_token ctx failed.err:", g.status());
  auto m = proposal::NewGovManager(*g);
  if (!m.ok()) return Wrap("create govern_token instance failed.err:", m.status());
  return *m;
}

Result<std::shared_ptr<state::ProposeManager>> ChainRelyAgentImpl::CreateProposal() {
  common::ChainCtx* ctx = chain_->Context();
  auto g = proposal::NewProposeCtx(ctx->bc_name, NewGovernLedgerRely(ctx), ctx->contract.get());
  if (!g.ok()) return Wrap("create proposal ctx failed.err:", g.status());
  auto m = proposal::NewProposeManager(*g);
  if (!m.ok()) return Wrap("create proposal instance failed.err:", m.status());
  return *m;
}

Result<std::shared_ptr<state::TimerManager>> ChainRelyAgentImpl::CreateTimerTask() {
  common::ChainCtx* ctx = chain_->Context();
  // Timer tasks read the chain through the same kind of adapter as governance and proposals, but
  // through a separate instance.
  auto g = proposal::NewTimerTaskCtx(ctx->bc_name, NewGovernLedgerRely(ctx), ctx->contract.get());
  if (!g.ok()) return Wrap("create timer_task ctx failed.err:", g.status());
  auto m = proposal::NewTimerTaskManager(*g);
  if (!m.ok()) return Wrap("create timer_task instance failed.err:", m.status());
  return *m;
}

Result<std::shared_ptr<qtoken::QTokenManager>> ChainRelyAgentImpl::CreateQToken() {
  // Takes the whole chain context instead of an adapter, and returns a context error as it is,
  // without a prefix.
  QC_ASSIGN_OR_RETURN(auto q, qtoken::NewQTokenCtx(chain_->Context()));
  return qtoken::NewManager(q);
}

// ---- EngineRelyAgentImpl

Result<std::shared_ptr<network::Network>> EngineRelyAgentImpl::CreateNetwork(
    const qconfig::EnvConf& env) {
  // The configuration is copied into a shared object, so the network context does not depend on
  // how long the caller keeps env, and later changes to env do not reach it.
  auto ctx = network::NewNetCtx(std::make_shared<const qconfig::EnvConf>(env));
  if (!ctx.ok()) return Wrap("create network context failed.err:", ctx.status());
  auto net = network::NewNetwork(*ctx);
  if (!net.ok()) return Wrap("create network object failed.err:", net.status());
  return *net;
}

}  // namespace qchain::qovaros::agent
