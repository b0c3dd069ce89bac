// The node's network key files and TLS materials in the key directory.
//
//   net_private.key  Base64 of the libp2p private-key record (RSA 2048 written here)
//   private.key      PEM "RSA PRIVATE KEY" (PKCS#1) form of the same key, or, for the gRPC
//                    transport with TLS, the key of cert.pem
//   cacert.pem       certificate authorities that sign the nodes' certificates
//   cert.pem         this node's certificate chain
//
// An empty directory argument means "netkeys" for reading and generating.
#pragma once

#include <cstdint>
#include <string>

#include "lib/utils/status.h"

namespace qchain::network::p2p {

inline constexpr char kDefaultKeyDir[] = "netkeys";
inline constexpr char kNetKeyFile[] = "net_private.key";
inline constexpr char kPemKeyFile[] = "private.key";
inline constexpr char kCaCertFile[] = "cacert.pem";
inline constexpr char kCertFile[] = "cert.pem";

inline constexpr ErrorCode kErrKeyFile{"key file error"};
inline constexpr ErrorCode kErrKeyDecode{"key decode error"};
inline constexpr ErrorCode kErrKeyTooShort{"rsa key shorter than 2048 bits"};
inline constexpr ErrorCode kErrNoCaCert{"no certificate in cacert.pem"};
inline constexpr ErrorCode kErrTlsKeyPair{"tls key pair error"};

// Key types of the libp2p key records.
enum class KeyType : int32_t { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

// A private key as the libp2p record carries it: its type and raw bytes (PKCS#1 DER for RSA).
struct PrivKey {
  KeyType type = KeyType::kRSA;
  std::string data;
};

// The record's encoding and its decoding (every key type is accepted).
std::string MarshalPrivateKey(const PrivKey& key);
Result<PrivKey> UnmarshalPrivateKey(std::string_view record);

// Writes a new RSA 2048 key to net_private.key (mode 0700), creating the directory (0777).
Status GenerateKeyPairWithPath(const std::string& dir);
Result<PrivKey> GetKeyPairFromPath(const std::string& dir);
// The base58 peer id of net_private.key ("Qm..." for RSA keys).
Result<std::string> GetPeerIDFromPath(const std::string& dir);
// The binary peer id of a key: the multihash of its public key record (SHA-256 for records
// longer than 42 bytes, identity otherwise). RSA and Ed25519 keys.
Result<std::string> PeerIDFromKey(const PrivKey& key);
// The binary peer id of a public key given as its type and raw bytes (PKIX DER for RSA).
std::string PeerIDFromPublicKey(KeyType type, std::string_view data);
// The first PEM block of private.key as a PKCS#1 RSA key of at least 2048 bits.
Result<PrivKey> GetPemKeyPairFromPath(const std::string& dir);
// net_private.key -> private.key and back; the directory is used as given.
Status GeneratePemKeyFromNetKey(const std::string& dir);
Status GenerateNetKeyFromPemKey(const std::string& dir);
// The binary peer id named by the trailing /p2p/ part of a multiaddress.
Result<std::string> GetPeerIDByAddress(const std::string& address);

// Checked TLS materials for mutual authentication: every certificate of cacert.pem is trusted
// for both ends, cert.pem with private.key is this node's identity, peers must present a
// certificate, and a server's certificate must name `server_name`.
struct TlsConfig {
  std::string ca_pem;
  std::string cert_chain_pem;
  std::string key_pem;
  std::string server_name;
};
// Fails when cacert.pem holds no certificate, or cert.pem and private.key cannot be read or do
// not match.
Result<TlsConfig> NewTLS(const std::string& dir, const std::string& server_name);

}  // namespace qchain::network::p2p
