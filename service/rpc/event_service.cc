#include "service/rpc/event_service.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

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

// One subscription's reader: a thread of its own pulls the iterator, encodes each block and
// hands it to the stream's thread through a slot of one event, waiting while the slot is full.
// The iterator is the reader's alone but for Close, which ends the reader's wait for a block.
class EventService::Feed {
 public:
  explicit Feed(qovaros::event::Subscription sub) : sub_(std::move(sub)) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() { Close(); }

  Status Start() {
    try {
      reader_ = std::thread([this] { Read(); });
    } catch (const std::system_error& e) {
      return Status::Error(std::string("start event reader: ") + e.what());
    }
    return Status::OK();
  }

  enum class Got { kEvent, kEnd, kNothing };
  // Waits until `deadline` for the next event and moves it to `payload` (kEvent); kEnd once
  // the reader is done and every event it read was taken; kNothing when the wait timed out or
  // was interrupted.
  template <class Deadline>
  Got Take(const Deadline& deadline, std::string* payload) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    while (!slot_.has_value() && !done_ && !interrupted_ && cv_.WaitUntil(deadline)) {
    }
    if (slot_.has_value()) {
      *payload = std::move(*slot_);
      slot_.reset();
      cv_.SignalAll();
      return Got::kEvent;
    }
    return done_ ? Got::kEnd : Got::kNothing;
  }

  // Ends the reader's wait for a block and the stream's wait for an event. Any thread.
  void Interrupt() EXCLUDES(mu_) {
    sub_.iter->Close();
    utils::MutexLock l(&mu_);
    interrupted_ = true;
    cv_.SignalAll();
  }

  // Ends the reader and waits for it.
  void Close() EXCLUDES(mu_) {
    sub_.iter->Close();
    {
      utils::MutexLock l(&mu_);
      closed_ = true;
      cv_.SignalAll();
    }
    if (reader_.joinable()) reader_.join();
  }

  // What ended the reader; only after Close.
  Status Outcome() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return failed_;
  }

 private:
  void Read() EXCLUDES(mu_) {
    qovaros::event::Iterator& it = *sub_.iter;
    Status failed;
    while (it.Next()) {
      Result<std::string> bytes = sub_.encode(*it.Data());
      if (!bytes.ok()) {
        failed = bytes.status();
        break;
      }
      utils::MutexLock l(&mu_);
      while (slot_.has_value() && !closed_) cv_.Wait();
      if (closed_) break;
      slot_ = std::move(*bytes);
      cv_.SignalAll();
    }
    it.Close();
    if (failed.ok()) failed = it.Error();
    utils::MutexLock l(&mu_);
    failed_ = std::move(failed);
    done_ = true;
    cv_.SignalAll();
  }

  qovaros::event::Subscription sub_;

  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  std::optional<std::string> slot_ GUARDED_BY(mu_);  // the next event's payload
  bool done_ GUARDED_BY(mu_) = false;                // the reader has returned
  Status failed_ GUARDED_BY(mu_);                    // what ended it, once done
  bool closed_ GUARDED_BY(mu_) = false;              // the stream wants no more events
  bool interrupted_ GUARDED_BY(mu_) = false;

  std::thread reader_;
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

grpc::Status EventService::Subscribe(grpc::ServerContext* ctx, const pb::SubscribeRequest* req,
                                     grpc::ServerWriter<pb::Event>* writer) {
  if (!enable_event_) return Unknown(Status(kErrEventDisabled));
  Result<std::string> addr = ConnPermit(ctx->peer());
  if (!addr.ok()) return Unknown(addr.status());
  // Every way out from here gives the address's slot back, and the subscriber's once taken.
  bool counted = false;
  struct Release {
    EventService* svc;
    const std::string& addr;
    const bool& counted;
    ~Release() {
      if (counted) {
        utils::MutexLock l(&svc->mu_);
        --svc->subscribers_;
      }
      svc->ReleaseConn(addr);
    }
  } release{this, *addr, counted};
  {
    utils::MutexLock l(&mu_);
    if (subscribers_ >= max_subscribers_) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          std::string(kErrTooManySubscribers.text) + " (at most " +
                              std::to_string(max_subscribers_) + " open at once)");
    }
    ++subscribers_;
    counted = true;
  }
  // Whatever the request's type holds, blocks are served.
  Result<qovaros::event::Subscription> sub = router_->Subscribe(protos::BLOCK, req->filter());
  if (!sub.ok()) return Unknown(sub.status());
  return Stream(ctx, std::move(*sub), writer);
}

grpc::Status EventService::Stream(grpc::ServerContext* ctx, qovaros::event::Subscription sub,
                                  grpc::ServerWriter<pb::Event>* writer) {
  // How long the stream waits for an event before it looks whether its client is still there.
  constexpr auto kCancelPoll = std::chrono::milliseconds(50);
  Feed feed(std::move(sub));
  Status st = feed.Start();
  if (!st.ok()) return Unknown(st);
  std::stop_callback on_stop(stop_, [&feed] { feed.Interrupt(); });
  pb::Event event;
  std::string payload;
  while (!stop_.stop_requested()) {
    const Feed::Got got = feed.Take(std::chrono::steady_clock::now() + kCancelPoll, &payload);
    if (got == Feed::Got::kEnd) break;
    if (got == Feed::Got::kEvent) {
      event.set_payload(std::move(payload));
      // A failed write means the client went away; its status is not ours to report.
      if (!writer->Write(event)) break;
    } else if (ctx->IsCancelled()) {
      break;
    }
  }
  feed.Close();
  if (stop_.stop_requested()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
  }
  st = feed.Outcome();
  return st.ok() ? grpc::Status::OK : Unknown(st);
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
