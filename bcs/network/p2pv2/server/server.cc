/*
 * Runs a libp2p node that exchanges QovarMessages with peers and finds them through a Kademlia
 * DHT. Init builds the host, the DHT, the dispatcher and the stream pool in that order, then
 * connects to the configured nodes; Start accepts message streams and publishes this node's
 * records. A send picks its receivers in SelectPeers and runs one Exchange per peer over a pooled
 * stream, while received messages go through HandleMessage to the dispatcher. Stop closes the host
 * before it releases the DHT that the host's handlers use.
 */
#include "bcs/network/p2pv2/server/server.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <utility>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/kad/record.h"
#include "bcs/network/p2pv2/tls/tls.h"
#include "kernel/common/qaddress/qaddress.h"
#include "kernel/network/p2p/key.h"
#include "kernel/network/p2p/selection.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"

namespace qchain::p2pv2 {

namespace p2p = network::p2p;
using p2p::MessagePtr;
using protos::QovarMessage;

void EnsureRegistered() {
  // The initialiser of a function-local static runs once, even with concurrent callers, so
  // repeated calls register the factory a single time.
  static const bool done = [] {
    network::Register(network::kModuleP2PV2, [] { return std::make_unique<P2PServerV2>(); });
    return true;
  }();
  (void)done;
}

// The DHT's requests over host streams: one stream per request.
class P2PServerV2::KadLink : public kad::Transport {
 public:
  explicit KadLink(host::Host* h) : host_(h) {}
  // Opening the stream, writing and reading share the caller's one deadline, so the steps together
  // can't take longer than a single step may. After a failed write or read the stream is reset,
  // and it is closed normally only once a whole reply frame has arrived.
  Result<kad::Message> Request(const std::string& peer, const kad::Message& req,
                               kad::Clock::time_point deadline) override {
    QC_ASSIGN_OR_RETURN(host::PeerID id, host::PeerID::FromBytes(peer));
    QC_ASSIGN_OR_RETURN(std::shared_ptr<host::Stream> s,
                        host_->NewStream(id, {kad::kProtocolID}, deadline));
    s->SetReadDeadline(deadline);
    s->SetWriteDeadline(deadline);
    if (Status st = host::WriteVarintFrame(*s, req.SerializeAsString()); !st.ok()) {
      s->Reset();
      return st;
    }
    Result<std::string> frame = host::ReadVarintFrame(*s, kMaxKadMessage);
    if (!frame.ok()) {
      s->Reset();
      return frame.status();
    }
    s->Close();
    kad::Message reply;
    if (!reply.ParseFromString(*frame)) return Status::Error(kad::kErrBadMessage, "undecodable");
    return reply;
  }
  std::vector<std::string> PeerAddrs(const std::string& peer) override {
    std::vector<std::string> out;
    auto id = host::PeerID::FromBytes(peer);
    if (!id.ok()) return out;
    for (const auto& a : host_->Peerstore().Addrs(*id)) out.push_back(a.bytes());
    return out;
  }
  void AddPeerAddrs(const std::string& peer, const std::vector<std::string>& addrs) override {
    auto id = host::PeerID::FromBytes(peer);
    if (!id.ok()) return;
    std::vector<host::Multiaddr> mas;
    for (const auto& b : addrs) {
      auto ma = host::Multiaddr::FromBytes(b);
      // Only what can be dialled: a peer's relay or websocket addresses are not.
      if (ma.ok() && ma->Decapsulated().Tcp().ok()) mas.push_back(ma->Decapsulated());
      // Counts the usable addresses, not the ones looked at: of ten addresses with three that
      // can't be dialled, seven are stored, and of twenty good ones the first eight.
      if (mas.size() >= 8) break;
    }
    if (!mas.empty()) host_->Peerstore().AddAddrs(*id, mas);
  }

