#include "service/rpc/rpc_serv.h"

#include "service/rpc/endorser.h"

namespace qchain::rpc {

namespace {

std::string PeerOf(const grpc::ServerContext* c) {
  return c != nullptr ? c->peer() : std::string(kInProcessPeer);
}

}  // namespace

#define QC_DEFINE_WRAPPER(name, req, rep)                                                      \
  grpc::Status QchainService::name(grpc::ServerContext* c, const pb::req* in, pb::rep* out) {  \
    return Intercept(                                                                          \
        *env_, PeerOf(c), "/pb.Qchain/" #name, in, out,                                        \
        [this](ReqCtx& ctx, const pb::req& r, pb::rep* o) { return serv_->name(ctx, r, o); }); \
  }
QC_QCHAIN_METHODS(QC_DEFINE_WRAPPER)
#undef QC_DEFINE_WRAPPER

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
