// For tests and fuzz targets: a secured connection whose far end sends fixed bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "bcs/network/p2pv2/host/conn.h"

namespace qchain::p2pv2::host {

// A connection whose far end sends `in` and then ends; what we write is dropped. Each read
// brings at most `piece` bytes.
class BytesConn final : public SecureConn {
 public:
  explicit BytesConn(std::string in, size_t piece = SIZE_MAX) : in_(std::move(in)), piece_(piece) {
    addr_ = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  }
  Result<size_t> Read(char* buf, size_t n, Deadline) override {
    if (pos_ >= in_.size()) return Status(kErrEOF);
    size_t k = std::min({n, in_.size() - pos_, piece_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Write(std::string_view, Deadline) override { return Status::OK(); }
  void Close() override { pos_ = in_.size(); }
  const Multiaddr& LocalAddr() const override { return addr_; }
  const Multiaddr& RemoteAddr() const override { return addr_; }
  const PeerID& LocalPeer() const override { return peer_; }
  const PeerID& RemotePeer() const override { return peer_; }
  const PublicKey& RemotePublicKey() const override { return key_; }

 private:
  std::string in_;
  const size_t piece_;
  size_t pos_ = 0;
  Multiaddr addr_;
  PeerID peer_;
  PublicKey key_;
};

}  // namespace qchain::p2pv2::host
