// The pow kind's nonce search: nonces tried per second on one core, beside OpenSSL's double
// SHA-256 (EVP, one context reused) of the same header bytes with the same four bytes
// rewritten per hash, in one paired loop so that a change of load cannot tilt the ratio, and
// beside `openssl speed -evp sha256 -bytes N` (one SHA-256 of the header length, not two).
// Then the time from the check of a higher block to the end of the search it supersedes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bcs/consensus/pow/pow.h"
#include "bcs/consensus/pow/testing.h"
#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"

namespace {

using namespace qchain;
using namespace qchain::consensus;
using namespace qchain::consensus::pow;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kChunk = 4096;  // nonces a timed step

struct Fixture {
  Fixture() {
    crypt = testing::Crypto();
    w = testing::NewWallet(*crypt, "bench");
    ledger = std::make_shared<testing::MemLedger>();
    ledger->Add(testing::Stored(w, 0, "", 0, 0));
    header = testing::Header(w, 1, ledger->TipId(), 1, 256);
    stream = *ledger::EncodeBlockIDStream(*header);
  }
  std::shared_ptr<crypto::base::CryptoClient> crypt;
  testing::Wallet w;
  std::shared_ptr<testing::MemLedger> ledger;
  std::shared_ptr<qldgpb::InternalBlock> header;
  std::string stream;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

double Median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Our search of kChunk nonces (a target no id meets, so every nonce is tried) against
// kChunk EVP double hashes, alternating which goes first.
void BM_PairedNonceSearch(benchmark::State& state) {
  Fixture& f = F();
  Options opts;
  opts.max_tries = kChunk;
  auto k = NewPoWConsensusWith(testing::Ctx(f.crypt, f.w, f.ledger),
                               {"pow", testing::PowConfig(256, 10, 1000, 256), 1, 0}, opts);
  (void)k->Start();
  auto agent = state::NewBlockAgent(f.header);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string bytes = f.stream;
  auto* nonce_at = reinterpret_cast<unsigned char*>(bytes.data()) + 4;
  unsigned char first[32], second[32];
  uint32_t n = 0;
  auto ours = [&] { benchmark::DoNotOptimize(k->CalculateBlock(agent)); };
  auto openssl = [&] {
    for (uint64_t i = 0; i < kChunk; ++i, ++n) {
      nonce_at[0] = static_cast<unsigned char>(n);
      nonce_at[1] = static_cast<unsigned char>(n >> 8);
      nonce_at[2] = static_cast<unsigned char>(n >> 16);
      nonce_at[3] = static_cast<unsigned char>(n >> 24);
      unsigned int len = 0;
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
      EVP_DigestFinal_ex(ctx, first, &len);
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, first, sizeof first);
      EVP_DigestFinal_ex(ctx, second, &len);
      benchmark::DoNotOptimize(second);
    }
  };
  std::vector<double> t_ours, t_openssl;
  bool ours_first = true;
  for (auto _ : state) {
    const auto a = Clock::now();
    if (ours_first)
      ours();
    else
      openssl();
    const auto b = Clock::now();
    if (ours_first)
      openssl();
    else
      ours();
    const auto c = Clock::now();
    const double x = std::chrono::duration<double>(b - a).count();
    const double y = std::chrono::duration<double>(c - b).count();
    t_ours.push_back(ours_first ? x : y);
    t_openssl.push_back(ours_first ? y : x);
    ours_first = !ours_first;
    state.SetIterationTime(x + y);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  (void)k->Stop();
  if (t_ours.empty()) return;
  const double m_ours = Median(t_ours), m_openssl = Median(t_openssl);
  state.counters["nonce/s"] = kChunk / m_ours;
  state.counters["evp_hash/s"] = kChunk / m_openssl;
  state.counters["ratio"] = m_openssl / m_ours;
  state.counters["header_bytes"] = static_cast<double>(f.stream.size());
}
BENCHMARK(BM_PairedNonceSearch)->UseManualTime()->MinTime(0.5)->Repetitions(9);

// `openssl speed -evp sha256 -bytes N` on one core, N the header's length: single SHA-256
// hashes per wall-clock second (0 when the command is missing or says nothing parseable).
void BM_OpensslSpeedSha256(benchmark::State& state) {
  const size_t n = F().stream.size();
  double per_s = 0;
  for (auto _ : state) {
    const std::string cmd = "openssl speed -elapsed -seconds 1 -evp sha256 -bytes " +
                            std::to_string(n) + " 2>/dev/null";
    per_s = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p) != nullptr) {
        const std::string l(line);
        // "sha256   123456.78k": thousands of bytes per second.
        if (l.rfind("sha256", 0) != 0 || l.find('k') == std::string::npos) continue;
        const size_t end = l.find_last_of('k');
        const size_t start = l.find_last_of(' ', end);
        per_s = std::atof(l.substr(start + 1, end - start - 1).c_str()) * 1000 / n;
      }
      pclose(p);
    }
  }
  state.counters["sha256/s"] = per_s;
  state.counters["double_sha256/s"] = per_s / 2;
}
BENCHMARK(BM_OpensslSpeedSha256)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// A search at height 21 under 40 leading zero bits (it never ends by itself) is superseded by
// a valid block at height 22 whose target bits are easy; the time from the start of that
// block's check, and from its end, to CalculateBlock's return.
void BM_SupersedeLatency(benchmark::State& state) {
  Fixture& f = F();
  auto l = std::make_shared<testing::MemLedger>();
  l->Add(testing::Stored(f.w, 0, "", 0, 0));
  for (int h = 1; h <= 20; ++h) {
    l->Add(testing::Stored(f.w, h, l->TipId(), h * 1000000000LL, h == 19 ? 40 : 6));
  }
  const std::string cfg = testing::PowConfig(6, 10, 1000, 40);
  auto k = NewPoWConsensusWith(testing::Ctx(f.crypt, f.w, l), {"pow", cfg, 1, 0}, {});
  auto helper = NewPoWConsensusWith(testing::Ctx(f.crypt, f.w, l), {"pow", cfg, 1, 0}, {});
  (void)k->Start();
  (void)helper->Start();
  // A branch block at 21 and, over it, the superseding block at 22 (bits of 20: 6).
  const qldgpb::InternalBlock branch = testing::Stored(f.w, 21, l->TipId(), 21000000000LL, 40);
  l->Add(branch, /*branch=*/true);
  auto higher = testing::Header(f.w, 22, branch.blockid(), 22000000000LL, 6);
  (void)helper->CalculateBlock(state::NewBlockAgent(higher));
  qcontext::BaseCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), nullptr);
  std::vector<double> from_start, from_end;
  for (auto _ : state) {
    (void)k->ProcessBeforeMiner(0, 0);  // bits of 19: 40
    auto mined = testing::Header(f.w, 21, l->TipId(), 21000000000LL, k->target_bits());
    Clock::time_point done;
    std::thread t([&] {
      (void)k->CalculateBlock(state::NewBlockAgent(mined));
      done = Clock::now();
    });
    while (!k->Searching()) std::this_thread::yield();
    const auto a = Clock::now();
    auto ok = k->CheckMinerMatch(
        ctx, state::NewBlockAgent(std::make_shared<qldgpb::InternalBlock>(*higher)));
    const auto b = Clock::now();
    t.join();
    if (!ok.ok() || !*ok) {
      state.SkipWithError("the higher block was not valid");
      break;
    }
    const double total = std::chrono::duration<double>(done - a).count();
    from_start.push_back(total);
    from_end.push_back(std::chrono::duration<double>(done - b).count());
    state.SetIterationTime(total);
  }
  (void)k->Stop();
  (void)helper->Stop();
  if (from_start.empty()) return;
  state.counters["check_to_end_us"] = Median(from_start) * 1e6;
  state.counters["notice_to_end_us"] = Median(from_end) * 1e6;
}
BENCHMARK(BM_SupersedeLatency)
    ->UseManualTime()
    ->Iterations(50)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
