#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "bcs/ledger/qledger/state/utxo/utxo_testing.h"

namespace qchain::state {
namespace {

using SelectTest = testing::UtxoFixture;

// The sum of the outputs stored under `addr`, read from the database (no cache), into `sum`.
void ScanBalance(UtxoVM& vm, const std::string& addr, bigint::BigInt* sum) {
  auto it = vm.ScanWithPrefix(AddressPrefix(addr));
  while (it->Next()) {
    UtxoItem item;
    ASSERT_TRUE(item.Loads(it->Value()).ok()) << addr;
    *sum += item.amount;
  }
}

std::set<std::string> Keys(const Selection& s) {
  std::set<std::string> out;
  for (const auto& in : s.inputs) {
    out.insert(MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset()));
  }
  return out;
}

TEST_F(SelectTest, AmountsFrozenAndZero) {
  ledger_.SetTrunkHeight(5);
  AddOutput("a", "\x01", 0, 30);
  AddOutput("a", "\x02", 0, 30, 0, /*cache=*/false);
  AddOutput("a", "\x03", 0, 50, 5);            // frozen at the trunk height: free
  AddOutput("a", "\x04", 0, 1000, 6);          // above the trunk height
  AddOutput("a", "\x05", 0, 1000, -1, false);  // for good
  auto zero = vm_->SelectUtxos("a", 0, true, false);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->inputs.empty());
  EXPECT_TRUE(zero->total.IsZero());
  EXPECT_FALSE(vm_->IsLockedKey(MakeUtxoKeyText("a", "\x01", 0)));

  auto all = vm_->SelectUtxos("a", 110, false, false);
  ASSERT_TRUE(all.ok()) << all.status().ToString();
  EXPECT_EQ(all->total.ToDecimal(), "110");
  EXPECT_EQ(all->inputs.size(), 3u);
  for (const auto& in : all->inputs) EXPECT_NE(in.frozen_height(), 6);

  // Too much: every lock taken is released again.
  auto more = vm_->SelectUtxos("a", 200, true, false);
  EXPECT_TRUE(more.status().Is(kErrNoEnoughUTXO));
  for (int t = 1; t <= 5; ++t) {
    EXPECT_FALSE(vm_->IsLockedKey(MakeUtxoKeyText("a", std::string(1, char(t)), 0)));
  }
  auto enough = vm_->SelectUtxos("a", 60, true, false);
  ASSERT_TRUE(enough.ok());
  EXPECT_GE(enough->total, bigint::BigInt(60));
  EXPECT_EQ(enough->lock_keys.size(), enough->inputs.size());
}

TEST_F(SelectTest, LocksKeepOthersOutUntilTheyExpire) {
  Reopen(100, /*lock_seconds=*/60);
  AddOutput("a", "\x01", 0, 10, 0, false);
  AddOutput("a", "\x02", 0, 10, 0, false);
  auto first = vm_->SelectUtxos("a", 10, true, false);
  ASSERT_TRUE(first.ok());
  auto second = vm_->SelectUtxos("a", 10, true, false);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(Keys(*first), Keys(*second));
  EXPECT_TRUE(vm_->SelectUtxos("a", 10, true, false).status().Is(kErrNoEnoughUTXO));
  // Without a lock, locked outputs are skipped too.
  EXPECT_TRUE(vm_->SelectUtxos("a", 10, false, false).status().Is(kErrNoEnoughUTXO));
  Advance(59);
  EXPECT_TRUE(vm_->SelectUtxos("a", 10, true, false).status().Is(kErrNoEnoughUTXO));
  Advance(1);  // t + 60: free again at the next sweep
  auto later = vm_->SelectUtxos("a", 20, true, false);
  ASSERT_TRUE(later.ok()) << later.status().ToString();
  EXPECT_EQ(later->total.ToDecimal(), "20");
}

TEST_F(SelectTest, ExcludeUnconfirmed) {
  qldgpb::InternalBlock blk;
  blk.set_blockid("b1");
  blk.set_height(1);
  blk.add_transactions()->set_txid("\x01");
  ledger_.AddBlock(blk);
  AddOutput("a", "\x01", 0, 10, 0, false);  // on the trunk
  AddOutput("a", "\x02", 0, 10);            // only in the pool
  auto s = vm_->SelectUtxos("a", 20, false, true);
  EXPECT_TRUE(s.status().Is(kErrNoEnoughUTXO));
  auto one = vm_->SelectUtxos("a", 10, false, true);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(Keys(*one), (std::set<std::string>{MakeUtxoKeyText("a", "\x01", 0)}));
}

