// The streams of "/qovar/2.0.0" by peer: at most one live stream a peer, outgoing ones opened
// on demand, incoming ones added by the stream handler, each admitted by the per-IP StreamLimit.
//
// Every stream that leaves the pool (found invalid, replaced by a newer one of its peer,
// evicted by the capacity rule, or ended by its receive loop) is reset and its address
// uncounted, exactly once. Outgoing streams of one peer are opened one at a time; different
// peers' opens run in parallel. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bcs/network/p2pv2/host/host.h"
#include "bcs/network/p2pv2/server/stream.h"
#include "bcs/network/p2pv2/server/stream_limit.h"
#include "lib/cache/lru_cache.h"
#include "lib/utils/mutex.h"

namespace qchain::p2pv2 {

inline constexpr char kProtocolID[] = "/qovar/2.0.0";

// What the pool needs of the transport besides the streams' owner.
struct PoolHooks {
  // A new host stream of kProtocolID to the peer, dialling it if needed.
  std::function<Result<std::shared_ptr<host::Stream>>(const host::PeerID&, host::Deadline)> open;
  // The peer leaves the DHT routing table.
  std::function<void(const host::PeerID&)> remove_peer;
  // Starts the stream's receiving (on the host's read callbacks).
  std::function<void(std::shared_ptr<Stream>)> start_receiver;
};

class StreamPool {
 public:
  StreamPool(StreamOwner* owner, PoolHooks hooks, const network::NetConf& conf,
             std::shared_ptr<logs::Logger> log);

  // The pooled valid stream of the peer, else a new outgoing one (kErrNewStream), acquired for
  // the caller, who Releases it when its exchange is done.
  Result<std::shared_ptr<Stream>> Get(const qcontext::QContext& ctx, const host::PeerID& peer);
  // Wraps a host stream and admits it (acquired for the caller with `acquire`); a refused one
  // is reset, its peer leaves the routing table, and kErrNewStream is returned. The receive loop
  // is not started here.
  Result<std::shared_ptr<Stream>> NewStream(const qcontext::QContext& ctx,
                                            std::shared_ptr<host::Stream> s, bool acquire = false);
  // kErrStreamPoolFull when the limit or the pool's size refuses it.
  Status AddStream(const qcontext::QContext& ctx, const std::shared_ptr<Stream>& s);
  // Resets the stream, removes it from the pool if it is its peer's, uncounts it.
  void DelStream(const std::shared_ptr<Stream>& s);
  // Whether the stream is its peer's pooled one.
  bool Holds(const std::shared_ptr<Stream>& s);
  size_t Size() { return streams_.Len(); }
  StreamLimit& limit() { return limit_; }

 private:
  // Retires a stream that is no longer pooled: reset and uncounted now, or, while it is in
  // use, reset at its last Release and uncounted when its receive loop then ends.
  void Retire(const std::shared_ptr<Stream>& s);
  std::shared_ptr<utils::Mutex> PeerLock(const std::string& peer) EXCLUDES(locks_mu_);

  StreamOwner* const owner_;
  const PoolHooks hooks_;
  const std::shared_ptr<logs::Logger> log_;
  const int32_t max_stream_limit_;
  const std::chrono::seconds timeout_;
  StreamLimit limit_;
  // Held around the cache's compare-then-change steps (Add, Del); never inside the eviction
  // callback, which only retires.
  utils::Mutex cache_mu_;
  cache::LRUCache<std::string, std::shared_ptr<Stream>> streams_;

  utils::Mutex locks_mu_;
  std::map<std::string, std::weak_ptr<utils::Mutex>> open_locks_ GUARDED_BY(locks_mu_);
};

}  // namespace qchain::p2pv2
