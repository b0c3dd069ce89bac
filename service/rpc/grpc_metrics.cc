/*
 * Counts and times gRPC calls as Prometheus series labelled by type, service and method, with
 * finished calls also split by status code. InitMethod creates a method's series before its first
 * call, so they are exported as zeros. Unary looks a method's series up once and keeps pointers to
 * them, which spares later calls the label maps and family lookups. A Call covers one RPC: its
 * constructor counts the start and the request, and Done adds the reply, the duration and the
 * outcome. Register hands the shared families to the default registry.
 */
#include "service/rpc/grpc_metrics.h"

#include <iterator>
#include <mutex>

#include "lib/metrics/metrics.h"

namespace qchain::rpc {

namespace {

// The 17 standard codes, 0 to 16, for which InitMethod creates zero series. A code left out would
// still be counted by Done, but its series would only appear on first use.
constexpr grpc::StatusCode kAllCodes[] = {
    grpc::StatusCode::OK,
    grpc::StatusCode::CANCELLED,
    grpc::StatusCode::UNKNOWN,
    grpc::StatusCode::INVALID_ARGUMENT,
    grpc::StatusCode::DEADLINE_EXCEEDED,
    grpc::StatusCode::NOT_FOUND,
    grpc::StatusCode::ALREADY_EXISTS,
    grpc::StatusCode::PERMISSION_DENIED,
    grpc::StatusCode::RESOURCE_EXHAUSTED,
    grpc::StatusCode::FAILED_PRECONDITION,
    grpc::StatusCode::ABORTED,
    grpc::StatusCode::OUT_OF_RANGE,
    grpc::StatusCode::UNIMPLEMENTED,
    grpc::StatusCode::INTERNAL,
    grpc::StatusCode::UNAVAILABLE,
    grpc::StatusCode::DATA_LOSS,
    grpc::StatusCode::UNAUTHENTICATED,
};

// Gives the labels common to all families; grpc_code is added by the callers that count handled
// calls. InitMethod and Unary must build equal sets here, or a call would count in a different
// series from the one prepared.
prometheus::Labels Labels(std::string_view type, const std::string& service,
                          const std::string& method) {
  return {{"grpc_type", std::string(type)}, {"grpc_service", service}, {"grpc_method", method}};
}

}  // namespace

// Splits "/pb.Qchain/PostTx" into "pb.Qchain" and "PostTx". Names of another shape give "unknown"
// for both, so the outputs are set on every path.
void SplitMethodName(std::string_view full, std::string* service, std::string* method) {
  if (full.size() > 1 && full[0] == '/') {
    size_t slash = full.find('/', 1);
    // Both parts must be non-empty: "//b" fails on slash > 1 and "/a/" on the last test. Only the
    // first slash after the leading one splits, so "/a/b/c" gives the method "b/c".
    if (slash != std::string_view::npos && slash > 1 && slash + 1 < full.size()) {
      *service = std::string(full.substr(1, slash - 1));
      *method = std::string(full.substr(slash + 1));
      return;
    }
  }
  *service = "unknown";
  *method = "unknown";
}

// These texts become values of the grpc_code label, so changing one starts a new series and breaks
// queries on the old one. Note the single l in "Canceled".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // Needed for values outside the enum's named codes, and in line with Done, which counts those
    // as UNKNOWN.
    default:
      return "Unknown";
  }
}

// The object is never deleted, so calls still finishing during static destruction can use it.
// Initialisation of the local static is thread-safe.
GrpcServerMetrics& GrpcServerMetrics::Default() {
  static GrpcServerMetrics* const kMetrics = new GrpcServerMetrics();
  return *kMetrics;
}

// The families are held by shared_ptr so that the registry can share their ownership. They start
// without series; InitMethod, Unary and Kept add them.
GrpcServerMetrics::GrpcServerMetrics()
    : started_(std::make_shared<prometheus::Family<prometheus::Counter>>(
          "grpc_server_started_total", "Total number of RPCs started on the server.",
          prometheus::Labels{})),
      handled_(std::make_shared<prometheus::Family<prometheus::Counter>>(
          "grpc_server_handled_total",
          "Total number of RPCs completed on the server, regardless of success or failure.",
          prometheus::Labels{})),
      received_(std::make_shared<prometheus::Family<prometheus::Counter>>(
          "grpc_server_msg_received_total",
          "Total number of RPC stream messages received on "
          "the server.",
          prometheus::Labels{})),
      sent_(std::make_shared<prometheus::Family<prometheus::Counter>>(
          "grpc_server_msg_sent_total",
          "Total number of gRPC stream messages sent by the "
          "server.",
          prometheus::Labels{})),
      handling_(std::make_shared<prometheus::Family<prometheus::Histogram>>(
          "grpc_server_handling_seconds",
          "Histogram of response latency (seconds) of gRPC "
          "that had been application-level handled by the server.",
          prometheus::Labels{})) {}

