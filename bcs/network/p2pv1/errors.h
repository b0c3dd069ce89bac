// Fixed error values of the gRPC stream transport.
#pragma once

#include "lib/utils/status.h"

namespace qchain::p2pv1 {

inline constexpr ErrorCode kErrEmptyPeer{"empty peer"};
inline constexpr ErrorCode kErrNoResponse{"no response"};
inline constexpr ErrorCode kErrAccountNotExist{"account not exist"};
inline constexpr ErrorCode kErrAddressIllegal{"address illegal"};
inline constexpr ErrorCode kErrLoadAccount{"load account error"};
inline constexpr ErrorCode kErrFilter{"p2p SendMessage: filter returned error data"};
inline constexpr ErrorCode kErrFilterWithRes{"p2p: SendMessageWithRes: filter returned error data"};
// Also returned when a concurrent close leaves a sender without a channel. A peer that cannot be
// reached is reported by the stream instead.
inline constexpr ErrorCode kErrNewGrpcConn{"new grpc conn error"};
inline constexpr ErrorCode kErrNeighborsEmpty{"neighbors empty"};
// Carries the gRPC code and text, or a short reason such as "EOF" where gRPC itself reported
// success.
inline constexpr ErrorCode kErrStream{"stream error"};
inline constexpr ErrorCode kErrListenPeerPort{"cannot listen on the peer port"};

}  // namespace qchain::p2pv1
