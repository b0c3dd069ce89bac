// Building and reading envelopes, and the options of one send.
//
//   auto msg = p2p::NewMessage(protos::QovarMessage::GET_BLOCK, &block_id,
//                              {p2p::WithBCName("qovar"),
//                              p2p::WithLogId(ctx.GetLog()->GetLogId())});
//   QC_ASSIGN_OR_RETURN(auto replies, net->SendMessageWithResponse(ctx, msg,
//                              {p2p::WithPeerIDs({peer})}));
//   protos::BlockInfo info;
//   QC_RETURN_IF_ERROR(p2p::Unmarshal(*replies[0], &info));
//
// Envelopes are shared as MessagePtr. Nothing here holds locks: an envelope must not be changed
// while another thread reads or encodes it.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/network/p2p/errors.h"
#include "lib/utils/status.h"
#include "protos/envelope.h"
#include "protos/network.pb.h"

namespace qchain::network::p2p {

using protos::QovarMessage;
using MessageType = QovarMessage::MessageType;
using MessagePtr = std::shared_ptr<QovarMessage>;

// Largest body a decompression produces unless the caller gives its own limit: the default
// maxMessageSize, 128 MiB.
inline constexpr uint64_t kDefaultMaxMessageBytes = uint64_t{128} << 20;

// Changes a new envelope before its body is compressed and checksummed.
using MessageOption = std::function<void(QovarMessage&)>;
MessageOption WithBCName(std::string name);
MessageOption WithLogId(std::string logid);
MessageOption WithErrorType(QovarMessage::ErrorType type);

// A new envelope: version "3.0.0", chain "qovar", a fresh log id, error type NONE, the
// payload's encoding Snappy-compressed as the body (no body bytes without a payload), and the
// CRC-32 of the body as it travels. Options apply in order, the later one winning.
MessagePtr NewMessage(MessageType type, const google::protobuf::Message* payload,
                      const std::vector<MessageOption>& opts = {});

// The same envelope with `body`, the payload's encoding made by the caller, as its body: for a
// reply assembled from records already encoded.
MessagePtr NewMessageWithBody(MessageType type, std::string body,
                              const std::vector<MessageOption>& opts = {});

// Snappy-compresses a non-empty body that is not yet compressed, in place.
QovarMessage& Compress(QovarMessage& msg);
// The plain body bytes. Fails with kErrParam for a missing header, body or body bytes, with
// kErrTooLarge when the size the block declares exceeds `max_bytes` (checked before anything is
// allocated), and with kErrCorruptBlock for a block that does not decode.
Result<std::string> Decompress(const QovarMessage& msg,
                               uint64_t max_bytes = kDefaultMaxMessageBytes);
// CRC-32 (IEEE) of the body bytes as carried; 0 without a body.
uint32_t Checksum(const QovarMessage& msg);
bool VerifyChecksum(const QovarMessage& msg);
// Checksum, then decompression, then decoding: kErrMessageChecksum, kErrMessageDecompress
// (with the reason as detail) or kErrMessageUnmarshal. A body is never decompressed before its
// checksum matched. An empty body is the record with every field at its default. While a body
// is inflated and decoded it holds twice its inflated size of InflateBudget() under the
// envelope's sender; past that budget it is refused with kErrInflateBudget.
Status Unmarshal(const QovarMessage& msg, google::protobuf::Message* payload,
                 uint64_t max_bytes = kDefaultMaxMessageBytes);

// The reply type of a request type (3->6, 5->7, listed pairs, else plus one).
MessageType GetRespMessageType(MessageType request);
// Whether `reply` came from `peer`, carries the request's log id and the paired reply type.
bool VerifyMessageType(const QovarMessage& request, const QovarMessage& reply,
                       std::string_view peer);
// Lower-case hex of DoubleSha256(type name, bcname, from, logid, decimal checksum); empty
// without a header.
std::string MessageKey(const QovarMessage& msg);

// Send options.
using FilterStrategy = std::string;
inline constexpr char kDefaultStrategy[] = "DefaultStrategy";
inline constexpr char kNearestBucketStrategy[] = "NearestBucketStrategy";
inline constexpr char kBucketsWithFactorStrategy[] = "BucketsWithFactorStrategy";

struct Option {
  std::vector<FilterStrategy> filters;
  std::vector<std::string> addresses;  // peer network addresses
  std::vector<std::string> peer_ids;
  std::vector<std::string> accounts;  // node accounts, resolved by the transport
  // Read by the libp2p transport: when not empty only peers named here are addressed.
  std::map<std::string, bool> white_list;
  float percent = 1;  // share of addressed peers whose valid replies end a collection
  double factor = 0;  // share of each routing bucket; 0 lets the transport choose
};
using OptionFunc = std::function<void(Option&)>;
OptionFunc WithFilter(std::vector<FilterStrategy> filters);
OptionFunc WithAddresses(std::vector<std::string> addresses);
OptionFunc WithPeerIDs(std::vector<std::string> peer_ids);
OptionFunc WithAccounts(std::vector<std::string> accounts);
OptionFunc WithFactor(double factor);
// Percent 1 and everything else empty, then the options in order (each replaces its field).
Option Apply(const std::vector<OptionFunc>& opts);

}  // namespace qchain::network::p2p
