#include "service/rpc/event_service.h"

#include <optional>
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

// One subscription: admitted on the gRPC thread, then streamed from a thread of its own that
// waits for each block and for the write of the previous one. gRPC calls OnCancel and OnDone on
// threads of its own; they take `mu_`, which the constructor holds, so what the constructor set
// is theirs to read without relying on gRPC's own ordering.
class EventService::Reactor final : public grpc::ServerWriteReactor<pb::Event> {
 public:
  Reactor(EventService* svc, grpc::CallbackServerContext* ctx, const pb::SubscribeRequest* req)
      : svc_(svc) {
    utils::MutexLock l(&mu_);
    if (!svc_->enable_event_) {
      Finish(Unknown(Status(kErrEventDisabled)));
      return;
    }
    auto addr = svc_->ConnPermit(ctx->peer());
    if (!addr.ok()) {
      Finish(Unknown(addr.status()));
      return;
    }
    addr_ = std::move(*addr);
    // Whatever the request's type holds, blocks are served.
    auto sub = svc_->router_->Subscribe(protos::BLOCK, req->filter());
    if (!sub.ok()) {
      Release();
      Finish(Unknown(sub.status()));
      return;
    }
    sub_ = std::move(*sub);
    on_stop_.emplace(svc_->stop_, [this] { sub_.iter->Close(); });
    worker_ = std::thread([this] { Stream(); });
  }

  void OnCancel() override {
    utils::MutexLock l(&mu_);
    if (sub_.iter) sub_.iter->Close();
  }

  void OnWriteDone(bool ok) override {
    utils::MutexLock l(&mu_);
    write_ok_ = ok;
    writing_ = false;
    cv_.SignalAll();
  }

  void OnDone() override {
    { utils::MutexLock l(&mu_); }
    if (worker_.joinable()) {
      // OnDone may run on the streaming thread itself, inside its Finish.
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
    delete this;
  }

 private:
  void Stream() {
    Status failed;
    while (sub_.iter->Next()) {
      auto bytes = sub_.encode(*sub_.iter->Data());
      if (!bytes.ok()) {
        failed = bytes.status();
        break;
      }
      event_.set_payload(std::move(*bytes));
      {
        utils::MutexLock l(&mu_);
        writing_ = true;
      }
      StartWrite(&event_);
      utils::MutexLock l(&mu_);
      while (writing_) cv_.Wait();
      // A failed write means the client went away; its status is not ours to report.
      if (!write_ok_) break;
    }
    sub_.iter->Close();
    on_stop_.reset();
    Status st = failed.ok() ? sub_.iter->Error() : failed;
    Release();
    if (svc_->stop_.stop_requested()) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
    } else {
      Finish(st.ok() ? grpc::Status::OK : Unknown(st));
    }
  }

  void Release() {
    if (!addr_.has_value()) return;
    svc_->ReleaseConn(*addr_);
    addr_.reset();
  }

  EventService* svc_;
  std::optional<std::string> addr_;  // set while the slot is held
  qovaros::event::Subscription sub_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  pb::Event event_;
  std::thread worker_;

  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool writing_ GUARDED_BY(mu_) = false;
  bool write_ok_ GUARDED_BY(mu_) = true;
};

EventService::EventService(const servconf::ServConf& cfg,
                           std::unique_ptr<qovaros::event::Router> router, std::stop_token stop)
    : enable_event_(cfg.enable_event),
      max_conn_(cfg.event_addr_max_conn),
      router_(std::move(router)),
      stop_(std::move(stop)) {
  // Subscriptions are made on gRPC's threads: they take `mu_` first, so what the service was
  // built with reaches them through a lock rather than through gRPC's own ordering.
  utils::MutexLock l(&mu_);
}

EventService::~EventService() = default;

grpc::ServerWriteReactor<pb::Event>* EventService::Subscribe(grpc::CallbackServerContext* ctx,
                                                             const pb::SubscribeRequest* req) {
  { utils::MutexLock l(&mu_); }
  return new Reactor(this, ctx, req);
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

std::unique_ptr<pb::EventService::Service> NewEventService(const servconf::ServConf& cfg,
                                                           qovaros::common::Engine* engine,
                                                           std::stop_token stop) {
  return std::make_unique<EventService>(cfg, qovaros::event::NewRouter(engine), std::move(stop));
}

}  // namespace qchain::rpc
