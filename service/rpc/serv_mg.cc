/*
 * Builds, runs and stops the node's gRPC server, and manages it together with the HTTP gateway.
 * Listen does its work through Build, which collects services in local variables and hands them to
 * the object only once it holds mu_ and has seen no stop. Run listens if needed, then blocks until
 * the server has shut down. Exit fires the stop signal, waits for in-process holds, then shuts the
 * server down, all against one deadline. The manager runs and stops its servers on separate
 * threads and joins them before the servers are destroyed.
 */
#include "service/rpc/serv_mg.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "lib/metrics/metrics.h"
#include "lib/utils/mutex.h"
#include "lib/utils/utils.h"
#include "service/common/errors.h"
#include "service/pb/registry.h"
#include "service/rpc/endorser.h"
#include "service/rpc/event_service.h"
#include "service/rpc/gateway.h"
#include "service/rpc/grpc_metrics.h"
#include "service/rpc/metrics_endpoint.h"
#include "service/rpc/server_options.h"

namespace qchain::rpc {

namespace {

std::shared_ptr<logs::Logger> ServLogger() {
  Result<std::shared_ptr<logs::LogFitter>> l = logs::NewLogger("", "qchain");
  if (l.ok()) return std::move(*l);
  return std::make_shared<logs::LogFitter>();  // logs not set up (tools, tests): silent
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or unreadable");
  std::ostringstream s;
  // An empty file inserts nothing and gives an empty string, not an error here. NewTls then
  // refuses it: as kErrTlsCa for the authorities, or as missing PEM data for the chain or the key.
  s << in.rdbuf();
  return s.str();
}

// How many PEM certificates of `pem` parse.
int CountCerts(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so `pem` must stay unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // The loop ends at the first read that yields no certificate, so a damaged block hides those
  // after it: good, damaged, good counts as 1.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in this thread's OpenSSL queue, where a later,
  // unrelated call could take it for its own.
  ERR_clear_error();
  return n;
}

// Whether the first certificate of `chain` and the key belong together.
Status CheckKeyPair(const std::string& chain, const std::string& key) {
  BIO* cb = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* pkey = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  Status st;
  if (!cert) {
    st = Status::Error("tls: failed to find any PEM data in certificate input");
  } else if (!pkey) {
    st = Status::Error("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, pkey) != 1) {
    st = Status::Error("tls: private key does not match public key");
  }
  // Both free functions accept null, so one cleanup path serves each outcome above.
  X509_free(cert);
  EVP_PKEY_free(pkey);
  BIO_free(cb);
  BIO_free(kb);
  ERR_clear_error();
  return st;
}

// Metrics families are registered once per process, whatever number of servers it builds.
void RegisterNodeMetricsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    metrics::RegisterMetrics();
    GrpcServerMetrics::Default().Register();
  });
}

void InitServiceMetrics(const std::string& service) {
  const google::protobuf::ServiceDescriptor* sd =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
  // A name the linked-in schemas do not hold is skipped, leaving its methods without this set-up.
  if (sd == nullptr) return;
  for (int i = 0; i < sd->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = sd->method(i);
    const char* type = m->client_streaming()
                           ? (m->server_streaming() ? "bidi_stream" : "client_stream")
                           : (m->server_streaming() ? "server_stream" : "unary");
    // The name has the form of a gRPC method path: GetBlockChains of pb.Qchain, which streams
    // neither way, becomes "unary" with "/pb.Qchain/GetBlockChains".
    GrpcServerMetrics::Default().InitMethod(type, "/" + service + "/" + m->name());
  }
}

}  // namespace

void StopSignal::Fire() {
  {
    utils::MutexLock l(&mu_);
    // Set under the lock, so that a WaitFor between its test of the flag and its wait cannot miss
    // the signal.
    fired_ = true;
  }
  cv_.SignalAll();
  // request_stop runs the registered stop callbacks on this thread. It comes after the lock is
  // released, so a callback may call Fired without waiting for a lock its own thread holds.
  src_.request_stop();
}

bool StopSignal::Fired() const {
  utils::MutexLock l(&mu_);
  return fired_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  utils::MutexLock l(&mu_);
  // The due time is fixed once, so early wakeups do not lengthen the wait; the steady clock keeps
  // it free of wall-clock changes.
  const auto due = std::chrono::steady_clock::now() + d;
  while (!fired_ && cv_.WaitUntil(due)) {
  }
  return fired_;
}

Result<std::unique_ptr<RpcServMG>> RpcServMG::New(const servconf::ServConf& scfg,
                                                  engines::BCEngine* engine, RpcServOptions opts) {
  if (engine == nullptr) return Status(kErrParam);
  auto* eng = dynamic_cast<qovaros::common::Engine*>(engine);
  if (eng == nullptr) return Status(kErrNotQovarosEngine);
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<RpcServMG>(new RpcServMG(scfg, eng, ServLogger(), std::move(opts)));
}

