// Walk equivalence and conservation over the real ledger. A seeded run grows a tree of blocks
// with forks (awards, transfers between a handful of wallets, fees to the proposers, versioned
// key writes and deletions), plays blocks onto the state's tip both as received blocks and as
// the miner's own, posts unconfirmed transactions, walks to random blocks of the tree, and
// offers blocks the state must refuse.
// After every step:
//   (a) the stored unspent outputs add up to the total issued amount less the fees the pool's
//       transactions wait to pay;
//   (b) after a play or a walk, the stored outputs, versions (a deletion entry of a key
//       written again aside) and chain records equal those of a fresh state that replayed the
//       path from the root to the same block and then took the same unconfirmed transactions;
//   (c) every wallet's balance is the sum of its stored outputs;
//   (d) the unconfirmed table holds exactly the pool's transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <tuple>

#include "test/state_engine/chain_fixture.h"

namespace qchain::state::chaintest {
namespace {

int64_t ToInt(const BigInt& b) { return std::stoll(b.ToDecimal()); }

// The versioned view a dump stands for: a deletion entry ("ZD") of a key that is live again
// ("ZU") is only history, kept by a forward write and dropped by an undo, and is left out.
std::map<std::string, std::string> Effective(std::map<std::string, std::string> dump) {
  for (auto it = dump.begin(); it != dump.end();) {
    if (it->first.rfind("ZD", 0) == 0 && dump.contains("ZU" + it->first.substr(2))) {
      it = dump.erase(it);
    } else {
      ++it;
    }
  }
  return dump;
}

std::string Describe(const std::map<std::string, std::string>& a,
                     const std::map<std::string, std::string>& b) {
  std::string out;
  int shown = 0;
  auto show = [&](const std::string& what, const std::string& key) {
    if (++shown <= 12) out += "  " + what + " " + utils::HexEncode(key) + "\n";
  };
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      show("only in walked:", k);
    } else if (it->second != v) {
      show("differs:", k);
    }
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) show("only in replayed:", k);
  }
  return out;
}

class SeededRun {
 public:
  explicit SeededRun(uint64_t seed) : rng_(seed) {}

  void SetUp() {
    for (int i = 0; i < 5; ++i) wallets_.push_back(chain_.NewWallet("w" + std::to_string(i)));
    for (size_t i = 0; i < wallets_.size(); ++i) owner_[wallets_[i].addr] = i;
    std::vector<std::pair<std::string, int64_t>> pre;
    for (int i = 0; i < 3; ++i) pre.emplace_back(wallets_[i].addr, 5000 + 1000 * i);
    ASSERT_TRUE(chain_.Create(ChainDir::Genesis(pre, kAward)).ok());
    ASSERT_TRUE(chain_.OpenChain().ok());
    blocks_.push_back(chain_.ledger()->GetMeta()->root_blockid());
    auto root = chain_.ledger()->QueryBlock(blocks_[0]);
    ASSERT_TRUE(root.ok());
    for (const auto& t : (*root)->transactions()) seq_[t.txid()] = 0;
    ASSERT_EQ(state().GetLatestBlockid(), blocks_[0]);
    Check(true);
  }

  void Step(int step) {
    const int r = Pick(100);
    if (r < 35) {
      Post();
      Check(false);
    } else if (r < 60) {
      PlayReceived();
      Check(true);
    } else if (r < 65) {
      PlayReceived(/*spoil=*/true);
      Check(false);
    } else if (r < 75) {
      PlayMined();
      Check(true);
    } else if (r < 80) {
      Reopen();
      Check(true);
    } else {
      WalkSomewhere();
      Check(true);
    }
    (void)step;
  }

  int forks() const { return forks_; }
  int walks() const { return walks_; }
  int plays() const { return plays_; }
  int refused() const { return refused_; }

 private:
  State& state() { return chain_.state(); }
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  const Wallet& Miner() { return wallets_[3 + Pick(2)]; }
  int64_t TrunkHeight() { return chain_.ledger()->GetMeta()->trunk_height(); }

  // Signatures make ids differ from run to run: every choice goes by the order of making.
  void Made(const std::string& txid) { seq_.emplace(txid, ++next_seq_); }
  int64_t SeqOf(const std::string& txid) {
    auto it = seq_.find(txid);
    EXPECT_NE(it, seq_.end()) << "unknown transaction " << utils::HexEncode(txid);
    return it == seq_.end() ? INT64_MAX : it->second;
  }
  // Every block pays the genesis award, as the state requires of a received block.
  static constexpr int64_t kAward = 500;
  qldgpb::Transaction Award() {
    qldgpb::Transaction t = chain_.Award(Miner().addr, kAward);
    Made(t.txid());
    return t;
  }

