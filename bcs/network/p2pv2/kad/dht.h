// A Kademlia DHT node of the protocol "/qovar/kad/1.0.0" in server mode: it answers FIND_NODE,
// GET_VALUE, PUT_VALUE and PING from peers, and runs iterative queries (k = 20, alpha = 3), each
// bounded by one deadline.
//
//   Dht dht(self_id, &transport, {.timeout = 30s});
//   dht.AddCandidate(peer);                        // a peer the host connected to
//   QC_RETURN_IF_ERROR(dht.PutValue(AccountKey(account), addr));
//   QC_ASSIGN_OR_RETURN(std::string v, dht.GetValue(key));
//
// The transport carries one request and its reply per stream; the host's stream handler for
// the protocol reads a request, passes it to HandleRequest with the authenticated sender, and
// writes the answer. Every operation is safe from any thread; the destructor waits for the
// refresh loop and the requests it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/kad/dht.pb.h"
#include "bcs/network/p2pv2/kad/record.h"
#include "bcs/network/p2pv2/kad/routing_table.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/workpool/workpool.h"

namespace qchain::p2pv2::kad {

inline constexpr char kProtocolID[] = "/qovar/kad/1.0.0";

inline constexpr ErrorCode kErrLookupFailure{"failed to find any peer in table",
                                             ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrDeadline{"context deadline exceeded", ErrorCategory::kUnavailable};
inline constexpr ErrorCode kErrBadMessage{"invalid dht message", ErrorCategory::kInvalidArgument};

using Clock = std::chrono::steady_clock;

// A peer and its binary multiaddresses.
struct AddrInfo {
  std::string id;
  std::vector<std::string> addrs;
};

// What the DHT needs of the host. Called from the DHT's threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a stream of kProtocolID to the peer (dialling it when not connected, with the
  // addresses the host knows of it), writes `req`, reads one reply, closes the stream. Gives
  // up at `deadline`.
  virtual Result<Message> Request(const std::string& peer, const Message& req,
                                  Clock::time_point deadline) = 0;
  // The binary multiaddresses the host knows for `peer` (empty when none).
  virtual std::vector<std::string> PeerAddrs(const std::string& peer) = 0;
  // Addresses learnt for `peer` from an answer.
  virtual void AddPeerAddrs(const std::string& peer, const std::vector<std::string>& addrs) = 0;
};

struct DhtOptions {
  std::chrono::milliseconds timeout{30000};  // one query, and one request within it
  std::chrono::milliseconds refresh_period{10000};
  size_t bucket_size = kBucketSize;
  size_t alpha = kAlpha;
  size_t max_records = kMaxRecords;
  size_t max_records_per_sender = kMaxRecordsPerSender;
  bool refresh_loop = true;  // off in tests that drive refreshes themselves
  size_t workers = 8;        // threads of the queries' requests
};

class Dht {
 public:
  Dht(std::string local_id, Transport* transport, DhtOptions opts = {});
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Answer to one request of `sender` (authenticated binary peer id); nullopt when the request
  // takes no answer. An error means the stream is to be reset. The sender joins the table.
  Result<std::optional<Message>> HandleRequest(const std::string& sender, const Message& req);

  // Asks `peer` for the peers nearest this node in the background; it joins the table if it
  // answers.
  void AddCandidate(const std::string& peer);
  // One lookup of this node's own id, without waiting (none while another is running).
  void RefreshNoWait();
  // The same, waiting for it.
  void Refresh();

  // The k peers nearest `key` that answered, nearest first.
  Result<std::vector<std::string>> GetClosestPeers(const std::string& key);
  // Stores the record here and on the k peers nearest its key. Fails only when this node
  // refuses it; peers that refuse or fail are skipped. `stored`, when given, gets how many
  // peers took it.
  Status PutValue(const std::string& key, const std::string& value, size_t* stored = nullptr);
  // The record's value: from this node's store, else the first valid one a peer answers.
  Result<std::string> GetValue(const std::string& key);

  RoutingTable& table() { return table_; }
  const RoutingTable& table() const { return table_; }
  RecordStore& store() { return store_; }

 private:
  struct Lookup;
  Result<std::vector<std::string>> Run(Lookup& q);
  std::vector<Message::Peer> CloserPeers(const std::string& key, const std::string& exclude);
  void RefreshLoop(std::stop_token st);

  const std::string local_id_;
  Transport* const transport_;
  const DhtOptions opts_;
  RoutingTable table_;
  RecordStore store_;
  std::atomic<bool> refreshing_{false};

  utils::Mutex stop_mu_;
  utils::CondVar stop_cv_{&stop_mu_};
  bool stopping_ GUARDED_BY(stop_mu_) = false;

  // Requests of all queries; each query's caller takes part too.
  workpool::Pool requests_;
  // Background work: candidates and refreshes that nobody waits for.
  workpool::Pool background_{"kad-bg", 2, 256};
  workpool::Thread refresher_;
};

}  // namespace qchain::p2pv2::kad
