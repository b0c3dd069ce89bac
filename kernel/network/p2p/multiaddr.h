// Multiaddress texts ("/ip4/127.0.0.1/tcp/47101/p2p/Qm..."): parsing, the dial form and the
// trailing peer id.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::network::p2p {

inline constexpr ErrorCode kErrMultiaddr{"invalid multiaddr"};

struct Multiaddr {
  // Protocol name and value, in order ("ip4", "127.0.0.1"), ("tcp", "47101").
  std::vector<std::pair<std::string, std::string>> parts;
};

// Accepts /ip4, /ip6, /dns, /dns4, /dns6, /tcp, /udp, /p2p and /ipfs (each with a value) and
// value-less /quic, /ws, /wss, /tls; anything else fails with kErrMultiaddr.
Result<Multiaddr> ParseMultiaddr(std::string_view text);

// The network kind and host:port an address is dialled at: ("tcp4", "1.2.3.4:5") for
// /ip4/../tcp/.., ("tcp6", "[::1]:5") for /ip6/../tcp/.., ("tcp", "host:5") for /dns*/../tcp/...
struct DialForm {
  std::string network;
  std::string host_port;
};
Result<DialForm> ToDialForm(const Multiaddr& addr);

// The binary peer id of the trailing /p2p/ (or /ipfs/) part, checked to be a multihash.
Result<std::string> TrailingPeerID(const Multiaddr& addr);

}  // namespace qchain::network::p2p
