// Fixed values of the peer envelope, names of its enumerations and the pairing of
// requests with their replies.
#pragma once

#include <string>
#include <string_view>

#include "protos/network.pb.h"

namespace protos {

// Version every node writes into its envelopes; no node checks it.
inline constexpr std::string_view kMessageVersion = "3.0.0";
// Chain an envelope concerns unless the sender names another.
inline constexpr std::string_view kDefaultChainName = "qovar";

// Header of a new message: version "3.0.0", chain "qovar", the given type and log id, error
// type NONE, no compression, no checksum. `from` is left to the transport.
QovarMessage::MessageHeader NewMessageHeader(QovarMessage::MessageType type,
                                             std::string_view logid);

// The type a node answers `request` with: the fixed pairs 3->6, 5->7, 8->9, 11->12,
// 13->14, 26->27 and 28->29, and the request type plus one for every other type (a type
// outside 0..29 included; the largest value wraps to the smallest).
QovarMessage::MessageType GetRespMessageType(QovarMessage::MessageType request);

// Whether `reply` answers `request` sent to the peer `asked`: same sender as the peer asked,
// same log id, and the paired reply type.
bool IsReplyTo(const QovarMessage& request, const QovarMessage& reply, std::string_view asked);

// Names of enumeration values; a number without a name prints as its decimal digits.
std::string MessageTypeName(int type);
std::string ErrorTypeName(int error_type);

}  // namespace protos
