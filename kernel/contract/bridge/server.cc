/*
 * Carries syscalls from contracts to one SyscallService over two routes, and calls from the node
 * to native contract processes. A single macro list generates both the in-process method table and
 * the gRPC service, so the two offer the same operations. The in-process route decodes bytes and
 * stamps the caller's context id; the gRPC route can instead exchange a random token for that id
 * and hold the call while the operation runs. On the client side, a shared canceller lets another
 * thread end a ping in flight.
 */
#include "kernel/contract/bridge/server.h"

#include <grpcpp/grpcpp.h>
#include <sys/random.h>

#include <cerrno>

namespace qchain::contract::bridge {
namespace {

template <typename Req>
void StampHeader(Req& req, int64_t ctxid) {
  // PingRequest has no header, so the branch must be discarded at compile time for the template to
  // build. For other requests the id overwrites whatever the contract encoded, so a contract
  // cannot name another call's context.
  if constexpr (!std::is_same_v<Req, sdk::PingRequest>) {
    req.mutable_header()->set_ctxid(ctxid);
  }
}

template <typename Req, typename Resp>
Result<std::string> Dispatch(SyscallService* s, Result<Resp> (SyscallService::*op)(const Req&),
                             int64_t ctxid, std::string_view bytes) {
  Req req;
  if (!req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Status::Coded(kErrUnmarshalRequest,
                         "unmarshal request error:proto: cannot parse invalid wire-format data");
  }
  // Must follow parsing, which clears the message first and would wipe an id stamped earlier.
  StampHeader(req, ctxid);
  QC_ASSIGN_OR_RETURN(Resp resp, (s->*op)(req));
  std::string out;
  if (!resp.SerializeToString(&out)) {
    return Status::Coded(kErrMarshalResponse, "marshal response error:proto: cannot serialize");
  }
  return out;
}

// The header's token of a request; Ping carries none.
template <typename Req>
int64_t HeaderToken(const Req& req) {
  if constexpr (std::is_same_v<Req, sdk::PingRequest>) {
    return 0;
  } else {
    return req.has_header() ? req.header().ctxid() : 0;
  }
}

// With tokens, the request's header names a token: the call it stands for is held for the
// operation and the header carries that call's context id instead.
template <typename Req, typename Resp>
grpc::Status Serve(SyscallService* s, CallTokens* tokens,
                   Result<Resp> (SyscallService::*op)(const Req&), const Req* in, Resp* resp) {
  constexpr bool kHeader = !std::is_same_v<Req, sdk::PingRequest>;
  const bool by_token = kHeader && tokens != nullptr;
  const int64_t token = HeaderToken(*in);
  // Lives until Serve returns, so the token's call stays held across the operation and its
  // destructor gives the hold back on every return path.
  std::optional<CallTokens::Use> use = by_token ? tokens->Acquire(token) : std::nullopt;
  // A request without a header has token 0, which Issue never stores, so it ends as "bad ctx
  // id:0".
  if (by_token && !use) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "bad ctx id:" + std::to_string(token));
  }
  Req copy;
  const Req* req = in;
  if constexpr (kHeader) {
    if (use) {
      // The incoming request is const, so the real context id goes into a copy. Without a token
      // table the original is passed on and this copy is skipped.
      copy = *in;
      copy.mutable_header()->set_ctxid(use->ctxid());
      req = &copy;
    }
  }
  auto r = (s->*op)(*req);
  // Just the message text crosses the wire; the error's own code is not sent.
  if (!r.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, r.status().message());
  *resp = std::move(*r);
  return grpc::Status::OK;
}

