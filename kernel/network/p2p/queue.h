// A bounded queue of envelopes shared between the network and a consumer (a queue
// subscriber's owner): at most `capacity` envelopes, and with byte limits at most that many
// encoded bytes in all and per sending peer (the envelope's `from`). Safe for concurrent use by
// any number of producers and consumers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "kernel/network/p2p/budget.h"
#include "kernel/network/p2p/message.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::network::p2p {

class MessageQueue {
 public:
  explicit MessageQueue(size_t capacity, BudgetLimits bytes = {})
      : capacity_(capacity), bytes_(bytes) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Puts `msg` when there is room within `wait`; false when the time passed first, the queue
  // is closed, or the envelope alone is larger than a byte limit. The queue keeps the pointer
  // itself, not a copy of the envelope.
  bool Put(MessagePtr msg, std::chrono::nanoseconds wait) EXCLUDES(mu_);
  bool TryPut(MessagePtr msg) EXCLUDES(mu_) { return Put(std::move(msg), {}); }

  // The oldest envelope; waits for one. Null once the queue is closed and empty.
  MessagePtr Get() EXCLUDES(mu_);
  // The oldest envelope, waiting at most `wait`; null when none came.
  MessagePtr Get(std::chrono::nanoseconds wait) EXCLUDES(mu_);
  MessagePtr TryGet() EXCLUDES(mu_) { return Get(std::chrono::nanoseconds{0}); }

  // Wakes every waiter; later puts fail, gets drain what is left.
  void Close() EXCLUDES(mu_);

  size_t Size() const EXCLUDES(mu_);
  size_t Capacity() const { return capacity_; }
  // Encoded bytes of the queued envelopes, in all and of one sender.
  uint64_t Bytes() const { return bytes_.InUse(); }
  uint64_t PeerBytes(const std::string& peer) const { return bytes_.PeerInUse(peer); }
  uint64_t PeakBytes() const { return bytes_.Peak(); }

 private:
  MessagePtr PopLocked() REQUIRES(mu_);

  const size_t capacity_;
  ByteBudget bytes_;  // taken under mu_, so that a Put's check and take are one step
  mutable utils::Mutex mu_;
  utils::CondVar not_full_{&mu_};
  utils::CondVar not_empty_{&mu_};
  struct Item {
    MessagePtr msg;
    uint64_t bytes;  // as taken from the budget
  };
  std::deque<Item> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qchain::network::p2p
