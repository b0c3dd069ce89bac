// A bounded queue of transaction lists (the unconfirmed transactions taken out of the state,
// waiting to be posted again). Push blocks while the queue is full.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/mutex.h"

namespace qchain::state {

inline constexpr size_t kOfflineTxChanSize = 100000;

class TxListQueue {
 public:
  using Item = std::vector<qldgpb::Transaction>;
  explicit TxListQueue(size_t capacity = kOfflineTxChanSize) : capacity_(capacity) {}

  void Push(Item txs) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    while (q_.size() >= capacity_) not_full_.Wait();
    q_.push_back(std::move(txs));
    not_empty_.Signal();
  }
  // Never waits: false (the list is not queued) when the queue is full.
  bool TryPush(Item txs) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(txs));
    not_empty_.Signal();
    return true;
  }
  // Waits for an item.
  Item Pop() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    while (q_.empty()) not_empty_.Wait();
    return TakeFront();
  }
  std::optional<Item> TryPop() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    if (q_.empty()) return std::nullopt;
    return TakeFront();
  }
  size_t Size() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return q_.size();
  }

 private:
  Item TakeFront() REQUIRES(mu_) {
    Item front = std::move(q_.front());
    q_.pop_front();
    not_full_.Signal();
    return front;
  }

  const size_t capacity_;
  utils::Mutex mu_;
  utils::CondVar not_full_{&mu_}, not_empty_{&mu_};
  std::deque<Item> q_ GUARDED_BY(mu_);
};

}  // namespace qchain::state
