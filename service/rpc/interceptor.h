// The wrapper every unary API method runs inside.
//
// Per call it: gives the request a header and a log id when it has none; makes the request
// context (engine, logger with the log id, timer, client address); runs the method (inside the
// call metrics when they are on); fills the reply header the method left unset with the log
// id, this node's host name and the API error code of the method's engine error; writes one
// "access" line ("from", "client_ip", "rpc_method", then "status", "err_code", "err_msg",
// "cost_time"); and turns an exception escaping the method into the error
// "Err:500-50000-internal error log_id = <id>", logged with a stack trace, so the server lives
// on.
//
// A method's error reaches the client as UNKNOWN with the error's text (an engine error prints
// "Err:<status>-<code>-<msg>"), but kErrUnimplemented, which gives UNIMPLEMENTED.
//
// Request and reply are protobuf messages with a `header` field of a message with `logid`,
// `from_node` and the enum `error`. `peer` is the caller's gRPC peer text (kInProcessPeer for a
// call from this process).
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "lib/logs/logs.h"
#include "lib/utils/utils.h"
#include "service/rpc/grpc_metrics.h"
#include "service/rpc/req_ctx.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrUnimplemented{"method not implemented"};

inline constexpr int32_t kApiUnknowError = 1;  // UNKNOW_ERROR of the API error enumeration

// What the interceptor shares across calls; read-only while serving.
struct InterceptorEnv {
  qovaros::common::Engine* engine = nullptr;
  std::shared_ptr<logs::Logger> log;  // the API server's own logger
  // Engine error code to API error code; codes it does not know give kApiUnknowError. Null
  // maps success (0) to 0 and every other code to kApiUnknowError.
  int32_t (*map_code)(int64_t) = nullptr;
  bool metrics = false;
  std::string host_name = utils::GetHostName();
};

namespace internal {

// Logs a failure that escaped a method and gives the call's error.
grpc::Status OnPanic(ReqCtx& ctx, const std::string& log_id, const char* what);
void LogAccess(ReqCtx& ctx, logvane::ValueList fields);
int32_t MapCode(const InterceptorEnv& env, int64_t code);
grpc::Status ToGrpc(const Status& st);
// The engine record of a method's result: success, the engine error, or unknown error + text.
qovaros::common::ErrorInfo AsEngineError(const Status& st);

}  // namespace internal

// `method` is callable as Status(ReqCtx&, Req&, Rep*); it may take what it needs from the
// request, which nothing reads after it.
template <typename Req, typename Rep, typename Method>
grpc::Status Intercept(const InterceptorEnv& env, std::string_view peer,
                       std::string_view full_method, const Req* request, Rep* reply,
                       Method&& method) {
  // The framework hands the method a request object it owns and shares with no one; the method
  // must see the log id set here, so the header is written in place.
  Req* req = const_cast<Req*>(request);
  using ErrEnum = decltype(req->header().error());
  if (!req->has_header()) {
    auto* h = req->mutable_header();
    h->set_logid(utils::GenLogId());
    h->set_error(static_cast<ErrEnum>(kApiUnknowError));
  }
  if (req->header().logid().empty()) req->mutable_header()->set_logid(utils::GenLogId());
  const std::string log_id = req->header().logid();

  std::string client_ip = ClientIpOfPeer(peer);
  if (client_ip.empty()) {
    env.log->Error("access proc failed because get client ip failed", "error",
                   "get client_ip failed because peer.Addr is nil");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "get client ip failed");
  }
  Result<std::unique_ptr<ReqCtx>> made = NewReqCtx(env.engine, log_id, client_ip);
  if (!made.ok()) {
    env.log->Error("access proc failed because create request context failed", "error",
                   made.status().message());
    return grpc::Status(grpc::StatusCode::UNKNOWN, "create request context failed");
  }
  ReqCtx& ctx = **made;
  logvane::ValueList fields{"from",       req->header().from_node(), "client_ip", client_ip,
                            "rpc_method", std::string(full_method)};

  Status result;
  try {
    std::optional<GrpcServerMetrics::Call> call;
    if (env.metrics) call.emplace(&GrpcServerMetrics::Default(), full_method);
    result = method(ctx, *req, reply);
    if (call) call->Done(internal::ToGrpc(result).error_code(), result.ok());
  } catch (const std::exception& e) {
    internal::LogAccess(ctx, std::move(fields));
    return internal::OnPanic(ctx, log_id, e.what());
  } catch (...) {
    internal::LogAccess(ctx, std::move(fields));
    return internal::OnPanic(ctx, log_id, "unknown exception");
  }

  qovaros::common::ErrorInfo err = internal::AsEngineError(result);
  if (!reply->has_header()) {
    auto* h = reply->mutable_header();
    h->set_logid(log_id);
    h->set_from_node(env.host_name);
    h->set_error(static_cast<ErrEnum>(internal::MapCode(env, err.code)));
  }
  fields.insert(fields.end(), {"status", err.status, "err_code", err.code, "err_msg", err.msg,
                               "cost_time", ctx.GetTimer().Print()});
  internal::LogAccess(ctx, std::move(fields));
  return internal::ToGrpc(result);
}

}  // namespace qchain::rpc
