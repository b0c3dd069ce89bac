// Peer envelopes from the network: the envelope itself, then its body as the record its
// message type names (uncompressed bodies; decompression belongs to the network layer).
#include <cstddef>
#include <cstdint>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "fuzz/fuzz_common.h"
#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "protos/envelope.h"
#include "protos/network.pb.h"

namespace {

using protos::QovarMessage;
using qchain::fuzz::CheckRoundTrip;

// M cannot be deduced from the bytes, so each caller names it. The result of the round trip is
// dropped because a body that does not decode is an ordinary outcome; a body that decodes but
// fails to encode and decode again aborts inside CheckRoundTrip.
template <typename M>
void Body(std::string_view bytes) {
  M record;
  CheckRoundTrip(bytes, &record);
}

// The type alone picks the record, whatever the bytes hold, so a mismatched pair is tried as well.
// Several types share one record, and a type not listed is left undecoded.
void DecodeBody(QovarMessage::MessageType type, std::string_view body) {
  switch (type) {
    case QovarMessage::SENDBLOCK:
    case QovarMessage::NEW_BLOCKID:
    case QovarMessage::CONFIRM_BLOCKCHAINSTATUS:
      return Body<qldgpb::InternalBlock>(body);
    case QovarMessage::POSTTX:
      return Body<qldgpb::Transaction>(body);
    case QovarMessage::BATCHPOSTTX:
      return Body<protos::Transactions>(body);
    case QovarMessage::GET_BLOCK:
      return Body<protos::BlockID>(body);
    case QovarMessage::GET_BLOCK_RES:
      return Body<protos::BlockInfo>(body);
    case QovarMessage::GET_BLOCKCHAINSTATUS_RES:
      return Body<protos::ChainStatus>(body);
    case QovarMessage::CONFIRM_BLOCKCHAINSTATUS_RES:
      return Body<protos::TipStatus>(body);
    case QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG:
      return Body<chainedBftPb::ProposalMsg>(body);
    case QovarMessage::CHAINED_BFT_VOTE_MSG:
      return Body<chainedBftPb::VoteMsg>(body);
    case QovarMessage::GET_PEER_INFO:
    case QovarMessage::GET_PEER_INFO_RES:
      return Body<protos::PeerInfo>(body);
    case QovarMessage::GET_BLOCK_HEADERS:
      return Body<protos::GetBlockHeaderRequest>(body);
    case QovarMessage::GET_BLOCKS_HEADERS_RES:
      return Body<protos::GetBlockHeaderResponse>(body);
    case QovarMessage::GET_BLOCK_TXS:
      return Body<protos::GetBlockTxsRequest>(body);
    case QovarMessage::GET_BLOCKS_TXS_RES:
      return Body<protos::GetBlockTxsResponse>(body);
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qchain::fuzz::QuietProtobufLogs();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  QovarMessage msg;
  // Header and body are read only from an envelope that decoded. Returning 0 still lets libFuzzer
  // keep the input in its corpus.
  if (!CheckRoundTrip(bytes, &msg)) return 0;
  const auto& h = msg.header();
  (void)protos::GetRespMessageType(h.type());
  (void)protos::MessageTypeName(h.type());
  (void)protos::ErrorTypeName(h.errortype());
  (void)msg.ShortDebugString();
  // Protobuf reads an absent sub-message as its default instance, so an envelope without data
  // arrives here with an empty body. The view points into msg, which outlives the call.
  DecodeBody(h.type(), msg.data().msginfo());
  return 0;
}
