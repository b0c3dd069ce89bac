// A chain of blocks full of signed transfers written straight into a node directory's ledger
// and state, the chain that catch-up benchmarks serve. No pool and no miner: each block's
// transfers are signed on several threads, the block is formatted and signed by the proposer
// its slot names, stored by the ledger's own writer and played by the state as a received
// block is (which checks every transfer once more). Transfer i of a block spends transfer i of
// the block before (the genesis outputs for the first block), so that a block's transfers are
// independent of each other. With several accounts, output i of the genesis and transfer i of
// every block belong to account i mod their number, each transfer paying its own account;
// with one, every output is alice's.
//
// Kind 0 is "single" mined by the node wallet; kind 1 is "vdpos" with kProposers initial
// proposers, 1 ms slots and terms of kTermBlocks blocks per proposer, each block stamped at the
// start of the next slot of the schedule and signed by the proposer that slot names in the
// election of its term, as a catching-up node works it out. Its transfers follow an election
// held in its first blocks: governance tokens initialised, kCandidates candidates nominating
// themselves and kVoters voters voting, all real calls of "$govern_token" and "$vdpos"
// pre-executed on the chain's tip, so the later terms are served by the elected candidates.
// The writer holds every proposer's and candidate's key.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bcs/consensus/vdpos/vdpos.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "bcs/network/p2pv1/server.h"
#include "kernel/engines/qovaros/agent/agent.h"
#include "kernel/engines/qovaros/chain.h"
#include "lib/logs/logs.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {

inline constexpr int kProposers = 21;
inline constexpr int kTermBlocks = 10;
inline constexpr int kCandidates = 21;
inline constexpr int kVoters = 100;
// Each candidate's and voter's coins and governance tokens, from the genesis.
inline constexpr int64_t kElectorQuota = 100000000;
inline constexpr int64_t kNsPerMs = 1000000;

// `n` wallets made from a seed prefix, the same in every node directory of the process.
inline const std::vector<state::testing::Wallet>& Wallets(NodeDir& d, const std::string& prefix,
                                                          int n) {
  static auto* made = new std::map<std::string, std::vector<state::testing::Wallet>>;
  auto& v = (*made)[prefix];
  while (static_cast<int>(v.size()) < n)
    v.push_back(d.NewWallet(prefix + std::to_string(v.size())));
  return v;
}
inline const std::vector<state::testing::Wallet>& Proposers(NodeDir& d) {
  return Wallets(d, "proposer", kProposers);
}
inline const std::vector<state::testing::Wallet>& Candidates(NodeDir& d) {
  return Wallets(d, "candidate", kCandidates);
}
inline const std::vector<state::testing::Wallet>& Voters(NodeDir& d) {
  return Wallets(d, "voter", kVoters);
}
// The owner of transfer i's coins in a chain of `accounts` accounts.
inline const state::testing::Wallet& Payer(NodeDir& d, int accounts, int i) {
  if (accounts <= 1) return d.alice();
  return Wallets(d, "payer", accounts)[static_cast<size_t>(i % accounts)];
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

inline std::string VdposConfig(NodeDir& d) {
  std::string init;
  for (const auto& w : Proposers(d)) init += (init.empty() ? "\"" : ",\"") + w.addr + "\"";
  return R"({"proposer_num":")" + std::to_string(kProposers) +
         R"(","period":"1","alternate_interval":"1","term_interval":"1","block_num":")" +
         std::to_string(kTermBlocks) + R"(","timestamp":")" + std::to_string(ScheduleStartNs()) +
         R"(","vote_unit_price":"1","init_proposer":{"1":[)" + init + "]}}";
}

// The genesis of a source chain of blocks of `txs` transfers: one output per transfer, output
// i to Payer(i), then under "vdpos" one for each candidate and each voter.
inline std::string SourceGenesis(NodeDir& d, int txs, int kind, int64_t amount, int accounts = 1) {
  std::vector<std::string> owners;
  for (int i = 0; i < std::max(accounts, 1); ++i) owners.push_back(Payer(d, accounts, i).addr);
  std::string g = d.GenesisPaying(Predistribution(owners, txs, amount), "", "128", 0);
  if (kind == 0) return g;
  std::string electors;
  for (const auto* list : {&Candidates(d), &Voters(d)}) {
    for (const auto& w : *list) {
      electors +=
          R"(,{"address":")" + w.addr + R"(","quota":")" + std::to_string(kElectorQuota) + R"("})";
    }
  }
  const size_t at = g.find(R"(],"genesis_consensus":)");
  g.insert(at, electors);
  const size_t cons = g.find(R"("genesis_consensus":)");
  const size_t end = g.find("}}", cons) + 2;
  return g.substr(0, cons) + R"("genesis_consensus":{"name":"vdpos","config":)" + VdposConfig(d) +
         "}" + g.substr(end);
}

