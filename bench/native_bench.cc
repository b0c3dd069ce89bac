// Native contracts: calls per second of one NativeCode Call that makes one GetObject syscall,
// with 1 to 8 concurrent callers, beside a bare gRPC unary round trip to the same program (the
// physical bound of one call: the native call is two such round trips); and how long the C++,
// Python and Java test programs take from GetProcess to their first answer.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bcs/contract/native/native.h"
#include "bcs/contract/native/process.h"
#include "bcs/contract/native/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::native {
namespace {

namespace bridge = contract::bridge;

// One driver with one program in bench mode, shared by every benchmark thread.
struct CallFixture {
  CallFixture() : chain("genesis", 0), svc(&ctxmgr, nullptr) {
    chain.Set("bench", "k", "value");
    code = std::make_shared<testing::FakeCode>();
    code->Set("bench", testing::Script("", "--bench"));
    cfg.call_timeout = 0;
    bridge::InstanceCreatorConfig icc{dir.path(), &svc, &cfg};
    creator = std::move(*NewNativeCreator(icc));
  }
  qchain::testing::TempDir dir{"native-bench"};
  contract::sandbox::FakeModel chain;
  bridge::ContextManager ctxmgr;
  bridge::SyscallService svc;
  contract::NativeConfig cfg;
  std::shared_ptr<testing::FakeCode> code;
  std::unique_ptr<bridge::InstanceCreator> creator;
};

// The programs the call benchmarks share, made on first use and stopped by main before it
// returns, so no program outlives the run.
struct Programs {
  std::once_flag call_once, bare_once;
  std::unique_ptr<CallFixture> call;
  std::unique_ptr<qchain::testing::TempDir> bare_dir;
  std::unique_ptr<testing::FakeCode> bare_code;
  std::unique_ptr<ProcessManager> bare;
};
Programs* g_programs = nullptr;

CallFixture& Fixture() {
  std::call_once(g_programs->call_once,
                 [] { g_programs->call = std::make_unique<CallFixture>(); });
  return *g_programs->call;
}

void BM_NativeCallOneGetObject(benchmark::State& state) {
  CallFixture& f = Fixture();
  contract::sandbox::QMCache sandbox({&f.chain, nullptr});
  for (auto _ : state) {
    auto ctx = f.ctxmgr.MakeContext();
    ctx->contract_name = "bench";
    ctx->state = &sandbox;
    auto inst = f.creator->CreateInstance(ctx.get(), f.code);
    if (!inst.ok()) {
      state.SkipWithError(inst.status().message().c_str());
      break;
    }
    Status st = (*inst)->Exec();
    f.ctxmgr.DestroyContext(*ctx);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeCallOneGetObject)->ThreadRange(1, 8)->UseRealTime()->Repetitions(3);

// The bound: a unary Ping to the same kind of program in another process, nothing else.
void BM_BareGrpcUnaryRoundTrip(benchmark::State& state) {
  Programs& p = *g_programs;
  std::call_once(p.bare_once, [&p] {
    p.bare_dir = std::make_unique<qchain::testing::TempDir>("native-bench-bare");
    p.bare_code = std::make_unique<testing::FakeCode>();
    p.bare_code->Set("bare", testing::TestProgram());
    p.bare = std::make_unique<ProcessManager>(contract::NativeConfig(), p.bare_dir->path(),
                                              "tcp://localhost:1",
                                              std::make_shared<logs::LogFitter>());
  });
  auto lease = p.bare->GetProcess("bare", *p.bare_code);
  if (!lease.ok()) {
    state.SkipWithError(lease.status().message().c_str());
    return;
  }
  auto client = (*lease)->RpcClient();
  for (auto _ : state) {
    if (!client->Ping({}).ok()) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareGrpcUnaryRoundTrip)->ThreadRange(1, 8)->UseRealTime()->Repetitions(3);

// From GetProcess on a fresh manager to the program's first answer: writing the code file,
// starting the program and the Ping wait. Stopping it is not timed.
void StartTime(benchmark::State& state, const std::string& code_bytes, const std::string& runtime) {
  qchain::testing::TempDir dir("native-bench-start");
  testing::FakeCode code;
  code.Set("starter", code_bytes, runtime);
  for (auto _ : state) {
    auto mgr =
        std::make_unique<ProcessManager>(contract::NativeConfig(), dir.path(), "tcp://localhost:1",
                                         std::make_shared<logs::LogFitter>());
    auto lease = mgr->GetProcess("starter", code);
    state.PauseTiming();
    if (!lease.ok()) {
      state.SkipWithError(lease.status().message().c_str());
      break;
    }
    lease->Reset();
    mgr.reset();
    state.ResumeTiming();
  }
}

void BM_StartCpp(benchmark::State& state) { StartTime(state, testing::TestProgram(), "go"); }
BENCHMARK(BM_StartCpp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StartPython(benchmark::State& state) { StartTime(state, testing::PythonContract(), "go"); }
BENCHMARK(BM_StartPython)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

#ifdef QCHAIN_NATIVE_JAVA_JAR
void BM_StartJava(benchmark::State& state) {
  StartTime(state, qchain::testing::ReadFile(QCHAIN_NATIVE_JAVA_JAR), "java");
}
BENCHMARK(BM_StartJava)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
#endif

}  // namespace
}  // namespace qchain::native

int main(int argc, char** argv) {
  qchain::native::Programs programs;
  qchain::native::g_programs = &programs;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The managers stop their programs; then the creator's Syscall server ends.
  programs.bare.reset();
  programs.call.reset();
  qchain::native::g_programs = nullptr;
  return 0;
}
