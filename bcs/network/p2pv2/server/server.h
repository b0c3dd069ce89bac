// The libp2p transport "p2pv2": a host of our own (bcs/network/p2pv2/host) with the Kademlia DHT
// "/qovar/kad/1.0.0" in server mode, the stream protocol "/qovar/2.0.0" for envelopes, and the
// stream pool. Peers are named by their peer id, base58 wherever it is text.
//
// Each node publishes two DHT records at Start, and again every 180 s while it has peers:
// "/qovar/account/<account>" -> its multiaddress ending in "/p2p/<id>", and "/qovar/id/<id>" ->
// its account; peers keep each only from the node it names.
//
// Thread model: Init, Start and Stop from the engine's thread; everything else from any thread.
// Received envelopes are dispatched on the host's read callbacks, one stream's in order.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/host/host.h"
#include "bcs/network/p2pv2/kad/dht.h"
#include "bcs/network/p2pv2/server/accounts.h"
#include "bcs/network/p2pv2/server/errors.h"
#include "bcs/network/p2pv2/server/stream.h"
#include "bcs/network/p2pv2/server/stream_pool.h"
#include "kernel/network/network.h"
#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

namespace qchain::p2pv2 {

inline constexpr char kPrefix[] = "/qovar";
inline constexpr char kNamespace[] = "qovar";
// Threads that carry the exchanges of all sends at once; each send's caller takes part too.
inline constexpr size_t kPeerTaskWorkers = 64;
// Largest DHT message read.
inline constexpr size_t kMaxKadMessage = 4 << 20;

// Registers "p2pv2" in the transport registry once; later calls do nothing.
void EnsureRegistered();

// Settings beside network.yaml, for tools and tests.
struct ServerOptions {
  // Security transports offered after the configured one (a test harness adds plaintext for
  // peers that speak no secio).
  std::function<std::vector<std::shared_ptr<host::SecureTransport>>(
      std::shared_ptr<const host::PrivateKey>)>
      extra_security;
  std::vector<std::string> muxers;  // empty: the host's default
  std::chrono::milliseconds connect_retry_wait{3000};
  std::chrono::milliseconds dht_refresh{10000};
  size_t peer_workers = kPeerTaskWorkers;
  size_t dht_workers = 8;
};

class P2PServerV2 : public network::Server, public StreamOwner {
 public:
  explicit P2PServerV2(ServerOptions opts = {});
  ~P2PServerV2() override;

  // network::Server
  Status Init(std::shared_ptr<network::NetCtx> ctx) override;
  std::shared_ptr<network::NetCtx> Context() const override { return ctx_; }
  std::shared_ptr<network::p2p::Subscriber> NewSubscriber(
      network::p2p::MessageType type, network::p2p::SubscriberValue value,
      const std::vector<network::p2p::SubscriberOption>& opts = {}) override;
  protos::PeerInfo PeerInfo() override;
  Status Register(const std::shared_ptr<network::p2p::Subscriber>& sub) override;
  Status SendMessage(const qcontext::QContext& ctx, const network::p2p::MessagePtr& msg,
                     const std::vector<network::p2p::OptionFunc>& opts = {}) override;
  Result<std::vector<network::p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext& ctx, const network::p2p::MessagePtr& msg,
      const std::vector<network::p2p::OptionFunc>& opts = {}) override;
  bool MayReachPeers(std::string_view bcname) override;
  Status Start() override;
  void Stop() override;
  Status UnRegister(const std::shared_ptr<network::p2p::Subscriber>& sub) override;

  // StreamOwner
  const std::string& LocalBase58() const override { return id_b58_; }
  std::shared_ptr<network::NetCtx> NetContext() const override { return ctx_; }
  network::p2p::Dispatcher& MessageDispatcher() override { return *dispatcher_; }
  void HandleMessage(const std::shared_ptr<Stream>& s,
                     const network::p2p::MessagePtr& msg) override;
  void StreamEnded(const std::shared_ptr<Stream>& s) override;

  // The peer of a node account: the cache, else the DHT record "/qovar/account/<account>".
  Result<host::PeerID> GetPeerIdByAccount(const std::string& account);
  // Connects to peer multiaddresses (ending in /p2p/<id>), up to ten passes 3 s apart until
  // one pass connects any; the number connected.
  int ConnectPeerByAddress(const std::vector<std::string>& addresses);
  // The first transport address followed by /p2p/<id>, or "/p2p/<id>" alone.
  static std::string GetMultiAddr(const host::PeerID& id,
                                  const std::vector<host::Multiaddr>& addrs);
  // The peers of one send, after the white list (Parts of peer selection).
  std::vector<host::PeerID> SelectPeers(const protos::QovarMessage& msg,
                                        const network::p2p::Option& opt);

  std::string PeerID() const { return id_b58_; }
  const std::string& account() const { return account_; }
  host::Host* host() { return host_.get(); }
  kad::Dht* dht() { return dht_.get(); }
  StreamPool* stream_pool() { return stream_pool_.get(); }
  AccountCache& accounts() { return accounts_; }

 private:
  class KadLink;

  Result<host::HostOptions> GenHostOption();
  Status Connect();
  void HandleKadStream(const std::shared_ptr<host::Stream>& s);
  // Whether some peer took both records.
  bool PublishRecords();
  // One peer's exchange of a send; the reply when `with_reply`.
  network::p2p::MessagePtr Exchange(const qcontext::QContext& call, const host::PeerID& peer,
                                    const network::p2p::MessagePtr& msg, bool with_reply);
  network::p2p::MessagePtr Outgoing(const network::p2p::MessagePtr& msg) const;
  void RecordSend(const qcontext::QContext& ctx, const protos::QovarMessage& msg, bool with_reply,
                  std::chrono::steady_clock::time_point start);
  // Sleeps unless Stop comes first; false when it did.
  bool SleepUnlessStopped(std::chrono::milliseconds d) EXCLUDES(stop_mu_);

  const ServerOptions opts_;
  std::shared_ptr<network::NetCtx> ctx_;
  std::shared_ptr<logs::Logger> log_;
  network::NetConf config_;
  host::PeerID id_;
  std::string id_b58_;
  std::string account_;
  int64_t max_broadcast_peers_ = 20;
  std::map<std::string, std::vector<host::PeerID>> static_nodes_;  // written by Init only
  AccountCache accounts_;

  std::unique_ptr<network::p2p::Dispatcher> dispatcher_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<KadLink> kad_link_;
  std::unique_ptr<kad::Dht> dht_;
  std::unique_ptr<StreamPool> stream_pool_;
  int notify_handle_ = -1;

  utils::Mutex stop_mu_;
  utils::CondVar stop_cv_{&stop_mu_};
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  workpool::Thread table_logger_;
  // Declared last: its threads end before anything they use.
  workpool::Pool peer_tasks_;
};

}  // namespace qchain::p2pv2
