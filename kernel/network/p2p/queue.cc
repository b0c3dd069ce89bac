/*
 * Passes envelopes from producers to consumers in arrival order, bounded by count and by encoded
 * bytes. Put reserves bytes in the budget before it appends, and PopLocked gives them back for
 * both forms of Get. One mutex covers the list, the closed flag and these budget steps, with one
 * condition for room and one for arrivals.
 */
#include "kernel/network/p2p/queue.h"

#include "lib/utils/mutex.h"

namespace qchain::network::p2p {
namespace {

uint64_t EnvelopeBytes(const QovarMessage& m) { return m.ByteSizeLong(); }

}  // namespace

bool MessageQueue::Put(MessagePtr msg, std::chrono::nanoseconds wait) {
  if (!msg) return false;
  const uint64_t size = EnvelopeBytes(*msg);
  const std::string& peer = msg->header().from();
  if (!bytes_.Fits(size)) return false;  // could never be taken: no point waiting
  utils::MutexLock l(&mu_);
  auto taken = [&]() REQUIRES(mu_) {
    // The order matters: Take reserves the bytes when it succeeds, so it runs last, after the
    // queue is known to be open and below capacity. A failed attempt therefore leaves nothing to
    // undo.
    return !closed_ && items_.size() < capacity_ && bytes_.Take(peer, size);
  };
  const auto due = std::chrono::steady_clock::now() + wait;
  bool ok = taken();
  while (!ok && !closed_ && not_full_.WaitUntil(due)) ok = taken();
  if (!ok && !closed_) ok = taken();  // room may have come with the time-out
  if (!ok) return false;
  items_.push_back(Item{std::move(msg), size});
  not_empty_.Signal();
  return true;
}

MessagePtr MessageQueue::PopLocked() {
  Item it = std::move(items_.front());
  items_.pop_front();
  bytes_.Give(it.msg->header().from(), it.bytes);
  MessagePtr m = std::move(it.msg);
  // Bytes freed may let any waiting sender in, not only the next in line.
  not_full_.SignalAll();
  return m;
}

MessagePtr MessageQueue::Get() {
  utils::MutexLock l(&mu_);
  while (!closed_ && items_.empty()) not_empty_.Wait();
  // Closing does not discard envelopes: null is returned only once the list is empty.
  if (items_.empty()) return nullptr;
  return PopLocked();
}

MessagePtr MessageQueue::Get(std::chrono::nanoseconds wait) {
  utils::MutexLock l(&mu_);
  const auto due = std::chrono::steady_clock::now() + wait;
  while (items_.empty() && !closed_ && not_empty_.WaitUntil(due)) {
  }
  if (items_.empty()) return nullptr;
  return PopLocked();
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
