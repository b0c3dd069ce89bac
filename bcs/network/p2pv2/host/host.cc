/*
 * Runs a libp2p host that turns raw TCP connections into authenticated, multiplexed ones and
 * serves named protocols on their streams. Accepted sockets and Connect both lead to Upgrade,
 * which agrees on security and a muxer, enters the connection in conns_, starts its reader and
 * queues Identify. Streams opened by a peer reach OnInbound, which negotiates a protocol and calls
 * its handler on the task pool; NewStream works the other way and dials first when needed. What is
 * learned of peers goes into the PeerStore, which has its own lock. Close stops accepting, then
 * closes connections, then stops the pools and the reactor.
 */
#include "bcs/network/p2pv2/host/host.h"

#include <algorithm>
#include <atomic>

#include "bcs/network/p2pv2/host/internal/multistream.h"
#include "bcs/network/p2pv2/host/internal/muxer.h"
#include "bcs/network/p2pv2/host/internal/pb.h"
#include "bcs/network/p2pv2/host/internal/reactor.h"
#include "lib/workpool/workpool.h"

namespace qchain::p2pv2::host {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr char kPingProtocol[] = "/ipfs/ping/1.0.0";

// Splits an address into the peer id and the transport part before it. An address that is only
// /p2p/ gives an empty addrs, which is no error: Connect then relies on what the peer store holds.
Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr) {
  std::optional<std::string> raw = addr.PeerID();
  if (!raw) return Status::Error(kErrMultiaddr, "no /p2p/ part: " + addr.ToString());
  QC_ASSIGN_OR_RETURN(PeerID id, PeerID::FromBytes(*raw));
  AddrInfo info{id, {}};
  Multiaddr transport = addr.Decapsulated();
  if (!transport.empty()) info.addrs.push_back(transport);
  return info;
}

// ---- PeerStore ----

void PeerStore::AddAddrs(const PeerID& id, const std::vector<Multiaddr>& addrs) {
  utils::MutexLock l(&mu_);
  // The lookup creates the entry, so a peer becomes known to Peers() even when `addrs` is empty.
  auto& have = peers_[id].addrs;
  for (const auto& a : addrs) {
    // Stored without the /p2p/ part, so one address given with and without it counts once. A
    // duplicate keeps its old place, and the trim below drops from the front: 60 held plus 10 new
    // make 70, and the 6 oldest go.
    Multiaddr t = a.Decapsulated();
    if (!t.empty() && std::find(have.begin(), have.end(), t) == have.end()) have.push_back(t);
  }
  // A peer announcing without end cannot grow the store without bound.
  if (have.size() > 64) have.erase(have.begin(), have.end() - 64);
}

