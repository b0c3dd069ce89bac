// Native contracts through the contract manager: deployment and calls of the C++ and Python
// test programs, what a call uses, the call tokens other local processes cannot use, the call
// deadline, the programs' environment and one Syscall server per chain.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "bcs/contract/native/native.h"
#include "bcs/contract/native/testing.h"
#include "kernel/contract/bridge/pb/contract_service.grpc.pb.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/utils/base64.h"

namespace qchain::native {
namespace {

namespace sdk = contract::sdk;
namespace svc = contract::svc;
using contract::Args;
using contract::kMaxLimits;
using contract::Limits;
using contract::Response;
using Clock = std::chrono::steady_clock;

// The default "go" starts the file by its path alone, so it serves any program that can be
// executed directly, the C++ and Python ones included.
std::string NativeDesc(const std::string& runtime = "go") {
  protos::WasmCodeDesc d;
  d.set_runtime(runtime);
  d.set_contract_type("native");
  std::string b;
  d.SerializeToString(&b);
  return b;
}

// The value of NAME in "NAME=value" lines.
std::string EnvValue(const std::string& env, const std::string& name) {
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\n', at);
    if (end == std::string::npos) end = env.size();
    std::string line = env.substr(at, end - at);
    // Matching with the "=" keeps a name from matching a longer one that begins with it. A missing
    // name gives "", the same as an empty value.
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// SetUp only prepares the settings; the manager is made in Open, so that a test can change cfg or
// the environment in between. A test must therefore call Open before it deploys or runs anything.
class NativeDriverTest : public ::testing::Test, protected contract::testing::ManagerChain {
 protected:
  NativeDriverTest() : ManagerChain("native-driver") {}
  using ManagerChain::Run;  // not the Run of ::testing::Test
  void SetUp() override {
    RegisterDrivers();
    cfg = contract::DefaultContractConfig();
    // With the other engines off, the tests depend on the native driver alone.
    cfg.wasm.enable = false;
    cfg.evm.enable = false;
    cfg.native.enable = true;
    cfg.log_driver = std::make_shared<logs::LogFitter>();
  }
  void Open() {
    Status st = ManagerChain::Open();
    ASSERT_TRUE(st.ok()) << st.ToString();
  }
  Status Deploy(const std::string& name, const std::string& code,
                const std::string& runtime = "go") {
    // Deployment is itself a contract call, to "$contract" in the kernel. The values inside
    // init_args are base64 in JSON, so the program receives "alice" as the creator.
    Args a{{"account_name", kAccount},
           {"contract_name", name},
           {"contract_code", code},
           {"contract_desc", NativeDesc(runtime)},
           {"init_args", "{\"creator\":\"" + Base64Encode("alice") + "\"}"}};
    return Run("qkernel", "$contract", "deployContract", a).status();
  }
  // Deploys, then checks a call's output, read and write sets, events and resources.
  void DeployAndCount(const std::string& name, const std::string& code,
                      const std::string& runtime = "go") {
    Status st = Deploy(name, code, runtime);
    // A loaded machine may start a JVM slower than the start wait: once the failure's backoff
    // (which doubles) is over, a deploy starts it again; within it the deploy answers the same
    // error at once.
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    // Only a start timeout is tried again, for at most 120 s; any other error leaves the loop at
    // once and fails the assertion below.
    while (st.Is(kErrStartTimeout) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      st = Deploy(name, code, runtime);
    }
    ASSERT_TRUE(st.ok()) << st.ToString();
    // The key is written by the contract's initialisation, so finding "alice" shows that the init
    // arguments reached the program and that its write was kept.
    auto creator = state.Get(name, "creator");
    ASSERT_TRUE(creator.ok());
    EXPECT_EQ(creator->pure_data->value, "alice");
    // The second round must answer 2, which it can only do if the first round's write reached the
    // state and is read back.
    for (int i = 1; i <= 2; ++i) {
      Limits used;
      contract::RWSet rw;
      std::vector<protos::ContractEvent> events;
      auto r = Run("native", name, "increase", {{"key", "k"}}, kMaxLimits, &used, &rw, &events);
      ASSERT_TRUE(r.ok()) << r.status().ToString();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::to_string(i));
      std::vector<std::string> reads, writes;
      for (const auto& v : rw.rset) reads.push_back(v.pure_data->bucket + "/" + v.pure_data->key);
      for (const auto& w : rw.wset) {
        // Writes to the transient bucket are left out, so that what remains is the contract's own
        // single write.
        if (w.bucket != contract::sandbox::kTransientBucket) {
          writes.push_back(w.bucket + "/" + w.key + "=" + w.value);
        }
      }
      // The order counts: the contract's description is read first, to find its program, and then
      // the counter key that the program asks for.
      EXPECT_EQ(reads, (std::vector<std::string>{"contract/" + name + ".desc", name + "/k"}));
      EXPECT_EQ(writes, (std::vector<std::string>{name + "/k=" + std::to_string(i)}));
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].contract(), name);
      EXPECT_EQ(events[0].name(), "increase");
      EXPECT_EQ(events[0].body(), std::to_string(i));
      // The driver's own use is {0, 0, 0, 1}; the rest is the event and the written bytes.
      EXPECT_EQ(used.cpu, 0);
      EXPECT_EQ(used.memory, 0);
      EXPECT_EQ(used.qfee, 1);
    }
    // A separate read after both rounds checks the stored value rather than the answer of an
    // increase.
    auto g = Run("native", name, "get", {{"key", "k"}});
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->body, "2");
  }
  std::unique_ptr<svc::Syscall::Stub> SyscallClient(const std::string& chain_addr) {
    grpc::ChannelArguments a;
    // Keeps a proxy set in the machine's environment from taking over the loopback connection.
    a.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // The server listens on 127.0.0.1: naming it skips the DNS resolver, whose c-ares
    // allocations LeakSanitizer reports at exit.
    const std::string port = chain_addr.substr(chain_addr.rfind(':') + 1);
    return svc::Syscall::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + port, grpc::InsecureChannelCredentials(), a));
  }
  static std::string GetCallArgsError(svc::Syscall::Stub& s, int64_t id) {
    // A ClientContext serves one RPC only, so each probe makes its own.
    grpc::ClientContext c;
    sdk::GetCallArgsRequest req;
    req.mutable_header()->set_ctxid(id);
    sdk::CallArgs out;
    grpc::Status st = s.GetCallArgs(&c, req, &out);
    // An accepted id gives "ok", which no caller expects, so a probe that does reach a call fails
    // its comparison.
    return st.ok() ? "ok" : st.error_message();
  }
};

