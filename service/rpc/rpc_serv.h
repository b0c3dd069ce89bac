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

  qovaros::common::Engine* engine() const { return engine_; }
  logs::Logger& log() const { return *log_; }

 protected:
  qovaros::common::Engine* engine_;
  std::shared_ptr<logs::Logger> log_;
};

// Service "pb.Qchain": each call goes through Intercept into the RpcServ method. A null
// context is served as a call of the in-process channel. The method may write the request's
// header in place.
class QchainService final : public pb::Qchain::Service {
 public:
  // Both must outlive the service.
  QchainService(RpcServ* serv, const InterceptorEnv* env) : serv_(serv), env_(env) {}

#define QC_OVERRIDE_METHOD(name, req, rep) \
  grpc::Status name(grpc::ServerContext* c, const pb::req* in, pb::rep* out) override;
  QC_QCHAIN_METHODS(QC_OVERRIDE_METHOD)
#undef QC_OVERRIDE_METHOD

 private:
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
