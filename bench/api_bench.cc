// The node API on one node: signed transfers posted per second by PostTx from 8 client threads,
// through gRPC and through the HTTP/JSON gateway, beside the P-256 verification rate measured
// in the same run on as many threads, which bounds what admission can reach. And the gateway's
// making of one call's metadata, beside the former code.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "bench/runs.h"
#include "kernel/engines/qovaros/chain.h"
#include "lib/utils/base64.h"
#include "lib/utils/utils.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/rpc/gateway.h"
#include "service/rpc/serv_mg.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;

// Both the number of transfers made per node and the number posted in one timed run, so each
// transfer is posted exactly once per node.
constexpr int kTxs = 2000;
// Used for signing, for posting and as the larger thread count of the P-256 bound, so that the
// posting rate and its bound are measured on the same number of threads.
constexpr int kThreads = 8;

// A node serving gRPC and the gateway on loopback, with kTxs signed transfers ready as
// PostTx requests.
struct Node {
  // Members are destroyed in reverse order, so the gateway and the gRPC server go before the
  // engine, which the server uses through a raw pointer, and the directory goes last.
  NodeDir dir;
  std::shared_ptr<qovaros::common::Engine> engine;
  std::vector<pb::TxStatus> posts;
  std::unique_ptr<rpc::RpcServMG> rpc;
  std::unique_ptr<rpc::Gateway> gw;
  std::thread rpc_run, gw_run;

  // Aborts when the chain cannot be created. It returns only once both servers report a bound
  // port, so the Post methods can connect at once.
  Node() {
    if (!dir.CreateChain("qovar", dir.Genesis(100, "", kTxs, "128", 0)).ok()) std::abort();
    engine = *dir.NewEngine();
    auto chain = *engine->Get("qovar");
    auto genesis = *chain->Context()->ledger->QueryBlockByHeight(0);
    const std::string root = genesis->transactions(0).txid();
    // Sized before the signers start: each thread then writes only its own elements, and the
    // vector never reallocates under them, so no lock is needed.
    posts.resize(kTxs);
    std::vector<std::thread> signers;
    for (int t = 0; t < kThreads; ++t) {
      signers.emplace_back([&, t] {
        // Thread t takes every kThreads-th index: t = 3 signs 3, 11, 19 and so on, 250 of the 2000
        // for each thread.
        for (int i = t; i < kTxs; i += kThreads) {
          // The index i and the "n" string differ for each transfer, so no two of them are alike.
          auto tx = dir.Transfer(dir.alice(), root, i, 100, {{dir.node().addr, 100}},
                                 "n" + std::to_string(i));
          posts[i].set_bcname("qovar");
          posts[i].set_txid(tx->txid());
          *posts[i].mutable_tx() = *service::TxToQchain(tx.get());
        }
      });
    }
    for (auto& s : signers) s.join();

    servconf::ServConf c;
    // Port 0 lets the system pick a free port for each server; the real one is read back through
    // BoundPort.
    c.rpc_port = 0;
    c.gw_port = 0;
    c.enable_metric = false;
    rpc::RpcServOptions ro;
    ro.listen_host = "127.0.0.1";
    ro.metrics_endpoint = false;
    rpc = std::move(*rpc::RpcServMG::New(c, engine.get(), ro));
    // Run gets a thread of its own, which the destructor joins after calling Exit.
    rpc_run = std::thread([this] { (void)rpc->Run(); });
    while (rpc->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rpc::GatewayOptions go;
    go.listen_host = "127.0.0.1";
    // The gateway is built after the gRPC server is bound because its target needs the port chosen
    // there.
    go.rpc_target = "127.0.0.1:" + std::to_string(rpc->BoundPort());
    gw = std::move(*rpc::Gateway::New(c, go));
    gw_run = std::thread([this] { (void)gw->Run(); });
    while (gw->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The gateway stops first, since it forwards to the gRPC server, and the engine last, since the
  // server works on it. Each thread is joined before its std::thread is destroyed, as destroying a
  // joinable one ends the process.
  ~Node() {
    gw->Exit();
    gw_run.join();
    rpc->Exit();
    rpc_run.join();
    engine->Exit();
  }

  // Posts every transfer from kThreads client threads; the seconds it took.
  double PostGrpc() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc->BoundPort()),
                                       grpc::InsecureChannelCredentials());
    auto stub = pb::Qchain::NewStub(channel);
    // All workers share one stub, and so one channel; a ClientContext serves a single call, so
    // each post makes its own. A post counts only when both the RPC status and the error in the
    // reply's header report success.
    return Post([&](const pb::TxStatus& p) {
      grpc::ClientContext ctx;
      pb::CommonReply reply;
      return stub->PostTx(&ctx, p, &reply).ok() && reply.header().error() == pb::SUCCESS;
    });
  }
  double PostGateway() {
    // The JSON bodies are made before Post starts its clock, so their encoding is not part of the
    // measured time.
    std::vector<std::string> bodies(kTxs);
    for (int i = 0; i < kTxs; ++i) bodies[i] = *service::ToGatewayJson(posts[i]);
    thread_local std::unique_ptr<httplib::Client> cl;
    const int port = gw->BoundPort();
    return Post([&](const pb::TxStatus& p) {
      // A worker makes its client on its first post and keeps the connection for the rest, so the
      // time includes one connection setup per worker and not one per transfer.
      if (!cl) {
        cl = std::make_unique<httplib::Client>("127.0.0.1", port);
        cl->set_keep_alive(true);
        cl->set_tcp_nodelay(true);
      }
      // Post passes references to elements of posts, so the address gives the index: for posts[5]
      // the difference is 5, which selects bodies[5]. Passing a copy would break this.
      const size_t i = &p - posts.data();
      auto res = cl->Post("/v1/post_tx", bodies[i], "application/json");
      return res && res->status == 200;
    });
  }

