/*
 * Checks the exported names and labels, registration, the conversion and bucketing of durations,
 * the striped histogram against a plain one, and the text format against promtool. The accessors'
 * vectors and DefaultRegistry() are shared by the whole process, so values recorded in one test
 * remain visible to later ones. Tests that need exact counts therefore build their own vectors,
 * and the promtool test uses its own Registry. Death tests run their statement in a child process,
 * which leaves the parent's state as it was.
 */
#include "lib/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/testing.h"

namespace qchain::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

template <typename V>
std::vector<std::string> Labels(V& v) {
  return v.LabelNames();
}

TEST(MetricsTest, ExportedNamesAndLabels) {
  // Pairs what an accessor reports with the labels it should have; the expected names stand in a
  // separate list below.
  struct Row {
    std::string name;
    std::vector<std::string> labels;
    std::vector<std::string> want_labels;
  };
  // Must keep the same order as want_names, since the two are compared by index. The order of the
  // labels matters as well, because callers pass values by position.
  const std::vector<Row> rows = {
      {ConcurrentRequestGauge().Name(), Labels(ConcurrentRequestGauge()), {"module"}},
      {BytesCounter().Name(), Labels(BytesCounter()), {"module", "method", "handle"}},
      {CallMethodCounter().Name(), Labels(CallMethodCounter()), {"module", "method", "code"}},
      {CallMethodHistogram().Name(), Labels(CallMethodHistogram()), {"module", "method"}},
      {ContractInvokeCounter().Name(),
       Labels(ContractInvokeCounter()),
       {"bcname", "contract_module", "contract_name", "contract_method", "code"}},
      {ContractInvokeHistogram().Name(),
       Labels(ContractInvokeHistogram()),
       {"bcname", "contract_module", "contract_name", "contract_method"}},
      {LedgerConfirmTxCounter().Name(), Labels(LedgerConfirmTxCounter()), {"bcname"}},
      {LedgerHeightGauge().Name(), Labels(LedgerHeightGauge()), {"bcname"}},
      {LedgerCacheBytesGauge().Name(), Labels(LedgerCacheBytesGauge()), {"bcname", "cache"}},
      {LedgerSwitchBranchCounter().Name(), Labels(LedgerSwitchBranchCounter()), {"bcname"}},
      {StateUnconfirmedTxGauge().Name(), Labels(StateUnconfirmedTxGauge()), {"bcname"}},
      {NetworkMsgSendCounter().Name(), Labels(NetworkMsgSendCounter()), {"bcname", "message"}},
      {NetworkMsgSendBytesCounter().Name(),
       Labels(NetworkMsgSendBytesCounter()),
       {"bcname", "message"}},
      {NetworkClientHandlingHistogram().Name(),
       Labels(NetworkClientHandlingHistogram()),
       {"bcname", "message"}},
      {NetworkMsgReceivedCounter().Name(),
       Labels(NetworkMsgReceivedCounter()),
       {"bcname", "message"}},
      {NetworkMsgReceivedBytesCounter().Name(),
       Labels(NetworkMsgReceivedBytesCounter()),
       {"bcname", "message"}},
      {NetworkServerHandlingHistogram().Name(),
       Labels(NetworkServerHandlingHistogram()),
       {"bcname", "message"}},
  };
  const std::vector<std::string> want_names = {
      "qovaros_common_concurrent_requests_total",
      "qovaros_common_handle_bytes",
      "qovaros_common_call_method_total",
      "qovaros_common_call_method_seconds",
      "qovaros_contract_invoke_total",
      "qovaros_contract_invoke_seconds",
      "qovaros_ledger_confirmed_tx_total",
      "qovaros_ledger_height_total",
      "qovaros_ledger_cache_bytes",
      "qovaros_ledger_switch_branch_total",
      "qovaros_state_unconfirmed_tx_gauge",
      "qovaros_network_msg_send_total",
      "qovaros_network_msg_send_bytes",
      "qovaros_network_client_handled_seconds",
      "qovaros_network_msg_received_total",
      "qovaros_network_msg_received_bytes",
      "qovaros_network_server_handled_seconds",
  };
  // Stops here on a mismatch, because the loop indexes want_names by the size of rows.
  ASSERT_EQ(rows.size(), want_names.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, want_names[i]);
    EXPECT_EQ(rows[i].labels, rows[i].want_labels) << rows[i].name;
  }
}

