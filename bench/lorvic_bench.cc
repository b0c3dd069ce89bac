// Interpreter speed: instructions per second on a recursive fib, a memory-copy loop and an
// arithmetic loop, with and without gas checks; and five kernels (recursive fib, an integer
// loop, a byte hash over 1 MiB, heapsort, an f64 Mandelbrot) timed on the interpreter with
// and without gas, with native blocks (no gas), compiled by the contract translator (with the
// contract gas table, built by cc -O2, run through the C runtime), beside the same kernels in C
// built with clang -O2, beside the kernels translated by wabt's wasm2c (no gas, bounds-checked
// memory; built by cc -O2 with wabt's runtime) and beside wabt's wasm-interp, in one run. Every side but wasm-interp runs
// on one instance that has already run once, each timed run starting from the same memory. The
// summary at the end gives each kernel's median time and the ratios to native.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/exec/aot.h"
#include "bcs/contract/qvm/wasm2c/translate.h"
#include "lorvic/exec/vm.h"
#include "lorvic/testwat/testwat.h"

extern "C" {
int32_t lorvic_kernel_fib(int32_t n);
int64_t lorvic_kernel_loop(int32_t n);
uint32_t lorvic_kernel_hash(uint8_t* m, uint32_t n);
int32_t lorvic_kernel_heapsort(int32_t* a, int32_t n);
int32_t lorvic_kernel_mandel(int32_t w, int32_t h, int32_t max);
}
namespace qchain::lorvic {
namespace {

// fib(n) recursive; copy(n bytes) from page 0 to page 1; sum(n) of n..1 in i64.
const uint8_t kBenchModule[] = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0b, 0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f,
    0x60, 0x01, 0x7f, 0x01, 0x7e, 0x03, 0x04, 0x03, 0x00, 0x00, 0x01, 0x05, 0x03, 0x01, 0x00, 0x02,
    0x07, 0x14, 0x03, 0x03, 0x66, 0x69, 0x62, 0x00, 0x00, 0x04, 0x63, 0x6f, 0x70, 0x79, 0x00, 0x01,
    0x03, 0x73, 0x75, 0x6d, 0x00, 0x02, 0x0a, 0x65, 0x03, 0x1c, 0x00, 0x20, 0x00, 0x41, 0x02, 0x49,
    0x04, 0x7f, 0x20, 0x00, 0x05, 0x20, 0x00, 0x41, 0x01, 0x6b, 0x10, 0x00, 0x20, 0x00, 0x41, 0x02,
    0x6b, 0x10, 0x00, 0x6a, 0x0b, 0x0b, 0x2b, 0x01, 0x01, 0x7f, 0x02, 0x40, 0x03, 0x40, 0x20, 0x01,
    0x20, 0x00, 0x4f, 0x0d, 0x01, 0x20, 0x01, 0x41, 0x80, 0x80, 0x04, 0x6a, 0x20, 0x01, 0x28, 0x02,
    0x00, 0x36, 0x02, 0x00, 0x20, 0x01, 0x41, 0x04, 0x6a, 0x21, 0x01, 0x0c, 0x00, 0x0b, 0x0b, 0x20,
    0x01, 0x0b, 0x1a, 0x01, 0x01, 0x7e, 0x03, 0x40, 0x20, 0x01, 0x20, 0x00, 0xad, 0x7c, 0x21, 0x01,
    0x20, 0x00, 0x41, 0x01, 0x6b, 0x22, 0x00, 0x0d, 0x00, 0x0b, 0x20, 0x01, 0x0b};

class FlatPrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {1, name != "lorvic.checkGas"};
  }
};

struct Env {
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<exec::VM> vm;
};

// A VM over the module in `bin`, with every instruction priced 1 when `gas`, with native
// blocks (no gas) when `native`.
Env Make(std::span<const uint8_t> bin, bool gas, bool native = false) {
  Env e;
  wasm::internal::readpos::BytesReader r(bin);
  e.module = std::move(*wasm::LoadModule(r, {}));
  std::vector<exec::VMOption> opts;
  if (gas) {
    opts.push_back(exec::WithGasMapper(std::make_shared<FlatPrices>()));
    opts.push_back(exec::WithGasLimit(INT64_MAX));
  }
  if (native) opts.push_back([](exec::Config& c) { c.EnableAOT = true; });
  e.vm = std::move(*exec::VM::NewVM(e.module.get(), opts));
  e.vm->RecoverPanic = true;
  return e;
}

