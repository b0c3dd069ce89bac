// The node's exported metrics: process-wide labelled vectors over prometheus-cpp.
//
// Every vector exists from the first use of its accessor and can be recorded into at
// any time from any thread; it is exported only after RegisterMetrics() has added it to
// DefaultRegistry(). Looking a series up by label values hashes the labels under the
// family's lock: hot paths look their series up once and keep the returned reference,
// which stays valid for the life of the process.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"

namespace qchain::metrics {

inline constexpr char kNamespace[] = "qovaros";

inline constexpr ErrorCode kErrDuplicateRegistration{
    "duplicate metrics collector registration attempted"};

// Histogram bucket upper bounds in seconds, 1 ms to 2.5 s.
const prometheus::Histogram::BucketBoundaries& DefBuckets();
// The same bounds as a constant, for code that picks a bucket itself.
inline constexpr std::array<double, 11> kDefBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5};

// A duration as histograms observe it: whole seconds plus the remaining nanoseconds
// divided by 10^9.
double Seconds(std::chrono::nanoseconds d);

class StripedHistogram;
struct StripedSet;

// A family of series of one metric, selected by label values.
template <typename M>
class Vec {
 public:
  Vec(std::string_view subsystem, std::string_view name, std::string help,
      std::vector<std::string> label_names);

  // The series for `values`, given in the order of the label names. A wrong number
  // of values is a programming error that stops the process.
  M& WithLabelValues(std::initializer_list<std::string_view> values);
  // Histograms only: the striped front of the series for `values`, one per series, kept for
  // the life of the vector.
  StripedHistogram& Striped(std::initializer_list<std::string_view> values);

  // The exported name: namespace, subsystem and name joined by "_".
  const std::string& Name() const { return family_->GetName(); }
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  // The family, its striped series folded in before each collection.
  std::shared_ptr<prometheus::Collectable> Collectable() const { return collectable_; }

 private:
  std::shared_ptr<prometheus::Family<M>> family_;
  std::vector<std::string> label_names_;
  std::shared_ptr<StripedSet> striped_;
  std::shared_ptr<prometheus::Collectable> collectable_;
};

// A histogram series that many threads observe at once, as each post observes its steps: each
// thread adds to a stripe of its own, under that stripe's lock, so that observers neither take
// the series' lock nor write its lines in turn (on 8 posting threads an observation took
// about 0.17 us that way, in lines the other cores had just written). The stripes are folded
// into the series before its vector's Collectable() collects it; the series read directly
// lacks what was observed since the last fold.
class StripedHistogram {
 public:
  StripedHistogram(const StripedHistogram&) = delete;
  StripedHistogram& operator=(const StripedHistogram&) = delete;

  // As prometheus::Histogram::Observe, over DefBuckets().
  void Observe(double seconds);
  // Moves what the stripes hold into the series.
  void Fold();

 private:
  friend struct StripedSet;
  explicit StripedHistogram(prometheus::Histogram* series) : series_(series) {}

  static constexpr size_t kStripes = 16;
  static constexpr size_t kBuckets = kDefBounds.size() + 1;  // and the infinite one
  // The lock, the sum and the first bucket share the first line: an observation under a
  // millisecond, as most are, touches that line alone.
  struct alignas(64) Stripe {
    utils::Mutex mu;
    double sum GUARDED_BY(mu) = 0;
    std::array<uint64_t, kBuckets> counts GUARDED_BY(mu){};
  };
  prometheus::Histogram* const series_;
  std::array<Stripe, kStripes> stripes_;
};

using CounterVec = Vec<prometheus::Counter>;
using GaugeVec = Vec<prometheus::Gauge>;
using HistogramVec = Vec<prometheus::Histogram>;  // every series uses DefBuckets()
template <>
StripedHistogram& HistogramVec::Striped(std::initializer_list<std::string_view> values);

// Holds the collectables that are exported, in registration order. Thread-safe.
class Registry : public prometheus::Collectable {
 public:
  // Adds a collectable under its metric name; a name registered before is refused.
  Status Register(std::string_view name, std::shared_ptr<prometheus::Collectable> c);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<prometheus::Collectable> collectable;
  };
  mutable utils::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// The process's registry, served by the metrics endpoint.
Registry& DefaultRegistry();

// Adds the seventeen vectors below to DefaultRegistry(). A refused registration (a
// second call, or a name already taken) stops the process.
void RegisterMetrics();

// The Prometheus text exposition of a collectable.
std::string TextFormat(const prometheus::Collectable& c);

GaugeVec& ConcurrentRequestGauge();   // module
CounterVec& BytesCounter();           // module, method, handle
CounterVec& CallMethodCounter();      // module, method, code
HistogramVec& CallMethodHistogram();  // module, method
CounterVec&
ContractInvokeCounter();  // bcname, contract_module, contract_name, contract_method, code
HistogramVec& ContractInvokeHistogram();  // bcname, contract_module, contract_name, contract_method
CounterVec& LedgerConfirmTxCounter();     // bcname
GaugeVec& LedgerHeightGauge();            // bcname
GaugeVec& LedgerCacheBytesGauge();        // bcname, cache ("block", "header", "tx")
CounterVec& LedgerSwitchBranchCounter();  // bcname
GaugeVec& StateUnconfirmedTxGauge();      // bcname
CounterVec& NetworkMsgSendCounter();      // bcname, message
CounterVec& NetworkMsgSendBytesCounter();        // bcname, message
HistogramVec& NetworkClientHandlingHistogram();  // bcname, message
CounterVec& NetworkMsgReceivedCounter();         // bcname, message
CounterVec& NetworkMsgReceivedBytesCounter();    // bcname, message
HistogramVec& NetworkServerHandlingHistogram();  // bcname, message

}  // namespace qchain::metrics
