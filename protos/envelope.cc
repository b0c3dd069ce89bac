/*
 * Builds the headers of peer messages and decides which message answers which request. The pairing
 * function gives the reply type for a request, and the reply check relies on it together with the
 * sender and the log id. Enumeration names come from the record codec.
 */
#include "protos/envelope.h"

#include <cstdint>

#include "protos/codec.h"

namespace protos {

// The views are copied into strings, so the header does not depend on the caller's buffer for
// logid.
QovarMessage::MessageHeader NewMessageHeader(QovarMessage::MessageType type,
                                             std::string_view logid) {
  QovarMessage::MessageHeader h;
  h.set_version(std::string(kMessageVersion));
  h.set_bcname(std::string(kDefaultChainName));
  h.set_logid(std::string(logid));
  h.set_type(type);
  h.set_errortype(QovarMessage::NONE);
  h.set_enablecompress(false);
  return h;
}

// Of the fixed pairs, only 3->6 and 5->7 differ from adding one; the others would come out the
// same through the default branch.
QovarMessage::MessageType GetRespMessageType(QovarMessage::MessageType request) {
  switch (request) {
    case QovarMessage::GET_BLOCK:
      return QovarMessage::GET_BLOCK_RES;
    case QovarMessage::GET_BLOCKCHAINSTATUS:
      return QovarMessage::GET_BLOCKCHAINSTATUS_RES;
    case QovarMessage::CONFIRM_BLOCKCHAINSTATUS:
      return QovarMessage::CONFIRM_BLOCKCHAINSTATUS_RES;
    case QovarMessage::GET_RPC_PORT:
      return QovarMessage::GET_RPC_PORT_RES;
    case QovarMessage::GET_AUTHENTICATION:
      return QovarMessage::GET_AUTHENTICATION_RES;
    case QovarMessage::GET_BLOCK_HEADERS:
      return QovarMessage::GET_BLOCKS_HEADERS_RES;
    case QovarMessage::GET_BLOCK_TXS:
      return QovarMessage::GET_BLOCKS_TXS_RES;
    default:
      // 32-bit wrap-around, without signed overflow.
      return static_cast<QovarMessage::MessageType>(
          static_cast<int32_t>(static_cast<uint32_t>(request) + 1u));
  }
}

// Reads headers only. With a request of type 5, a reply of type 6 is refused even if sender and
// log id match, because the pair of 5 is 7.
bool IsReplyTo(const QovarMessage& request, const QovarMessage& reply, std::string_view asked) {
  return reply.header().from() == asked && reply.header().logid() == request.header().logid() &&
         reply.header().type() == GetRespMessageType(request.header().type());
}

std::string MessageTypeName(int type) { return qchain::EnumName<QovarMessage::MessageType>(type); }

std::string ErrorTypeName(int error_type) {
  return qchain::EnumName<QovarMessage::ErrorType>(error_type);
}

}  // namespace protos