// Recording works before registration but exports nothing until RegisterMetrics runs;
// a second registration stops the process.
TEST(MetricsTest, ExportedOnlyAfterRegistration) {
  // Recorded before registration on purpose: the 42 must still be there when the vector is
  // exported below.
  LedgerHeightGauge().WithLabelValues({"qovar"}).Set(42);
  // Holds only while nothing in this process has called RegisterMetrics() yet.
  EXPECT_THAT(TextFormat(DefaultRegistry()), Not(HasSubstr("qovaros_ledger_height_total")));

  RegisterMetrics();
  std::string text = TextFormat(DefaultRegistry());
  // Shows that registering exposes the series that already existed, with its value, and does not
  // start a new one.
  EXPECT_THAT(text, HasSubstr("qovaros_ledger_height_total{bcname=\"qovar\"} 42"));
  EXPECT_THAT(text, HasSubstr("# HELP qovaros_ledger_height_total Total number of ledger height."));

  // The message names the handle_bytes vector because RegisterMetrics() adds it first, and so it
  // is the first name found taken.
  EXPECT_DEATH(RegisterMetrics(), "qovaros_common_handle_bytes");
}

TEST(MetricsTest, RegistryRefusesClashingName) {
  Registry r;
  // One family serves for all three registrations, which shows that the registry compares the name
  // it is given and not the object or the family's own name.
  auto a = std::make_shared<prometheus::Family<prometheus::Counter>>("x", "", prometheus::Labels{});
  EXPECT_TRUE(r.Register("x", a).ok());
  // The refusal comes back as a status; only RegisterMetrics() turns it into a process stop.
  Status st = r.Register("x", a);
  EXPECT_TRUE(st.Is(kErrDuplicateRegistration)) << st.ToString();
  EXPECT_TRUE(r.Register("y", a).ok());
}

TEST(MetricsTest, WrongLabelCountStops) {
  // The vector has the labels module, method and code, so two values are one too few. The pattern
  // needs to match only part of the message on stderr.
  EXPECT_DEATH(CallMethodCounter().WithLabelValues({"levelDB", "Put"}), "takes 3 label values");
}

