// Randomised dependency graphs of UTXO spends and versioned-key reads and writes,
// admitted out of order, checked step by step against a model built from the
// transactions alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace qchain::tx {
namespace {

using testing::FakeLedger;
using testing::In;
using testing::MakeTx;
using testing::Read;
using testing::RecordingLogger;
using testing::Write;

using Version = std::pair<std::string, std::string>;  // (ref txid, offset) or ("", bucket key)

// Names the version an entry refers to. Version 1 of L0 gives {"L0", "1"}. The empty version has
// no producer, so the bucket key takes the place of the offset and keeps the empty versions of
// different keys apart.
Version VersionOf(const ::protos::TxInputExt& in) {
  if (in.ref_txid().empty()) return {"", BucketKey(in.bucket(), in.key())};
  return {in.ref_txid(), std::to_string(in.ref_offset())};
}

// An entry is an overwrite when the transaction also outputs the same bucket and key with a
// non-empty value; otherwise it is a read-only read. The model draws all its reader and writer
// distinctions from this.
bool Writes(const Transaction& tx, const ::protos::TxInputExt& in) {
  for (const auto& o : tx.tx_outputs_ext())
    if (o.bucket() == in.bucket() && o.key() == in.key() && !o.value().empty()) return true;
  return false;
}

// Builds ledger roots and a valid dependency graph, plus conflicting transactions.
class Generator {
 public:
  // conflict_pct: share of steps that add a conflicting transaction; old_pct: share of
  // read-only reads of an older version (whose overwriter must then wait for the reader).
  Generator(uint64_t seed, int conflict_pct, int old_pct)
      : rng_(seed), conflict_pct_(conflict_pct), old_pct_(old_pct) {}

  // Gives each root three outputs and three key versions, then runs the steps on top of them. Four
  // roots start the graph with 12 unspent outputs and 12 keys. The roots go to the ledger only,
  // never into txs.
  void Build(FakeLedger& ledger, int roots, int count) {
    for (int r = 0; r < roots; ++r) {
      std::string id = "L" + std::to_string(r);
      std::vector<Write> writes;
      for (int j = 0; j < 3; ++j) {
        std::string key = "k" + std::to_string(r) + "_" + std::to_string(j);
        writes.push_back({"b", key});
        current_[key] = {id, j};
        // history_ keeps every version including the current one, so that a later step can read
        // one that has been overwritten since.
        history_[key].push_back({id, j});
      }
      ledger.Add(MakeTx(id, {}, 3, {}, writes));
      for (int j = 0; j < 3; ++j) unspent_.push_back({id, j});
    }
    for (int i = 0; i < count; ++i) Step(i);
  }

  std::vector<TxPtr> txs;  // generation order: parents before children

 private:
  // Returns 0 to n - 1. n must be at least 1, as the distribution needs a range that is not empty;
  // callers test their containers first or know them to be filled.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Compares a draw from 0 to 99, so 0 percent never succeeds and 100 always does.
  bool Chance(int pct) { return Pick(100) < pct; }