RpcServMG::RpcServMG(const servconf::ServConf& scfg, qovaros::common::Engine* engine,
                     std::shared_ptr<logs::Logger> log, RpcServOptions opts)
    : scfg_(scfg), engine_(engine), log_(std::move(log)), opts_(std::move(opts)) {
  rpc_serv_ = opts_.make_rpc_serv ? opts_.make_rpc_serv(engine_, log_)
                                  : std::make_unique<RpcServ>(engine_, log_);
  env_.engine = engine_;
  env_.log = log_;
  env_.metrics = scfg_.enable_metric;
  env_.map_code = [](int64_t code) {
    return static_cast<int32_t>(service::StdErrToQchainErr(code));
  };
  is_init_ = true;
}

// An earlier Exit makes this one a no-op. Otherwise it blocks here for the whole stop, while the
// members the handlers use still exist.
RpcServMG::~RpcServMG() { Exit(); }

int RpcServMG::BoundPort() const {
  utils::MutexLock l(&mu_);
  return bound_port_;
}

LocalServer RpcServMG::Local() {
  // The stop clears `serving` before it waits, under the same lock: a hold is either refused
  // or seen by that wait.
  {
    utils::MutexLock l(&holds_->mu);
    if (!holds_->serving) return {};
    ++holds_->count;
  }
  LocalServer s;
  // The pointer owns nothing of the server: its deleter only counts down. It captures the shared
  // Holds, not `this`, since a hold may outlive the server. With two holds, the first drop goes
  // from 2 to 1 silently and the second, reaching 0, wakes the stop.
  s.hold = std::shared_ptr<void>(static_cast<void*>(this), [h = holds_](void*) {
    utils::MutexLock l(&h->mu);
    if (--h->count == 0) h->released.SignalAll();
  });
  return s;
}

std::shared_ptr<grpc::Channel> RpcServMG::InProcessChannel(const grpc::ChannelArguments& args) {
  utils::MutexLock l(&mu_);
  // The server object remains after shutdown, so a null test alone would still hand out channels
  // to it; exiting_ closes that gap.
  if (!serv_hd_ || exiting_) return nullptr;
  return serv_hd_->InProcessChannel(args);
}

Status RpcServMG::Listen() {
  if (!is_init_) return Status(kErrNotInit);
  {
    utils::MutexLock l(&mu_);
    // Success here does not imply a server: after a stop there is none, and Run handles that.
    // Being already built also counts as success, so Run can call this after an explicit Listen.
    if (serv_hd_ || exiting_) return Status::OK();
  }
  Status st = Build();
  if (!st.ok()) log_->Error("grpc server abnormal exit", "err", st.message());
  return st;
}

Status RpcServMG::Run() {
  if (!is_init_) return Status(kErrNotInit);
  log_->Trace("run grpc server", "isTls", scfg_.enable_tls);
  QC_RETURN_IF_ERROR(Listen());
  grpc::Server* server = nullptr;
  {
    utils::MutexLock l(&mu_);
    // Only the pointer is read under the lock. Waiting with mu_ held would block Exit, which needs
    // it to shut the server down. The pointer stays good because a built server is kept until
    // destruction.
    server = serv_hd_.get();
  }
  if (server != nullptr) {  // null: stopped before it listened
    server->Wait();
    log_->Trace("rpc server exit");
  }
  {
    utils::MutexLock l(&mu_);
    if (metrics_) metrics_->Stop();
  }
  log_->Trace("grpc server exit");
  return Status::OK();
}

Status RpcServMG::NewTls(std::shared_ptr<grpc::ServerCredentials>* out) {
  std::string dir =
      engine_->Context()->env_cfg->GenDataAbsPath(engine_->Context()->env_cfg->tls_dir);
  // The file names need care: cert.crt holds the authorities that client certificates are checked
  // against, key.pem the server's certificate chain, and private.key its key.
  QC_ASSIGN_OR_RETURN(std::string ca, ReadWhole(dir + "/cert.crt"));
  if (CountCerts(ca) == 0) return Status(kErrTlsCa);
  QC_ASSIGN_OR_RETURN(std::string chain, ReadWhole(dir + "/key.pem"));
  QC_ASSIGN_OR_RETURN(std::string key, ReadWhole(dir + "/private.key"));
  QC_RETURN_IF_ERROR(CheckKeyPair(chain, key));
  grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = ca;
  // The pair takes the private key first and the chain second, the reverse of CheckKeyPair's
  // arguments.
  o.pem_key_cert_pairs.push_back({key, chain});
  // The server name travels with the settings; a server compares it with nothing.
  *out = grpc::SslServerCredentials(o);
  return Status::OK();
}

