/*
 * Builds labelled vectors over prometheus-cpp families and exports them as text. An accessor
 * creates its vector on first use, WithLabelValues finds or creates one series in it, and a
 * histogram series can also be fed through a striped front. Registry::Collect asks each registered
 * collectable for its families, and for a histogram vector that first moves the stripes' contents
 * into the series. Recording needs no registration, but the registry's output holds only what was
 * registered.
 */
#include "lib/metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <type_traits>
#include <utility>

namespace qchain::metrics {
namespace {

// With "ledger" and "height_total" this gives "qovaros_ledger_height_total".
std::string FullName(std::string_view subsystem, std::string_view name) {
  std::string s(kNamespace);
  s += '_';
  s += subsystem;
  s += '_';
  s += name;
  return s;
}

// Serves counters and gauges, which need nothing but labels. Family::Add returns the existing
// series when the labels are already present, so a repeated lookup does not reset a value.
template <typename M>
M& AddSeries(prometheus::Family<M>& f, const prometheus::Labels& labels) {
  return f.Add(labels);
}
// A histogram also needs its bounds when it is created. They must be DefBuckets(), because
// StripedHistogram picks buckets from the same list.
template <>
prometheus::Histogram& AddSeries(prometheus::Family<prometheus::Histogram>& f,
                                 const prometheus::Labels& labels) {
  return f.Add(labels, DefBuckets());
}

// A histogram vector's family, each of its striped series folded in first.
class FoldingCollectable final : public prometheus::Collectable {
 public:
  // Shares ownership of both parts, so a registry entry keeps them alive by itself.
  FoldingCollectable(std::shared_ptr<prometheus::Collectable> family,
                     std::shared_ptr<StripedSet> striped)
      : family_(std::move(family)), striped_(std::move(striped)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::shared_ptr<prometheus::Collectable> family_;
  const std::shared_ptr<StripedSet> striped_;
};

// This thread's stripe: threads take the stripes in turn as they first observe.
size_t StripeOfThisThread(size_t stripes) {
  // Numbers threads across the whole process, so a thread uses the same stripe index in each
  // histogram. With 16 stripes, threads 0 and 16 both get stripe 0. Relaxed order is enough
  // because only the uniqueness of the number matters.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}

}  // namespace

// The striped series of one vector, by the series they front.
struct StripedSet {
  utils::Mutex mu;
  // Entries are never erased, so a reference from Of() stays valid after the lock is released, for
  // as long as the set lives.
  std::map<prometheus::Histogram*, std::unique_ptr<StripedHistogram>> by_series GUARDED_BY(mu);