class SourceChain {
 public:
  // Written into `dir`, whose chain "qovar" must not exist yet; ok() tells whether every
  // block was stored and played, why() why not.
  // `salt` goes into every transfer's nonce: chains of other salts share the genesis and
  // differ from the first block on.
  // `accounts`: how many accounts the transfers are spread over (SourceGenesis).
  SourceChain(NodeDir& dir, int blocks, int txs, int kind, int64_t amount, int threads = 8,
              const std::string& salt = "", int accounts = 1)
      : dir_(dir), salt_(salt), accounts_(accounts) {
    const auto start = std::chrono::steady_clock::now();
    why_ = Build(blocks, txs, kind, amount, threads);
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool ok() const { return why_.empty(); }
  // The height of the chain's tip.
  int64_t height() const { return height_; }
  // How many of the candidates proposed blocks (vdpos).
  int candidates_proposing() const { return candidates_proposing_; }
  const std::string& why() const { return why_; }
  double seconds() const { return seconds_; }

 private:
  std::string Build(int blocks, int txs, int kind, int64_t amount, int threads) {
    if (!dir_.CreateChain("qovar", SourceGenesis(dir_, txs, kind, amount, accounts_)).ok()) {
      return "chain not created";
    }
    auto engine = dir_.NewEngine();
    if (!engine.ok()) return "engine: " + engine.status().message();
    std::string why = Write(**engine, blocks, txs, kind, amount, threads);
    height_ = chain_ ? chain_->Context()->ledger->GetMeta()->trunk_height() : 0;
    for (const auto& w : Candidates(dir_)) candidates_proposing_ += proposers_seen_.count(w.addr);
    vdpos_.reset();
    chain_.reset();
    (*engine)->Exit();
    return why;
  }

  std::string Write(qovaros::common::Engine& engine, int blocks, int txs, int kind, int64_t amount,
                    int threads) {
    chain_ = std::dynamic_pointer_cast<qovaros::ChainImpl>(*engine.Get("qovar"));
    if (!chain_) return "no chain";
    qovaros::common::ChainCtx* cc = chain_->Context();
    if (kind == 1) {
      consensus::ConsensusCtx ctx(
          qcontext::BaseCtx(nullptr, std::make_shared<logs::LogFitter>(), nullptr));
      ctx.bc_name = cc->bc_name;
      ctx.address = cc->address;
      ctx.crypto = cc->crypto;
      ctx.ledger = qovaros::agent::NewConsensusLedgerRely(cc);
      vdpos_ = std::dynamic_pointer_cast<consensus::vdpos::VdposConsensus>(
          consensus::vdpos::NewVdposConsensus(std::move(ctx), {"vdpos", VdposConfig(dir_), 1, 1}));
      if (!vdpos_) return "no vdpos schedule";
      last_ms_ = ScheduleStartNs() / kNsPerMs;
    }
    auto genesis = cc->ledger->QueryBlockByHeight(0);
    if (!genesis.ok()) return "no genesis block";
    const std::string root = (*genesis)->transactions(0).txid();
    if (kind == 1) {
      if (std::string why = Elect(root, txs); !why.empty()) return "election: " + why;
    }
    std::vector<std::pair<std::string, int32_t>> prev(static_cast<size_t>(txs));
    for (int i = 0; i < txs; ++i) prev[static_cast<size_t>(i)] = std::make_pair(root, int32_t{i});
    std::vector<qldgpb::Transaction> batch(static_cast<size_t>(txs));
    // Each position's payer, looked up before the signing threads share the list.
    std::vector<const state::testing::Wallet*> payers(static_cast<size_t>(txs));
    for (int i = 0; i < txs; ++i) payers[static_cast<size_t>(i)] = &Payer(dir_, accounts_, i);
    for (int b = 0; b < blocks; ++b) {
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (int i = t; i < txs; i += threads) {
            const auto& [ref, offset] = prev[static_cast<size_t>(i)];
            const state::testing::Wallet& payer = *payers[static_cast<size_t>(i)];
            batch[static_cast<size_t>(i)] =
                *dir_.Transfer(payer, ref, offset, amount, {{payer.addr, amount}},
                               salt_ + std::to_string(b) + "/" + std::to_string(i));
          }
        });
      }
      for (auto& w : workers) w.join();
      auto block = Append(batch);
      if (!block.ok()) return block.status().message();
      for (int i = 0; i < txs; ++i) {
        prev[static_cast<size_t>(i)] =
            std::make_pair((*block)->transactions(i + 1).txid(), int32_t{0});
      }
    }
    return "";
  }

  // The election blocks: the tokens initialised, one nomination a block (each rewrites the
  // nomination record), then votes for distinct candidates in each block. Every call pays its
  // gas from its initiator's genesis coins.
  std::string Elect(const std::string& root, int txs) {
    struct Coin {
      std::string txid;
      int32_t offset;
      int64_t amount;
    };
    std::map<std::string, Coin> coins;
    int32_t at = txs;
    for (const auto* list : {&Candidates(dir_), &Voters(dir_)}) {
      for (const auto& w : *list) coins[w.addr] = {root, at++, kElectorQuota};
    }
    int nonce = 0;
    auto call = [&](const state::testing::Wallet& who, const std::string& contract,
                    const std::string& method,
                    std::map<std::string, std::string> args) -> Result<qldgpb::Transaction> {
      protos::InvokeRequest r;
      r.set_module_name("qkernel");
      r.set_contract_name(contract);
      r.set_method_name(method);
      for (auto& [k, v] : args) (*r.mutable_args())[k] = v;
      auto ctx = Ctx();
      QC_ASSIGN_OR_RETURN(protos::InvokeResponse pre,
                          chain_->PreExec(ctx.get(), {r}, who.addr, {}));
      const int64_t gas = pre.gas_used();
      Coin& c = coins[who.addr];
      std::vector<std::pair<std::string, int64_t>> outs;
      if (gas > 0) outs.emplace_back("$", gas);
      outs.emplace_back(who.addr, c.amount - gas);
      auto tx =
          dir_.Transfer(who, c.txid, c.offset, c.amount, outs, "e" + std::to_string(++nonce), &pre);
      c = {tx->txid(), gas > 0 ? 1 : 0, c.amount - gas};
      return *tx;
    };
    const auto& candidates = Candidates(dir_);
    const auto& voters = Voters(dir_);
    auto one = [&](Result<qldgpb::Transaction> tx) -> std::string {
      if (!tx.ok()) return tx.status().message();
      auto b = Append({*tx});
      return b.ok() ? "" : b.status().message();
    };
    if (auto why = one(call(candidates[0], "$govern_token", "Init", {})); !why.empty()) {
      return "init: " + why;
    }
    for (int c = 0; c < kCandidates; ++c) {
      const auto& w = candidates[static_cast<size_t>(c)];
      auto why = one(call(w, "$vdpos", "nominateCandidate",
                          {{"candidate", w.addr}, {"amount", std::to_string(1000 + c)}}));
      if (!why.empty()) return "nominate: " + why;
    }
    // Voter v votes for candidate v mod 21: each block of 21 voters touches every candidate's
    // vote record once.
    for (int first = 0; first < kVoters; first += kCandidates) {
      std::vector<qldgpb::Transaction> body;
      for (int v = first; v < std::min(kVoters, first + kCandidates); ++v) {
        auto tx = call(voters[static_cast<size_t>(v)], "$vdpos", "voteCandidate",
                       {{"candidate", candidates[static_cast<size_t>(v % kCandidates)].addr},
                        {"amount", std::to_string(1 + (v * 31) % 97)}});
        if (!tx.ok()) return "vote: " + tx.status().message();
        body.push_back(std::move(*tx));
      }
      auto b = Append(body);
      if (!b.ok()) return "votes: " + b.status().message();
    }
    return "";
  }

  // Stores and plays the next block: its award, then `body`.
  Result<std::shared_ptr<qldgpb::InternalBlock>> Append(
      const std::vector<qldgpb::Transaction>& body) {
    qovaros::common::ChainCtx* cc = chain_->Context();
    ledger::Ledger* ledger = cc->ledger.get();
    state::State* state = cc->state;
    const int64_t height = ledger->GetMeta()->trunk_height() + 1;
    const state::testing::Wallet* proposer = &dir_.node();
    int64_t ts = ScheduleStartNs() + height * kNsPerMs, term = 0, block_pos = 0;
    if (vdpos_) {
      consensus::vdpos::SchedulePos p;
      for (;; ++last_ms_) {
        p = vdpos_->election()->minerScheduling(last_ms_ * kNsPerMs);
        const int64_t window = (p.term * kProposers + p.pos) * kTermBlocks + p.block_pos;
        if (p.block_pos >= 0 && p.pos >= 0 && p.pos < kProposers && window != last_window_) {
          last_window_ = window;
          break;
        }
      }
      ts = last_ms_ * kNsPerMs;
      term = p.term;
      block_pos = p.block_pos;
      auto want = vdpos_->election()->CalOldProposers(
          height, ts, R"({"curTerm":)" + std::to_string(term) + "}");
      if (!want.ok()) return Status::Error("no proposers: " + want.status().message());
      if (static_cast<size_t>(p.pos) >= want->size()) return Status::Error("a short election");
      proposer = nullptr;
      for (const auto* list : {&Proposers(dir_), &Candidates(dir_)}) {
        for (const auto& w : *list) {
          if (w.addr == (*want)[static_cast<size_t>(p.pos)]) proposer = &w;
        }
      }
      if (proposer == nullptr) return Status::Error("a proposer whose key is not held");
      proposers_seen_.insert(proposer->addr);
    }
    auto award = txgen::GenerateAwardTx(
        proposer->addr, ledger->GetGenesisBlock()->CalcAward(height).ToDecimal(), "award", ts);
    if (!award.ok()) return award.status();
    std::vector<qldgpb::Transaction> txs;
    txs.reserve(body.size() + 1);
    txs.push_back(std::move(award).value());
    txs.insert(txs.end(), body.begin(), body.end());
    QC_ASSIGN_OR_RETURN(
        qldgpb::InternalBlock blk,
        ledger->FormatMinerBlock(txs, proposer->addr, proposer->priv_json, ts, term, block_pos,
                                 state->GetLatestBlockid(), 0, nullptr, nullptr, height));
    auto block = std::make_shared<qldgpb::InternalBlock>(std::move(blk));
    if (auto cs = ledger->ConfirmBlock(block, false); !cs.succ) {
      return Status::Error("confirm at " + std::to_string(height) + ": " + cs.error.message());
    }
    if (Status st = state->PlayAndRepost(block, false, false); !st.ok()) {
      return Status::Error("play at " + std::to_string(height) + ": " + st.message());
    }
    if (vdpos_) QC_RETURN_IF_ERROR(vdpos_->ProcessConfirmBlock(state::NewBlockAgent(block)));
    return block;
  }

  NodeDir& dir_;
  const std::string salt_;
  const int accounts_;
  std::string why_;
  double seconds_ = 0;
  int64_t height_ = 0;
  int candidates_proposing_ = 0;
  std::shared_ptr<qovaros::ChainImpl> chain_;
  std::shared_ptr<consensus::vdpos::VdposConsensus> vdpos_;
  int64_t last_ms_ = 0, last_window_ = -1;
  std::set<std::string> proposers_seen_;
};

