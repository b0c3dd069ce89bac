// The gRPC server's life: a stop before it is built, a graceful stop that lets a call finish,
// and TLS with required client certificates (certificates made by the openssl command).
#include "service/rpc/serv_mg.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/testing.h"
#include "lib/utils/mutex.h"
#include "service/rpc/testing_engine.h"

namespace qchain::rpc {
namespace {

using qchain::testing::ReadFile;
using qchain::testing::TempDir;

using qchain::testing::FreePort;

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The process's logs, which every request context writes through, in a folder removed at exit;
// returns the folder.
std::string InitLogsOnce() {
  static TempDir logs_dir("qchain-rpc-logs");
  static const bool done = [] {
    qchain::testing::WriteFile(logs_dir / "log.yaml", "console: false\n");
    return logs::InitLog(logs_dir / "log.yaml", logs_dir.path()).ok();
  }();
  (void)done;
  return logs_dir.path();
}

// Runs the manager on a thread of its own. Stops it when the test leaves, early too (a failed
// assertion), before the future that waits for Run is destroyed; otherwise that destruction
// would wait for ever.
struct Running {
  explicit Running(RpcServMG* m)
      : m(m), run(std::async(std::launch::async, [m] { return m->Run(); })) {}
  ~Running() { m->Exit(); }
  RpcServMG* m;
  std::future<Status> run;
};

struct Fixture {
  Fixture() {
    InitLogsOnce();
    env.root_path = dir.path();
    (void)engine.Init(env);
    conf.rpc_port = FreePort();
    conf.enable_metric = false;
  }
  // Waits until the server has bound its port; false when Run ended first.
  bool WaitServing(RpcServMG& m, std::future<Status>& run) {
    for (int i = 0; i < 400; ++i) {
      if (m.BoundPort() != 0) return true;
      if (run.wait_for(std::chrono::milliseconds(25)) == std::future_status::ready) return false;
    }
    return false;
  }
  // A plain-text stub of the server's port.
  std::unique_ptr<pb::Qchain::Stub> Stub() const {
    return pb::Qchain::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(conf.rpc_port),
                                                   grpc::InsecureChannelCredentials()));
  }
  TempDir dir;
  qconfig::EnvConf env;
  testing::StandInEngine engine;
  servconf::ServConf conf;
};

// Options under which the manager serves with an `S`, left in `*made` once made.
template <typename S>
RpcServOptions ServingWith(S** made) {
  RpcServOptions opts;
  opts.make_rpc_serv = [made](qovaros::common::Engine* e, std::shared_ptr<logs::Logger> l) {
    auto s = std::make_unique<S>(e, std::move(l));
    *made = s.get();
    return s;
  };
  return opts;
}

TEST(RpcServMGTest, ExitBeforeRunLeavesNothingServing) {
  Fixture f;
  auto m = RpcServMG::New(f.conf, &f.engine);
  ASSERT_TRUE(m.ok());
  (*m)->Exit();
  EXPECT_TRUE((*m)->Run().ok());
  EXPECT_FALSE(Accepts(f.conf.rpc_port));
  EXPECT_EQ((*m)->BoundPort(), 0);
}

// A method that waits until released, to stop the server while it runs.
class SlowServ : public RpcServ {
 public:
  using RpcServ::RpcServ;
  Status GetBlockChains(ReqCtx&, const pb::CommonIn&, pb::BlockChains* out) override {
    entered.set_value();
    release.get_future().wait();
    out->add_blockchains("done");
    return Status::OK();
  }
  std::promise<void> entered, release;
};