TEST_F(NativeDriverTest, CppProgramDeployAndCalls) {
  Open();
  DeployAndCount("counter", testing::TestProgram());
}

TEST_F(NativeDriverTest, PythonProgramDeployAndCalls) {
  Open();
  // Deployed with the runtime "go" like the C++ program, as its start command is just the path of
  // the file.
  DeployAndCount("pycounter", testing::PythonContract());
}

TEST_F(NativeDriverTest, JavaProgramDeployAndCalls) {
#ifdef QCHAIN_NATIVE_JAVA_JAR
  // A JVM that compiles with C1 only and one GC thread needs about half the CPU to start: on a
  // loaded machine it answers within the start wait more often.
  ASSERT_EQ(setenv("JDK_JAVA_OPTIONS",
                   "-XX:TieredStopAtLevel=1 -XX:CICompilerCount=1 -XX:+UseSerialGC "
                   "-XX:-UsePerfData",
                   1),
            0);
  Open();
  DeployAndCount("jcounter", qchain::testing::ReadFile(QCHAIN_NATIVE_JAVA_JAR), "java");
  bool jar = false;
  for (const auto& e : std::filesystem::directory_iterator(dir / "native/jcounter")) {
    jar |=
        e.path().filename().string().starts_with("nativecode-") && e.path().extension() == ".jar";
  }
  EXPECT_TRUE(jar);
#else
  GTEST_SKIP() << "no JDK with grpc-java here (scripts/install-deps installs them)";
#endif
}

