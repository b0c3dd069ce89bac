#include "kernel/network/p2p/message.h"

#include <snappy.h>
#include <zlib.h>

#include <limits>

#include "kernel/network/p2p/budget.h"
#include "lib/crypto/hash/hash.h"
#include "lib/utils/hex.h"
#include "lib/utils/utils.h"

namespace qchain::network::p2p {

MessageOption WithBCName(std::string name) {
  return [name = std::move(name)](QovarMessage& m) { m.mutable_header()->set_bcname(name); };
}

MessageOption WithLogId(std::string logid) {
  return [logid = std::move(logid)](QovarMessage& m) { m.mutable_header()->set_logid(logid); };
}

MessageOption WithErrorType(QovarMessage::ErrorType type) {
  return [type](QovarMessage& m) { m.mutable_header()->set_errortype(type); };
}

MessagePtr NewMessage(MessageType type, const google::protobuf::Message* payload,
                      const std::vector<MessageOption>& opts) {
  std::string body;
  // An encoding failure leaves the body empty, as a message without payload.
  if (payload != nullptr && !payload->SerializeToString(&body)) body.clear();
  return NewMessageWithBody(type, std::move(body), opts);
}

MessagePtr NewMessageWithBody(MessageType type, std::string body,
                              const std::vector<MessageOption>& opts) {
  auto msg = std::make_shared<QovarMessage>();
  *msg->mutable_header() = protos::NewMessageHeader(type, utils::GenLogId());
  QovarMessage::MessageData* data = msg->mutable_data();
  if (!body.empty()) data->set_msginfo(std::move(body));
  for (const MessageOption& opt : opts) {
    if (opt) opt(*msg);
  }
  Compress(*msg);
  msg->mutable_header()->set_datachecksum(Checksum(*msg));
  return msg;
}

QovarMessage& Compress(QovarMessage& msg) {
  if (!msg.has_data() || msg.data().msginfo().empty()) return msg;
  if (msg.header().enablecompress()) return msg;
  std::string out;
  snappy::Compress(msg.data().msginfo().data(), msg.data().msginfo().size(), &out);
  msg.mutable_data()->set_msginfo(std::move(out));
  msg.mutable_header()->set_enablecompress(true);
  return msg;
}

Result<std::string> Decompress(const QovarMessage& msg, uint64_t max_bytes) {
  if (!msg.has_header() || !msg.has_data() || msg.data().msginfo().empty()) return kErrParam;
  const std::string& in = msg.data().msginfo();
  if (!msg.header().enablecompress()) return in;
  size_t plain = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &plain)) return kErrCorruptBlock;
  if (plain > max_bytes) {
    return Status::Error(kErrTooLarge, std::to_string(plain) + " > " + std::to_string(max_bytes));
  }
  // Validate before allocating the output: a block that declares a large size but holds
  // garbage costs no memory.
  if (!snappy::IsValidCompressedBuffer(in.data(), in.size())) return kErrCorruptBlock;
  std::string out;
  if (!snappy::Uncompress(in.data(), in.size(), &out)) return kErrCorruptBlock;
  return out;
}

uint32_t Checksum(const QovarMessage& msg) {
  if (!msg.has_data()) return 0;
  const std::string& body = msg.data().msginfo();
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(body.data());
  size_t left = body.size();
  while (left > 0) {
    uInt n = left > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max()
                                                     : static_cast<uInt>(left);
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

bool VerifyChecksum(const QovarMessage& msg) {
  return Checksum(msg) == msg.header().datachecksum();
}

Status Unmarshal(const QovarMessage& msg, google::protobuf::Message* payload, uint64_t max_bytes) {
  if (!VerifyChecksum(msg)) return kErrMessageChecksum;
  if (payload == nullptr) return kErrMessageUnmarshal;
  // A record whose fields are all default encodes to no bytes at all.
  if (msg.data().msginfo().empty()) {
    payload->Clear();
    return Status::OK();
  }
  // The body's inflated size is taken from the inflation budget for as long as it is
  // decompressed and decoded; a body past it is refused before anything is allocated.
  uint64_t plain_size = 0;
  if (!InflatedSize(msg, &plain_size)) {
    return Status::Error(kErrMessageDecompress, kErrCorruptBlock.text);
  }
  if (plain_size > max_bytes) {
    return Status::Error(kErrMessageDecompress, std::string(kErrTooLarge.text) + ": " +
                                                    std::to_string(plain_size) + " > " +
                                                    std::to_string(max_bytes));
  }
  // Twice: the inflated bytes, and the record decoded from them.
  const uint64_t cost = 2 * plain_size;
  const std::string& peer = msg.header().from();
  ByteBudget& budget = InflateBudget();
  if (!budget.Take(peer, cost)) {
    return Status::Error(kErrInflateBudget, "from " + peer + ": " + std::to_string(cost) +
                                                " bytes, " + std::to_string(budget.InUse()) +
                                                " in use");
  }
  Status st = [&]() -> Status {
    Result<std::string> plain = Decompress(msg, max_bytes);
    if (!plain.ok()) return Status::Error(kErrMessageDecompress, plain.status().message());
    if (!payload->ParseFromString(*plain)) return kErrMessageUnmarshal;
    return Status::OK();
  }();
  budget.Give(peer, cost);
  return st;
}

MessageType GetRespMessageType(MessageType request) { return protos::GetRespMessageType(request); }

bool VerifyMessageType(const QovarMessage& request, const QovarMessage& reply,
                       std::string_view peer) {
  return protos::IsReplyTo(request, reply, peer);
}

std::string MessageKey(const QovarMessage& msg) {
  if (!msg.has_header()) return "";
  const QovarMessage::MessageHeader& h = msg.header();
  std::string text = protos::MessageTypeName(h.type());
  text += h.bcname();
  text += h.from();
  text += h.logid();
  text += std::to_string(h.datachecksum());
  return utils::HexEncode(hash::DoubleSha256(text));
}

OptionFunc WithFilter(std::vector<FilterStrategy> filters) {
  return [v = std::move(filters)](Option& o) { o.filters = v; };
}
OptionFunc WithAddresses(std::vector<std::string> addresses) {
  return [v = std::move(addresses)](Option& o) { o.addresses = v; };
}
OptionFunc WithPeerIDs(std::vector<std::string> peer_ids) {
  return [v = std::move(peer_ids)](Option& o) { o.peer_ids = v; };
}
OptionFunc WithAccounts(std::vector<std::string> accounts) {
  return [v = std::move(accounts)](Option& o) { o.accounts = v; };
}
OptionFunc WithFactor(double factor) {
  return [factor](Option& o) { o.factor = factor; };
}

Option Apply(const std::vector<OptionFunc>& opts) {
  Option o;
  for (const OptionFunc& f : opts) {
    if (f) f(o);
  }
  if (o.percent > 1) o.percent = 1;
  return o;
}

}  // namespace qchain::network::p2p
