// A node directory for the chain engine: configuration files, the node's key directory, and
// chains made by the ledger's chain creation from genesis files; wallets of the default suite,
// signed transfers and contract calls; and a loop-back transport so a node runs without peers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bcs/consensus/single/single.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/utils/create.h"
#include "kernel/engines/engine.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/engine.h"
#include "kernel/network/network.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"
#include "lib/testing/testing.h"
#include "lib/timer/timer.h"
#include "lib/utils/mutex.h"

namespace qchain::enginetest {

namespace fs = std::filesystem;

// A transport without peers: sends reach nobody.
class LoopServer : public network::Server {
 public:
  // The context kept here is what NewSubscriber and Context() hand out, so Init has to come before
  // either is used; until then ctx_ is null.
  Status Init(std::shared_ptr<network::NetCtx> ctx) override {
    ctx_ = std::move(ctx);
    return Status::OK();
  }
  std::shared_ptr<network::NetCtx> Context() const override { return ctx_; }
  std::shared_ptr<network::p2p::Subscriber> NewSubscriber(
      network::p2p::MessageType type, network::p2p::SubscriberValue value,
      const std::vector<network::p2p::SubscriberOption>& opts) override {
    // Builds a real subscriber on the stored context, so callers get a usable object, but Register
    // drops it and no message is dispatched to it. Tests that want a peer's request handled call
    // the handler directly.
    return network::p2p::NewSubscriber(ctx_, type, std::move(value), opts);
  }
  protos::PeerInfo PeerInfo() override {
    protos::PeerInfo p;
    p.set_id("loop");
    return p;
  }
  // Accepts the subscriber without storing it, so registering one twice, or unregistering one that
  // was not registered, succeeds as well.
  Status Register(const std::shared_ptr<network::p2p::Subscriber>&) override {
    return Status::OK();
  }
  Status SendMessage(const qcontext::QContext&, const network::p2p::MessagePtr& msg,
                     const std::vector<network::p2p::OptionFunc>&) override {
    // Recording the message is the only effect of a send. The lock is needed because engine
    // threads may send while a test walks the list.
    utils::MutexLock l(&SentMu());
    Sent().push_back(msg);
    return Status::OK();
  }
  // Every envelope sent through any loop-back transport of the process.
  static utils::Mutex& SentMu() {
    // A function-local static gives all LoopServer instances the same mutex, made on first use.
    // Hold it for the whole of a walk over Sent(), and release it between polls, or SendMessage
    // blocks.
    static utils::Mutex mu;
    return mu;
  }
  static std::vector<network::p2p::MessagePtr>& Sent() {
    // Shared by all nodes and tests of the process and not emptied by the fixture. A test that
    // counts messages clears it first or filters by chain name and log id.
    static std::vector<network::p2p::MessagePtr> sent;
    return sent;
  }
  Result<std::vector<network::p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext&, const network::p2p::MessagePtr&,
      const std::vector<network::p2p::OptionFunc>&) override {
    // Answers success with no replies, as if no peer responded. Unlike SendMessage, it leaves
    // nothing in Sent().
    return std::vector<network::p2p::MessagePtr>();
  }
  Status Start() override { return Status::OK(); }
  void Stop() override {}
  Status UnRegister(const std::shared_ptr<network::p2p::Subscriber>&) override {
    return Status::OK();
  }

 private:
  std::shared_ptr<network::NetCtx> ctx_;
};

inline void SetUpProcess() {
  // The initializer of a static runs once, even with several threads arriving together, so each
  // NodeDir can call this and the engines and the transport are still registered a single time.
  static const bool done = [] {
    storage::leveldb::RegisterEngine();
    // Static so that the log directory outlives the NodeDir whose constructor happened to come
    // first; later ones log there too.
    static qchain::testing::TempDir dir;
    qchain::testing::WriteFile(dir.path() + "/log.yaml", "level: warn\nconsole: false\n");
    if (!logs::InitLog(dir.path() + "/log.yaml", dir.path()).ok()) return false;
    // The name must match the "module" value the NodeDir constructor writes to network.yaml. A
    // test wanting real connections overwrites that file.
    network::Register("loopback", [] { return std::make_unique<LoopServer>(); });
    qovaros::RegisterEngine();
    return true;
  }();
  (void)done;
}

using Wallet = state::testing::Wallet;

