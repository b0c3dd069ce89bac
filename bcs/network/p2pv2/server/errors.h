// Fixed error values of the libp2p transport "p2pv2".
#pragma once

#include "lib/utils/status.h"

namespace qchain::p2pv2 {

inline constexpr ErrorCode kErrEmptyPeer{"empty peer"};
// Peers were chosen but none gave a reply; with kErrEmptyPeer there was nobody to send to.
inline constexpr ErrorCode kErrNoResponse{"no response"};
inline constexpr ErrorCode kErrLoadAccount{"load account error"};
inline constexpr ErrorCode kErrGenerateOpts{"generate host opts error"};
inline constexpr ErrorCode kErrCreateHost{"create host error"};
inline constexpr ErrorCode kErrCreateKadDht{"create kad dht error"};
inline constexpr ErrorCode kErrCreateStreamPool{"create stream pool error"};
// Returned by Connect when boot nodes are configured and no address, boot or static, connected;
// Init passes it on as kErrConnect.
inline constexpr ErrorCode kErrConnectBootStrap{"error to connect to all bootstrap"};
inline constexpr ErrorCode kErrConnect{"connect all boot and static peer error"};
inline constexpr ErrorCode kErrNewStream{"new stream error"};
inline constexpr ErrorCode kErrStreamNotValid{"stream not valid"};
// The one failed request after which Exchange keeps the peer's account bindings.
inline constexpr ErrorCode kErrNoneMessageType{"none message type"};
inline constexpr ErrorCode kErrStreamPoolFull{"stream pool is full"};
inline constexpr ErrorCode kErrDhtGetPeerID{"dht get peer id error"};
inline constexpr ErrorCode kErrAddress{"address error"};

}  // namespace qchain::p2pv2