TEST_F(NativeDriverTest, ProgramsSeeOnlyTheAllowedEnvironment) {
  ASSERT_EQ(setenv("QCHAIN_TEST_SECRET", "hunter2", 1), 0);
  ASSERT_EQ(setenv("QCHAIN_CODE_PORT", "1", 1), 0);  // stray, must not reach the program
  Open();
  ASSERT_TRUE(Deploy("counter", testing::TestProgram()).ok());
  auto r = Run("native", "counter", "env", {});
  unsetenv("QCHAIN_TEST_SECRET");
  unsetenv("QCHAIN_CODE_PORT");
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  std::set<std::string> names;
  for (size_t at = 0; at < r->body.size();) {
    size_t end = r->body.find('\n', at);
    names.insert(r->body.substr(at, r->body.find('=', at) - at));
    at = end + 1;
  }
  std::set<std::string> allowed = {"PATH", "QCHAIN_PING_TIMEOUT", "QCHAIN_CODE_PORT",
                                   "QCHAIN_CHAIN_ADDR"};
  for (const char* n : {"HOME", "LANG", "JAVA_HOME", "JDK_JAVA_OPTIONS"}) {
    if (getenv(n) != nullptr) allowed.insert(n);
  }
  EXPECT_EQ(names, allowed) << r->body;
  EXPECT_EQ(EnvValue(r->body, "QCHAIN_PING_TIMEOUT"), "2");
  EXPECT_NE(EnvValue(r->body, "QCHAIN_CODE_PORT"), "1");
  EXPECT_TRUE(EnvValue(r->body, "QCHAIN_CHAIN_ADDR").starts_with("tcp://localhost:"));
  EXPECT_EQ(r->body.find("hunter2"), std::string::npos);
}

TEST_F(NativeDriverTest, OtherProcessesCannotReachCallsByIdOrOldToken) {
  Open();
  ASSERT_TRUE(Deploy("counter", testing::TestProgram()).ok());
  auto env = Run("native", "counter", "env", {});
  ASSERT_TRUE(env.ok());
  // The server's address is taken from what the program itself was given; the client then connects
  // from outside the program, as another local process would.
  auto sys = SyscallClient(EnvValue(env->body, "QCHAIN_CHAIN_ADDR"));

  // A finished call's token is refused.
  auto tok = Run("native", "counter", "token", {});
  ASSERT_TRUE(tok.ok());
  const int64_t token = std::stoll(tok->body);
  // 1 << 20 is 1048576, far above the small numbers that counted context ids would have in this
  // test.
  EXPECT_GT(token, 1 << 20);
  // The error repeats the id that was sent, so the comparison also shows that the server looked up
  // this very token.
  EXPECT_EQ(GetCallArgsError(*sys, token), "bad ctx id:" + tok->body);
  auto tok2 = Run("native", "counter", "token", {});
  ASSERT_TRUE(tok2.ok());
  // Tokens are not reused from one call to the next, even for the same contract and method.
  EXPECT_NE(tok2->body, tok->body);

  // While a call runs, no sequential context id reaches it (or any other call).
  auto live = std::async(std::launch::async, [&] {
    return Run("native", "counter", "sleep", {{"ms", "1000"}});
  });
  // The call sleeps for 1000 ms, so starting after 200 ms leaves about 800 ms for the 65 probes
  // while it is running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int64_t id = 0; id <= 64; ++id) {
    EXPECT_EQ(GetCallArgsError(*sys, id), "bad ctx id:" + std::to_string(id));
  }
  auto done = live.get();
  // The probes must not have disturbed the call either: it still ends normally with its own
  // answer.
  ASSERT_TRUE(done.ok()) << done.status().ToString();
  EXPECT_EQ(done->body, "slept");
}

