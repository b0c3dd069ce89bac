/*
 * Secures raw host connections with TLS and derives each peer's id from the RSA key in its
 * certificate. TlsTransport loads one server and one client context from PEM files, and Handshake
 * turns a raw connection into a TlsConn. OpenSSL never touches the socket: received bytes are put
 * into rbio_, and what it wants to send is drained from wbio_ by Flush. ssl_mu_ guards the SSL
 * object and both buffers and is released during raw reads and writes. write_mu_ keeps outgoing
 * records in order and is taken before ssl_mu_ when both are needed.
 */
#include "bcs/network/p2pv2/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace qchain::p2pv2::tls {

namespace {

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". Emptying it also
// keeps old errors out of the next message.
std::string OpenSslError() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Everything BIO `b` holds.
std::string Drain(BIO* b) {
  std::string out;
  char buf[16384];
  for (;;) {
    // An empty memory BIO gives zero or a negative value, which ends the loop. For example, 20000
    // pending bytes come out as 16384 and then 3616.
    int n = BIO_read(b, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The certificate's public key as PKIX DER, checked to be RSA of kMinRsaBits or more.
Result<std::string> RsaKeyOf(X509* cert) {
  // A borrowed pointer that lives as long as the certificate, so it is not freed here.
  EVP_PKEY* pk = X509_get0_pubkey(cert);
  if (pk == nullptr || EVP_PKEY_base_id(pk) != EVP_PKEY_RSA) return kErrNotRsa;
  if (EVP_PKEY_bits(pk) < kMinRsaBits) return kErrRsaTooShort;
  // The first call only measures the encoding; the second one writes it. That call advances the
  // pointer it is given, hence the separate `p`.
  int n = i2d_PUBKEY(pk, nullptr);
  if (n <= 0) return kErrNotRsa;
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(pk, &p);
  return der;
}

// Fills a context with the CA certificates, our chain and our key, and turns on peer verification.
// Any error leaves the context partly filled, and New then drops the whole transport.
Status LoadContext(SSL_CTX* ctx, const network::p2p::TlsConfig& cfg, bool server) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BioPtr ca = MemBio(cfg.ca_pem);
  int certs = 0;
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // Reads certificates until the text yields no more. The store takes its own reference and the
  // subject name is duplicated, so `x` is freed on each round.
  while (ca) {
    X509* x = PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    if (X509_STORE_add_cert(store, x) == 1) ++certs;
    if (server && names) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
    X509_free(x);
  }
  // Running out of PEM blocks leaves an error in the queue; uncleared, it would show up in a
  // later, unrelated message.
  ERR_clear_error();
  if (server && names) {
    // The context takes ownership of the list, which clients are sent as the acceptable CAs. In
    // the other branch the list is still ours and is freed.
    SSL_CTX_set_client_CA_list(ctx, names);
  } else {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
  }
  if (certs == 0) return Status::Error(kErrTlsConfig, "no certificate in cacert.pem");
  BioPtr chain = MemBio(cfg.cert_chain_pem);
  // The first certificate in the file is our own; the ones after it are added below as the chain
  // sent along with it.
  X509* leaf = chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    return Status::Error(kErrTlsConfig, "cert.pem: " + OpenSslError());
  }
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra`, so it is freed only when adding fails.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  ERR_clear_error();
  BioPtr kb = MemBio(cfg.key_pem);
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr;
  // The key is checked against the certificate loaded above, so a mismatched pair fails at
  // start-up and not in the first handshake.
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    EVP_PKEY_free(key);
    return Status::Error(kErrTlsConfig, "private.key: " + OpenSslError());
  }
  EVP_PKEY_free(key);
  int mode = SSL_VERIFY_PEER;
  // Without this flag a server would accept a client that sends no certificate, and there would be
  // no key to take its id from.
  if (server) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return Status::OK();
}

}  // namespace

Result<std::string> PeerIDFromCertificate(X509* cert) {
  if (cert == nullptr) return kErrNoCertificate;
  QC_ASSIGN_OR_RETURN(std::string der, RsaKeyOf(cert));
  return network::p2p::PeerIDFromPublicKey(network::p2p::KeyType::kRSA, der);
}

Result<std::shared_ptr<TlsTransport>> TlsTransport::New(
    const std::string& key_path, const std::string& service_name,
    std::shared_ptr<const host::PrivateKey> identity, std::shared_ptr<logs::Logger> log) {
  if (identity == nullptr) return Status::Error(kErrTlsConfig, "no identity key");
  QC_ASSIGN_OR_RETURN(network::p2p::TlsConfig cfg, network::p2p::NewTLS(key_path, service_name));
  // Owned from the start, so the destructor frees the contexts on each early return below.
  std::shared_ptr<TlsTransport> t(new TlsTransport());
  t->service_name_ = service_name;
  t->priv_key_ = identity;
  t->local_peer_ = host::PeerID::FromPublicKey(identity->Public());
  t->log_ = std::move(log);
  t->server_ctx_ = SSL_CTX_new(TLS_server_method());
  t->client_ctx_ = SSL_CTX_new(TLS_client_method());
  if (t->server_ctx_ == nullptr || t->client_ctx_ == nullptr) {
    return Status::Error(kErrTlsConfig, OpenSslError());
  }
  QC_RETURN_IF_ERROR(LoadContext(t->server_ctx_, cfg, true));
  QC_RETURN_IF_ERROR(LoadContext(t->client_ctx_, cfg, false));
  return t;
}

TlsTransport::~TlsTransport() {
  SSL_CTX_free(server_ctx_);
  SSL_CTX_free(client_ctx_);
}

Result<std::shared_ptr<host::SecureTransport>> NewTlsSecurity(
    const std::string& key_path, const std::string& service_name,
    std::shared_ptr<const host::PrivateKey> identity, std::shared_ptr<logs::Logger> log) {
  QC_ASSIGN_OR_RETURN(
      std::shared_ptr<TlsTransport> t,
      TlsTransport::New(key_path, service_name, std::move(identity), std::move(log)));
  return std::shared_ptr<host::SecureTransport>(std::move(t));
}

Result<std::unique_ptr<host::SecureConn>> TlsTransport::SecureInbound(
    std::unique_ptr<host::Conn> raw, host::Deadline deadline) {
  QC_ASSIGN_OR_RETURN(std::unique_ptr<TlsConn> c, Handshake(std::move(raw), true, deadline));
  return std::unique_ptr<host::SecureConn>(std::move(c));
}

Result<std::unique_ptr<host::SecureConn>> TlsTransport::SecureOutbound(
    std::unique_ptr<host::Conn> raw, const host::PeerID& expected, host::Deadline deadline) {
  QC_ASSIGN_OR_RETURN(std::unique_ptr<TlsConn> c, Handshake(std::move(raw), false, deadline));
  // An empty `expected` accepts any peer. The comparison has to wait until now because the id
  // comes from the certificate received in the handshake.
  if (!expected.empty() && expected != c->RemotePeer()) {
    c->Close();
    return host::kErrPeerIDMismatch;
  }
  return std::unique_ptr<host::SecureConn>(std::move(c));
}

Result<std::unique_ptr<TlsConn>> TlsTransport::Handshake(std::unique_ptr<host::Conn> raw,
                                                         bool server, host::Deadline deadline) {
  std::unique_ptr<TlsConn> c(new TlsConn());
  c->raw_ = std::move(raw);
  c->local_peer_ = local_peer_;
  c->priv_key_ = priv_key_;
  // Closes the raw connection itself, because TlsConn::Close returns early while ssl_ is null.
  // Some calls come with ssl_mu_ held, so this must not take that lock.
  auto fail = [&](Status st) -> Result<std::unique_ptr<TlsConn>> {
    if (log_) {
      log_->Warn("tls handshake refused", "inbound", server, "remote",
                 c->raw_->RemoteAddr().ToString(), "error", st.message());
    }
    c->raw_->Close();
    return st;
  };
  {
    utils::MutexLock l(&c->ssl_mu_);
    c->ssl_ = SSL_new(server ? server_ctx_ : client_ctx_);
    if (c->ssl_ == nullptr) return fail(Status::Error(kErrTlsHandshake, OpenSslError()));
    c->rbio_ = BIO_new(BIO_s_mem());
    c->wbio_ = BIO_new(BIO_s_mem());
    if (c->rbio_ == nullptr || c->wbio_ == nullptr) {
      // The SSL object does not own the BIOs before SSL_set_bio, so they are freed by hand and the
      // pointers cleared.
      BIO_free(c->rbio_);
      BIO_free(c->wbio_);
      c->rbio_ = c->wbio_ = nullptr;
      return fail(Status::Error(kErrTlsHandshake, OpenSslError()));
    }
    // Makes an empty input buffer mean "try again" instead of end of file, so OpenSSL reports
    // SSL_ERROR_WANT_READ and the loops fetch more bytes.
    BIO_set_mem_eof_return(c->rbio_, -1);
    // From here on ssl_ owns both BIOs, and SSL_free releases them.
    SSL_set_bio(c->ssl_, c->rbio_, c->wbio_);
    if (server) {
      SSL_set_accept_state(c->ssl_);
    } else {
      SSL_set_connect_state(c->ssl_);
      // The first call sends the service name to the server; the second makes verification require
      // that name in the server's certificate.
      SSL_set_tlsext_host_name(c->ssl_, service_name_.c_str());
      SSL_set1_host(c->ssl_, service_name_.c_str());
    }
  }
  char buf[16384];
  for (;;) {
    int rc, err;
    {
      utils::MutexLock l(&c->ssl_mu_);
      rc = SSL_do_handshake(c->ssl_);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl_, rc);
    }
    // Flushed before the result is examined, so that our last handshake message, or the alert for
    // a failure, also gets sent.
    Status flushed;
    {
      utils::MutexLock w(&c->write_mu_);
      flushed = c->Flush(deadline);
    }
    if (rc == 1) break;
    if (err != SSL_ERROR_WANT_READ) {
      std::string why = OpenSslError();
      {
        utils::MutexLock l(&c->ssl_mu_);
        long v = SSL_get_verify_result(c->ssl_);
        // Puts the certificate verification reason ahead of the general OpenSSL text, which says
        // less about the cause.
        if (v != X509_V_OK) why = X509_verify_cert_error_string(v) + ("; " + why);
      }
      return fail(Status::Error(kErrTlsHandshake, why));
    }
    if (!flushed.ok()) return fail(Status::Error(kErrTlsHandshake, flushed.ToString()));
    auto n = c->raw_->Read(buf, sizeof buf, deadline);
    if (!n.ok()) return fail(Status::Error(kErrTlsHandshake, n.status().ToString()));
    utils::MutexLock l(&c->ssl_mu_);
    BIO_write(c->rbio_, buf, static_cast<int>(*n));
  }
  X509* peer_cert = nullptr;
  {
    utils::MutexLock l(&c->ssl_mu_);
    // Returns a reference of our own, which is freed as soon as the key has been copied out of it.
    peer_cert = SSL_get1_peer_certificate(c->ssl_);
  }
  if (peer_cert == nullptr) return fail(kErrNoCertificate);
  auto der = RsaKeyOf(peer_cert);
  X509_free(peer_cert);
  if (!der.ok()) return fail(der.status());
  auto pub = host::PublicKey::Unmarshal(
      network::p2p::MarshalPrivateKey({network::p2p::KeyType::kRSA, *der}));
  if (!pub.ok()) return fail(pub.status());
  c->remote_pub_key_ = *pub;
  c->remote_peer_ = host::PeerID::FromPublicKey(*pub);
  return c;
}

TlsConn::~TlsConn() {
  // Close comes first because it needs ssl_ for the close notification, and it takes ssl_mu_
  // itself.
  Close();
  utils::MutexLock l(&ssl_mu_);
  SSL_free(ssl_);
  ssl_ = nullptr;
}

// Sends what OpenSSL has queued. The caller holds write_mu_; otherwise two flushes could drain in
// one order and write in the other, and the peer would reject the records. ssl_mu_ is dropped
// before the raw write so that a slow peer does not block reading.
Status TlsConn::Flush(host::Deadline deadline) {
  std::string out;
  {
    utils::MutexLock l(&ssl_mu_);
    if (wbio_ != nullptr) out = Drain(wbio_);
  }
  if (out.empty()) return Status::OK();
  return raw_->Write(out, deadline);
}

// Returns decrypted bytes as soon as there are some, up to n, and otherwise feeds raw bytes to
// OpenSSL and tries again. A close notification from the peer gives kErrEOF.
Result<size_t> TlsConn::Read(char* buf, size_t n, host::Deadline deadline) {
  if (n == 0) return size_t{0};
  char in[16384];
  for (;;) {
    int rc, err;
    bool pending;
    {
      utils::MutexLock l(&ssl_mu_);
      if (closed_ || ssl_ == nullptr) return host::kErrClosed;
      rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      pending = BIO_ctrl_pending(wbio_) > 0;
    }
    if (pending) {  // post-handshake messages, key updates
      utils::MutexLock w(&write_mu_);
      QC_RETURN_IF_ERROR(Flush(deadline));
    }
    if (rc > 0) return static_cast<size_t>(rc);
    if (err == SSL_ERROR_ZERO_RETURN) return host::kErrEOF;
    if (err != SSL_ERROR_WANT_READ) return Status::Error(host::kErrMac, OpenSslError());
    // No lock is held while waiting for the network, so writers and Close can proceed.
    QC_ASSIGN_OR_RETURN(size_t got, raw_->Read(in, sizeof in, deadline));
    utils::MutexLock l(&ssl_mu_);
    BIO_write(rbio_, in, static_cast<int>(got));
  }
}

Status TlsConn::Write(std::string_view data, host::Deadline deadline) {
  // Held for the whole of `data`, so that concurrent writers' messages do not mix.
  utils::MutexLock w(&write_mu_);
  while (!data.empty()) {
    int rc;
    {
      utils::MutexLock l(&ssl_mu_);
      if (closed_ || ssl_ == nullptr) return host::kErrClosed;
      // At most 1 MiB is encrypted per round and flushed at once, which bounds what wbio_ holds:
      // 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
      rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (rc <= 0) return Status::Error(host::kErrIO, OpenSslError());
    }
    data.remove_prefix(static_cast<size_t>(rc));
    QC_RETURN_IF_ERROR(Flush(deadline));
  }
  return Status::OK();
}

void TlsConn::Close() {
  {
    utils::MutexLock l(&ssl_mu_);
    if (closed_ || ssl_ == nullptr) return;
    // Set first, so that later reads and writes return kErrClosed and a second Close does nothing.
    closed_ = true;
  }
  // The close notification only when no writer is in the middle of a record: a blocked one is
  // woken by closing the raw connection instead.
  if (write_mu_.TryLock()) {
    {
      utils::MutexLock l(&ssl_mu_);
      // Only queues our close notification, which the flush below sends within one second; the
      // peer's own notification is not awaited.
      SSL_shutdown(ssl_);
    }
    (void)Flush(host::DeadlineAfter(std::chrono::seconds(1)));
    write_mu_.Unlock();
  }
  // Done outside both locks, and also when the notification was skipped, since this is what wakes
  // a blocked reader or writer.
  raw_->Close();
}

}  // namespace qchain::p2pv2::tls
