// The fixed errors of the libp2p host and its layers (compared by identity, never by text).
#pragma once

#include "lib/utils/status.h"

namespace qchain::p2pv2::host {

// Upgrade returns this for an inbound connection too, when the remote proves to hold the host's
// own id.
inline constexpr ErrorCode kErrDialSelf{"dial to self attempted", ErrorCategory::kInvalidArgument};
// Connect drops the dialled address from the peer store on this error alone, so returning it for a
// passing failure would lose a good address.
inline constexpr ErrorCode kErrPeerIDMismatch{"remote peer id is not the one dialled",
                                              ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrUnsupportedAddr{
    "address not supported: only /ip4 and /ip6 with /tcp are dialled (no relay, no websocket)",
    ErrorCategory::kInvalidArgument};
// No address was known to try. Once addresses have been tried, Connect returns the failure of one
// of those attempts instead.
inline constexpr ErrorCode kErrNoAddresses{"no addresses for peer", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrMultiaddr{"invalid multiaddr", ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrPeerID{"invalid peer id", ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrKey{"invalid key", ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrSignature{"invalid signature", ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrDeadline{"i/o deadline reached", ErrorCategory::kUnavailable};
// The stream came to its end; kErrClosed is what calls get after Close on the connection.
inline constexpr ErrorCode kErrEOF{"EOF", ErrorCategory::kIO};
// AcceptLoop takes this from Accept as its signal to end, while other accept failures make it try
// again as long as the host is open.
inline constexpr ErrorCode kErrClosed{"connection closed", ErrorCategory::kUnavailable};
inline constexpr ErrorCode kErrReset{"stream reset", ErrorCategory::kIO};
inline constexpr ErrorCode kErrIO{"network i/o error", ErrorCategory::kIO};
// Judged from the declared length, so the payload is still unread in the stream and no further
// frame can be read from it.
inline constexpr ErrorCode kErrFrameTooLarge{"frame larger than allowed",
                                             ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrProtocol{"protocol violation", ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrProtocolNotSupported{"protocol not supported",
                                                    ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrHandshake{"secure handshake failed",
                                         ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrMac{"message authentication failed", ErrorCategory::kCorruption};
inline constexpr ErrorCode kErrTooManyStreams{"too many streams", ErrorCategory::kUnavailable};
inline constexpr ErrorCode kErrHostClosed{"host closed", ErrorCategory::kUnavailable};

}  // namespace qchain::p2pv2::host
