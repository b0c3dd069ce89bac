// One node of a test network: a chain on disk with its real ledger and state, the chain's
// contract manager (replaying contracts and building timer transactions through it), a
// ledger reader for the consensus and the chain's pluggable consensus. Blocks are formatted,
// signed, confirmed and played as the chain engine does it, without the engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bcs/consensus/single/single.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "kernel/consensus/consensus.h"
#include "kernel/consensus/pluggable.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/runner/runner.h"
#include "lib/json/json.h"
#include "test/state_engine/chain_fixture.h"

namespace qchain::consensus::testnet {

using state::chaintest::ChainDir;
using state::chaintest::Wallet;

// The consensus's reads of one chain, over its ledger and state.
class ChainLedgerRely : public LedgerRely {
 public:
  ChainLedgerRely(ledger::Ledger* l, state::State* s) : ledger_(l), state_(s) {}

  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view blockid) override {
    return state_->CreateSnapshot(blockid);
  }
  Result<std::string> GetConsensusConf() override {
    json::Value g = ledger_->GetGenesisBlock()->GetConfig().GetGenesisConsensus();
    ConsensusConfig cfg;
    cfg.consensus_name = g["name"].text();
    json::WriteOptions o;
    o.numbers_as_double = true;
    cfg.config = json::Encode(g["config"], json::Writer::kSortKeys, o);
    return MarshalConsensusConfig(cfg);
  }
  std::shared_ptr<BlockInterface> GetTipBlock() override { return QueryTipBlockHeader(); }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return state_->GetTipSnapshot();
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return state_->GetTipQMSnapshotReader();
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view blockid) override {
    QC_ASSIGN_OR_RETURN(auto b, ledger_->QueryBlockHeader(blockid));
    return Agent(*b);
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t height) override {
    QC_ASSIGN_OR_RETURN(auto b, ledger_->QueryBlockHeaderByHeight(height));
    return Agent(*b);
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override {
    auto b = ledger_->QueryBlockHeader(ledger_->GetMeta()->tip_blockid());
    return b.ok() ? Agent(**b) : nullptr;
  }

 private:
  static std::shared_ptr<BlockInterface> Agent(const qldgpb::InternalBlock& b) {
    return state::NewBlockAgent(std::make_shared<qldgpb::InternalBlock>(b));
  }
  ledger::Ledger* ledger_;
  state::State* state_;
};

// Installs the chain's own kernel methods on a freshly made manager (the stand-in governance).
using Installer = std::function<void(contract::KernRegistry&)>;
struct ChainNode;
// Attaches the governance managers to the node's state once its manager exists.
using Governance = std::function<void(ChainNode&)>;

struct ChainNode {
  ChainDir dir;
  Wallet wallet;
  std::shared_ptr<qaddress::Address> address;
  std::shared_ptr<logs::Logger> log;
  contract::ContractConfig cfg;
  contract::testing::OpenCore core;
  std::unique_ptr<contract::Manager> mgr;
  std::shared_ptr<ChainLedgerRely> rely;
  std::shared_ptr<PluggableConsensusInterface> pc;
  Installer install;
  Governance govern;

  // Makes `w` the node's key: its wallet and the address its consensus signs with.
  void SetWallet(const Wallet& w) {
    wallet = w;
    auto addr = std::make_shared<qaddress::Address>();
    addr->address = wallet.addr;
    addr->private_key = wallet.key;
    addr->private_key_str = wallet.priv_json;
    addr->public_key = wallet.key.pub;
    addr->public_key_str = wallet.pub_json;
    address = addr;
  }

  PluggableConsensus& pluggable() { return *std::dynamic_pointer_cast<PluggableConsensus>(pc); }

