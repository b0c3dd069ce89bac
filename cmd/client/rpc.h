// How the client shows a failed gRPC call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

namespace qchain::client {

inline std::string RpcCodeName(grpc::StatusCode c) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int i = static_cast<int>(c);
  return i >= 0 && i < 17 ? kNames[i] : "Code(" + std::to_string(i) + ")";
}

// "rpc error: code = <name> desc = <message>".
inline std::string RpcErrorText(const grpc::Status& s) {
  return "rpc error: code = " + RpcCodeName(s.error_code()) + " desc = " + s.error_message();
}

}  // namespace qchain::client
