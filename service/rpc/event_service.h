// The node's event service "pb.EventService": one Subscribe call streams the blocks of one
// chain, each reduced by the subscriber's filter, until the range's end, the client's departure,
// the server's stop or a failure. One client address holds at most `eventAddrMaxConn`
// subscriptions at once (0: no limit).
//
// Each subscription is a reactor of gRPC's callback API, holding no thread: its steps (read the
// next block, filter, encode, start the write) run on the service's "event-steps" pool, one step
// or one write at a time, so a slow subscriber only delays itself. A step that finds no block
// yet is woken by the chain reaching the next height (or stopping), never by a poll; a
// cancelled call or a stopping server closes its iterator, and the address's slot goes back
// before the call finishes. At most `max_subscribers` subscriptions are open at once; one more
// is refused with RESOURCE_EXHAUSTED.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/event/event.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"
#include "service/config/serv_conf.h"
#include "service/pb/event.grpc.pb.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrEventDisabled{"event service disabled"};
inline constexpr ErrorCode kErrRemoteAddress{"get remote address error"};
inline constexpr ErrorCode kErrMaxConn{"maximum connections exceeded"};
inline constexpr ErrorCode kErrSplitHostPort{"split host port error"};
inline constexpr ErrorCode kErrTooManySubscribers{"too many event subscriptions"};

// The subscriptions a node serves at once, from every address together.
inline constexpr int kMaxSubscribers = 256;
// The threads that run every subscription's steps.
inline constexpr size_t kStepThreads = 4;

// The host of a gRPC peer text: "ipv4:10.0.0.7:51234" gives "10.0.0.7", "ipv6:[::1]:5" gives
// "::1". Empty text: kErrRemoteAddress; a text without a port: kErrSplitHostPort with
// "address <a>: missing port in address" (or "too many colons").
Result<std::string> PeerHost(std::string_view peer);

class EventService final : public pb::EventService::CallbackService {
 public:
  // `stop`, when given, ends every open subscription once requested.
  EventService(const servconf::ServConf& cfg, std::unique_ptr<qovaros::event::Router> router,
               std::stop_token stop = {}, int max_subscribers = kMaxSubscribers);
  ~EventService() override;

  grpc::ServerWriteReactor<pb::Event>* Subscribe(grpc::CallbackServerContext* ctx,
                                                 const pb::SubscribeRequest* req) override;

  // Admits one subscription of the peer under the per-address limit; its address on success.
  Result<std::string> ConnPermit(std::string_view peer) EXCLUDES(mu_);
  void ReleaseConn(const std::string& address) EXCLUDES(mu_);
  // The open subscriptions per address.
  std::map<std::string, int64_t> ConnCounts() const EXCLUDES(mu_);
  // The subscriptions open now.
  int Subscribers() const EXCLUDES(mu_);

 private:
  class Stream;
  class Refusal;

  // Gives back an admitted subscription's slots.
  void Release(const std::string& address) EXCLUDES(mu_);

  const bool enable_event_;
  const int64_t max_conn_;
  const int max_subscribers_;
  std::unique_ptr<qovaros::event::Router> router_;
  std::stop_token stop_;

  mutable utils::Mutex mu_;
  std::map<std::string, int64_t> conn_counter_ GUARDED_BY(mu_);
  int subscribers_ GUARDED_BY(mu_) = 0;

  // The streams' steps; last, so that it joins them before anything they use ends.
  workpool::Pool steps_{"event-steps", kStepThreads, 0};
};

// The service over the engine's chains, stopped with the server.
std::unique_ptr<pb::EventService::Service> NewEventService(const servconf::ServConf& cfg,
                                                           qovaros::common::Engine* engine,
                                                           std::stop_token stop);

}  // namespace qchain::rpc