TEST(RpcServMGTest, GracefulStopLetsACallInProgressFinish) {
  Fixture f;
  SlowServ* slow = nullptr;
  RpcServOptions opts = ServingWith(&slow);
  opts.stop_deadline = std::chrono::seconds(30);
  auto m = RpcServMG::New(f.conf, &f.engine, opts);
  ASSERT_TRUE(m.ok());
  Running running(m->get());
  ASSERT_TRUE(f.WaitServing(**m, running.run));

  auto stub = f.Stub();
  std::future<std::pair<grpc::Status, pb::BlockChains>> call = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    pb::CommonIn in;
    pb::BlockChains out;
    grpc::Status st = stub->GetBlockChains(&ctx, in, &out);
    return std::make_pair(st, out);
  });
  ASSERT_EQ(slow->entered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  std::thread stopper([&] { (*m)->Exit(); });
  // The stop waits for the call: Run has not returned while the method still runs.
  EXPECT_EQ(running.run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  slow->release.set_value();
  auto [st, out] = call.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(out.blockchains_size(), 1);
  EXPECT_EQ(out.blockchains(0), "done");
  EXPECT_TRUE(running.run.get().ok());
  stopper.join();
  (*m)->Exit();  // a second stop does nothing
}

// A stop waits for the holds of in-process calls, for at most the stop deadline; a hold asked
// for once the stop began is refused, and one dropped after the server is gone is harmless.
TEST(RpcServMGTest, StopWaitsForLocalHoldsUpToTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool drop_before_deadline;
  } cases[] = {
      // Exit returns once the last hold is dropped, well before the deadline.
      {"dropped", std::chrono::seconds(30), true},
      // Exit returns at the deadline with a hold still kept, which outlives the server.
      {"kept past the deadline", std::chrono::milliseconds(200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    RpcServOptions opts;
    opts.stop_deadline = c.deadline;
    auto m = RpcServMG::New(f.conf, &f.engine, opts);
    ASSERT_TRUE(m.ok());
    LocalServer first, second;
    {
      Running running(m->get());
      ASSERT_TRUE(f.WaitServing(**m, running.run));
      first = (*m)->Local();
      second = (*m)->Local();
      ASSERT_NE(first.hold, nullptr);
      ASSERT_NE(second.hold, nullptr);
      const auto began = std::chrono::steady_clock::now();
      std::future<void> exit = std::async(std::launch::async, [srv = m->get()] { srv->Exit(); });
      if (c.drop_before_deadline) {
        first.hold.reset();
        EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "Exit returned with a hold still kept";
        // Refused once the stop has begun (its thread may start late on a loaded machine).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((*m)->Local().hold != nullptr && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ((*m)->Local().hold, nullptr);
        second.hold.reset();
        EXPECT_EQ(exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      } else {
        EXPECT_EQ(exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now() - began, c.deadline);
      }
      exit.get();
      EXPECT_TRUE(running.run.get().ok());
    }
    m->reset();
    first.hold.reset();
    second.hold.reset();
  }
}

// Records the request header the method sees (on a server thread; the test reads it on its own).
class HeaderServ : public RpcServ {
 public:
  using RpcServ::RpcServ;
  Status GetBlockChains(ReqCtx& ctx, const pb::CommonIn& in, pb::BlockChains*) override {
    utils::MutexLock l(&mu_);
    seen_ = in.header();
    seen_log_id_ = ctx.GetLog().GetLogId();
    seen_ip_ = ctx.GetClientIp();
    return Status::OK();
  }
  // The gateway's route to it takes a JSON body.
  Status GetSystemStatus(ReqCtx& ctx, const pb::CommonIn& in, pb::SystemsStatusReply*) override {
    return GetBlockChains(ctx, in, nullptr);
  }
  pb::Header Seen() {
    utils::MutexLock l(&mu_);
    return seen_;
  }
  std::string SeenLogId() {
    utils::MutexLock l(&mu_);
    return seen_log_id_;
  }
  std::string SeenIp() {
    utils::MutexLock l(&mu_);
    return seen_ip_;
  }
  // Checks the last header seen: a log id (the caller's `log_id` if not empty), the error the
  // method found in it, and the request's logger and client address beside it. Returns it.
  pb::Header ExpectSeen(const char* log_id, pb::QChainErrorEnum error) {
    const pb::Header seen = Seen();
    EXPECT_FALSE(seen.logid().empty());
    if (*log_id) {
      EXPECT_EQ(seen.logid(), log_id);
    }
    EXPECT_EQ(seen.error(), error);
    // The request's logger and the request header share the log id.
    EXPECT_EQ(SeenLogId(), seen.logid());
    EXPECT_EQ(SeenIp(), "127.0.0.1");
    return seen;
  }

 private:
  utils::Mutex mu_;
  pb::Header seen_ GUARDED_BY(mu_);
  std::string seen_log_id_ GUARDED_BY(mu_);
  std::string seen_ip_ GUARDED_BY(mu_);
};

TEST(RpcServMGTest, MethodSeesTheHeaderTheInterceptorGaveTheRequest) {
  Fixture f;
  HeaderServ* serv = nullptr;
  RpcServOptions opts = ServingWith(&serv);
  auto m = RpcServMG::New(f.conf, &f.engine, opts);
  ASSERT_TRUE(m.ok());
  Running running(m->get());
  ASSERT_TRUE(f.WaitServing(**m, running.run));
  // Over the port and over the in-process channel (the gateway's), which is logged as the
  // loopback address the gateway's calls came from over a socket.
  for (const bool in_process : {false, true}) {
    SCOPED_TRACE(in_process ? "in process" : "over the port");
    std::shared_ptr<grpc::Channel> channel = (*m)->InProcessChannel(grpc::ChannelArguments());
    ASSERT_NE(channel, nullptr);
    auto stub = in_process ? pb::Qchain::NewStub(channel) : f.Stub();
    struct Case {
      const char* name;
      bool header;
      const char* log_id;
      pb::QChainErrorEnum seen_error;  // what the method finds in the request header
    } cases[] = {
        {"no header", false, "", pb::UNKNOW_ERROR},
        {"header without log id", true, "", pb::SUCCESS},
        {"caller's log id", true, "given-id-1", pb::SUCCESS},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      grpc::ClientContext ctx;
      pb::CommonIn in;
      if (tc.header) in.mutable_header()->set_logid(tc.log_id);
      pb::BlockChains out;
      ctx.set_wait_for_ready(true);
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      grpc::Status st = stub->GetBlockChains(&ctx, in, &out);
      ASSERT_TRUE(st.ok()) << st.error_message();
      const pb::Header seen = serv->ExpectSeen(tc.log_id, tc.seen_error);
      EXPECT_EQ(out.header().logid(), seen.logid());
      EXPECT_EQ(out.header().error(), pb::SUCCESS);
    }
  }
  (*m)->Exit();
  EXPECT_EQ((*m)->InProcessChannel(grpc::ChannelArguments()), nullptr) << "stopped";
  EXPECT_TRUE(running.run.get().ok());
}

// The gateway beside the server calls its methods over the in-process channel, through the
// interceptor: the method sees the header it gave the request and the loopback address, the
// reply carries the log id. Once the gRPC server stopped, a request to the gateway is answered
// UNAVAILABLE (gRPC crashes starting a call on the in-process channel of a server that shut
// down).
TEST(ServMGTest, GatewayCallsTheMethodsUntilTheServerStops) {
  Fixture f;
  f.conf.gw_port = FreePort();
  HeaderServ* serv = nullptr;
  auto m = ServMG::New(f.conf, &f.engine, ServingWith(&serv));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->Listen().ok());
  std::future<Status> run = std::async(std::launch::async, [&] { return (*m)->Run(); });
  struct Stop {
    ServMG* m;
    ~Stop() { m->Exit(); }
  } stop{m->get()};
  httplib::Client c("127.0.0.1", static_cast<int>(f.conf.gw_port));
  struct Case {
    const char* name;
    const char* body;
    const char* log_id;
    pb::QChainErrorEnum seen_error;
  } cases[] = {
      {"no header", "{}", "", pb::UNKNOW_ERROR},
      {"header without log id", R"({"header":{}})", "", pb::SUCCESS},
      {"caller's log id", R"({"header":{"logid":"given-id-2"}})", "given-id-2", pb::SUCCESS},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Post("/v1/get_sysstatus", tc.body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const pb::Header seen = serv->ExpectSeen(tc.log_id, tc.seen_error);
    nlohmann::json reply = nlohmann::json::parse(res->body);
    EXPECT_EQ(reply["header"]["logid"], seen.logid());
    EXPECT_EQ(reply["header"]["from_node"], utils::GetHostName());
  }
  // The call's access line, as the interceptor writes it for any call.
  ASSERT_TRUE(logs::FlushLog().ok());
  std::istringstream log(ReadFile(InitLogsOnce() + "/qchain.log"));
  std::string access;
  for (std::string l; std::getline(log, l);) {
    const bool ours = l.find("log_id=given-id-2") != std::string::npos;
    if (ours && l.find("msg=access") != std::string::npos) access = l;
  }
  ASSERT_FALSE(access.empty()) << "no access line of the call";
  for (const char* part : {"msg=access", "client_ip=127.0.0.1",
                           "rpc_method=/pb.Qchain/GetSystemStatus", "status=200"}) {
    EXPECT_NE(access.find(part), std::string::npos) << part << " in " << access;
  }

  (*m)->server(0)->Exit();  // the gRPC server alone
  for (const char* timeout : {"", "10S"}) {
    SCOPED_TRACE(timeout);
    httplib::Headers h;
    if (*timeout) h.emplace("Grpc-Timeout", timeout);
    auto res =
        c.Post("/v1/get_sysstatus", h, R"({"header":{"logid":"after-stop"}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(nlohmann::json::parse(res->body)["code"], 14);
    EXPECT_NE(serv->SeenLogId(), "after-stop");
  }
  (*m)->Exit();
  EXPECT_TRUE(run.get().ok());
}

// A gateway call still running when the stop's deadline has passed is answered, and the
// manager's run ends only after the method has returned, with the service it ran on still there.
struct SlowGate {
  std::promise<void> entered, release;
  std::atomic<bool> running{false};
  std::atomic<bool> gone_while_running{false};
};
SlowGate* slow_gate = nullptr;

class SlowStatusServ : public RpcServ {
 public:
  using RpcServ::RpcServ;
  ~SlowStatusServ() override {
    if (slow_gate->running.load()) slow_gate->gone_while_running.store(true);
  }
  Status GetSystemStatus(ReqCtx&, const pb::CommonIn&, pb::SystemsStatusReply*) override {
    slow_gate->running.store(true);
    slow_gate->entered.set_value();
    slow_gate->release.get_future().wait();
    slow_gate->running.store(false);
    return Status::OK();
  }
};

TEST(ServMGTest, AGatewayCallPastTheStopDeadlineEndsBeforeTheRun) {
  SlowGate gate;
  slow_gate = &gate;
  Fixture f;
  f.conf.gw_port = FreePort();
  SlowStatusServ* serv = nullptr;
  RpcServOptions opts = ServingWith(&serv);
  opts.stop_deadline = std::chrono::milliseconds(50);
  auto m = ServMG::New(f.conf, &f.engine, opts);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->Listen().ok());
  std::future<Status> run = std::async(std::launch::async, [&] { return (*m)->Run(); });
  std::future<int> call = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", static_cast<int>(f.conf.gw_port));
    auto res = c.Post("/v1/get_sysstatus", "{}", "application/json");
    return res ? res->status : -1;
  });
  if (gate.entered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    gate.release.set_value();
    FAIL() << "the call never reached the method";
  }
  (*m)->Exit();
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  gate.release.set_value();
  EXPECT_GT(call.get(), 0);
  EXPECT_TRUE(run.get().ok());
  m->reset();
  EXPECT_FALSE(gate.gone_while_running.load());
  slow_gate = nullptr;
}

// The ids of this process's threads named `name` (gRPC names its serving threads).
std::set<std::string> ThreadsNamed(const std::string& name) {
  std::set<std::string> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile(t.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.rfind(name, 0) == 0) out.insert(t.path().filename().string());
  }
  return out;
}

