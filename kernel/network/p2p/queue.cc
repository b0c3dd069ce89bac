#include "kernel/network/p2p/queue.h"

namespace qchain::network::p2p {

bool MessageQueue::Put(MessagePtr msg, std::chrono::nanoseconds wait) {
  std::unique_lock<std::mutex> l(mu_);
  auto room = [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; };
  if (!room()) not_full_.wait_for(l, wait, [&]() REQUIRES(mu_) { return room(); });
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(msg));
  not_empty_.notify_one();
  return true;
}

MessagePtr MessageQueue::Get() {
  std::unique_lock<std::mutex> l(mu_);
  not_empty_.wait(l, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
  if (items_.empty()) return nullptr;
  MessagePtr m = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return m;
}

MessagePtr MessageQueue::Get(std::chrono::nanoseconds wait) {
  std::unique_lock<std::mutex> l(mu_);
  if (items_.empty() && !closed_) {
    not_empty_.wait_for(l, wait, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
  }
  if (items_.empty()) return nullptr;
  MessagePtr m = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return m;
}

void MessageQueue::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

size_t MessageQueue::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

}  // namespace qchain::network::p2p
