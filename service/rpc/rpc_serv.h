// The holder of the node API methods, and the gRPC services that run them inside the
// interceptor.
//
// The bodies of the Qchain methods are in api_methods.cc; tests override single methods.
#pragma once

#include <memory>

#include "kernel/engines/qovaros/common/context.h"
#include "lib/logs/logs.h"
#include "lib/utils/status.h"
#include "service/pb/event.grpc.pb.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/pb/qendorser.grpc.pb.h"
#include "service/rpc/interceptor.h"
#include "service/rpc/methods.h"
#include "service/rpc/post_wire.pb.h"
#include "service/rpc/req_ctx.h"

namespace qchain::rpc {

class RpcServ {
 public:
  RpcServ(qovaros::common::Engine* engine, std::shared_ptr<logs::Logger> log)
      : engine_(engine), log_(std::move(log)) {}
  virtual ~RpcServ() = default;

#define QC_DECLARE_METHOD(name, req, rep) \
  virtual Status name(ReqCtx& ctx, const pb::req& in, pb::rep* out);
  QC_QCHAIN_METHODS(QC_DECLARE_METHOD)
#undef QC_DECLARE_METHOD
  // PostTx as the server reads it, with the ledger's transaction; the form above (the
  // endorser's) converts its transaction and goes the same way. Takes the transaction from `in`.
  Status PostTx(ReqCtx& ctx, wire::PostTxRequest& in, pb::CommonReply* out);

  qovaros::common::Engine* engine() const { return engine_; }
  logs::Logger& log() const { return *log_; }

 protected:
  qovaros::common::Engine* engine_;
  std::shared_ptr<logs::Logger> log_;
};

// Service "pb.Qchain": each call goes through Intercept into the RpcServ method. Requests are
// read as their schema types, but PostTx's as wire::PostTxRequest (the same bytes). The method
// may write the request's header in place.
class QchainService final : public grpc::Service {
 public:
  // Both must outlive the service.
  QchainService(RpcServ* serv, const InterceptorEnv* env);

 private:
  // Registers `path` as a unary method reading Req and answering Rep through `method`, callable
  // as Status(ReqCtx&, Req&, Rep*).
  template <typename Req, typename Rep, typename Method>
  void AddUnary(const char* path, Method method);

  RpcServ* serv_;
  const InterceptorEnv* env_;
};

// The node's own gRPC server, for calls from this process.
struct LocalServer {
  // Keeps the server from shutting down until dropped; null when it does not serve.
  std::shared_ptr<void> hold;
};

class QEndorser;

// Service "pb.qendorser", registered only when the endorser is enabled: each call goes through
// Intercept into the endorser; a forwarded call's remote failure keeps its gRPC status.
class EndorserService final : public pb::qendorser::Service {
 public:
  // Both must outlive the service.
  EndorserService(const InterceptorEnv* env, QEndorser* endorser)
      : env_(env), endorser_(endorser) {}
  grpc::Status EndorserCall(grpc::ServerContext* c, const pb::EndorserRequest* in,
                            pb::EndorserResponse* out) override;

 private:
  const InterceptorEnv* env_;
  QEndorser* endorser_;
};

}  // namespace qchain::rpc