void PeerStore::SetAddrs(const PeerID& id, const std::vector<Multiaddr>& addrs) {
  {
    utils::MutexLock l(&mu_);
    peers_[id].addrs.clear();
  }
  // AddAddrs takes mu_ itself, so the block above has to release it first.
  AddAddrs(id, addrs);
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerID& id) const {
  utils::MutexLock l(&mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? std::vector<Multiaddr>{} : it->second.addrs;
}

void PeerStore::AddPubKey(const PeerID& id, const PublicKey& key) {
  // A key that does not hash to the id is dropped silently, so callers may pass keys a peer merely
  // claims.
  if (!id.MatchesPublicKey(key)) return;
  utils::MutexLock l(&mu_);
  peers_[id].key = key;
}

std::optional<PublicKey> PeerStore::PubKey(const PeerID& id) const {
  {
    utils::MutexLock l(&mu_);
    auto it = peers_.find(id);
    if (it != peers_.end() && it->second.key) return it->second.key;
  }
  // Some ids embed the public key itself, so a key can be found for a peer that was never stored.
  Result<PublicKey> k = id.ExtractPublicKey();
  if (k.ok()) return *k;
  return std::nullopt;
}

void PeerStore::SetProtocols(const PeerID& id, std::vector<std::string> protocols) {
  if (protocols.size() > 256) protocols.resize(256);
  utils::MutexLock l(&mu_);
  peers_[id].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::Protocols(const PeerID& id) const {
  utils::MutexLock l(&mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

std::string PeerStore::AgentVersion(const PeerID& id) const {
  utils::MutexLock l(&mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? std::string() : it->second.agent;
}

void PeerStore::SetAgentVersion(const PeerID& id, std::string agent) {
  utils::MutexLock l(&mu_);
  peers_[id].agent = std::move(agent);
}

std::vector<PeerID> PeerStore::Peers() const {
  utils::MutexLock l(&mu_);
  std::vector<PeerID> out;
  out.reserve(peers_.size());
  for (const auto& [id, e] : peers_) out.push_back(id);
  return out;
}

void PeerStore::RemovePeer(const PeerID& id) {
  utils::MutexLock l(&mu_);
  peers_.erase(id);
}

namespace {

// The fields are filled before the connection enters conns_ and do not change afterwards, so they
// are read without mu_.
struct Connection {
  std::shared_ptr<mux::MuxedConn> mux;
  PeerID peer;
  Multiaddr remote;
  bool inbound;
};

// The host's pools: shared with its connections, whose streams may outlive the host (a stream
// callback asked for then is refused).
struct Workers {
  // Two pools, so that tasks blocked in a handshake or a handler cannot use up the threads that
  // read callbacks need.
  Workers(const HostOptions& o)
      : tasks("p2p-task", o.task_threads, 0), streams("p2p-stream", o.stream_threads, 0) {}
  workpool::Pool tasks;    // upgrades, identify, inbound negotiations and their handlers
  workpool::Pool streams;  // read callbacks
};

// Bounds the accepted connections whose upgrade is queued or running, over all listeners together.
constexpr size_t kMaxPendingUpgrades = 256;
constexpr size_t kMaxIdentify = 64 << 10;

// Handlers and notifiees are copied out under mu_ and called after it is released, so they may
// call back into the host. Keep it that way when adding callbacks.
class HostImpl final : public Host {
 public:
  explicit HostImpl(HostOptions opts)
      : opts_(std::move(opts)), id_(PeerID::FromPublicKey(opts_.identity->Public())) {
    // Empty lists mean the defaults. They are settled here because later code reads opts_ from
    // many threads without a lock.
    if (opts_.security.empty()) opts_.security.push_back(NewSecio(opts_.identity));
    if (opts_.muxers.empty()) opts_.muxers = {mux::kYamux, mux::kMplex};
    limits_.max_streams = opts_.max_streams_per_conn;
    limits_.stream_buffer = opts_.stream_buffer_bytes;
    limits_.conn_buffer = opts_.conn_buffer_bytes;
    limits_.max_frame = opts_.max_frame_bytes;
    // Set before a caller can reach SetStreamHandler, so a handler registered under either name
    // replaces the built-in one.
    handlers_[kIdentifyProtocol] = [this](std::shared_ptr<Stream> s) { ServeIdentify(*s); };
    handlers_[kPingProtocol] = [](std::shared_ptr<Stream> s) { ServePing(*s); };
    workers_ = std::make_shared<Workers>(opts_);
    reactor_ = std::make_shared<Reactor>("p2p-io", opts_.reader_threads);
  }
  ~HostImpl() override { Close(); }

  Status Listen() {
    for (const auto& a : opts_.listen) {
      // Every address is bound before the first accept thread starts. A failed bind therefore
      // returns with no thread running, and listen_addrs_ is complete before other threads read it
      // without a lock.
      QC_ASSIGN_OR_RETURN(std::unique_ptr<TcpListener> l, TcpListener::Listen(a));
      listen_addrs_.push_back(l->LocalAddr());
      listeners_.push_back(std::move(l));
    }
    for (auto& l : listeners_) {
      TcpListener* lp = l.get();
      accepters_.emplace_back("p2p-accept", [this, lp] { AcceptLoop(lp); });
    }
    return Status::OK();
  }

  const PeerID& ID() const override { return id_; }
  std::vector<Multiaddr> Addrs() const override { return listen_addrs_; }
  PeerStore& Peerstore() override { return store_; }

  void SetStreamHandler(const std::string& protocol, StreamHandler handler) override {
    utils::MutexLock l(&mu_);
    // Replaces an earlier handler. Streams already handed to the old one stay with it.
    handlers_[protocol] = std::move(handler);
  }
  void RemoveStreamHandler(const std::string& protocol) override {
    utils::MutexLock l(&mu_);
    handlers_.erase(protocol);
  }

  Status Connect(const AddrInfo& info, Deadline deadline) override {
    if (info.id == id_) return Status(kErrDialSelf);
    if (info.id.empty()) return Status::Error(kErrPeerID, "empty peer id");
    if (IsClosing()) return Status(kErrHostClosed);
    // Saved before the connection check, so the addresses are kept even when the peer is already
    // connected.
    store_.AddAddrs(info.id, info.addrs);
    if (BestConn(info.id) != nullptr) return Status::OK();
    // One dial per peer at a time. A caller that waited here checks again below and uses the
    // connection the first one made instead of dialling a second.
    std::shared_ptr<utils::Mutex> dial_mu = DialLock(info.id);
    utils::MutexLock dl(dial_mu.get());
    if (BestConn(info.id) != nullptr) return Status::OK();
    std::vector<Multiaddr> addrs = store_.Addrs(info.id);
    if (addrs.empty()) return Status::Error(kErrNoAddresses, info.id.ToBase58());
    Status last;
    for (const Multiaddr& a : addrs) {
      if (!a.Tcp().ok()) {
        // An unsupported address does not hide the error of an earlier real attempt.
        if (last.ok()) last = Status::Error(kErrUnsupportedAddr, a.ToString());
        continue;
      }
      if (Clock::now() >= deadline)
        return Status::Error(kErrDeadline, "dial " + info.id.ToBase58());
      // One limit for both the TCP dial and the upgrade, fresh for each address but within the
      // caller's deadline: with a 10 s dial timeout and 4 s left, the attempt gets 4 s.
      Deadline d = std::min(deadline, DeadlineAfter(opts_.dial_timeout));
      Result<std::unique_ptr<Conn>> raw = DialTcp(a, d);
      if (!raw.ok()) {
        last = raw.status();
        continue;
      }
      Result<std::shared_ptr<Connection>> c = Upgrade(std::move(*raw), false, info.id, d);
      if (c.ok()) return Status::OK();
      last = c.status();
      // Other failures, such as a timeout, leave the address in the store for a later attempt.
      if (last.Is(kErrPeerIDMismatch)) {
        // That address belongs to someone else: forget it for this peer.
        std::vector<Multiaddr> keep = store_.Addrs(info.id);
        keep.erase(std::remove(keep.begin(), keep.end(), a), keep.end());
        store_.SetAddrs(info.id, keep);
      }
    }
    // Not OK here: the list was not empty, and each pass that did not return has left an error.
    return last;
  }

  Result<std::shared_ptr<Stream>> NewStream(const PeerID& peer,
                                            const std::vector<std::string>& protocols,
                                            Deadline deadline) override {
    if (peer == id_) return Status(kErrDialSelf);
    std::shared_ptr<Connection> c = BestConn(peer);
    if (c == nullptr) {
      // No addresses are passed, so Connect dials those already in the peer store. The deadline is
      // shared by the dial and the stream negotiation.
      QC_RETURN_IF_ERROR(Connect(AddrInfo{peer, {}}, deadline));
      c = BestConn(peer);
      if (c == nullptr) return Status::Error(kErrClosed, "connection ended at once");
    }
    return StreamOn(*c, protocols, deadline);
  }

  void Disconnect(const PeerID& peer) override {
    for (auto& c : ConnsOf(peer)) c->mux->Close();
  }
  bool IsConnected(const PeerID& peer) const override { return BestConn(peer) != nullptr; }
  std::vector<PeerID> ConnectedPeers() const override {
    utils::MutexLock l(&mu_);
    std::vector<PeerID> out;
    for (const auto& [p, c] : conns_) {
      // The multimap is sorted by peer, so comparing with the last entry is enough to remove
      // duplicates: A, A, B gives A, B. Unlike IsConnected, this also lists a closed connection
      // until it is forgotten.
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }

  int Notify(Notifiee n) override {
    utils::MutexLock l(&mu_);
    int h = next_notifiee_++;
    notifiees_[h] = std::move(n);
    return h;
  }
  void StopNotify(int handle) override {
    utils::MutexLock l(&mu_);
    // A round of notifications that has already copied the list may still call this notifiee after
    // the return.
    notifiees_.erase(handle);
  }

  void Close() override {
    {
      utils::MutexLock l(&mu_);
      if (closing_) return;
      // Upgrade tests this flag under the same lock hold in which it inserts. A connection is thus
      // either in the table when it is copied below, or refused.
      closing_ = true;
    }
    for (auto& l : listeners_) l->Close();
    accepters_.clear();  // joins
    std::vector<std::shared_ptr<Connection>> all;
    {
      utils::MutexLock l(&mu_);
      for (auto& [p, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) c->mux->Close();
    // Queued tasks run (on closed connections they end at once), handlers end, then the loops.
    workers_->tasks.Stop();
    workers_->streams.Stop();
    reactor_->Stop();
    utils::MutexLock l(&mu_);
    // OnClosed tasks refused by the stopped pool leave their entries behind, so the rest is
    // cleared here.
    conns_.clear();
  }

 private:
  bool IsClosing() const {
    utils::MutexLock l(&mu_);
    return closing_;
  }

  size_t InboundConns() const {
    utils::MutexLock l(&mu_);
    size_t n = 0;
    for (const auto& [p, c] : conns_) n += c->inbound ? 1 : 0;
    return n;
  }

  std::shared_ptr<utils::Mutex> DialLock(const PeerID& p) {
    utils::MutexLock l(&mu_);
    // Forget locks nobody holds when the table grows.
    if (dial_locks_.size() > 1024) {
      for (auto it = dial_locks_.begin(); it != dial_locks_.end();) {
        // A count of 1 means only the table holds the lock. Copies are handed out under mu_, so
        // nobody can take one during the sweep. Erasing a lock in use would let two callers dial
        // the same peer at once.
        it = it->second.use_count() == 1 ? dial_locks_.erase(it) : std::next(it);
      }
    }
    auto& m = dial_locks_[p];
    if (!m) m = std::make_shared<utils::Mutex>();
    return m;
  }

  // Returns the oldest connection still open, since equal keys in a multimap keep their insertion
  // order. Closed ones stay in the table until Forget and have to be skipped.
  std::shared_ptr<Connection> BestConn(const PeerID& p) const {
    utils::MutexLock l(&mu_);
    auto [b, e] = conns_.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (!it->second->mux->IsClosed()) return it->second;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Connection>> ConnsOf(const PeerID& p) const {
    utils::MutexLock l(&mu_);
    std::vector<std::shared_ptr<Connection>> out;
    auto [b, e] = conns_.equal_range(p);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }

  std::vector<std::string> SecurityNames() const {
    std::vector<std::string> out;
    for (const auto& s : opts_.security) out.push_back(s->Protocol());
    return out;
  }

  std::vector<std::string> HandlerNames() const {
    utils::MutexLock l(&mu_);
    std::vector<std::string> out;
    for (const auto& [p, h] : handlers_) out.push_back(p);
    return out;
  }

  StreamHandler HandlerOf(const std::string& p) const {
    utils::MutexLock l(&mu_);
    auto it = handlers_.find(p);
    // An empty handler stands for none, so registering an empty one makes the protocol
    // unsupported.
    return it == handlers_.end() ? nullptr : it->second;
  }

  void AcceptLoop(TcpListener* l) {
    for (;;) {
      Result<std::unique_ptr<Conn>> raw = l->Accept();
      if (!raw.ok()) {
        if (raw.status().Is(kErrClosed) || IsClosing()) return;
        continue;
      }
      // Pending upgrades count towards the inbound limit, so a burst cannot pass it before its
      // connections join the table: with a limit of 100, 60 joined and 40 pending, the next one is
      // closed.
      if (pending_upgrades_.load() >= kMaxPendingUpgrades ||
          pending_upgrades_.load() + InboundConns() >= opts_.max_inbound_conns) {
        (*raw)->Close();
        continue;
      }
      // Counted before the submit; otherwise a fast task could decrement first and wrap the
      // unsigned counter.
      ++pending_upgrades_;
      // std::function needs copyable captures and a unique_ptr is not, so it travels inside a
      // shared_ptr.
      auto holder = std::make_shared<std::unique_ptr<Conn>>(std::move(*raw));
      // The handshake deadline is computed when the task runs, so time spent in the queue does not
      // use it up.
      bool started = workers_->tasks.TrySubmit([this, holder] {
        (void)Upgrade(std::move(*holder), true, PeerID(), DeadlineAfter(opts_.handshake_timeout));
        // Only after Upgrade has put the connection in the table: it is briefly counted twice, but
        // never missed.
        --pending_upgrades_;
      });
      if (!started) {
        --pending_upgrades_;
        return;
      }
    }
  }

  // Security, then the muxer, both agreed by multistream-select; then the connection joins the
  // table, its reader starts and identify runs.
  Result<std::shared_ptr<Connection>> Upgrade(std::unique_ptr<Conn> raw, bool inbound,
                                              const PeerID& expected, Deadline d) {
    // Copied now because `raw` is moved into the security transport below.
    Multiaddr remote_addr = raw->RemoteAddr();
    Result<std::string> sec =
        inbound ? multistream::Negotiate(
                      multistream::Over(*raw, d),
                      [this](const std::string& p) { return SecurityOf(p) != nullptr; },
                      [this] { return SecurityNames(); })
                : multistream::SelectOneOf(multistream::Over(*raw, d), SecurityNames());
    if (!sec.ok()) {
      // Still owned here; after the move below, a failed handshake leaves nothing for this method
      // to close.
      raw->Close();
      return sec.status();
    }
    // Not null: both branches above agree only on names taken from opts_.security.
    SecureTransport* t = SecurityOf(*sec);
    Result<std::unique_ptr<SecureConn>> secure =
        inbound ? t->SecureInbound(std::move(raw), d)
                : t->SecureOutbound(std::move(raw), expected, d);
    if (!secure.ok()) return secure.status();
    std::unique_ptr<SecureConn> sc = std::move(*secure);
    PeerID remote = sc->RemotePeer();
    if (!inbound && remote != expected) {
      sc->Close();
      return Status::Error(kErrPeerIDMismatch,
                           "dialled " + expected.ToBase58() + ", reached " + remote.ToBase58());
    }
    // Connect refuses the own id before dialling, so this catches the accepting end, when the host
    // has reached one of its own addresses.
    if (remote == id_) {
      sc->Close();
      return Status(kErrDialSelf);
    }
    const std::vector<std::string>& muxers = opts_.muxers;
    Result<std::string> m =
        inbound ? multistream::Negotiate(
                      multistream::Over(*sc, d),
                      [&](const std::string& p) {
                        return std::find(muxers.begin(), muxers.end(), p) != muxers.end();
                      },
                      [&] { return muxers; })
                : multistream::SelectOneOf(multistream::Over(*sc, d), muxers);
    if (!m.ok()) {
      sc->Close();
      return m.status();
    }
    store_.AddPubKey(remote, sc->RemotePublicKey());
    // Inbound connections are left out: their remote port is normally a temporary one of the
    // dialler, not one it listens on.
    if (!inbound) store_.AddAddrs(remote, {remote_addr});
    auto c = std::make_shared<Connection>();
    c->peer = remote;
    c->remote = remote_addr;
    c->inbound = inbound;
    // The two ends must pass opposite roles, so that the ids of streams opened by each side do not
    // collide. Any agreed name other than kYamux is run as mplex, so opts_.muxers may hold only
    // these two.
    c->mux = *m == mux::kYamux ? mux::NewYamux(std::move(sc), !inbound, limits_)
                               : mux::NewMplex(std::move(sc), !inbound, limits_);
    {
      utils::MutexLock l(&mu_);
      if (closing_) {
        c->mux->Close();
        return Status(kErrHostClosed);
      }
      // Inserted before Start, so that when OnClosed fires early Forget finds the entry to remove.
      conns_.emplace(remote, c);
    }
    // The muxer keeps the callbacks and the Connection owns the muxer; a shared_ptr in them would
    // be a cycle that is never freed.
    std::weak_ptr<Connection> weak = c;
    Status started = c->mux->Start(
        reactor_,
        [w = workers_](std::function<void()> task) { return w->streams.TrySubmit(std::move(task)); },
        [this, weak](std::shared_ptr<mux::MuxStream> s) { OnInbound(weak, std::move(s)); },
        [this, weak] { OnClosed(weak); });
    if (!started.ok()) {
      Forget(c);
      return started;
    }
    // Called on the upgrading thread, which for a dial is the caller of Connect, so Connect
    // returns only after these callbacks have.
    for (const auto& n : NotifieesCopy()) {
      if (n.connected) n.connected(remote, remote_addr, inbound);
    }
    (void)workers_->tasks.TrySubmit([this, c] { Identify(*c); });
    // Identify may still be running, so the peer's protocols and agent can be unknown when Connect
    // returns.
    return c;
  }

  SecureTransport* SecurityOf(const std::string& p) const {
    for (const auto& s : opts_.security) {
      if (s->Protocol() == p) return s.get();
    }
    return nullptr;
  }

  std::vector<Notifiee> NotifieesCopy() const {
    utils::MutexLock l(&mu_);
    std::vector<Notifiee> out;
    for (const auto& [h, n] : notifiees_) out.push_back(n);
    return out;
  }

  // On the reactor's thread: the negotiation and the handler run on the task pool.
  void OnInbound(const std::weak_ptr<Connection>& weak, std::shared_ptr<mux::MuxStream> s) {
    bool started = workers_->tasks.TrySubmit([this, s] {
      // Bounds how long a silent peer can hold a task thread during negotiation.
      s->SetReadDeadline(DeadlineAfter(opts_.negotiate_timeout));
      s->SetWriteDeadline(DeadlineAfter(opts_.negotiate_timeout));
      Result<std::string> p = multistream::Negotiate(
          multistream::Over(*s),
          [this](const std::string& name) { return HandlerOf(name) != nullptr; },
          [this] { return HandlerNames(); });
      if (!p.ok()) {
        s->Reset();
        return;
      }
      // Looked up again because the handler may have been removed since the negotiation accepted
      // its name.
      StreamHandler h = HandlerOf(*p);
      if (!h) {
        s->Reset();
        return;
      }
      s->SetReadDeadline(kNoDeadline);
      s->SetWriteDeadline(kNoDeadline);
      s->SetProtocol(*p);
      // The handler keeps this task thread until it returns, and sets its own deadlines if it
      // wants any.
      h(s);
    });
    if (!started) s->Reset();
  }

  void Forget(const std::shared_ptr<Connection>& c) {
    utils::MutexLock l(&mu_);
    auto [b, e] = conns_.equal_range(c->peer);
    for (auto it = b; it != e; ++it) {
      // Compared by pointer, since a peer may have several connections and erasing by key would
      // drop them all. A connection already gone is ignored.
      if (it->second == c) {
        conns_.erase(it);
        break;
      }
    }
  }

  void OnClosed(const std::weak_ptr<Connection>& weak) {
    std::shared_ptr<Connection> c = weak.lock();
    if (c == nullptr) return;
    (void)workers_->tasks.TrySubmit([this, c] {
      // Forgotten first, so a callback that asks for ConnectedPeers no longer finds this
      // connection.
      Forget(c);
      for (const auto& n : NotifieesCopy()) {
        if (n.disconnected) n.disconnected(c->peer, c->remote);
      }
    });
  }

  Result<std::shared_ptr<Stream>> StreamOn(Connection& c, const std::vector<std::string>& protocols,
                                           Deadline deadline) {
    QC_ASSIGN_OR_RETURN(std::shared_ptr<mux::MuxStream> s, c.mux->OpenStream(deadline));
    // The one deadline covers opening and negotiation, then is cleared below so it does not cut
    // off the caller's later use of the stream.
    s->SetReadDeadline(deadline);
    s->SetWriteDeadline(deadline);
    Result<std::string> p = multistream::SelectOneOf(multistream::Over(*s), protocols);
    if (!p.ok()) {
      s->Reset();
      return p.status();
    }
    s->SetReadDeadline(kNoDeadline);
    s->SetWriteDeadline(kNoDeadline);
    s->SetProtocol(*p);
    return std::shared_ptr<Stream>(s);
  }

  void Identify(Connection& c) {
    // StreamOn hands the stream back without deadlines, so a new one is set before the reply is
    // read.
    Result<std::shared_ptr<Stream>> s =
        StreamOn(c, {kIdentifyProtocol}, DeadlineAfter(opts_.negotiate_timeout));
    if (!s.ok()) return;
    (*s)->SetReadDeadline(DeadlineAfter(opts_.negotiate_timeout));
    Result<std::string> msg = ReadVarintFrame(**s, kMaxIdentify);
    (*s)->Close();
    if (!msg.ok()) return;
    std::vector<Multiaddr> addrs;
    std::vector<std::string> protocols;
    std::string agent;
    // Unknown fields are skipped, including 4 and 5, which ServeIdentify sends. An address that
    // does not parse or has no TCP part is left out without failing the message.
    Status st = pb::Parse(*msg, [&](uint32_t f, std::string_view v) {
      switch (f) {
        case 1: {
          Result<PublicKey> k = PublicKey::Unmarshal(v);
          if (k.ok()) store_.AddPubKey(c.peer, *k);
          break;
        }
        case 2: {
          Result<Multiaddr> a = Multiaddr::FromBytes(v);
          if (a.ok() && a->Tcp().ok()) addrs.push_back(a->Decapsulated());
          break;
        }
        case 3:
          protocols.emplace_back(v);
          break;
        case 6:
          agent = v;
          break;
      }
      return Status::OK();
    });
    // A malformed message changes no addresses, protocols or agent. A key read before the error
    // may be stored, but only if it matches the peer's id.
    if (!st.ok()) return;
    if (!addrs.empty()) store_.AddAddrs(c.peer, addrs);
    // Addresses are merged with the known ones, but protocols and agent are replaced: a reply that
    // lists no protocols empties the list.
    store_.SetProtocols(c.peer, std::move(protocols));
    store_.SetAgentVersion(c.peer, std::move(agent));
  }

  void ServeIdentify(Stream& s) {
    std::string msg;
    // The field numbers are the wire format and must agree with the cases in Identify; their order
    // in the message does not matter.
    pb::PutBytes(&msg, 5, "ipfs/0.1.0");
    pb::PutBytes(&msg, 6, opts_.agent_version);
    pb::PutBytes(&msg, 1, opts_.identity->Public().Marshal());
    for (const auto& a : listen_addrs_) pb::PutBytes(&msg, 2, a.bytes());
    // Tells the peer the address it is seen under from here.
    pb::PutBytes(&msg, 4, s.RemoteAddr().bytes());
    for (const auto& p : HandlerNames()) pb::PutBytes(&msg, 3, p);
    s.SetWriteDeadline(DeadlineAfter(opts_.negotiate_timeout));
    if (WriteVarintFrame(s, msg).ok()) {
      s.Close();
    } else {
      s.Reset();
    }
  }

  static void ServePing(Stream& s) {
    char buf[32];
    for (;;) {
      s.SetReadDeadline(DeadlineAfter(std::chrono::seconds(60)));
      // Echoes whole 32-byte blocks only: after 42 bytes one block has gone back and the loop
      // waits for 22 more. The deadline is renewed each round, so only a peer that completes no
      // block in 60 seconds is dropped.
      if (!ReadFull(s, buf, sizeof buf).ok() || !s.Write(std::string_view(buf, sizeof buf)).ok())
        break;
    }
    s.Close();
  }

  HostOptions opts_;
  // Computed from opts_.identity, so it must stay declared after opts_.
  const PeerID id_;
  mux::Limits limits_;
  PeerStore store_;
  std::vector<std::unique_ptr<TcpListener>> listeners_;
  std::vector<Multiaddr> listen_addrs_;
  std::vector<workpool::Thread> accepters_;
  std::atomic<size_t> pending_upgrades_{0};

  mutable utils::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  // A multimap because two peers can dial each other at the same moment and end up with two
  // connections.
  std::multimap<PeerID, std::shared_ptr<Connection>> conns_ GUARDED_BY(mu_);
  std::map<std::string, StreamHandler> handlers_ GUARDED_BY(mu_);
  std::map<int, Notifiee> notifiees_ GUARDED_BY(mu_);
  int next_notifiee_ GUARDED_BY(mu_) = 1;
  // Shared pointers, so that a lock still in use does not depend on its table entry.
  std::map<PeerID, std::shared_ptr<utils::Mutex>> dial_locks_ GUARDED_BY(mu_);

  // Last: their threads use everything above; Close stops them first.
  std::shared_ptr<Workers> workers_;
  std::shared_ptr<Reactor> reactor_;
};

}  // namespace

Result<std::unique_ptr<Host>> NewHost(HostOptions options) {
  // Checked before construction, because the constructor dereferences the identity.
  if (options.identity == nullptr) return Status::Error(kErrKey, "host without identity");
  for (const auto& a : options.listen) {
    if (!a.Tcp().ok()) return Status::Error(kErrUnsupportedAddr, "listen " + a.ToString());
  }
  auto h = std::make_unique<HostImpl>(std::move(options));
  // On failure `h` is destroyed, and its Close shuts the listeners already bound. An empty listen
  // list succeeds and gives a host that only dials.
  QC_RETURN_IF_ERROR(h->Listen());
  return std::unique_ptr<Host>(std::move(h));
}

}  // namespace qchain::p2pv2::host
