// The node's event service "pb.EventService": one Subscribe call streams the blocks of one
// chain, each reduced by the subscriber's filter, until the range's end, the client's departure,
// the server's stop or a failure. One client address holds at most `eventAddrMaxConn`
// subscriptions at once (0: no limit).
//
// Each subscription waits for its next block on a thread of its own and writes one event at a
// time; a cancelled call or a stopping server ends the wait at once and gives the address's
// slot back before the call finishes.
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
#include "service/config/serv_conf.h"
#include "service/pb/event.grpc.pb.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrEventDisabled{"event service disabled"};
inline constexpr ErrorCode kErrRemoteAddress{"get remote address error"};
inline constexpr ErrorCode kErrMaxConn{"maximum connections exceeded"};
inline constexpr ErrorCode kErrSplitHostPort{"split host port error"};

// The host of a gRPC peer text: "ipv4:10.0.0.7:51234" gives "10.0.0.7", "ipv6:[::1]:5" gives
// "::1". Empty text: kErrRemoteAddress; a text without a port: kErrSplitHostPort with
// "address <a>: missing port in address" (or "too many colons").
Result<std::string> PeerHost(std::string_view peer);

class EventService final
    : public pb::EventService::WithCallbackMethod_Subscribe<pb::EventService::Service> {
 public:
  // `stop`, when given, ends every open subscription once requested.
  EventService(const servconf::ServConf& cfg, std::unique_ptr<qovaros::event::Router> router,
               std::stop_token stop = {});
  ~EventService() override;

  grpc::ServerWriteReactor<pb::Event>* Subscribe(grpc::CallbackServerContext* ctx,
                                                 const pb::SubscribeRequest* req) override;

  // Admits one subscription of the peer under the per-address limit; its address on success.
  Result<std::string> ConnPermit(std::string_view peer) EXCLUDES(mu_);
  void ReleaseConn(const std::string& address) EXCLUDES(mu_);
  // The open subscriptions per address.
  std::map<std::string, int64_t> ConnCounts() const EXCLUDES(mu_);

  class Reactor;

 private:
  const bool enable_event_;
  const int64_t max_conn_;
  std::unique_ptr<qovaros::event::Router> router_;
  std::stop_token stop_;

  mutable utils::Mutex mu_;
  std::map<std::string, int64_t> conn_counter_ GUARDED_BY(mu_);
};

// The service over the engine's chains, stopped with the server.
std::unique_ptr<pb::EventService::Service> NewEventService(const servconf::ServConf& cfg,
                                                           qovaros::common::Engine* engine,
                                                           std::stop_token stop);

}  // namespace qchain::rpc