// Lists each syscall as method name, request type and response type. A line added here creates
// both a table entry under that name and a gRPC override, and needs a SyscallService method of the
// same name and types.
#define QC_SYSCALLS(X)                                                            \
  X(ContractCall, ContractCallRequest, ContractCallResponse)                      \
  X(CrossContractQuery, CrossContractQueryRequest, CrossContractQueryResponse)    \
  X(DeleteObject, DeleteRequest, DeleteResponse)                                  \
  X(EmitEvent, EmitEventRequest, EmitEventResponse)                               \
  X(GetAccountAddresses, GetAccountAddressesRequest, GetAccountAddressesResponse) \
  X(GetCallArgs, GetCallArgsRequest, CallArgs)                                    \
  X(GetObject, GetRequest, GetResponse)                                           \
  X(NewIterator, IteratorRequest, IteratorResponse)                               \
  X(Ping, PingRequest, PingResponse)                                              \
  X(PostLog, PostLogRequest, PostLogResponse)                                     \
  X(PutObject, PutRequest, PutResponse)                                           \
  X(QueryBlock, QueryBlockRequest, QueryBlockResponse)                            \
  X(QueryTx, QueryTxRequest, QueryTxResponse)                                     \
  X(SetOutput, SetOutputRequest, SetOutputResponse)                               \
  X(Transfer, TransferRequest, TransferResponse)

class SyscallGrpc : public svc::Syscall::Service {
 public:
  SyscallGrpc(SyscallService* s, CallTokens* tokens) : s_(s), tokens_(tokens) {}
#define QC_GRPC_METHOD(Name, Req, Resp)                                                    \
  grpc::Status Name(grpc::ServerContext*, const sdk::Req* req, sdk::Resp* resp) override { \
    return Serve(s_, tokens_, &SyscallService::Name, req, resp);                           \
  }
  QC_SYSCALLS(QC_GRPC_METHOD)
#undef QC_GRPC_METHOD

 private:
  SyscallService* s_;
  CallTokens* tokens_;
};

Status FromGrpc(const grpc::Status& st) {
  // A status without text still gives a readable error: UNAVAILABLE becomes "rpc error: code =
  // 14".
  std::string text = st.error_message().empty()
                         ? "rpc error: code = " + std::to_string(st.error_code())
                         : st.error_message();
  // A deadline gets its own code so that callers can tell a timeout from other transport failures.
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Status::Coded(kErrRpcDeadline, std::move(text));
  }
  return Status::Error(std::move(text));
}

// 63 bits from the kernel's random source; the pool is seeded once the system has booted, so
// the call does not block in practice.
int64_t RandomToken() {
  uint64_t v = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal. After 5 bytes the
  // next round asks for 3 more at p + 5; an interruption simply tries again.
  while (got < sizeof(v)) {
    ssize_t n = getrandom(p + got, sizeof(v) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No random source: a token nobody can use, refused like any unknown one.
      return 0;
    }
  }
  // Clearing the top bit keeps the token non-negative as a signed 64-bit number.
  return static_cast<int64_t>(v & 0x7fffffffffffffffULL);
}

void SetDeadline(grpc::ClientContext* c, std::chrono::milliseconds timeout) {
  // A zero or negative timeout sets no deadline, so the call may wait without limit.
  if (timeout.count() > 0) c->set_deadline(std::chrono::system_clock::now() + timeout);
}

}  // namespace

std::unique_ptr<Server> NewServer(SyscallService* service) {
  std::unique_ptr<Server> s(new Server());
// Each handler captures the raw service pointer, and the stringized method name becomes the lookup
// key.
#define QC_TABLE_ENTRY(Name, Req, Resp)                                                   \
  s->methods_[#Name] = [service](int64_t id, std::string_view b) -> Result<std::string> { \
    return Dispatch<sdk::Req, sdk::Resp>(service, &SyscallService::Name, id, b);          \
  };
  QC_SYSCALLS(QC_TABLE_ENTRY)
#undef QC_TABLE_ENTRY
  return s;
}

Result<std::string> Server::CallMethod(int64_t ctxid, std::string_view method,
                                       std::string_view request) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = methods_.find(method);
  if (it == methods_.end()) return kErrMethodNotFound;
  return it->second(ctxid, request);
}

std::unique_ptr<svc::Syscall::Service> NewSyscallGrpcService(SyscallService* service,
                                                             CallTokens* tokens) {
  return std::make_unique<SyscallGrpc>(service, tokens);
}

