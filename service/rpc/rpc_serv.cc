#include "service/rpc/rpc_serv.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <string_view>

#include "service/rpc/endorser.h"

namespace qchain::rpc {

namespace {

std::string PeerOf(const grpc::ServerContext* c) {
  return c != nullptr ? c->peer() : std::string(kInProcessPeer);
}

}  // namespace

// Registration as the generated service does it, so that PostTx can read its request as the
// ledger's twin.
template <typename Req, typename Rep, typename Method>
void QchainService::AddUnary(const char* path, Method method) {
  using Handler =
      grpc::internal::RpcMethodHandler<QchainService, Req, Rep, google::protobuf::MessageLite,
                                       google::protobuf::MessageLite>;
  AddMethod(new grpc::internal::RpcServiceMethod(
      path, grpc::internal::RpcMethod::NORMAL_RPC,
      new Handler(
          [path, method](QchainService* s, grpc::ServerContext* c, const Req* in, Rep* out) {
            return Intercept(*s->env_, PeerOf(c), path, in, out, method);
          },
          this)));
}

QchainService::QchainService(RpcServ* serv, const InterceptorEnv* env) : serv_(serv), env_(env) {
#define QC_ADD_METHOD(name, req, rep)                                                          \
  if (std::string_view(#name) != "PostTx") {                                                   \
    AddUnary<pb::req, pb::rep>(                                                                \
        "/pb.Qchain/" #name,                                                                   \
        [this](ReqCtx& ctx, const pb::req& r, pb::rep* o) { return serv_->name(ctx, r, o); }); \
  }
  QC_QCHAIN_METHODS(QC_ADD_METHOD)
#undef QC_ADD_METHOD
  AddUnary<wire::PostTxRequest, pb::CommonReply>(
      "/pb.Qchain/PostTx", [this](ReqCtx& ctx, wire::PostTxRequest& r, pb::CommonReply* o) {
        return serv_->PostTx(ctx, r, o);
      });
}

grpc::Status EndorserService::EndorserCall(grpc::ServerContext* c, const pb::EndorserRequest* in,
                                           pb::EndorserResponse* out) {
  grpc::Status remote;
  grpc::Status st =
      Intercept(*env_, PeerOf(c), "/pb.qendorser/EndorserCall", in, out,
                [&](ReqCtx& ctx, const pb::EndorserRequest& r, pb::EndorserResponse* o) {
                  return endorser_->EndorserCall(c, ctx, r, o, &remote);
                });
  if (!remote.ok()) return remote;
  return st;
}

}  // namespace qchain::rpc