  // Makes one transaction that is valid against the current state and moves the state on, so that
  // no two transactions from this method consume the same output or overwrite the same version.
  void Step(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "t%05d", i);
    const std::string id = buf;
    std::vector<In> ins;
    std::vector<Read> reads;
    std::vector<Write> writes;
    // Each key is used at most once per transaction. Writes goes by key, so a second entry for a
    // key would turn a plain read of it into an overwrite.
    std::set<std::string> keys_used;
    // About one transaction in twenty gets no inputs and no reads at all, which the pool links
    // under its stone node.
    const bool evidence = Chance(5);
    if (!evidence) {
      // A picked output moves from unspent_ to spent_, so later steps cannot spend it again, while
      // AddConflicting can do so on purpose.
      for (int n = Pick(3); n > 0 && !unspent_.empty(); --n) {
        int k = Pick(static_cast<int>(unspent_.size()));
        ins.push_back({unspent_[k].first, unspent_[k].second});
        spent_.push_back(unspent_[k]);
        unspent_.erase(unspent_.begin() + k);
      }
      std::vector<std::string> keys;
      for (const auto& [k, v] : current_) keys.push_back(k);
      for (int n = Pick(3); n > 0; --n) {  // read-only reads, sometimes of an old version
        const std::string& key = keys[Pick(static_cast<int>(keys.size()))];
        if (!keys_used.insert(key).second) continue;
        const auto& hist = history_[key];
        // An old-version draw takes in the whole history and may therefore still land on the
        // current version.
        auto v = Chance(old_pct_) ? hist[Pick(static_cast<int>(hist.size()))] : current_[key];
        reads.push_back({"b", key, v.first, v.second});
      }
      for (int n = Pick(3); n > 0; --n) {  // overwrites of the current version
        const std::string& key = keys[Pick(static_cast<int>(keys.size()))];
        if (!keys_used.insert(key).second) continue;
        auto v = current_[key];
        // The version is recorded before current_ moves on, since a conflicting transaction must
        // overwrite this same version again.
        overwritten_.push_back({key, v});
        reads.push_back({"b", key, v.first, v.second});
        // The offset is the size before the push, which is the index the write is about to get: 0
        // for the first overwrite, 1 for the second.
        current_[key] = {id, static_cast<int>(writes.size())};
        history_[key].push_back(current_[key]);
        writes.push_back({"b", key});
      }
      if (Chance(15)) {  // a never-written key: read it, or write it from the empty version
        std::string key = "f" + std::to_string(Pick(12));
        // A key written once is in current_ from then on, so the loops above may pick it like any
        // root key in later steps.
        if (fresh_written_.contains(key)) {
          // Written already: an old-version read only when asked for.
          if (keys_used.insert(key).second) {
            // history_ has no entry for the empty version, so it is offered here. An old_pct_ of 3
            // gives a 15 percent chance, and 0 gives none.
            auto v = Chance(old_pct_ * 5) ? std::pair<std::string, int>{"", 0} : current_[key];
            reads.push_back({"b", key, v.first, v.second});
          }
        } else if (keys_used.insert(key).second) {
          reads.push_back({"b", key, "", 0});
          // The other half stays a plain read of the empty version and leaves the key unwritten,
          // so further readers or one writer can still follow.
          if (Chance(50)) {
            fresh_written_.insert(key);
            current_[key] = {id, static_cast<int>(writes.size())};
            history_[key].push_back(current_[key]);
            writes.push_back({"b", key});
          }
        }
      }
      // Every non-evidence transaction uses something: at least the first root version.
      if (ins.empty() && reads.empty()) reads.push_back({"b", "k0_0", "L0", 0});
    }
    const int outputs = 1 + Pick(3);
    txs.push_back(MakeTx(id, ins, outputs, reads, writes));
    // Outputs become available only after the transaction is built, so it cannot spend its own.
    for (int j = 0; j < outputs; ++j) unspent_.push_back({id, j});

    if (Chance(conflict_pct_)) AddConflicting(i);
  }

  // A transaction that consumes something a generated one already consumes; with a child
  // that may arrive before it.
  void AddConflicting(int i) {
    const std::string id = "x" + std::to_string(i);
    std::vector<In> ins;
    std::vector<Read> reads;
    std::vector<Write> writes;
    // The three cases repeat a spend, an overwrite of a produced version, or a write from the
    // empty version. When the chosen list is still empty, nothing is added.
    switch (Pick(3)) {
      case 0:
        if (!spent_.empty()) {
          auto s = spent_[Pick(static_cast<int>(spent_.size()))];
          ins.push_back({s.first, s.second});
        }
        break;
      case 1:
        if (!overwritten_.empty()) {
          auto& [key, v] = overwritten_[Pick(static_cast<int>(overwritten_.size()))];
          reads.push_back({"b", key, v.first, v.second});
          writes.push_back({"b", key});
        }
        break;
      default:
        if (!fresh_written_.empty()) {
          auto it = fresh_written_.begin();
          std::advance(it, Pick(static_cast<int>(fresh_written_.size())));
          reads.push_back({"b", *it, "", 0});
          writes.push_back({"b", *it});
        }
    }
    // Without inputs the transaction would count as evidence and conflict with nothing.
    if (ins.empty() && reads.empty()) return;
    // Its output is not added to unspent_, so generated transactions never depend on a transaction
    // that may be refused.
    txs.push_back(MakeTx(id, ins, 1, reads, writes));
    // If the parent is refused, this child keeps waiting on a placeholder, which exercises orphans
    // that are never resolved.
    if (Chance(40)) txs.push_back(MakeTx(id + "c", {{id, 0}}, 1));
  }

