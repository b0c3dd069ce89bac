/*
 * Checks which keys a transaction yields, how held keys conflict, and that releasing them empties
 * the lock table. Tx builds transactions from short lists and Texts renders their keys with the
 * lock type as a suffix, so the expected lists are plain strings. The lock tests hand back
 * whatever TryLock returned, after failed attempts as well, and use the table's size to show that
 * nothing is left behind.
 */
#include "bcs/ledger/qledger/state/utxo/splock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qchain::state {
namespace {

// Each read is given as "bucket/key" and split at its first slash, so the key part may hold more
// slashes. Outputs are added empty, since their lock keys come from txid and index alone.
qldgpb::Transaction Tx(const std::string& txid, std::vector<std::pair<std::string, int>> spends,
                       int outputs, std::vector<std::string> reads,
                       std::vector<std::pair<std::string, std::string>> writes) {
  qldgpb::Transaction tx;
  tx.set_txid(txid);
  for (auto& [id, off] : spends) {
    auto* in = tx.add_tx_inputs();
    in->set_ref_txid(id);
    in->set_ref_offset(off);
  }
  for (int i = 0; i < outputs; ++i) tx.add_tx_outputs();
  for (auto& r : reads) {
    auto* in = tx.add_tx_inputs_ext();
    in->set_bucket(r.substr(0, r.find('/')));
    in->set_key(r.substr(r.find('/') + 1));
  }
  for (auto& [bucket, key] : writes) {
    auto* out = tx.add_tx_outputs_ext();
    out->set_bucket(bucket);
    out->set_key(key);
    out->set_value("v");
  }
  return tx;
}

std::vector<std::string> Texts(const std::vector<LockKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.String());
  return out;
}

// The last table entry has 17 keys, one more than the insertion sort takes, so it goes through
// stable_sort. Order is by text, not by number: t_10 comes before t_2 because '1' is less than
// '2'.
TEST(LockKeyTest, ExtractLockKeys) {
  struct Case {
    const char* name;
    qldgpb::Transaction tx;
    std::vector<std::string> want;
  } cases[] = {
      {"spends and creates", Tx("t", {{"p", 1}}, 2, {}, {}), {"p_1:X", "t_0:X", "t_1:X"}},
      {"same input twice", Tx("t", {{"p", 0}, {"p", 0}}, 0, {}, {}), {"p_0:X"}},
      {"read only is shared, read and written exclusive",
       Tx("t", {}, 0, {"b/r", "b/w"}, {{"b", "w"}}),
       {"b/r:S", "b/w:X"}},
      {"transient writes take no lock", Tx("t", {}, 0, {}, {{"$transient", "x"}}), {}},
      {"kinds mixed out of order", Tx("t", {{"p", 3}, {"a", 1}}, 0, {"z/1", "b/2"}, {{"b", "2"}}),
       {"a_1:X", "b/2:X", "p_3:X", "z/1:S"}},
      {"many keys sort as text",
       Tx("t", {}, 17, {}, {}),
       {"t_0:X", "t_1:X", "t_10:X", "t_11:X", "t_12:X", "t_13:X", "t_14:X", "t_15:X", "t_16:X",
        "t_2:X", "t_3:X", "t_4:X", "t_5:X", "t_6:X", "t_7:X", "t_8:X", "t_9:X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(ExtractLockKeys(c.tx)), c.want) << c.name;
  EXPECT_EQ((LockKey{0, "abc"}).String(), "abc");
}

TEST(SpinLockTest, ConflictsAndSharing) {
  SpinLock sl;
  // Yields b/r shared, p_0 exclusive and t1_0 exclusive; these three stay held while the cases
  // run.
  auto spend = ExtractLockKeys(Tx("t1", {{"p", 0}}, 1, {"b/r"}, {}));
  auto [held, ok] = sl.TryLock(spend);
  ASSERT_TRUE(ok);
  struct Case {
    const char* name;
    qldgpb::Transaction tx;
    bool ok;
  } cases[] = {
      {"same output spent", Tx("t2", {{"p", 0}}, 0, {}, {}), false},
      {"spends an output still being posted", Tx("t3", {{"t1", 0}}, 0, {}, {}), false},
      {"reads the shared key too", Tx("t4", {}, 0, {"b/r"}, {}), true},
      {"writes the shared key", Tx("t5", {}, 0, {"b/r"}, {{"b", "r"}}), false},
      {"unrelated", Tx("t6", {{"q", 0}}, 1, {"b/x"}, {{"b", "x"}}), true},
  };
  for (const auto& c : cases) {
    // A case that gets b/r raises its holders from 1 to 2, and its Unlock brings them back to 1,
    // so the size stays 3.
    const size_t before = sl.Size();
    auto [locked, got] = sl.TryLock(ExtractLockKeys(c.tx));
    EXPECT_EQ(got, c.ok) << c.name;
    sl.Unlock(locked);
    EXPECT_EQ(sl.Size(), before) << c.name << ": releasing leaves the table as it was";
  }
  // Two readers: the key stays held until both release.
  auto [reader, rok] = sl.TryLock(ExtractLockKeys(Tx("t7", {}, 0, {"b/r"}, {})));
  ASSERT_TRUE(rok);
  // Removes p_0 and t1_0 but only lowers the count of b/r from 2 to 1, as the second reader still
  // holds it.
  sl.Unlock(held);
  EXPECT_TRUE(sl.IsLocked("b/r"));
  EXPECT_FALSE(sl.IsLocked("p_0"));
  sl.Unlock(reader);
  EXPECT_FALSE(sl.IsLocked("b/r"));
  EXPECT_EQ(sl.Size(), 0u);
}

// Shared holders come and go while writers probe the key: a writer never gets in while a
// reader holds it, and the table ends empty.
TEST(SpinLockTest, ConcurrentSharedAndExclusive) {
  SpinLock sl;
  std::atomic<int> readers{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  const std::vector<LockKey> shared = {{kLockShared, "k"}};
  const std::vector<LockKey> excl = {{kLockExclusive, "k"}};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads take the key shared and four take it exclusively.
        if (t % 2 == 0) {
          auto [l, ok] = sl.TryLock(shared);
          if (ok) {
            // Raised after the lock is taken and lowered before it is released, so a nonzero count
            // means that some reader holds the key.
            ++readers;
            --readers;
          }
          sl.Unlock(l);
        } else {
          auto [l, ok] = sl.TryLock(excl);
          if (ok && readers.load() != 0) bad = true;
          // After a failed attempt the list is empty, so this does not touch the other threads'
          // entry.
          sl.Unlock(l);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(sl.Size(), 0u);
}

}  // namespace
}  // namespace qchain::state
