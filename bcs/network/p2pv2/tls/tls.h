// The security transport "/tls/1.0.0": mutual TLS (OpenSSL) with certificates of one shared
// certificate authority, over a raw connection on which the protocol was already agreed. Each
// side's peer id is derived from the RSA key of the certificate the other side presents, so
// "private.key" is both the TLS key and the host's identity.
//
//   QC_ASSIGN_OR_RETURN(auto tr, TlsTransport::New(key_path, "localhost", identity));
//   QC_ASSIGN_OR_RETURN(auto conn, tr->SecureOutbound(std::move(raw), expected, deadline));
//   conn->RemotePeer();                       // from the peer's certificate
//
// The transport is read-only after New and shared by all handshakes; a connection is used by
// one reader and one writer thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "bcs/network/p2pv2/host/conn.h"
#include "kernel/network/p2p/key.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::tls {

inline constexpr char kProtocolID[] = "/tls/1.0.0";
inline constexpr int kMinRsaBits = 2048;

inline constexpr ErrorCode kErrTlsHandshake{"tls handshake error",
                                            ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrNoCertificate{"expected one certificates in the chain",
                                             ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrNotRsa{"not actually an rsa public key",
                                      ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrRsaTooShort{"rsa keys must be >= 2048 bits to be useful",
                                           ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrTlsConfig{"tls config error", ErrorCategory::kInvalidArgument};

// The peer id of a certificate's key: the key must be RSA of at least 2048 bits.
Result<std::string> PeerIDFromCertificate(X509* cert);

class TlsConn : public host::SecureConn {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Between 1 and n bytes; kErrEOF after the peer's close notification or the end of the raw
  // connection.
  Result<size_t> Read(char* buf, size_t n, host::Deadline deadline) override;
  Status Write(std::string_view data, host::Deadline deadline) override;
  // Sends the close notification (best effort) and closes the raw connection.
  void Close() override;
  const host::Multiaddr& LocalAddr() const override { return raw_->LocalAddr(); }
  const host::Multiaddr& RemoteAddr() const override { return raw_->RemoteAddr(); }
  host::Socket* socket() override { return raw_->socket(); }

  const host::PeerID& LocalPeer() const override { return local_peer_; }
  const host::PeerID& RemotePeer() const override { return remote_peer_; }
  const host::PublicKey& RemotePublicKey() const override { return remote_pub_key_; }
  std::shared_ptr<const host::PrivateKey> LocalPrivateKey() const { return priv_key_; }

 private:
  friend class TlsTransport;
  TlsConn() = default;

  // Moves what the TLS layer has produced to the raw connection. Callers hold write_mu_.
  Status Flush(host::Deadline deadline) REQUIRES(write_mu_) EXCLUDES(ssl_mu_);

  std::unique_ptr<host::Conn> raw_;
  host::PeerID local_peer_;
  std::shared_ptr<const host::PrivateKey> priv_key_;
  host::PeerID remote_peer_;
  host::PublicKey remote_pub_key_;
  // The TLS state works on memory buffers only, under ssl_mu_, never while waiting for the
  // network. Bytes it produces go out under write_mu_, which is held from producing them to
  // writing them, so records leave in order; the raw connection is read without either lock.
  utils::Mutex write_mu_;  // before ssl_mu_
  utils::Mutex ssl_mu_;
  SSL* ssl_ GUARDED_BY(ssl_mu_) = nullptr;
  BIO* wbio_ = nullptr;  // owned by ssl_
  BIO* rbio_ = nullptr;  // owned by ssl_
  bool closed_ GUARDED_BY(ssl_mu_) = false;
};

class TlsTransport : public host::SecureTransport {
 public:
  // Reads cacert.pem, cert.pem and private.key from `key_path`; `identity` is the host's key.
  // Fails (kErrTlsConfig, or the key file errors) when cacert.pem holds no certificate or the
  // pair does not match.
  // Refused handshakes are logged on `log` when one is given.
  static Result<std::shared_ptr<TlsTransport>> New(const std::string& key_path,
                                                   const std::string& service_name,
                                                   std::shared_ptr<const host::PrivateKey> identity,
                                                   std::shared_ptr<logs::Logger> log = nullptr);
  ~TlsTransport() override;

  std::string Protocol() const override { return kProtocolID; }
  // The server side; the peer must present a certificate of the authority.
  Result<std::unique_ptr<host::SecureConn>> SecureInbound(std::unique_ptr<host::Conn> raw,
                                                          host::Deadline deadline) override;
  // The client side; the peer's certificate must be of the authority and name the service
  // name. A non-empty `expected` must be the id its key gives (kErrPeerIDMismatch).
  Result<std::unique_ptr<host::SecureConn>> SecureOutbound(std::unique_ptr<host::Conn> raw,
                                                           const host::PeerID& expected,
                                                           host::Deadline deadline) override;

  const host::PeerID& local_peer() const { return local_peer_; }

 private:
  TlsTransport() = default;
  Result<std::unique_ptr<TlsConn>> Handshake(std::unique_ptr<host::Conn> raw, bool server,
                                             host::Deadline deadline);

  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::string service_name_;
  std::shared_ptr<const host::PrivateKey> priv_key_;
  host::PeerID local_peer_;
  std::shared_ptr<logs::Logger> log_;
};

// The transport as the host takes it.
Result<std::shared_ptr<host::SecureTransport>> NewTlsSecurity(
    const std::string& key_path, const std::string& service_name,
    std::shared_ptr<const host::PrivateKey> identity, std::shared_ptr<logs::Logger> log = nullptr);

}  // namespace qchain::p2pv2::tls