  std::mt19937_64 rng_;
  int conflict_pct_, old_pct_;
  // Pairs of transaction id and output offset.
  std::vector<std::pair<std::string, int>> unspent_, spent_;
  std::map<std::string, std::pair<std::string, int>> current_;
  std::map<std::string, std::vector<std::pair<std::string, int>>> history_;
  std::vector<std::pair<std::string, std::pair<std::string, int>>> overwritten_;
  std::set<std::string> fresh_written_;
};

// What the pool should hold, derived from the transactions alone.
class Model {
 public:
  // `generation` lists every transaction with parents before children.
  Model(const std::set<std::string>& ledger_ids, const std::vector<TxPtr>& generation)
      : ledger_(ledger_ids) {
    // Holds the ids of all generated transactions, admitted or not; Recompute relies on this
    // order.
    for (const auto& tx : generation) order_.push_back(tx->txid());
  }

  // Admits tx unless it consumes what an admitted transaction consumes.
  bool Admit(const TxPtr& tx) {
    // The claims are collected locally first and merged only after every test has passed, so a
    // refused transaction leaves no trace. The same sets catch a transaction that consumes one
    // thing twice. Remove and Confirm do not release claims, so all admissions must come before
    // them.
    std::set<std::pair<std::string, int>> outs, vers;
    std::set<std::string> empties;
    for (const auto& in : tx->tx_inputs()) {
      std::pair<std::string, int> o{in.ref_txid(), in.ref_offset()};
      if (spent_.contains(o) || !outs.insert(o).second) return false;
    }
    for (const auto& in : tx->tx_inputs_ext()) {
      // Read-only reads claim nothing; any number of transactions may read one version.
      if (!Writes(*tx, in)) continue;
      if (in.ref_txid().empty()) {
        std::string bk = BucketKey(in.bucket(), in.key());
        if (empty_written_.contains(bk) || !empties.insert(bk).second) return false;
      } else {
        std::pair<std::string, int> v{in.ref_txid(), in.ref_offset()};
        if (overwritten_.contains(v) || !vers.insert(v).second) return false;
      }
    }
    for (const auto& o : outs) spent_.insert(o);
    for (const auto& v : vers) overwritten_.insert(v);
    for (const auto& e : empties) empty_written_.insert(e);
    alive_[tx->txid()] = tx;
    return true;
  }

  // Refs of a transaction to other transactions (UTXO and versioned reads).
  static std::vector<std::string> Refs(const Transaction& tx) {
    // A parent used twice is listed twice, and references to the empty version are left out
    // because they have no producer.
    std::vector<std::string> r;
    for (const auto& in : tx.tx_inputs()) r.push_back(in.ref_txid());
    for (const auto& in : tx.tx_inputs_ext())
      if (!in.ref_txid().empty()) r.push_back(in.ref_txid());
    return r;
  }

  // Derives orphans and placeholders from scratch. It must run after every change to the admitted
  // set, before Ready, CheckOrder or Conflicts, which look up orphan_ with at().
  void Recompute() {
    orphan_.clear();
    placeholders_.clear();
    for (const auto& id : order_) {
      auto it = alive_.find(id);
      if (it == alive_.end()) continue;
      bool orphan = false;
      for (const auto& r : Refs(*it->second)) {
        if (alive_.contains(r)) {
          // The parent's status is already known, because parents come earlier in order_.
          orphan = orphan || orphan_[r];
        } else if (!ledger_.contains(r) && !confirmed_.contains(r)) {
          // The producer is neither admitted, confirmed nor in the ledger, so the pool must hold a
          // placeholder for it.
          placeholders_.insert(r);
          orphan = true;
        }
      }
      orphan_[id] = orphan;
    }
  }

