// Fixed error values of the envelope rules and the dispatcher; callers compare by identity.
#pragma once

#include "lib/utils/status.h"

namespace qchain::network::p2p {

// Callers compare these values by identity, so a new failure case needs its own constant, not an
// existing one with a changed text.
inline constexpr ErrorCode kErrSubscriber{"subscribe error"};
inline constexpr ErrorCode kErrRegistered{"subscriber already registered"};
// Covers two cases of the dispatcher: Dispatch of a type that never had a subscriber, and a
// refused UnRegister.
inline constexpr ErrorCode kErrNotRegister{"message not register"};
inline constexpr ErrorCode kErrMessageEmpty{"message empty"};
inline constexpr ErrorCode kErrStreamNil{"stream is nil"};
inline constexpr ErrorCode kErrStreamSendError{"send response error"};
inline constexpr ErrorCode kErrChannelBlock{"channel block"};
inline constexpr ErrorCode kErrMessageChecksum{"verify checksum error"};
inline constexpr ErrorCode kErrMessageDecompress{"decompress error"};
inline constexpr ErrorCode kErrMessageUnmarshal{"message unmarshal error"};
// Concerns bytes held at the moment, so the same message may pass later; kErrTooLarge depends on
// the message's own size.
inline constexpr ErrorCode kErrInflateBudget{"inflate budget exhausted"};

// Reasons behind kErrMessageDecompress.
inline constexpr ErrorCode kErrParam{"param error"};
inline constexpr ErrorCode kErrTooLarge{"decompressed size exceeds the message limit"};
inline constexpr ErrorCode kErrCorruptBlock{"snappy: corrupt input"};

}  // namespace qchain::network::p2p
