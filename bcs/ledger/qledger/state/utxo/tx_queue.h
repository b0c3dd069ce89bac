// A bounded queue of transaction lists (the unconfirmed transactions taken out of the state,
// waiting to be posted again). Push blocks while the queue is full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

inline constexpr size_t kOfflineTxChanSize = 100000;

class TxListQueue {
 public:
  using Item = std::vector<qldgpb::Transaction>;
  explicit TxListQueue(size_t capacity = kOfflineTxChanSize) : capacity_(capacity) {}

  void Push(Item txs) EXCLUDES(mu_) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&]() REQUIRES(mu_) { return q_.size() < capacity_; });
    q_.push_back(std::move(txs));
    not_empty_.notify_one();
  }
  // Never waits: false (the list is not queued) when the queue is full.
  bool TryPush(Item txs) EXCLUDES(mu_) {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(txs));
    not_empty_.notify_one();
    return true;
  }
  // Waits for an item.
  Item Pop() EXCLUDES(mu_) {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&]() REQUIRES(mu_) { return !q_.empty(); });
    return TakeFront();
  }
  std::optional<Item> TryPop() EXCLUDES(mu_) {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    return TakeFront();
  }
  size_t Size() EXCLUDES(mu_) {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  Item TakeFront() REQUIRES(mu_) {
    Item front = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return front;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Item> q_ GUARDED_BY(mu_);
};

}  // namespace qchain::state
