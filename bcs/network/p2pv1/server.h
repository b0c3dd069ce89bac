// The gRPC stream transport "p2pv1": a server of "/protos.p2pService/SendP2pMessage" that reads
// one envelope per stream and dispatches it, client connections per peer address, the peer
// lists (boot, static, learnt) and the peer-info exchange that learns peers' accounts.
//
// Peers are named by their host:port address. Learnt peers and accounts come from two sources:
// exchanges this node starts (it dialled the address, so the answer is filed under it), and
// requests from peers, whose claims are recorded only after this node dialled the claimed
// address back and was answered with the same account, and never replace a binding this node
// already has. Every table is capped.
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bcs/network/p2pv1/conn.h"
#include "kernel/network/network.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"
#include "protos/network.grpc.pb.h"

namespace qchain::p2pv1 {

using network::p2p::MessageType;

inline constexpr char kRootChain[] = "qovar";
// Caps of the learnt tables and of the connection pool.
inline constexpr size_t kMaxAccounts = 4096;
inline constexpr size_t kMaxDynamicNodes = 1024;
inline constexpr size_t kMaxConnections = 4096;
// Claims waiting for their dial-back; more are dropped.
inline constexpr size_t kMaxPendingClaims = 64;
// Streams served at once (threads of the server) and per client connection.
inline constexpr int kMaxServerThreads = 256;
inline constexpr int kMaxStreamsPerConnection = 64;
// Threads that carry the exchanges with peers of all sends at once; each send's caller takes
// part too, so a send never waits for a thread another send holds.
inline constexpr size_t kPeerTaskWorkers = 16;
// Boot nodes that did not answer at start are asked again after these waits, doubling from the
// first to the last, which then repeats until they answer or the server stops.
inline constexpr std::chrono::milliseconds kRedialFirstWait{1000};
inline constexpr std::chrono::milliseconds kRedialMaxWait{30000};

// Registers "p2pv1" in the transport registry once; later calls do nothing.
void EnsureRegistered();

class P2PServerV1 : public network::Server, public protos::p2pService::Service {
 public:
  P2PServerV1() = default;
  ~P2PServerV1() override;

  // network::Server
  Status Init(std::shared_ptr<network::NetCtx> ctx) override;
  std::shared_ptr<network::NetCtx> Context() const override { return ctx_; }
  std::shared_ptr<network::p2p::Subscriber> NewSubscriber(
      MessageType type, network::p2p::SubscriberValue value,
      const std::vector<network::p2p::SubscriberOption>& opts = {}) override;
  protos::PeerInfo PeerInfo() override;
  Status Register(const std::shared_ptr<network::p2p::Subscriber>& sub) override;
  Status SendMessage(const qcontext::QContext& ctx, const MessagePtr& msg,
                     const std::vector<network::p2p::OptionFunc>& opts = {}) override;
  Result<std::vector<MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext& ctx, const MessagePtr& msg,
      const std::vector<network::p2p::OptionFunc>& opts = {}) override;
  bool MayReachPeers(std::string_view bcname) override;
  // Listens first, so that peers can dial this node back during the exchanges that follow,
  // then asks the boot nodes and the static nodes for their peer info. A port that cannot be
  // listened on fails with kErrListenPeerPort, naming it.
  Status Start() override;
  void Stop() override;
  Status UnRegister(const std::shared_ptr<network::p2p::Subscriber>& sub) override;

  // protos::p2pService
  grpc::Status SendP2pMessage(
      grpc::ServerContext* sctx,
      grpc::ServerReaderWriter<protos::QovarMessage, protos::QovarMessage>* stream) override;

  // The peer address of an account: the learnt table, else (static mode) after asking the
  // static nodes; kErrAccountNotExist.
  Result<std::string> GetPeerIdByAccount(const std::string& account);
  // Asks each address for its peer info (in parallel) and files each answer's account under
  // the address dialled; kErrNeighborsEmpty for no address.
  Result<std::vector<protos::PeerInfo>> GetPeerInfo(const std::vector<std::string>& addresses,
                                                    bool quiet = false);

  // Views for tools and tests.
  std::string ListenHostPort() const EXCLUDES(mu_);
  std::vector<std::string> DynamicNodes() const EXCLUDES(mu_);
  std::map<std::string, std::string> Accounts() const EXCLUDES(mu_);
  const std::string& account() const { return account_; }
  // Waits until no claim is pending or being checked.
  void WaitClaimsChecked() EXCLUDES(claims_mu_);