TEST_F(NativeDriverTest, CallThatNeverEndsFailsAtTheDeadline) {
  // In seconds, and set before Open because the driver takes the limit when it is created.
  cfg.native.call_timeout = 1;
  Open();
  ASSERT_TRUE(Deploy("counter", testing::TestProgram()).ok());
  // Timing starts after the deployment, so the program's start does not count.
  auto t = Clock::now();
  auto r = Run("native", "counter", "sleep", {{"ms", "20000"}});
  const double took = std::chrono::duration<double>(Clock::now() - t).count();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrCallTimeout)) << r.status().ToString();
  // The limit is 1 s. The lower bound shows that the call did wait for it, and the upper one
  // leaves room for a slow machine while staying far below the 20 s sleep.
  EXPECT_GE(took, 0.9);
  EXPECT_LE(took, 3.0);
  // The program's late syscalls find no call; the next call runs.
  auto g = Run("native", "counter", "get", {{"key", "k"}});
  ASSERT_TRUE(g.ok()) << g.status().ToString();
}

TEST_F(NativeDriverTest, ProgramKilledDuringACallFailsItAndTheNextCallRuns) {
  Open();
  ASSERT_TRUE(Deploy("counter", testing::TestProgram()).ok());
  // The program reports its own process id, which the test needs to kill it from outside and later
  // to tell a restarted program from this one.
  auto pid = Run("native", "counter", "pid", {});
  ASSERT_TRUE(pid.ok());
  auto t = Clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return Run("native", "counter", "sleep", {{"ms", "20000"}}); });
  // Gives the call time to reach the program, so that the kill hits it in the middle of the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(std::stoi(pid->body), SIGKILL), 0);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  // Exec renames only the RPC deadline error, so a connection broken by the kill must keep its own
  // status.
  EXPECT_FALSE(r.status().Is(kErrCallTimeout)) << "the transport error, not the deadline";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t).count(), 5.0);
  // The monitor restarts the program within about a second; then calls run again.
  Result<Response> next = Status::Error("not tried");
  for (int i = 0; i < 50 && !next.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    next = Run("native", "counter", "pid", {});
  }
  ASSERT_TRUE(next.ok()) << next.status().ToString();
  // A different process id proves that a new program answered.
  EXPECT_NE(next->body, pid->body);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t).count(), 5.0);
}

TEST_F(NativeDriverTest, TwoChainsServeOnTwoAddresses) {
  Open();
  ASSERT_TRUE(Deploy("counter", testing::TestProgram()).ok());
  auto a = Run("native", "counter", "env", {});
  ASSERT_TRUE(a.ok());
  // A second chain's manager over the same state: its own driver, server and programs.
  qchain::testing::TempDir dir2("native-driver2");
  // Declared after dir2 and so destroyed before it: the second chain's programs are stopped while
  // their directory still exists.
  auto m2 = contract::testing::NewManager(dir2.path(), "qc2", &core, &state, &cfg);
  ASSERT_TRUE(m2.ok()) << m2.status().ToString();
  // The fixture's Run goes through mgr, so the swap directs one call to the second manager;
  // swapping back returns each manager to its owner before the checks can end the test.
  std::swap(mgr, *m2);
  auto b = Run("native", "counter", "env", {});
  std::swap(mgr, *m2);
  ASSERT_TRUE(b.ok());
  // Each driver let the system pick its server's port, and both servers are still running, so the
  // addresses must differ.
  EXPECT_NE(EnvValue(a->body, "QCHAIN_CHAIN_ADDR"), EnvValue(b->body, "QCHAIN_CHAIN_ADDR"));
  EXPECT_NE(EnvValue(a->body, "QCHAIN_CODE_PORT"), EnvValue(b->body, "QCHAIN_CODE_PORT"));
}

}  // namespace
}  // namespace qchain::native
