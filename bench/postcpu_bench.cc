// The steps a post costs on its own thread besides the signature check, each beside a raw
// bound in the same run: the transaction id and signing digest beside OpenSSL's double
// SHA-256 of the same two streams; new outputs entering and leaving the output cache beside
// a plain hash map of the same keys; a new output's stored value beside OpenSSL's decimal text
// of its amount; a post's database batch built and written through the posting committer
// beside the same batch built and written through LevelDB's own API; the whole verification
// of transfers by signers in turn beside OpenSSL's verification of their signatures alone;
// a post's state work (input check, spend, new output, key locks, output cache) beside
// LevelDB's own read of the same inputs, the one database access that work needs.
// OpenSSL's EC_KEY verification is the bound: the least its own API spends on one signature.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcs/ledger/qledger/state/context/tracked_batch.h"
#include "bcs/ledger/qledger/state/engine/post_commit.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/splock.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "bench/engine_store.h"
#include "bench/post_writes.h"
#include "bench/raw_leveldb.h"
#include "lib/testing/testing.h"

namespace {

using qchain::state::testing::StateHarness;
using qchain::state::testing::Wallet;

// A signed one-input, one-output transfer, as the posting benchmark posts.
const qldgpb::Transaction& Transfer() {
  static const std::shared_ptr<qldgpb::Transaction> tx = [] {
    StateHarness h;
    Wallet a = h.NewWallet("bench-a");
    Wallet b = h.NewWallet("bench-b");
    auto coins = h.Fund({{a.addr, 10}});
    return h.Transfer(a, {coins[0]}, {{b.addr, 10}});
  }();
  return *tx;
}

void BM_TxIdAndDigest(benchmark::State& state) {
  const qldgpb::Transaction& tx = Transfer();
  for (auto _ : state) {
    auto both = qchain::txhash::MakeTransactionIDAndDigest(tx);
    benchmark::DoNotOptimize(both);
  }
}
BENCHMARK(BM_TxIdAndDigest)->Repetitions(5)->ReportAggregatesOnly(true);

// The bound: OpenSSL's double SHA-256 of the id's and the digest's streams, encoded beforehand.
void BM_TxStreamsRawSha256(benchmark::State& state) {
  const qldgpb::Transaction& tx = Transfer();
  const std::string id_stream = *qchain::txhash::EncodeTxData(tx, true);
  const std::string digest_stream = *qchain::txhash::EncodeTxData(tx, false);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  for (auto _ : state) {
    for (const std::string* s : {&id_stream, &digest_stream}) {
      unsigned char once[32], twice[32];
      unsigned int n = 0;
      EVP_Digest(s->data(), s->size(), once, &n, md, nullptr);
      EVP_Digest(once, sizeof once, twice, &n, md, nullptr);
      benchmark::DoNotOptimize(twice);
    }
  }
  EVP_MD_free(md);
}
BENCHMARK(BM_TxStreamsRawSha256)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int kAddrs = 64;
constexpr int kLive = 8192;  // outputs held while new ones come and old ones are spent

std::vector<std::string> Addrs() {
  std::vector<std::string> a;
  for (int i = 0; i < kAddrs; ++i) a.push_back("QVbenchaddress" + std::to_string(1000000 + i));
  return a;
}
std::string KeyOf(const std::string& addr, int i) {
  return qchain::state::MakeUtxoKeyText(addr, std::string(32, static_cast<char>(i)) +
                                                  std::to_string(i), 0);
}

// One new output cached and one spent output removed per iteration, with the posting
// configuration's cache limit.
void BM_UtxoCacheInsertRemove(benchmark::State& state) {
  const auto addrs = Addrs();
  std::vector<std::string> keys;
  for (int i = 0; i < 2 * kLive; ++i) keys.push_back(KeyOf(addrs[i % kAddrs], i));
  qchain::state::UtxoCache cache(100000);
  const qchain::state::UtxoItem item{10, 0};
  for (int i = 0; i < kLive; ++i) cache.Insert(addrs[i % kAddrs], keys[i], item);
  int i = kLive;
  for (auto _ : state) {
    const int in = i % (2 * kLive), out = (i - kLive) % (2 * kLive);
    cache.Insert(addrs[in % kAddrs], keys[in], item);
    cache.Remove(addrs[out % kAddrs], keys[out]);
    ++i;
  }
}
BENCHMARK(BM_UtxoCacheInsertRemove)->Repetitions(5)->ReportAggregatesOnly(true);

// The bound: the same keys into and out of one plain hash map.
void BM_RawMapInsertErase(benchmark::State& state) {
  const auto addrs = Addrs();
  std::vector<std::string> keys;
  for (int i = 0; i < 2 * kLive; ++i) keys.push_back(KeyOf(addrs[i % kAddrs], i));
  std::unordered_map<std::string, int64_t> map;
  for (int i = 0; i < kLive; ++i) map.emplace(keys[i], 10);
  int i = kLive;
  for (auto _ : state) {
    const int in = i % (2 * kLive), out = (i - kLive) % (2 * kLive);
    map.emplace(keys[in], 10);
    map.erase(keys[out]);
    ++i;
  }
}
BENCHMARK(BM_RawMapInsertErase)->Repetitions(5)->ReportAggregatesOnly(true);

// A new output's stored value, as each post writes one per output.
void BM_UtxoItemDumps(benchmark::State& state) {
  const qchain::state::UtxoItem item{10, 0};
  for (auto _ : state) {
    std::string v = item.Dumps();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_UtxoItemDumps)->Repetitions(5)->ReportAggregatesOnly(true);

// The bound of its amount's text: OpenSSL's decimal form of the same number.
void BM_RawBnToDecimal(benchmark::State& state) {
  BIGNUM* bn = BN_new();
  BN_set_word(bn, 10);
  for (auto _ : state) {
    char* s = BN_bn2dec(bn);
    benchmark::DoNotOptimize(s);
    OPENSSL_free(s);
  }
  BN_free(bn);
}
BENCHMARK(BM_RawBnToDecimal)->Repetitions(5)->ReportAggregatesOnly(true);

// Posts of a transfer's shape (its input's entry deleted, its output's entry and its unconfirmed
// record put), each built in a batch of its own and written on the posting thread, into a fresh
// database with the state's budget (128 MB: 64 MiB block cache, 32 MiB write buffer).
constexpr int kPosts = 20000;

struct PostKeys : qchain::bench::PostWrites {
  PostKeys() {
    const auto addrs = Addrs();
    for (int k = 0; k < kPosts; ++k) {
      spent.push_back(KeyOf(addrs[k % kAddrs], k));
      made.push_back(KeyOf(addrs[(k + 1) % kAddrs], kPosts + k));
      unconfirmed.push_back("N" + std::string(32, static_cast<char>(k)) + std::to_string(k));
    }
  }
};
const PostKeys& Posts() {
  static const PostKeys* p = new PostKeys();
  return *p;
}

// A fresh database with the state's budget and a posting committer over it.
struct PostDb {
  qchain::testing::TempDir dir{"qchain_bench"};
  std::unique_ptr<qchain::storage::kvdb::Database> db;
  std::unique_ptr<qchain::state::PostCommitter> committer;
  PostDb() {
    auto opened = qchain::bench::OpenEngineStore(dir.path(), qchain::bench::kStateBudgetMb);
    if (!opened.ok()) std::abort();
    db = std::move(opened).value();
    committer = std::make_unique<qchain::state::PostCommitter>(db.get());
  }
};

// A post's batch built and dropped unwritten, on 1 and on 8 threads at once (each with a
// database of its own): arg 0 recorded in memory, arg 1 in the committer's own batch of the
// database, as a post builds it.
void BM_PostBatchBuild(benchmark::State& state) {
  const PostKeys& p = Posts();
  const bool direct = state.range(0) == 1;
  PostDb pdb;
  qchain::state::PostCommitter& committer = *pdb.committer;
  int k = 0;
  for (auto _ : state) {
    std::unique_ptr<qchain::state::RecordingBatch> b =
        direct ? committer.NewPostBatch() : std::make_unique<qchain::state::RecordingBatch>();
    p.Into(*b, k);
    benchmark::DoNotOptimize(b->ValueSize());
    k = (k + 1) % kPosts;
  }
}
BENCHMARK(BM_PostBatchBuild)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The bound: the same batch in LevelDB's own.
void BM_RawWriteBatchBuild(benchmark::State& state) {
  const PostKeys& p = Posts();
  int k = 0;
  for (auto _ : state) {
    leveldb::WriteBatch b;
    p.Into(b, k);
    benchmark::DoNotOptimize(b.ApproximateSize());
    k = (k + 1) % kPosts;
  }
}
BENCHMARK(BM_RawWriteBatchBuild)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

// Arg 0: the post recorded in memory and replayed into a database batch by the committer;
// arg 1: the post queued in the committer's own batch of the database, as a post is. On one
// thread, and on 8 posting into one database at once.
void BM_PostBatchBuildAndCommit(benchmark::State& state) {
  static std::unique_ptr<PostDb> shared;
  const PostKeys& p = Posts();
  const bool direct = state.range(0) == 1;
  // Made before every thread passes the start of the timed loop, dropped after they all end it.
  if (state.thread_index() == 0) shared = std::make_unique<PostDb>();
  const int step = state.threads();
  int k = state.thread_index();
  for (auto _ : state) {
    qchain::state::PostCommitter& committer = *shared->committer;
    std::unique_ptr<qchain::state::RecordingBatch> b =
        direct ? committer.NewPostBatch() : std::make_unique<qchain::state::RecordingBatch>();
    p.Into(*b, k);
    if (!committer.Commit(*b).ok()) state.SkipWithError("a post's write failed");
    k += step;
  }
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_PostBatchBuildAndCommit)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kPosts)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PostBatchBuildAndCommit)
    ->Arg(0)
    ->Arg(1)
    ->Threads(8)
    ->Iterations(kPosts / 8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The bound: the same batches built and written through LevelDB with the engine's options.
void BM_RawLevelDBBatchBuildAndWrite(benchmark::State& state) {
  const PostKeys& p = Posts();
  qchain::testing::TempDir dir("qchain_bench");
  qchain::bench::RawLevelDB raw(dir.path() + "/db", qchain::bench::kStateBudgetMb);
  leveldb::DB* const ldb = raw.db.get();
  int k = 0;
  for (auto _ : state) {
    leveldb::WriteBatch b;
    p.Into(b, k);
    if (!ldb->Write(leveldb::WriteOptions(), &b).ok()) std::abort();
    ++k;
  }
}
BENCHMARK(BM_RawLevelDBBatchBuildAndWrite)
    ->Iterations(kPosts)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Signed one-input, one-output transfers by 64 signers, each paying the next, as the posting
// benchmark makes them; with each signer's key as OpenSSL's own record and each digest.
struct SignedTurns {
  static constexpr int kSigners = 64;
  StateHarness h;
  std::vector<std::shared_ptr<qldgpb::Transaction>> txs;
  std::vector<EC_KEY*> keys;
  std::vector<std::string> digests;
  SignedTurns() {
    std::vector<Wallet> w;
    std::vector<std::pair<std::string, int64_t>> outs;
    for (int i = 0; i < kSigners; ++i) {
      w.push_back(h.NewWallet("turn" + std::to_string(i)));
      outs.emplace_back(w.back().addr, 10);
    }
    auto coins = h.Fund(outs);
    for (int i = 0; i < kSigners; ++i) {
      txs.push_back(h.Transfer(w[i], {coins[i]}, {{w[(i + 1) % kSigners].addr, 10}}));
      EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
      auto x = *w[i].key.pub.x, y = *w[i].key.pub.y;
      if (k == nullptr ||
          EC_KEY_set_public_key_affine_coordinates(k, x.mutable_bn(), y.mutable_bn()) != 1) {
        std::abort();
      }
      keys.push_back(k);
      digests.push_back(*qchain::txhash::MakeTxDigestHash(*txs.back()));
    }
  }
};

SignedTurns& Turns() {
  static SignedTurns* t = new SignedTurns;
  return *t;
}

// The whole verification a post makes, of the transfers in turn.
void BM_VerifyTxInTurn(benchmark::State& state) {
  SignedTurns& t = Turns();
  size_t i = 0;
  for (auto _ : state) {
    auto r = t.h.state().VerifyTx(*t.txs[i++ % t.txs.size()]);
    if (!r.first) state.SkipWithError("a transfer failed verification");
  }
}
BENCHMARK(BM_VerifyTxInTurn)->Repetitions(5)->ReportAggregatesOnly(true);

// The bound: OpenSSL verifying the same DER signatures over the same digests with each
// signer's key set up beforehand.
void BM_RawEcdsaVerifyInTurn(benchmark::State& state) {
  SignedTurns& t = Turns();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % t.txs.size();
    const std::string& der = t.txs[k]->initiator_signs(0).sign();
    const std::string& d = t.digests[k];
    const int ok = ECDSA_verify(0, reinterpret_cast<const unsigned char*>(d.data()),
                                static_cast<int>(d.size()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()), t.keys[k]);
    if (ok != 1) state.SkipWithError("a signature failed verification");
  }
}
BENCHMARK(BM_RawEcdsaVerifyInTurn)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int kStatePosts = 4096;

