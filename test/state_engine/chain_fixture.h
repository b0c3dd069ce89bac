// A chain on disk made by the real chain creation, with its real ledger and state: wallets of
// the default crypto suite, blocks formatted and confirmed by the ledger, signed transfers,
// versioned-key writes through a small contract, and readings of the stored key families.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/ledger/client_crypto.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/ledger_adapter.h"
#include "bcs/ledger/qledger/state/context/state_ctx.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "bcs/ledger/qledger/utils/create.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::state::chaintest {

namespace fs = std::filesystem;
using bigint::BigInt;

inline constexpr char kChain[] = "c1";
inline constexpr char kBucket[] = "kv";
inline constexpr char kContract[] = "kvstore";

using Wallet = testing::Wallet;

// One stored unspent output, read back from its key.
struct Coin {
  std::string addr;
  std::string txid;  // raw
  int32_t index = 0;
  BigInt amount;
  int64_t frozen_height = 0;
};

// One output of a transfer.
struct Out {
  std::string to;
  BigInt amount;
  int64_t frozen_height = 0;
};

// The contract kContract: its method "set" writes the argument "value" under the argument
// "key" of bucket kBucket (the one byte 0x00 deletes the key).
class KvRunner : public ContractRunner {
 public:
  class Sandbox : public StateSandbox {
   public:
    Status Flush() override { return Status::OK(); }
    std::vector<ledger::PureData> WriteSet() const override { return writes; }
    SandboxRWSet RWSet() const override { return {{}, writes}; }
    std::vector<ledger::PureData> writes;
  };
  class Context : public ReplayContext {
   public:
    explicit Context(Sandbox* sb) : sb_(sb) {}
    Result<ReplayResponse> Invoke(
        std::string_view method,
        const google::protobuf::Map<std::string, std::string>& args) override {
      auto k = args.find("key");
      auto v = args.find("value");
      if (method != "set" || k == args.end() || v == args.end()) {
        return Status::Error("kvstore: bad call");
      }
      sb_->writes.push_back({kBucket, k->second, v->second});
      return ReplayResponse{200, "ok"};
    }
    Status Release() override { return Status::OK(); }

   private:
    Sandbox* sb_;
  };

  Result<std::unique_ptr<ReplaySandbox>> NewReplaySandbox(std::vector<ledger::VersionedData>,
                                                          std::vector<protos::TxInput>) override {
    return std::unique_ptr<ReplaySandbox>(std::make_unique<Sandbox>());
  }
  Result<std::unique_ptr<ReplaySandbox>> NewQuerySandbox(ledger::QMReader*) override {
    return std::unique_ptr<ReplaySandbox>(std::make_unique<Sandbox>());
  }
  Result<std::unique_ptr<StateSandbox>> NewStateSandbox(ledger::QMReader*, UtxoReader*) override {
    return std::unique_ptr<StateSandbox>(std::make_unique<Sandbox>());
  }
  Result<std::unique_ptr<ReplayContext>> NewContext(ReplaySandbox* sandbox,
                                                    const ReplayCall& call) override {
    if (call.contract_name != kContract) return Status::Error("contract not found");
    return std::unique_ptr<ReplayContext>(
        std::make_unique<Context>(static_cast<Sandbox*>(sandbox)));
  }
};

// The node's log, set up once per process (the state and ledger contexts take module loggers).
inline void InitLogOnce() {
  static const bool done = [] {
    static qchain::testing::TempDir dir;
    std::ofstream(dir.path() + "/log.yaml") << "level: warn\nconsole: false\n";
    return logs::InitLog(dir.path() + "/log.yaml", dir.path()).ok();
  }();
  (void)done;
}

// The node directory of one chain: conf/ledger.yaml and the chain's data directory.
class ChainDir {
 public:
  ChainDir() {
    storage::leveldb::RegisterEngine();
    InitLogOnce();
    env_.root_path = dir_.path();
    fs::create_directories(dir_.path() + "/conf");
    std::ofstream(dir_.path() + "/conf/ledger.yaml")
        << "kvEngineType: leveldb\nstorageType: single\nutxo:\n  cachesize: 5000\n";
    crypt_ = *crypto::client::CreateCryptoClient("default");
  }
  ~ChainDir() { CloseChain(); }

