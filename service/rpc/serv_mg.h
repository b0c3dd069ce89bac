// The node's servers and their manager.
//
// ServMG opens every server's ports first (Listen: a port taken by another process fails the
// start, naming it), then runs each server on a thread of its own and returns when all have
// ended, with the first failure; Exit asks each to stop and returns at once. Every port is
// exclusive (no port sharing between processes). RpcServMG is the gRPC server: interceptor and call
// metrics, services "pb.Qchain", "pb.EventService", "pb.qendorser" (when enabled) and the
// reflection service, optional TLS with required client certificates, and a stop that lets
// calls in progress finish for at most the stop deadline before cancelling them, so open
// streams cannot hold the node up.
#pragma once

#include <grpcpp/server.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kernel/engines/engine.h"
#include "kernel/engines/qovaros/common/context.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"
#include "service/config/serv_conf.h"
#include "service/pb/event.grpc.pb.h"
#include "service/rpc/interceptor.h"
#include "service/rpc/metrics_endpoint.h"
#include "service/rpc/rpc_serv.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrParam{"param error"};
inline constexpr ErrorCode kErrNotQovarosEngine{"not qovaros engine"};
inline constexpr ErrorCode kErrNotInit{"RpcServMG not init"};
inline constexpr ErrorCode kErrRegisterEndorser{"failed to register endorser"};
inline constexpr ErrorCode kErrListen{"failed to listen"};
inline constexpr ErrorCode kErrTlsCa{"no certificate could be parsed from cert.crt"};

// A server the manager runs.
class ServCom {
 public:
  virtual ~ServCom() = default;
  // Stops the server; only the first call acts. Safe from any thread.
  virtual void Exit() = 0;
  // Opens the server's ports; a port that cannot be had fails, naming it. Run listens first
  // when this was not called.
  virtual Status Listen() { return Status::OK(); }
  // Serves until stopped or failed.
  virtual Status Run() = 0;
};

// Fired once when the server starts stopping; long-running stream handlers wait on it.
class StopSignal {
 public:
  void Fire() EXCLUDES(mu_);
  bool Fired() const EXCLUDES(mu_);
  // True when fired within `d`.
  bool WaitFor(std::chrono::milliseconds d) const EXCLUDES(mu_);
  // Stop-requested once fired, for waits that take a stop token.
  std::stop_token Token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  mutable utils::Mutex mu_;
  mutable utils::CondVar cv_{&mu_};
  bool fired_ GUARDED_BY(mu_) = false;
};

struct RpcServOptions {
  std::string listen_host = "0.0.0.0";
  // How long a stop waits for calls and streams in progress before cancelling them.
  std::chrono::milliseconds stop_deadline{5000};
  // Serves the metrics endpoint on the metrics port when metrics are on, for as long as the
  // server runs.
  bool metrics_endpoint = true;
  // The API methods; null gives a plain RpcServ.
  std::function<std::unique_ptr<RpcServ>(qovaros::common::Engine*, std::shared_ptr<logs::Logger>)>
      make_rpc_serv;
  // The event service; null gives the node's own over the engine's chains.
  std::function<std::unique_ptr<pb::EventService::Service>(
      const servconf::ServConf&, qovaros::common::Engine*, const StopSignal*)>
      make_event_service;
};

class RpcServMG : public ServCom {
 public:
  // Errors: kErrParam for a null engine, kErrNotQovarosEngine for an engine of another kind.
  static Result<std::unique_ptr<RpcServMG>> New(const servconf::ServConf& scfg,
                                                engines::BCEngine* engine,
                                                RpcServOptions opts = {});
  ~RpcServMG() override;

  void Exit() override EXCLUDES(mu_);
  // Builds the server and opens the metrics port (when metrics are on) and the gRPC port.
  // Errors: kErrMetricsListen or kErrListen naming the port, those of TLS and the endorser.
  Status Listen() override EXCLUDES(mu_);
  Status Run() override EXCLUDES(mu_);

  // The bound port once serving (for a configured port of 0), else 0.
  int BoundPort() const EXCLUDES(mu_);
  // A channel into the server from this process, once it is built (else null). Its calls
  // pass the same interceptor; their peer is the loopback address.
  std::shared_ptr<grpc::Channel> InProcessChannel(const grpc::ChannelArguments& args) EXCLUDES(mu_);
  // A hold on the server for a call from this process while it serves (else empty). A stop
  // waits for the holds to be dropped, for at most the stop deadline, before it shuts the
  // server down: gRPC 1.51 crashes starting a call on the in-process channel of a server that
  // shut down.
  LocalServer Local();

 private:
  RpcServMG(const servconf::ServConf& scfg, qovaros::common::Engine* engine,
            std::shared_ptr<logs::Logger> log, RpcServOptions opts);
  Status Build() EXCLUDES(mu_);
  Status NewTls(std::shared_ptr<grpc::ServerCredentials>* out);

  servconf::ServConf scfg_;
  qovaros::common::Engine* engine_;
  std::shared_ptr<logs::Logger> log_;
  RpcServOptions opts_;
  std::unique_ptr<RpcServ> rpc_serv_;
  InterceptorEnv env_;
  StopSignal stop_;
  bool is_init_ = false;
  std::once_flag exit_once_;

  // What the server serves; declared before it so that they outlive it and its threads, which
  // run their handlers.
  std::unique_ptr<QEndorser> endorser_impl_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  // The holds given by Local, shared with each of them: a hold dropped after the server is
  // gone still has them to count down.
  struct Holds {
    utils::Mutex mu;
    utils::CondVar released{&mu};  // signalled when the last hold is dropped
    int count GUARDED_BY(mu) = 0;
    bool serving GUARDED_BY(mu) = false;  // Local gives holds only while set
  };
  const std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();

  mutable utils::Mutex mu_;
  std::unique_ptr<grpc::Server> serv_hd_ GUARDED_BY(mu_);
  std::unique_ptr<MetricsEndpoint> metrics_ GUARDED_BY(mu_);
  bool exiting_ GUARDED_BY(mu_) = false;
  int bound_port_ GUARDED_BY(mu_) = 0;
};

class ServMG {
 public:
  // Errors: kErrParam for a null engine; those of the servers' constructors.
  static Result<std::unique_ptr<ServMG>> New(const servconf::ServConf& scfg,
                                             engines::BCEngine* engine, RpcServOptions opts = {});
  // For tests: a manager over given servers.
  explicit ServMG(std::vector<std::unique_ptr<ServCom>> servers);
  ~ServMG();  // waits for the stop threads

  // Opens every server's ports, in order; on the first failure the servers are stopped and
  // it is returned.
  Status Listen();
  // Runs every server on its own thread; returns when all have returned. When one fails, the
  // others are asked to stop and its error is returned.
  Status Run();
  // Asks every server to stop, each on a thread of its own, and returns at once.
  void Exit() EXCLUDES(mu_);

  ServCom* server(size_t i) const { return servers_[i].get(); }

 private:
  std::shared_ptr<logs::Logger> log_;
  std::vector<std::unique_ptr<ServCom>> servers_;
  utils::Mutex mu_;
  std::vector<workpool::Thread> exits_ GUARDED_BY(mu_);
};

}  // namespace qchain::rpc