  StripedHistogram& Of(prometheus::Histogram* series) {
    utils::MutexLock l(&mu);
    std::unique_ptr<StripedHistogram>& s = by_series[series];
    // StripedHistogram's constructor is private and open to this struct as a friend, which
    // std::make_unique could not use.
    if (s == nullptr) s.reset(new StripedHistogram(series));
    return *s;
  }
  // Locks are taken in the order set, then stripe. Of() waits while a fold runs, but Observe()
  // does not, since it takes only its stripe's lock.
  void FoldAll() {
    utils::MutexLock l(&mu);
    for (auto& [series, s] : by_series) s->Fold();
  }
};

// The fold has to come first, or the collected series would lack what the stripes still hold. A
// value observed between the two steps shows up in the next collection.
std::vector<prometheus::MetricFamily> FoldingCollectable::Collect() const {
  striped_->FoldAll();
  return family_->Collect();
}

// Counts the value in one bucket only; the series makes the counts cumulative when collected. For
// 0.3 the loop stops at index 8 (bound 0.5), and for 3 it runs to index 11, the infinite bucket.
// NaN fails each comparison and ends there too.
void StripedHistogram::Observe(double seconds) {
  // The first bound at or above the value, as the series itself picks it.
  size_t b = 0;
  while (b < kDefBounds.size() && !(kDefBounds[b] >= seconds)) ++b;
  Stripe& s = stripes_[StripeOfThisThread(kStripes)];
  // Needed even though threads have their own index: more than 16 threads share stripes, and
  // Fold() empties them from another thread.
  utils::MutexLock l(&s.mu);
  s.sum += seconds;
  ++s.counts[b];
}

void StripedHistogram::Fold() {
  // Reused for each stripe; the loop below overwrites all 12 elements, so nothing carries over.
  std::vector<double> increments(kBuckets);
  for (Stripe& s : stripes_) {
    double sum = 0;
    uint64_t observed = 0;
    {
      // The lock covers only the emptying of the stripe and is released before the series is
      // touched, so observers never wait for the series' lock. Counts and sum are taken together,
      // so they describe the same observations.
      utils::MutexLock l(&s.mu);
      for (size_t b = 0; b < kBuckets; ++b) {
        observed += s.counts[b];
        increments[b] = static_cast<double>(std::exchange(s.counts[b], 0));
      }
      sum = std::exchange(s.sum, 0);
    }
    // Tests the count and not the sum, because real observations can add up to 0, such as -1 and
    // 1.
    if (observed > 0) series_->ObserveMultiple(increments, sum);
  }
}

// Splitting off whole seconds keeps the nanoseconds exact for long durations, where the full count
// could exceed what a double holds exactly. The cast truncates toward zero, so -1.5 s becomes -1
// plus -0.5.
double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

const prometheus::Histogram::BucketBoundaries& DefBuckets() {
  // Built on first call, so it is ready even for a series created during static initialization.
  // Copying kDefBounds keeps bucket indexes the same in both lists.
  static const prometheus::Histogram::BucketBoundaries kBuckets(kDefBounds.begin(),
                                                                kDefBounds.end());
  return kBuckets;
}

template <typename M>
Vec<M>::Vec(std::string_view subsystem, std::string_view name, std::string help,
            std::vector<std::string> label_names)
    : family_(std::make_shared<prometheus::Family<M>>(FullName(subsystem, name), help,
                                                      prometheus::Labels{})),
      label_names_(std::move(label_names)) {
  // Only histograms get a striped set and a collectable that folds it; for counters and gauges
  // striped_ stays null and the family is exported directly.
  if constexpr (std::is_same_v<M, prometheus::Histogram>) {
    striped_ = std::make_shared<StripedSet>();
    collectable_ = std::make_shared<FoldingCollectable>(family_, striped_);
  } else {
    collectable_ = family_;
  }
}

template <typename M>
M& Vec<M>::WithLabelValues(std::initializer_list<std::string_view> values) {
  // Guards the indexing of label_names_ below, which pairs names and values by position.
  if (values.size() != label_names_.size()) {
    std::fprintf(stderr, "metrics: %s takes %zu label values, got %zu\n", Name().c_str(),
                 label_names_.size(), values.size());
    std::abort();
  }
  prometheus::Labels labels;
  size_t i = 0;
  for (std::string_view v : values) labels.emplace(label_names_[i++], std::string(v));
  return AddSeries(*family_, labels);
}

template <>
StripedHistogram& HistogramVec::Striped(std::initializer_list<std::string_view> values) {
  // The set is keyed by the series' address, so equal label values lead to the same front.
  return striped_->Of(&WithLabelValues(values));
}

// The member templates are defined in this source file, so each metric type used elsewhere has to
// be instantiated here.
template class Vec<prometheus::Counter>;
template class Vec<prometheus::Gauge>;
template class Vec<prometheus::Histogram>;

// The check and the insertion share one lock, so two threads cannot both add the same name. Only
// the given name is compared: one collectable may be added under two names.
Status Registry::Register(std::string_view name, std::shared_ptr<prometheus::Collectable> c) {
  utils::MutexLock lock(&mu_);
  for (const Entry& e : entries_) {
    if (e.name == name) return Status::Error(kErrDuplicateRegistration, name);
  }
  entries_.push_back(Entry{std::string(name), std::move(c)});
  return Status::OK();
}

// Copies the pointers under the lock and collects after releasing it, so a slow collection does
// not hold up Register(). The shared pointers keep the collectables alive meanwhile.
std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> all;
  {
    utils::MutexLock lock(&mu_);
    for (const Entry& e : entries_) all.push_back(e.collectable);
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto& c : all) {
    for (auto& f : c->Collect()) out.push_back(std::move(f));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never deleted, so it remains usable by static destructors and by threads still running at
  // exit.
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

// Goes through Collect(), so for a histogram vector's Collectable() or a Registry holding it,
// pending striped observations are included.
std::string TextFormat(const prometheus::Collectable& c) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, c.Collect());
  return out.str();
}

// Defines an accessor whose vector is created once, on the first call, and never deleted, so
// references to its series outlive static destruction. The trailing arguments are the label names,
// and their order is the order in which callers must pass values.
#define QC_METRIC_VEC(Type, Fn, subsystem, name, help, ...)                   \
  Type& Fn() {                                                                \
    static Type* const kVec = new Type(subsystem, name, help, {__VA_ARGS__}); \
    return *kVec;                                                             \
  }

QC_METRIC_VEC(GaugeVec, ConcurrentRequestGauge, "common", "concurrent_requests_total",
              "Total number of concurrent requests.", "module")
QC_METRIC_VEC(CounterVec, BytesCounter, "common", "handle_bytes", "Total size of bytes.", "module",
              "method", "handle")
QC_METRIC_VEC(CounterVec, CallMethodCounter, "common", "call_method_total",
              "Total number of call method.", "module", "method", "code")
QC_METRIC_VEC(HistogramVec, CallMethodHistogram, "common", "call_method_seconds",
              "Histogram of call method cost latency.", "module", "method")
QC_METRIC_VEC(CounterVec, ContractInvokeCounter, "contract", "invoke_total",
              "Total number of invoke contract latency.", "bcname", "contract_module",
              "contract_name", "contract_method", "code")
QC_METRIC_VEC(HistogramVec, ContractInvokeHistogram, "contract", "invoke_seconds",
              "Histogram of invoke contract latency.", "bcname", "contract_module", "contract_name",
              "contract_method")
QC_METRIC_VEC(CounterVec, LedgerConfirmTxCounter, "ledger", "confirmed_tx_total",
              "Total number of ledger confirmed tx.", "bcname")
QC_METRIC_VEC(GaugeVec, LedgerHeightGauge, "ledger", "height_total",
              "Total number of ledger height.", "bcname")
QC_METRIC_VEC(GaugeVec, LedgerCacheBytesGauge, "ledger", "cache_bytes",
              "Bytes of records held by the ledger's caches.", "bcname", "cache")
QC_METRIC_VEC(CounterVec, LedgerSwitchBranchCounter, "ledger", "switch_branch_total",
              "Total number of ledger switch branch.", "bcname")
QC_METRIC_VEC(GaugeVec, StateUnconfirmedTxGauge, "state", "unconfirmed_tx_gauge",
              "Total number of miner unconfirmed tx.", "bcname")
QC_METRIC_VEC(CounterVec, NetworkMsgSendCounter, "network", "msg_send_total",
              "Total number of P2P send message.", "bcname", "message")
QC_METRIC_VEC(CounterVec, NetworkMsgSendBytesCounter, "network", "msg_send_bytes",
              "Total size of P2P send message.", "bcname", "message")
QC_METRIC_VEC(HistogramVec, NetworkClientHandlingHistogram, "network", "client_handled_seconds",
              "Histogram of response latency (seconds) of P2P handled.", "bcname", "message")
QC_METRIC_VEC(CounterVec, NetworkMsgReceivedCounter, "network", "msg_received_total",
              "Total number of P2P received message.", "bcname", "message")
QC_METRIC_VEC(CounterVec, NetworkMsgReceivedBytesCounter, "network", "msg_received_bytes",
              "Total size of P2P received message.", "bcname", "message")
QC_METRIC_VEC(HistogramVec, NetworkServerHandlingHistogram, "network", "server_handled_seconds",
              "Histogram of response latency (seconds) of P2P handled.", "bcname", "message")

#undef QC_METRIC_VEC

namespace {
// Created while the program starts, so the vectors exist before any other start-up code.
[[maybe_unused]] const bool kVectorsCreated = [] {
  // Each call is made for its side effect of running the accessor's static initializer. The order
  // is free, and a vector already created by an earlier caller is simply found again.
  ConcurrentRequestGauge();
  BytesCounter();
  CallMethodCounter();
  CallMethodHistogram();
  ContractInvokeCounter();
  ContractInvokeHistogram();
  LedgerConfirmTxCounter();
  LedgerHeightGauge();
  LedgerCacheBytesGauge();
  LedgerSwitchBranchCounter();
  StateUnconfirmedTxGauge();
  NetworkMsgSendCounter();
  NetworkMsgSendBytesCounter();
  NetworkClientHandlingHistogram();
  NetworkMsgReceivedCounter();
  NetworkMsgReceivedBytesCounter();
  NetworkServerHandlingHistogram();
  return true;
}();

// Uses the exported name as the registry key, so a clash in exported names is what stops the
// process.
template <typename V>
void MustRegister(V& v) {
  Status st = DefaultRegistry().Register(v.Name(), v.Collectable());
  if (!st.ok()) {
    std::fprintf(stderr, "metrics: register %s: %s\n", v.Name().c_str(), st.message().c_str());
    std::abort();
  }
}
}  // namespace

// The order here is the order of families in the exported text. A second call stops at
// BytesCounter, the first name already taken. A new vector needs its own line here to be exported.
void RegisterMetrics() {
  MustRegister(BytesCounter());
  MustRegister(ConcurrentRequestGauge());
  MustRegister(CallMethodCounter());
  MustRegister(CallMethodHistogram());
  MustRegister(ContractInvokeCounter());
  MustRegister(ContractInvokeHistogram());
  MustRegister(LedgerConfirmTxCounter());
  MustRegister(LedgerSwitchBranchCounter());
  MustRegister(LedgerHeightGauge());
  MustRegister(LedgerCacheBytesGauge());
  MustRegister(StateUnconfirmedTxGauge());
  MustRegister(NetworkMsgSendCounter());
  MustRegister(NetworkMsgSendBytesCounter());
  MustRegister(NetworkClientHandlingHistogram());
  MustRegister(NetworkMsgReceivedCounter());
  MustRegister(NetworkMsgReceivedBytesCounter());
  MustRegister(NetworkServerHandlingHistogram());
}

}  // namespace qchain::metrics
