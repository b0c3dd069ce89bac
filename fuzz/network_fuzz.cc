// What the peer network reads from outside: a received envelope's body (checksum, Snappy block,
// the PeerInfo record), key records and multiaddresses; and the peer-selection arithmetic for
// any factor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "kernel/network/p2p/budget.h"
#include "kernel/network/p2p/key.h"
#include "kernel/network/p2p/message.h"
#include "kernel/network/p2p/multiaddr.h"
#include "kernel/network/p2p/queue.h"
#include "kernel/network/p2p/selection.h"
#include "protos/network.pb.h"

namespace p2p = qchain::network::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qchain::fuzz::QuietProtobufLogs();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  uint8_t mode = static_cast<uint8_t>(in[0]);
  std::string_view rest = in.substr(1);
  switch (mode % 4) {
    case 0: {
      // The bytes as a received body, with a matching checksum so decompression is reached.
      protos::QovarMessage m;
      m.mutable_header()->set_enablecompress((mode & 0x10) != 0);
      m.mutable_data()->set_msginfo(std::string(rest));
      m.mutable_header()->set_datachecksum(p2p::Checksum(m));
      protos::PeerInfo info;
      constexpr uint64_t kLimit = 1 << 20;
      m.mutable_header()->set_from((mode & 0x20) != 0 ? "a" : "b");
      uint64_t declared = 0;
      const bool sized = p2p::InflatedSize(m, &declared);
      qchain::Status st = p2p::Unmarshal(m, &info, kLimit);
      // Nothing past the limit is ever decoded, and the inflation budget is given back whole.
      if (st.ok() && !m.data().msginfo().empty() && (!sized || declared > kLimit)) std::abort();
      if (p2p::InflateBudget().InUse() != 0) std::abort();
      auto plain = p2p::Decompress(m, kLimit);
      if (plain.ok() && plain->size() > kLimit) std::abort();
      // A queue with byte limits never holds more than they allow.
      static p2p::MessageQueue queue(8, {/*total=*/4096, /*per_peer=*/2048});
      if (!queue.TryPut(std::make_shared<protos::QovarMessage>(m))) (void)queue.TryGet();
      if (queue.Bytes() > 4096 || queue.PeerBytes("a") > 2048 || queue.PeerBytes("b") > 2048) {
        std::abort();
      }
      p2p::Compress(m);
      break;
    }
    case 1: {
      protos::QovarMessage m;
      if (m.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
        (void)p2p::MessageKey(m);
        (void)p2p::VerifyChecksum(m);
        (void)p2p::GetRespMessageType(m.header().type());
      }
      break;
    }
    case 2: {
      auto key = p2p::UnmarshalPrivateKey(rest);
      if (key.ok() && key->type != p2p::KeyType::kRSA) (void)p2p::PeerIDFromKey(*key);
      auto ma = p2p::ParseMultiaddr(rest);
      if (ma.ok()) {
        (void)p2p::ToDialForm(*ma);
        (void)p2p::TrailingPeerID(*ma);
      }
      break;
    }
    case 3: {
      if (rest.size() < 10) return 0;
      double factor;
      std::memcpy(&factor, rest.data(), sizeof factor);
      size_t n = static_cast<uint8_t>(rest[8]) * 16 + static_cast<uint8_t>(rest[9]);
      auto pos = p2p::BucketsWithFactorPositions(n, factor, [](size_t step) { return step - 1; });
      for (size_t p : pos) {
        if (p >= n) std::abort();
      }
      break;
    }
  }
  return 0;
}