  // Opens (or reopens) ledger, state, manager and consensus, as a node start does.
  Status Open() {
    pc.reset();
    mgr.reset();
    rely.reset();
    QC_RETURN_IF_ERROR(dir.OpenChain());
    cfg = contract::testing::KernelOnlyConfig();
    QC_ASSIGN_OR_RETURN(mgr, contract::testing::NewManager(dir.root(), state::chaintest::kChain,
                                                           &core, dir.state().CreateQMReader(),
                                                           &cfg));
    if (install) install(mgr->GetKernRegistry());
    if (govern) govern(*this);
    dir.state().SetContractMG(std::make_shared<contract::ManagerRunner>(mgr.get()));
    rely = std::make_shared<ChainLedgerRely>(dir.ledger(), &dir.state());

    ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log, nullptr));
    ctx.bc_name = state::chaintest::kChain;
    ctx.address = address;
    ctx.crypto = dir.crypt();
    ctx.contract = mgr.get();
    ctx.ledger = rely;
    QC_ASSIGN_OR_RETURN(pc, NewPluggableConsensus(std::move(ctx)));
    return Status::OK();
  }

  int64_t TipHeight() { return dir.ledger()->GetMeta()->trunk_height(); }
  std::string TipId() { return dir.ledger()->GetMeta()->tip_blockid(); }

  // The stored consensus history at the tip ("" when none).
  std::string StoredHistory() {
    auto r = dir.state().GetTipQMSnapshotReader();
    if (!r.ok()) return "error";
    auto v = (*r)->Get(kConsensusBucket, kConsensusKey);
    return v.ok() ? *v : "error";
  }

  // Packs, confirms and plays this node's block at the next height, as the miner does; the
  // timer transaction comes first, then `pooled`.
  Result<qldgpb::InternalBlock> Mine(int64_t timestamp,
                                     const std::vector<qldgpb::Transaction>& pooled = {}) {
    const int64_t height = TipHeight() + 1;
    QC_ASSIGN_OR_RETURN(BeforeMinerResult before, pc->ProcessBeforeMiner(height, timestamp));
    if (!before.truncate_target.empty() || !before.storage.empty()) {
      return Status::Error("single asks for nothing before mining");
    }
    QC_ASSIGN_OR_RETURN(state::TxPtr timer, dir.state().GetTimerTx(height));
    std::vector<qldgpb::Transaction> txs;
    if (timer) txs.push_back(*timer);
    txs.insert(txs.end(), pooled.begin(), pooled.end());
    QC_ASSIGN_OR_RETURN(
        qldgpb::InternalBlock blk,
        dir.ledger()->FormatMinerBlock(txs, wallet.addr, wallet.priv_json, timestamp, 0, 0, TipId(),
                                       0, nullptr, nullptr, height));
    auto shared = std::make_shared<qldgpb::InternalBlock>(std::move(blk));
    auto agent = state::NewBlockAgent(shared);
    QC_RETURN_IF_ERROR(pc->CalculateBlock(agent));
    ledger::ConfirmStatus st = dir.ledger()->ConfirmBlock(shared.get(), false);
    if (!st.succ) return Status::Error("confirm own block: " + st.error.ToString());
    QC_RETURN_IF_ERROR(dir.state().PlayForMiner(shared->blockid()));
    QC_RETURN_IF_ERROR(pc->ProcessConfirmBlock(agent));
    (void)pc->SwitchConsensus(shared->height());
    return *shared;
  }

  // Checks, confirms and plays a received block, as the synchroniser does.
  Status Receive(const qldgpb::InternalBlock& received) {
    auto shared = std::make_shared<qldgpb::InternalBlock>(received);
    auto agent = state::NewBlockAgent(shared);
    qcontext::BaseCtx ctx(nullptr, log, nullptr);
    QC_ASSIGN_OR_RETURN(bool valid, pc->CheckMinerMatch(ctx, agent));
    if (!valid) return Status::Error("consensus check miner match failed");
    ledger::ConfirmStatus st = dir.ledger()->ConfirmBlock(shared.get(), false);
    if (!st.succ) return Status::Error("confirm block: " + st.error.ToString());
    QC_RETURN_IF_ERROR(dir.state().Play(shared->blockid()));
    QC_RETURN_IF_ERROR(pc->ProcessConfirmBlock(agent));
    (void)pc->SwitchConsensus(shared->height());
    return Status::OK();
  }
};

}  // namespace qchain::consensus::testnet
