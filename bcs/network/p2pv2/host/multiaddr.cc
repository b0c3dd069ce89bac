/*
 * Converts multiaddresses between text, bytes and a list of components, and holds the varint
 * coding they rest on. Parse and FromBytes both look each protocol up in kProtos, check the values
 * with CheckValue and hand the list to FromComponents, which writes the bytes afresh. The list and
 * the bytes therefore describe the same address, and the methods that add or drop a peer id build
 * a new object the same way. ToString and Tcp read the list and rely on its values having the
 * sizes the table gives.
 */
#include "bcs/network/p2pv2/host/multiaddr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "bcs/network/p2pv2/host/errors.h"
#include "crypto/core/base58/base58.h"

namespace qchain::p2pv2::host {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last: 421 becomes
// 0xA5 0x03. A value of 2^63 or more takes ten bytes, which GetUvarint refuses.
void PutUvarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// On failure *v is untouched, but *pos may already have moved past the bytes read.
bool GetUvarint(std::string_view in, size_t* pos, uint64_t* v) {
  uint64_t r = 0;
  for (int i = 0; i < 9; ++i) {
    if (*pos >= in.size()) return false;
    uint8_t c = static_cast<uint8_t>(in[(*pos)++]);
    r |= uint64_t{c & 0x7Fu} << (7 * i);
    if ((c & 0x80) == 0) {
      // A final zero byte adds nothing: 0x81 0x00 would be a second spelling of 1. Refusing it
      // gives each value one encoding, which comparing addresses by their bytes needs.
      if (c == 0 && i > 0) return false;  // overlong
      *v = r;
      return true;
    }
  }
  return false;
}

namespace {

// Value size of each protocol: fixed bytes, 0 for none, -1 for a varint-prefixed value.
struct ProtoInfo {
  Proto code;
  const char* name;
  int size;
};
// Every Proto value needs a row here, since ToString uses the result of ByCode without a null
// check.
constexpr ProtoInfo kProtos[] = {
    {Proto::kIP4, "ip4", 4},    {Proto::kTCP, "tcp", 2},
    {Proto::kIP6, "ip6", 16},   {Proto::kDNS, "dns", -1},
    {Proto::kDNS4, "dns4", -1}, {Proto::kDNS6, "dns6", -1},
    {Proto::kUDP, "udp", 2},    {Proto::kP2PCircuit, "p2p-circuit", 0},
    {Proto::kP2P, "p2p", -1},   {Proto::kTLS, "tls", 0},
    {Proto::kQUIC, "quic", 0},  {Proto::kQUICv1, "quic-v1", 0},
    {Proto::kWS, "ws", 0},      {Proto::kWSS, "wss", 0},
};

const ProtoInfo* ByCode(uint64_t code) {
  for (const auto& p : kProtos) {
    if (static_cast<uint64_t>(p.code) == code) return &p;
  }
  return nullptr;
}

const ProtoInfo* ByName(std::string_view name) {
  // An alias for reading only: ToString writes such a component as /p2p/.
  if (name == "ipfs") return ByCode(static_cast<uint64_t>(Proto::kP2P));
  for (const auto& p : kProtos) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

Status Bad(std::string_view what, std::string_view text) {
  return Status::Error(kErrMultiaddr, std::string(what) + ": " + std::string(text));
}

// A multihash: identity (0x00) or sha2-256 (0x12, 32 bytes).
bool IsPeerIDBytes(std::string_view b) {
  size_t pos = 0;
  uint64_t code = 0, len = 0;
  if (!GetUvarint(b, &pos, &code) || !GetUvarint(b, &pos, &len)) return false;
  // The digest must fill the rest exactly, so trailing bytes are refused. A sha2-256 id is thus 34
  // bytes: 0x12, 0x20 and the 32 of the digest.
  if (len != b.size() - pos) return false;
  if (code == 0x12) return len == 32;
  return code == 0x00 && len > 0 && len <= 128;
}

Status CheckValue(const ProtoInfo& p, std::string_view v) {
  if (p.size >= 0 && v.size() != static_cast<size_t>(p.size))
    return Bad("bad value size of", p.name);
  if (p.code == Proto::kP2P && !IsPeerIDBytes(v)) return Bad("bad peer id", p.name);
  // A slash inside a binary host name would read as a component boundary once the address is
  // printed.
  if ((p.code == Proto::kDNS || p.code == Proto::kDNS4 || p.code == Proto::kDNS6) &&
      (v.empty() || v.size() > 255 || v.find('/') != std::string_view::npos)) {
    return Bad("bad host name", p.name);
  }
  return Status::OK();
}

}  // namespace

Multiaddr Multiaddr::FromComponents(std::vector<Component> comps) {
  Multiaddr m;
  for (const auto& c : comps) {
    PutUvarint(&m.bytes_, static_cast<uint64_t>(c.proto));
    const ProtoInfo* p = ByCode(static_cast<uint64_t>(c.proto));
    if (p != nullptr && p->size < 0) PutUvarint(&m.bytes_, c.value.size());
    m.bytes_ += c.value;
  }
  m.comps_ = std::move(comps);
  return m;
}

Result<Multiaddr> Multiaddr::FromBytes(std::string_view b) {
  std::vector<Component> comps;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t code = 0;
    if (!GetUvarint(b, &pos, &code)) return Bad("truncated code", "binary");
    const ProtoInfo* p = ByCode(code);
    // An unknown code ends the parse, because without its row the length of its value is not
    // known.
    if (p == nullptr) return Bad("unknown protocol code", std::to_string(code));
    uint64_t len = p->size >= 0 ? static_cast<uint64_t>(p->size) : 0;
    if (p->size < 0 && !GetUvarint(b, &pos, &len)) return Bad("truncated length", p->name);
    // Compared with the bytes left rather than as pos + len, which a huge length could overflow.
    if (len > b.size() - pos) return Bad("truncated value", p->name);
    std::string v(b.substr(pos, len));
    pos += len;
    QC_RETURN_IF_ERROR(CheckValue(*p, v));
    comps.push_back({p->code, std::move(v)});
  }
  if (comps.empty()) return Bad("empty", "binary");
  return FromComponents(std::move(comps));
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return Bad("must begin with /", text);
  std::vector<std::string_view> parts;
  size_t start = 1;
  // One trailing slash is dropped, as the loop ends when start reaches the end; a double slash
  // yields an empty part, which fails below. A lone "/" gives no parts and is refused as empty.
  while (start < text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  std::vector<Component> comps;
  for (size_t i = 0; i < parts.size(); ++i) {
    const ProtoInfo* p = ByName(parts[i]);
    if (p == nullptr) return Bad("unknown protocol " + std::string(parts[i]), text);
    Component c{p->code, {}};
    if (p->size != 0) {
      if (i + 1 >= parts.size() || parts[i + 1].empty()) {
        return Bad("missing value of " + std::string(p->name), text);
      }
      // Steps i over the value, so that the next round begins at a protocol name.
      std::string v(parts[++i]);
      switch (p->code) {
        case Proto::kIP4:
        case Proto::kIP6: {
          unsigned char buf[16];
          int fam = p->code == Proto::kIP4 ? AF_INET : AF_INET6;
          if (inet_pton(fam, v.c_str(), buf) != 1) return Bad("bad address " + v, text);
          c.value.assign(reinterpret_cast<char*>(buf), p->code == Proto::kIP4 ? 4 : 16);
          break;
        }
        case Proto::kTCP:
        case Proto::kUDP: {
          // At most five digits keep n below 100000, so the sum cannot overflow before the range
          // check. Leading zeros pass: "00080" is port 80.
          if (v.empty() || v.size() > 5) return Bad("bad port " + v, text);
          uint32_t n = 0;
          for (char ch : v) {
            if (ch < '0' || ch > '9') return Bad("bad port " + v, text);
            n = n * 10 + static_cast<uint32_t>(ch - '0');
          }
          if (n > 65535) return Bad("bad port " + v, text);
          // Network byte order: 4001 is 0x0FA1, stored as 0x0F 0xA1.
          c.value = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
          break;
        }
        case Proto::kP2P:
          c.value = crypto::base58::Decode(v);
          if (c.value.empty()) return Bad("bad base58 peer id", text);
          break;
        default:
          c.value = v;
      }
      // For a peer id this is where the decoded bytes are checked to be a multihash.
      QC_RETURN_IF_ERROR(CheckValue(*p, c.value));
    }
    comps.push_back(std::move(c));
  }
  if (comps.empty()) return Bad("empty", text);
  return FromComponents(std::move(comps));
}

Multiaddr Multiaddr::FromTcp(const std::string& ip, uint16_t port) {
  std::vector<Component> comps;
  // Four bytes mean IPv4 and any other size is taken as IPv6, so the caller must pass 4 or 16 raw
  // bytes.
  comps.push_back({ip.size() == 4 ? Proto::kIP4 : Proto::kIP6, ip});
  comps.push_back({Proto::kTCP, {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}});
  return FromComponents(std::move(comps));
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : comps_) {
    const ProtoInfo* p = ByCode(static_cast<uint64_t>(c.proto));
    out += '/';
    out += p->name;
    if (p->size == 0) continue;
    out += '/';
    switch (c.proto) {
      case Proto::kIP4:
      case Proto::kIP6: {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(c.proto == Proto::kIP4 ? AF_INET : AF_INET6, c.value.data(), buf, sizeof buf);
        out += buf;
        break;
      }
      case Proto::kTCP:
      case Proto::kUDP:
        // The casts matter where char is signed: 0xA1 would otherwise widen to a negative number
        // and spoil the port.
        out += std::to_string((static_cast<uint8_t>(c.value[0]) << 8) |
                              static_cast<uint8_t>(c.value[1]));
        break;
      case Proto::kP2P:
        out += crypto::base58::Encode(c.value);
        break;
      default:
        out += c.value;
    }
  }
  return out;
}

Multiaddr Multiaddr::WithPeerID(std::string_view peer_id) const {
  std::vector<Component> comps = comps_;
  // Appended even if the address already ends in /p2p/; to replace an id, call Decapsulated first.
  comps.push_back({Proto::kP2P, std::string(peer_id)});
  return FromComponents(std::move(comps));
}

std::optional<std::string> Multiaddr::PeerID() const {
  // Only the last component counts: /p2p/<id>/p2p-circuit names a relay, and gives no id here.
  if (comps_.empty() || comps_.back().proto != Proto::kP2P) return std::nullopt;
  return comps_.back().value;
}

Multiaddr Multiaddr::Decapsulated() const {
  if (comps_.empty() || comps_.back().proto != Proto::kP2P) return *this;
  // Drops one component only. An address that was just /p2p/<id> becomes the empty one, which the
  // parsers themselves never return.
  std::vector<Component> comps(comps_.begin(), comps_.end() - 1);
  if (comps.empty()) return Multiaddr();
  return FromComponents(std::move(comps));
}

Result<Multiaddr::TcpEndpoint> Multiaddr::Tcp() const {
  size_t n = comps_.size();
  // Leaves a trailing peer id out of the count, so two components must remain. The count is tested
  // before comps_[0] and comps_[1] are read, which covers an empty address too.
  if (n > 0 && comps_.back().proto == Proto::kP2P) --n;
  if (n != 2 || (comps_[0].proto != Proto::kIP4 && comps_[0].proto != Proto::kIP6) ||
      comps_[1].proto != Proto::kTCP) {
    return Status::Error(kErrUnsupportedAddr, ToString());
  }
  TcpEndpoint e;
  e.family = comps_[0].proto == Proto::kIP4 ? AF_INET : AF_INET6;
  e.ip = comps_[0].value;
  e.port = static_cast<uint16_t>((static_cast<uint8_t>(comps_[1].value[0]) << 8) |
                                 static_cast<uint8_t>(comps_[1].value[1]));
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(e.family, e.ip.data(), buf, sizeof buf);
  e.ip_text = buf;
  return e;
}

}  // namespace qchain::p2pv2::host
