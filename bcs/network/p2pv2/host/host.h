// The libp2p host: listens on TCP, secures each connection (multistream-select of a security
// transport), multiplexes it ("/yamux/1.0.0", then "/mplex/6.7.0"), runs identify
// ("/ipfs/id/1.0.0") on every new connection, and opens and accepts protocol streams.
//
//   auto h = NewHost(opts);                  // listening once it returns
//   (*h)->SetStreamHandler("/echo/1.0.0", [](std::shared_ptr<Stream> s) { ... });
//   (*h)->Connect({id, {addr}}, DeadlineAfter(10s));
//   auto s = (*h)->NewStream(id, {"/echo/1.0.0"}, DeadlineAfter(10s));
//
// Thread model: every method may be called from any thread. The host's threads are fixed in
// number: "p2p-accept" per listen address, "p2p-io" loops that read every connection,
// "p2p-task" for upgrades, identify, inbound negotiations and stream handlers, "p2p-stream" for
// read callbacks. A handler holds its task thread while it runs: one that reads its stream for
// long hands the stream to SetReadCallback and returns. Notifications run on a host thread or
// the dialler's (they must not block). Destroying the host (or Close) closes every connection
// and joins its threads; it must not be done from a handler, a callback or a notification.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/host/conn.h"
#include "bcs/network/p2pv2/host/stream.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::host {

struct AddrInfo {
  PeerID id;
  std::vector<Multiaddr> addrs;  // transport addresses, without /p2p/
};
// "/ip4/../tcp/../p2p/<id>" -> id and the address before it; kErrMultiaddr without /p2p/.
Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr);

// What the host knows of other peers: addresses, public keys and protocols (from identify and
// from callers). Safe for concurrent use.
class PeerStore {
 public:
  void AddAddrs(const PeerID& id, const std::vector<Multiaddr>& addrs);
  void SetAddrs(const PeerID& id, const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> Addrs(const PeerID& id) const;
  void AddPubKey(const PeerID& id, const PublicKey& key);
  std::optional<PublicKey> PubKey(const PeerID& id) const;
  void SetProtocols(const PeerID& id, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerID& id) const;
  std::string AgentVersion(const PeerID& id) const;
  void SetAgentVersion(const PeerID& id, std::string agent);
  std::vector<PeerID> Peers() const;
  void RemovePeer(const PeerID& id);

 private:
  struct Entry {
    std::vector<Multiaddr> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agent;
  };
  mutable utils::Mutex mu_;
  std::map<PeerID, Entry> peers_ GUARDED_BY(mu_);
};

using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// Connection events. `remote_addr` is the connection's remote transport address.
struct Notifiee {
  std::function<void(const PeerID& peer, const Multiaddr& remote_addr, bool inbound)> connected;
  std::function<void(const PeerID& peer, const Multiaddr& remote_addr)> disconnected;
};

struct HostOptions {
  std::shared_ptr<const PrivateKey> identity;  // required
  std::vector<Multiaddr> listen;               // may be empty (dial only); port 0 allowed
  // Security protocols in preference order; empty means secio alone.
  std::vector<std::shared_ptr<SecureTransport>> security;
  // Muxers in preference order, of "/yamux/1.0.0" and "/mplex/6.7.0"; empty means both.
  std::vector<std::string> muxers;
  std::string agent_version = "qchain/2.0.0";
  // Each dial (TCP connect, security and muxer negotiation together) ends by then at the latest.
  Clock::duration dial_timeout = std::chrono::seconds(15);
  // An accepted connection must finish its upgrade within this.
  Clock::duration handshake_timeout = std::chrono::seconds(15);
  // A new stream's protocol negotiation, inbound.
  Clock::duration negotiate_timeout = std::chrono::seconds(15);
  size_t max_streams_per_conn = 1024;
  // Accepted connections beyond this many (open or still in their handshake) are closed at once.
  size_t max_inbound_conns = 1024;
  // Receive bounds: bytes buffered per stream and per connection. A yamux peer that ignores the
  // window, or an mplex stream that overruns, has the stream reset.
  size_t stream_buffer_bytes = 4 << 20;
  size_t conn_buffer_bytes = 32 << 20;
  // The largest muxer frame accepted; the largest secure-channel frame.
  size_t max_frame_bytes = 1 << 20;
  // The host's threads: reading loops, tasks (handlers among them), read callbacks.
  size_t reader_threads = 2;
  size_t task_threads = 16;
  size_t stream_threads = 8;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual const PeerID& ID() const = 0;
  // Listening addresses (the bound ports, 0.0.0.0 left as is).
  virtual std::vector<Multiaddr> Addrs() const = 0;
  virtual PeerStore& Peerstore() = 0;

  // Replaces any handler of the same protocol.
  virtual void SetStreamHandler(const std::string& protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;

  // Connects unless connected already: the addresses of `info` are added to the peer store and
  // tried in order, then the peer store's. The remote must prove it is info.id (else
  // kErrPeerIDMismatch). This host's own id fails with kErrDialSelf; relay and websocket
  // addresses with kErrUnsupportedAddr.
  virtual Status Connect(const AddrInfo& info, Deadline deadline) = 0;
  // Opens a stream to `peer` (connecting through the peer store's addresses if needed) and
  // agrees on the first of `protocols` the remote supports (kErrProtocolNotSupported if none).
  virtual Result<std::shared_ptr<Stream>> NewStream(const PeerID& peer,
                                                    const std::vector<std::string>& protocols,
                                                    Deadline deadline) = 0;
  // Closes every connection to `peer`; their streams fail.
  virtual void Disconnect(const PeerID& peer) = 0;
  virtual bool IsConnected(const PeerID& peer) const = 0;
  virtual std::vector<PeerID> ConnectedPeers() const = 0;

  // Returns a handle for StopNotify.
  virtual int Notify(Notifiee n) = 0;
  virtual void StopNotify(int handle) = 0;

  // Stops listening and closes every connection; further calls fail with kErrHostClosed.
  virtual void Close() = 0;
};

// Creates the host and starts listening. Fails on a listen error, a missing identity, or an
// unsupported listen address.
Result<std::unique_ptr<Host>> NewHost(HostOptions options);

}  // namespace qchain::p2pv2::host