TEST_F(SelectTest, ScanResumesAtTheLastStopAndWrapsAround) {
  // Outputs 1..6 of 10 each, stored only (no cache).
  for (int t = 1; t <= 6; ++t) AddOutput("a", std::string(1, char(t)), 0, 10, 0, false);
  // The first scan stops at output 2 and remembers it.
  auto s1 = vm_->SelectUtxos("a", 20, true, false);
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(Keys(*s1), (std::set<std::string>{"Ua_01_0", "Ua_02_0"}));
  // Lock outputs 4..6 elsewhere: the next scan starts at 2, passes the end and wraps to 3
  // and 1... only 3 is free, so it must also reach back past the start to find enough.
  for (int t = 4; t <= 6; ++t)
    ASSERT_TRUE(vm_->TryLockKey(MakeUtxoKeyText("a", std::string(1, char(t)), 0)));
  vm_->UnlockKey("Ua_01_0");  // free again, below the start key
  auto s2 = vm_->SelectUtxos("a", 20, true, false);
  ASSERT_TRUE(s2.ok()) << s2.status().ToString();
  EXPECT_EQ(Keys(*s2), (std::set<std::string>{"Ua_01_0", "Ua_03_0"}));
  EXPECT_EQ(s2->inputs[0].ref_txid(), "\x03");  // the part after the start key comes first
}

TEST_F(SelectTest, MergeBySize) {
  Reopen(100, 60, R"({"maxblocksize":"1"})");  // 1048576 * 0.8 / 2 = 419430 bytes
  protos::TxInput probe = In("a", std::string(32, 'x'), 0, 1);
  const int64_t per = static_cast<int64_t>(probe.ByteSizeLong());
  const int64_t fit = 419430 / per;
  std::mt19937 rng(7);
  for (int64_t i = 0; i < fit + 3; ++i) {
    std::string txid(32, '\0');
    for (auto& c : txid) c = static_cast<char>(rng());
    AddOutput("a", txid, 0, 1, 0, false);
  }
  auto s = vm_->SelectUtxosBySize("a", true, false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(static_cast<int64_t>(s->inputs.size()), fit);
  // The input that crossed the limit had its lock released but stays in the key list.
  EXPECT_EQ(static_cast<int64_t>(s->lock_keys.size()), fit + 1);
  EXPECT_FALSE(vm_->IsLockedKey(s->lock_keys.back()));
  auto empty = vm_->SelectUtxosBySize("nobody", false, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->inputs.empty());
}

// Many callers select with locks at once: no output is handed to two of them while locked;
// once the locks expire the outputs are handed out again.
TEST_F(SelectTest, ConcurrentSelectionsNeverShareALockedOutput) {
  Reopen(/*cache_size=*/64, /*lock_seconds=*/60);
  constexpr int kOutputs = 600;
  for (int i = 0; i < kOutputs; ++i) {
    std::string txid = {static_cast<char>(i >> 8), static_cast<char>(i & 0xff)};
    AddOutput("a", txid, 0, 1, 0, /*cache=*/i % 3 == 0);  // some from the cache, most stored
  }
  auto run = [&](int threads, int rounds) {
    std::mutex mu;
    std::map<std::string, int> handed;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          auto s = vm_->SelectUtxos("a", 1 + (t + r) % 3, true, false);
          if (!s.ok()) {
            ++failures;
            continue;
          }
          std::lock_guard<std::mutex> l(mu);
          for (const auto& k : Keys(*s)) ++handed[k];
        }
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& [k, n] : handed) EXPECT_EQ(n, 1) << k << " handed out twice";
    return handed.size();
  };
  size_t first = run(64, 4);
  EXPECT_GE(first, 64u * 4u);
  Advance(60);
  // Expired locks are reusable: the second wave finds outputs of the first.
  size_t second = run(64, 2);
  EXPECT_GE(second, 64u * 2u);
}

// The caches are replaced while selections, balance changes and queries and input checks run.
TEST_F(SelectTest, ConcurrentUseWhileCachesSwap) {
  for (int i = 0; i < 200; ++i) {
    AddOutput("a", std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xff)}, 0, 1);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    while (!stop) vm_->ClearCaches();
  });
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < 200; ++r) {
        switch ((t + r) % 4) {
          case 0:
            (void)vm_->SelectUtxos("a", 3, false, false);
            break;
          case 1: {  // a post whose changes cancel out
            PendingBalances pending;
            vm_->AddBalance("a", 1, &pending);
            vm_->SubBalance("a", 1, &pending);
            break;
          }
          case 2:
            (void)vm_->GetBalance("a");
            break;
          case 3: {
            qldgpb::Transaction tx;
            *tx.add_tx_inputs() = In("a", std::string{0, static_cast<char>(r)}, 0, 1);
            *tx.add_tx_outputs() = Out("b", 1);
            EXPECT_TRUE(vm_->CheckInputEqualOutput(tx, nullptr).ok());
            vm_->Cache()->Insert("a", MakeUtxoKeyText("a", "\x09", r), {1, 0});
            break;
          }
        }
      }
    });
  }
  for (size_t i = 1; i < ts.size(); ++i) ts[i].join();
  stop = true;
  ts[0].join();
  EXPECT_EQ(vm_->GetBalance("a")->ToDecimal(), "200");
}

