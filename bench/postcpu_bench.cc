// The steps a post costs on its own thread besides the signature check, each beside a raw
// bound in the same run: the transaction id and signing digest beside OpenSSL's double
// SHA-256 of the same two streams; new outputs entering and leaving the output cache beside
// a plain hash map of the same keys; a new output's stored value beside OpenSSL's decimal text
// of its amount.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"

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

}  // namespace

BENCHMARK_MAIN();