void GrpcServerMetrics::Register() {
  // The flag belongs to the function and not to the object, so the families are registered once
  // per process however often this is called.
  static std::once_flag once;
  std::call_once(once, [this] {
    auto& reg = metrics::DefaultRegistry();
    // The names are ours alone; a refusal would be a programming error caught by tests.
    (void)reg.Register(started_->GetName(), started_);
    (void)reg.Register(handled_->GetName(), handled_);
    (void)reg.Register(received_->GetName(), received_);
    (void)reg.Register(sent_->GetName(), sent_);
    (void)reg.Register(handling_->GetName(), handling_);
  });
}

void GrpcServerMetrics::InitMethod(std::string_view type, std::string_view full_method) {
  std::string service, method;
  SplitMethodName(full_method, &service, &method);
  prometheus::Labels l = Labels(type, service, method);
  started_->Add(l);
  received_->Add(l);
  sent_->Add(l);
  // A family returns the existing histogram when the labels are already known, so the first
  // buckets stay. Unary therefore passes the same ones.
  handling_->Add(l, metrics::DefBuckets());
  for (grpc::StatusCode c : kAllCodes) {
    // A fresh copy for each code is needed, because emplace does not replace an existing key: with
    // one shared map every round would keep the code "OK".
    prometheus::Labels hl = l;
    hl.emplace("grpc_code", CodeName(c));
    handled_->Add(hl);
  }
}

// Returns the kept entry for a method, creating it on first use. Entries are held by pointer, so
// the reference stays valid when the map grows.
GrpcServerMetrics::UnarySeries& GrpcServerMetrics::Unary(std::string_view full_method) {
  {
    // The usual path: a shared lock and a lookup by string_view, without building a string.
    utils::ReaderLock l(&unary_mu_);
    auto it = unary_.find(full_method);
    if (it != unary_.end()) return *it->second;
  }
  std::string service, method;
  SplitMethodName(full_method, &service, &method);
  // Filled before the writer lock is taken, so readers wait only for the insertion. The sent and
  // handled series are not looked up here; Kept does that when they are first counted.
  auto s = std::make_unique<UnarySeries>();
  s->labels = Labels("unary", service, method);
  s->started = &started_->Add(s->labels);
  s->received = &received_->Add(s->labels);
  s->handling = &handling_->Add(s->labels, metrics::DefBuckets());
  utils::WriterLock w(&unary_mu_);
  // Another call may have made them meanwhile: the families gave both the same series.
  auto [it, added] = unary_.try_emplace(std::string(full_method), std::move(s));
  return *it->second;
}

namespace {

// The series of `family` under the labels `labels()` gives, kept in `slot` from its first use.
template <typename MakeLabels>
prometheus::Counter& Kept(std::atomic<prometheus::Counter*>& slot,
                          prometheus::Family<prometheus::Counter>& family,
                          const MakeLabels& labels) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the counter fully built. The labels are only built when the slot is still empty.
  prometheus::Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    // Two first uses find the same series: the family's lookup is idempotent.
    c = &family.Add(labels());
    slot.store(c, std::memory_order_release);
  }
  return *c;
}

}  // namespace

// The call keeps plain pointers to m and its series, so m must outlive it. The request is counted
// right away, since a unary call has exactly one.
GrpcServerMetrics::Call::Call(GrpcServerMetrics* m, std::string_view full_method)
    : series_(&m->Unary(full_method)), m_(m), start_(std::chrono::steady_clock::now()) {
  series_->started->Increment();
  series_->received->Increment();
}

// Meant to run once per call, since each run adds one to handled and records another duration.
void GrpcServerMetrics::Call::Done(grpc::StatusCode code, bool sent_reply) {
  const UnarySeries& s = *series_;
  if (sent_reply) Kept(series_->sent, *m_->sent_, [&] { return s.labels; }).Increment();
  // The steady clock keeps the duration right when the system time is changed during the call.
  series_->handling->Observe(metrics::Seconds(std::chrono::steady_clock::now() - start_));
  // The cast turns a negative code such as -1 into a huge number, so the single upper bound check
  // catches both ends and keeps the index inside the array.
  size_t c = static_cast<size_t>(code);
  if (c >= std::size(series_->handled)) c = grpc::StatusCode::UNKNOWN;
  // The clamped c picks both the slot and the label, so they cannot disagree: code 5 uses slot 5
  // and the label "NotFound".
  Kept(series_->handled[c], *m_->handled_, [&] {
    prometheus::Labels l = s.labels;
    l.emplace("grpc_code", CodeName(static_cast<grpc::StatusCode>(c)));
    return l;
  }).Increment();
}

}  // namespace qchain::rpc