// A fresh state holding kStatePosts funded coins, and a signed transfer spending each.
struct StatePosts {
  StateHarness h;
  std::vector<std::shared_ptr<qldgpb::Transaction>> txs;
  StatePosts() {
    std::vector<Wallet> w;
    for (int i = 0; i < kAddrs; ++i) w.push_back(h.NewWallet("post" + std::to_string(i)));
    std::vector<std::pair<std::string, int64_t>> outs;
    for (int k = 0; k < kStatePosts; ++k) outs.emplace_back(w[k % kAddrs].addr, 10);
    auto coins = h.Fund(outs);
    for (int k = 0; k < kStatePosts; ++k) {
      txs.push_back(h.Transfer(w[k % kAddrs], {coins[k]}, {{w[(k + 1) % kAddrs].addr, 10}}));
    }
  }
};

// What a post does to the state besides its write, one transfer after another: the key locks
// taken and released, the input check (one database read), the spend and the new output
// recorded into the post's batch, and the new output moved into the output cache. Nothing is
// written, so every round finds the same coins unspent.
void BM_PostStateWork(benchmark::State& state) {
  StatePosts p;
  qchain::state::State& st = p.h.state();
  // A post holds the state's lock shared; this one thread holds it for the whole run.
  qchain::state::State::WriteLock hold(st);
  size_t k = 0;
  for (auto _ : state) {
    const qldgpb::Transaction& tx = *p.txs[k++ % p.txs.size()];
    auto [locked, all] = st.utxo()->SpLock().TryLock(qchain::state::ExtractLockKeys(tx));
    qchain::state::TrackedBatch batch(std::make_unique<qchain::state::RecordingBatch>());
    qchain::state::CacheFiller filler;
    if (!all || !st.DoTxInternal(tx, &batch, &filler).ok()) std::abort();
    filler.Commit(st.utxo()->Cache().get());
    st.utxo()->SpLock().Unlock(locked);
  }
}
BENCHMARK(BM_PostStateWork)->Repetitions(5)->ReportAggregatesOnly(true);

// The bound: LevelDB reading the same inputs' entries through its own API.
void BM_RawLevelDBReadInputs(benchmark::State& state) {
  StatePosts p;
  std::vector<std::string> keys;
  leveldb::WriteBatch fill;
  for (const auto& tx : p.txs) {
    const auto& in = tx->tx_inputs(0);
    keys.push_back(qchain::state::MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset()));
    fill.Put(keys.back(), qchain::state::UtxoItem{10, 0}.Dumps());
  }
  qchain::testing::TempDir dir("qchain_bench");
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(o, dir.path() + "/db", &raw).ok()) std::abort();
  std::unique_ptr<leveldb::DB> db(raw);
  if (!db->Write(leveldb::WriteOptions(), &fill).ok()) std::abort();
  size_t k = 0;
  std::string v;
  for (auto _ : state) {
    if (!db->Get(leveldb::ReadOptions(), keys[k++ % keys.size()], &v).ok()) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RawLevelDBReadInputs)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
