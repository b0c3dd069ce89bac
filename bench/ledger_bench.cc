// Transaction ids per second over both streams (with the bare double SHA-256 of the same
// stream as the bound), ids with signing digests, the check of a pulled block's body, and
// confirmation of blocks of 10,000 transactions beside one raw LevelDB batch write of the same
// keys and values (LevelDB's own API, not our storage interface), each on a fresh store of the
// same state.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "bcs/ledger/qledger/ledger/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bench/raw_leveldb.h"
#include "lib/testing/testing.h"

namespace qchain::ledger {
namespace {

// A typical transfer with a contract call: two inputs, two outputs, one request, signatures.
qldgpb::Transaction Typical(int version, int n) {
  qldgpb::Transaction tx;
  tx.set_version(version);
  tx.set_nonce("1700000000" + std::to_string(10000000 + n));
  tx.set_timestamp(1700000000000000000 + n);
  tx.set_initiator("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  for (int i = 0; i < 2; ++i) {
    auto* in = tx.add_tx_inputs();
    in->set_ref_txid(std::string(32, static_cast<char>('a' + i)));
    in->set_ref_offset(i);
    in->set_from_addr("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
    in->set_amount("\x0f\x42\x40");
    auto* out = tx.add_tx_outputs();
    out->set_amount("\x01\x86\xa0");
    out->set_to_addr("SmJG3rH2ZzYQ9ojxhbRCPwFiE9y6pD1Co");
  }
  auto* req = tx.add_contract_requests();
  req->set_module_name("wasm");
  req->set_contract_name("counter");
  req->set_method_name("increase");
  (*req->mutable_args())["key"] = "value";
  req->add_resource_limits()->set_limit(1000000);
  auto* s = tx.add_initiator_signs();
  s->set_publickey(R"({"Curvname":"P-256","X":1234567890123456789,"Y":9876543210987654321})");
  s->set_sign(std::string(71, '\x30'));
  return tx;
}

void BM_TxIdJsonStream(benchmark::State& state) {
  qldgpb::Transaction tx = Typical(1, 0);
  for (auto _ : state) benchmark::DoNotOptimize(txhash::MakeTransactionID(tx));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("tx ids/s, version 1");
}
BENCHMARK(BM_TxIdJsonStream);

void BM_TxIdBinaryStream(benchmark::State& state) {
  qldgpb::Transaction tx = Typical(3, 0);
  for (auto _ : state) benchmark::DoNotOptimize(txhash::MakeTransactionID(tx));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("tx ids/s, version 3");
}
BENCHMARK(BM_TxIdBinaryStream);

// The bound: double SHA-256 of an already built stream of the same transaction.
void BM_DoubleSha256OfStreamBound(benchmark::State& state) {
  const std::string stream = txhash::EncodeTxBinary(Typical(3, 0), true);
  for (auto _ : state) benchmark::DoNotOptimize(txhash::DoubleSha256(stream));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("bound: hash of a " + std::to_string(stream.size()) + "-byte stream");
}
BENCHMARK(BM_DoubleSha256OfStreamBound);

// The id and the signing digest of one transaction: made together (one encoding, the shared
// part hashed once), and one after the other, as two callers that each want one make them.
void BM_TxIdAndDigest(benchmark::State& state) {
  qldgpb::Transaction tx = Typical(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(txhash::MakeTransactionIDAndDigest(tx));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("together");
}
void BM_TxIdThenDigest(benchmark::State& state) {
  qldgpb::Transaction tx = Typical(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(txhash::MakeTransactionID(tx));
    benchmark::DoNotOptimize(txhash::MakeTxDigestHash(tx));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("one after the other");
}
BENCHMARK(BM_TxIdAndDigest)->ArgName("version")->Arg(1)->Arg(3)->Repetitions(5);
BENCHMARK(BM_TxIdThenDigest)->ArgName("version")->Arg(1)->Arg(3)->Repetitions(5);

// The ledger's check of a pulled block's body, its header checked already (as a catching-up
// node checks it): ids, repeats, the merkle tree and its root, the coinbase. Blocks of 1,000.
void BM_CheckBlockBodyOf1000Txs(benchmark::State& state) {
  testing::Chain c;
  auto l = c.Create();
  std::vector<qldgpb::Transaction> txs = c.Txs(0);
  for (int n = 1; txs.size() < 1000; ++n) {
    qldgpb::Transaction tx = Typical(1, n);
    tx.set_txid(*txhash::MakeTransactionID(tx));
    txs.push_back(std::move(tx));
  }
  const qldgpb::InternalBlock b = c.Block(l.get(), l->GetMeta()->tip_blockid(), std::move(txs));
  for (auto _ : state) {
    if (!l->CheckBlock(b, "bench", /*header_verified=*/true).valid()) {
      state.SkipWithError("the block does not check");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel("checked tx/s");
}
BENCHMARK(BM_CheckBlockBodyOf1000Txs)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The next block of 10,000 transactions (the coinbase first) on the ledger's tip.
std::shared_ptr<qldgpb::InternalBlock> NextBlock(testing::Chain& c, Ledger* l, int* n) {
  std::vector<qldgpb::Transaction> txs = c.Txs(0);
  txs.reserve(10000);
  while (txs.size() < 10000) {
    qldgpb::Transaction tx = Typical(3, ++*n);
    tx.set_txid(*txhash::MakeTransactionID(tx));
    txs.push_back(std::move(tx));
  }
  return std::make_shared<qldgpb::InternalBlock>(
      c.Block(l, l->GetMeta()->tip_blockid(), std::move(txs)));
}

void BM_ConfirmBlockOf10000Txs(benchmark::State& state) {
  testing::Chain c;
  auto l = c.Create();
  int n = 0;
  // The caller's block is made outside the timed part, as the bound's input is, and shared
  // with the ledger as the miner and the synchroniser share theirs.
  std::shared_ptr<qldgpb::InternalBlock> b;
  for (auto _ : state) {
    state.PauseTiming();
    b.reset();
    b = NextBlock(c, l.get(), &n);
    state.ResumeTiming();
    ConfirmStatus st = l->ConfirmBlock(b, false);
    if (!st.succ) state.SkipWithError("confirm failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("confirmed tx/s");
}
BENCHMARK(BM_ConfirmBlockOf10000Txs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->UseRealTime();

// Raw LevelDB opened with the options our store uses for a 128 MB budget.
struct RawDB {
  qchain::testing::TempDir tmp{"qchain_ledger_bench"};
  qchain::bench::RawLevelDB raw{tmp.path() + "/db", 128};
  leveldb::DB* const db = raw.db.get();
};

// The bound: one raw LevelDB batch of exactly what confirming the same block writes. A scratch
// ledger confirms each block outside the timed part; the batch then carries the records that
// confirmation left there: every transaction's "C" record, the block's and its parent's "B"
// headers, the height, branch and meta entries, and the two deletions. The raw store starts
// from a copy of the scratch ledger's genesis state. The "C" records come sorted by key, as
// confirmation queues them, or (sorted:0) in the block's order, which LevelDB's memtable takes
// more slowly.
void BM_BatchWriteOf10000TxsBound(benchmark::State& state) {
  testing::Chain c;
  auto l = c.Create();
  storage::kvdb::Database* src = l->GetBaseDB();
  RawDB raw;
  {
    leveldb::WriteBatch genesis;
    auto it = src->NewIteratorWithRange("", std::nullopt);
    while (it->Next()) genesis.Put(std::string(it->Key()), std::string(it->Value()));
    if (!raw.db->Write(leveldb::WriteOptions(), &genesis).ok()) std::abort();
  }
  int n = 0;
  struct Op {
    std::string key, value;
    bool del;
  };
  std::vector<Op> ops;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = NextBlock(c, l.get(), &n);
    const std::string parent = b->pre_hash();
    if (!l->ConfirmBlock(b, false).succ) std::abort();
    // In the order confirmation queues them.
    ops.clear();
    auto put = [&](std::string key) {
      auto v = src->Get(key);
      if (!v.ok()) std::abort();
      ops.push_back({std::move(key), std::move(*v), false});
    };
    auto del = [&](std::string key) { ops.push_back({std::move(key), {}, true}); };
    put("B" + parent);
    put(HeightKey(b->height() - 1));
    put("B" + b->blockid());
    put(HeightKey(b->height()));
    del("ZI" + parent);
    put("ZI" + b->blockid());
    const size_t first = ops.size();
    for (const auto& tx : b->transactions()) put("C" + tx.txid());
    if (state.range(0) != 0) {  // as confirmation queues them; else in the block's order
      std::stable_sort(ops.begin() + first, ops.end(),
                       [](const Op& x, const Op& y) { return x.key < y.key; });
    }
    del("PB" + b->blockid());
    put("M");
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (const Op& op : ops) {
      if (op.del) {
        batch.Delete(op.key);
      } else {
        batch.Put(op.key, op.value);
      }
    }
    if (!raw.db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetLabel("bound: records/s of one raw batch");
}
BENCHMARK(BM_BatchWriteOf10000TxsBound)
    ->ArgName("sorted")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace
}  // namespace qchain::ledger

BENCHMARK_MAIN();