// Genesis "predistribution" members, comma-separated: `outputs` outputs of `quota`, output i to
// owners[i % owners.size()].
inline std::string Predistribution(const std::vector<std::string>& owners, int outputs,
                                   int64_t quota) {
  // Owners take turns: with 7 owners and 20 outputs, owners 0 to 5 get three each and owner 6 gets
  // two. `owners` must not be empty unless `outputs` is 0, since its size is the divisor; 0
  // outputs give an empty string, which still forms a valid empty JSON array.
  std::string pre;
  for (int i = 0; i < outputs; ++i) {
    if (i > 0) pre += ",";
    pre += R"({"address":")" + owners[static_cast<size_t>(i) % owners.size()] +
           R"(","quota":")" + std::to_string(quota) + R"("})";
  }
  return pre;
}

// Only kernel contracts are enabled, so no virtual machine is needed. It is a named constant so
// that a test which spoils contract.yaml can put the same text back.
inline constexpr char kContractYaml[] =
    "wasm:\n  enable: false\nnative:\n  enable: false\nevm:\n  enable: false\n"
    "qkernel:\n  enable: true\n";

// The node's root directory.
class NodeDir {
 public:
  // The order matters: storage and engine registration come first, the root path is set before any
  // path is derived from it, the crypto client exists before wallets are made, and the directories
  // exist before files are written into them.
  NodeDir() {
    SetUpProcess();
    env_.root_path = dir_.path();
    crypt_ = *crypto::client::CreateCryptoClient("default");
    node_ = NewWallet("node");
    alice_ = NewWallet("alice");
    fs::create_directories(conf_dir());
    fs::create_directories(env_.GenDataAbsPath(env_.chain_dir));
    Write("ledger.yaml", "kvEngineType: leveldb\nstorageType: single\n");
    Write("contract.yaml", kContractYaml);
    Write("engine.yaml", "");
    Write("network.yaml", "module: loopback\n");
    WriteKeys(node_);
  }

  Wallet NewWallet(const std::string& seed) { return state::testing::NewWallet(*crypt_, seed); }
  // Replaces the key files on disk but leaves node_ as it was, so Genesis still names the original
  // wallet as miner. Call it before NewEngine, which fails if the address file is absent.
  void WriteKeys(const Wallet& w) {
    const std::string keys = env_.GenDataAbsPath(env_.key_dir);
    fs::create_directories(keys);
    qchain::testing::WriteFile(keys + "/address", w.addr);
    qchain::testing::WriteFile(keys + "/private.key", w.priv_json);
    qchain::testing::WriteFile(keys + "/public.key", w.pub_json);
  }
  // Overwrites the whole file. Contract settings are read when a chain is loaded, so a change made
  // under a running engine shows in the next LoadChain.
  void Write(const std::string& conf_file, const std::string& text) {
    qchain::testing::WriteFile(conf_dir() + "/" + conf_file, text);
  }
  std::string conf_dir() const { return env_.GenConfFilePath(""); }
  std::string chain_dir(const std::string& name) const {
    return env_.GenDataAbsPath(env_.chain_dir) + "/" + name;
  }