TEST(MetricsTest, Seconds) {
  using std::chrono::nanoseconds;
  struct Row {
    nanoseconds d;
    double want;
  };
  // Zero, a fraction of a second, whole seconds plus one nanosecond, and a long duration given in
  // another unit. For 2'000'000'001 ns the result is 2 plus 1 / 10^9.
  const Row rows[] = {
      {nanoseconds(0), 0},
      {nanoseconds(1'500'000), 0.0015},
      {nanoseconds(2'000'000'001), 2.000000001},
      {std::chrono::hours(1), 3600},
  };
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(Seconds(row.d), row.want) << row.d.count();
}

TEST(MetricsTest, HistogramBuckets) {
  struct Row {
    double seconds;
    size_t first_bucket;  // index of the first bucket (of 12, +Inf last) that counts it
  };
  const Row rows[] = {
      {0.0005, 0},  // below one millisecond
      {0.001, 0},   // bounds are inclusive
      {0.3, 8},     // between 0.25 and 0.5
      {2.5, 10},    // the last finite bound
      {3, 11},      // only the implicit infinite bucket
  };
  // A new vector for each row means that each collection holds exactly one observation.
  for (const Row& row : rows) {
    HistogramVec vec("test", "h_seconds", "h", {"case"});
    // Observes into the series directly, so this checks the library's own choice of bucket, which
    // the striped front has to match.
    vec.WithLabelValues({"a"}).Observe(row.seconds);
    auto families = vec.Collectable()->Collect();
    ASSERT_EQ(families.size(), 1u);
    const auto& buckets = families[0].metric.at(0).histogram.bucket;
    // Eleven finite bounds and the infinite one. The check comes before the loop, so a wrong size
    // is reported once.
    ASSERT_EQ(buckets.size(), 12u);
    for (size_t i = 0; i < buckets.size(); ++i) {
      // Counts are cumulative: 0.3 leaves buckets 0 to 7 at 0 and gives 1 in buckets 8 to 11.
      EXPECT_EQ(buckets[i].cumulative_count, i >= row.first_bucket ? 1u : 0u)
          << row.seconds << " bucket " << i;
    }
  }
}

// Observations through the striped front, from several threads and over several collections,
// collect as the same observations made into the series itself.
TEST(MetricsTest, StripedHistogramCollectsAsTheSeries) {
  HistogramVec plain("test", "plain_seconds", "h", {"case"});
  HistogramVec striped("test", "striped_seconds", "h", {"case"});
  // Kept for the whole test, as a hot path would do, and used by all the threads below.
  StripedHistogram& s = striped.Striped({"a"});
  EXPECT_EQ(&s, &striped.Striped({"a"}));
  // Also creates a second series, "b", in the striped family, so the collected metrics have to be
  // searched by label.
  EXPECT_NE(&s, &striped.Striped({"b"}));
  // Below the first bound, on bounds (inclusive), between them, above the last, negative.
  const double values[] = {0.0005, 0.001, 0.003, 0.3, 1, 2.5, 3, 100, -1};
  // Feeds both histograms the same values. The plain one is looked up on each observation, while
  // the striped one goes through the kept reference.
  auto observe = [&](int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (double v : values) {
        plain.WithLabelValues({"a"}).Observe(v);
        s.Observe(v);
      }
    }
  };
  // Collects through Collectable(), which is what folds the stripes; reading the series itself
  // would miss them. With no series "a" the result is an empty histogram.
  auto series_a = [](const HistogramVec& v) {
    const auto families = v.Collectable()->Collect();
    for (const auto& m : families.at(0).metric) {
      if (m.label.at(0).value == "a") return m.histogram;
    }
    return prometheus::ClientMetric::Histogram{};
  };
  auto expect_same = [&](const char* when) {
    const auto p = series_a(plain);
    const auto q = series_a(striped);
    EXPECT_EQ(q.sample_count, p.sample_count) << when;
    // The sums are added up in different orders by the threads and the stripes, and floating-point
    // addition depends on order, so they may differ in the last digits. The relative tolerance
    // works because the sum is positive: one round adds up to 105.8045 despite the -1.
    EXPECT_NEAR(q.sample_sum, p.sample_sum, 1e-9 * p.sample_sum) << when;
    // Inside a lambda a failed ASSERT returns from the lambda only, which is enough to keep the
    // loop from indexing past the end.
    ASSERT_EQ(q.bucket.size(), p.bucket.size()) << when;
    for (size_t i = 0; i < p.bucket.size(); ++i) {
      EXPECT_EQ(q.bucket[i].cumulative_count, p.bucket[i].cumulative_count)
          << when << " bucket " << i;
    }
  };
  std::vector<std::thread> threads;
  // Twenty threads on 16 stripes make some of them share a stripe, so the stripe's lock is
  // exercised too.
  for (int t = 0; t < 20; ++t) threads.emplace_back(observe, 50);
  // All observations must be finished before comparing, or the two histograms could be caught at
  // different points.
  for (auto& t : threads) t.join();
  expect_same("after the threads");
  // 20 threads, 50 rounds and 9 values make 9000. This fixed number catches losses that would hit
  // both histograms alike.
  EXPECT_EQ(series_a(plain).sample_count, 20u * 50 * std::size(values));
  expect_same("collected again");  // a fold moves the stripes' counts, once
  // Adds 27 observations from the main thread after two collections, to show that emptied stripes
  // go on counting and that the new counts add to what the series already holds.
  observe(3);
  expect_same("after more");
}

// The text of every vector, recorded into and registered, passes promtool's checker.
TEST(MetricsTest, TextPassesPromtool) {
  // A registry of its own makes the test independent of whether RegisterMetrics() has run in this
  // process.
  Registry r;
  // A refused name fails the test but does not end it, because the ASSERT leaves only the lambda.
  auto add = [&](auto& v) { ASSERT_TRUE(r.Register(v.Name(), v.Collectable()).ok()); };
  add(BytesCounter());
  add(ConcurrentRequestGauge());
  add(CallMethodCounter());
  add(CallMethodHistogram());
  add(ContractInvokeCounter());
  add(ContractInvokeHistogram());
  add(LedgerConfirmTxCounter());
  add(LedgerSwitchBranchCounter());
  add(LedgerHeightGauge());
  add(StateUnconfirmedTxGauge());
  add(NetworkMsgSendCounter());
  add(NetworkMsgSendBytesCounter());
  add(NetworkClientHandlingHistogram());
  add(NetworkMsgReceivedCounter());
  add(NetworkMsgReceivedBytesCounter());
  add(NetworkServerHandlingHistogram());

  // Gives each vector added above at least one series, so that the checker has samples to look at
  // and not just names. The labels are plausible values; the checks below do not depend on them.
  BytesCounter().WithLabelValues({"levelDB", "Put", "key"}).Increment(3);
  ConcurrentRequestGauge().WithLabelValues({"rpc"}).Set(1);
  CallMethodCounter().WithLabelValues({"levelDB", "Get", "OK"}).Increment();
  CallMethodHistogram().WithLabelValues({"rpc", "PostTx"}).Observe(0.02);
  ContractInvokeCounter().WithLabelValues({"qovar", "wasm", "c1", "m", "OK"}).Increment();
  // Three seconds lies above the last finite bound, so this series counts only in the infinite
  // bucket.
  ContractInvokeHistogram().WithLabelValues({"qovar", "wasm", "c1", "m"}).Observe(3);
  LedgerConfirmTxCounter().WithLabelValues({"qovar"}).Increment(5);
  LedgerSwitchBranchCounter().WithLabelValues({"qovar"}).Increment();
  // Replaces any height that an earlier test set for the same label, since the vector is shared.
  LedgerHeightGauge().WithLabelValues({"qovar"}).Set(7);
  StateUnconfirmedTxGauge().WithLabelValues({"qovar"}).Set(2);
  NetworkMsgSendCounter().WithLabelValues({"qovar", "POSTTX"}).Increment();
  NetworkMsgSendBytesCounter().WithLabelValues({"qovar", "POSTTX"}).Increment(100);
  NetworkClientHandlingHistogram().WithLabelValues({"qovar", "POSTTX"}).Observe(0.001);
  NetworkMsgReceivedCounter().WithLabelValues({"qovar", "SENDBLOCK"}).Increment();
  NetworkMsgReceivedBytesCounter().WithLabelValues({"qovar", "SENDBLOCK"}).Increment(9);
  NetworkServerHandlingHistogram().WithLabelValues({"qovar", "SENDBLOCK"}).Observe(0.5);

  std::string text = TextFormat(r);
  qchain::testing::TempDir tmp("qchain_metrics");
  const std::string dir = tmp.path();
  std::string in = dir + "/metrics.txt", out = dir + "/out.txt";
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before promtool reads it.
  std::ofstream(in) << text;
  // Standard output is redirected first and standard error then follows it, so findings from both
  // land in one file. This needs promtool on the PATH; without it the shell's exit code fails the
  // check below.
  std::string cmd = "promtool check metrics < " + in + " > " + out + " 2>&1";
  // Returns a wait status and not a plain exit code, hence the WIFEXITED and WEXITSTATUS macros
  // below.
  int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  std::vector<std::string> problems;
  // Blank lines are dropped so that only the findings are compared.
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) problems.push_back(line);
  }
  // promtool exits 1 when the text does not parse and 3 when it only has lint findings.
  // The exported names are fixed for dashboards that already scrape them, so the naming
  // lints they draw are expected; anything else is a fault.
  const std::vector<std::string> kNamingLints = {
      "qovaros_common_concurrent_requests_total non-counter metrics should not have \"_total\" "
      "suffix",
      "qovaros_common_handle_bytes counter metrics should have \"_total\" suffix",
      "qovaros_ledger_height_total non-counter metrics should not have \"_total\" suffix",
      "qovaros_network_msg_received_bytes counter metrics should have \"_total\" suffix",
      "qovaros_network_msg_send_bytes counter metrics should have \"_total\" suffix",
      "qovaros_state_unconfirmed_tx_gauge metric name should not include type 'gauge'",
  };
  // The exit code has a meaning only if the command ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << WEXITSTATUS(rc) << "\n" << text;
  // The match is exact apart from order: a new finding fails, and so does a listed one that no
  // longer appears. Renaming a listed metric therefore means updating the list as well.
  EXPECT_THAT(problems, ::testing::UnorderedElementsAreArray(kNamingLints)) << text;
}

}  // namespace
}  // namespace qchain::metrics