  // Calls `one` on every element of posts, from kThreads threads at once, so `one` must bear
  // concurrent calls. The time returned covers starting and joining the threads too.
  template <typename F>
  double Post(F one) {
    std::atomic<int> next{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to one thread, so faster workers take more. Each
        // thread stops at its first index past the end, which leaves next at 2008.
        for (int i = next++; i < kTxs; i = next++) {
          if (!one(posts[i])) ++failed;
        }
      });
    }
    for (auto& w : workers) w.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A single failed post ends the program, because a rate that counted refused transfers would
    // mean nothing.
    if (failed > 0) std::abort();
    return s;
  }
};

// The posting method is a template argument, so one body serves both routes.
template <double (Node::*kPost)()>
void BM_PostTx8Clients(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new node, as the last one has already taken its transfers. Building
    // and tearing it down happen while timing is paused.
    auto node = std::make_unique<Node>();
    state.ResumeTiming();
    // The iteration's time is what Post measured, not the benchmark's own clock.
    state.SetIterationTime(((*node).*kPost)());
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  // A rate counter is divided by the elapsed time: 3 iterations of 0.5 s give 6000 / 1.5 = 4000
  // tx/s.
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(kTxs) * state.iterations(),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_PostTx8Clients, &Node::PostGrpc)
    ->Name("BM_PostTxGrpc8Clients")
    ->Apply(qchain::bench::ManualRuns);
BENCHMARK_TEMPLATE(BM_PostTx8Clients, &Node::PostGateway)
    ->Name("BM_PostTxGateway8Clients")
    ->Apply(qchain::bench::ManualRuns);

// The gateway's metadata of one call, from the headers a plain client's post has, into a fresh
// gRPC client context: arg 0 by the former code (kept below to measure against), arg 1 by the
// gateway's own.
namespace former {

// Compared without regard to case. Headers outside this list and without the metadata prefix, such
// as Content-Length, are dropped.
constexpr std::string_view kPassedHeaders[] = {"Accept",
                                               "Accept-Charset",
                                               "Accept-Language",
                                               "Accept-Ranges",
                                               "Authorization",
                                               "Cache-Control",
                                               "Content-Type",
                                               "Cookie",
                                               "Date",
                                               "Expect",
                                               "From",
                                               "Host",
                                               "If-Match",
                                               "If-Modified-Since",
                                               "If-None-Match",
                                               "If-Schedule-Tag-Match",
                                               "If-Unmodified-Since",
                                               "Max-Forwards",
                                               "Origin",
                                               "Pragma",
                                               "Referer",
                                               "User-Agent",
                                               "Via",
                                               "Warning"};

// Upper case is refused, so callers must lower the name first; an empty key is refused too.
bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  }
  return true;
}

