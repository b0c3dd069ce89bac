// The HTTP/JSON gateway: the node API as HTTP/1.1 with JSON bodies.
//
// Each routed request becomes one gRPC call to the node's own gRPC server, so it passes the
// interceptor like any other call: over the server's in-process channels when the gateway is
// given them (no socket, no HTTP/2 framing between the two), else over plain loopback
// channels; the calls take the channels in turn. Given a hold on that server, a request while
// it does not serve is answered UNAVAILABLE.
//
// POST "/v1/<route>" takes the whole JSON body as the request message; GET "/v1/get_bcchains"
// fills CommonIn from the URL query; POST "/v1/endorsercall" exists only with the endorser
// enabled. Replies use the proto3 JSON mapping under the declared field names; errors are
// {"error","code","message"} under the HTTP status of the gRPC code (UNAVAILABLE, the gRPC
// server not serving, is 503).
//
// Bodies above the maximum receive size, chunked or not, are answered 413 as soon as they pass
// it. Connections are served by an HttpFront: a request's head and body have one deadline, a
// reply another, idle connections are closed and hold no thread, and each client address has a
// connection cap.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "service/config/serv_conf.h"
#include "service/rpc/http_front.h"
#include "service/rpc/serv_mg.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrGatewayNotInit{"gateway not init"};
inline constexpr ErrorCode kErrGatewayListen{"gateway listen failed"};

struct GatewayOptions {
  std::string listen_host = "0.0.0.0";
  // The gRPC target; empty gives "127.0.0.1:<rpcPort>".
  std::string rpc_target;
  // A channel into the gRPC server of this process, with these arguments; null (or a null
  // channel, the server not built) gives the target's loopback channel.
  std::function<std::shared_ptr<grpc::Channel>(const grpc::ChannelArguments&)> in_process;
  // A hold on that server while it serves; with it, every call is made under the hold and
  // answered UNAVAILABLE when it gives none. Null: calls without a hold.
  std::function<LocalServer()> local;
  int read_timeout_sec = 10;   // the head and body of one request, in total
  int write_timeout_sec = 10;  // one whole reply
  int idle_timeout_sec = 5;    // a kept-alive connection without a request is closed after it
  size_t max_conns_per_client = 64;
  size_t max_conns = 1024;
  // Threads waiting on the connections, each reading its requests and starting their calls.
  size_t loops = 4;
  // Threads that answer the calls as they end; none waits on a call. 0: `workers` threads
  // read the requests, make the calls and wait on them.
  size_t completion_threads = 4;
  size_t workers = 16;
  // gRPC channels the calls are spread over (an in-process channel runs its calls under one
  // lock).
  size_t channels = 4;
};

class Gateway : public ServCom {
 public:
  static Result<std::unique_ptr<Gateway>> New(const servconf::ServConf& scfg,
                                              GatewayOptions opts = {});
  ~Gateway() override;

  // Opens the port; errors (kErrGatewayListen, naming it) when it cannot be had.
  Status Listen() override EXCLUDES(mu_);
  // Listens when not yet done, then serves until Exit.
  Status Run() override EXCLUDES(mu_);
  // Stops listening and waits for requests in progress; only the first call acts.
  void Exit() override EXCLUDES(mu_);

  // The bound port once serving (for a configured port of 0), else 0.
  int BoundPort() const EXCLUDES(mu_);
  // The connection side's counters; zero before serving.
  HttpFront::Counters FrontCounters() const EXCLUDES(mu_);

 private:
  Gateway(const servconf::ServConf& scfg, GatewayOptions opts);

  servconf::ServConf scfg_;
  GatewayOptions opts_;
  std::shared_ptr<logs::Logger> log_;
  bool is_init_ = false;
  std::once_flag exit_once_;

  mutable utils::Mutex mu_;
  std::shared_ptr<RoutedServer> routes_ GUARDED_BY(mu_);
  std::unique_ptr<HttpFront> server_ GUARDED_BY(mu_);
  bool exiting_ GUARDED_BY(mu_) = false;
  int bound_port_ GUARDED_BY(mu_) = 0;
};

namespace gateway_internal {

// The HTTP status of a gRPC status code.
int HttpStatusOfGrpcCode(int code);
// The first JSON value of `body` (leading white space dropped); empty when there is none.
std::string_view FirstJsonValue(std::string_view body);
// Takes one metadata pair of an outgoing call.
using MetadataSink = std::function<void(const std::string& key, const std::string& value)>;
// The metadata of the call made for `req`, pair by pair: each "Grpc-Metadata-<key>" header as
// <key> lower-cased (a "-bin" key's value Base64-decoded, an INVALID_ARGUMENT error when it is
// not Base64), each passed header as "gateway-<name>" lower-cased (Authorization also as
// "authorization"), then "x-forwarded-host" and "x-forwarded-for". Pairs gRPC would refuse (a
// key outside [a-z0-9._-], a value of a key without "-bin" outside printable ASCII) are left out.
grpc::Status CallMetadata(const httplib::Request& req, const MetadataSink& sink);
// A "Grpc-Timeout" value ("<digits><H|M|S|m|u|n>") in nanoseconds; false when it does not parse.
bool ParseGrpcTimeout(std::string_view v, int64_t* nanos);

}  // namespace gateway_internal

}  // namespace qchain::rpc