  // The transactions a walk must hand out.
  std::set<std::string> Ready() const {
    std::map<Version, std::set<std::string>> readers;
    for (const auto& [id, tx] : alive_)
      for (const auto& in : tx->tx_inputs_ext())
        if (!Writes(*tx, in)) readers[VersionOf(in)].insert(id);
    // blockers lists what must be handed out before a transaction: its parents in the pool and,
    // for an overwriter, the read-only readers of that version. If R reads v and W overwrites v, W
    // is blocked by R. dependents is the reverse.
    std::map<std::string, std::set<std::string>> blockers, dependents;
    for (const auto& [id, tx] : alive_) {
      auto& b = blockers[id];
      for (const auto& r : Refs(*tx))
        if (alive_.contains(r)) b.insert(r);
      for (const auto& in : tx->tx_inputs_ext()) {
        if (!Writes(*tx, in)) continue;
        auto it = readers.find(VersionOf(in));
        if (it == readers.end()) continue;
        for (const auto& r : it->second)
          if (r != id) b.insert(r);
      }
      for (const auto& x : b) dependents[x].insert(id);
    }
    std::set<std::string> ready;
    std::deque<std::string> q;
    for (const auto& [id, b] : blockers)
      if (b.empty() && !orphan_.at(id)) q.push_back(id);
    while (!q.empty()) {
      std::string id = q.front();
      q.pop_front();
      ready.insert(id);
      for (const auto& d : dependents[id]) {
        auto& b = blockers[d];
        b.erase(id);
        // Orphans are never queued, so they never leave the blocker sets of others. An overwriter
        // thus stays out while a reader of its version is an orphan, even if its own parents are
        // all ready.
        if (b.empty() && !orphan_.at(d) && !ready.contains(d)) q.push_back(d);
      }
    }
    return ready;
  }