bool ValidValue(std::string_view v) {
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
  // below 0x20, or above 0x7e. An empty value passes.
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

grpc::Status Annotate(const httplib::Request& req, grpc::ClientContext* c) {
  auto add = [c](const std::string& k, const std::string& v) {
    // An invalid pair is left out silently and the call goes on. Values of "-bin" keys may hold
    // any bytes, so only their key is checked.
    if (ValidKey(k) && (k.ends_with("-bin") || ValidValue(v))) c->AddMetadata(k, v);
  };
  for (const auto& [name, value] : req.headers) {
    if (name.size() >= 14 && utils::EqualsIgnoreAsciiCase(name.substr(0, 14), "Grpc-Metadata-")) {
      // "Grpc-Metadata-Foo" becomes "foo". A bare prefix leaves an empty key, which add drops.
      std::string key = Lower(name.substr(14));
      if (key.ends_with("-bin")) {
        // Binary values arrive as base64 and are added decoded; one that does not decode fails the
        // whole call, unlike an invalid key.
        std::optional<std::string> b = Base64Decode(value);
        if (!b) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad");
        add(key, *b);
      } else {
        add(key, value);
      }
      continue;
    }
    for (std::string_view h : kPassedHeaders) {
      if (utils::EqualsIgnoreAsciiCase(name, h)) {
        // "User-Agent" is passed as "gateway-user-agent"; Authorization goes out twice, with the
        // prefix and under its plain name.
        add("gateway-" + Lower(name), value);
        if (h == "Authorization") add("authorization", value);
        break;
      }
    }
  }
  std::string fwd_host = req.get_header_value("X-Forwarded-Host");
  add("x-forwarded-host", fwd_host.empty() ? req.get_header_value("Host") : fwd_host);
  std::string fwd_for = req.get_header_value("X-Forwarded-For");
  add("x-forwarded-for", fwd_for.empty() ? req.remote_addr : fwd_for + ", " + req.remote_addr);
  return grpc::Status::OK;
}

}  // namespace former

// The request is built once, outside the timed loop. Under the former code it yields six entries:
// Host, User-Agent, Accept and Content-Type with the prefix, and the two x-forwarded ones.
void BM_GatewayCallMetadata(benchmark::State& state) {
  httplib::Request req;
  for (const auto& [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Host", "127.0.0.1:37101"},
           {"User-Agent", "cpp-httplib/0.11.4"},
           {"Accept", "*/*"},
           {"Content-Type", "application/json"},
           {"Content-Length", "1325"},
           {"REMOTE_ADDR", "127.0.0.1"},
           {"REMOTE_PORT", "50412"},
           {"LOCAL_ADDR", "127.0.0.1"},
           {"LOCAL_PORT", "37101"}}) {
    req.headers.emplace(k, v);
  }
  req.remote_addr = "127.0.0.1";
  const bool current = state.range(0) == 1;
  for (auto _ : state) {
    // Metadata accumulates in a context, so each iteration takes a new one; its construction and
    // destruction are in the time of both variants alike.
    grpc::ClientContext ctx;
    grpc::Status st = current ? rpc::gateway_internal::CallMetadata(
                                    req, [&ctx](const std::string& k,
                                                const std::string& v) { ctx.AddMetadata(k, v); })
                              : former::Annotate(req, &ctx);
    if (!st.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayCallMetadata)->Arg(0)->Arg(1)->Repetitions(5);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  // A function-local static is initialised once even when several benchmark threads arrive
  // together; all of them then share this fixture, which is never deleted.
  static const qchain::bench::P256Fixture* f = new qchain::bench::P256Fixture(
      "api benchmark key seed 0123456789", "api benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
// Wall time is used so that the rate with 8 threads is that of all of them together, comparable
// with the posting rates.
BENCHMARK(BM_P256VerifyBound)->Threads(1)->Threads(kThreads)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
