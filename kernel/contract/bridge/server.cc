#include "kernel/contract/bridge/server.h"

#include <grpcpp/grpcpp.h>

namespace qchain::contract::bridge {
namespace {

template <typename Req>
void StampHeader(Req& req, int64_t ctxid) {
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
  StampHeader(req, ctxid);
  QC_ASSIGN_OR_RETURN(Resp resp, (s->*op)(req));
  std::string out;
  if (!resp.SerializeToString(&out)) {
    return Status::Coded(kErrMarshalResponse, "marshal response error:proto: cannot serialize");
  }
  return out;
}

template <typename Req, typename Resp>
grpc::Status Serve(SyscallService* s, Result<Resp> (SyscallService::*op)(const Req&),
                   const Req* req, Resp* resp) {
  auto r = (s->*op)(*req);
  if (!r.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, r.status().message());
  *resp = std::move(*r);
  return grpc::Status::OK;
}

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
  explicit SyscallGrpc(SyscallService* s) : s_(s) {}
#define QC_GRPC_METHOD(Name, Req, Resp)                                                    \
  grpc::Status Name(grpc::ServerContext*, const sdk::Req* req, sdk::Resp* resp) override { \
    return Serve(s_, &SyscallService::Name, req, resp);                                    \
  }
  QC_SYSCALLS(QC_GRPC_METHOD)
#undef QC_GRPC_METHOD

 private:
  SyscallService* s_;
};

Status FromGrpc(const grpc::Status& st) {
  return Status::Error(st.error_message().empty()
                           ? "rpc error: code = " + std::to_string(st.error_code())
                           : st.error_message());
}

void SetDeadline(grpc::ClientContext* c, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) c->set_deadline(std::chrono::system_clock::now() + timeout);
}

}  // namespace

std::unique_ptr<Server> NewServer(SyscallService* service) {
  std::unique_ptr<Server> s(new Server());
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
  auto it = methods_.find(method);
  if (it == methods_.end()) return kErrMethodNotFound;
  return it->second(ctxid, request);
}

std::unique_ptr<svc::Syscall::Service> NewSyscallGrpcService(SyscallService* service) {
  return std::make_unique<SyscallGrpc>(service);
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

Result<sdk::PingResponse> NativeCodeClient::Ping(const sdk::PingRequest& req,
                                                 std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx, timeout);
  sdk::PingResponse resp;
  grpc::Status st = stub_->Ping(&ctx, req, &resp);
  if (!st.ok()) return FromGrpc(st);
  return resp;
}

}  // namespace qchain::contract::bridge
