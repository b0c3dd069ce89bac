/*
 * Holds the parts of the call wrapper that do not depend on the message types: the access line,
 * the answer to an escaped exception, and the conversions of a method's Status. One result is
 * converted two ways, to the gRPC status the client gets and to an engine record whose code
 * MapCode turns into the API error of the reply header.
 */
#include "service/rpc/interceptor.h"

#include <execinfo.h>

#include <cstdio>

namespace qchain::rpc::internal {

namespace {

constexpr size_t kMaxTrace = 8192;

// The current thread's stack, frames joined by " <- ", at most kMaxTrace bytes.
std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && out.size() < kMaxTrace; ++i) {
    if (!out.empty()) out += " <- ";
    // The names are null when their memory could not be had; the frames are then still counted as
    // "?".
    out += names ? names[i] : "?";
  }
  std::free(names);
  // The loop stops only after a frame has passed the limit, so the excess is cut here.
  if (out.size() > kMaxTrace) out.resize(kMaxTrace);
  return out;
}

}  // namespace

void LogAccess(ReqCtx& ctx, logvane::ValueList fields) {
  logs::Logger& log = ctx.GetLog();
  if (log.Enabled(logs::Lvl::kInfo)) log.Write(logs::Lvl::kInfo, "access", std::move(fields));
}

grpc::Status OnPanic(ReqCtx& ctx, const std::string& log_id, const char* what) {
  ctx.GetLog().Error("Rpc server happen panic", "error", std::string(what));
  std::string line =
      utils::LocalDateTime() + " " + log_id + " Rpc server happen panic: " + StackTrace();
  // The stack goes to stderr alone; the client gets the log id to quote.
  std::fprintf(stderr, "%s\n", line.c_str());
  return grpc::Status(grpc::StatusCode::UNKNOWN,
                      std::string(qovaros::common::kErrInternal.text) + " log_id = " + log_id);
}

grpc::Status ToGrpc(const Status& st) {
  if (st.ok()) return grpc::Status::OK;
  if (st.Is(kErrUnimplemented)) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, st.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, st.message());
}

qovaros::common::ErrorInfo AsEngineError(const Status& st) {
  if (st.ok()) return {200, 0, "success"};
  std::optional<qovaros::common::ErrorInfo> info =
      qovaros::common::EngineError(qovaros::common::CastError(st));
  if (info) return *info;
  return {500, 50001, "unknown error+" + st.message()};
}

int32_t MapCode(const InterceptorEnv& env, int64_t code) {
  if (env.map_code) return env.map_code(code);
  return code == 0 ? 0 : kApiUnknowError;
}

}  // namespace qchain::rpc::internal
