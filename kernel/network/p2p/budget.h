// Byte budgets for what peers make this node hold: envelopes waiting in a queue, bodies being
// inflated and decoded. Each budget has a total and a share per sending peer (the envelope's
// `from`); a take that would pass either is refused, taking nothing. Refusals are logged once
// per peer and interval, so a flood does not become a flood of log lines. Safe for concurrent
// use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "logvane/clock.h"
#include "protos/network.pb.h"

namespace qchain::network::p2p {

using protos::QovarMessage;

struct BudgetLimits {
  uint64_t total = 0;     // 0: no bound
  uint64_t per_peer = 0;  // 0: no bound
};

class ByteBudget {
 public:
  explicit ByteBudget(BudgetLimits limits) : limits_(limits) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` for `peer`; false when the total or the peer's share would pass its bound.
  bool Take(const std::string& peer, uint64_t bytes) EXCLUDES(mu_);
  // Gives back what a Take of `peer` took.
  void Give(const std::string& peer, uint64_t bytes) EXCLUDES(mu_);
  // Whether a take of `bytes` could ever succeed.
  bool Fits(uint64_t bytes) const;

  uint64_t InUse() const EXCLUDES(mu_);
  uint64_t PeerInUse(const std::string& peer) const EXCLUDES(mu_);
  uint64_t Peak() const EXCLUDES(mu_);
  const BudgetLimits& limits() const { return limits_; }

 private:
  const BudgetLimits limits_;
  mutable utils::Mutex mu_;
  uint64_t in_use_ GUARDED_BY(mu_) = 0;
  uint64_t peak_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t> per_peer_ GUARDED_BY(mu_);  // only peers holding bytes
};

// Says yes at most once per key and interval: for logging refusals of one peer.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::nanoseconds interval,
                      std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock())
      : interval_(interval), clock_(std::move(clock)) {}
  // True when `key` was not let through within the interval; counts the ones held back.
  bool Allow(const std::string& key, uint64_t* held_back = nullptr) EXCLUDES(mu_);

 private:
  struct Entry {
    logvane::TimePoint last;
    uint64_t held_back = 0;
  };
  const std::chrono::nanoseconds interval_;
  std::shared_ptr<const logvane::Clock> clock_;
  utils::Mutex mu_;
  std::map<std::string, Entry> last_ GUARDED_BY(mu_);
};

// The budget every inflation of a peer's body takes from (Unmarshal), twice the inflated size
// (the bytes and the record decoded from them) for as long as it lasts: 640 MiB in all, and
// one largest message and a little per peer.
inline constexpr BudgetLimits kInflateLimits{uint64_t{640} << 20, uint64_t{288} << 20};
ByteBudget& InflateBudget();

// The size a body inflates to, read from its Snappy header without inflating it (its own size
// when it is not compressed); false for a header that does not decode.
bool InflatedSize(const QovarMessage& msg, uint64_t* size);

}  // namespace qchain::network::p2p
