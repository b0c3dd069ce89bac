#include "kernel/network/p2p/queue.h"

#include "lib/utils/mutex.h"

namespace qchain::network::p2p {

bool MessageQueue::Put(MessagePtr msg, std::chrono::nanoseconds wait) {
  utils::MutexLock l(&mu_);
  auto room = [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; };
  const auto due = std::chrono::steady_clock::now() + wait;
  while (!room() && not_full_.WaitUntil(due)) {
  }
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(msg));
  not_empty_.Signal();
  return true;
}

MessagePtr MessageQueue::Get() {
  utils::MutexLock l(&mu_);
  while (!closed_ && items_.empty()) not_empty_.Wait();
  if (items_.empty()) return nullptr;
  MessagePtr m = std::move(items_.front());
  items_.pop_front();
  not_full_.Signal();
  return m;
}

MessagePtr MessageQueue::Get(std::chrono::nanoseconds wait) {
  utils::MutexLock l(&mu_);
  const auto due = std::chrono::steady_clock::now() + wait;
  while (items_.empty() && !closed_ && not_empty_.WaitUntil(due)) {
  }
  if (items_.empty()) return nullptr;
  MessagePtr m = std::move(items_.front());
  items_.pop_front();
  not_full_.Signal();
  return m;
}

void MessageQueue::Close() {
  utils::MutexLock l(&mu_);
  closed_ = true;
  not_full_.SignalAll();
  not_empty_.SignalAll();
}

size_t MessageQueue::Size() const {
  utils::MutexLock l(&mu_);
  return items_.size();
}

}  // namespace qchain::network::p2p
