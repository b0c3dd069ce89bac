// The transports of the syscall service: the in-process server WebAssembly contracts call
// through, the "qchain.contract.svc.Syscall" gRPC service native contract processes call, and
// the node's client of the "qchain.contract.svc.NativeCode" service those processes serve.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/bridge/pb/contract_service.grpc.pb.h"

namespace qchain::contract::bridge {

inline constexpr ErrorCode kErrMethodNotFound{"syscall method not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrUnmarshalRequest{"unmarshal request error"};
inline constexpr ErrorCode kErrMarshalResponse{"marshal response error"};
// A NativeCode call that reached its deadline; the text is the transport's.
inline constexpr ErrorCode kErrRpcDeadline{"rpc deadline exceeded"};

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

// The ids a process outside the node names its calls by: each live call gets a token drawn
// from the kernel's random source (63 bits, never 0), unique among live tokens, so no other
// local process can guess a live call's id or reach a call by its sequential context id.
// Thread-safe.
class CallTokens {
 public:
  // Holds a token's call for one syscall: Drop waits until no use is left, so no syscall
  // touches a call after it returned.
  class Use {
   public:
    Use(Use&& o) noexcept : t_(o.t_), token_(o.token_), ctxid_(o.ctxid_) { o.t_ = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use();
    int64_t ctxid() const { return ctxid_; }

   private:
    friend class CallTokens;
    Use(CallTokens* t, int64_t token, int64_t ctxid) : t_(t), token_(token), ctxid_(ctxid) {}
    CallTokens* t_;
    int64_t token_, ctxid_;
  };

  // A fresh token for the context `ctxid`.
  int64_t Issue(int64_t ctxid) EXCLUDES(mu_);
  // Refuses `token` to every later request and returns once no request holds it.
  void Drop(int64_t token) EXCLUDES(mu_);
  // A use of a live token, or nothing.
  std::optional<Use> Acquire(int64_t token) EXCLUDES(mu_);
  // Live tokens.
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    int64_t ctxid;
    int uses = 0;
    bool live = true;
  };
  void Unuse(int64_t token) EXCLUDES(mu_);

  mutable utils::Mutex mu_;
  utils::CondVar unused_{&mu_};
  std::map<int64_t, Entry> ids_ GUARDED_BY(mu_);
};

// The gRPC form of the syscall service, registered on a grpc::ServerBuilder; a failing
// operation fails the call with its text. With `tokens`, the ctxid of every request header is
// a token of that table, mapped to its context id before the operation runs; an unknown one
// fails with "bad ctx id:%d". Without, the header carries the context id itself.
std::unique_ptr<svc::Syscall::Service> NewSyscallGrpcService(SyscallService* service,
                                                             CallTokens* tokens = nullptr);

// Ends calls from another thread: Cancel ends the call in flight and fails every later one at
// once. Thread-safe; a call attaches its context for as long as it runs.
class CallCanceller {
 public:
  void Cancel() EXCLUDES(mu_);
  bool cancelled() const EXCLUDES(mu_);

 private:
  friend class NativeCodeClient;
  // False when Cancel was called already.
  bool Attach(grpc::ClientContext* ctx) EXCLUDES(mu_);
  void Detach() EXCLUDES(mu_);

  mutable utils::Mutex mu_;
  grpc::ClientContext* ctx_ GUARDED_BY(mu_) = nullptr;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// The node's client of a native contract process.
class NativeCodeClient {
 public:
  explicit NativeCodeClient(std::shared_ptr<grpc::Channel> channel)
      : stub_(svc::NativeCode::NewStub(std::move(channel))) {}
  // Transport failures and deadlines come back as the error.
  Result<sdk::NativeCallResponse> Call(const sdk::NativeCallRequest& req,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(0));
  // With `wait_for_ready` the call waits, within `timeout`, for the connection to come up
  // instead of failing while it is down. A cancelled `cancel` ends it at once.
  Result<sdk::PingResponse> Ping(const sdk::PingRequest& req,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(0),
                                 bool wait_for_ready = false, CallCanceller* cancel = nullptr);

 private:
  std::unique_ptr<svc::NativeCode::Stub> stub_;
};

}  // namespace qchain::contract::bridge
