// A BATCHPOSTTX of independent signed transfers from a peer, admitted by one node and relayed
// on: the time from the send to the relayed batch arriving at the node's one static peer, over
// loopback, beside OpenSSL's P-256 verification of the same number of signatures one after
// another on one thread (what admitting them in turn would at least cost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "test/sync/cluster.h"

namespace {

using namespace qchain;  // NOLINT
using network::p2p::MessagePtr;
using protos::QovarMessage;
using synctest::kQuota;
namespace p2p = network::p2p;

constexpr int kRounds = 5;

MessagePtr Batch(const std::vector<std::shared_ptr<qldgpb::Transaction>>& txs) {
  protos::Transactions body;
  for (const auto& t : txs) *body.add_txs() = *t;
  return p2p::NewMessage(QovarMessage::BATCHPOSTTX, &body, {p2p::WithBCName("qovar")});
}

// One node with an observer as its only static peer, a sender, and for each round a batch of
// `n` transfers, each spending its own output of a transfer admitted beforehand.
class Relay {
 public:
  static Relay& Get(int n) {
    auto& r = Made()[n];
    if (!r) r.reset(new Relay(n));
    return *r;
  }
  // Stops every node made, before the process ends.
  static void StopAll() { Made().clear(); }
  ~Relay() {
    if (engine_) engine_->Exit();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  // Sends the next round's batch and waits until the relayed transfers add up to `n` more; the
  // seconds that took, or -1.
  double RunRound() {
    if (next_ == rounds_.size()) return -1;
    const size_t k = next_++;
    const size_t before = Relayed();
    const auto start = std::chrono::steady_clock::now();
    if (!sender_.Send(cluster_[0].HostPort(), rounds_[k]).ok()) return -1;
    if (!WaitRelayed(before + n_)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  explicit Relay(int n) : n_(n), cluster_(1, {}) {
    observer_.Handle(QovarMessage::BATCHPOSTTX, [this](const auto&, const MessagePtr& m) {
      protos::Transactions txs;
      if (p2p::Unmarshal(*m, &txs).ok()) {
        std::lock_guard<std::mutex> l(mu_);
        relayed_ += static_cast<size_t>(txs.txs_size());
      }
      cv_.notify_all();
      return p2p::HandleResult{nullptr, Status::OK()};
    });
    observer_.Start();
    cluster_.SetPeers(0, {}, {observer_.HostPort()});
    auto e = cluster_[0].dir->NewEngine();
    if (!e.ok()) return;
    engine_ = *e;
    thread_ = std::thread([eng = engine_] { (void)eng->Run(); });
    NodeDirs& d = *cluster_[0].dir;
    const std::string root =
        (*(*engine_->Get("qovar"))->Context()->ledger->QueryBlockByHeight(0))->transactions(0).txid();
    // The outputs the rounds spend, one funding transfer per round.
    std::string prev = root;
    int32_t offset = 0;
    int64_t left = kQuota;
    std::vector<std::shared_ptr<qldgpb::Transaction>> funding;
    for (int k = 0; k < kRounds; ++k) {
      std::vector<std::pair<std::string, int64_t>> outs(n, {d.alice().addr, 1});
      outs.emplace_back(d.alice().addr, left - n);
      funding.push_back(d.Transfer(d.alice(), prev, offset, left, outs, "fund" + std::to_string(k)));
      prev = funding.back()->txid();
      offset = n;
      left -= n;
    }
    for (int k = 0; k < kRounds; ++k) {
      std::vector<std::shared_ptr<qldgpb::Transaction>> spends;
      for (int i = 0; i < n; ++i) {
        spends.push_back(d.Transfer(d.alice(), funding[k]->txid(), i, 1, {{d.node().addr, 1}},
                                    "r" + std::to_string(k) + "." + std::to_string(i)));
      }
      rounds_.push_back(Batch(spends));
    }
    if (!sender_.Send(cluster_[0].HostPort(), Batch(funding)).ok()) return;
    ok_ = WaitRelayed(funding.size());
  }
  static std::map<int, std::unique_ptr<Relay>>& Made() {
    static auto* made = new std::map<int, std::unique_ptr<Relay>>;
    return *made;
  }

  using NodeDirs = enginetest::NodeDir;
  size_t Relayed() {
    std::lock_guard<std::mutex> l(mu_);
    return relayed_;
  }
  bool WaitRelayed(size_t count) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return relayed_ >= count; });
  }

  const int n_;
  synctest::Probe observer_;
  synctest::Probe sender_;
  synctest::Cluster cluster_;
  std::shared_ptr<qovaros::common::Engine> engine_;
  std::thread thread_;
  std::vector<MessagePtr> rounds_;
  size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t relayed_ = 0;
  bool ok_ = false;
};

void BM_RelayedBatchAdmission(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Relay& r = Relay::Get(n);
  if (!r.ok()) {
    state.SkipWithError("the node did not relay its funding transfers");
    return;
  }
  for (auto _ : state) {
    const double s = r.RunRound();
    if (s < 0) {
      state.SkipWithError("a batch was not relayed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["tx/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayedBatchAdmission)
    ->ArgName("txs")
    ->Arg(2000)
    ->Arg(200)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready, on
// one thread.
void BM_P256VerifyBound(benchmark::State& state) {
  static const qchain::bench::P256Fixture* f =
      new qchain::bench::P256Fixture("relay benchmark key seed", "relay benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
BENCHMARK(BM_P256VerifyBound)->Threads(1)->UseRealTime()->MinTime(0.2)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Relay::StopAll();
  return 0;
}