int64_t CallTokens::Issue(int64_t ctxid) {
  utils::MutexLock l(&mu_);
  for (;;) {
    int64_t t = RandomToken();
    // No random source: a token that resolves to nothing, so the call's syscalls fail.
    if (t == 0) return 0;
    // emplace refuses a token already in the table, and the loop then draws another. The lock is
    // held throughout, so testing and inserting are one step.
    if (ids_.emplace(t, Entry{ctxid}).second) return t;
  }
}

void CallTokens::Drop(int64_t token) {
  utils::MutexLock l(&mu_);
  auto it = ids_.find(token);
  if (it == ids_.end()) return;
  // Cleared before waiting so that Acquire grants no new use and the count can only fall. The
  // entry stays in the map meanwhile because Unuse must find it to count down. A thread that
  // itself holds a Use of this token would wait here forever.
  it->second.live = false;
  while (it->second.uses > 0) unused_.Wait();
  ids_.erase(it);
}

std::optional<CallTokens::Use> CallTokens::Acquire(int64_t token) {
  utils::MutexLock l(&mu_);
  auto it = ids_.find(token);
  if (it == ids_.end() || !it->second.live) return std::nullopt;
  ++it->second.uses;
  return Use(this, token, it->second.ctxid);
}

void CallTokens::Unuse(int64_t token) {
  utils::MutexLock l(&mu_);
  auto it = ids_.find(token);
  // The condition variable is shared by all tokens, so every waiting Drop is woken and rechecks
  // its own count. With two uses held, the first release leaves 1 and wakes nobody; the second
  // reaches 0 and lets Drop erase the entry.
  if (it != ids_.end() && --it->second.uses == 0) unused_.SignalAll();
}

CallTokens::Use::~Use() {
  // A moved-from Use has a null table pointer, so one Acquire is matched by exactly one Unuse.
  if (t_ != nullptr) t_->Unuse(token_);
}

size_t CallTokens::size() const {
  utils::MutexLock l(&mu_);
  return ids_.size();
}

Result<sdk::NativeCallResponse> NativeCodeClient::Call(const sdk::NativeCallRequest& req,
                                                       std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx, timeout);
  sdk::NativeCallResponse resp;
  grpc::Status st = stub_->Call(&ctx, req, &resp);
  if (!st.ok()) return FromGrpc(st);
  return resp;
}

void CallCanceller::Cancel() {
  // Cancel and Attach share this lock, so either Attach sees the flag or Cancel sees the context.
  // TryCancel also runs under it, which keeps Detach from returning, and the context from being
  // destroyed, in the middle of the cancel. The flag is never reset.
  utils::MutexLock l(&mu_);
  cancelled_ = true;
  if (ctx_ != nullptr) ctx_->TryCancel();
}

bool CallCanceller::cancelled() const {
  utils::MutexLock l(&mu_);
  return cancelled_;
}

bool CallCanceller::Attach(grpc::ClientContext* ctx) {
  utils::MutexLock l(&mu_);
  if (cancelled_) return false;
  // There is room for one context, so a canceller serves one running call at a time.
  ctx_ = ctx;
  return true;
}

void CallCanceller::Detach() {
  utils::MutexLock l(&mu_);
  ctx_ = nullptr;
}

Result<sdk::PingResponse> NativeCodeClient::Ping(const sdk::PingRequest& req,
                                                 std::chrono::milliseconds timeout,
                                                 bool wait_for_ready, CallCanceller* cancel) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx, timeout);
  ctx.set_wait_for_ready(wait_for_ready);
  if (cancel != nullptr && !cancel->Attach(&ctx)) return Status::Error("call cancelled");
  sdk::PingResponse resp;
  grpc::Status st = stub_->Ping(&ctx, req, &resp);
  // Has to happen before either return below, since ctx is a local and the canceller would
  // otherwise keep a pointer to a destroyed object.
  if (cancel != nullptr) cancel->Detach();
  if (!st.ok()) return FromGrpc(st);
  return resp;
}

}  // namespace qchain::contract::bridge
