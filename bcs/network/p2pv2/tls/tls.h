// The security transport "/tls/1.0.0": mutual TLS (OpenSSL) with certificates of one shared
// certificate authority, over a raw connection on which the protocol was already agreed. Each
// side's peer id is derived from the RSA key of the certificate the other side presents, so
// "private.key" is both the TLS key and the host's identity.
//
//   QC_ASSIGN_OR_RETURN(auto tr, TlsTransport::New(key_path, "localhost", identity));
//   QC_ASSIGN_OR_RETURN(auto conn, tr->SecureOutbound(std::move(raw), deadline));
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

#include "kernel/network/p2p/key.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::tls {

inline constexpr char kProtocolID[] = "/tls/1.0.0";
inline constexpr int kMinRsaBits = 2048;

inline constexpr ErrorCode kErrTlsHandshake{"tls handshake error", ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrNoCertificate{"expected one certificates in the chain",
                                             ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrNotRsa{"not actually an rsa public key",
                                      ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrRsaTooShort{"rsa keys must be >= 2048 bits to be useful",
                                           ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrTlsConfig{"tls config error", ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrTlsIO{"tls io error", ErrorCategory::kIO};

// The connection TLS runs over. Read gives 0 at the end of the stream; both fail after Close.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Bounds later reads and writes (the handshake's deadline); time_point::max() for none.
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;
  virtual void Close() = 0;
};

// The peer id of a certificate's key: the key must be RSA of at least 2048 bits.
Result<std::string> PeerIDFromCertificate(X509* cert);

class TlsConn {
 public:
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Some bytes (at most n); 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t n);
  Status Write(std::string_view data);
  void SetDeadline(std::chrono::steady_clock::time_point t) { raw_->SetDeadline(t); }
  // Sends the close notification (best effort) and closes the raw connection.
  void Close();

  const std::string& LocalPeer() const { return local_peer_; }
  const network::p2p::PrivKey& LocalPrivateKey() const { return priv_key_; }
  const std::string& RemotePeer() const { return remote_peer_; }
  // The peer's key as PKIX DER.
  const std::string& RemotePublicKey() const { return remote_pub_key_; }

 private:
  friend class TlsTransport;
  TlsConn() = default;

  // Moves what the TLS layer has produced to the raw connection. Callers hold write_mu_.
  Status Flush() REQUIRES(write_mu_) EXCLUDES(ssl_mu_);

  std::unique_ptr<RawConn> raw_;
  std::string local_peer_;
  network::p2p::PrivKey priv_key_;
  std::string remote_peer_;
  std::string remote_pub_key_;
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

class TlsTransport {
 public:
  // Reads cacert.pem, cert.pem and private.key from `key_path`; `identity` is the host's key.
  // Fails (kErrTlsConfig, or the key file errors) when cacert.pem holds no certificate, the
  // pair does not match, or the identity gives no peer id.
  static Result<std::shared_ptr<TlsTransport>> New(const std::string& key_path,
                                                   const std::string& service_name,
                                                   const network::p2p::PrivKey& identity);
  ~TlsTransport();

  // The server side; the peer must present a certificate of the authority.
  Result<std::unique_ptr<TlsConn>> SecureInbound(std::unique_ptr<RawConn> raw,
                                                 std::chrono::steady_clock::time_point deadline);
  // The client side; the peer's certificate must be of the authority and name the service
  // name. The expected peer id is the host's to compare with RemotePeer.
  Result<std::unique_ptr<TlsConn>> SecureOutbound(std::unique_ptr<RawConn> raw,
                                                  std::chrono::steady_clock::time_point deadline);

  const std::string& local_peer() const { return local_peer_; }

 private:
  TlsTransport() = default;
  Result<std::unique_ptr<TlsConn>> Handshake(std::unique_ptr<RawConn> raw, bool server,
                                             std::chrono::steady_clock::time_point deadline);

  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::string service_name_;
  network::p2p::PrivKey priv_key_;
  std::string local_peer_;
};

}  // namespace qchain::p2pv2::tls