  // A genesis whose "single" miner is the node (deciding every `period_ms`), paying `quota` to
  // alice `outputs` times; `extra` adds members.
  std::string Genesis(int64_t quota, const std::string& extra = "", int outputs = 1,
                      const std::string& max_block_mb = "1", int period_ms = 50) const {
    return GenesisPaying(Predistribution({alice_.addr}, outputs, quota), extra, max_block_mb,
                         period_ms);
  }
  // The same with the "predistribution" members `pre` (see Predistribution).
  std::string GenesisPaying(const std::string& pre, const std::string& extra = "",
                            const std::string& max_block_mb = "1", int period_ms = 50) const {
    // `extra` lands after the closed "genesis_consensus" object and before the last brace, so it
    // must be empty or start with a comma, as in ,"gas_price":{...}. Likewise `pre` goes inside
    // the array brackets and carries no brackets itself.
    return R"({"version":"1","crypto":"default","maxblocksize":")" + max_block_mb +
           R"(","award":"1000","award_decay":{"height_gap":0,"ratio":1},"predistribution":[)" +
           pre + R"(],"genesis_consensus":{"name":"single","config":{"miner":")" + node_.addr +
           R"(","period":")" + std::to_string(period_ms) + R"(","version":"1"}})" + extra + "}";
  }
  Status CreateChain(const std::string& name, const std::string& genesis) {
    const std::string file = dir_.path() + "/" + name + ".genesis.json";
    qchain::testing::WriteFile(file, genesis);
    // The player lets creation set up the chain's state along with its ledger, which an engine
    // needs to load the chain. LedgerOnly passes null instead and gets a ledger without it.
    state::StateRootPlayer player(&env_);
    return ledger_utils::CreateLedger(name, file, &env_, &player);
  }

  // The chain's ledger alone, opened.
  Result<std::shared_ptr<ledger::Ledger>> LedgerOnly(const std::string& name,
                                                     const std::string& genesis) {
    const std::string file = dir_.path() + "/" + name + ".genesis.json";
    qchain::testing::WriteFile(file, genesis);
    // Creation and opening are separate steps, and the first one to fail returns its error. The
    // ledger returned keeps its LevelDB files locked, so release it before anything else opens the
    // same chain.
    QC_RETURN_IF_ERROR(ledger_utils::CreateLedger(name, file, &env_, nullptr));
    QC_ASSIGN_OR_RETURN(ledger::LedgerCtx lctx, ledger::NewLedgerCtx(&env_, name));
    QC_ASSIGN_OR_RETURN(auto l, ledger::Ledger::OpenLedger(std::move(lctx)));
    return std::shared_ptr<ledger::Ledger>(std::move(l));
  }

  Result<std::shared_ptr<qovaros::common::Engine>> NewEngine() {
    // The engine has loaded its chains on return but mines nothing until the caller runs it;
    // callers end it with Exit(). It is given a pointer to env_, so keep this NodeDir alive while
    // the engine is in use.
    QC_ASSIGN_OR_RETURN(auto bc, engines::CreateBCEngine(qovaros::kEngineKind, &env_));
    return qovaros::AsEngine(bc);
  }

  // Signs as `w` (initiator) and sets the id.
  void Sign(const Wallet& w, qldgpb::Transaction* tx) {
    // Has to be the last step: a field edited afterwards no longer matches the id and admission
    // refuses the transaction. Tests that alter a copy sign it again for this reason.
    state::testing::SignAsInitiator(*crypt_, w, tx);
  }

  // `from` spends (txid, offset, amount) into `outs`, with contract calls as pre-executed.
  std::shared_ptr<qldgpb::Transaction> Transfer(
      const Wallet& from, const std::string& ref_txid, int32_t offset, int64_t amount,
      const std::vector<std::pair<std::string, int64_t>>& outs, const std::string& nonce,
      const protos::InvokeResponse* calls = nullptr) {
    auto tx = std::make_shared<qldgpb::Transaction>();
    tx->set_version(1);
    tx->set_nonce(nonce);
    // A fixed time keeps transactions reproducible, so `nonce` is what tells two otherwise equal
    // transfers apart.
    tx->set_timestamp(1700000000000000000LL);
    tx->set_initiator(from.addr);
    state::testing::AddInput(tx.get(), ref_txid, offset, from.addr, amount);
    // The sum of `outs` is not compared with `amount`; the caller balances them. Offsets follow
    // the order of `outs`, so change listed second is spent later at offset 1.
    for (const auto& [to, value] : outs) state::testing::AddOutput(tx.get(), to, value);
    // Requests and the read and write sets are copied together from one PreExec result, and before
    // Sign, so that the signature is made over the finished transaction.
    if (calls != nullptr) {
      for (const auto& r : calls->requests()) *tx->add_contract_requests() = r;
      for (const auto& i : calls->inputs()) *tx->add_tx_inputs_ext() = i;
      for (const auto& o : calls->outputs()) *tx->add_tx_outputs_ext() = o;
    }
    Sign(from, tx.get());
    return tx;
  }

  const qconfig::EnvConf& env() const { return env_; }
  const Wallet& node() const { return node_; }
  const Wallet& alice() const { return alice_; }

 private:
  // Declared first and so destroyed last: the directory is still there while the other members go.
  qchain::testing::TempDir dir_;
  qconfig::EnvConf env_;
  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  Wallet node_;
  Wallet alice_;
};

// A request context with the given logger.
inline std::unique_ptr<qcontext::BaseCtx> Ctx() {
  return std::make_unique<qcontext::BaseCtx>(nullptr, *logs::NewLogger("", "test"),
                                             timer::NewQTimer());
}

// Polls `cond` every 20 ms for at most 30 s.
inline bool Eventually(const std::function<bool()>& cond) {
  // The limit is the sum of the sleeps, 1500 times 20 ms, with the time spent in `cond` on top.
  // `cond` runs repeatedly, so it should be harmless to repeat and take any lock only for its own
  // duration.
  for (int i = 0; i < 1500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more check after the last sleep, so a condition that came true during it still counts.
  return cond();
}

}  // namespace qchain::enginetest
