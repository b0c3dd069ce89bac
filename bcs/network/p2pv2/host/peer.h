// Peer identities: libp2p key records, signatures and peer ids (the multihash of the public
// key record: identity hash for records of at most 42 bytes, SHA-256 otherwise).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/network/p2p/key.h"
#include "lib/utils/status.h"

namespace qchain::p2pv2::host {

using network::p2p::KeyType;

// A public key as the libp2p record carries it: RSA as PKIX (SubjectPublicKeyInfo) DER,
// Ed25519 as its 32 raw bytes, ECDSA as PKIX DER, secp256k1 as its compressed point.
class PublicKey {
 public:
  // From the protobuf record { type = 1; data = 2 }.
  static Result<PublicKey> Unmarshal(std::string_view record);
  // From an OpenSSL key (RSA, Ed25519, EC): what the TLS layer holds after a handshake.
  static Result<PublicKey> FromEvp(const void* evp_pkey);

  KeyType type() const { return type_; }
  const std::string& data() const { return data_; }
  std::string Marshal() const;
  // Checks `sig` over `msg`: RSA PKCS#1 v1.5 with SHA-256, Ed25519, ECDSA with SHA-256.
  Status Verify(std::string_view msg, std::string_view sig) const;

 private:
  KeyType type_ = KeyType::kRSA;
  std::string data_;
};

// A private key (RSA or Ed25519) held in OpenSSL form. Safe for concurrent use.
class PrivateKey {
 public:
  static Result<std::shared_ptr<const PrivateKey>> FromRecord(const network::p2p::PrivKey& key);
  // net_private.key of `dir` (see kernel/network/p2p/key.h).
  static Result<std::shared_ptr<const PrivateKey>> FromNetKeyDir(const std::string& dir);
  // A fresh key: RSA of `bits` or Ed25519.
  static Result<std::shared_ptr<const PrivateKey>> Generate(KeyType type, int bits = 2048);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  const PublicKey& Public() const { return pub_; }
  // RSA PKCS#1 v1.5 with SHA-256, or Ed25519.
  Result<std::string> Sign(std::string_view msg) const;
  // The EVP_PKEY (borrowed), for the TLS layer.
  const void* evp() const { return pkey_; }

 private:
  PrivateKey() = default;
  void* pkey_ = nullptr;  // EVP_PKEY*
  PublicKey pub_;
};

// A peer id: the raw multihash bytes; its text form is base58 (Bitcoin alphabet).
class PeerID {
 public:
  PeerID() = default;
  static PeerID FromPublicKey(const PublicKey& key);
  // Checks that the bytes are a multihash (identity or SHA-256).
  static Result<PeerID> FromBytes(std::string_view raw);
  static Result<PeerID> FromBase58(std::string_view text);

  const std::string& bytes() const { return raw_; }
  std::string ToBase58() const;
  bool empty() const { return raw_.empty(); }
  // True when `key` hashes to this id.
  bool MatchesPublicKey(const PublicKey& key) const;
  // The public key embedded in an identity-hash id (Ed25519 ids), if any.
  Result<PublicKey> ExtractPublicKey() const;

  friend bool operator==(const PeerID& a, const PeerID& b) { return a.raw_ == b.raw_; }
  friend bool operator!=(const PeerID& a, const PeerID& b) { return a.raw_ != b.raw_; }
  friend bool operator<(const PeerID& a, const PeerID& b) { return a.raw_ < b.raw_; }

 private:
  explicit PeerID(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

struct PeerIDHash {
  size_t operator()(const PeerID& p) const { return std::hash<std::string>()(p.bytes()); }
};

}  // namespace qchain::p2pv2::host
