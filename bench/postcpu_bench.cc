// The steps a post costs on its own thread besides the signature check, each beside a raw
// bound in the same run: the transaction id and signing digest beside OpenSSL's double
// SHA-256 of the same two streams; new outputs entering and leaving the output cache beside
// a plain hash map of the same keys; a new output's stored value beside OpenSSL's decimal text
// of its amount; a post's state work (input check, spend, new output, key locks, output cache)
// beside LevelDB's own read of the same inputs, the one database access that work needs.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcs/ledger/qledger/state/context/tracked_batch.h"
#include "bcs/ledger/qledger/state/engine/post_commit.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"
#include "bcs/ledger/qledger/state/utxo/splock.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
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

constexpr int kPosts = 4096;

// A fresh state holding kPosts funded coins, and a signed transfer spending each.
struct Posts {
  StateHarness h;
  std::vector<std::shared_ptr<qldgpb::Transaction>> txs;
  Posts() {
    std::vector<Wallet> w;
    for (int i = 0; i < kAddrs; ++i) w.push_back(h.NewWallet("post" + std::to_string(i)));
    std::vector<std::pair<std::string, int64_t>> outs;
    for (int k = 0; k < kPosts; ++k) outs.emplace_back(w[k % kAddrs].addr, 10);
    auto coins = h.Fund(outs);
    for (int k = 0; k < kPosts; ++k) {
      txs.push_back(h.Transfer(w[k % kAddrs], {coins[k]}, {{w[(k + 1) % kAddrs].addr, 10}}));
    }
  }
};

// What a post does to the state besides its write, one transfer after another: the key locks
// taken and released, the input check (one database read), the spend and the new output
// recorded into the post's batch, and the new output moved into the output cache. Nothing is
// written, so every round finds the same coins unspent.
void BM_PostStateWork(benchmark::State& state) {
  Posts p;
  qchain::state::State& st = p.h.state();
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
  Posts p;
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