  std::vector<TxPtr> Pool() {
    // Without a size limit every pool transaction is to be packed, the delayed ones too.
    std::vector<TxPtr> all = state().tx()->SortUnconfirmedTx(0).to_pack;
    // Parents were made before their children: this order keeps dependencies.
    std::stable_sort(all.begin(), all.end(), [this](const TxPtr& a, const TxPtr& b) {
      return SeqOf(a->txid()) < SeqOf(b->txid());
    });
    return all;
  }
  static std::set<std::string> Ids(const std::vector<TxPtr>& txs) {
    std::set<std::string> ids;
    for (const auto& t : txs) ids.insert(t->txid());
    return ids;
  }

  // A random transfer from one owner's coins, sometimes with a fee and a key write; null when
  // no wallet has a coin. `version_of` gives the version a write of the key must read.
  std::shared_ptr<qldgpb::Transaction> RandomTransfer(
      std::vector<Coin> coins,
      const std::function<ledger::VersionedData(const std::string&)>& version_of,
      std::set<std::string>* spent) {
    std::sort(coins.begin(), coins.end(), [this](const Coin& a, const Coin& b) {
      return std::make_tuple(SeqOf(a.txid), a.index, a.addr) <
             std::make_tuple(SeqOf(b.txid), b.index, b.addr);
    });
    std::map<size_t, std::vector<Coin>> by_owner;
    for (const auto& c : coins) {
      auto it = owner_.find(c.addr);
      std::string key = c.addr + "_" + c.txid + "_" + std::to_string(c.index);
      const bool frozen = c.frozen_height == -1 || c.frozen_height > TrunkHeight();
      if (it != owner_.end() && !frozen && !spent->contains(key)) {
        by_owner[it->second].push_back(c);
      }
    }
    if (by_owner.empty()) return nullptr;
    auto it = by_owner.begin();
    std::advance(it, Pick(static_cast<int>(by_owner.size())));
    const Wallet& from = wallets_[it->first];
    std::vector<Coin>& mine = it->second;
    std::shuffle(mine.begin(), mine.end(), rng_);
    std::vector<Coin> use(mine.begin(), mine.begin() + std::min<size_t>(mine.size(), 1 + Pick(2)));
    int64_t total = 0;
    for (const auto& c : use) {
      total += ToInt(c.amount);
      spent->insert(c.addr + "_" + c.txid + "_" + std::to_string(c.index));
    }
    std::vector<Out> outs;
    int64_t fee = total > 1 && Pick(2) == 0
                      ? 1 + Pick(static_cast<int>(std::min<int64_t>(20, total - 1)))
                      : 0;
    int64_t rest = total - fee;
    int n = 1 + Pick(3);
    if (rest < n) n = 1;
    for (int i = 0; i < n; ++i) {
      // Every later output keeps at least 1.
      const int64_t room = rest - (n - i - 1);
      const int64_t part =
          i + 1 == n ? rest : 1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(room));
      rest -= part;
      // Some outputs frozen: until a height near the trunk's, or for ever.
      int64_t frozen = 0;
      if (Pick(8) == 0) frozen = Pick(10) == 0 ? -1 : Pick(static_cast<int>(TrunkHeight() + 4));
      outs.push_back(
          {wallets_[Pick(static_cast<int>(wallets_.size()))].addr, BigInt(part), frozen});
    }
    const bool write = Pick(10) < 3;
    auto put = [&](const std::string& to, int64_t amount) {
      outs.insert(outs.begin() + Pick(static_cast<int>(outs.size()) + 1), Out{to, BigInt(amount)});
    };
    // Sometimes the fee in two outputs, outputs of nothing, a fee of nothing (which a call's
    // gas limit, the first fee output, must not be).
    if (fee >= 2 && Pick(6) == 0) {
      put("$", fee / 2);
      put("$", fee - fee / 2);
    } else if (fee > 0) {
      put("$", fee);
    }
    if (Pick(8) == 0) put(wallets_[Pick(static_cast<int>(wallets_.size()))].addr, 0);
    if (!write && Pick(8) == 0) put("$", 0);
    if (write) {
      const std::string key(1, static_cast<char>('a' + Pick(4)));
      const std::string value =
          Pick(4) == 0 ? std::string(1, '\0') : "v" + std::to_string(Pick(1000));
      auto tx = chain_.Transfer(from, use, outs, std::make_pair(key, value), version_of(key));
      Made(tx->txid());
      return tx;
    }
    auto tx = chain_.Transfer(from, use, outs);
    Made(tx->txid());
    return tx;
  }

  void Post() {
    std::set<std::string> spent;
    auto tx = RandomTransfer(
        ChainDir::StoredCoins(state()),
        [&](const std::string& key) { return *state().CreateQMReader()->Get(kBucket, key); },
        &spent);
    if (!tx) return;
    Status st = state().DoTx(tx);
    ASSERT_TRUE(st.ok()) << "post: " << st.ToString();
    ++posts_;
  }

  // A block on the tip from the award, some of the pool's transactions whose parents are all
  // confirmed, and new transfers of confirmed coins (which may conflict with the pool).
  //
  // Spoiled, the block ends with a transaction the state must refuse (spending an output that
  // does not exist, that the block spends already, or that only the pool made; or badly
  // signed) and holds no pool transaction: the play fails and leaves the state, the pool and
  // the balances as they were, however much it undid before it failed.
  void PlayReceived(bool spoil = false) {
    const std::string tip = state().GetLatestBlockid();
    const std::vector<TxPtr> pool = Pool();
    const std::set<std::string> pool_ids = Ids(pool);
    const auto before = ChainDir::Dump(state());
    std::vector<qldgpb::Transaction> txs{Award()};
    std::set<std::string> spent;
    std::map<std::string, ledger::VersionedData> block_versions;
    // Pool transactions whose pool parents are in the block too (the pool is in making order).
    std::set<std::string> included;
    auto ready = [&](const std::string& ref) {
      return !pool_ids.contains(ref) || included.contains(ref);
    };
    for (const auto& p : pool) {
      bool parents_in = true;
      for (const auto& in : p->tx_inputs()) parents_in = parents_in && ready(in.ref_txid());
      for (const auto& in : p->tx_inputs_ext()) parents_in = parents_in && ready(in.ref_txid());
      if (spoil || !parents_in || Pick(2) == 0) continue;
      included.insert(p->txid());
      txs.push_back(*p);
      for (const auto& in : p->tx_inputs()) {
        spent.insert(in.from_addr() + "_" + in.ref_txid() + "_" + std::to_string(in.ref_offset()));
      }
      for (int i = 0; i < p->tx_outputs_ext_size(); ++i) {
        ledger::VersionedData v;
        v.ref_txid = p->txid();
        v.ref_offset = i;
        block_versions[p->tx_outputs_ext(i).key()] = v;
      }
    }
    // Coins the block may spend: stored ones not made by the pool's other transactions, and
    // those they spend; then the outputs of the block's own new transfers.
    std::vector<Coin> coins;
    for (auto& c : ChainDir::StoredCoins(state())) {
      if (ready(c.txid)) coins.push_back(std::move(c));
    }
    for (const auto& p : pool) {
      if (included.contains(p->txid())) continue;
      for (const auto& in : p->tx_inputs()) {
        if (!ready(in.ref_txid())) continue;
        coins.push_back({in.from_addr(), in.ref_txid(), in.ref_offset(),
                         BigInt::FromBytes(in.amount()), in.frozen_height()});
      }
    }
    auto version_of = [&](const std::string& key) {
      if (auto it = block_versions.find(key); it != block_versions.end()) return it->second;
      for (const auto& p : pool) {
        if (included.contains(p->txid())) continue;
        for (const auto& in : p->tx_inputs_ext()) {
          if (in.key() == key && ready(in.ref_txid())) {
            ledger::VersionedData v;
            v.ref_txid = in.ref_txid();
            v.ref_offset = in.ref_offset();
            return v;
          }
        }
      }
      return *state().CreateQMReader()->Get(kBucket, key);
    };
    for (int n = Pick(4); n > 0; --n) {
      auto tx = RandomTransfer(coins, version_of, &spent);
      if (!tx) break;
      for (int i = 0; i < tx->tx_outputs_ext_size(); ++i) {
        ledger::VersionedData v;
        v.ref_txid = tx->txid();
        v.ref_offset = i;
        block_versions[tx->tx_outputs_ext(i).key()] = v;
      }
      for (int i = 0; i < tx->tx_outputs_size(); ++i) {
        const auto& o = tx->tx_outputs(i);
        BigInt amount = BigInt::FromBytes(o.amount());
        if (o.to_addr() != "$" && !amount.IsZero())
          coins.push_back({o.to_addr(), tx->txid(), i, amount, o.frozen_height()});
      }
      txs.push_back(*tx);
    }
    if (spoil) {
      auto bad = Spoiler(pool, txs);
      if (!bad) return;
      txs.push_back(*bad);
      auto id = AddBlock(tip, txs, /*playable=*/false);
      if (id.empty()) return;
      ASSERT_FALSE(state().PlayAndRepost(id, false, false).ok());
      ASSERT_EQ(state().GetLatestBlockid(), tip);
      ASSERT_EQ(Ids(Pool()), pool_ids) << "a failed play changes the pool";
      ASSERT_TRUE(ChainDir::Dump(state()) == before) << "a failed play changes the state";
      ++refused_;
      return;
    }
    auto id = AddBlock(tip, txs);
    if (id.empty()) return;
    Status st = state().PlayAndRepost(id, false, false);
    ASSERT_TRUE(st.ok()) << "play: " << st.ToString();
    state().WaitRecoveryTasks();
    ASSERT_EQ(state().GetLatestBlockid(), id);
    ++plays_;
  }

  // A transaction the play of a block must refuse; null when none can be made.
  std::shared_ptr<qldgpb::Transaction> Spoiler(const std::vector<TxPtr>& pool,
                                               const std::vector<qldgpb::Transaction>& txs) {
    const Wallet& w = wallets_[Pick(3)];
    switch (Pick(4)) {
      case 0: {  // an output nobody made
        Coin fake{w.addr, std::string(32, static_cast<char>('f' + Pick(8))), 0, BigInt(5)};
        auto tx = chain_.Transfer(w, {fake}, {{w.addr, BigInt(5)}});
        Made(tx->txid());
        return tx;
      }
      case 1:  // an output an earlier transaction of the block spends
        for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
          if (it->tx_inputs_size() == 0) continue;
          const auto& in = it->tx_inputs(0);
          const Wallet& owner = wallets_[owner_.at(in.from_addr())];
          Coin c{in.from_addr(), in.ref_txid(), in.ref_offset(), BigInt::FromBytes(in.amount()),
                 in.frozen_height()};
          auto tx = chain_.Transfer(owner, {c}, {{owner.addr, c.amount}});
          Made(tx->txid());
          return tx;
        }
        return nullptr;
      case 2:  // an output only the pool made
        for (const auto& p : pool) {
          for (int i = 0; i < p->tx_outputs_size(); ++i) {
            const auto& o = p->tx_outputs(i);
            BigInt amount = BigInt::FromBytes(o.amount());
            auto owner = owner_.find(o.to_addr());
            if (owner == owner_.end() || amount.IsZero() || o.frozen_height() != 0) continue;
            Coin c{o.to_addr(), p->txid(), i, amount};
            auto tx = chain_.Transfer(wallets_[owner->second], {c}, {{o.to_addr(), amount}});
            Made(tx->txid());
            return tx;
          }
        }
        return nullptr;
      default: {  // a signature that does not verify
        std::vector<Coin> use;
        const std::set<std::string> pool_ids = Ids(pool);
        for (const auto& c : ChainDir::StoredCoins(state(), w.addr)) {
          if (!pool_ids.contains(c.txid) && c.frozen_height == 0) {
            use.push_back(c);
            break;
          }
        }
        auto tx = chain_.Transfer(w, use, {{w.addr, use.empty() ? BigInt(0) : use[0].amount}});
        tx->mutable_initiator_signs(0)->mutable_sign()->back() ^= 1;
        tx->set_txid(*txhash::MakeTransactionID(*tx));
        Made(tx->txid());
        return tx;
      }
    }
  }

  // The miner's own block: the award and the whole pool, played without applying the pool.
  void PlayMined() {
    const std::string tip = state().GetLatestBlockid();
    std::vector<qldgpb::Transaction> txs{Award()};
    for (const auto& p : Pool()) txs.push_back(*p);
    auto id = AddBlock(tip, txs);
    if (id.empty()) return;
    Status st = state().PlayForMiner(id);
    ASSERT_TRUE(st.ok()) << "play for miner: " << st.ToString();
    ASSERT_EQ(state().GetLatestBlockid(), id);
    ++plays_;
  }

  // As after a restart: the pool comes back from the unconfirmed table, the caches are new.
  void Reopen() {
    const std::string tip = state().GetLatestBlockid();
    const std::set<std::string> pooled = Ids(Pool());
    chain_.CloseChain();
    ASSERT_TRUE(chain_.OpenChain().ok());
    ASSERT_EQ(state().GetLatestBlockid(), tip);
    ASSERT_EQ(Ids(Pool()), pooled);
  }

  void WalkSomewhere() {
    const std::string& to = blocks_[Pick(static_cast<int>(blocks_.size()))];
    Status st = state().Walk(to, false);
    ASSERT_TRUE(st.ok()) << "walk: " << st.ToString();
    state().WaitRecoveryTasks();
    ASSERT_EQ(state().GetLatestBlockid(), to);
    ++walks_;
  }

  // A block of the ledger; only playable ones are walked to.
  std::string AddBlock(const std::string& pre, const std::vector<qldgpb::Transaction>& txs,
                       bool playable = true) {
    const auto meta = chain_.ledger()->GetMeta();
    if (meta->tip_blockid() != pre) ++forks_;
    auto id = chain_.AddBlock(pre, txs, Miner());
    EXPECT_TRUE(id.ok()) << id.status().ToString();
    if (!id.ok()) return "";
    if (playable) blocks_.push_back(*id);
    return *id;
  }

  void Check(bool replay) {
    State& s = state();
    const std::vector<TxPtr> pool = Pool();
    BigInt waiting_fees;
    for (const auto& t : pool) {
      for (const auto& o : t->tx_outputs()) {
        if (o.to_addr() == "$") waiting_fees += BigInt::FromBytes(o.amount());
      }
    }
    // (a)
    ASSERT_EQ(ChainDir::Sum(ChainDir::StoredCoins(s)) + waiting_fees, s.GetTotal())
        << "stored outputs and the issued total disagree";
    // (c)
    for (const auto& w : wallets_) {
      auto b = s.GetBalance(w.addr);
      ASSERT_TRUE(b.ok());
      ASSERT_EQ(*b, ChainDir::Sum(ChainDir::StoredCoins(s, w.addr))) << "balance of " << w.addr;
    }
    // (d)
    ASSERT_EQ(ChainDir::StoredUnconfirmed(s), Ids(pool));
    if (!replay) return;
    // (b)
    std::vector<std::string> path;
    for (std::string id = s.GetLatestBlockid(); !id.empty();) {
      path.push_back(id);
      auto h = chain_.ledger()->QueryBlockHeader(id);
      ASSERT_TRUE(h.ok()) << h.status().ToString();
      id = (*h)->pre_hash();
    }
    std::reverse(path.begin(), path.end());
    qchain::testing::TempDir dir("walkeq");
    auto fresh = chain_.FreshState(dir.path());
    ASSERT_TRUE(fresh.ok()) << fresh.status().ToString();
    State& f = **fresh;
    ASSERT_TRUE(f.Play(path[0]).ok());
    for (size_t i = 1; i < path.size(); ++i) {
      Status st = f.PlayAndRepost(path[i], false, false);
      ASSERT_TRUE(st.ok()) << "replay of height " << i << ": " << st.ToString();
    }
    for (const auto& t : pool) {
      Status st = f.DoTx(std::make_shared<qldgpb::Transaction>(*t));
      ASSERT_TRUE(st.ok()) << "replayed post: " << st.ToString();
    }
    const auto walked = Effective(ChainDir::Dump(s));
    const auto replayed = Effective(ChainDir::Dump(f));
    ASSERT_TRUE(walked == replayed)
        << "the state differs from a replay to height " << path.size() - 1 << ":\n"
        << Describe(walked, replayed);
    f.Close();
  }

  ChainDir chain_;
  std::mt19937_64 rng_;
  std::vector<Wallet> wallets_;  // 3 and 4 propose blocks
  std::map<std::string, size_t> owner_;
  std::vector<std::string> blocks_;     // every block of the tree, the root first
  std::map<std::string, int64_t> seq_;  // transaction id -> order of making
  int64_t next_seq_ = 0;
  int forks_ = 0, walks_ = 0, plays_ = 0, posts_ = 0, refused_ = 0;
};

TEST(WalkEquivalenceTest, SeededRunsAgreeWithReplayAndConserveTheTotal) {
  for (uint64_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededRun run(seed);
    run.SetUp();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      run.Step(step);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_GT(run.forks(), 0);
    EXPECT_GT(run.walks(), 0);
    EXPECT_GT(run.plays(), 0);
    EXPECT_GT(run.refused(), 0);
  }
}

}  // namespace
}  // namespace qchain::state::chaintest