// Every instruction is priced 1 with gas on, so GasUsed counts the instructions executed;
// the checks themselves are not counted.
void Run(benchmark::State& state, int fn, uint64_t arg, bool gas) {
  Env e = Make(kBenchModule, gas);
  Env counter = Make(kBenchModule, true);
  (void)counter.vm->ExecCode(fn, {arg});
  int64_t per_run = counter.vm->GasUsed;
  for (auto _ : state) {
    auto r = e.vm->ExecCode(fn, {arg});
    benchmark::DoNotOptimize(r);
  }
  state.counters["instr/s"] = benchmark::Counter(static_cast<double>(per_run) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

void BM_Fib(benchmark::State& s) { Run(s, 0, 20, s.range(0)); }
void BM_MemCopy(benchmark::State& s) { Run(s, 1, 65536, s.range(0)); }
void BM_SumLoop(benchmark::State& s) { Run(s, 2, 100000, s.range(0)); }

// The kernels; each module exports one of them as "run", with its size fixed in the module.
const char* kKernelFuncs = R"WAT((module
  (memory 16)
  (func $fib (param i32) (result i32)
    local.get 0 i32.const 2 i32.lt_s
    if (result i32) local.get 0
    else local.get 0 i32.const 1 i32.sub call $fib local.get 0 i32.const 2 i32.sub call $fib i32.add end)
  (func $loop (param $n i32) (result i64) (local $i i32) (local $s i64)
    block loop
      local.get $i local.get $n i32.ge_s br_if 1
      local.get $s
      local.get $i local.get $i i32.mul local.get $i i32.const 3 i32.shr_u i32.xor i64.extend_i32_u
      i64.add local.set $s
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $s)
  (func $hash (param $n i32) (result i32) (local $i i32) (local $h i32)
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $i
      local.get $i i32.const 31 i32.mul local.get $i i32.const 7 i32.shr_u i32.add
      i32.store8
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    i32.const 0 local.set $i
    i32.const 2166136261 local.set $h
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $h local.get $i i32.load8_u i32.xor i32.const 16777619 i32.mul local.set $h
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $h)
  ;; a[i] lives at 4 * i
  (func $sift (param $root i32) (param $end i32) (local $child i32) (local $sw i32) (local $t i32)
    block loop
      local.get $root i32.const 1 i32.shl i32.const 1 i32.add local.tee $child
      local.get $end i32.gt_s br_if 1
      local.get $root local.set $sw
      local.get $sw i32.const 2 i32.shl i32.load local.get $child i32.const 2 i32.shl i32.load i32.lt_s
      if local.get $child local.set $sw end
      local.get $child i32.const 1 i32.add local.get $end i32.le_s
      if
        local.get $sw i32.const 2 i32.shl i32.load
        local.get $child i32.const 1 i32.add i32.const 2 i32.shl i32.load i32.lt_s
        if local.get $child i32.const 1 i32.add local.set $sw end
      end
      local.get $sw local.get $root i32.eq br_if 1
      local.get $root i32.const 2 i32.shl i32.load local.set $t
      local.get $root i32.const 2 i32.shl local.get $sw i32.const 2 i32.shl i32.load i32.store
      local.get $sw i32.const 2 i32.shl local.get $t i32.store
      local.get $sw local.set $root
      br 0
    end end)
  (func $heapsort (param $n i32) (result i32) (local $i i32) (local $x i32) (local $t i32)
    i32.const 12345 local.set $x
    block loop local.get $i local.get $n i32.ge_s br_if 1
      local.get $x i32.const 1103515245 i32.mul i32.const 12345 i32.add local.set $x
      local.get $i i32.const 2 i32.shl local.get $x i32.const 1 i32.shr_u i32.store
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $n i32.const 2 i32.sub i32.const 2 i32.div_s local.set $i
    block loop local.get $i i32.const 0 i32.lt_s br_if 1
      local.get $i local.get $n i32.const 1 i32.sub call $sift
      local.get $i i32.const 1 i32.sub local.set $i br 0 end end
    local.get $n i32.const 1 i32.sub local.set $i
    block loop local.get $i i32.const 0 i32.le_s br_if 1
      i32.const 0 i32.load local.set $t
      i32.const 0 local.get $i i32.const 2 i32.shl i32.load i32.store
      local.get $i i32.const 2 i32.shl local.get $t i32.store
      i32.const 0 local.get $i i32.const 1 i32.sub call $sift
      local.get $i i32.const 1 i32.sub local.set $i br 0 end end
    i32.const 0 i32.load
    local.get $n i32.const 2 i32.div_s i32.const 2 i32.shl i32.load i32.xor
    local.get $n i32.const 1 i32.sub i32.const 2 i32.shl i32.load i32.xor)
  (func $mandel (param $w i32) (param $h i32) (param $max i32) (result i32)
    (local $x i32) (local $y i32) (local $it i32) (local $count i32)
    (local $cr f64) (local $ci f64) (local $zr f64) (local $zi f64) (local $t f64)
    block loop local.get $y local.get $h i32.ge_s br_if 1
      local.get $y f64.convert_i32_s f64.const 2 f64.mul local.get $h f64.convert_i32_s f64.div
      f64.const 1 f64.sub local.set $ci
      i32.const 0 local.set $x
      block loop local.get $x local.get $w i32.ge_s br_if 1
        local.get $x f64.convert_i32_s f64.const 3 f64.mul local.get $w f64.convert_i32_s f64.div
        f64.const 2 f64.sub local.set $cr
        f64.const 0 local.set $zr f64.const 0 local.set $zi i32.const 0 local.set $it
        block loop
          local.get $it local.get $max i32.ge_s br_if 1
          local.get $zr local.get $zr f64.mul local.get $zi local.get $zi f64.mul f64.add
          f64.const 4 f64.gt br_if 1
          local.get $zr local.get $zr f64.mul local.get $zi local.get $zi f64.mul f64.sub
          local.get $cr f64.add local.set $t
          f64.const 2 local.get $zr f64.mul local.get $zi f64.mul local.get $ci f64.add local.set $zi
          local.get $t local.set $zr
          local.get $it i32.const 1 i32.add local.set $it
          br 0 end end
        local.get $count local.get $it i32.add local.set $count
        local.get $x i32.const 1 i32.add local.set $x br 0 end end
      local.get $y i32.const 1 i32.add local.set $y br 0 end end
    local.get $count)
)WAT";

struct Kernel {
  const char* name;
  const char* run;  // body of the exported "run"
  std::function<uint64_t()> native;
};

// Sizes reach the native side through volatile reads so the compiler cannot fold them.
volatile int32_t kFibN = 25, kLoopN = 3000000, kHashN = 1 << 20, kSortN = 100000, kMandelW = 160,
                 kMandelH = 120, kMandelMax = 200;
std::vector<uint8_t> native_memory(16 << 16);

const std::vector<Kernel>& Kernels() {
  static const std::vector<Kernel> k = {
      {"fib", "(result i32) i32.const 25 call $fib",
       [] { return static_cast<uint32_t>(lorvic_kernel_fib(kFibN)); }},
      {"loop", "(result i64) i32.const 3000000 call $loop",
       [] { return static_cast<uint64_t>(lorvic_kernel_loop(kLoopN)); }},
      {"hash", "(result i32) i32.const 1048576 call $hash",
       [] { return uint64_t{lorvic_kernel_hash(native_memory.data(), kHashN)}; }},
      {"heapsort", "(result i32) i32.const 100000 call $heapsort",
       [] {
         return static_cast<uint32_t>(
             lorvic_kernel_heapsort(reinterpret_cast<int32_t*>(native_memory.data()), kSortN));
       }},
      {"mandel", "(result i32) i32.const 160 i32.const 120 i32.const 200 call $mandel",
       [] { return static_cast<uint32_t>(lorvic_kernel_mandel(kMandelW, kMandelH, kMandelMax)); }},
  };
  return k;
}

std::vector<uint8_t> KernelModule(const Kernel& k) {
  return testwat::Wat(std::string(kKernelFuncs) + "  (func (export \"run\") " + k.run + "))");
}

struct KernelVM : Env {
  int64_t run = 0;
};

KernelVM MakeKernelVM(const std::vector<uint8_t>& bin, bool gas, bool native = false) {
  KernelVM e{Make(bin, gas, native)};
  e.run = e.module->export_->entries.at("run").index;
  return e;
}

// The value wasm-interp prints for "run", e.g. "run() => i32:75025".
std::string InterpRun(const std::string& file) {
  std::string out;
  FILE* p = popen(("wasm-interp " + file + " --run-all-exports 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

std::map<std::string, double>& Medians() {
  static std::map<std::string, double> m;
  return m;
}

// Console output as usual; keeps the median real time of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        Medians()[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// One kernel instance made once and reused by every timed run: `memory` is its linear memory
// (native: the C kernels' buffer), `initial` what it held before the instance's first run.
struct Instance {
  std::function<std::span<uint8_t>()> memory;
  std::vector<uint8_t> initial;
  std::function<void()> reset_gas;
  std::function<Result<uint64_t>()> run;
  std::function<int64_t()> gas_used;
  uint64_t want = 0;     // the value of a fresh instance's first run
  int64_t want_gas = 0;  // and the gas it used
};

// Every side is timed the same way: on an instance that has run once (so its memory is
// touched), each run starting from the instance's initial memory and a zero gas count, restored
// outside the timing; a run that returns another value or uses other gas than the first stops
// the benchmark.
void TimeRuns(benchmark::State& s, Instance& in) {
  for (auto _ : s) {
    s.PauseTiming();
    std::span<uint8_t> mem = in.memory();
    if (mem.size() != in.initial.size()) {
      s.SkipWithError("memory size changed");
      break;
    }
    std::copy(in.initial.begin(), in.initial.end(), mem.begin());
    in.reset_gas();
    s.ResumeTiming();
    Result<uint64_t> r = in.run();
    if (!r.ok() || *r != in.want || in.gas_used() != in.want_gas) {
      s.SkipWithError("a reused instance ran differently from a fresh one");
      break;
    }
  }
  s.counters["gas"] = static_cast<double>(in.want_gas);
}

// Takes `in`'s initial memory, runs it once (the fresh run all later runs must match) and
// records its value and gas; false when the value is not `want`.
bool FirstRun(Instance& in, uint64_t want, const char* kernel, const char* side) {
  std::span<uint8_t> mem = in.memory();
  in.initial.assign(mem.begin(), mem.end());
  in.reset_gas();
  Result<uint64_t> r = in.run();
  if (!r.ok() || *r != want) {
    std::fprintf(stderr, "lorvic_bench: kernel %s: %s %s, native %llu\n", kernel, side,
                 r.ok() ? std::to_string(*r).c_str() : r.status().message().c_str(),
                 static_cast<unsigned long long>(want));
    return false;
  }
  in.want = *r;
  in.want_gas = in.gas_used();
  return true;
}

std::shared_ptr<Instance> InterpInstance(std::shared_ptr<KernelVM> e) {
  auto in = std::make_shared<Instance>();
  in->memory = [e] { return e->vm->Memory(); };
  in->reset_gas = [e] { e->vm->GasUsed = 0; };
  in->run = [e]() -> Result<uint64_t> {
    QC_ASSIGN_OR_RETURN(auto v, e->vm->ExecCode(e->run, {}));
    return v.bits;
  };
  in->gas_used = [e] { return e->vm->GasUsed; };
  return in;
}

std::shared_ptr<Instance> CompiledInstance(std::shared_ptr<qvm::exec::Context> ctx) {
  auto in = std::make_shared<Instance>();
  in->memory = [ctx] { return ctx->Memory().value_or(std::span<uint8_t>()); };
  in->reset_gas = [ctx] { ctx->ResetGasUsed(); };
  in->run = [ctx]() -> Result<uint64_t> {
    QC_ASSIGN_OR_RETURN(int64_t v, ctx->Exec("run", {}));
    return static_cast<uint64_t>(v);
  };
  in->gas_used = [ctx] { return ctx->GasUsed(); };
  return in;
}

// The kernel translated with gas and built as the benchmark builds it, in `kdir`; a context on
// it with a limit no kernel reaches. Exits with a message on failure.
std::shared_ptr<qvm::exec::Context> CompiledKernel(const Kernel& k, const std::vector<uint8_t>& bin,
                                                   const std::string& kdir) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "lorvic_bench: kernel %s: %s\n", k.name, why.c_str());
    std::exit(1);
  };
  auto c = qvm::wasm2c::Translate(bin);
  if (!c.ok()) fail(c.status().ToString());
  std::filesystem::create_directories(kdir);
  qchain::testing::WriteFile(kdir + "/wasm.c", *c);
  qchain::testing::WriteFile(kdir + "/wasm-rt.h", std::string(qvm::compile::RuntimeHeader()));
  const std::string cmd = "cc -shared -fPIC -std=c99 -O2 -o " + kdir + "/code.so -I" + kdir + " " +
                          kdir + "/wasm.c -lm";
  if (std::system(cmd.c_str()) != 0) fail("cc failed");
  auto code = qvm::exec::NewAOTCode(kdir + "/code.so", std::make_shared<qvm::exec::MapResolver>());
  if (!code.ok()) fail(code.status().ToString());
  auto ctx = (*code)->NewContext({.gas_limit = int64_t{1} << 62});
  if (!ctx.ok()) fail(ctx.status().ToString());
  return std::shared_ptr<qvm::exec::Context>(std::move(*ctx));
}

// The kernel translated by wabt's wasm2c (no gas) and built by cc -O2 with wabt's runtime, in
// `kdir`, as a library with three calls of its own: an instance made once, its memory, and a run
// under the runtime's trap handler. Bounds are checked on every access (no signal handler: the
// benchmark process keeps its own), as the contract translator's code does. Null when wabt's
// wasm2c or its runtime source is not installed, or the build fails (said on stderr).
std::shared_ptr<Instance> WabtInstance(const Kernel& k, const std::string& file,
                                       const std::string& kdir) {
  const std::string rt = "/usr/src/wasm2c";
  if (std::system("command -v wasm2c >/dev/null 2>&1") != 0 ||
      !std::filesystem::exists(rt + "/wasm-rt-impl.c")) {
    return nullptr;
  }
  std::filesystem::create_directories(kdir);
  const std::string name = k.name;
  qchain::testing::WriteFile(kdir + "/drv.c",
                             "#include <stdint.h>\n#include \"wasm-rt-impl.h\"\n#include \"" + name +
                                 ".h\"\nstatic Z_" + name +
                                 "_instance_t inst;\n"
                                 "void qb_init(void) { wasm_rt_init(); Z_" + name +
                                 "_init_module(); Z_" + name +
                                 "_instantiate(&inst); }\n"
                                 "uint8_t* qb_memory(uint64_t* n) { *n = inst.w2c_M0.size; "
                                 "return inst.w2c_M0.data; }\n"
                                 "int qb_run(uint64_t* out) { int t = wasm_rt_impl_try(); "
                                 "if (t != 0) return t; *out = (uint64_t)Z_" + name +
                                 "Z_run(&inst); return 0; }\n");
  const std::string cmd = "wasm2c " + file + " -n " + name + " -o " + kdir + "/" + name +
                          ".c && cc -shared -fPIC -O2 -DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0 -I" +
                          kdir + " -I" + rt + " -o " + kdir + "/wabt.so " + kdir + "/" + name +
                          ".c " + kdir + "/drv.c " + rt + "/wasm-rt-impl.c -lm";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "lorvic_bench: kernel %s: wabt's wasm2c build failed\n", k.name);
    return nullptr;
  }
  void* so = dlopen((kdir + "/wabt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto init = so ? reinterpret_cast<void (*)()>(dlsym(so, "qb_init")) : nullptr;
  auto memory = so ? reinterpret_cast<uint8_t* (*)(uint64_t*)>(dlsym(so, "qb_memory")) : nullptr;
  auto run = so ? reinterpret_cast<int (*)(uint64_t*)>(dlsym(so, "qb_run")) : nullptr;
  if (init == nullptr || memory == nullptr || run == nullptr) {
    std::fprintf(stderr, "lorvic_bench: kernel %s: %s\n", k.name, dlerror());
    return nullptr;
  }
  init();  // the library stays loaded for the process's life
  auto in = std::make_shared<Instance>();
  in->memory = [memory] {
    uint64_t n = 0;
    uint8_t* p = memory(&n);
    return std::span<uint8_t>(p, static_cast<size_t>(n));
  };
  in->reset_gas = [] {};
  in->run = [run]() -> Result<uint64_t> {
    uint64_t v = 0;
    if (int trap = run(&v); trap != 0) return Status::Error("trap " + std::to_string(trap));
    return v;
  };
  in->gas_used = [] { return int64_t{0}; };
  return in;
}

void RegisterKernels(const std::string& dir) {
  bool have_interp = std::system("command -v wasm-interp >/dev/null 2>&1") == 0;
  for (const Kernel& k : Kernels()) {
    std::vector<uint8_t> bin = KernelModule(k);
    if (bin.empty()) {
      std::fprintf(stderr, "lorvic_bench: kernel %s does not assemble\n", k.name);
      std::exit(1);
    }
    std::string file = dir + "/" + k.name + ".wasm";
    qchain::testing::WriteFile(file, std::string(bin.begin(), bin.end()));
    // All sides must compute the same value.
    auto native = std::make_shared<Instance>();
    native->memory = [] { return std::span<uint8_t>(native_memory); };
    native->reset_gas = [] {};
    native->run = [&k]() -> Result<uint64_t> { return k.native(); };
    native->gas_used = [] { return int64_t{0}; };
    std::fill(native_memory.begin(), native_memory.end(), 0);
    const uint64_t want = k.native();
    std::fill(native_memory.begin(), native_memory.end(), 0);  // its first run again below
    if (!FirstRun(*native, want, k.name, "native")) std::exit(1);
    std::string base = std::string("Kernel/") + k.name;
    // Native and compiled runs: as many as fill 0.2 s per repetition.
    auto timed = [](benchmark::internal::Benchmark* b) {
      b->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2)
          ->Repetitions(5)
          ->DisplayAggregatesOnly(true);
    };
    // Interpreter runs: one per repetition.
    auto once = [](benchmark::internal::Benchmark* b) {
      b->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(5)
          ->DisplayAggregatesOnly(true);
    };
    timed(benchmark::RegisterBenchmark((base + "/native").c_str(),
                                       [native](benchmark::State& s) { TimeRuns(s, *native); }));
    for (bool gas : {false, true}) {
      auto in = InterpInstance(std::make_shared<KernelVM>(MakeKernelVM(bin, gas)));
      if (!FirstRun(*in, want, k.name, gas ? "interpreter with gas" : "interpreter")) {
        std::exit(1);
      }
      once(benchmark::RegisterBenchmark((base + (gas ? "/lorvic_gas" : "/lorvic")).c_str(),
                                        [in](benchmark::State& s) { TimeRuns(s, *in); }));
    }
    // The interpreter with native blocks for the runs the x86-64 generator translates (no gas:
    // with a gas mapper no block forms).
    {
      auto e = std::make_shared<KernelVM>(MakeKernelVM(bin, false, true));
      const double blocks = static_cast<double>(e->vm->CompileStats().NumCompiledBlocks);
      auto in = InterpInstance(e);
      if (!FirstRun(*in, want, k.name, "interpreter with blocks")) std::exit(1);
      once(benchmark::RegisterBenchmark((base + "/lorvic_native").c_str(),
                                        [in, blocks](benchmark::State& s) {
                                          TimeRuns(s, *in);
                                          s.counters["blocks"] = blocks;
                                        }));
    }
    // The compiled contract path: translated with gas, cc -O2, loaded through the runtime.
    {
      auto in = CompiledInstance(CompiledKernel(k, bin, dir + "/" + k.name));
      if (!FirstRun(*in, want, k.name, "compiled")) std::exit(1);
      timed(benchmark::RegisterBenchmark((base + "/qvm_gas").c_str(),
                                         [in](benchmark::State& s) { TimeRuns(s, *in); }));
    }
    if (auto in = WabtInstance(k, file, dir + "/" + k.name + "-wabt")) {
      if (!FirstRun(*in, want, k.name, "wabt's wasm2c")) std::exit(1);
      timed(benchmark::RegisterBenchmark((base + "/wabt_wasm2c").c_str(),
                                         [in](benchmark::State& s) { TimeRuns(s, *in); }));
    }
    if (have_interp) {
      once(benchmark::RegisterBenchmark((base + "/wasm-interp").c_str(),
                                        [file](benchmark::State& s) {
                                          for (auto _ : s) {
                                            benchmark::DoNotOptimize(InterpRun(file));
                                          }
                                        }));
    }
  }
}

