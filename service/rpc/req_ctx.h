// The request context of one API call: the engine, a logger carrying the call's log id, a
// timer started when the call arrived, and the client's address. Made by the interceptor,
// used by one call on one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/engines/qovaros/common/context.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"
#include "lib/utils/status.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrNewReqCtx{"new request context failed"};

class ReqCtx {
 public:
  ReqCtx(qovaros::common::Engine* engine, std::shared_ptr<logs::Logger> log, std::string client_ip)
      : engine_(engine),
        log_(std::move(log)),
        timer_(timer::NewQTimer()),
        client_ip_(std::move(client_ip)) {}

  const std::string& GetClientIp() const { return client_ip_; }
  qovaros::common::Engine* GetEngine() const { return engine_; }
  logs::Logger& GetLog() const { return *log_; }
  timer::QTimer& GetTimer() const { return *timer_; }
  // Shared forms, for contexts handed to the engine.
  const std::shared_ptr<logs::Logger>& log_ptr() const { return log_; }
  const std::shared_ptr<timer::QTimer>& timer_ptr() const { return timer_; }

 private:
  qovaros::common::Engine* engine_;
  std::shared_ptr<logs::Logger> log_;
  std::shared_ptr<timer::QTimer> timer_;
  std::string client_ip_;
};

// A context over the engine with a logger for `req_id` (an empty id gets a fresh one) and
// sub-module "qchain". Errors: "new request context failed because engine is nil" and
// "new request context failed because new logger failed.err:<e>".
Result<std::unique_ptr<ReqCtx>> NewReqCtx(qovaros::common::Engine* engine, std::string req_id,
                                          std::string client_ip);

// The peer gRPC gives a call over the server's in-process channel (it has no address).
inline constexpr std::string_view kInProcessPeer = "unknown";

// The client address of a gRPC peer text ("ipv4:10.0.0.7:51234" gives "10.0.0.7",
// "ipv6:[::1]:5" gives "::1", "unix:/path" gives "/path"). Empty when the text is empty. A
// call of this process's in-process channel (the gateway's) gives the loopback address, as
// when the gateway's calls came over a socket.
std::string ClientIpOfPeer(std::string_view peer);

}  // namespace qchain::rpc