// Posts move outputs between addresses from several threads (one in sixteen fails and clears
// the caches between its changes and its release), while other threads read balances: each
// time all are done, every cached balance equals a scan.
TEST_F(SelectTest, ConcurrentPostsFailuresAndReadsLeaveBalancesEqualToAScan) {
  Reopen(16 * UtxoCache::kMinShardItems);
  const std::vector<std::string> addrs = {"a", "b", "c", "d", "e", "f"};
  constexpr int kRounds = 30, kPosters = 4, kReaders = 3, kPosts = 200;
  struct Out {
    std::string addr, key;
    int64_t amount;
  };
  std::vector<std::vector<Out>> owned(kPosters);
  for (int t = 0; t < kPosters; ++t) {
    for (int i = 0; i < 4; ++i) {
      const std::string& addr = addrs[(t + i) % addrs.size()];
      std::string txid = "seed" + std::to_string(t) + "_" + std::to_string(i);
      owned[t].push_back({addr, AddOutput(addr, txid, 0, 10 + t + i, 0, false), 10 + t + i});
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> posting{kPosters};
    std::vector<std::thread> ts;
    for (int t = 0; t < kPosters; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(1000 * round + t);
        for (int n = 0; n < kPosts; ++n) {
          Out& o = owned[t][rng() % owned[t].size()];
          const std::string& to = addrs[rng() % addrs.size()];
          PendingBalances pending;
          vm_->SubBalance(o.addr, o.amount, &pending);
          vm_->AddBalance(to, o.amount, &pending);
          std::this_thread::yield();  // a wider window for the readers
          if (rng() % 16 == 0) {
            vm_->ClearCaches();  // the write failed; the release follows the clear
            continue;
          }
          std::string txid =
              std::to_string(round) + "_" + std::to_string(t) + "_" + std::to_string(n);
          std::string key = MakeUtxoKeyText(to, txid, 0);
          auto batch = tdb_.db()->NewBatch();
          EXPECT_TRUE(batch->Delete(o.key).ok());
          EXPECT_TRUE(batch->Put(key, UtxoItem{o.amount, 0}.Dumps()).ok());
          EXPECT_TRUE(batch->Write().ok());
          o.addr = to;
          o.key = std::move(key);
        }
        --posting;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      ts.emplace_back([&, r] {
        for (size_t i = r; posting > 0; ++i) {
          ASSERT_TRUE(vm_->GetBalance(addrs[i % addrs.size()]).ok());
        }
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& addr : addrs) {
      bigint::BigInt scan;
      ASSERT_NO_FATAL_FAILURE(ScanBalance(*vm_, addr, &scan));
      ASSERT_EQ(vm_->GetBalance(addr)->ToDecimal(), scan.ToDecimal())
          << addr << " after round " << round;
    }
  }
}

// Seeded random postings and spends: cached balances agree with a full scan of "U", with one
// shard of caches (a small cache size) and with sharded caches.
TEST_F(SelectTest, RandomOperationsKeepBalancesEqualToAScan) {
  int next_tx = 0;
  for (int64_t cache_size : {int64_t{8}, 16 * UtxoCache::kMinShardItems}) {
    SCOPED_TRACE(cache_size);
    Reopen(cache_size);
    std::mt19937 rng(20261221);
    const std::string round = std::to_string(cache_size);
    std::vector<std::string> addrs;
    for (const char* a : {"a", "b", "c", "d", "e", "f", "g", "h"}) addrs.push_back(a + round);
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> live;  // key, amount
    auto newtx = [&] {
      ++next_tx;
      return std::string{static_cast<char>(next_tx >> 8), static_cast<char>(next_tx & 0xff)};
    };
    for (int op = 0; op < 400; ++op) {
      const std::string& addr = addrs[rng() % addrs.size()];
      switch (rng() % 4) {
        case 0:
        case 1: {  // a new output
          int64_t amount = 1 + rng() % 100;
          std::string key = AddOutput(addr, newtx(), rng() % 3, amount, 0, rng() % 2);
          live[addr].push_back({key, amount});
          break;
        }
        case 2: {  // spend one output of addr to another address
          auto& outs = live[addr];
          if (outs.empty()) break;
          size_t i = rng() % outs.size();
          auto [key, amount] = outs[i];
          outs.erase(outs.begin() + i);
          ASSERT_TRUE(tdb_.db()->Delete(key).ok());
          vm_->RemoveUtxoCache(addr, key);
          vm_->SubBalance(addr, amount);
          const std::string& to = addrs[rng() % addrs.size()];
          std::string nk = AddOutput(to, newtx(), 0, amount, 0, true);
          live[to].push_back({nk, amount});
          break;
        }
        case 3:  // a query, which may cache the balance
          ASSERT_TRUE(vm_->GetBalance(addr).ok());
          break;
      }
    }
    for (const auto& addr : addrs) {
      bigint::BigInt scan;
      ASSERT_NO_FATAL_FAILURE(ScanBalance(*vm_, addr, &scan));
      auto got = vm_->GetBalance(addr);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->ToDecimal(), scan.ToDecimal()) << addr;
      int64_t model = 0;
      for (const auto& [k, a] : live[addr]) model += a;
      EXPECT_EQ(scan.ToDecimal(), std::to_string(model)) << addr;
    }
  }
}

}  // namespace
}  // namespace qchain::state