 private:
  struct Claim {
    std::string address;
    std::string account;
  };

  // The peers of one send, in order, without duplicates.
  Result<std::vector<std::string>> Filter(const protos::QovarMessage& msg,
                                          const network::p2p::Option& opt);
  std::vector<std::string> StaticNodeStrategy(const std::string& bcname) EXCLUDES(mu_);
  // A copy carrying this node's address as sender, shared read-only by the peers' tasks.
  MessagePtr Outgoing(const MessagePtr& msg) const;

  Status RegisterConnectHandler();
  network::p2p::HandleResult HandleGetPeerInfo(const std::shared_ptr<qcontext::QContext>& ctx,
                                               const MessagePtr& req);
  // Asks one address; with `solicited` the answer's account is filed under the address even
  // when it was bound elsewhere.
  std::vector<protos::PeerInfo> GetPeer(const protos::PeerInfo& self, const std::string& address,
                                        bool solicited, bool quiet = false);
  void BindAccount(const std::string& account, const std::string& address, bool overwrite)
      EXCLUDES(mu_);
  bool AddDynamicNode(const std::string& address) EXCLUDES(mu_);
  void SubmitClaim(Claim c) EXCLUDES(claims_mu_);
  void CheckClaims() EXCLUDES(claims_mu_);
  void CheckClaim(const Claim& c);

  void ConnectBootNodes();
  // Learns the peers of the boot nodes' answers; the addresses that gave none.
  std::vector<std::string> AskBootNodes(const std::vector<std::string>& addrs, bool quiet);
  // Asks `missing` again with back-off, one log line per round, until all answered or Stop.
  void RedialBootNodes(std::vector<std::string> missing) EXCLUDES(redial_mu_);
  void StopRedial() EXCLUDES(redial_mu_);
  void ConnectStaticNodes();
  Status Serve();
  void ShutdownServer() EXCLUDES(server_mu_);

  std::shared_ptr<network::NetCtx> ctx_;
  std::shared_ptr<logs::Logger> log_;
  network::NetConf config_;
  std::string address_text_;  // own multiaddress, with the port actually listened on
  std::string network_kind_;  // "tcp4" or "tcp6"
  std::shared_ptr<const DialSettings> dial_;
  std::shared_ptr<grpc::ServerCredentials> server_creds_;
  std::unique_ptr<ConnPool> pool_;
  std::unique_ptr<network::p2p::Dispatcher> dispatcher_;
  std::string account_;

  // The listening server; Stop shuts it down (from any thread) and none starts after it.
  utils::Mutex server_mu_;
  std::unique_ptr<grpc::Server> server_ GUARDED_BY(server_mu_);
  bool server_stopped_ GUARDED_BY(server_mu_) = false;

  mutable utils::Mutex mu_;
  std::string host_port_ GUARDED_BY(mu_);  // own dial form
  std::vector<std::string> boot_nodes_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> static_nodes_ GUARDED_BY(mu_);
  std::vector<std::string> dynamic_nodes_ GUARDED_BY(mu_);
  std::set<std::string> dynamic_set_ GUARDED_BY(mu_);
  std::map<std::string, std::string> accounts_ GUARDED_BY(mu_);

  utils::Mutex claims_mu_;
  utils::CondVar claims_cv_{&claims_mu_};
  std::deque<Claim> claims_ GUARDED_BY(claims_mu_);
  std::set<std::string> claimed_addresses_ GUARDED_BY(claims_mu_);
  bool checking_ GUARDED_BY(claims_mu_) = false;
  bool stopping_ GUARDED_BY(claims_mu_) = false;
  workpool::Thread claim_checker_;

  // Every exchange with a peer of a send or a peer-info round runs here or on the caller: a
  // fixed set of threads, not one per peer per send.
  workpool::Pool peer_tasks_{"p2p-peer", kPeerTaskWorkers, 0};

  utils::Mutex redial_mu_;
  utils::CondVar redial_cv_{&redial_mu_};
  bool redial_stopped_ GUARDED_BY(redial_mu_) = false;
  // Runs the boot nodes' redial; declared last so that it ends before the peer tasks it uses.
  workpool::Pool redial_{"p2p-redial", 1, 1};
};

}  // namespace qchain::p2pv1