// A method that takes a while, so that calls of several clients overlap.
class BusyServ : public RpcServ {
 public:
  using RpcServ::RpcServ;
  Status GetBlockChains(ReqCtx&, const pb::CommonIn&, pb::BlockChains*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Status::OK();
  }
};

// Under bursts of `kClients` concurrent callers the serving threads made for the first burst
// serve the later ones: none is ended and started again per call.
void ExpectServingThreadsKept(const int kClients) {
  Fixture f;
  BusyServ* serv = nullptr;
  auto m = RpcServMG::New(f.conf, &f.engine, ServingWith(&serv));
  ASSERT_TRUE(m.ok());
  Running running(m->get());
  ASSERT_TRUE(f.WaitServing(**m, running.run));
  auto burst = [&] {
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        auto stub = f.Stub();  // a connection of its own
        for (int i = 0; i < 100; ++i) {
          grpc::ClientContext ctx;
          ctx.set_wait_for_ready(true);
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
          pb::CommonIn in;
          pb::BlockChains out;
          if (!stub->GetBlockChains(&ctx, in, &out).ok()) ++failed;
        }
      });
    }
    for (auto& c : clients) c.join();
    return failed.load();
  };
  ASSERT_EQ(burst(), 0);
  const std::set<std::string> warm = ThreadsNamed("grpcpp_sync");
  ASSERT_FALSE(warm.empty());
  for (int round = 0; round < 3; ++round) ASSERT_EQ(burst(), 0);
  const std::set<std::string> after = ThreadsNamed("grpcpp_sync");
  std::vector<std::string> ended, started;
  std::set_difference(warm.begin(), warm.end(), after.begin(), after.end(),
                      std::back_inserter(ended));
  std::set_difference(after.begin(), after.end(), warm.begin(), warm.end(),
                      std::back_inserter(started));
  // The threads that served the first burst still serve; one may start when a burst catches
  // every waiting thread at once, not one per call.
  EXPECT_TRUE(ended.empty()) << ended.size() << " of the " << warm.size() << " threads ended";
  EXPECT_LE(started.size(), static_cast<size_t>(kClients)) << started.size() << " started";
  (*m)->Exit();
  EXPECT_TRUE(running.run.get().ok());
}