Status RpcServMG::Build() {
  // Must precede the ServerBuilder, whose constructor picks up the plugins registered by then.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  (void)apipb::ApiFiles();  // the schema files the reflection service serves

  grpc::ServerBuilder builder;
  ApplyServerOptions(scfg_, &builder);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (scfg_.enable_tls) QC_RETURN_IF_ERROR(NewTls(&creds));

  std::vector<std::unique_ptr<grpc::Service>> serving;
  // The builder keeps raw pointers to the services. Moving the vector into services_ later moves
  // only the owning pointers, so those addresses stay valid.
  serving.push_back(std::make_unique<QchainService>(rpc_serv_.get(), &env_));
  builder.RegisterService(serving.back().get());
  std::vector<std::string> services = {"pb.Qchain"};

  // A supplied factory gets the signal itself, the built-in service a stop token; Exit fires both
  // through stop_.
  serving.push_back(opts_.make_event_service ? opts_.make_event_service(scfg_, engine_, &stop_)
                                             : NewEventService(scfg_, engine_, stop_.Token()));
  builder.RegisterService(serving.back().get());
  services.push_back("pb.EventService");

  std::unique_ptr<QEndorser> endorser_impl;
  if (scfg_.enable_endorser) {
    Result<std::unique_ptr<QEndorser>> made = NewEndorserService(scfg_, rpc_serv_.get());
    if (!made.ok()) {
      log_->Error("failed to register endorser", "err", made.status().message());
      return Status(kErrRegisterEndorser);
    }
    endorser_impl = std::move(*made);
    if (scfg_.endorser_module == "default") {
      log_->Warn("endorser enabled: the key in " + std::string(kEndorserKeyDir) +
                 " co-signs every transaction sent to ComplianceCheck and signs TxQuery and "
                 "CrossQueryPreExec answers for any caller that reaches this port");
    }
    // The service borrows the endorser, so ownership of it must pass to endorser_impl_ along with
    // the services.
    serving.push_back(std::make_unique<EndorserService>(&env_, endorser_impl.get()));
    builder.RegisterService(serving.back().get());
    services.push_back("pb.qendorser");
  }

  std::unique_ptr<MetricsEndpoint> metrics;
  if (scfg_.enable_metric) {
    RegisterNodeMetricsOnce();
    for (const std::string& s : services) InitServiceMetrics(s);
    if (opts_.metrics_endpoint) {
      metrics = std::make_unique<MetricsEndpoint>();
      QC_RETURN_IF_ERROR(metrics->Start(static_cast<int>(scfg_.metric_port)));
    }
  }

  const std::string addr = opts_.listen_host + ":" + std::to_string(scfg_.rpc_port);
  // Port 0 passes and lets the system choose one; 65536 is refused here.
  if (scfg_.rpc_port < 0 || scfg_.rpc_port > 65535) {
    log_->Error("failed to listen", "err", "listen tcp " + addr + ": invalid port");
    return Status::Error(kErrListen, "gRPC port " + addr + ": invalid port");
  }
  int port = 0;
  // `port` is filled in by BuildAndStart, not by this call, so it must still be in scope then.
  builder.AddListeningPort(addr, creds, &port);

  // Held from this test until the server is stored. An Exit running alongside either sets exiting_
  // first, and nothing is built, or finds serv_hd_ set and shuts it down.
  utils::MutexLock l(&mu_);
  if (exiting_ || serv_hd_) return Status::OK();  // stopped before it was built, or built
  services_ = std::move(serving);
  endorser_impl_ = std::move(endorser_impl);
  serv_hd_ = builder.BuildAndStart();
  if (!serv_hd_ || port == 0) {
    serv_hd_.reset();
    // Released before finding the cause and logging, so that neither holds up Exit or BoundPort.
    l.Unlock();
    const std::string cause =
        utils::ListenFailureCause(opts_.listen_host, static_cast<int>(scfg_.rpc_port));
    log_->Error("failed to listen", "err", "listen tcp " + addr + ": " + cause);
    return Status::Error(kErrListen, "gRPC port " + addr + ": " + cause);
  }
  bound_port_ = port;
  metrics_ = std::move(metrics);
  {
    // Here holds_->mu is taken inside mu_. Exit lets go of holds_->mu before taking mu_; nesting
    // them the other way round could deadlock.
    utils::MutexLock hl(&holds_->mu);
    holds_->serving = true;
  }
  return Status::OK();
}