void PrintSummary() {
  std::printf(
      "\nkernel      native ms   lorvic ms (x native)   lorvic+blocks ms (x native) "
      "lorvic+gas ms (x native)   qvm+gas ms (x native)      wasm2c ms (x native)       "
      "wasm-interp ms (x native)\n");
  for (const Kernel& k : Kernels()) {
    std::string base = std::string("Kernel/") + k.name;
    double n = Medians()[base + "/native"];
    auto cell = [&](const std::string& v) {
      auto it = Medians().find(base + "/" + v);
      if (it == Medians().end() || n <= 0) return std::string("-");
      char b[64];
      std::snprintf(b, sizeof b, "%.1f (%.1fx)", it->second, it->second / n);
      return std::string(b);
    };
    std::printf("%-10s %9.2f   %-22s %-27s %-26s %-26s %-26s %s\n", k.name, n,
                cell("lorvic").c_str(), cell("lorvic_native").c_str(), cell("lorvic_gas").c_str(),
                cell("qvm_gas").c_str(), cell("wabt_wasm2c").c_str(), cell("wasm-interp").c_str());
  }
}

BENCHMARK(BM_Fib)->Arg(0)->Arg(1)->ArgName("gas");
BENCHMARK(BM_MemCopy)->Arg(0)->Arg(1)->ArgName("gas");
BENCHMARK(BM_SumLoop)->Arg(0)->Arg(1)->ArgName("gas");

}  // namespace
}  // namespace qchain::lorvic

