// The HTTP endpoint on the metrics port: "/metrics" in the Prometheus text format, and the
// process pages under "/debug/" ("/debug/vars", "/debug/pprof/", "/debug/pprof/cmdline",
// "/debug/requests", "/debug/events"), which answer loopback peers only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/status.h"
#include "lib/workpool/workpool.h"
#include "service/rpc/http_front.h"

namespace qchain::rpc {

class HttpFront;
class RoutedServer;

inline constexpr ErrorCode kErrMetricsListen{"pprof server failed to listen"};

// True for an IPv4 address in 127.0.0.0/8, "::1" and IPv4-mapped loopback addresses.
bool IsLoopbackAddr(std::string_view addr);

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  ~MetricsEndpoint();  // stops serving and joins

  // Binds all interfaces on `port` (0 picks one) and serves on a thread of its own.
  // kErrMetricsListen naming the port when it cannot be had.
  Status Start(int port);
  int port() const { return port_; }
  void Stop();

 private:
  std::shared_ptr<RoutedServer> routes_;
  std::unique_ptr<HttpFront> http_;
  workpool::Thread thread_;
  int port_ = 0;
};

// The connection limits of the metrics page: small bodies, a per-client cap and deadlines, so
// that slow clients cannot hold it (see HttpFront).
HttpFrontOptions MetricsFrontOptions();

}  // namespace qchain::rpc
