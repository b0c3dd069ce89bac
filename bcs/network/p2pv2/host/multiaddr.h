// Multiaddresses in their binary form (what peers exchange) with the text form beside it,
// deadlines, and unsigned varints.
//
//   auto a = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001/p2p/Qm...");
//   a->ToString(); a->bytes(); a->PeerID(); a->Decapsulated().Tcp()
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::p2pv2::host {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline Deadline DeadlineAfter(Clock::duration d) { return Clock::now() + d; }

// Unsigned LEB128 varints of at most 9 bytes (values below 2^63), minimal encoding required.
void PutUvarint(std::string* out, uint64_t v);
// Reads one varint at *pos; false when the bytes end first or it is overlong.
bool GetUvarint(std::string_view in, size_t* pos, uint64_t* v);

// Protocol codes of the multiaddr table.
enum class Proto : uint32_t {
  kIP4 = 4,
  kTCP = 6,
  kDNS = 53,
  kDNS4 = 54,
  kDNS6 = 55,
  kIP6 = 41,
  kUDP = 273,
  kP2PCircuit = 290,
  kP2P = 421,
  kTLS = 448,
  kQUIC = 460,
  kQUICv1 = 461,
  kWS = 477,
  kWSS = 478,
};

// An immutable, validated multiaddress. Equality and ordering are those of the bytes.
class Multiaddr {
 public:
  struct Component {
    Proto proto;
    std::string value;  // binary value (4 or 16 address bytes, 2 port bytes, peer id bytes, …)
  };

  Multiaddr() = default;
  // "/ip4/1.2.3.4/tcp/5", "/ip6/::1/tcp/5", "/dns4/h/tcp/5", ".../p2p/<base58 id>" (or /ipfs/),
  // "/p2p-circuit", "/ws", "/wss", "/tls", "/udp/../quic(-v1)".
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(std::string_view bytes);
  // /ip4 or /ip6 (by the address family) and /tcp.
  static Multiaddr FromTcp(const std::string& ip_bytes, uint16_t port);

  const std::string& bytes() const { return bytes_; }
  const std::vector<Component>& components() const { return comps_; }
  bool empty() const { return comps_.empty(); }
  std::string ToString() const;

  // This address followed by /p2p/<id> (raw id bytes).
  Multiaddr WithPeerID(std::string_view peer_id) const;
  // The raw id of the last /p2p/ component, if the address ends in one.
  std::optional<std::string> PeerID() const;
  // This address without its trailing /p2p/ component.
  Multiaddr Decapsulated() const;

  // The dialable TCP endpoint: exactly /ip4|ip6/<ip>/tcp/<port>, optionally followed by
  // /p2p/<id>. Anything else (relay, websocket, dns, quic) fails with kErrUnsupportedAddr.
  struct TcpEndpoint {
    int family;      // AF_INET or AF_INET6
    std::string ip;  // 4 or 16 raw bytes
    uint16_t port;
    std::string ip_text;  // "127.0.0.1", "::1"
  };
  Result<TcpEndpoint> Tcp() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ == b.bytes_; }
  friend bool operator<(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ < b.bytes_; }

 private:
  static Multiaddr FromComponents(std::vector<Component> comps);
  std::vector<Component> comps_;
  std::string bytes_;
};

}  // namespace qchain::p2pv2::host
