#include "service/rpc/event_service.h"

#include <functional>
#include <optional>

#include "lib/utils/mutex.h"

namespace qchain::rpc {

namespace {

Status SplitError(std::string_view addr, const char* why) {
  return Status::Coded(kErrSplitHostPort, "address " + std::string(addr) + ": " + why);
}

grpc::Status Unknown(const Status& st) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, st.message());
}

}  // namespace

Result<std::string> PeerHost(std::string_view peer) {
  if (peer.empty()) return Status(kErrRemoteAddress);
  std::string_view addr = peer;
  for (std::string_view scheme : {"ipv4:", "ipv6:", "unix:"}) {
    if (addr.substr(0, scheme.size()) == scheme) {
      addr.remove_prefix(scheme.size());
      break;
    }
  }
  // "host:port" or "[host]:port", as a network address splits.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return SplitError(addr, "missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return SplitError(addr, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return SplitError(addr, "too many colons in address");
  }
  return std::string(host);
}

// One subscription as a callback-API reactor: no thread of its own. Its steps (read the next
// block, filter, encode, start the write) run on the service's step pool; a step that finds no
// block yet asks the iterator to wake it when the chain reaches the next height or stops, and
// a finished write starts the next step. At most one step or one write is in progress at a
// time, so the iterator and the event are used by one thread at a time, and Finish comes from a
// step or a write's end only. The reactor owns itself until OnDone; a step queued or a wake
// in flight holds it as well (a wake only weakly).
class EventService::Stream final : public grpc::ServerWriteReactor<pb::Event>,
                                   public std::enable_shared_from_this<Stream> {
 public:
  Stream(EventService* svc, std::string addr) : svc_(svc), addr_(std::move(addr)) {}

  // Starts streaming; gRPC holds the reactor from here until OnDone.
  void Begin(qovaros::event::Subscription sub) EXCLUDES(mu_) {
    sub_ = std::move(sub);
    // A stop requested already runs Interrupt here, before the iterator is published: the
    // first step sees the stop instead.
    on_stop_.emplace(svc_->stop_, [this] { Interrupt(); });
    {
      // gRPC orders its callbacks with locks a race detector cannot see; every callback
      // takes ours first, so what one thread did is visible to the next.
      utils::MutexLock l(&mu_);
      iter_ = sub_.iter.get();
      self_ = shared_from_this();
    }
    Schedule();
  }

  void OnWriteDone(bool ok) override {
    // A failed write means the client went away; its status is not ours to report.
    if (!ok) {
      End(grpc::Status::OK);
      return;
    }
    Schedule();
  }
  void OnCancel() override { Interrupt(); }
  void OnDone() override EXCLUDES(mu_) {
    std::shared_ptr<Stream> last;
    {
      utils::MutexLock l(&mu_);
      last = std::move(self_);
    }
    // Outside the lock: a stop callback running now may be waiting for it.
    on_stop_.reset();
  }

 private:
  // Ends a wait for a block; the next step sees why. Any thread. gRPC may run OnCancel while
  // OnDone and the last queued step let the stream go: the iterator lives until Close returns.
  void Interrupt() EXCLUDES(mu_) {
    std::shared_ptr<Stream> keep = weak_from_this().lock();
    if (keep == nullptr) return;  // being destroyed: nothing waits any more
    qovaros::event::Iterator* it = nullptr;
    {
      utils::MutexLock l(&mu_);
      it = iter_;
    }
    if (it != nullptr) it->Close();
  }

  void Schedule() {
    if (Finished()) return;
    (void)svc_->steps_.Submit([s = shared_from_this()] { s->Step(); });
  }

  void Step() EXCLUDES(mu_) {
    using qovaros::event::Iterator;
    qovaros::event::Iterator& it = *sub_.iter;
    for (;;) {
      if (Finished()) return;
      if (svc_->stop_.stop_requested()) {
        End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
        return;
      }
      const Iterator::Step step = it.TryNext();
      if (step == Iterator::Step::kItem) {
        Result<std::string> bytes = sub_.encode(*it.Data());
        if (!bytes.ok()) {
          End(Unknown(bytes.status()));
          return;
        }
        event_.set_payload(std::move(*bytes));
        {
          // Publishes this step's work to the thread of OnWriteDone (see Begin).
          utils::MutexLock l(&mu_);
        }
        StartWrite(&event_);
        return;
      }
      if (step == Iterator::Step::kEnd) {
        Status err = it.Error();
        End(err.ok() ? grpc::Status::OK : Unknown(err));
        return;
      }
      if (step == Iterator::Step::kWait) {
        it.OnReady([w = weak_from_this()] {
          if (auto s = w.lock()) s->Schedule();
        });
        return;
      }
      // Due but not readable yet: a rare pause, cut short by the server's stop.
      utils::SleepUnlessStopped(qovaros::event::kRetryPause, svc_->stop_);
    }
  }

  bool Finished() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return finished_;
  }
  // Finishes the call once (later calls do nothing); never under our lock, since gRPC may run
  // reactions inline.
  void End(grpc::Status st) EXCLUDES(mu_) {
    {
      utils::MutexLock l(&mu_);
      if (finished_) return;
      finished_ = true;
    }
    // The slots go back before the client can see the end, so it may subscribe again at once.
    svc_->Release(addr_);
    Finish(std::move(st));
  }

  EventService* const svc_;
  const std::string addr_;
  qovaros::event::Subscription sub_;  // set by Begin; then used by one step at a time
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;  // from Begin to OnDone
  pb::Event event_;  // the event being written

  utils::Mutex mu_;
  bool finished_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Stream> self_ GUARDED_BY(mu_);  // gRPC's hold, from Begin to OnDone
  qovaros::event::Iterator* iter_ GUARDED_BY(mu_) = nullptr;
};

