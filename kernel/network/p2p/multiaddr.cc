/*
 * Turns a multiaddress text into protocol and value pairs, and derives from those pairs the host
 * and port to dial or the binary peer id at the end. ParseMultiaddr comes first; ToDialForm reads
 * only the first two parts and TrailingPeerID only the last, so one parsed address can serve both.
 * Failures carry kErrMultiaddr with a reason.
 */
#include "kernel/network/p2p/multiaddr.h"

#include <arpa/inet.h>

#include <cstdint>
#include <set>

#include "crypto/core/base58/base58.h"

namespace qchain::network::p2p {

namespace {

Status Bad(std::string_view text, std::string_view why) {
  return Status::Error(kErrMultiaddr, std::string(why) + ": " + std::string(text));
}

// The limit of five digits keeps n at 99999 or less, so the sum cannot overflow before the range
// check. 65535 passes and 65536 does not; 0 and leading zeros are accepted.
bool IsPort(std::string_view v) {
  if (v.empty() || v.size() > 5) return false;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

// Reads seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. At most nine bytes
// are taken, so the value stays within 63 bits. On failure `out` is untouched, but `pos` has moved
// past the bytes read.
bool ReadVarint(std::string_view b, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 63 && *pos < b.size(); shift += 7) {
    uint8_t c = static_cast<uint8_t>(b[(*pos)++]);
    v |= uint64_t{c & 0x7Fu} << shift;
    if ((c & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Multiaddr> ParseMultiaddr(std::string_view text) {
  // The transparent comparator lets a string_view be looked up without building a string.
  static const std::set<std::string, std::less<>> kWithValue = {"ip4", "ip6", "dns", "dns4", "dns6",
                                                                "tcp", "udp", "p2p", "ipfs"};
  static const std::set<std::string, std::less<>> kBare = {"quic", "quic-v1", "ws", "wss", "tls"};
  if (text.empty() || text.front() != '/') return Bad(text, "must begin with /");
  std::vector<std::string_view> parts;
  size_t start = 1;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty() || slash != std::string_view::npos) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // one trailing slash
  if (parts.empty()) return Bad(text, "empty");
  Multiaddr out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view proto = parts[i];
    if (kBare.count(proto) != 0) {
      out.parts.emplace_back(std::string(proto), "");
      continue;
    }
    if (kWithValue.count(proto) == 0) return Bad(text, "unknown protocol " + std::string(proto));
    if (i + 1 >= parts.size() || parts[i + 1].empty()) {
      return Bad(text, "missing value of " + std::string(proto));
    }
    // Steps over the value as well, so the loop next sees a protocol name. The checks below cover
    // addresses and ports; a dns name or peer id is stored as written, and a peer id is first
    // decoded in TrailingPeerID.
    std::string value(parts[++i]);
    if (proto == "ip4") {
      in_addr a;
      if (inet_pton(AF_INET, value.c_str(), &a) != 1) return Bad(text, "bad ip4 " + value);
    } else if (proto == "ip6") {
      in6_addr a;
      if (inet_pton(AF_INET6, value.c_str(), &a) != 1) return Bad(text, "bad ip6 " + value);
    } else if (proto == "tcp" || proto == "udp") {
      if (!IsPort(value)) return Bad(text, "bad port " + value);
    }
    out.parts.emplace_back(std::string(proto), std::move(value));
  }
  return out;
}

Result<DialForm> ToDialForm(const Multiaddr& addr) {
  if (addr.parts.size() < 2) return Status::Error(kErrMultiaddr, "no dial form");
  const auto& [host_proto, host] = addr.parts[0];
  const auto& [port_proto, port] = addr.parts[1];
  if (port_proto != "tcp") return Status::Error(kErrMultiaddr, "not a tcp address");
  if (host_proto == "ip4") return DialForm{"tcp4", host + ":" + port};
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  if (host_proto == "ip6") return DialForm{"tcp6", "[" + host + "]:" + port};
  if (host_proto == "dns" || host_proto == "dns4" || host_proto == "dns6") {
    return DialForm{host_proto == "dns6"   ? "tcp6"
                    : host_proto == "dns4" ? "tcp4"
                                           : "tcp",
                    host + ":" + port};
  }
  return Status::Error(kErrMultiaddr, "no dial form for " + host_proto);
}

Result<std::string> TrailingPeerID(const Multiaddr& addr) {
  if (addr.parts.empty() ||
      (addr.parts.back().first != "p2p" && addr.parts.back().first != "ipfs")) {
    return Status::Error(kErrMultiaddr, "no peer id in address");
  }
  const std::string& text = addr.parts.back().second;
  std::string id = crypto::base58::Decode(text);
  size_t pos = 0;
  uint64_t code = 0, len = 0;
  // A multihash is a code, a digest length and the digest. For a 34-byte id beginning 12 20, the
  // two reads leave pos at 2 and len at 32, which equals 34 - 2. A shorter or longer digest is
  // refused.
  if (id.empty() || !ReadVarint(id, &pos, &code) || !ReadVarint(id, &pos, &len) ||
      len != id.size() - pos) {
    return Status::Error(kErrMultiaddr, "peer id is not a multihash: " + text);
  }
  return id;
}

}  // namespace qchain::network::p2p