int main(int argc, char** argv) {
  // --profile=<kernel>: only runs that kernel on the interpreter with gas for a few seconds,
  // for perf record; --profile=<kernel>:compiled <dir> runs its compiled code instead, built
  // in <dir> (kept, so that perf report finds the library and its symbols).
  if (argc > 1 && std::string_view(argv[1]).starts_with("--profile=")) {
    std::string_view want = std::string_view(argv[1]).substr(10);
    const bool compiled = want.ends_with(":compiled");
    if (compiled) want.remove_suffix(9);
    if (compiled && argc < 3) {
      std::fprintf(stderr, "lorvic_bench: --profile=<kernel>:compiled needs a directory\n");
      return 1;
    }
    for (const auto& k : qchain::lorvic::Kernels()) {
      if (want != k.name) continue;
      if (compiled) {
        auto ctx = qchain::lorvic::CompiledKernel(k, qchain::lorvic::KernelModule(k), argv[2]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int runs = 0;
        while (std::chrono::steady_clock::now() < until) {
          ctx->ResetGasUsed();
          benchmark::DoNotOptimize(ctx->Exec("run", {}));
          ++runs;
        }
        std::printf("%s compiled: %d runs\n", k.name, runs);
        return 0;
      }
      auto e = qchain::lorvic::MakeKernelVM(qchain::lorvic::KernelModule(k), true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int runs = 0;
      while (std::chrono::steady_clock::now() < until) {
        e.vm->GasUsed = 0;
        benchmark::DoNotOptimize(e.vm->ExecCode(e.run, {}));
        ++runs;
      }
      std::printf("%s: %d runs\n", k.name, runs);
      return 0;
    }
    std::fprintf(stderr, "lorvic_bench: no kernel %s\n", std::string(want).c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  qchain::testing::TempDir dir("lorvic-bench");
  qchain::lorvic::RegisterKernels(dir.path());
  qchain::lorvic::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qchain::lorvic::PrintSummary();
  benchmark::Shutdown();
  return 0;
}