  // Checks the order of a walk: parents first, read-only readers before their overwriter.
  ::testing::AssertionResult CheckOrder(const std::vector<std::string>& walk) const {
    // Only the order and validity of what was handed out are checked here; the caller compares the
    // walk with Ready to see that nothing is missing.
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < walk.size(); ++i)
      if (!pos.emplace(walk[i], i).second)
        return ::testing::AssertionFailure() << "handed out twice: " << walk[i];
    std::map<Version, std::set<std::string>> readers;
    for (const auto& [id, tx] : alive_)
      for (const auto& in : tx->tx_inputs_ext())
        if (!Writes(*tx, in)) readers[VersionOf(in)].insert(id);
    for (const auto& [id, i] : pos) {
      auto it = alive_.find(id);
      if (it == alive_.end()) return ::testing::AssertionFailure() << "not in the pool: " << id;
      if (orphan_.at(id)) return ::testing::AssertionFailure() << "orphan handed out: " << id;
      for (const auto& r : Refs(*it->second))
        if (alive_.contains(r) && (!pos.contains(r) || pos.at(r) > i))
          return ::testing::AssertionFailure() << id << " before its parent " << r;
      for (const auto& in : it->second->tx_inputs_ext()) {
        if (!Writes(*it->second, in)) continue;
        auto rd = readers.find(VersionOf(in));
        if (rd == readers.end()) continue;
        for (const auto& r : rd->second)
          if (r != id && (!pos.contains(r) || pos.at(r) > i))
            return ::testing::AssertionFailure() << "writer " << id << " before reader " << r;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Pool transactions that depend on `id` through a spend, an overwrite or a read.
  std::vector<std::string> Children(const std::string& id) const {
    // Scans every admitted transaction, slow but independent of the pool's links. An overwriter is
    // no child of the readers it waits for; only references count.
    std::vector<std::string> c;
    for (const auto& [cid, tx] : alive_) {
      auto refs = Refs(*tx);
      if (std::find(refs.begin(), refs.end(), id) != refs.end()) c.push_back(cid);
    }
    return c;
  }

  // `from` and its descendants, never entering `ranged`.
  std::set<std::string> Closure(const std::vector<std::string>& from,
                                const std::set<std::string>& ranged) const {
    std::set<std::string> out;
    std::vector<std::string> stack(from.begin(), from.end());
    while (!stack.empty()) {
      std::string id = stack.back();
      stack.pop_back();
      // A ranged transaction also ends the descent: with A, B, C in a chain and B ranged, the
      // closure of A is A alone. The failed insert stops a second visit when two paths meet.
      if (ranged.contains(id) || !out.insert(id).second) continue;
      for (const auto& c : Children(id)) stack.push_back(c);
    }
    return out;
  }

  // Brute-force conflicts of block transaction b.
  std::set<std::string> Conflicts(const Transaction& b, const std::set<std::string>& in_block,
                                  std::set<std::string> ranged) const {
    const bool in_pool = alive_.contains(b.txid()) && !orphan_.at(b.txid());
    // ranged is a copy, so the caller's set stays as it was. A block transaction matches its own
    // inputs in the loops below, and this entry drops it from the result.
    if (in_pool) ranged.insert(b.txid());
    // A version is looked up only when its producer is unconfirmed or a confirmed root.
    auto known = [&](const std::string& ref) {
      if (ref.empty()) return true;
      if (alive_.contains(ref)) return !orphan_.at(ref);
      return ledger_.contains(ref) || confirmed_.contains(ref);
    };
    // Whether b writes is decided by bucket and key alone; the value plays no part here, unlike in
    // Writes.
    std::set<std::string> out_keys;
    for (const auto& o : b.tx_outputs_ext()) out_keys.insert(BucketKey(o.bucket(), o.key()));
    std::vector<std::string> seeds;
    for (const auto& [id, tx] : alive_) {
      bool hit = false;
      for (const auto& bin : b.tx_inputs())
        for (const auto& in : tx->tx_inputs())
          hit = hit || (in.ref_txid() == bin.ref_txid() && in.ref_offset() == bin.ref_offset());
      for (const auto& bin : b.tx_inputs_ext()) {
        if (!known(bin.ref_txid())) continue;
        const bool b_writes = out_keys.contains(BucketKey(bin.bucket(), bin.key()));
        for (const auto& in : tx->tx_inputs_ext()) {
          if (VersionOf(in) != VersionOf(bin)) continue;
          const bool p_writes = Writes(*tx, in);
          // A read by b conflicts with an overwriter unless b is itself in the pool. A write by b
          // conflicts with a reader unless that reader is in the same block, and with another
          // writer unless it is b itself.
          if (!b_writes && !in_pool && p_writes) hit = true;
          if (b_writes && !p_writes && !in_block.contains(id)) hit = true;
          if (b_writes && p_writes && id != b.txid()) hit = true;
        }
      }
      if (hit) seeds.push_back(id);
    }
    return Closure(seeds, ranged);
  }

  // Removed ids are not remembered, so a remaining reference to one would become a placeholder.
  // Confirmed ids are kept and still satisfy their children.
  void Remove(const std::set<std::string>& ids) {
    for (const auto& id : ids) alive_.erase(id);
  }
  void Confirm(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      alive_.erase(id);
      confirmed_.insert(id);
    }
  }

  const std::map<std::string, TxPtr>& alive() const { return alive_; }
  bool orphan(const std::string& id) const { return orphan_.at(id); }
  const std::set<std::string>& placeholders() const { return placeholders_; }

 private:
  std::set<std::string> ledger_, confirmed_;
  std::map<std::string, TxPtr> alive_;
  std::vector<std::string> order_;  // generation order
  // What admitted transactions have consumed: outputs spent and versions overwritten, each as
  // producer id and offset. Writes from the empty version have no producer and are kept by bucket
  // key.
  std::set<std::pair<std::string, int>> spent_, overwritten_;
  std::set<std::string> empty_written_;
  std::map<std::string, bool> orphan_;
  std::set<std::string> placeholders_;
};

// Returning false ends the walk after stop_after transactions. With 0 the whole pool is walked,
// since the size is at least 1 when it is compared.
std::vector<std::string> Walk(Mempool& pool, size_t stop_after = 0) {
  std::vector<std::string> out;
  pool.Range([&](const TxPtr& tx) {
    out.push_back(tx->txid());
    return out.size() != stop_after;
  });
  return out;
}

class MempoolGraphTest : public ::testing::TestWithParam<int> {};

// Runs the pool and the model side by side through three phases: admissions, then conflict
// searches that change nothing in the pool, then confirmations and deletions. Both get the same
// operation before each comparison.
TEST_P(MempoolGraphTest, MatchesModelAfterEveryStep) {
  const int seed = GetParam();
  std::mt19937_64 rng(seed * 7919 + 1);
  FakeLedger ledger;
  // Seeds divisible by 3 have no conflicts and even seeds no old reads, so seed 0 has neither, 2
  // only conflicts, 3 only old reads and 1 both.
  Generator gen(seed, seed % 3 == 0 ? 0 : 4, seed % 2 == 0 ? 0 : 3);
  gen.Build(ledger, 4, 220);
  // Must name exactly the roots that Build creates, or the model would take a missing one for a
  // placeholder.
  std::set<std::string> ledger_ids = {"L0", "L1", "L2", "L3"};
  auto log = std::make_shared<RecordingLogger>(LogLevel::kError);
  Mempool pool(&ledger, 0, log);
  Model model(ledger_ids, gen.txs);

  // Children before parents: reversed for even seeds, shuffled for odd ones.
  std::vector<TxPtr> order = gen.txs;
  if (seed % 2 == 0) {
    std::reverse(order.begin(), order.end());
  } else {
    std::shuffle(order.begin(), order.end(), rng);
  }

  auto check_state = [&](const std::string& when) {
    ASSERT_TRUE(pool.CheckGraph().ok()) << when << ": " << pool.CheckGraph().message();
    // The model's orphan flags are stale after the last operation and must be renewed before
    // anything is compared.
    model.Recompute();
    for (const auto& [id, tx] : model.alive())
      ASSERT_EQ(pool.WhereIs(id), model.orphan(id) ? 'o' : 'u') << when << " " << id;
    const auto walk = Walk(pool);
    ASSERT_TRUE(model.CheckOrder(walk)) << when;
    ASSERT_EQ(std::set<std::string>(walk.begin(), walk.end()), model.Ready()) << when;
    if (!walk.empty()) {
      // k lies between 1 and the walk's length. A walk cut short must give the same first k
      // transactions, which also shows that the order is repeatable and one walk does not disturb
      // the next.
      const size_t k = 1 + rng() % walk.size();
      ASSERT_EQ(Walk(pool, k), std::vector<std::string>(walk.begin(), walk.begin() + k)) << when;
    }
  };

  for (const auto& tx : order) {
    const bool admitted = model.Admit(tx);
    Status st = pool.PutTx(tx);
    ASSERT_EQ(st.ok(), admitted) << tx->txid() << ": " << st.message();
    check_state("after " + tx->txid());
    // The pool's count includes placeholders as well as real transactions.
    ASSERT_EQ(pool.GetTxCounnt(),
              static_cast<int64_t>(model.alive().size() + model.placeholders().size()));
  }

  // Conflict search against the brute-force model, one ranged set per "block".
  std::vector<std::string> alive_ids;
  for (const auto& [id, tx] : model.alive()) alive_ids.push_back(id);
  for (int block = 0; block < 6; ++block) {
    RangedSet ranged;
    std::set<std::string> model_ranged;
    std::vector<TxPtr> probes;
    for (int j = 0; j < 4; ++j) {
      const auto& base = model.alive().at(alive_ids[rng() % alive_ids.size()]);
      if (rng() % 3 == 0) {
        probes.push_back(base);  // a pool transaction itself
      } else {
        // The copy consumes what its base consumes under a new id, so the base itself can be found
        // as a conflict.
        auto probe = std::make_shared<Transaction>(*base);  // same inputs, another id
        probe->set_txid("probe" + std::to_string(block) + "_" + std::to_string(j));
        if (rng() % 2 == 0) probe->clear_tx_outputs_ext();  // its reads become read-only
        probes.push_back(probe);
      }
    }
    // Membership in the block matters when a probe overwrites a version: a reader from the same
    // block is then no conflict. The random extra ids may repeat.
    TxidSet in_block;
    std::set<std::string> in_block_model;
    for (const auto& p : probes) in_block.insert(p->txid()), in_block_model.insert(p->txid());
    for (int j = 0; j < 5; ++j) {
      const auto& id = alive_ids[rng() % alive_ids.size()];
      in_block.insert(id);
      in_block_model.insert(id);
    }
    for (const auto& p : probes) {
      const auto want = model.Conflicts(*p, in_block_model, model_ranged);
      // The probes share one ranged set, so their order counts: what an earlier probe reported is
      // not reported again for a later one.
      const auto got = pool.FindConflictByTx(*p, in_block, &ranged);
      std::vector<std::string> got_ids;
      for (const auto& t : got) got_ids.push_back(t->txid());
      ASSERT_EQ(std::set<std::string>(got_ids.begin(), got_ids.end()), want) << p->txid();
      // The comparison of sets above hides duplicates, so the lengths are compared as well.
      ASSERT_EQ(got_ids.size(), want.size()) << "listed twice";
      // Descendants come before their ancestors.
      std::map<std::string, size_t> pos;
      for (size_t i = 0; i < got_ids.size(); ++i) pos[got_ids[i]] = i;
      for (const auto& id : got_ids)
        for (const auto& c : model.Children(id))
          if (pos.contains(c)) {
            ASSERT_LT(pos[c], pos[id]) << c << " after " << id;
          }
      // Brings the model's ranged set level with the pool's before the next probe: all that was
      // reported, plus the probe itself if it is a non-orphan pool transaction.
      model_ranged.insert(want.begin(), want.end());
      if (model.alive().contains(p->txid()) && !model.orphan(p->txid()))
        model_ranged.insert(p->txid());
    }
  }

  // Confirmations, deletions and conflicting confirmations.
  for (int step = 0; step < 25 && !model.alive().empty(); ++step) {
    const int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      auto walk = Walk(pool);
      if (walk.empty()) continue;
      // Takes a prefix of 1 to 20 transactions. Walks put parents first, so no confirmed
      // transaction leaves an unconfirmed parent behind.
      walk.resize(1 + rng() % std::min<size_t>(walk.size(), 20));
      std::vector<TxPtr> block;
      for (const auto& id : walk) block.push_back(model.alive().at(id));
      pool.BatchConfirmTx(block);
      model.Confirm(walk);
      // A confirmed transaction may be kept for its children or be gone already; it just must not
      // be unconfirmed.
      for (const auto& id : walk) ASSERT_NE(pool.WhereIs(id), 'u');
    } else if (op == 1) {
      auto it = model.alive().begin();
      std::advance(it, rng() % model.alive().size());
      const std::string id = it->first;
      // Worked out before the pool changes; orphans may be chosen as well.
      const auto want = model.Closure({id}, {});
      std::vector<std::string> got;
      for (const auto& t : pool.DeleteTxAndChildren(id)) got.push_back(t->txid());
      ASSERT_EQ(std::set<std::string>(got.begin(), got.end()), want);
      // Descendants are listed first, so the transaction asked for comes last.
      ASSERT_EQ(got.back(), id);
      model.Remove(want);
    } else {
      auto it = model.alive().begin();
      std::advance(it, rng() % model.alive().size());
      auto probe = std::make_shared<Transaction>(*it->second);
      probe->set_txid("block" + std::to_string(step));
      // Spends and overwrites what the pool transaction does: that one and its
      // descendants leave, unless what it consumes is itself confirmed already.
      ASSERT_TRUE(pool.ConfirmTx(probe).ok());
      std::vector<std::string> seeds;
      for (const auto& [pid, ptx] : model.alive()) {
        // Only producers that are admitted or placeholders count. If the copied transaction spends
        // output 0 of L0, a ledger root, or writes from the empty version, that input evicts
        // nothing.
        bool hit = false;
        for (const auto& bin : probe->tx_inputs())
          for (const auto& in : ptx->tx_inputs())
            hit = hit || (in.ref_txid() == bin.ref_txid() && in.ref_offset() == bin.ref_offset() &&
                          (model.alive().contains(in.ref_txid()) ||
                           model.placeholders().contains(in.ref_txid())));
        for (const auto& bin : probe->tx_inputs_ext())
          for (const auto& in : ptx->tx_inputs_ext())
            hit = hit || (Writes(*probe, bin) && Writes(*ptx, in) && !in.ref_txid().empty() &&
                          VersionOf(in) == VersionOf(bin) &&
                          (model.alive().contains(in.ref_txid()) ||
                           model.placeholders().contains(in.ref_txid())));
        if (hit) seeds.push_back(pid);
      }
      // The probe's own id is not confirmed in the model, as no transaction refers to it.
      model.Remove(model.Closure(seeds, {}));
    }
    check_state("mutation " + std::to_string(step));
  }
  // The logger keeps errors, and none of these operations may cause one, refused admissions
  // included.
  for (const auto& line : log->Records()) ADD_FAILURE() << "logged: " << line.msg;
}

// The upper bound is exclusive: seeds 0 to 11 cover each mix of conflicts and old reads, chosen by
// the remainders modulo 3 and 2, at least twice.
INSTANTIATE_TEST_SUITE_P(Seeds, MempoolGraphTest, ::testing::Range(0, 12));

}  // namespace
}  // namespace qchain::tx
