// A chain of blocks full of signed transfers written straight into a node directory's ledger
// and state, the chain that catch-up benchmarks serve. No pool and no miner: each block's
// transfers are signed on several threads, the block is formatted and signed by the proposer
// its slot names, stored by the ledger's own writer and played by the state as a received
// block is (which checks every transfer once more). Transfer i of a block spends transfer i of
// the block before (the genesis outputs for the first block), so that a block's transfers are
// independent of each other.
//
// Kind 0 is "single" mined by the node wallet; kind 1 is "vdpos" with kProposers initial
// proposers whose keys the writer holds, 1 ms slots and terms of kTermBlocks blocks per
// proposer, each block stamped at the start of the next slot of the schedule (the proposer
// that slot names in the election of its term, as a catching-up node works it out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bcs/consensus/vdpos/vdpos.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "kernel/engines/qovaros/agent/agent.h"
#include "kernel/engines/qovaros/chain.h"
#include "lib/logs/logs.h"
#include "test/engine/engine_fixture.h"

namespace qchain::bench {

inline constexpr int kProposers = 21;
inline constexpr int kTermBlocks = 10;
inline constexpr int64_t kNsPerMs = 1000000;

// The proposers' wallets, the same in every node directory of the process.
inline const std::vector<state::testing::Wallet>& Proposers(enginetest::NodeDir& d) {
  static const std::vector<state::testing::Wallet>* w = [&d] {
    auto* v = new std::vector<state::testing::Wallet>;
    for (int i = 0; i < kProposers; ++i) v->push_back(d.NewWallet("proposer" + std::to_string(i)));
    return v;
  }();
  return *w;
}

// The schedule's start: an hour before the process began, the same for every genesis it
// writes, so that every block of a source chain lies in the past.
inline int64_t ScheduleStartNs() {
  static const int64_t start = [] {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return (now - 3600 * 1000) * kNsPerMs;
  }();
  return start;
}

inline std::string VdposConfig(enginetest::NodeDir& d) {
  std::string init;
  for (const auto& w : Proposers(d)) init += (init.empty() ? "\"" : ",\"") + w.addr + "\"";
  return R"({"proposer_num":")" + std::to_string(kProposers) +
         R"(","period":"1","alternate_interval":"1","term_interval":"1","block_num":")" +
         std::to_string(kTermBlocks) + R"(","timestamp":")" + std::to_string(ScheduleStartNs()) +
         R"(","vote_unit_price":"1","init_proposer":{"1":[)" + init + "]}}";
}

// The genesis of a source chain of blocks of `txs` transfers: one output per transfer.
inline std::string SourceGenesis(enginetest::NodeDir& d, int txs, int kind, int64_t amount) {
  std::string g = d.Genesis(amount, "", txs, "128", 0);
  if (kind == 0) return g;
  const size_t at = g.find(R"("genesis_consensus":)");
  const size_t end = g.find("}}", at) + 2;
  return g.substr(0, at) + R"("genesis_consensus":{"name":"vdpos","config":)" + VdposConfig(d) +
         "}" + g.substr(end);
}

