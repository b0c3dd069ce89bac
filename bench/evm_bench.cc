// Our EVM beside @ethereumjs/evm on the same solc-compiled bytecode and input: calls and gas per
// second on a loop, a Keccak chain, storage writes and an in-memory sort (the reference runs in
// node within this run: BM_Ethereumjs_* report its own timing of the call loop). Also the 256-bit
// word's mul, div and exp beside GMP's mpn functions on the same operands, and ABI JSON packing
// and unpacking per call.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bcs/contract/evm/abi/abi.h"
#include "bcs/contract/evm/vm/testing.h"
#include "bcs/contract/evm/vm/uint256.h"
#include "bcs/contract/evm/vm/vm.h"
#include "lib/utils/hex.h"

namespace qchain::evm {
namespace {

using nlohmann::json;

// Both EVM benchmarks take a workload number from 0 to 3, which Make turns into ABI-encoded calls
// on the compiled Work contract. BM_Ours runs them in process, one call per iteration, while
// BM_Ethereumjs hands the same bytecode and inputs to a node script and adopts the time it
// reports. Both need Work(), which compiles once, and must check it before they call Make. The
// 256-bit word benchmarks stand apart: they draw on Operands(), whose fixed seed gives our code
// and GMP the same numbers. The ABI pair encodes and decodes against its own small interface text.
const std::string kNpm = QCHAIN_NPM_DIR;

// The Work contract of the test corpus, compiled once.
const json& Work() {
  // A failed compile is cached as a null value too, so it is not retried; callers test is_object()
  // and skip.
  static const json work = [] {
    // The process id keeps two benchmark processes running at once from overwriting each other's
    // output.
    std::string out = "/tmp/evm_bench_corpus_" + std::to_string(getpid()) + ".json";
    std::string cmd = "node " + std::string(QCHAIN_SOURCE_DIR) + "/test/evm/compile.mjs " + kNpm +
                      " " + QCHAIN_SOURCE_DIR + "/test/evm/contracts/corpus.sol " + out;
    if (std::system(cmd.c_str()) != 0) return json();
    std::ifstream f(out);
    // With exceptions off, bad JSON comes back as a discarded value, which fails the is_object()
    // test below instead of throwing.
    json all = json::parse(f, nullptr, false);
    std::remove(out.c_str());
    return all.is_object() ? all["Work"] : json();
  }();
  return work;
}

struct Workload {
  const char* name;
  std::vector<std::string> inputs;  // used in turn
};

// Packs one call from named JSON arguments. It needs a compiled Work(), since a null value has no
// "abi" to read.
std::string Call(const std::string& method, const json& args) {
  abi::ABI spec = *abi::ABI::New(Work()["abi"].dump());
  return *spec.Encode(method, args.dump());
}

Workload Make(int which) {
  switch (which) {
    case 0:
      return {"loop", {Call("loop", {{"n", 2000}})}};
    case 1:
      return {"keccak", {Call("hashChain", {{"n", 200}})}};
    case 2: {
      Workload w{"storage", {}};
      // The start values run 0, 50, 100 up to 3150, so no two calls of a round begin at the same
      // place.
      for (int i = 0; i < 64; ++i) w.inputs.push_back(Call("fill", {{"from", i * 50}, {"n", 50}}));
      return w;
    }
    default: {
      json a = json::array();
      // The fixed seed gives both engines the same 200 numbers, passed as decimal strings.
      std::mt19937 rng(7);
      for (int i = 0; i < 200; ++i) a.push_back(std::to_string(rng()));
      return {"sort", {Call("sort", {{"a", a}})}};
    }
  }
}

void BM_Ours(benchmark::State& state) {
  if (!Work().is_object()) {
    state.SkipWithError("solc is not installed");
    return;
  }
  Workload w = Make(static_cast<int>(state.range(0)));
  std::string code = *utils::HexDecode(Work()["runtime"].get<std::string>());
  Machine vm;
  testing::MemoryHost host;
  RunParams p;
  p.caller = testing::Addr(0xca);
  p.callee = testing::Addr(0x11);
  host.code[p.callee] = code;
  uint64_t gas_total = 0;
  size_t i = 0;
  for (auto _ : state) {
    // With the 64 storage inputs this first holds at i = 64; with a single input it holds before
    // every call but the first.
    if (i > 0 && i % w.inputs.size() == 0) {
      // A new round of inputs starts from empty storage, as the reference's runs do.
      state.PauseTiming();
      host.storage.clear();
      state.ResumeTiming();
    }
    p.input = w.inputs[i++ % w.inputs.size()];
    // Run lowers gas in place, so each call needs a fresh allowance. What it spent is the
    // allowance less the rest: 4294967000 left over adds 295 to the total.
    uint64_t gas = 4294967295ULL;
    RunResult r = vm.Run(host, host, host, p, code, &gas);
    if (!r.status.ok()) {
      state.SkipWithError(r.status.ToString().c_str());
      return;
    }
    gas_total += 4294967295ULL - gas;
    // Logs would otherwise pile up from call to call, while storage stays until the round ends.
    host.logs.clear();
  }
  state.SetLabel(w.name);
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["gas/s"] =
      benchmark::Counter(static_cast<double>(gas_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ours)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// One node run per repetition; the time is the reference's own timing of its call loop.
void BM_Ethereumjs(benchmark::State& state) {
  if (!Work().is_object() || !std::ifstream(kNpm + "/node_modules/@ethereumjs/evm/package.json")) {
    state.SkipWithError("@ethereumjs/evm or solc is not installed");
    return;
  }
  Workload w = Make(static_cast<int>(state.range(0)));
  const int calls = 60;
  // The script's arguments are the npm folder, the bytecode, the call count and then every input
  // as hex.
  std::string cmd = "node " + std::string(QCHAIN_SOURCE_DIR) + "/bench/evm_ref.mjs " + kNpm + " " +
                    Work()["runtime"].get<std::string>() + " " + std::to_string(calls);
  for (const auto& in : w.inputs) cmd += " " + utils::HexEncode(in);
  double calls_done = 0, gas_done = 0;
  for (auto _ : state) {
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose waits for node and returns its exit status, so the output of a failed run is not
    // parsed.
    if (!f || pclose(f) != 0) {
      state.SkipWithError("the reference run failed");
      return;
    }
    json r = json::parse(out, nullptr, false);
    if (!r.is_object()) {
      state.SkipWithError("the reference printed no result");
      return;
    }
    // Under UseManualTime this is the measured time, so node's startup stays out of it, and both
    // rates below are divided by it.
    state.SetIterationTime(r["seconds"].get<double>());
    calls_done += r["calls"].get<double>();
    gas_done += std::stod(r["gas"].get<std::string>());
  }
  state.SetLabel(w.name);
  state.counters["calls/s"] = benchmark::Counter(calls_done, benchmark::Counter::kIsRate);
  state.counters["gas/s"] = benchmark::Counter(gas_done, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ethereumjs)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Operand widths repeat as 1, 2, 3 and 4 random limbs, filled from w[0] up, so short and full
// words are mixed. The count of 256 lets the callers wrap an index with & 255.
std::vector<uint256> Operands() {
  std::mt19937_64 rng(3);
  std::vector<uint256> v;
  for (int i = 0; i < 256; ++i) {
    int limbs = 1 + i % 4;
    uint256 x;
    for (int k = 0; k < limbs; ++k) x.w[k] = rng();
    v.push_back(x);
  }
  return v;
}

void BM_Uint256Mul(benchmark::State& state) {
  auto v = Operands();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v[i & 255] * v[(i + 1) & 255]);
    ++i;
  }
}
BENCHMARK(BM_Uint256Mul);

void BM_Uint256Div(benchmark::State& state) {
  auto v = Operands();
  size_t i = 0;
  for (auto _ : state) {
    // The step of 7 varies the pairing: i = 1 divides two limbs by the single limb of v[8], while
    // i = 2 divides three limbs by the four of v[15].
    benchmark::DoNotOptimize(v[i & 255] / v[(i * 7 + 1) & 255]);
    ++i;
  }
}
BENCHMARK(BM_Uint256Div);

void BM_Uint256Exp(benchmark::State& state) {
  auto v = Operands();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Exp(v[i & 255], v[(i + 3) & 255]));
    ++i;
  }
}
BENCHMARK(BM_Uint256Exp);

// The raw baseline: GMP's low-level natural-number functions on the same four limbs.
void BM_GmpMul(benchmark::State& state) {
  auto v = Operands();
  size_t i = 0;
  // mpn_mul_n writes twice the operand length, so four limbs by four fill eight.
  mp_limb_t out[8];
  for (auto _ : state) {
    mpn_mul_n(out, reinterpret_cast<const mp_limb_t*>(v[i & 255].w.data()),
              reinterpret_cast<const mp_limb_t*>(v[(i + 1) & 255].w.data()), 4);
    benchmark::DoNotOptimize(out);
    ++i;
  }
}
BENCHMARK(BM_GmpMul);

void BM_GmpDiv(benchmark::State& state) {
  auto v = Operands();
  size_t i = 0;
  mp_limb_t q[5], r[4];
  for (auto _ : state) {
    const uint256& a = v[i & 255];
    const uint256& b = v[(i * 7 + 1) & 255];
    // mpn_tdiv_qr requires a nonzero top limb in the divisor, so leading zero limbs are cut off. A
    // two-limb divisor gives nb = 2, hence a quotient of 4 - 2 + 1 = 3 limbs and a remainder of 2.
    int nb = 4;
    while (nb > 1 && b.w[nb - 1] == 0) --nb;
    mpn_tdiv_qr(q, r, 0, reinterpret_cast<const mp_limb_t*>(a.w.data()), 4,
                reinterpret_cast<const mp_limb_t*>(b.w.data()), nb);
    benchmark::DoNotOptimize(q);
    ++i;
  }
}
BENCHMARK(BM_GmpDiv);

void BM_GmpExp(benchmark::State& state) {
  auto v = Operands();
  size_t i = 0;
  mpz_t b, e, m, r;
  mpz_inits(b, e, m, r, nullptr);
  // Reducing modulo 2^256 wraps the power to the width of a 256-bit word.
  mpz_ui_pow_ui(m, 2, 256);
  for (auto _ : state) {
    // Reads four 8-byte words, least significant first, in native byte order. The conversion is
    // part of the timed work.
    mpz_import(b, 4, -1, 8, 0, 0, v[i & 255].w.data());
    mpz_import(e, 4, -1, 8, 0, 0, v[(i + 3) & 255].w.data());
    mpz_powm(r, b, e, m);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  mpz_clears(b, e, m, r, nullptr);
}
BENCHMARK(BM_GmpExp);

const char* kTokenAbi = R"([
  {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"v","type":"uint256"}],
   "outputs":[{"name":"","type":"bool"}]},
  {"type":"function","name":"info","inputs":[{"name":"tags","type":"string[]"},{"name":"blob","type":"bytes"}],
   "outputs":[{"name":"who","type":"address"},{"name":"amounts","type":"uint256[]"},{"name":"note","type":"string"}]}])";

void BM_AbiEncodeJson(benchmark::State& state) {
  abi::ABI spec = *abi::ABI::New(kTokenAbi);
  std::string input = R"({"tags":["alpha","beta","gamma"],"blob":"0x0102030405060708090a"})";
  for (auto _ : state) benchmark::DoNotOptimize(spec.Encode("info", input));
}
BENCHMARK(BM_AbiEncodeJson);

void BM_AbiDecodeJson(benchmark::State& state) {
  abi::ABI spec = *abi::ABI::New(kTokenAbi);
  // These types follow the order of info's outputs, because DecodeOutputs reads the packed data by
  // that list.
  std::vector<abi::Type> types = {*abi::ParseType("address"), *abi::ParseType("uint256[]"),
                                  *abi::ParseType("string")};
  std::string data = *abi::EncodeValues(
      types, R"(["0x00000000000000000000000000000000000000aa",["1","2","3","4"],"a note"])");
  for (auto _ : state) benchmark::DoNotOptimize(spec.DecodeOutputs("info", data));
}
BENCHMARK(BM_AbiDecodeJson);

}  // namespace
}  // namespace qchain::evm

BENCHMARK_MAIN();
