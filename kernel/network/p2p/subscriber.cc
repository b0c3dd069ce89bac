/*
 * Serves one received message in one of two ways, depending on what the subscriber's variant
 * holds: it runs a handler and sends the reply on the stream, or it puts the message into a queue.
 * NewSubscriber refuses an empty handler or queue, applies the options to a settings struct and
 * builds the private implementation from both. HandleMessage depends on that refusal, since it
 * uses the handler or queue without testing it again. Match compares the sender alone, so choosing
 * by message type is left to the caller.
 */
#include "kernel/network/p2p/subscriber.h"

#include "kernel/network/context/context.h"
#include "kernel/network/p2p/budget.h"
#include "lib/timer/timer.h"

namespace qchain::network::p2p {

SubscriberOption WithFilterFrom(std::string peer) {
  return [peer = std::move(peer)](SubscriberSettings& s) { s.from = peer; };
}

SubscriberOption WithQueueWait(std::chrono::nanoseconds wait) {
  return [wait](SubscriberSettings& s) { s.queue_wait = wait; };
}

namespace {

class SubscriberImpl : public Subscriber {
 public:
  // log_ is read from the member ctx_ because the parameter has already been moved from; this
  // works only while ctx_ is declared before log_. A null context leaves log_ null, so log calls
  // must stay guarded.
  SubscriberImpl(std::shared_ptr<NetCtx> ctx, MessageType type, SubscriberValue value,
                 SubscriberSettings settings)
      : ctx_(std::move(ctx)),
        log_(ctx_ ? ctx_->GetLog() : nullptr),
        typ_(type),
        value_(std::move(value)),
        settings_(std::move(settings)) {}

  MessageType GetMessageType() const override { return typ_; }

  bool Match(const QovarMessage& msg) const override {
    if (!settings_.from.empty() && settings_.from != msg.header().from()) {
      if (log_) {
        log_->Debug("subscriber: subscriber from not match", "log_id", msg.header().logid(), "from",
                    settings_.from, "req.from", msg.header().from(), "type",
                    protos::MessageTypeName(msg.header().type()));
      }
      return false;
    }
    return true;
  }

  Status HandleMessage(const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg,
                       Stream* stream) override {
    // A given context decides the logger, even if its logger is null; log_ serves only when there
    // is no context.
    std::shared_ptr<logs::Logger> log = ctx ? ctx->GetLog() : log_;
    auto timer = timer::NewQTimer();
    auto hctx = std::make_shared<qcontext::BaseCtx>(nullptr, log, timer);
    const QovarMessage::MessageHeader& h = msg->header();
    Status result;
    if (const HandleFunc* fn = std::get_if<HandleFunc>(&value_)) {
      HandleResult r = (*fn)(hctx, msg);
      timer->Mark("handle");
      if (!r.err.ok() && log)
        log->Error("subscriber: call user handler error", "err", r.err.message());
      MessagePtr reply = std::move(r.reply);
      // A reply without a header counts as missing too. The substitute is sent like any other
      // reply, so the result is still OK when sending works.
      if (reply == nullptr || !reply->has_header()) {
        if (log) log->Error("subscriber: handler response is nil");
        reply = NewMessage(p2p::GetRespMessageType(h.type()), nullptr,
                           {WithBCName(h.bcname()), WithErrorType(QovarMessage::UNKNOW_ERROR),
                            WithLogId(h.logid())});
      }
      // Overwrites any log id the handler set, so request and reply carry the same one.
      reply->mutable_header()->set_logid(h.logid());
      // A null stream becomes an error status here and takes the same path as a failed send: the
      // detail is logged and the caller gets kErrStreamSendError.
      Status st = stream ? stream->Send(reply) : Status(kErrStreamNil);
      timer->Mark("send");
      if (!st.ok()) {
        if (log) log->Error("subscriber: send response error", "err", st.message());
        result = kErrStreamSendError;
      }
    } else {
      const auto& queue = std::get<std::shared_ptr<MessageQueue>>(value_);
      bool put = queue->Put(msg, settings_.queue_wait);
      timer->Mark("channel");
      if (!put) {
        // The limiter affects only the log line; the message is refused whether or not it allows
        // one.
        uint64_t held_back = 0;
        if (log && refusals_.Allow(h.from(), &held_back)) {
          log->Error("subscriber: discard message because channel block", "err",
                     "context deadline exceeded", "from", h.from(), "queuedBytes", queue->Bytes(),
                     "peerBytes", queue->PeerBytes(h.from()), "discardedSinceLastLine", held_back);
        }
        result = kErrChannelBlock;
      }
    }
    if (log) {
      log->Debug("HandleMessage", "bc", h.bcname(), "type", protos::MessageTypeName(h.type()),
                 "from", h.from(), "timer", timer->Print());
    }
    return result;
  }

 private:
  std::shared_ptr<NetCtx> ctx_;
  std::shared_ptr<logs::Logger> log_;
  MessageType typ_;
  SubscriberValue value_;
  SubscriberSettings settings_;
  LogLimiter refusals_{std::chrono::seconds(10)};  // one line per sender and interval
};

}  // namespace

std::shared_ptr<Subscriber> NewSubscriber(const std::shared_ptr<NetCtx>& ctx, MessageType type,
                                          SubscriberValue value,
                                          const std::vector<SubscriberOption>& opts) {
  // Negation means "empty" for both alternatives, a std::function without a target and a null
  // shared_ptr, so one generic lambda covers them.
  bool null_value = std::visit([](const auto& v) { return !v; }, value);
  if (null_value) {
    if (ctx && ctx->GetLog()) {
      ctx->GetLog()->Error("need handler or channel", "msgType", protos::MessageTypeName(type));
    }
    return nullptr;
  }
  SubscriberSettings settings;
  // Options run in the given order, so the later of two that set the same field wins; empty ones
  // are skipped.
  for (const SubscriberOption& o : opts) {
    if (o) o(settings);
  }
  return std::make_shared<SubscriberImpl>(ctx, type, std::move(value), std::move(settings));
}

}  // namespace qchain::network::p2p