class SourceChain {
 public:
  // Written into `dir`, whose chain "qovar" must not exist yet; ok() tells whether every
  // block was stored and played, why() why not.
  SourceChain(enginetest::NodeDir& dir, int blocks, int txs, int kind, int64_t amount,
              int threads = 8)
      : dir_(dir) {
    const auto start = std::chrono::steady_clock::now();
    why_ = Build(blocks, txs, kind, amount, threads);
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  double seconds() const { return seconds_; }

 private:
  std::string Build(int blocks, int txs, int kind, int64_t amount, int threads) {
    if (!dir_.CreateChain("qovar", SourceGenesis(dir_, txs, kind, amount)).ok()) {
      return "chain not created";
    }
    auto engine = dir_.NewEngine();
    if (!engine.ok()) return "engine: " + engine.status().message();
    std::string why = Write(**engine, blocks, txs, kind, amount, threads);
    (*engine)->Exit();
    return why;
  }

  std::string Write(qovaros::common::Engine& engine, int blocks, int txs, int kind,
                    int64_t amount, int threads) {
    auto chain = std::dynamic_pointer_cast<qovaros::ChainImpl>(*engine.Get("qovar"));
    if (!chain) return "no chain";
    qovaros::common::ChainCtx* cc = chain->Context();
    auto* ledger = cc->ledger.get();
    state::State* state = cc->state;
    std::shared_ptr<consensus::vdpos::VdposConsensus> vdpos;
    if (kind == 1) {
      consensus::ConsensusCtx ctx(
          qcontext::BaseCtx(nullptr, std::make_shared<logs::LogFitter>(), nullptr));
      ctx.bc_name = cc->bc_name;
      ctx.address = cc->address;
      ctx.crypto = cc->crypto;
      ctx.ledger = qovaros::agent::NewConsensusLedgerRely(cc);
      vdpos = std::dynamic_pointer_cast<consensus::vdpos::VdposConsensus>(
          consensus::vdpos::NewVdposConsensus(std::move(ctx), {"vdpos", VdposConfig(dir_), 1, 1}));
      if (!vdpos) return "no vdpos schedule";
    }
    auto genesis = ledger->QueryBlockByHeight(0);
    if (!genesis.ok()) return "no genesis block";
    std::vector<std::pair<std::string, int32_t>> prev(static_cast<size_t>(txs));
    for (int i = 0; i < txs; ++i) {
      prev[static_cast<size_t>(i)] = {(*genesis)->transactions(0).txid(), int32_t{i}};
    }
    std::vector<qldgpb::Transaction> batch(static_cast<size_t>(txs) + 1);
    int64_t last_ms = ScheduleStartNs() / kNsPerMs, last_window = -1;
    for (int b = 0; b < blocks; ++b) {
      const int64_t height = b + 1;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (int i = t; i < txs; i += threads) {
            const auto& [ref, offset] = prev[static_cast<size_t>(i)];
            batch[static_cast<size_t>(i) + 1] =
                *dir_.Transfer(dir_.alice(), ref, offset, amount, {{dir_.alice().addr, amount}},
                               std::to_string(b) + "/" + std::to_string(i));
          }
        });
      }
      for (auto& w : workers) w.join();
      // The proposer and instant of the block.
      const state::testing::Wallet* proposer = &dir_.node();
      int64_t ts = ScheduleStartNs() + height * kNsPerMs, term = 0, block_pos = 0;
      if (vdpos) {
        consensus::vdpos::SchedulePos p;
        for (;; ++last_ms) {
          p = vdpos->election()->minerScheduling(last_ms * kNsPerMs);
          const int64_t window = (p.term * kProposers + p.pos) * kTermBlocks + p.block_pos;
          if (p.block_pos >= 0 && p.pos >= 0 && p.pos < kProposers && window != last_window) {
            last_window = window;
            break;
          }
        }
        ts = last_ms * kNsPerMs;
        term = p.term;
        block_pos = p.block_pos;
        auto want = vdpos->election()->CalOldProposers(
            height, ts, R"({"curTerm":)" + std::to_string(term) + "}");
        if (!want.ok() || static_cast<size_t>(p.pos) >= want->size()) return "no proposers";
        proposer = nullptr;
        for (const auto& w : Proposers(dir_)) {
          if (w.addr == (*want)[static_cast<size_t>(p.pos)]) proposer = &w;
        }
        if (proposer == nullptr) return "a proposer whose key is not held";
      }
      auto award = txgen::GenerateAwardTx(
          proposer->addr, ledger->GetGenesisBlock()->CalcAward(height).ToDecimal(), "award", ts);
      if (!award.ok()) return "award: " + award.status().message();
      batch[0] = std::move(award).value();
      auto blk = ledger->FormatMinerBlock(batch, proposer->addr, proposer->priv_json, ts, term,
                                          block_pos, state->GetLatestBlockid(), 0, nullptr,
                                          nullptr, height);
      if (!blk.ok()) return "format: " + blk.status().message();
      auto block = std::make_shared<qldgpb::InternalBlock>(std::move(blk).value());
      if (auto cs = ledger->ConfirmBlock(block, false); !cs.succ) {
        return "confirm at " + std::to_string(height) + ": " + cs.error.message();
      }
      if (Status st = state->PlayAndRepost(block, false, false); !st.ok()) {
        return "play at " + std::to_string(height) + ": " + st.message();
      }
      if (vdpos) {
        if (Status st = vdpos->ProcessConfirmBlock(state::NewBlockAgent(block)); !st.ok()) {
          return "confirm in the schedule: " + st.message();
        }
      }
      for (int i = 0; i < txs; ++i) {
        prev[static_cast<size_t>(i)] = std::make_pair(block->transactions(i + 1).txid(), int32_t{0});
      }
    }
    return "";
  }

  enginetest::NodeDir& dir_;
  std::string why_;
  double seconds_ = 0;
};

// A copy of a chain directory for another node: LevelDB never changes a table file once
// written, so tables are linked and only the rest is copied.
inline void CopyChainDir(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path dest = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(dest);
    } else if (e.path().extension() == ".ldb" || e.path().extension() == ".sst") {
      fs::create_hard_link(e.path(), dest);
    } else {
      fs::copy_file(e.path(), dest);
    }
  }
}

}  // namespace qchain::bench