 private:
  host::Host* host_;
};

namespace {

logvane::ValueList ListOf(const std::vector<host::PeerID>& v) {
  logvane::ValueList out;
  out.reserve(v.size());
  for (const auto& p : v) out.emplace_back(p.ToBase58());
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives a position in [0, below), or 0 when below is 0, which avoids a modulo by zero. The
// generator is shared between threads and changes with each draw, hence the lock.
size_t Draw(size_t below) {
  static utils::Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  utils::MutexLock l(&mu);
  return below == 0 ? 0 : static_cast<size_t>(rng() % below);
}

}  // namespace

// A peer_workers of 0 still gives the pool one worker.
P2PServerV2::P2PServerV2(ServerOptions opts)
    : opts_(std::move(opts)),
      peer_tasks_("p2pv2-peer", std::max<size_t>(opts_.peer_workers, 1), 0) {}

// Stop returns at once when it has already run, so a server that was stopped explicitly can still
// be destroyed.
P2PServerV2::~P2PServerV2() { Stop(); }

// In TLS mode the identity comes from a PEM key pair and the security list starts out empty;
// otherwise it comes from the net key directory and secio is the first entry. Transports from
// extra_security are appended in both modes, and they get the identity chosen here, so this has to
// be loaded before them.
Result<host::HostOptions> P2PServerV2::GenHostOption() {
  host::HostOptions o;
  QC_ASSIGN_OR_RETURN(host::Multiaddr listen, host::Multiaddr::Parse(config_.address));
  o.listen.push_back(listen);
  if (config_.is_tls) {
    // The TLS transport itself is made with the host (Init), whose creation its failure fails.
    QC_ASSIGN_OR_RETURN(p2p::PrivKey pem, p2p::GetPemKeyPairFromPath(config_.key_path));
    QC_ASSIGN_OR_RETURN(o.identity, host::PrivateKey::FromRecord(pem));
  } else {
    QC_ASSIGN_OR_RETURN(o.identity, host::PrivateKey::FromNetKeyDir(config_.key_path));
    o.security.push_back(host::NewSecio(o.identity));
  }
  if (opts_.extra_security) {
    for (auto& t : opts_.extra_security(o.identity)) o.security.push_back(std::move(t));
  }
  o.muxers = opts_.muxers;
  // A time-out of zero or below falls back to 30 seconds, and the one value serves dialling, the
  // handshake and negotiation alike.
  auto timeout = std::chrono::seconds(config_.timeout > 0 ? config_.timeout : 30);
  o.dial_timeout = timeout;
  o.handshake_timeout = timeout;
  o.negotiate_timeout = timeout;
  // The larger value is taken before the cast, so a negative limit can't wrap to a huge size_t: -1
  // and 8 both become 16, while 100 stays 100.
  o.max_streams_per_conn = static_cast<size_t>(std::max<int32_t>(config_.max_stream_limits, 16));
  return o;
}

// Has to succeed before Start or a send, which use host_, dht_ and stream_pool_ without checking
// them. A failure part of the way leaves the members set so far in place; Stop copes with that, as
// it tests host_ and log_ first.
Status P2PServerV2::Init(std::shared_ptr<network::NetCtx> ctx) {
  if (ctx == nullptr) return Status::Error("p2pv2: no network context");
  ctx_ = ctx;
  log_ = ctx->GetLog();
  config_ = ctx->P2PConf();

  auto opts = GenHostOption();
  if (!opts.ok()) {
    log_->Error("genHostOption error", "error", opts.status().message());
    return Status::Error(kErrGenerateOpts, opts.status().message());
  }
  // Begins as an error and is overwritten on both branches below, so a TLS failure and a host
  // failure leave through the same check, and both are reported as kErrCreateHost with their own
  // message.
  Result<std::unique_ptr<host::Host>> h = kErrCreateHost;
  Result<std::shared_ptr<host::SecureTransport>> tls_security =
      config_.is_tls
          ? tls::NewTlsSecurity(config_.key_path, config_.service_name, opts->identity, log_)
          : Result<std::shared_ptr<host::SecureTransport>>(
                std::shared_ptr<host::SecureTransport>());
  if (tls_security.ok()) {
    // TLS goes ahead of the transports already listed. Without TLS the result is OK but holds a
    // null pointer, and the list stays as GenHostOption built it.
    if (*tls_security) opts->security.insert(opts->security.begin(), *tls_security);
    h = host::NewHost(*std::move(opts));
  } else {
    h = tls_security.status();
  }
  if (!h.ok()) {
    log_->Error("Create p2p host error", "error", h.status().message());
    return Status::Error(kErrCreateHost, h.status().message());
  }
  host_ = *std::move(h);
  id_ = host_->ID();
  id_b58_ = id_.ToBase58();
  log_->Trace("Host", "address", GetMultiAddr(id_, host_->Addrs()), "config", config_.address);

  kad_link_ = std::make_unique<KadLink>(host_.get());
  kad::DhtOptions dopts;
  dopts.timeout = std::chrono::seconds(config_.timeout > 0 ? config_.timeout : 30);
  dopts.refresh_period = opts_.dht_refresh;
  dopts.workers = opts_.dht_workers;
  // The DHT gets a raw pointer to kad_link_, which itself borrows host_, so both have to outlive
  // dht_.
  dht_ = std::make_unique<kad::Dht>(id_.bytes(), kad_link_.get(), dopts);
  // Set only after dht_ exists, because HandleKadStream uses it unchecked and a peer may open a
  // stream as soon as the handler is in place.
  host_->SetStreamHandler(kad::kProtocolID,
                          [this](std::shared_ptr<host::Stream> s) { HandleKadStream(s); });
  host::Notifiee n;
  n.connected = [this](const host::PeerID& peer, const host::Multiaddr&, bool) {
    if (dht_) dht_->AddCandidate(peer.bytes());
  };
  notify_handle_ = host_->Notify(std::move(n));
  if (!config_.is_hidden) dht_->RefreshNoWait();

  std::string key_dir = ctx->EnvCfg().GenDataAbsPath(ctx->EnvCfg().key_dir);
  Result<std::string> account = qaddress::LoadAddress(key_dir);
  if (!account.ok()) {
    log_->Error("load account error", "path", key_dir);
    return kErrLoadAccount;
  }
  account_ = *account;
  dispatcher_ = p2p::NewDispatcher(ctx);
  PoolHooks hooks;
  hooks.open = [this](const host::PeerID& peer, host::Deadline d) {
    return host_->NewStream(peer, {kProtocolID}, d);
  };
  hooks.remove_peer = [this](const host::PeerID& peer) {
    // Stop resets dht_ but leaves the pool in place, so this hook may be called when there is no
    // table any more.
    if (dht_) dht_->table().RemovePeer(peer.bytes());
  };
  hooks.start_receiver = [](std::shared_ptr<Stream> s) { s->StartRecv(); };
  stream_pool_ = std::make_unique<StreamPool>(this, std::move(hooks), config_, log_);

  static_nodes_.clear();
  for (const auto& [chain, addrs] : config_.static_nodes) {
    // The entry is created even if none of the chain's addresses turns out usable. Bad addresses
    // are logged and skipped, and SelectPeers treats an empty list like a chain without static
    // nodes.
    auto& ids = static_nodes_[chain];
    for (const auto& a : addrs) {
      auto raw = p2p::GetPeerIDByAddress(a);
      auto id = raw.ok() ? host::PeerID::FromBytes(*raw) : Result<host::PeerID>(raw.status());
      if (!id.ok()) {
        log_->Warn("static node addr error", "peerAddr", a);
        continue;
      }
      ids.push_back(*id);
    }
  }
  max_broadcast_peers_ = config_.max_broadcast_peers;
  // Comes last because it may block for several rounds of dialling and offers each connected peer
  // to dht_.
  if (Status st = Connect(); !st.ok()) {
    log_->Error("connect all boot and static peer error");
    return kErrConnect;
  }
  return Status::OK();
}

// Fails only if boot nodes are configured and not one address connected. A static node that
// answers is enough even when the boot nodes are all down, and a node without boot nodes starts
// with no connection at all.
Status P2PServerV2::Connect() {
  std::vector<std::string> addrs = config_.boot_nodes;
  for (const auto& [chain, list] : config_.static_nodes) {
    addrs.insert(addrs.end(), list.begin(), list.end());
  }
  int n = ConnectPeerByAddress(addrs);
  if (n == 0 && !config_.boot_nodes.empty()) return kErrConnectBootStrap;
  return Status::OK();
}

// Returns true after the full wait and false once Stop has been called. The loop tests both
// conditions again after each wake-up, since a condition variable may wake early.
bool P2PServerV2::SleepUnlessStopped(std::chrono::milliseconds d) {
  utils::MutexLock l(&stop_mu_);
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopped_ && std::chrono::steady_clock::now() < until) stop_cv_.WaitUntil(until);
  return !stopped_;
}

// Blocks until a pass over the addresses connects at least one peer, and returns that pass's
// count. Up to ten passes are made, with a wait after each failed one that Stop can cut short. If
// two peers both fail in pass 0 and one answers in pass 1, the result is 1 and the other isn't
// tried again. Addresses without a peer id are dropped first; if none is left, 0 comes back
// without any waiting.
int P2PServerV2::ConnectPeerByAddress(const std::vector<std::string>& addresses) {
  std::vector<host::AddrInfo> infos;
  for (const auto& a : addresses) {
    auto ma = host::Multiaddr::Parse(a);
    if (!ma.ok() || !ma->PeerID()) {
      log_->Error("p2p: parse peer address error", "peerAddr", a, "error",
                  ma.ok() ? std::string("no /p2p/ part") : ma.status().message());
      continue;
    }
    auto info = host::AddrInfoFromP2pAddr(*ma);
    if (!info.ok()) {
      log_->Error("p2p: get peer node info error", "peerAddr", a, "error", info.status().message());
      continue;
    }
    infos.push_back(*std::move(info));
  }
  if (infos.empty()) return 0;
  auto timeout = std::chrono::seconds(config_.timeout > 0 ? config_.timeout : 30);
  for (int pass = 0; pass < 10; ++pass) {
    int ok = 0;
    for (const auto& info : infos) {
      Status st = host_->Connect(info, host::DeadlineAfter(timeout));
      if (!st.ok()) {
        log_->Error("p2p: connection with peer node error", "error", st.message());
        continue;
      }
      log_->Info("p2p: connection established", "addrInfo", GetMultiAddr(info.id, info.addrs));
      dht_->AddCandidate(info.id.bytes());
      ++ok;
    }
    if (ok > 0) return ok;
    if (!SleepUnlessStopped(opts_.connect_retry_wait)) return 0;
  }
  return 0;
}

// Describes a peer by its first address alone, with `id` as the peer part. Without addresses only
// "/p2p/" and the base58 id remain, which names the peer but gives no place to dial.
std::string P2PServerV2::GetMultiAddr(const host::PeerID& id,
                                      const std::vector<host::Multiaddr>& addrs) {
  if (addrs.empty()) return "/p2p/" + id.ToBase58();
  return addrs.front().Decapsulated().WithPeerID(id.bytes()).ToString();
}

void P2PServerV2::HandleKadStream(const std::shared_ptr<host::Stream>& s) {
  // The DHT is told the stream's remote peer as the sender, not an id that the request itself
  // might carry.
  const std::string sender = s->RemotePeer().bytes();
  auto timeout = std::chrono::seconds(config_.timeout > 0 ? config_.timeout : 30);
  for (;;) {
    // An idle DHT stream is closed after one time-out.
    s->SetReadDeadline(host::DeadlineAfter(timeout));
    Result<std::string> frame = host::ReadVarintFrame(*s, kMaxKadMessage);
    // A time-out, the peer's end of the stream and a broken frame all end the loop here with a
    // plain close, whereas an undecodable or refused request resets the stream.
    if (!frame.ok()) break;
    kad::Message req;
    if (!req.ParseFromString(*frame)) {
      s->Reset();
      return;
    }
    auto reply = dht_->HandleRequest(sender, req);
    if (!reply.ok()) {
      log_->Debug("dht request refused", "peer", s->RemotePeer().ToBase58(), "error",
                  reply.status().message());
      s->Reset();
      return;
    }
    // A request may succeed without having a reply; nothing is written then, and the loop waits
    // for the next frame on the same stream.
    if (!reply->has_value()) continue;
    s->SetWriteDeadline(host::DeadlineAfter(timeout));
    if (!host::WriteVarintFrame(*s, (*reply)->SerializeAsString()).ok()) {
      s->Reset();
      return;
    }
  }
  s->Close();
}

std::shared_ptr<p2p::Subscriber> P2PServerV2::NewSubscriber(
    p2p::MessageType type, p2p::SubscriberValue value,
    const std::vector<p2p::SubscriberOption>& opts) {
  return p2p::NewSubscriber(ctx_, type, std::move(value), opts);
}

Status P2PServerV2::Register(const std::shared_ptr<p2p::Subscriber>& sub) {
  return dispatcher_->Register(sub);
}

Status P2PServerV2::UnRegister(const std::shared_ptr<p2p::Subscriber>& sub) {
  return dispatcher_->UnRegister(sub);
}

Status P2PServerV2::Start() {
  logvane::ValueList addrs;
  for (const auto& a : host_->Addrs()) addrs.emplace_back(a.ToString());
  log_->Trace("StartP2PServer", "address", addrs);
  // Set here and not in Init, so message streams are taken only once the pool and the dispatcher
  // exist. The DHT's own protocol is already being served by then.
  host_->SetStreamHandler(kProtocolID, [this](std::shared_ptr<host::Stream> hs) {
    auto s = stream_pool_->NewStream(*ctx_, std::move(hs));
    if (!s.ok()) {
      log_->Warn("new stream error");
      return;
    }
    (*s)->StartRecv();  // on the host's read callbacks: this thread is free again
  });
  // The first attempt runs on the caller's thread. Its outcome is copied into the task, whose
  // mutable lambda carries it from round to round to choose the next wait.
  bool published = PublishRecords();
  table_logger_ = workpool::Thread("p2pv2-table", [this, published](std::stop_token st) mutable {
    for (;;) {
      {
        // Held for the wait alone: the block ends before PublishRecords, so Stop can take the lock
        // and set the flag while a DHT request is under way.
        utils::MutexLock l(&stop_mu_);
        // Until a peer holds this node's records (at start the table may not have filled
        // yet), they are offered again each second: else others would meet the records of a
        // node that held this account before, for a whole period.
        auto until = std::chrono::steady_clock::now() +
                     (published ? std::chrono::seconds(180) : std::chrono::seconds(1));
        while (!stopped_ && !st.stop_requested() && std::chrono::steady_clock::now() < until) {
          stop_cv_.WaitUntil(until);
        }
        if (stopped_ || st.stop_requested()) return;
      }
      // Still the outcome of the round before, so the table size is traced in the slow rounds and
      // not each second.
      if (published) {
        log_->Trace("RoutingTable", "id", id_b58_, "size",
                    static_cast<uint64_t>(dht_->table().Size()));
      }
      // The peers that held this node's records may have gone since: publish them again.
      if (dht_->table().Size() > 0) published = PublishRecords();
    }
  });
  return Status::OK();
}

// Stores two records: account to address, which GetPeerIdByAccount looks up, and id to account,
// which PeerInfo looks up. The second is tried even if the first fails. The result is true only if
// both counts are above zero, so 3 and 0 give false and the table task tries again after a second.
bool P2PServerV2::PublishRecords() {
  std::string addr = GetMultiAddr(id_, host_->Addrs());
  size_t by_account = 0, by_id = 0;
  if (Status st = dht_->PutValue(kad::AccountKey(account_), addr, &by_account); !st.ok()) {
    log_->Error("dht put account=>address value error", "error", st.message());
  }
  if (Status st = dht_->PutValue(kad::IdKey(id_b58_), account_, &by_id); !st.ok()) {
    log_->Error("dht put id=>account value error", "error", st.message());
  }
  return by_account > 0 && by_id > 0;
}

void P2PServerV2::Stop() {
  {
    utils::MutexLock l(&stop_mu_);
    if (stopped_) return;
    // Changed and signalled under the lock, so a waiter can't miss it between testing the flag and
    // going to sleep. The lock is released before the host is closed, as that may take a while. A
    // second caller has already returned above and doesn't wait for the first to finish.
    stopped_ = true;
    stop_cv_.SignalAll();
  }
  if (log_) log_->Info("StopP2PServer");
  // The host first: its handlers and read callbacks (which use the DHT and the pool) end with
  // it, the streams' receiving among them, and the DHT's requests, a republish of the table task's among them, fail at once from then on.
  if (host_) {
    if (notify_handle_ >= 0) host_->StopNotify(notify_handle_);
    host_->Close();
  }
  // Has to come before dht_.reset(), because the table task works on dht_.
  table_logger_ = workpool::Thread();
  dht_.reset();
}

void P2PServerV2::HandleMessage(const std::shared_ptr<Stream>& s, const MessagePtr& msg) {
  if (dispatcher_ == nullptr) {
    log_->Warn("dispatcher not ready, omit", "msg", msg->header().logid());
    return;
  }
  bool metric = ctx_->EnvCfg().metric_switch;
  auto start = std::chrono::steady_clock::now();
  // A failed dispatch is logged and goes no further: the message still counts as received below,
  // and its handling time is observed too.
  if (Status st = dispatcher_->Dispatch(msg, s.get()); !st.ok()) {
    log_->Warn("handle new message dispatch error", "log_id", msg->header().logid(), "type",
               protos::MessageTypeName(msg->header().type()), "from", msg->header().from(), "error",
               st.message());
  }
  if (metric) {
    std::string type = protos::MessageTypeName(msg->header().type());
    const std::string& bc = msg->header().bcname();
    metrics::NetworkMsgReceivedCounter().WithLabelValues({bc, type}).Increment();
    metrics::NetworkMsgReceivedBytesCounter()
        .WithLabelValues({bc, type})
        .Increment(static_cast<double>(msg->ByteSizeLong()));
    metrics::NetworkServerHandlingHistogram()
        .WithLabelValues({bc, type})
        .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  }
}

void P2PServerV2::StreamEnded(const std::shared_ptr<Stream>& s) {
  if (stream_pool_) stream_pool_->DelStream(s);
}

// Makes one DHT lookup after another for the peers in the routing table, so it can take long when
// the table is large. A failed lookup leaves that peer's account empty instead of leaving out the
// peer. After Stop, when dht_ is gone, only this node's own fields are filled.
protos::PeerInfo P2PServerV2::PeerInfo() {
  protos::PeerInfo info;
  info.set_id(id_b58_);
  info.set_address(GetMultiAddr(id_, host_->Addrs()));
  info.set_account(account_);
  if (!dht_) return info;
  for (const auto& raw : dht_->table().ListPeers()) {
    auto id = host::PeerID::FromBytes(raw);
    if (!id.ok()) continue;
    std::string b58 = id->ToBase58();
    auto account = dht_->GetValue(kad::IdKey(b58));
    if (!account.ok()) log_->Warn("get account error", "peerID", b58);
    protos::PeerInfo* p = info.add_peer();
    p->set_id(b58);
    p->set_address(GetMultiAddr(*id, host_->Peerstore().Addrs(*id)));
    p->set_account(account.ok() ? *account : "");
  }
  return info;
}

// Asks the cache first, then the DHT, whose value is an address that ends up as a peer id. Only an
// id that parsed is cached, so a failed lookup is made afresh next time. A cached binding is used
// without asking the DHT until it is evicted or Exchange drops it after a failure.
Result<host::PeerID> P2PServerV2::GetPeerIdByAccount(const std::string& account) {
  if (auto hit = accounts_.Get(account)) return host::PeerID::FromBytes(*hit);
  auto value = dht_->GetValue(kad::AccountKey(account));
  if (!value.ok()) {
    return Status::Coded(kErrDhtGetPeerID, "dht get peer id error: " + value.status().message());
  }
  auto raw = p2p::GetPeerIDByAddress(*value);
  auto id = raw.ok() ? host::PeerID::FromBytes(*raw) : Result<host::PeerID>(raw.status());
  if (!id.ok()) {
    return Status::Coded(kErrAddress,
                         "address error: " + id.status().message() + ", address=" + *value);
  }
  accounts_.Put(account, id->bytes());
  return *id;
}

// A chain with static nodes uses exactly those, and the strategies, addresses, accounts and ids in
// the options are then ignored. Otherwise the four sources are joined in that order without
// duplicates, and entries that can't be resolved are logged and skipped. A white list narrows
// either result, possibly to nothing.
std::vector<host::PeerID> P2PServerV2::SelectPeers(const QovarMessage& msg,
                                                   const p2p::Option& opt) {
  std::vector<p2p::FilterStrategy> strategies = opt.filters;
  // The default comes in only if the caller named no receiver in any way: with one account and no
  // filter, just that account's peer is chosen.
  if (strategies.empty() && opt.addresses.empty() && opt.peer_ids.empty() && opt.accounts.empty()) {
    strategies.push_back(p2p::kDefaultStrategy);
  }
  std::vector<host::PeerID> out;
  auto st = static_nodes_.find(Lower(msg.header().bcname()));
  if (st != static_nodes_.end() && !st->second.empty()) {
    out = st->second;
  } else {
    std::set<std::string> seen;
    auto add = [&](const std::string& raw) {
      // insert reports false for an id already seen, so a peer named both by a strategy and by its
      // account gets the message once.
      if (!seen.insert(raw).second) return;
      auto id = host::PeerID::FromBytes(raw);
      if (id.ok()) out.push_back(*id);
    };
    for (const auto& name : strategies) {
      if (name == p2p::kNearestBucketStrategy) {
        // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge
        // count.
        size_t n = max_broadcast_peers_ > 0 ? static_cast<size_t>(max_broadcast_peers_) : 0;
        for (const auto& p : dht_->table().NearestPeers(dht_->table().local_key(), n)) add(p);
      } else if (name == p2p::kBucketsWithFactorStrategy) {
        // The positions drawn below refer to this copy, so they still fit if the live table
        // changes in between.
        auto all = dht_->table().ListPeers();
        for (size_t i : p2p::BucketsWithFactorPositions(all.size(), opt.factor, Draw)) add(all[i]);
      } else {
        // Any name other than the two above selects the whole table.
        for (const auto& p : dht_->table().ListPeers()) add(p);
      }
    }
    if (!opt.addresses.empty()) {
      // The task captures its own copy because it may run after this call has returned. Connecting
      // can take several passes with waits, so the send doesn't wait for it, and the peers are
      // added below whether or not they are connected yet.
      auto addrs = opt.addresses;
      (void)peer_tasks_.TrySubmit([this, addrs] { (void)ConnectPeerByAddress(addrs); });
      for (const auto& a : opt.addresses) {
        auto raw = p2p::GetPeerIDByAddress(a);
        if (!raw.ok()) {
          log_->Warn("p2p: getFilter parse peer address failed", "paddr", a, "error",
                     raw.status().message());
          continue;
        }
        add(*raw);
      }
    }
    for (const auto& account : opt.accounts) {
      auto id = GetPeerIdByAccount(account);
      if (!id.ok()) {
        log_->Warn("p2p: getFilter get peer id by account failed", "account", account, "error",
                   id.status().message());
        continue;
      }
      add(id->bytes());
    }
    for (const auto& text : opt.peer_ids) {
      auto id = host::PeerID::FromBase58(text);
      if (!id.ok()) {
        log_->Warn("p2p: getFilter parse peer ID failed", "pid", text, "error",
                   id.status().message());
        continue;
      }
      add(id->bytes());
    }
  }
  if (!opt.white_list.empty()) {
    std::vector<host::PeerID> kept;
    for (auto& p : out) {
      // The white list is keyed by base58 text, not by the raw id used for `seen`.
      if (opt.white_list.count(p.ToBase58())) kept.push_back(std::move(p));
    }
    out.swap(kept);
  }
  return out;
}

// Returns the caller's own message if it already names this node as the sender, else a stamped
// copy, since other holders may share the original. Callers do this once per send, so the peers
// share one copy.
MessagePtr P2PServerV2::Outgoing(const MessagePtr& msg) const {
  if (msg->header().from() == id_b58_) return msg;
  auto out = std::make_shared<QovarMessage>(*msg);
  out->mutable_header()->set_from(id_b58_);
  return out;
}

// Handles one peer and reports no error to its caller: failures are logged, and null means either
// that no reply was asked for or that none came. Failing to get a stream or to send also drops the
// peer's account bindings.
MessagePtr P2PServerV2::Exchange(const qcontext::QContext& call, const host::PeerID& peer,
                                 const MessagePtr& msg, bool with_reply) {
  // Several exchanges of one call run at the same time, so each marks its steps on a timer of its
  // own instead of the one in `call`.
  qcontext::BaseCtx own(nullptr, call.GetLog(), std::make_shared<timer::QTimer>());
  const auto& h = msg->header();
  std::string type = protos::MessageTypeName(h.type());
  MessagePtr reply;
  auto s = stream_pool_->Get(own, peer);
  own.GetTimer()->Mark("connect");
  if (!s.ok()) {
    call.GetLog()->Warn("p2p: get stream error", "log_id", h.logid(), "msgType", type, "error",
                        s.status().message());
    accounts_.DropPeer(peer.bytes());
  } else if (!with_reply) {
    if (Status st = (*s)->SendMessage(own, msg); !st.ok()) {
      call.GetLog()->Error("SendMessage error", "log_id", h.logid(), "msgType", type, "error",
                           st.message());
      accounts_.DropPeer(peer.bytes());
    }
  } else {
    auto r = (*s)->SendMessageWithResponse(own, msg);
    if (!r.ok()) {
      call.GetLog()->Warn("p2p: SendMessageWithResponse error", "log_id", h.logid(), "msgType",
                          type, "error", r.status().message());
      if (!r.status().Is(kErrNoneMessageType)) accounts_.DropPeer(peer.bytes());
    } else {
      reply = *std::move(r);
    }
  }
  // A stream the pool retired meanwhile (evicted, replaced, or never kept at capacity 0) is
  // reset now that this exchange is done.
  if (s.ok()) (*s)->Release();
  call.GetLog()->Debug(with_reply ? "SendMessageWithResponse" : "SendMessage", "log_id", h.logid(),
                       "bcname", h.bcname(), "msgType", type, "checksum",
                       static_cast<uint64_t>(h.datachecksum()), "peer", peer.ToBase58(), "timer",
                       own.GetTimer()->Print());
  return reply;
}

// Each way out of the two send methods passes here once, so a send without peers or replies is
// counted too. Figures are per message, not per peer: 200 bytes sent to five peers add 1 to the
// counter and 200 to the bytes.
void P2PServerV2::RecordSend(const qcontext::QContext& ctx, const QovarMessage& msg,
                             bool with_reply, std::chrono::steady_clock::time_point start) {
  const auto& h = msg.header();
  size_t size = msg.ByteSizeLong();
  std::string type = protos::MessageTypeName(h.type());
  if (ctx_->EnvCfg().metric_switch) {
    metrics::NetworkMsgSendCounter().WithLabelValues({h.bcname(), type}).Increment();
    metrics::NetworkMsgSendBytesCounter()
        .WithLabelValues({h.bcname(), type})
        .Increment(static_cast<double>(size));
    metrics::NetworkClientHandlingHistogram()
        .WithLabelValues({h.bcname(), type})
        .Observe(metrics::Seconds(std::chrono::steady_clock::now() - start));
  }
  std::string timer = ctx.GetTimer() ? ctx.GetTimer()->Print() : "";
  if (with_reply) {
    ctx.GetLog()->Trace("SendMessageWithResponse", "log_id", h.logid(), "bcname", h.bcname(),
                        "msgType", type, "checksum", static_cast<uint64_t>(h.datachecksum()),
                        "timer", timer);
  } else {
    ctx.GetLog()->Trace("SendMessage", "log_id", h.logid(), "bcname", h.bcname(), "msgType", type,
                        "msgSize", static_cast<uint64_t>(size), "checksum",
                        static_cast<uint64_t>(h.datachecksum()), "timer", timer);
  }
}

// Makes no lookup and no connection, so true means there is someone to try, not that a send will
// succeed. False covers default options only: a send that names addresses or accounts may still
// find receivers.
bool P2PServerV2::MayReachPeers(std::string_view bcname) {
  // The default options' peers (SelectPeers): the chain's static nodes, else the table's.
  auto st = static_nodes_.find(Lower(std::string(bcname)));
  if (st != static_nodes_.end() && !st->second.empty()) return true;
  return dht_ != nullptr && dht_->table().Size() > 0;
}

// OK means that the chosen peers have been tried, not that one of them got the message, since
// Exchange keeps single failures to the log. An empty choice of peers is the only error returned
// here.
Status P2PServerV2::SendMessage(const qcontext::QContext& ctx, const MessagePtr& msg,
                                const std::vector<p2p::OptionFunc>& opts) {
  auto start = std::chrono::steady_clock::now();
  qcontext::BaseCtx call(nullptr, ctx.GetLog(), std::make_shared<timer::QTimer>());
  const auto& h = msg->header();
  p2p::Option opt = p2p::Apply(opts);
  std::vector<host::PeerID> peers = SelectPeers(*msg, opt);
  call.GetTimer()->Mark("filter");
  if (peers.empty()) {
    // A node without peers (a chain of one) has no one to send to: not worth a warning for
    // every transaction it relays.
    ctx.GetLog()->Debug("SendMessage peerID empty", "log_id", h.logid(), "msgType",
                        protos::MessageTypeName(h.type()), "checksum",
                        static_cast<uint64_t>(h.datachecksum()));
    RecordSend(call, *msg, false, start);
    return kErrEmptyPeer;
  }
  ctx.GetLog()->SetInfoField("peerCount", static_cast<uint64_t>(peers.size()));
  MessagePtr out = Outgoing(msg);
  // The lambda borrows call, peers and out from this frame, so the exchanges have to be over
  // before the function returns.
  workpool::RunEach(peer_tasks_, peers.size(),
                    [&](size_t i) { (void)Exchange(call, peers[i], out, false); });
  call.GetTimer()->Mark("send");
  RecordSend(call, *msg, false, start);
  return Status::OK();
}

Result<std::vector<MessagePtr>> P2PServerV2::SendMessageWithResponse(
    const qcontext::QContext& ctx, const MessagePtr& msg,
    const std::vector<p2p::OptionFunc>& opts) {
  auto start = std::chrono::steady_clock::now();
  qcontext::BaseCtx call(nullptr, ctx.GetLog(), std::make_shared<timer::QTimer>());
  const auto& h = msg->header();
  std::string type = protos::MessageTypeName(h.type());
  p2p::Option opt = p2p::Apply(opts);
  std::vector<host::PeerID> peers = SelectPeers(*msg, opt);
  call.GetTimer()->Mark("filter");
  if (peers.empty()) {
    ctx.GetLog()->Warn("SendMessageWithResponse peerID empty", "log_id", h.logid(), "msgType", type,
                       "checksum", static_cast<uint64_t>(h.datachecksum()));
    RecordSend(call, *msg, true, start);
    return kErrEmptyPeer;
  }
  ctx.GetLog()->SetInfoField("peerCount", static_cast<uint64_t>(peers.size()));
  ctx.GetLog()->Debug("sendMessageWithResponse peers", "peers", ListOf(peers));
  MessagePtr out = Outgoing(msg);
  utils::Mutex mu;
  // Filled in the order in which replies arrive, not in the order of peers, and failed peers leave
  // no gap: five peers with two failures give three entries.
  std::vector<MessagePtr> replies;
  replies.reserve(peers.size());
  workpool::RunEach(peer_tasks_, peers.size(), [&](size_t i) {
    MessagePtr r = Exchange(call, peers[i], out, true);
    if (r == nullptr) return;
    // Taken only after the exchange is done, so peers are waited for side by side and just the
    // push_back is serialised.
    utils::MutexLock l(&mu);
    replies.push_back(std::move(r));
  });
  call.GetTimer()->Mark("send");
  if (replies.empty()) {
    ctx.GetLog()->Warn("p2p: no response", "log_id", h.logid(), "msgType", type);
    RecordSend(call, *msg, true, start);
    return kErrNoResponse;
  }
  // Gets the number of peers asked besides the replies, so a percentage can be measured against
  // all of them: with three replies from five peers, 5 is passed.
  auto kept = p2p::CollectReplies(replies, peers.size(), opt.percent);
  call.GetTimer()->Mark("recv");
  RecordSend(call, *msg, true, start);
  return kept;
}

}  // namespace qchain::p2pv2
