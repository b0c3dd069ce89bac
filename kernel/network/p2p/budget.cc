/*
 * Accounts for bytes held per peer and in all, thins out repeated log lines, and reads a body's
 * inflated size before any memory is spent on it. A caller can learn the size first, take that
 * much from a budget, and must later give back the same amount under the same peer name. Each
 * object guards its state with its own mutex, so the checks and the update of one take are a
 * single step.
 */
#include "kernel/network/p2p/budget.h"

#include <snappy.h>

#include <algorithm>
#include <iterator>

namespace qchain::network::p2p {

bool ByteBudget::Fits(uint64_t bytes) const {
  return (limits_.total == 0 || bytes <= limits_.total) &&
         (limits_.per_peer == 0 || bytes <= limits_.per_peer);
}

bool ByteBudget::Take(const std::string& peer, uint64_t bytes) {
  utils::MutexLock l(&mu_);
  uint64_t total = 0;
  if (__builtin_add_overflow(in_use_, bytes, &total)) return false;
  if (limits_.total != 0 && total > limits_.total) return false;
  auto it = per_peer_.find(peer);
  const uint64_t mine = it == per_peer_.end() ? 0 : it->second;
  // Compares by subtraction because a sum could wrap. With a share of 60 and 40 in use, a take of
  // 30 fails as 40 > 60 - 30.
  if (limits_.per_peer != 0 && (bytes > limits_.per_peer || mine > limits_.per_peer - bytes)) {
    return false;
  }
  // A zero take leaves no map entry, since a zero Give returns early and would never erase it.
  if (bytes == 0) return true;
  in_use_ = total;
  if (in_use_ > peak_) peak_ = in_use_;
  if (it == per_peer_.end()) {
    per_peer_.emplace(peer, bytes);
  } else {
    it->second += bytes;
  }
  return true;
}

void ByteBudget::Give(const std::string& peer, uint64_t bytes) {
  if (bytes == 0) return;
  utils::MutexLock l(&mu_);
  // Clamped at zero, as unsigned subtraction would wrap to a huge value and block later takes.
  in_use_ -= std::min(in_use_, bytes);
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) per_peer_.erase(it);
}

uint64_t ByteBudget::InUse() const {
  utils::MutexLock l(&mu_);
  return in_use_;
}

uint64_t ByteBudget::PeerInUse(const std::string& peer) const {
  utils::MutexLock l(&mu_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

uint64_t ByteBudget::Peak() const {
  utils::MutexLock l(&mu_);
  return peak_;
}

bool LogLimiter::Allow(const std::string& key, uint64_t* held_back) {
  const logvane::TimePoint now = clock_->Now();
  utils::MutexLock l(&mu_);
  // Old keys go once their interval is over, so the map holds only recent senders.
  for (auto it = last_.begin(); it != last_.end() && last_.size() > 1024;) {
    it = now - it->second.last >= interval_ ? last_.erase(it) : std::next(it);
  }
  auto [it, fresh] = last_.try_emplace(key);
  // A key seen for the first time passes whatever the clock says.
  if (!fresh && now - it->second.last < interval_) {
    ++it->second.held_back;
    return false;
  }
  if (held_back != nullptr) *held_back = it->second.held_back;
  it->second.last = now;
  it->second.held_back = 0;
  return true;
}

ByteBudget& InflateBudget() {
  static ByteBudget* b = new ByteBudget(kInflateLimits);  // lives as long as the process
  return *b;
}

bool InflatedSize(const QovarMessage& msg, uint64_t* size) {
  const std::string& in = msg.data().msginfo();
  if (!msg.header().enablecompress() || in.empty()) {
    *size = in.size();
    return true;
  }
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return false;
  *size = n;
  return true;
}

}  // namespace qchain::network::p2p