TEST(RpcServMGTest, ConcurrentCallsKeepTheirServingThreads) { ExpectServingThreadsKept(8); }

// More calls at once than four per core: a group write answering many posts at once leaves
// that many threads waiting for calls.
TEST(RpcServMGTest, BurstsAboveFourCallsPerCoreKeepTheirServingThreads) {
  ExpectServingThreadsKept(6 * std::max(2, static_cast<int>(std::thread::hardware_concurrency())));
}

// A request that does not parse gets gRPC's INTERNAL and reaches no method; the same call with
// a body that parses is served and its reply parses.
TEST(RpcServMGTest, RequestThatDoesNotParseReachesNoMethod) {
  Fixture f;
  HeaderServ* serv = nullptr;
  auto m = RpcServMG::New(f.conf, &f.engine, ServingWith(&serv));
  ASSERT_TRUE(m.ok());
  Running running(m->get());
  ASSERT_TRUE(f.WaitServing(**m, running.run));
  grpc::GenericStub stub(grpc::CreateChannel("127.0.0.1:" + std::to_string(f.conf.rpc_port),
                                             grpc::InsecureChannelCredentials()));
  auto call = [&](const std::string& body, grpc::ByteBuffer* reply) {
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Slice slice(body);
    grpc::ByteBuffer req(&slice, 1);
    // Completed on this thread through a queue: the callback API would complete on gRPC's own
    // threads, whose locks ThreadSanitizer cannot see.
    grpc::CompletionQueue cq;
    auto rpc = stub.PrepareUnaryCall(&ctx, "/pb.Qchain/GetBlockChains", req, &cq);
    rpc->StartCall();
    grpc::Status st;
    rpc->Finish(reply, &st, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return st;
  };
  grpc::ByteBuffer reply;
  // Field 1 (the header) as a length-delimited record running past the end.
  grpc::Status st = call(std::string("\x0a\x05\x01", 3), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_TRUE(serv->SeenLogId().empty()) << "the method ran";

  pb::CommonIn in;
  in.mutable_header()->set_logid("parsed-1");
  st = call(in.SerializeAsString(), &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(serv->SeenLogId(), "parsed-1");
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(reply.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& s : slices) {
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  pb::BlockChains out;
  ASSERT_TRUE(out.ParseFromString(bytes));
  EXPECT_EQ(out.header().logid(), "parsed-1");
  (*m)->Exit();
  EXPECT_TRUE(running.run.get().ok());
}

// A CA, a server certificate for "localhost", a client certificate from that CA and one from a
// CA the server does not trust.
void MakeCertificates(const std::string& d) {
  const std::string sh =
      "set -e; cd " + d +
      "\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "  -subj /CN=ca -keyout ca.key -out ca.crt\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "  -subj /CN=rogue -keyout rogue.key -out rogue.crt\n"
      "printf 'subjectAltName=DNS:localhost\\n' > san.ext\n"
      "for n in server client other; do\n"
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "    -keyout $n.key -out $n.csr\n"
      "done\n"
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "  -extfile san.ext -out server.crt\n"
      "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "  -out client.crt\n"
      "openssl x509 -req -in other.csr -CA rogue.crt -CAkey rogue.key -CAcreateserial -days 2 "
      "  -out other.crt\n";
  int rc = -1;
  qchain::testing::Run("sh -c " + qchain::testing::ShellQuote(sh) + " 2>/dev/null", &rc);
  ASSERT_EQ(rc, 0);
}

TEST(RpcServMGTest, TlsRequiresAClientCertificateFromTheTrustedAuthorities) {
  Fixture f;
  f.conf.enable_tls = true;
  const std::string tls = f.env.GenDataAbsPath(f.env.tls_dir);
  std::filesystem::create_directories(tls);

  // Without "cert.crt" the server does not start.
  {
    auto m = RpcServMG::New(f.conf, &f.engine);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE((*m)->Run().ok());
  }
  // A "cert.crt" without any certificate neither.
  qchain::testing::WriteFile(tls + "/cert.crt", "not a certificate\n");
  {
    auto m = RpcServMG::New(f.conf, &f.engine);
    EXPECT_TRUE((*m)->Run().Is(kErrTlsCa));
  }

  MakeCertificates(tls);
  qchain::testing::WriteFile(tls + "/cert.crt", ReadFile(tls + "/ca.crt"));
  qchain::testing::WriteFile(tls + "/key.pem", ReadFile(tls + "/server.crt"));
  qchain::testing::WriteFile(tls + "/private.key", ReadFile(tls + "/server.key"));
  auto m = RpcServMG::New(f.conf, &f.engine);
  ASSERT_TRUE(m.ok());
  Running running(m->get());
  ASSERT_TRUE(f.WaitServing(**m, running.run));

  struct Case {
    const char* name;
    const char* cert;  // client certificate, "" for none
    bool reaches;      // the call reaches the server
  } cases[] = {
      {"no client certificate", "", false},
      {"certificate from the trusted CA", "client", true},
      {"certificate from another CA", "other", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ReadFile(tls + "/ca.crt");
    if (*tc.cert) {
      o.pem_private_key = ReadFile(tls + "/" + tc.cert + ".key");
      o.pem_cert_chain = ReadFile(tls + "/" + tc.cert + ".crt");
    }
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    auto stub = pb::Qchain::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(f.conf.rpc_port), grpc::SslCredentials(o), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::CommonIn in;
    pb::BlockChains out;
    grpc::Status st = stub->GetBlockChains(&ctx, in, &out);
    // A refused handshake leaves the channel unavailable; past it the method answers.
    EXPECT_EQ(st.error_code() != grpc::StatusCode::UNAVAILABLE, tc.reaches)
        << st.error_code() << " " << st.error_message();
  }
  (*m)->Exit();
  EXPECT_TRUE(running.run.get().ok());
}

}  // namespace
}  // namespace qchain::rpc