  Wallet NewWallet(const std::string& seed) { return testing::NewWallet(*crypt_, seed); }

  // A genesis paying `quota` to each address, with the given award.
  static std::string Genesis(const std::vector<std::pair<std::string, int64_t>>& pre,
                             int64_t award) {
    std::string s = R"({"version":"1","crypto":"default","maxblocksize":"128","award":")" +
                    std::to_string(award) +
                    R"(","award_decay":{"height_gap":0,"ratio":1},"predistribution":[)";
    for (size_t i = 0; i < pre.size(); ++i) {
      if (i > 0) s += ",";
      s += R"({"address":")" + pre[i].first + R"(","quota":")" + std::to_string(pre[i].second) +
           R"("})";
    }
    return s + R"(],"genesis_consensus":{"name":"single","config":{}}})";
  }

  // Creates the chain from a genesis file with the state's root player.
  Status Create(const std::string& genesis) {
    const std::string file = dir_.path() + "/genesis.json";
    std::ofstream(file) << genesis;
    StateRootPlayer player(&env_);
    return ledger_utils::CreateLedger(kChain, file, &env_, &player);
  }

  // Opens the chain's ledger and state as the node does.
  Status OpenChain() {
    CloseChain();
    QC_ASSIGN_OR_RETURN(ledger::LedgerCtx lctx, ledger::NewLedgerCtx(&env_, kChain));
    QC_ASSIGN_OR_RETURN(ledger_, ledger::Ledger::OpenLedger(std::move(lctx)));
    QC_ASSIGN_OR_RETURN(ctx_, StateCtx::NewStateCtx(&env_, kChain, ledger_.get(), crypt_));
    QC_ASSIGN_OR_RETURN(state_, ChainState::Open(*ctx_));
    Attach(state_->state());
    return Status::OK();
  }
  void CloseChain() {
    fresh_adapter_.reset();
    state_.reset();
    ctx_.reset();
    if (ledger_) ledger_->Close();
    ledger_.reset();
  }
  void Attach(State& s) {
    s.SetAclMG(&acl_);
    s.SetContractMG(runner_);
  }

  // A state of its own over the chain's ledger, in a fresh directory under `dir`.
  Result<std::unique_ptr<State>> FreshState(const std::string& dir) {
    StateConfig c = StateConfigFromCtx(*ctx_, adapter_for_fresh());
    c.db_path = dir + "/utxoVM";
    QC_ASSIGN_OR_RETURN(auto s, State::NewState(std::move(c)));
    Attach(*s);
    return s;
  }

  // A block on `pre` proposed and signed by `miner`, confirmed by the ledger. Returns its id.
  Result<std::string> AddBlock(const std::string& pre, const std::vector<qldgpb::Transaction>& txs,
                               const Wallet& miner) {
    QC_ASSIGN_OR_RETURN(
        qldgpb::InternalBlock blk,
        ledger_->FormatBlock(txs, miner.addr, miner.priv_json, ++clock_, 0, 0, pre));
    ledger::ConfirmStatus st = ledger_->ConfirmBlock(&blk, false);
    if (!st.succ) return Status::Error("confirm block failed: " + st.error.ToString());
    return blk.blockid();
  }

  qldgpb::Transaction Award(const std::string& addr, int64_t amount) {
    return *txgen::GenerateAwardTx(addr, std::to_string(amount), "award", ++clock_);
  }

  // A transfer from `from` spending `coins` into `outs` ("$" pays a fee), signed by `from`.
  // A write (key, value) goes through kContract, reading `read` as the key's current version.
  std::shared_ptr<qldgpb::Transaction> Transfer(
      const Wallet& from, const std::vector<Coin>& coins, const std::vector<Out>& outs,
      const std::optional<std::pair<std::string, std::string>>& write = std::nullopt,
      const ledger::VersionedData& read = {}) {
    auto tx = std::make_shared<qldgpb::Transaction>();
    tx->set_version(1);
    tx->set_nonce("n" + std::to_string(++clock_));
    tx->set_timestamp(1700000000000000000LL + clock_);
    tx->set_initiator(from.addr);
    for (const auto& c : coins) {
      testing::AddInput(tx.get(), c.txid, c.index, from.addr, c.amount)
          ->set_frozen_height(c.frozen_height);
    }
    for (const auto& out : outs) {
      testing::AddOutput(tx.get(), out.to, out.amount)->set_frozen_height(out.frozen_height);
    }
    if (write) {
      auto* r = tx->add_contract_requests();
      r->set_module_name("kv");
      r->set_contract_name(kContract);
      r->set_method_name("set");
      (*r->mutable_args())["key"] = write->first;
      (*r->mutable_args())["value"] = write->second;
      auto* in = tx->add_tx_inputs_ext();
      in->set_bucket(kBucket);
      in->set_key(write->first);
      in->set_ref_txid(read.ref_txid);
      in->set_ref_offset(read.ref_txid.empty() ? 0 : read.ref_offset);
      auto* out = tx->add_tx_outputs_ext();
      out->set_bucket(kBucket);
      out->set_key(write->first);
      out->set_value(write->second);
    }
    testing::SignAsInitiator(*crypt_, from, tx.get());
    return tx;
  }

  // The stored key families compared between states: all but the unconfirmed table "N".
  static std::map<std::string, std::string> Dump(State& s) {
    std::map<std::string, std::string> out;
    for (const char* prefix : {"U", "Z", "M"}) {
      auto it = s.GetLDB()->NewIteratorWithPrefix(prefix);
      while (it->Next()) out[std::string(it->Key())] = std::string(it->Value());
      it->Release();
    }
    return out;
  }
  // Every stored unspent output, optionally of one address only.
  static std::vector<Coin> StoredCoins(State& s, const std::string& addr = "") {
    std::vector<Coin> coins;
    auto it = s.GetLDB()->NewIteratorWithPrefix(addr.empty() ? "U" : "U" + addr + "_");
    while (it->Next()) {
      const std::string key(it->Key());
      const size_t last = key.rfind('_');
      const size_t mid = key.rfind('_', last - 1);
      Coin c;
      c.addr = key.substr(1, mid - 1);
      auto raw = utils::HexDecode(key.substr(mid + 1, last - mid - 1));
      c.txid = raw.ok() ? *raw : "";
      c.index = std::stoi(key.substr(last + 1));
      UtxoItem item;
      EXPECT_TRUE(item.Loads(it->Value()).ok()) << key;
      c.amount = item.amount;
      c.frozen_height = item.frozen_height;
      coins.push_back(std::move(c));
    }
    it->Release();
    return coins;
  }
  static BigInt Sum(const std::vector<Coin>& coins) {
    BigInt s;
    for (const auto& c : coins) s += c.amount;
    return s;
  }
  static std::set<std::string> StoredUnconfirmed(State& s) {
    std::set<std::string> ids;
    auto it = s.GetLDB()->NewIteratorWithPrefix("N");
    while (it->Next()) ids.insert(std::string(it->Key()).substr(1));
    it->Release();
    return ids;
  }

  const qconfig::EnvConf& env() const { return env_; }
  const std::string& root() const { return dir_.path(); }
  ledger::Ledger* ledger() { return ledger_.get(); }
  State& state() { return state_->state(); }
  ChainState* chain_state() { return state_.get(); }
  const std::shared_ptr<crypto::base::CryptoClient>& crypt() const { return crypt_; }

 private:
  LedgerReader* adapter_for_fresh() {
    if (!fresh_adapter_) fresh_adapter_ = std::make_unique<LedgerAdapter>(ledger_.get());
    return fresh_adapter_.get();
  }

  qchain::testing::TempDir dir_;
  qconfig::EnvConf env_;
  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  testing::OpenAcl acl_;
  std::shared_ptr<KvRunner> runner_ = std::make_shared<KvRunner>();
  std::unique_ptr<ledger::Ledger> ledger_;
  std::shared_ptr<StateCtx> ctx_;
  std::unique_ptr<ChainState> state_;
  std::unique_ptr<LedgerAdapter> fresh_adapter_;  // for FreshState, over ledger_
  int64_t clock_ = 1000;
};

}  // namespace qchain::state::chaintest
