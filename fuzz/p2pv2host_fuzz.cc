// The libp2p host's decoders on peer bytes. The first byte picks the decoder; the rest is what
// the peer sent: binary and text multiaddrs (a decoded address must print and parse back to the
// same bytes), public-key records, a multistream listener, the secio and plaintext handshakes
// as the accepting side, and the yamux and mplex readers with the streams they open. Nothing may
// crash, leak, hang or grow beyond the bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/host/conn.h"
#include "bcs/network/p2pv2/host/internal/multistream.h"
#include "bcs/network/p2pv2/host/internal/muxer.h"
#include "bcs/network/p2pv2/host/multiaddr.h"
#include "bcs/network/p2pv2/host/peer.h"
#include "bcs/network/p2pv2/host/test_bytes_conn.h"
#include "bcs/network/p2pv2/plaintext/plaintext.h"

using namespace qchain;
using namespace qchain::p2pv2::host;

namespace {

const std::shared_ptr<const PrivateKey>& Identity() {
  static auto* k = new std::shared_ptr<const PrivateKey>(
      std::move(PrivateKey::Generate(KeyType::kEd25519)).value());
  return *k;
}

void Mux(std::string in, bool yamux) {
  mux::Limits limits;
  limits.max_streams = 8;
  limits.stream_buffer = 64 << 10;
  limits.conn_buffer = 256 << 10;
  limits.max_frame = 64 << 10;
  auto conn = std::make_unique<BytesConn>(std::move(in));
  auto m = yamux ? mux::NewYamux(std::move(conn), false, limits)
                 : mux::NewMplex(std::move(conn), false, limits);
  std::vector<std::shared_ptr<mux::MuxStream>> streams;
  (void)m->Start(nullptr, nullptr,
                 [&](std::shared_ptr<mux::MuxStream> s) { streams.push_back(std::move(s)); },
                 nullptr);
  char buf[256];
  for (auto& s : streams) {
    s->SetReadDeadline(Clock::now());
    while (s->Read(buf, sizeof buf).ok()) {
    }
  }
  m->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Deadline soon = DeadlineAfter(std::chrono::seconds(1));
  switch (data[0] % 8) {
    case 0: {
      Result<Multiaddr> m = Multiaddr::FromBytes(in);
      if (m.ok()) {
        Result<Multiaddr> back = Multiaddr::Parse(m->ToString());
        if (!back.ok() || back->bytes() != m->bytes()) std::abort();
        (void)m->Tcp();
      }
      break;
    }
    case 1: {
      Result<Multiaddr> m = Multiaddr::Parse(in);
      if (m.ok()) {
        Result<Multiaddr> back = Multiaddr::FromBytes(m->bytes());
        if (!back.ok() || back->bytes() != m->bytes()) std::abort();
      }
      break;
    }
    case 2: {
      Result<PublicKey> k = PublicKey::Unmarshal(in);
      if (k.ok()) {
        (void)k->Verify("message", in);
        (void)PeerID::FromPublicKey(*k).ToBase58();
      }
      (void)PeerID::FromBytes(in);
      break;
    }
    case 3: {
      BytesConn c(in);
      (void)multistream::Negotiate(
          multistream::Over(c, soon), [](const std::string& p) { return p == "/echo/1.0.0"; },
          [] { return std::vector<std::string>{"/echo/1.0.0"}; });
      break;
    }
    case 4:
      (void)NewSecio(Identity())->SecureInbound(std::make_unique<BytesConn>(in), soon);
      break;
    case 5:
      (void)p2pv2::plaintext::NewPlaintext(Identity())
          ->SecureInbound(std::make_unique<BytesConn>(in), soon);
      break;
    case 6:
      Mux(in, true);
      break;
    default:
      Mux(in, false);
  }
  return 0;
}
