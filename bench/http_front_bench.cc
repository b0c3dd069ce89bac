// One buffered gateway post through the HTTP front's inline dispatch and reply, as a loop runs
// it: the route reads what the gateway's handler reads, defers, and is answered with a JSON
// reply. Arg 0 runs httplib over the bytes twice (the route's first run and the answer's);
// arg 1 reads the plain request once and writes its reply itself.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "service/rpc/http_front.h"

namespace {

using qchain::rpc::RoutedServer;

std::shared_ptr<RoutedServer> GatewayLikeRoutes() {
  auto routes = std::make_shared<RoutedServer>();
  auto handler = [](const httplib::Request& req, httplib::Response& res) {
    if (const RoutedServer::Fill* fill = RoutedServer::Filling()) return (*fill)(req, res);
    size_t seen =
        req.get_header_value("Origin").size() + req.get_header_value("Content-Type").size() +
        req.get_header_value("Grpc-Timeout").size() +
        req.get_header_value("X-Forwarded-Host").size() + req.get_header_value("Host").size() +
        req.get_header_value("X-Forwarded-For").size() + req.body.size();
    for (const auto& [k, v] : req.headers) seen += k.size() + v.size();
    benchmark::DoNotOptimize(seen);
    if (RoutedServer::Defer() == nullptr) res.status = 500;
  };
  routes->Get(".*", handler);
  routes->Post(".*", handler);
  return routes;
}

void BM_HttpFrontDeferredPost(benchmark::State& state) {
  auto routes = GatewayLikeRoutes();
  const std::string body(900, 'j');  // about a signed transfer's JSON
  const std::string head =
      "POST /v1/post_tx HTTP/1.1\r\nAccept: */*\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nContent-Type: application/json\r\nHost: 127.0.0.1:37101\r\n"
      "User-Agent: cpp-httplib/0.11.4\r\n\r\n";
  const std::string bytes = head + body;
  const RoutedServer::Peer peer{7, "127.0.0.1", 50123, "127.0.0.1", 37101};
  const std::string reply_json =
      R"({"header":{"logid":"abc"},"txid":"00112233445566778899aabbccddeeff"})";
  const RoutedServer::Fill fill = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(reply_json, "application/json");
  };
  const bool plain = state.range(0) == 1;
  namespace hf = qchain::rpc::http_front_internal;
  if (hf::ServeBuffered(*routes, bytes, head.size(), peer, false, fill) !=
      hf::ServeBuffered(*routes, bytes, head.size(), peer, true, fill)) {
    state.SkipWithError("the roads' replies differ");
  }
  size_t out = 0;
  for (auto _ : state) {
    std::string reply = hf::ServeBuffered(*routes, bytes, head.size(), peer, plain, fill);
    out += reply.size();
    benchmark::DoNotOptimize(reply);
  }
  if (out == 0) state.SkipWithError("no reply");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HttpFrontDeferredPost)->ArgName("plain")->Arg(0)->Arg(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
