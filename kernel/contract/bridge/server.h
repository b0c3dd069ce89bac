// The transports of the syscall service: the in-process server WebAssembly contracts call
// through, the "qchain.contract.svc.Syscall" gRPC service native contract processes call, and
// the node's client of the "qchain.contract.svc.NativeCode" service those processes serve.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/bridge/pb/contract_service.grpc.pb.h"

namespace qchain::contract::bridge {

inline constexpr ErrorCode kErrMethodNotFound{"syscall method not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrUnmarshalRequest{"unmarshal request error"};
inline constexpr ErrorCode kErrMarshalResponse{"marshal response error"};

// Takes a method name and the encoded request, answers the encoded response. The table is
// filled once and only read afterwards, so calls may come from many threads.
class Server {
 public:
  // Decodes the request, stamps `ctxid` into its header (made when absent), calls the operation.
  Result<std::string> CallMethod(int64_t ctxid, std::string_view method,
                                 std::string_view request) const;

 private:
  friend std::unique_ptr<Server> NewServer(SyscallService* service);
  using Handler = std::function<Result<std::string>(int64_t, std::string_view)>;
  std::map<std::string, Handler, std::less<>> methods_;
};

// An in-process server over `service`, which must outlive it.
std::unique_ptr<Server> NewServer(SyscallService* service);

// The gRPC form of the syscall service, registered on a grpc::ServerBuilder; a failing
// operation fails the call with its text.
std::unique_ptr<svc::Syscall::Service> NewSyscallGrpcService(SyscallService* service);

// The node's client of a native contract process.
class NativeCodeClient {
 public:
  explicit NativeCodeClient(std::shared_ptr<grpc::Channel> channel)
      : stub_(svc::NativeCode::NewStub(std::move(channel))) {}
  // Transport failures and deadlines come back as the error.
  Result<sdk::NativeCallResponse> Call(const sdk::NativeCallRequest& req,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(0));
  Result<sdk::PingResponse> Ping(const sdk::PingRequest& req,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(0));

 private:
  std::unique_ptr<svc::NativeCode::Stub> stub_;
};

}  // namespace qchain::contract::bridge
