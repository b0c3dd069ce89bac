// The dispatcher: hands each received envelope to the subscribers of its type.
//
// At most kMaxParallelHandlers handlers of one dispatcher run at once, over all its Dispatch
// calls: one matching subscriber runs on the calling thread, the others on a pool of at most that
// many threads. A Dispatch call waits for a free slot while all are taken, and returns once every
// handler it started has finished. An envelope handled within the last 3 s is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "kernel/network/p2p/message.h"
#include "kernel/network/p2p/subscriber.h"
#include "lib/utils/status.h"
#include "logvane/clock.h"

namespace qchain::network {
class NetCtx;
}

namespace qchain::network::p2p {

inline constexpr size_t kMaxParallelHandlers = 1024;
inline constexpr std::chrono::seconds kHandledLifetime{3};
// At most this many recently handled keys are remembered; the oldest go first.
inline constexpr size_t kMaxHandledKeys = 65536;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // kErrMessageEmpty, kErrStreamNil, kErrNotRegister (the type never had a subscriber); success
  // otherwise, whatever the handlers did.
  virtual Status Dispatch(const MessagePtr& msg, Stream* stream) = 0;
  // kErrSubscriber (null or type MSG_TYPE_NONE), kErrRegistered (this object already is).
  virtual Status Register(const std::shared_ptr<Subscriber>& sub) = 0;
  // kErrSubscriber, kErrNotRegister.
  virtual Status UnRegister(const std::shared_ptr<Subscriber>& sub) = 0;
  // Remembers the envelope as handled for 3 s / whether it is remembered.
  virtual void MaskHandled(const QovarMessage& msg) = 0;
  virtual bool IsHandled(const QovarMessage& msg) = 0;
};

struct DispatcherSettings {
  size_t max_parallel = kMaxParallelHandlers;
  std::chrono::nanoseconds handled_lifetime = kHandledLifetime;
  size_t max_handled_keys = kMaxHandledKeys;
  std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock();
};

std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<NetCtx> ctx,
                                          DispatcherSettings settings = {});

}  // namespace qchain::network::p2p