// A copy of a chain directory for another node: LevelDB never changes a table file of its
// database once written, so those tables are linked and the rest is copied. A table written
// after the directory's last descriptor (MANIFEST) write is no table of the database: one a
// compaction under way when it closed left behind, whose number the node opening the copy
// hands out again, truncating and rewriting that file. Linked, every copy and the source would
// share it, each node writing its own table into it under the others' reads (a SIGBUS, or a
// table of another node's). Such a table is copied.
inline void CopyChainDir(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::remove_all(to);
  fs::create_directories(to);
  // The latest descriptor write of each database directory.
  std::map<fs::path, fs::file_time_type> described;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file() || e.path().filename().string().rfind("MANIFEST-", 0) != 0) continue;
    auto [at, fresh] = described.emplace(e.path().parent_path(), e.last_write_time());
    if (!fresh) at->second = std::max(at->second, e.last_write_time());
  }
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path dest = to / fs::relative(e.path(), from);
    const bool table = e.path().extension() == ".ldb" || e.path().extension() == ".sst";
    auto d = described.find(e.path().parent_path());
    if (e.is_directory()) {
      fs::create_directories(dest);
    } else if (table && d != described.end() && e.last_write_time() < d->second) {
      fs::create_hard_link(e.path(), dest);
    } else {
      fs::copy_file(e.path(), dest);
    }
  }
}

// A node's engine running on a thread of its own until the value leaves.
struct Running {
  std::shared_ptr<qovaros::common::Engine> engine;
  std::thread thread;
  ~Running() {
    if (!engine) return;
    engine->Exit();
    thread.join();
  }
};

inline std::unique_ptr<Running> RunNode(NodeDir& d) {
  auto r = std::make_unique<Running>();
  r->engine = *d.NewEngine();
  r->thread = std::thread([e = r->engine] { (void)e->Run(); });
  return r;
}

// The node's p2pv1 network on a loopback port, with static neighbours on the others.
inline void WriteNet(NodeDir& d, int port, const std::vector<int>& peers) {
  p2pv1::EnsureRegistered();
  std::string list;
  for (int p : peers)
    list += (list.empty() ? "\"" : ", \"") + ("127.0.0.1:" + std::to_string(p)) + "\"";
  d.Write("network.yaml", "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" + std::to_string(port) +
                              "\ntimeout: 30\nstaticNodes:\n  qovar: [" + list + "]\n");
}

}  // namespace qchain::enginetest
