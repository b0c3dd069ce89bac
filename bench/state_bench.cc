// Coin selection and versioned-model reads and writes per second over a real state database,
// with raw gets of the same database in the same run as the bound.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/meta/meta.h"
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "bench/engine_store.h"
#include "lib/storage/storage.h"
#include "lib/testing/testing.h"

namespace {

namespace kvdb = qchain::storage::kvdb;
using namespace qchain::state;  // NOLINT

constexpr int kOutputs = 20000;
constexpr int kKeys = 10000;

std::string TxId(int i) {
  std::string id(32, '\0');
  std::snprintf(id.data(), id.size(), "tx%08d", i);
  return id;
}

struct Env {
  qchain::testing::TempDir tmp{"qchain_state_bench"};
  std::string dir = tmp.path();
  std::unique_ptr<kvdb::Database> db;
  FakeLedger ledger;
  std::unique_ptr<Meta> meta;
  std::unique_ptr<UtxoVM> vm;
  std::unique_ptr<QModel> qm;

  Env() {
    auto r = qchain::bench::OpenEngineStore(dir, qchain::bench::kStateBudgetMb);
    if (!r.ok()) std::abort();
    db = std::move(r).value();
    ledger.SetGenesis(*qchain::ledger::GenesisBlock::New(R"({"maxblocksize":"128"})"));
    meta = std::move(Meta::NewMeta(&ledger, db.get())).value();
    UtxoOptions o;
    o.tmp_lock_seconds = 0;  // every lock has expired by the next selection
    vm = std::move(UtxoVM::MakeUtxo(&ledger, meta.get(), db.get(), o)).value();
    qm = std::make_unique<QModel>(&ledger, db.get());
    auto batch = db->NewBatch();
    for (int i = 0; i < kOutputs; ++i) {
      UtxoItem item{qchain::bigint::BigInt(1 + i % 7), 0};
      (void)batch->Put(MakeUtxoKeyText("alice", TxId(i), 0), item.Dumps());
    }
    (void)batch->Write();
    // Transactions of ten writes each write every key once; their "N" entries hold the values.
    auto b2 = db->NewBatch();
    for (int t = 0; t < kKeys / 10; ++t) {
      qldgpb::Transaction tx;
      tx.set_txid("kv" + TxId(t));
      for (int i = t * 10; i < t * 10 + 10; ++i) {
        auto* in = tx.add_tx_inputs_ext();
        in->set_bucket("b");
        in->set_key("k" + std::to_string(i));
        auto* out = tx.add_tx_outputs_ext();
        out->set_bucket("b");
        out->set_key("k" + std::to_string(i));
        out->set_value(std::string(64, 'v'));
      }
      (void)qm->DoTx(tx, b2.get());
      (void)b2->Put("N" + tx.txid(), tx.SerializeAsString());
    }
    (void)b2->Write();
  }
  ~Env() {
    qm.reset();
    vm.reset();
    meta.reset();
    db.reset();
  }
};

Env& Shared() {
  static Env* env = new Env();
  return *env;
}

// Selections of 20 from outputs of 1..7, locking what they take; the scan resumes where the
// previous one stopped.
void BM_SelectUtxos(benchmark::State& state) {
  Env& e = Shared();
  qchain::bigint::BigInt need(20);
  for (auto _ : state) {
    auto s = e.vm->SelectUtxos("alice", need, true, false);
    if (!s.ok()) state.SkipWithError(s.status().ToString().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("selections");
}
BENCHMARK(BM_SelectUtxos)->ThreadRange(1, 8)->UseRealTime();

// Current-version reads: the version from the database, the value from the bucket's version
// cache (range 1000 keys) or decoded from the writing transaction (range 10000 keys, more
// versions than the cache holds).
void BM_QModelGet(benchmark::State& state) {
  Env& e = Shared();
  const int range = static_cast<int>(state.range(0));
  int i = 0;
  for (auto _ : state) {
    auto v = e.qm->Get("b", "k" + std::to_string(i++ % range));
    if (!v.ok()) state.SkipWithError(v.status().ToString().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QModelGet)->Arg(1000)->Arg(kKeys)->ThreadRange(1, 8)->UseRealTime();

// The bound: a raw get of the same version entries.
void BM_RawGetBound(benchmark::State& state) {
  Env& e = Shared();
  int i = 0;
  for (auto _ : state) {
    auto v = e.db->Get("ZUb/k" + std::to_string(i++ % kKeys));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawGetBound)->ThreadRange(1, 8)->UseRealTime();

// Posted transactions of one read and one write each: checks, versions, batch write.
void BM_QModelDoTxWrite(benchmark::State& state) {
  Env& e = Shared();
  int64_t n = 0;
  const std::string key = "t" + std::to_string(state.thread_index());
  // The version the next write must name: whatever an earlier run left.
  std::string prev_txid = e.qm->Get("w", key)->ref_txid;
  static std::atomic<int64_t> run{0};
  const int64_t this_run = run++;
  for (auto _ : state) {
    qldgpb::Transaction tx;
    tx.set_txid("w" + std::to_string(this_run) + "_" + std::to_string(n++));
    auto* in = tx.add_tx_inputs_ext();
    in->set_bucket("w");
    in->set_key(key);
    in->set_ref_txid(prev_txid);
    auto* out = tx.add_tx_outputs_ext();
    out->set_bucket("w");
    out->set_key(in->key());
    out->set_value("value");
    auto batch = e.db->NewBatch();
    auto st = e.qm->DoTx(tx, batch.get());
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      break;
    }
    (void)batch->Put("N" + tx.txid(), tx.SerializeAsString());
    (void)batch->Write();
    prev_txid = tx.txid();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QModelDoTxWrite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
