/*
 * Runs a node's peer transport over gRPC, as the server that takes peers' streams and as the
 * client that sends to them through a connection pool. Init comes first and builds the pool,
 * dispatcher and credentials; Start then registers the peer-info handler, opens the port and dials
 * boot and static nodes. An incoming envelope goes from SendP2pMessage to the dispatcher. An
 * outgoing one goes through Filter, which picks the peers, and ForEachConn, which sends to them in
 * parallel. Peer lists, accounts and the node's own address are shared under mu_, while claims,
 * redialling and the gRPC server have their own locks.
 */
#include "bcs/network/p2pv1/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <functional>

#include "bcs/network/p2pv1/errors.h"
#include "kernel/common/qaddress/qaddress.h"
#include "kernel/network/p2p/key.h"
#include "kernel/network/p2p/multiaddr.h"
#include "kernel/network/p2p/selection.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/utils/mutex.h"
#include "lib/utils/utils.h"

namespace qchain::p2pv1 {

namespace p2p = network::p2p;
using protos::QovarMessage;

void EnsureRegistered() {
  static const bool done = [] {
    network::Register(network::kModuleP2PV1, [] { return std::make_unique<P2PServerV1>(); });
    return true;
  }();
  (void)done;
}

namespace {

// The plain process log, for what happens before the node's log is reachable.
void StderrLog(const std::string& text) {
  std::fprintf(stderr, "%s %s\n", utils::LocalDateTime().c_str(), text.c_str());
  std::fflush(stderr);
}

logvane::ValueList ListOf(const std::vector<std::string>& v) {
  logvane::ValueList out;
  out.reserve(v.size());
  for (const std::string& s : v) out.emplace_back(s);
  return out;
}

// Caps rather than wraps: 3000000000 becomes 2147483647, where a plain cast would give gRPC a
// negative size.
int ClampInt(uint64_t v) {
  return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// Keeps first-seen order. The caller holds `seen`, so duplicates are also dropped across calls
// that share it.
void AppendUnique(std::vector<std::string>* out, std::set<std::string>* seen,
                  const std::vector<std::string>& from) {
  for (const std::string& p : from) {
    if (seen->insert(p).second) out->push_back(p);
  }
}

// Whether a TCP connection to the dial form `addr` ("host:port", "[v6]:port") opens within
// `timeout`: a cheap look before a full exchange, whose failures the connection layer logs.
bool TcpOpens(const std::string& addr, std::chrono::milliseconds timeout) {
  // The last colon splits off the port, as an IPv6 host has colons of its own. "[v6]:80" gives
  // "[v6]", and the brackets go next because getaddrinfo wants the bare address.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return true;  // not ours to judge: try it
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A name that does not resolve or a port that is not numeric counts as open, leaving the verdict
  // to the full dial.
  if (getaddrinfo(host.c_str(), addr.c_str() + colon + 1, &hints, &res) != 0) return true;
  bool open = false;
  for (addrinfo* a = res; a != nullptr && !open; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll below bounds the wait. The bound is
    // per resolved address: a name with two addresses can take twice the timeout.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
      // the two apart.
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      open = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return open;
}

// Keeps `addr` in the pool and connects to it.
Status Dial(ConnPool& pool, const std::string& addr) {
  pool.Keep(addr);
  Result<std::shared_ptr<Conn>> c = pool.Get(addr);
  return c.ok() ? Status::OK() : c.status();
}

}  // namespace

namespace {

// Runs `task(peer, conn)` for each peer the pool has a connection to, on the server's peer
// executor and the calling thread, logging those it has none for, and returns once every task
// ended.
template <class Task>
void ForEachConn(workpool::Pool& exec, ConnPool& pool, logs::Logger& log, const std::string& log_id,
                 const std::vector<std::string>& peers, const Task& task) {
  // Connections are fetched first, on the calling thread, so a peer without one just drops out.
  // The pairs point into `peers`, which stays alive because RunEach returns after the last task.
  std::vector<std::pair<const std::string*, std::shared_ptr<Conn>>> conns;
  for (const std::string& peer : peers) {
    Result<std::shared_ptr<Conn>> conn = pool.Get(peer);
    if (!conn.ok()) {
      log.Warn("p2p: get conn error", "log_id", log_id, "peerID", peer, "error",
               conn.status().message());
      continue;
    }
    conns.emplace_back(&peer, *std::move(conn));
  }
  workpool::RunEach(exec, conns.size(),
                    [&](size_t i) { task(*conns[i].first, conns[i].second); });
}

// The reply path of one incoming stream; handlers of one envelope may write at once.
class ServerStream : public p2p::Stream {
 public:
  explicit ServerStream(grpc::ServerReaderWriter<QovarMessage, QovarMessage>* rw) : rw_(rw) {}
  Status Send(const p2p::MessagePtr& msg) override {
    utils::MutexLock l(&mu_);
    if (!rw_->Write(*msg)) return Status::Error(kErrStream, "write on closed stream");
    return Status::OK();
  }

 private:
  utils::Mutex mu_;
  // Borrowed from gRPC and valid only until SendP2pMessage returns, so no handler may write after
  // Dispatch is done.
  grpc::ServerReaderWriter<QovarMessage, QovarMessage>* rw_;
};

// A sent message counts once however many peers it went to, its time covering the whole fan-out.
// The senders also count messages that found no peer.
void RecordMetrics(bool on, bool sent, const QovarMessage& msg,
                   std::chrono::steady_clock::time_point start) {
  if (!on) return;
  std::string type = protos::MessageTypeName(msg.header().type());
  const std::string& bc = msg.header().bcname();
  double secs = metrics::Seconds(std::chrono::steady_clock::now() - start);
  double bytes = static_cast<double>(msg.ByteSizeLong());
  if (sent) {
    metrics::NetworkMsgSendCounter().WithLabelValues({bc, type}).Increment();
    metrics::NetworkMsgSendBytesCounter().WithLabelValues({bc, type}).Increment(bytes);
    metrics::NetworkClientHandlingHistogram().WithLabelValues({bc, type}).Observe(secs);
  } else {
    metrics::NetworkMsgReceivedCounter().WithLabelValues({bc, type}).Increment();
    metrics::NetworkMsgReceivedBytesCounter().WithLabelValues({bc, type}).Increment(bytes);
    metrics::NetworkServerHandlingHistogram().WithLabelValues({bc, type}).Observe(secs);
  }
}

}  // namespace

// The claim thread uses the pool, the log and the lists, so it is joined while they still exist. A
// handler still running meanwhile finds stopping_ set in SubmitClaim and queues nothing.
P2PServerV1::~P2PServerV1() {
  StopRedial();
  {
    utils::MutexLock l(&claims_mu_);
    // Set under the lock so the checker cannot read false and then miss the signal before it
    // waits.
    stopping_ = true;
  }
  claims_cv_.SignalAll();
  claim_checker_.Join();
  ShutdownServer();
}

// The flag stays set and makes a later Serve return without listening. Calls in progress get one
// second, then gRPC cancels them; both Stop and the destructor come here.
void P2PServerV1::ShutdownServer() {
  utils::MutexLock l(&server_mu_);
  server_stopped_ = true;
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

// Must succeed before Start or any sending, which use the pool, dispatcher and log set here
// without checking for them. Each failure returns before the claim thread is started.
Status P2PServerV1::Init(std::shared_ptr<network::NetCtx> ctx) {
  if (ctx == nullptr) return Status::Error("p2pv1: no network context");
  ctx_ = ctx;
  log_ = ctx->GetLog();
  config_ = ctx->P2PConf();
  auto dial = std::make_shared<DialSettings>();
  dial->max_message_bytes = config_.MaxMessageBytes();
  dial->timeout_seconds = config_.timeout;
  dial->creds = grpc::InsecureChannelCredentials();
  // Both directions default to plaintext and are replaced as a pair below when is_tls is set.
  server_creds_ = grpc::InsecureServerCredentials();

  Result<p2p::Multiaddr> ma = p2p::ParseMultiaddr(config_.address);
  Result<p2p::DialForm> form = ma.ok() ? p2p::ToDialForm(*ma) : Result<p2p::DialForm>(ma.status());
  if (!form.ok()) {
    StderrLog("network address error: " + form.status().message());
    return kErrAddressIllegal;
  }
  network_kind_ = form->network;
  address_text_ = config_.address;

  std::string key_dir = ctx->EnvCfg().GenDataAbsPath(ctx->EnvCfg().key_dir);
  Result<std::string> account = qaddress::LoadAddress(key_dir);
  if (!account.ok()) {
    log_->Error("load account error", "path", key_dir);
    return kErrLoadAccount;
  }
  account_ = *account;

  if (config_.is_tls) {
    // Made once here rather than at every dial, so that a node with unusable TLS files does
    // not start at all.
    QC_ASSIGN_OR_RETURN(p2p::TlsConfig tls, p2p::NewTLS(config_.key_path, config_.service_name));
    // Demands a client certificate signed by the CA, which is what lets SendP2pMessage take the
    // sender's name from the certificate instead of the header.
    grpc::SslServerCredentialsOptions so(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    so.pem_root_certs = tls.ca_pem;
    so.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_chain_pem});
    server_creds_ = grpc::SslServerCredentials(so);
    grpc::SslCredentialsOptions co;
    co.pem_root_certs = tls.ca_pem;
    co.pem_private_key = tls.key_pem;
    co.pem_cert_chain = tls.cert_chain_pem;
    dial->creds = grpc::SslCredentials(co);
    dial->server_name = tls.server_name;
  }
  dial_ = dial;
  pool_ = std::make_unique<ConnPool>(ctx, dial_, kMaxConnections);
  // Static mode needs static nodes and no boot nodes at all; with one of each configured it is
  // off. When on, the sending strategy leaves dynamic nodes out and peers' claims are ignored.
  pool_->set_static_mode_on(config_.boot_nodes.empty() && !config_.static_nodes.empty());
  dispatcher_ = p2p::NewDispatcher(ctx);
  {
    utils::MutexLock l(&mu_);
    host_port_ = form->host_port;
    accounts_.clear();
    boot_nodes_.clear();
    static_nodes_.clear();
    dynamic_nodes_.clear();
  }
  // Started last, because a check uses the pool, the log and host_port_ set above.
  claim_checker_ = workpool::Thread("p2p-claims", [this] { CheckClaims(); });
  return Status::OK();
}

std::shared_ptr<p2p::Subscriber> P2PServerV1::NewSubscriber(
    MessageType type, p2p::SubscriberValue value, const std::vector<p2p::SubscriberOption>& opts) {
  return p2p::NewSubscriber(ctx_, type, std::move(value), opts);
}

Status P2PServerV1::Register(const std::shared_ptr<p2p::Subscriber>& sub) {
  return dispatcher_->Register(sub);
}

Status P2PServerV1::UnRegister(const std::shared_ptr<p2p::Subscriber>& sub) {
  return dispatcher_->UnRegister(sub);
}

std::string P2PServerV1::ListenHostPort() const {
  utils::MutexLock l(&mu_);
  return host_port_;
}

std::vector<std::string> P2PServerV1::DynamicNodes() const {
  utils::MutexLock l(&mu_);
  return dynamic_nodes_;
}

std::map<std::string, std::string> P2PServerV1::Accounts() const {
  utils::MutexLock l(&mu_);
  return accounts_;
}

// Takes mu_ inside its helpers, so callers must not hold it. The account map is turned round to
// find a peer's account by address; if two accounts share an address, the last in key order wins,
// and a peer with none known is listed without one.
protos::PeerInfo P2PServerV1::PeerInfo() {
  std::string own = ListenHostPort();
  std::map<std::string, std::string> by_address;
  for (const auto& [acc, addr] : Accounts()) by_address[addr] = acc;
  protos::PeerInfo info;
  info.set_id(own);
  info.set_address(own);
  info.set_account(account_);
  for (const auto& [id, addr] : pool_->GetAll()) {
    if (addr == own) continue;
    protos::PeerInfo* p = info.add_peer();
    p->set_id(id);
    p->set_address(addr);
    auto it = by_address.find(addr);
    if (it != by_address.end()) p->set_account(it->second);
  }
  return info;
}

// Serve comes before the dialling so that a port chosen by the system is known when this node
// introduces itself to peers. Unreachable peers are logged and do not fail the start; only a
// failure to listen does.
Status P2PServerV1::Start() {
  log_->Info("StartP2PServer", "address", config_.address);
  (void)RegisterConnectHandler();
  if (Status st = Serve(); !st.ok()) {
    log_->Error("StartP2PServer failed", "err", st.message());
    return st;
  }
  ConnectBootNodes();
  ConnectStaticNodes();
  return Status::OK();
}

// Peers' calls end here, within a second, so that nothing they run reaches the chains the
// engine closes next.
void P2PServerV1::Stop() {
  log_->Info("StopP2PServer", "address", config_.address);
  StopRedial();
  ShutdownServer();
}

void P2PServerV1::StopRedial() {
  {
    utils::MutexLock l(&redial_mu_);
    // Stays set, so a redial that begins after this leaves at its first wait.
    redial_stopped_ = true;
  }
  redial_cv_.SignalAll();
}

Status P2PServerV1::Serve() {
  // gRPC needs the reflection plugin installed before the server is built, and once per process is
  // enough.
  static const bool reflection = [] {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    return true;
  }();
  (void)reflection;
  std::string host_port = ListenHostPort();
  // Every interface of the network kind, at the configured port.
  std::string port_part = host_port;
  size_t colon = host_port.rfind(':');
  // Cuts the host off but keeps the colon: "host:37101" becomes ":37101", to which the wildcard
  // address is then prefixed. The configured host is still what peers are told.
  if (colon != std::string::npos && colon > 0) port_part = host_port.substr(colon);
  std::string listen = (network_kind_ == "tcp6" ? "[::]" : "0.0.0.0") + port_part;

  grpc::ServerBuilder b;
  // BuildAndStart fills this in with the bound port; it stays 0 if binding failed.
  int selected = 0;
  b.AddListeningPort(listen, server_creds_, &selected);
  b.RegisterService(this);
  b.SetMaxReceiveMessageSize(ClampInt(config_.MaxMessageBytes()));
  b.SetMaxSendMessageSize(ClampInt(config_.MaxMessageBytes()));
  // Bounds on the streams served at once, so that a flood from one peer cannot grow threads or
  // memory without end; streams beyond them wait at the sender or are refused.
  grpc::ResourceQuota quota("p2pv1");
  quota.SetMaxThreads(kMaxServerThreads);
  b.SetResourceQuota(quota);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // The port is this node's alone: a second process asking for it fails instead of sharing it.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  {
    // Held from the flag test through the start, so a concurrent Stop either prevents listening or
    // finds server_ set and shuts it down.
    utils::MutexLock l(&server_mu_);
    if (server_stopped_) return Status::OK();  // stopped before it listened
    server_ = b.BuildAndStart();
    if (server_ == nullptr || selected == 0) {
      server_.reset();
      const std::string host = listen.substr(0, listen.rfind(':'));
      return Status::Coded(kErrListenPeerPort,
                           "cannot listen on the peer port " + listen + ": " +
                               utils::ListenFailureCause(host, std::atoi(port_part.c_str() + 1)));
    }
  }
  if (colon != std::string::npos && host_port.substr(colon + 1) == "0") {
    // Port 0 asked for any free port: tell peers the one we got.
    std::string actual = host_port.substr(0, colon + 1) + std::to_string(selected);
    // With a chosen port of 40123, "host:0" becomes "host:40123" and a trailing "/tcp/0" becomes
    // "/tcp/40123". Both texts must change: the first goes into PeerInfo, the second into the
    // sender field of outgoing messages.
    utils::MutexLock l(&mu_);
    host_port_ = actual;
    size_t tcp = address_text_.find("/tcp/0");
    if (tcp != std::string::npos) {
      address_text_.replace(tcp, 6, "/tcp/" + std::to_string(selected));
    }
  }
  return Status::OK();
}

// One envelope is read per stream, handlers write any replies to that same stream, and the
// returned status closes it. A dispatch error reaches the sender as UNKNOWN with its text.
grpc::Status P2PServerV1::SendP2pMessage(grpc::ServerContext* sctx,
                                         grpc::ServerReaderWriter<QovarMessage, QovarMessage>* rw) {
  auto msg = std::make_shared<QovarMessage>();
  if (!rw->Read(msg.get())) {
    log_->Warn("SendP2PMessage Recv msg error", "error", "EOF");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "recv msg error");
  }
  bool metric = ctx_->EnvCfg().metric_switch;
  auto start = std::chrono::steady_clock::now();
  // A message without header is passed on as it is, since mutable_header would create one for it.
  if (config_.is_tls && msg->has_header()) {
    // The sender is who its certificate says, not what it wrote.
    // The certificate's common name, else its first peer identity (a subject alternative name).
    auto auth = sctx->auth_context();
    std::vector<grpc::string_ref> ids = auth->FindPropertyValues("x509_common_name");
    if (ids.empty()) ids = auth->GetPeerIdentity();
    // With no name in the certificate the sender becomes empty, so the one the peer wrote does not
    // survive.
    std::string who = ids.empty() ? "" : std::string(ids[0].data(), ids[0].size());
    msg->mutable_header()->set_from(who);
  }
  ServerStream stream(rw);
  Status st = dispatcher_->Dispatch(msg, &stream);
  if (!st.ok()) {
    log_->Warn("handle new message dispatch error", "log_id", msg->header().logid(), "type",
               protos::MessageTypeName(msg->header().type()), "from", msg->header().from(), "error",
               st.message());
    RecordMetrics(metric, false, *msg, start);
    return grpc::Status(grpc::StatusCode::UNKNOWN, st.message());
  }
  RecordMetrics(metric, false, *msg, start);
  return grpc::Status::OK;
}

// Works on a copy, so the caller's message keeps its own sender field. One copy then serves every
// peer of the send and must not be changed while the sends run.
MessagePtr P2PServerV1::Outgoing(const MessagePtr& msg) const {
  auto out = std::make_shared<QovarMessage>(*msg);
  std::string from;
  {
    utils::MutexLock l(&mu_);
    from = address_text_;
  }
  out->mutable_header()->set_from(from);
  return out;
}

// The same node can be in several of these lists and so more than once in the result; Filter
// removes repeats. In broadcast mode every chain uses the root chain's list, which
// ConnectStaticNodes may widen to all connected nodes.
std::vector<std::string> P2PServerV1::StaticNodeStrategy(const std::string& bcname) {
  utils::MutexLock l(&mu_);
  std::vector<std::string> out;
  auto it = static_nodes_.find(config_.is_broad_cast ? std::string(kRootChain) : bcname);
  if (it != static_nodes_.end()) out = it->second;
  out.insert(out.end(), boot_nodes_.begin(), boot_nodes_.end());
  if (!pool_->static_mode_on()) out.insert(out.end(), dynamic_nodes_.begin(), dynamic_nodes_.end());
  return out;
}

// A caller that names only unknown accounts gets an empty list, not the default peers: the default
// strategy is added only when nothing at all was named. That keeps a message meant for one account
// from going to everyone.
Result<std::vector<std::string>> P2PServerV1::Filter(const QovarMessage& msg,
                                                     const p2p::Option& opt) {
  std::vector<p2p::FilterStrategy> strategies = opt.filters;
  if (strategies.empty() && opt.addresses.empty() && opt.peer_ids.empty() && opt.accounts.empty()) {
    strategies.push_back(p2p::kDefaultStrategy);
  }
  std::vector<std::string> explicit_peers = opt.peer_ids;
  explicit_peers.insert(explicit_peers.end(), opt.addresses.begin(), opt.addresses.end());
  for (const std::string& account : opt.accounts) {
    // In static mode this lookup may ask peers over the network, and it locks mu_ itself, so
    // Filter must run without that lock.
    Result<std::string> peer = GetPeerIdByAccount(account);
    if (!peer.ok()) {
      log_->Warn("p2p: getFilter get peer id by account failed", "account", account, "error",
                 peer.status().message());
      continue;
    }
    explicit_peers.push_back(*peer);
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  AppendUnique(&out, &seen, explicit_peers);
  if (!out.empty()) return out;  // named peers replace the strategies
  for (size_t i = 0; i < strategies.size(); ++i) {
    // Every strategy name means the static-node strategy in this transport.
    AppendUnique(&out, &seen, StaticNodeStrategy(msg.header().bcname()));
  }
  return out;
}

bool P2PServerV1::MayReachPeers(std::string_view bcname) {
  // The default options' peers (Filter): the static nodes of the chain, the boot nodes and,
  // outside static mode, the dynamic nodes.
  utils::MutexLock l(&mu_);
  // Must pick lists by the same rule as StaticNodeStrategy, but only tests for emptiness and
  // copies nothing. True means there are peers to try, not that one is connected.
  auto it = static_nodes_.find(config_.is_broad_cast ? std::string(kRootChain) : std::string(bcname));
  if (it != static_nodes_.end() && !it->second.empty()) return true;
  return !boot_nodes_.empty() || (!pool_->static_mode_on() && !dynamic_nodes_.empty());
}

// Returns OK once peers were chosen and tried: a peer without a connection or a failed write is
// only logged, so OK does not prove delivery.
Status P2PServerV1::SendMessage(const qcontext::QContext& ctx, const MessagePtr& msg,
                                const std::vector<p2p::OptionFunc>& opts) {
  bool metric = ctx_->EnvCfg().metric_switch;
  auto start = std::chrono::steady_clock::now();
  const auto& h = msg->header();
  p2p::Option opt = p2p::Apply(opts);
  Result<std::vector<std::string>> peers = Filter(*msg, opt);
  if (!peers.ok()) {
    log_->Warn("p2p: filter error", "log_id", h.logid());
    RecordMetrics(metric, true, *msg, start);
    return kErrFilter;
  }
  if (peers->empty()) {
    // A node without peers (a chain of one) has no one to send to: not worth a warning for
    // every transaction it relays.
    log_->Debug("SendMessage peerID empty", "log_id", h.logid(), "msgType",
               protos::MessageTypeName(h.type()), "checksum",
               static_cast<uint64_t>(h.datachecksum()));
    RecordMetrics(metric, true, *msg, start);
    return kErrEmptyPeer;
  }
  log_->Trace("SendMessage", "log_id", h.logid(), "msgType", protos::MessageTypeName(h.type()),
              "checksum", static_cast<uint64_t>(h.datachecksum()), "peerID", ListOf(*peers));
  MessagePtr out = Outgoing(msg);
  ForEachConn(peer_tasks_, *pool_, *log_, h.logid(), *peers,
              [this, &ctx, &out](const std::string&, const std::shared_ptr<Conn>& c) {
                if (Status st = c->SendMessage(ctx, *out); !st.ok()) {
                  log_->Warn("p2p: SendMessage error", "log_id", out->header().logid(), "peerID",
                             c->PeerID(), "error", st.message());
                }
              });
  RecordMetrics(metric, true, *msg, start);
  return Status::OK();
}

// Waits for every chosen peer, then hands on what came back. Failed peers leave no entry, and with
// no entries at all the result is kErrNoResponse.
Result<std::vector<MessagePtr>> P2PServerV1::SendMessageWithResponse(
    const qcontext::QContext& ctx, const MessagePtr& msg,
    const std::vector<p2p::OptionFunc>& opts) {
  bool metric = ctx_->EnvCfg().metric_switch;
  auto start = std::chrono::steady_clock::now();
  const auto& h = msg->header();
  p2p::Option opt = p2p::Apply(opts);
  Result<std::vector<std::string>> peers = Filter(*msg, opt);
  std::string type = protos::MessageTypeName(h.type());
  if (!peers.ok()) {
    log_->Warn("p2p: filter error", "log_id", h.logid(), "msgType", type, "checksum",
               static_cast<uint64_t>(h.datachecksum()));
    RecordMetrics(metric, true, *msg, start);
    return kErrFilterWithRes;
  }
  if (peers->empty()) {
    log_->Warn("SendMessageWithResponse peerID empty", "log_id", h.logid(), "msgType", type,
               "checksum", static_cast<uint64_t>(h.datachecksum()));
    RecordMetrics(metric, true, *msg, start);
    return kErrEmptyPeer;
  }
  log_->Trace("SendMessageWithResponse", "log_id", h.logid(), "msgType", type, "checksum",
              static_cast<uint64_t>(h.datachecksum()), "peerID", ListOf(*peers));
  MessagePtr out = Outgoing(msg);
  utils::Mutex replies_mu;
  std::vector<MessagePtr> replies;
  replies.reserve(peers->size());
  ForEachConn(
      peer_tasks_, *pool_, *log_, h.logid(), *peers,
      [&ctx, &out, &replies_mu, &replies](const std::string& peer, const std::shared_ptr<Conn>& c) {
        Result<MessagePtr> reply = c->SendMessageWithResponse(ctx, *out);
        if (!reply.ok()) return;
        MessagePtr r = std::move(*reply);
        // The stream pairs the reply with its request; its sender is the peer that was
        // asked, whatever it wrote there. A reply without header has no sender to mark
        // and is dropped.
        if (!r->has_header()) return;
        r->mutable_header()->set_from(peer);
        utils::MutexLock l(&replies_mu);
        replies.push_back(std::move(r));
      });
  RecordMetrics(metric, true, *msg, start);
  if (replies.empty()) {
    log_->Warn("p2p: no response", "log_id", h.logid());
    return kErrNoResponse;
  }
  // Passes the number asked, not the number that replied: with four peers and one failure it gets
  // three replies and 4.
  return p2p::CollectReplies(replies, peers->size(), opt.percent);
}

// Looks in the map first; only static mode goes on to ask, as claims are ignored there. The
// answers reach the map through BindAccount, hence the second lookup instead of a search through
// the returned list.
Result<std::string> P2PServerV1::GetPeerIdByAccount(const std::string& account) {
  {
    utils::MutexLock l(&mu_);
    auto it = accounts_.find(account);
    if (it != accounts_.end()) return it->second;
  }
  if (!pool_->static_mode_on()) return kErrAccountNotExist;
  std::vector<std::string> ask;
  {
    utils::MutexLock l(&mu_);
    std::set<std::string> known;
    // Nodes already bound to some account are left out, and one listed under several chains is
    // asked once.
    for (const auto& [acc, addr] : accounts_) known.insert(addr);
    std::set<std::string> seen;
    for (const auto& [chain, nodes] : static_nodes_) {
      for (const std::string& n : nodes) {
        if (known.count(n) == 0 && seen.insert(n).second) ask.push_back(n);
      }
    }
  }
  (void)GetPeerInfo(ask);
  utils::MutexLock l(&mu_);
  auto it = accounts_.find(account);
  if (it != accounts_.end()) return it->second;
  return kErrAccountNotExist;
}

void P2PServerV1::ConnectBootNodes() {
  std::vector<std::string> boot = config_.boot_nodes;
  {
    utils::MutexLock l(&mu_);
    // Set before any dial, so a boot node that is down now is still among the peers sent to later.
    boot_nodes_ = boot;
  }
  if (boot.empty()) {
    log_->Warn("connectBootNodes error: boot node empty");
    return;
  }
  // The first round runs on the caller's thread, so Start waits for it; later rounds go to
  // redial_.
  std::vector<std::string> missing = AskBootNodes(boot, /*quiet=*/false);
  if (missing.empty()) return;
  // A boot node down at start is asked again until it answers, so a follower started before it
  // still finds its peers.
  if (!redial_.TrySubmit([this, missing] { RedialBootNodes(missing); })) {
    log_->Warn("redial boot nodes not started", "address", ListOf(missing));
  }
}

// Returns the addresses that still need asking: those that could not be dialled and those that
// gave no answer.
std::vector<std::string> P2PServerV1::AskBootNodes(const std::vector<std::string>& addrs,
                                                   bool quiet) {
  std::vector<std::string> kept, missing;
  for (const std::string& addr : addrs) {
    if (Status st = Dial(*pool_, addr); !st.ok()) {
      if (!quiet) log_->Error("connectPeersByAddr error", "address", addr, "error", st.message());
      missing.push_back(addr);
      continue;
    }
    kept.push_back(addr);
  }
  // With nothing dialled, `kept` is empty and GetPeerInfo returns an error; the branch below then
  // adds nothing and just the dial failures are returned.
  Result<std::vector<protos::PeerInfo>> infos = GetPeerInfo(kept, quiet);
  if (!infos.ok()) {
    if (!quiet) {
      log_->Error("connect boot node error", "error", infos.status().message(), "address",
                  ListOf(kept));
    }
    missing.insert(missing.end(), kept.begin(), kept.end());
    return missing;
  }
  // GetPeer already filed each answer's account under the dialled address.
  std::set<std::string> answered;
  for (const protos::PeerInfo& info : *infos) {
    answered.insert(info.address());
    // False when the node is already listed or the list is full; it has answered all the same and
    // is not asked again.
    if (!AddDynamicNode(info.address())) {
      if (!quiet) {
        log_->Warn("P2PServerV1 dynamicNodes have been added", "address", info.address());
      }
    } else {
      log_->Trace("connect boot node", "local", address_text_, "peer", info.address(), "account",
                  info.account());
    }
  }
  log_->Trace("connect boot node", "local", address_text_, "send", kept.size(), "recv",
              infos->size(), "dynamic", DynamicNodes().size());
  for (const std::string& addr : kept) {
    if (answered.count(addr) == 0) missing.push_back(addr);
  }
  return missing;
}

// Runs until all have answered or redialling is stopped, doubling the pause each round up to
// kRedialMaxWait: from a first wait w the pauses are w, 2w, 4w.
void P2PServerV1::RedialBootNodes(std::vector<std::string> missing) {
  std::chrono::milliseconds wait = kRedialFirstWait;
  for (int round = 1; !missing.empty(); ++round) {
    {
      utils::MutexLock l(&redial_mu_);
      // Fixed once per round, so an early wakeup resumes the same pause rather than starting a new
      // one.
      const auto due = std::chrono::steady_clock::now() + wait;
      while (!redial_stopped_ && redial_cv_.WaitUntil(due)) {
      }
      if (redial_stopped_) return;
    }
    // Only the ones that accept a connection are asked, so a node still down costs this
    // round's one line and nothing from the connection layer.
    std::vector<std::string> open, still;
    for (const std::string& addr : missing) {
      (TcpOpens(addr, std::chrono::milliseconds(1000)) ? open : still).push_back(addr);
    }
    if (!open.empty()) {
      std::vector<std::string> unanswered = AskBootNodes(open, /*quiet=*/true);
      still.insert(still.end(), unanswered.begin(), unanswered.end());
    }
    const std::chrono::milliseconds next = std::min(wait * 2, kRedialMaxWait);
    if (still.empty()) {
      log_->Info("redial boot nodes: answered", "round", round, "address", ListOf(missing));
    } else {
      log_->Warn("redial boot nodes: no answer", "round", round, "address", ListOf(still),
                 "next_in_ms", static_cast<int64_t>(next.count()));
    }
    missing = std::move(still);
    wait = next;
  }
}

// An address listed under several chains is dialled once if that succeeds; after a failure it is
// tried again at its next listing. Failed addresses stay in the per-chain lists, so later sends
// still try them.
void P2PServerV1::ConnectStaticNodes() {
  std::map<std::string, std::vector<std::string>> nodes = config_.static_nodes;
  if (nodes.empty()) {
    {
      utils::MutexLock l(&mu_);
      static_nodes_ = nodes;
    }
    log_->Warn("connectStaticNodes error: static node empty");
    return;
  }
  std::vector<std::string> all;
  all.reserve(128);
  std::set<std::string> connected;
  for (const auto& [chain, list] : nodes) {
    for (const std::string& addr : list) {
      if (connected.count(addr) != 0) continue;
      if (Status st = Dial(*pool_, addr); !st.ok()) {
        log_->Warn("p2p connect to peer failed", "address", addr, "error", st.message());
        continue;
      }
      connected.insert(addr);
      all.push_back(addr);
    }
  }
  // If the root chain lists two nodes, other chains three more, and all connect, then 2 < 5 and
  // the root chain takes all five. If it already lists at least as many as connected, it stays as
  // configured.
  if (nodes[kRootChain].size() < all.size()) nodes[kRootChain] = all;
  {
    // Published only after the dialling, so until then sends find no static nodes.
    utils::MutexLock l(&mu_);
    static_nodes_ = nodes;
  }
  (void)GetPeerInfo(all);
}

}  // namespace qchain::p2pv1
