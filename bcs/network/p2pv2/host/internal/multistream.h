// "/multistream/1.0.0": agreeing on one protocol over a byte channel. Messages are
// varint-prefixed lines ending in "\n"; the listener answers an unknown proposal with "na" and
// "ls" with its protocol list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/host/conn.h"
#include "bcs/network/p2pv2/host/stream.h"

namespace qchain::p2pv2::host::multistream {

inline constexpr char kProtocol[] = "/multistream/1.0.0";
// Protocol ids are short; a longer message ends the negotiation.
inline constexpr size_t kMaxMessage = 1024;

// The channel: read some bytes, write all bytes (deadlines are the caller's).
struct Channel {
  std::function<Result<size_t>(char*, size_t)> read;
  std::function<Status(std::string_view)> write;
};
Channel Over(Conn& c, Deadline deadline);
Channel Over(Stream& s);

// Proposes each protocol in turn; the first the listener echoes is returned, else
// kErrProtocolNotSupported. The header and first proposal go in one write.
Result<std::string> SelectOneOf(const Channel& ch, const std::vector<std::string>& protocols);
// Answers proposals until one is in `supported` (per the predicate), which is returned.
Result<std::string> Negotiate(const Channel& ch,
                              const std::function<bool(const std::string&)>& supported,
                              const std::function<std::vector<std::string>()>& list);

}  // namespace qchain::p2pv2::host::multistream