void RpcServMG::Exit() {
  if (!is_init_) return;
  // A second caller arriving during the stop waits until the first has finished it.
  std::call_once(exit_once_, [this] {
    // Fired before any waiting, so long-running streams can end on their own within the deadline.
    stop_.Fire();
    // One deadline for the holds and the calls in progress.
    const auto due = std::chrono::system_clock::now() + opts_.stop_deadline;
    {
      utils::MutexLock hl(&holds_->mu);
      holds_->serving = false;
      // Stops waiting at `due` even with holds left. If the holds take 2 of 5 seconds, the calls
      // get the remaining 3.
      while (holds_->count > 0 && holds_->released.WaitUntil(due)) {
      }
    }
    utils::MutexLock l(&mu_);
    // Set even when no server was built, so that a later Listen opens nothing and Run returns OK.
    exiting_ = true;
    // Blocks until the calls end, cancelling those left at `due`. Since mu_ is held, Run, which
    // takes it after Wait, cannot return before this stop is done.
    if (serv_hd_) serv_hd_->Shutdown(due);
    if (metrics_) metrics_->Stop();
  });
}

Result<std::unique_ptr<ServMG>> ServMG::New(const servconf::ServConf& scfg,
                                            engines::BCEngine* engine, RpcServOptions opts) {
  if (engine == nullptr) return Status(kErrParam);
  QC_ASSIGN_OR_RETURN(std::unique_ptr<RpcServMG> rpc,
                      RpcServMG::New(scfg, engine, std::move(opts)));
  // The gateway listens after the gRPC server and, both owned here, is stopped with it.
  GatewayOptions gopts;
  // Captures the raw pointer before `rpc` is moved into the list below; the move leaves the server
  // at the same address.
  gopts.in_process = [srv = rpc.get()](const grpc::ChannelArguments& args) {
    return srv->InProcessChannel(args);
  };
  gopts.local = [srv = rpc.get()] { return srv->Local(); };
  QC_ASSIGN_OR_RETURN(std::unique_ptr<Gateway> gw, Gateway::New(scfg, std::move(gopts)));
  std::vector<std::unique_ptr<ServCom>> servers;
  // Listen opens ports in this order, so the gRPC server comes first, and it is the one server(0)
  // returns.
  servers.push_back(std::move(rpc));
  servers.push_back(std::move(gw));
  return std::make_unique<ServMG>(std::move(servers));
}

ServMG::ServMG(std::vector<std::unique_ptr<ServCom>> servers)
    : log_(ServLogger()), servers_(std::move(servers)) {}

ServMG::~ServMG() {
  std::vector<workpool::Thread> exits;
  {
    utils::MutexLock l(&mu_);
    exits.swap(exits_);
  }
  // The stop threads use raw pointers into servers_, so they are joined in the destructor's body,
  // before the members go. The join is outside the lock.
  for (workpool::Thread& t : exits) t.Join();
}

Status ServMG::Listen() {
  for (auto& s : servers_) {
    if (Status st = s->Listen(); !st.ok()) {
      // Stops every server, including those already listening: if the gateway's port is taken, the
      // gRPC port opened before it is closed too.
      Exit();
      return st;
    }
  }
  return Status::OK();
}

Status ServMG::Run() {
  utils::Mutex mu;
  utils::CondVar cv{&mu};
  std::vector<Status> results;
  std::vector<workpool::Thread> runs;
  for (auto& s : servers_) {
    runs.emplace_back("serv-run", [&, srv = s.get()] {
      Status st = srv->Run();
      utils::MutexLock l(&mu);
      // Results are stored in order of ending, not of servers_, which lets the loop below react to
      // whichever server ends first.
      results.push_back(std::move(st));
      cv.SignalAll();
    });
  }
  Status first;
  for (size_t done = 0; done < servers_.size(); ++done) {
    Status st;
    {
      utils::MutexLock l(&mu);
      while (results.size() <= done) cv.Wait();
      // Copied under the lock, because a push_back from another thread may move the elements.
      st = results[done];
    }
    log_->Warn("service exit", "err", st.ok() ? std::string() : st.message());
    // Only the first failure is returned and triggers the stop; later ones are just logged. A
    // server that ends with OK leaves the others running.
    if (!st.ok() && first.ok()) {
      first = st;
      Exit();  // the others serve no purpose without it
    }
  }
  // A thread may still be inside SignalAll or its unlock after its result was read, so the join
  // must come before `mu` and `cv` are destroyed.
  for (workpool::Thread& t : runs) t.Join();
  return first;
}

void ServMG::Exit() {
  utils::MutexLock l(&mu_);
  // The threads are kept for the destructor to join. Calling again adds another set, which relies
  // on each server's Exit acting only once.
  for (auto& s : servers_) exits_.emplace_back("serv-exit", [srv = s.get()] { srv->Exit(); });
}

}  // namespace qchain::rpc