// A call refused before it streams anything.
class EventService::Refusal final : public grpc::ServerWriteReactor<pb::Event> {
 public:
  explicit Refusal(grpc::Status st) { Finish(std::move(st)); }
  void OnDone() override { delete this; }
};

EventService::EventService(const servconf::ServConf& cfg,
                           std::unique_ptr<qovaros::event::Router> router, std::stop_token stop,
                           int max_subscribers)
    : enable_event_(cfg.enable_event),
      max_conn_(cfg.event_addr_max_conn),
      max_subscribers_(max_subscribers),
      router_(std::move(router)),
      stop_(std::move(stop)) {}

EventService::~EventService() = default;

grpc::ServerWriteReactor<pb::Event>* EventService::Subscribe(grpc::CallbackServerContext* ctx,
                                                             const pb::SubscribeRequest* req) {
  if (!enable_event_) return new Refusal(Unknown(Status(kErrEventDisabled)));
  Result<std::string> addr = ConnPermit(ctx->peer());
  if (!addr.ok()) return new Refusal(Unknown(addr.status()));
  {
    utils::MutexLock l(&mu_);
    if (subscribers_ >= max_subscribers_) {
      l.Unlock();
      ReleaseConn(*addr);
      return new Refusal(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                      std::string(kErrTooManySubscribers.text) + " (at most " +
                                          std::to_string(max_subscribers_) + " open at once)"));
    }
    ++subscribers_;
  }
  // Whatever the request's type holds, blocks are served.
  Result<qovaros::event::Subscription> sub = router_->Subscribe(protos::BLOCK, req->filter());
  if (!sub.ok()) {
    Release(*addr);
    return new Refusal(Unknown(sub.status()));
  }
  auto stream = std::make_shared<Stream>(this, *addr);
  stream->Begin(std::move(*sub));
  return stream.get();
}

void EventService::Release(const std::string& address) {
  {
    utils::MutexLock l(&mu_);
    --subscribers_;
  }
  ReleaseConn(address);
}

Result<std::string> EventService::ConnPermit(std::string_view peer) {
  QC_ASSIGN_OR_RETURN(std::string addr, PeerHost(peer));
  if (max_conn_ == 0) return addr;
  utils::MutexLock l(&mu_);
  auto it = conn_counter_.find(addr);
  if (it == conn_counter_.end()) {
    conn_counter_.emplace(addr, 1);
  } else if (it->second >= max_conn_) {
    return Status(kErrMaxConn);
  } else {
    ++it->second;
  }
  return addr;
}

void EventService::ReleaseConn(const std::string& address) {
  if (max_conn_ == 0) return;
  utils::MutexLock l(&mu_);
  auto it = conn_counter_.find(address);
  if (it == conn_counter_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    conn_counter_.erase(it);
  }
}

std::map<std::string, int64_t> EventService::ConnCounts() const {
  utils::MutexLock l(&mu_);
  return conn_counter_;
}

int EventService::Subscribers() const {
  utils::MutexLock l(&mu_);
  return subscribers_;
}

std::unique_ptr<pb::EventService::Service> NewEventService(const servconf::ServConf& cfg,
                                                           qovaros::common::Engine* engine,
                                                           std::stop_token stop) {
  return std::make_unique<EventService>(cfg, qovaros::event::NewRouter(engine), std::move(stop));
}

}  // namespace qchain::rpc
