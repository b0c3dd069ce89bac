/*
 * Wraps a raw connection as a SecureConn without encrypting it. SecureInbound and SecureOutbound
 * both lead to Exchange, which writes one length-prefixed frame with this node's id and public
 * key, reads the peer's frame and checks that the id follows from the key. On success the raw
 * connection moves into a PlainConn, which passes data through unchanged and remembers who the
 * peer is; on failure it is closed.
 */
#include "bcs/network/p2pv2/plaintext/plaintext.h"

#include "bcs/network/p2pv2/host/internal/buffered.h"
#include "bcs/network/p2pv2/host/internal/pb.h"

namespace qchain::p2pv2::plaintext {

using host::Conn;
using host::Deadline;
using host::PeerID;
using host::PublicKey;
using host::SecureConn;

namespace {

// Passed to ReadVarintFrame as the limit for the peer's frame: 16 << 10 is 16384 bytes.
constexpr size_t kMaxExchange = 16 << 10;

class PlainConn final : public SecureConn {
 public:
  PlainConn(std::unique_ptr<Conn> raw, PeerID local, PeerID remote, PublicKey key)
      : raw_(std::move(raw)),
        reader_(raw_.get()),
        local_(std::move(local)),
        remote_(std::move(remote)),
        key_(std::move(key)) {}
  // Reads have to go through reader_, which may hold bytes it has already taken from raw_; writes
  // have no such buffer and go straight to raw_.
  Result<size_t> Read(char* buf, size_t n, Deadline d) override { return reader_.Read(buf, n, d); }
  Status Write(std::string_view data, Deadline d) override { return raw_->Write(data, d); }
  Status WriteParts(std::string_view head, std::string_view body, Deadline d) override {
    return raw_->WriteParts(head, body, d);
  }
  void Close() override { raw_->Close(); }
  const host::Multiaddr& LocalAddr() const override { return raw_->LocalAddr(); }
  const host::Multiaddr& RemoteAddr() const override { return raw_->RemoteAddr(); }
  host::Socket* socket() override { return raw_->socket(); }
  const PeerID& LocalPeer() const override { return local_; }
  const PeerID& RemotePeer() const override { return remote_; }
  const PublicKey& RemotePublicKey() const override { return key_; }

 private:
  std::unique_ptr<Conn> raw_;
  // Declared after raw_ because it borrows that pointer: members are initialised in declaration
  // order and destroyed in reverse, so raw_ exists for the reader's whole life.
  host::BufferedReader reader_;
  PeerID local_, remote_;
  PublicKey key_;
};

class Plaintext final : public host::SecureTransport {
 public:
  explicit Plaintext(std::shared_ptr<const host::PrivateKey> id)
      : id_(std::move(id)), local_(PeerID::FromPublicKey(id_->Public())) {}
  std::string Protocol() const override { return "/plaintext/2.0.0"; }
  Result<std::unique_ptr<SecureConn>> SecureInbound(std::unique_ptr<Conn> raw,
                                                    Deadline d) override {
    // The empty PeerID stands for a dialler not known beforehand and turns off the expected-id
    // check in Exchange.
    return Exchange(std::move(raw), PeerID(), d);
  }
  Result<std::unique_ptr<SecureConn>> SecureOutbound(std::unique_ptr<Conn> raw,
                                                     const PeerID& expected, Deadline d) override {
    return Exchange(std::move(raw), expected, d);
  }

 private:
  Result<std::unique_ptr<SecureConn>> Exchange(std::unique_ptr<Conn> raw, const PeerID& expected,
                                               Deadline d) {
    std::string out;
    host::pb::PutBytes(&out, 1, local_.bytes());
    host::pb::PutBytes(&out, 2, id_->Public().Marshal());
    // Both sides write before they read, so neither waits for the other to begin.
    Status st = host::WriteVarintFrame(*raw, out, d);
    Result<std::string> in =
        st.ok() ? host::ReadVarintFrame(*raw, kMaxExchange, d) : Result<std::string>(st);
    // Works on raw, so it may be used only until raw is moved into the PlainConn at the very end.
    auto fail = [&](Status s) -> Result<std::unique_ptr<SecureConn>> {
      raw->Close();
      return s;
    };
    if (!in.ok()) return fail(in.status());
    std::string id_bytes, key_bytes;
    st = host::pb::Parse(*in, [&](uint32_t f, std::string_view v) {
      // A repeated field overwrites the earlier value, other fields are ignored, and a missing one
      // leaves its string empty for the checks below.
      if (f == 1) id_bytes = v;
      if (f == 2) key_bytes = v;
      return Status::OK();
    });
    if (!st.ok()) return fail(st);
    Result<PublicKey> key = PublicKey::Unmarshal(key_bytes);
    if (!key.ok()) return fail(Status::Error(host::kErrHandshake, key.status().message()));
    PeerID remote = PeerID::FromPublicKey(*key);
    if (remote.bytes() != id_bytes)
      return fail(Status::Error(host::kErrHandshake, "peer id does not match its key"));
    if (!expected.empty() && remote != expected) return fail(Status(host::kErrPeerIDMismatch));
    return std::unique_ptr<SecureConn>(
        std::make_unique<PlainConn>(std::move(raw), local_, remote, *key));
  }

  std::shared_ptr<const host::PrivateKey> id_;
  PeerID local_;
};

}  // namespace

std::shared_ptr<host::SecureTransport> NewPlaintext(
    std::shared_ptr<const host::PrivateKey> identity) {
  return std::make_shared<Plaintext>(std::move(identity));
}

}  // namespace qchain::p2pv2::plaintext
