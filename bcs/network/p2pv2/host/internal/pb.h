// The few protobuf messages of the handshakes, written and read by hand: bytes, strings and
// varints by field number; unknown fields skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/host/multiaddr.h"

namespace qchain::p2pv2::host::pb {

inline void PutBytes(std::string* out, uint32_t field, std::string_view v) {
  PutUvarint(out, (uint64_t{field} << 3) | 2);
  PutUvarint(out, v.size());
  out->append(v);
}
inline void PutVarint(std::string* out, uint32_t field, uint64_t v) {
  PutUvarint(out, uint64_t{field} << 3);
  PutUvarint(out, v);
}

// Calls on_bytes(field, value) for length-delimited fields and on_varint(field, value) for
// varints; fails on truncation or an unsupported wire type.
inline Status Parse(std::string_view msg,
                    const std::function<Status(uint32_t, std::string_view)>& on_bytes,
                    const std::function<Status(uint32_t, uint64_t)>& on_varint = nullptr) {
  size_t pos = 0;
  while (pos < msg.size()) {
    uint64_t tag = 0;
    if (!GetUvarint(msg, &pos, &tag)) return Status::Error(kErrProtocol, "truncated tag");
    uint64_t field = tag >> 3;
    if (field == 0 || field > 0xFFFF) return Status::Error(kErrProtocol, "bad field number");
    switch (tag & 7) {
      case 0: {
        uint64_t v = 0;
        if (!GetUvarint(msg, &pos, &v)) return Status::Error(kErrProtocol, "truncated varint");
        if (on_varint) QC_RETURN_IF_ERROR(on_varint(static_cast<uint32_t>(field), v));
        break;
      }
      case 2: {
        uint64_t len = 0;
        if (!GetUvarint(msg, &pos, &len) || len > msg.size() - pos) {
          return Status::Error(kErrProtocol, "truncated field");
        }
        if (on_bytes)
          QC_RETURN_IF_ERROR(on_bytes(static_cast<uint32_t>(field), msg.substr(pos, len)));
        pos += len;
        break;
      }
      case 1:
        if (msg.size() - pos < 8) return Status::Error(kErrProtocol, "truncated fixed64");
        pos += 8;
        break;
      case 5:
        if (msg.size() - pos < 4) return Status::Error(kErrProtocol, "truncated fixed32");
        pos += 4;
        break;
      default:
        return Status::Error(kErrProtocol, "unsupported wire type");
    }
  }
  return Status::OK();
}

}  // namespace qchain::p2pv2::host::pb
