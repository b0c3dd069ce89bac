// Subscribers: who serves received envelopes of one message type, either with a handler whose
// reply goes back to the sender, or with a queue that an owner's task reads.
//
//   auto sub = net->NewSubscriber(protos::QovarMessage::GET_BLOCK,
//       p2p::HandleFunc([&](const auto& ctx, const p2p::MessagePtr& req) -> p2p::HandleResult {
//         return {p2p::NewMessage(protos::QovarMessage::GET_BLOCK_RES, &block), Status::OK()};
//       }));
//   auto queue = std::make_shared<p2p::MessageQueue>(50000);
//   auto tx_sub = net->NewSubscriber(protos::QovarMessage::POSTTX, queue);
//   QC_RETURN_IF_ERROR(net->Register(sub));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/network/p2p/message.h"
#include "kernel/network/p2p/queue.h"
#include "lib/utils/status.h"

namespace qchain::network {
class NetCtx;
}

namespace qchain::network::p2p {

// The reply path to the peer that sent an envelope; each transport supplies its own.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status Send(const MessagePtr& msg) = 0;
};

// What a handler gives back: the reply (may be null) and an error that is only logged.
struct HandleResult {
  MessagePtr reply;
  Status err;
};
using HandleFunc = std::function<HandleResult(const std::shared_ptr<qcontext::QContext>& ctx,
                                              const MessagePtr& msg)>;
// The one value a subscriber serves with.
using SubscriberValue = std::variant<HandleFunc, std::shared_ptr<MessageQueue>>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual MessageType GetMessageType() const = 0;
  // Handler mode: runs the handler and sends its reply (an empty reply of the reply type with
  // error type UNKNOW_ERROR when it gives none) on `stream`; kErrStreamSendError when that
  // fails. Queue mode: puts the envelope into the queue, waiting at most 3 s for room;
  // kErrChannelBlock when there was none. A handler's own error is logged only.
  virtual Status HandleMessage(const std::shared_ptr<qcontext::QContext>& ctx,
                               const MessagePtr& msg, Stream* stream) = 0;
  // False when the subscriber is restricted to another sender.
  virtual bool Match(const QovarMessage& msg) const = 0;
};

struct SubscriberSettings {
  std::string from;  // only envelopes whose header `from` equals this, when not empty
  std::chrono::nanoseconds queue_wait = std::chrono::seconds(3);
};
using SubscriberOption = std::function<void(SubscriberSettings&)>;
SubscriberOption WithFilterFrom(std::string peer);
// How long a queue subscriber waits for room (3 s unless set; for tools and tests).
SubscriberOption WithQueueWait(std::chrono::nanoseconds wait);

// Null (and an error logged on the context's logger) when the handler or queue is null.
std::shared_ptr<Subscriber> NewSubscriber(const std::shared_ptr<NetCtx>& ctx, MessageType type,
                                          SubscriberValue value,
                                          const std::vector<SubscriberOption>& opts = {});

}  // namespace qchain::network::p2p
