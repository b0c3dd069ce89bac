// Applying a block in parallel parts ends exactly as the plain loop in block order: seeded random
// blocks of independent, chained and conflicting transfers (some broken) applied to two equal
// states, one each way, give the same failure at the same transaction and, when they succeed,
// the same stored state, balances, total and cached outputs.
#include "bcs/ledger/qledger/state/engine/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;

constexpr char kProposer[] = "proposer-addr";

struct Owned {
  Coin coin;
  std::string owner;
};

class RandomTransfers {
 public:
  explicit RandomTransfers(uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 6; ++i) addrs_.push_back("addr" + std::to_string(i));
  }
  const std::vector<std::string>& addrs() const { return addrs_; }

  std::vector<std::pair<std::string, int64_t>> Funding() {
    std::vector<std::pair<std::string, int64_t>> outs;
    for (int i = 0; i < 600; ++i) outs.push_back({addrs_[i % addrs_.size()], 1000 + i});
    return outs;
  }

  // A block of `n` transactions spending `coins` (those it spends leave the list, those it
  // makes join it once `Commit` is called). With `broken`, some transactions are refused.
  qldgpb::InternalBlock Block(int n, bool broken, std::vector<Owned>& coins) {
    qldgpb::InternalBlock b;
    b.set_blockid("b" + std::to_string(++height_));
    b.set_height(height_);
    b.set_proposer(kProposer);
    made_.clear();
    spent_.clear();
    bool coinbase = false;
    std::vector<Owned> in_block;  // outputs made earlier in this block
    std::vector<qldgpb::Transaction> later;  // made here, placed after a spender of theirs
    for (int k = 0; k < n; ++k) {
      const int kind = Pick(100);
      if (kind < 2 && !coinbase) {
        coinbase = true;
        qldgpb::Transaction cb;
        cb.set_coinbase(true);
        cb.set_txid(Id());
        for (int o = 0; o < 3; ++o) AddOut(&cb, addrs_[Pick(addrs_.size())], 5 + Pick(20));
        Made(cb, &in_block);
        *b.add_transactions() = cb;
        continue;
      }
      std::vector<Owned>* from = (kind < 30 && !in_block.empty()) ? &in_block : &coins;
      if (from->empty()) continue;
      qldgpb::Transaction tx;
      tx.set_txid(Id());
      const int ins = 1 + (Pick(4) == 0);
      int64_t sum = 0;
      for (int i = 0; i < ins && !from->empty(); ++i) {
        const size_t at = Pick(from->size());
        Owned o = (*from)[at];
        from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
        AddIn(&tx, o);
        spent_.push_back(o);
        sum += o.coin.amount;
      }
      const int breakage = broken ? Pick(40) : -1;
      switch (breakage) {
        case 0:  // spends an output spent earlier in the block
          if (spent_.size() > 1) AddIn(&tx, spent_[Pick(spent_.size() - 1)]);
          break;
        case 1:  // states a wrong amount
          tx.mutable_tx_inputs(0)->set_amount(bigint::BigInt(sum + 1).ToBytes());
          break;
        case 2:  // pays out more than it spends
          sum += 1;
          break;
        case 3: {  // spends an output that does not exist
          Owned ghost{{Id(), 0, 7}, addrs_[0]};
          AddIn(&tx, ghost);
          sum += 7;
          break;
        }
        case 4: {  // spends an output made by a transaction placed after it
          qldgpb::Transaction maker;
          maker.set_txid(Id());
          if (!coins.empty()) {
            Owned c = coins.back();
            coins.pop_back();
            AddIn(&maker, c);
            AddOut(&maker, addrs_[1], c.coin.amount);
            AddIn(&tx, Owned{{maker.txid(), 0, c.coin.amount}, addrs_[1]});
            sum += c.coin.amount;
            later.push_back(maker);
          }
          break;
        }
        default:
          break;
      }
      // Outputs: one to three owners, sometimes a fee and sometimes a zero amount.
      const int64_t fee = Pick(3) == 0 ? std::min<int64_t>(sum, 1 + Pick(3)) : 0;
      int64_t left = sum - fee;
      const int outs = 1 + static_cast<int>(Pick(3));
      for (int o = 0; o + 1 < outs; ++o) {
        const int64_t pay = Pick(5) == 0 ? 0 : static_cast<int64_t>(Pick(left + 1));
        AddOut(&tx, addrs_[Pick(addrs_.size())], pay);
        left -= pay;
      }
      AddOut(&tx, addrs_[Pick(addrs_.size())], left);
      if (fee > 0) AddOut(&tx, "$", fee);
      Made(tx, &in_block);
      *b.add_transactions() = tx;
      if (breakage == 5 && b.transactions_size() > 1) {  // the same transaction twice
        *b.add_transactions() = b.transactions(Pick(b.transactions_size() - 1));
      }
      for (auto& m : later) *b.add_transactions() = m;
      later.clear();
    }
    pending_ = in_block;
    return b;
  }
  // The block was applied: what it made and did not spend is spendable.
  void Commit(std::vector<Owned>& coins) {
    for (auto& o : pending_) coins.push_back(o);
  }
  // The block was refused: what it spent is back.
  void Refused(std::vector<Owned>& coins) {
    for (auto& o : spent_) {
      if (std::find_if(made_.begin(), made_.end(), [&](const std::string& id) {
            return id == o.coin.txid;
          }) == made_.end()) {
        coins.push_back(o);
      }
    }
  }

 private:
  size_t Pick(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  std::string Id() {
    std::string id(32, '\0');
    for (char& c : id) c = static_cast<char>(Pick(256));
    return id;
  }
  static void AddIn(qldgpb::Transaction* tx, const Owned& o) {
    auto* in = tx->add_tx_inputs();
    in->set_ref_txid(o.coin.txid);
    in->set_ref_offset(o.coin.index);
    in->set_from_addr(o.owner);
    in->set_amount(bigint::BigInt(o.coin.amount).ToBytes());
  }
  static void AddOut(qldgpb::Transaction* tx, const std::string& to, int64_t amount) {
    auto* out = tx->add_tx_outputs();
    out->set_to_addr(to);
    if (amount != 0) out->set_amount(bigint::BigInt(amount).ToBytes());
  }
  void Made(const qldgpb::Transaction& tx, std::vector<Owned>* in_block) {
    made_.push_back(tx.txid());
    for (int i = 0; i < tx.tx_outputs_size(); ++i) {
      const auto& out = tx.tx_outputs(i);
      if (out.amount().empty()) continue;
      const int64_t amount = std::stoll(bigint::BigInt::FromBytes(out.amount()).ToDecimal());
      const std::string owner = out.to_addr() == "$" ? kProposer : out.to_addr();
      in_block->push_back({{tx.txid(), i, amount}, owner});
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> addrs_;
  int64_t height_ = 0;
  std::vector<std::string> made_;
  std::vector<Owned> spent_;
  std::vector<Owned> pending_;
};

// What the UTXO cache holds of `owners`: how many outputs each, and which of the stored
// outputs (keys of `stored`) with what amount.
std::map<std::string, std::string> CachedOutputs(State& s, const std::vector<std::string>& owners,
                                                 const std::map<std::string, std::string>& stored) {
  std::map<std::string, std::string> out;
  std::shared_ptr<UtxoCache> c = s.utxo()->Cache();
  for (const auto& addr : owners) out["count " + addr] = std::to_string(c->CountAll(addr));
  for (const auto& [key, value] : stored) {
    if (key.empty() || key[0] != 'U') continue;
    const size_t last = key.rfind('_'), mid = key.rfind('_', last - 1);
    UtxoItem item;
    if (c->Find(key.substr(1, mid - 1), key, &item)) out[key] = item.amount.ToDecimal();
  }
  return out;
}

struct Outcome {
  bool parallel = false;
  std::optional<BlockApply::Failure> failure;
};

Outcome ApplyOne(StateHarness& h, const qldgpb::InternalBlock& block, bool may_split) {
  State& s = h.state();
  State::WriteLock lock(s);
  auto batch = s.NewBatch();
  Outcome o;
  {
    BlockApply apply(s, s.ProveWriteHeld(), block, batch.get(), [](int) { return true; },
                     may_split);
    o.parallel = apply.parallel();
    apply.Start();
    o.failure = apply.Finish();
  }
  if (o.failure) {
    s.ClearCache();
    s.meta()->ResetPending();
    EXPECT_TRUE(s.utxo()->ReloadTotal().ok());
  } else {
    EXPECT_TRUE(batch->Write().ok());
    s.utxo()->CommitTotal(batch.get());
  }
  return o;
}

TEST(BlockApplyTest, ParallelPartsEndAsTheLoopInBlockOrder) {
  int parallel_blocks = 0, failed_blocks = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomTransfers gen(seed);
    StateHarness split, loop;
    ASSERT_TRUE(split.status().ok() && loop.status().ok());
    std::vector<Owned> coins;
    for (StateHarness* h : {&split, &loop}) {
      auto funded = h->Fund(gen.Funding());
      if (h == &split) {
        for (size_t i = 0; i < funded.size(); ++i) {
          coins.push_back({funded[i], gen.addrs()[i % gen.addrs().size()]});
        }
      }
    }
    std::mt19937 rng(seed);
    for (int round = 0; round < 14; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int n = 64 + static_cast<int>(rng() % 300);
      const bool broken = rng() % 3 == 0;
      qldgpb::InternalBlock block = gen.Block(n, broken, coins);
      Outcome a = ApplyOne(split, block, true);
      Outcome b = ApplyOne(loop, block, false);
      EXPECT_FALSE(b.parallel);
      parallel_blocks += a.parallel;
      ASSERT_EQ(a.failure.has_value(), b.failure.has_value());
      if (a.failure) {
        ++failed_blocks;
        EXPECT_EQ(a.failure->index, b.failure->index);
        EXPECT_EQ(a.failure->fee, b.failure->fee);
        EXPECT_EQ(a.failure->status.ToString(), b.failure->status.ToString());
        gen.Refused(coins);
      } else {
        gen.Commit(coins);
      }
      const auto stored = split.Dump();
      ASSERT_EQ(stored, loop.Dump());
      std::vector<std::string> owners = gen.addrs();
      owners.push_back(kProposer);
      EXPECT_EQ(CachedOutputs(split.state(), owners, stored),
                CachedOutputs(loop.state(), owners, stored));
      EXPECT_EQ(split.state().GetTotal(), loop.state().GetTotal());
      for (const auto& addr : owners) {
        auto x = split.state().GetBalance(addr), y = loop.state().GetBalance(addr);
        ASSERT_TRUE(x.ok() && y.ok());
        EXPECT_EQ(*x, *y) << addr;
        EXPECT_EQ(*x, split.StoredBalance(addr)) << addr;
      }
    }
  }
  // Both ways were taken: the blocks were split, and some were refused.
  EXPECT_GT(parallel_blocks, 40);
  EXPECT_GT(failed_blocks, 5);
}

}  // namespace
}  // namespace qchain::state
