// "/secio/1.0.0": each side sends a Propose {rand, pubkey, exchanges, ciphers, hashes}; the order
// of SHA-256(remote pubkey || local rand) and SHA-256(local pubkey || remote rand) decides whose
// preferences win. Each then sends an Exchange {ephemeral P-curve point, signature over both
// proposals and the point}; the ECDH secret is stretched into two key sets (IV, cipher key,
// 20-byte MAC key), and the first message each way is the other's nonce. Frames: a 4-byte
// big-endian length, AES-CTR ciphertext, HMAC of the ciphertext.
#include "bcs/network/p2pv2/host/secio.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <span>
#include <vector>

#include "bcs/network/p2pv2/host/conn.h"
#include "bcs/network/p2pv2/host/internal/pb.h"

namespace qchain::p2pv2::host {

namespace {

// These names go on the wire and are compared letter by letter, in order of preference. A name
// added to the three lists also needs CurveName, StretchKeys and Setup to know it: an unknown
// cipher is treated there as AES-256 and an unknown hash as SHA256.
constexpr char kExchanges[] = "P-256,P-384,P-521";
constexpr char kCiphers[] = "AES-256,AES-128";
constexpr char kHashes[] = "SHA256,SHA512";
constexpr size_t kNonceSize = 16;
// Caps the propose and exchange messages, which arrive before the remote has proved its key.
constexpr size_t kMaxHandshakeFrame = 64 << 10;
// The largest data frame read (the peers' writers stay far below it).
constexpr size_t kMaxDataFrame = 8 << 20;
// With the MAC added this stays below kMaxDataFrame, and it fits the int length that
// EVP_EncryptUpdate takes.
constexpr size_t kMaxWriteChunk = 1 << 20;
// The read buffer's usual size, and the step by which a larger frame grows it.
constexpr size_t kReadBuffer = 256 << 10;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Status Fail(std::string_view why) { return Status::Error(kErrHandshake, std::string(why)); }

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    if (c == std::string_view::npos) c = s.size();
    out.emplace_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

// The first of the winner's list that the other side also offers.
Result<std::string> SelectBest(int order, std::string_view local, std::string_view remote) {
  // With local SHA256,SHA512 and remote SHA512,SHA256, a positive order picks SHA256 and a
  // negative one SHA512. The remote sees the opposite sign and the lists exchanged, so it arrives
  // at the same name.
  auto first = Split(local), second = Split(remote);
  if (order < 0) std::swap(first, second);
  for (const auto& a : first) {
    for (const auto& b : second) {
      if (a == b) return a;
    }
  }
  return Fail("no algorithm in common among " + std::string(local) + " and " + std::string(remote));
}

const char* CurveName(std::string_view x) {
  if (x == "P-256") return "prime256v1";
  if (x == "P-384") return "secp384r1";
  if (x == "P-521") return "secp521r1";
  return nullptr;
}

Result<std::string> EncodedPoint(EVP_PKEY* k) {
  // Asks for the length first, then fills the buffer. For P-256 the result is 65 bytes: 04 and two
  // coordinates of 32, the form PeerPoint expects.
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) !=
      1) {
    return Fail("ephemeral key encoding");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), len,
                                      &len) != 1) {
    return Fail("ephemeral key encoding");
  }
  out.resize(len);
  return out;
}

// Builds a public key from the curve name and the bytes received. The builder can be freed as soon
// as params exists, because OSSL_PARAM_BLD_to_param copies the values; params is freed whether or
// not the import worked.
Result<PkeyPtr> PeerPoint(const char* curve, std::string_view point) {
  if (point.empty() || point[0] != 0x04) return Fail("ephemeral key is not an uncompressed point");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok || k == nullptr) return Fail("ephemeral key is not a point of the curve");
  PkeyPtr key(k);
  // fromdata does not check that the point lies on the curve.
  PctxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return Fail("ephemeral key is not a point of the curve");
  }
  return key;
}

// ECDH between the local ephemeral private key and the remote point. Both sides get the same
// bytes, 32 for P-256 and 66 for P-521, which Run passes to StretchKeys.
Result<std::string> Derive(EVP_PKEY* mine, EVP_PKEY* theirs) {
  PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail("ecdh");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return Fail("ecdh");
  }
  out.resize(len);
  return out;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), U(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256(std::string_view a, std::string_view b) {
  std::string in(a);
  in += b;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(U(in), in.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace

namespace secio {

// Expands the secret in the manner of the TLS PRF: a is a chain of HMACs, and an output block is
// the HMAC of a and the seed. Both sides must use the same cipher, hash and secret, or the first
// frame fails its MAC check.
std::pair<Keys, Keys> StretchKeys(const std::string& cipher, const std::string& hash,
                                  std::string_view secret) {
  const size_t iv_size = 16, key_size = cipher == "AES-128" ? 16 : 32, mac_size = 20;
  const EVP_MD* md = hash == "SHA512" ? EVP_sha512() : EVP_sha256();
  const std::string seed = "key expansion";
  // For AES-256 this is 2 * (16 + 32 + 20) = 136 bytes. With SHA256 the loop runs five times, the
  // last round adding 8 bytes; with SHA512 it runs three times.
  const size_t total = 2 * (iv_size + key_size + mac_size);
  std::string result;
  std::string a = Hmac(md, secret, seed);
  while (result.size() < total) {
    std::string b = Hmac(md, secret, a + seed);
    result += b.substr(0, std::min(b.size(), total - result.size()));
    a = Hmac(md, secret, a);
  }
  // Cuts one half into IV, cipher key and MAC key, in that order. For AES-256 the halves start at
  // 0 and 68; the caller decides which one it sends with.
  auto half = [&](size_t off) {
    Keys k;
    k.iv = result.substr(off, iv_size);
    k.cipher_key = result.substr(off + iv_size, key_size);
    k.mac_key = result.substr(off + iv_size + key_size, mac_size);
    return k;
  };
  return {half(0), half(total / 2)};
}

}  // namespace secio

namespace {

// HMAC under one key, keyed once: each frame's MAC starts from the keyed state.
class FrameMac {
 public:
  Status Init(const char* digest, std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_.reset(mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_.get(), U(key), key.size(), params) != 1) {
      return Fail("mac setup");
    }
    size_ = EVP_MAC_CTX_get_mac_size(ctx_.get());
    return Status::OK();
  }
  size_t size() const { return size_; }
  // The MAC of `data` into out[0, size()).
  bool Compute(const unsigned char* data, size_t n, unsigned char* out) {
    size_t len = 0;
    // A null key restarts the MAC under the key given to Init. HMAC writes size_ bytes, so out
    // needs no more room than that.
    return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx_.get(), data, n) == 1 &&
           EVP_MAC_final(ctx_.get(), out, &len, EVP_MAX_MD_SIZE) == 1 && len == size_;
  }

 private:
  struct Free {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
  size_t size_ = 0;
};

// The encrypted stream over raw_. Setup must succeed before the first Read or Write. Sending uses
// enc_, out_mac_ and wbuf_, receiving uses dec_, in_mac_, rbuf_ and failed_, with no lock, so two
// threads must not read at once, nor two write.
class SecioConn final : public SecureConn {
 public:
  SecioConn(std::unique_ptr<Conn> raw, PeerID local, PeerID remote, PublicKey remote_key)
      : raw_(std::move(raw)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        remote_key_(std::move(remote_key)) {}

  Status Setup(const std::string& cipher, const std::string& hash, const secio::Keys& out,
               const secio::Keys& in) {
    const char* md = hash == "SHA512" ? "SHA512" : "SHA256";
    const EVP_CIPHER* c = cipher == "AES-128" ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
    enc_.reset(EVP_CIPHER_CTX_new());
    dec_.reset(EVP_CIPHER_CTX_new());
    // The IV is set once. In counter mode the keystream then runs on from frame to frame, so
    // frames must be encrypted and decrypted in order, with none skipped or done twice.
    if (!enc_ || !dec_ ||
        EVP_EncryptInit_ex(enc_.get(), c, nullptr, U(out.cipher_key), U(out.iv)) != 1 ||
        EVP_DecryptInit_ex(dec_.get(), c, nullptr, U(in.cipher_key), U(in.iv)) != 1) {
      return Fail("cipher setup");
    }
    QC_RETURN_IF_ERROR(out_mac_.Init(md, out.mac_key));
    QC_RETURN_IF_ERROR(in_mac_.Init(md, in.mac_key));
    mac_size_ = in_mac_.size();
    return Status::OK();
  }

  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    if (!failed_.ok()) return failed_;
    // A loop, because a frame can hold a MAC and no data; such a frame yields nothing to return.
    while (pos_ == plain_end_) {
      Status st = ReadFrame(deadline);
      if (!st.ok()) {
        // A frame not all here yet is kept (the next read goes on with it); a forged one, or the
        // end, leaves the stream out of step for good.
        if (!st.Is(kErrDeadline)) failed_ = st;
        return st;
      }
    }
    // At most the rest of the current frame. A 100-byte frame read with n = 60 gives 60 bytes and
    // then 40, without touching raw_ the second time.
    const size_t k = std::min(n, plain_end_ - pos_);
    std::memcpy(buf, rbuf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Status Write(std::string_view data, Deadline deadline) override {
    const std::string_view parts[] = {data};
    return Seal(parts, deadline);
  }
  // Head and body are sealed as one run of bytes, so a short head shares its frame with the start
  // of the body.
  Status WriteParts(std::string_view head, std::string_view body, Deadline deadline) override {
    const std::string_view parts[] = {head, body};
    return Seal(parts, deadline);
  }

  void Close() override { raw_->Close(); }
  const Multiaddr& LocalAddr() const override { return raw_->LocalAddr(); }
  const Multiaddr& RemoteAddr() const override { return raw_->RemoteAddr(); }
  Socket* socket() override { return raw_->socket(); }
  const PeerID& LocalPeer() const override { return local_; }
  const PeerID& RemotePeer() const override { return remote_; }
  const PublicKey& RemotePublicKey() const override { return remote_key_; }

 private:
  // Frames of at most kMaxWriteChunk bytes of the parts, in order, each encrypted straight
  // into the frame buffer and written with one call.
  Status Seal(std::span<const std::string_view> parts, Deadline deadline) {
    size_t left = 0;
    for (std::string_view p : parts) left += p.size();
    // This position in the parts carries over from frame to frame: 2.5 MiB go out as three frames,
    // of 1, 1 and 0.5 MiB.
    size_t part = 0, off = 0;
    while (left > 0) {
      const size_t chunk = std::min(left, kMaxWriteChunk);
      // The length field counts ciphertext and MAC but not its own four bytes. 100 bytes under
      // SHA256 give len = 132, so the header is 00 00 00 84 and wbuf_ has 136 bytes.
      const size_t len = chunk + mac_size_;
      wbuf_.resize(4 + len);
      auto* p = reinterpret_cast<unsigned char*>(wbuf_.data());
      p[0] = static_cast<unsigned char>(len >> 24);
      p[1] = static_cast<unsigned char>(len >> 16);
      p[2] = static_cast<unsigned char>(len >> 8);
      p[3] = static_cast<unsigned char>(len);
      unsigned char* out = p + 4;
      for (size_t need = chunk; need > 0;) {
        const std::string_view src = parts[part];
        const size_t k = std::min(need, src.size() - off);
        int outl = 0;
        if (k > 0 &&
            EVP_EncryptUpdate(enc_.get(), out, &outl, U(src) + off, static_cast<int>(k)) != 1) {
          return Status::Error(kErrIO, "encrypt");
        }
        out += k;
        need -= k;
        off += k;
        if (off == src.size()) {
          ++part;
          off = 0;
        }
      }
      if (!out_mac_.Compute(p + 4, chunk, p + 4 + chunk)) return Status::Error(kErrIO, "mac");
      QC_RETURN_IF_ERROR(raw_->Write(wbuf_, deadline));
      left -= chunk;
    }
    return Status::OK();
  }

  // Until rbuf_ holds `need` unparsed bytes from rstart_ on. Reads take what has arrived, up to
  // the room left, so one call often brings several frames; a frame that does not fit where it
  // starts is moved to the front, and the buffer grows past its usual size only as the bytes
  // of a larger frame arrive, one step at a time.
  Status Fill(size_t need, Deadline deadline) {
    // On an error the bytes already read stay in rbuf_ and rend_ counts them, so a read after a
    // deadline goes on from there.
    while (rend_ - rstart_ < need) {
      // With rstart_ at 200000 and need at 100000 the frame would end past the usual 262144 bytes,
      // so what is here of it moves to the front.
      if (rstart_ + need > rbuf_.size() && rstart_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
      }
      // Also makes the first buffer, as an empty rbuf_ has rend_ equal to its size. The read below
      // thus has room for at least one byte.
      if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() + kReadBuffer);
      QC_ASSIGN_OR_RETURN(size_t got,
                          raw_->Read(rbuf_.data() + rend_, rbuf_.size() - rend_, deadline));
      rend_ += got;
    }
    return Status::OK();
  }

  // Reads, checks and decrypts (in place) the next frame: its plaintext is rbuf_[pos_,
  // plain_end_).
  Status ReadFrame(Deadline deadline) {
    // Read comes here once the current plaintext is used up, so when no unparsed bytes remain
    // nothing in rbuf_ is needed.
    if (rstart_ == rend_) {
      rstart_ = rend_ = 0;
      // A rare large frame does not keep its buffer.
      if (rbuf_.size() > kReadBuffer) rbuf_ = std::string();
    }
    // Marks the plaintext as empty before anything can fail; Fill may also move the bytes that the
    // old positions pointed at.
    pos_ = plain_end_ = rstart_;
    QC_RETURN_IF_ERROR(Fill(4, deadline));
    // Taken after Fill, which can reallocate rbuf_; body is computed anew below for the same
    // reason.
    const auto* h = reinterpret_cast<const unsigned char*>(rbuf_.data() + rstart_);
    size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    if (len > kMaxDataFrame) return Status::Error(kErrFrameTooLarge, "secio frame");
    // Keeps n below from wrapping. A len equal to mac_size_ is allowed and gives an empty frame.
    if (len < mac_size_) return Status::Error(kErrMac, "secio frame shorter than its mac");
    QC_RETURN_IF_ERROR(Fill(4 + len, deadline));
    auto* body = reinterpret_cast<unsigned char*>(rbuf_.data() + rstart_ + 4);
    const size_t n = len - mac_size_;
    unsigned char mac[EVP_MAX_MD_SIZE];
    if (!in_mac_.Compute(body, n, mac)) return Status::Error(kErrIO, "mac");
    // Compared in constant time and before decrypting, so a bad frame neither reaches the caller
    // nor moves the keystream of dec_.
    if (CRYPTO_memcmp(mac, body + n, mac_size_) != 0) return Status(kErrMac);
    int outl = 0;
    // In place, while the frame is still in cache from the MAC: faster than decrypting into
    // the reader's buffer later.
    if (n > 0 && EVP_DecryptUpdate(dec_.get(), body, &outl, body, static_cast<int>(n)) != 1) {
      return Status::Error(kErrIO, "decrypt");
    }
    pos_ = rstart_ + 4;
    plain_end_ = pos_ + n;
    // Moves last: if a deadline strikes earlier, the next call parses the same header again from
    // rstart_.
    rstart_ += 4 + len;
    return Status::OK();
  }

  std::unique_ptr<Conn> raw_;
  PeerID local_, remote_;
  PublicKey remote_key_;
  size_t mac_size_ = 0;
  CipherPtr enc_, dec_;
  FrameMac out_mac_, in_mac_;
  // Reader side: bytes read from raw_ are rbuf_[0, rend_); frames from rstart_ on are not
  // parsed yet; [pos_, plain_end_) is the current frame's plaintext Read has not handed out.
  std::string rbuf_;
  size_t rstart_ = 0, rend_ = 0, pos_ = 0, plain_end_ = 0;
  // The first read error other than a deadline; Read returns it from then on. Writes do not look
  // at it.
  Status failed_;
  // Writer side.
  std::string wbuf_;
};

Status WriteU32Frame(Conn& c, std::string_view payload, Deadline deadline) {
  std::string f;
  uint32_t n = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f += payload;
  return c.Write(f, deadline);
}

struct Propose {
  std::string rand, pubkey, exchanges, ciphers, hashes;
};

// Copies the fields out of msg. Field numbers outside 1 to 5 are skipped. A missing list stays
// empty and makes SelectBest fail later.
Result<Propose> ParsePropose(std::string_view msg) {
  Propose p;
  QC_RETURN_IF_ERROR(pb::Parse(msg, [&](uint32_t f, std::string_view v) {
    switch (f) {
      case 1:
        p.rand = v;
        break;
      case 2:
        p.pubkey = v;
        break;
      case 3:
        p.exchanges = v;
        break;
      case 4:
        p.ciphers = v;
        break;
      case 5:
        p.hashes = v;
        break;
    }
    return Status::OK();
  }));
  if (p.rand.empty() || p.pubkey.empty()) return Fail("propose without nonce or key");
  return p;
}

class Secio final : public SecureTransport {
 public:
  explicit Secio(std::shared_ptr<const PrivateKey> id)
      : id_(std::move(id)), local_id_(PeerID::FromPublicKey(id_->Public())) {}
  std::string Protocol() const override { return kSecioProtocol; }

  Result<std::unique_ptr<SecureConn>> SecureInbound(std::unique_ptr<Conn> raw,
                                                    Deadline d) override {
    // An empty id stands for any remote: an accepted connection has no peer to expect.
    return Handshake(std::move(raw), PeerID(), d);
  }
  Result<std::unique_ptr<SecureConn>> SecureOutbound(std::unique_ptr<Conn> raw,
                                                     const PeerID& expected, Deadline d) override {
    return Handshake(std::move(raw), expected, d);
  }

 private:
  Result<std::unique_ptr<SecureConn>> Handshake(std::unique_ptr<Conn> raw, const PeerID& expected,
                                                Deadline d) {
    // Run borrows the connection. Its errors pass through unchanged, so a caller can tell
    // kErrPeerIDMismatch apart.
    auto r = Run(*raw, expected, d);
    if (!r.ok()) {
      raw->Close();
      return r.status();
    }
    Agreed& a = *r;
    PeerID remote = PeerID::FromPublicKey(a.remote_key);
    auto conn = std::make_unique<SecioConn>(std::move(raw), local_id_, remote, a.remote_key);
    Status st = conn->Setup(a.cipher, a.hash, a.out, a.in);
    std::string echoed(kNonceSize, '\0');
    // The first message each way is the other side's nonce, sent under the new keys.
    if (st.ok()) st = conn->Write(a.remote_nonce, d);
    // Both sides write before they read, so neither waits for the other to begin. Bytes that
    // arrive behind the nonce stay buffered in conn for later reads.
    if (st.ok()) st = ReadFull(*conn, echoed.data(), echoed.size(), d);
    // Getting back the local nonce shows that the remote derived the same keys in this very
    // exchange.
    if (st.ok() && echoed != a.local_nonce) st = Fail("nonce check");
    if (!st.ok()) {
      conn->Close();
      return st.Is(kErrHandshake) ? st : Status::Error(kErrHandshake, st.message());
    }
    return std::unique_ptr<SecureConn>(std::move(conn));
  }

  // What Run settles for Handshake. out and in are seen from this side: the remote holds the same
  // two sets exchanged.
  struct Agreed {
    PublicKey remote_key;
    std::string cipher, hash;
    secio::Keys out, in;
    std::string local_nonce;
    std::string remote_nonce;
  };

  // Sends and receives the propose message, then the exchange message. Both sides run the same
  // steps; what separates them is the sign of order. propose_out and propose_in are kept as exact
  // bytes because the signatures cover them.
  Result<Agreed> Run(Conn& raw, const PeerID& expected, Deadline d) {
    Agreed a;
    a.local_nonce.assign(kNonceSize, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(a.local_nonce.data()), kNonceSize);
    const std::string local_pub = id_->Public().Marshal();
    std::string propose_out;
    pb::PutBytes(&propose_out, 1, a.local_nonce);
    pb::PutBytes(&propose_out, 2, local_pub);
    pb::PutBytes(&propose_out, 3, kExchanges);
    pb::PutBytes(&propose_out, 4, kCiphers);
    pb::PutBytes(&propose_out, 5, kHashes);
    QC_RETURN_IF_ERROR(WriteU32Frame(raw, propose_out, d));
    QC_ASSIGN_OR_RETURN(std::string propose_in, ReadU32Frame(raw, kMaxHandshakeFrame, d));
    QC_ASSIGN_OR_RETURN(Propose remote, ParsePropose(propose_in));
    QC_ASSIGN_OR_RETURN(a.remote_key, PublicKey::Unmarshal(remote.pubkey));
    PeerID remote_id = PeerID::FromPublicKey(a.remote_key);
    // The id is so far a claim; the signature check further down proves that the remote holds the
    // key.
    if (!expected.empty() && remote_id != expected) {
      return Status::Error(kErrPeerIDMismatch,
                           "dialled " + expected.ToBase58() + ", got " + remote_id.ToBase58());
    }
    if (remote_id == local_id_) return Fail("the remote is this host itself");
    a.remote_nonce = remote.rand;

    // The remote computes the same two hashes with oh1 and oh2 exchanged, so its order has the
    // opposite sign.
    std::string oh1 = Sha256(remote.pubkey, a.local_nonce), oh2 = Sha256(local_pub, remote.rand);
    int order = std::memcmp(oh1.data(), oh2.data(), oh1.size());
    if (order == 0) return Fail("talking to self");
    QC_ASSIGN_OR_RETURN(std::string exchange, SelectBest(order, kExchanges, remote.exchanges));
    QC_ASSIGN_OR_RETURN(a.cipher, SelectBest(order, kCiphers, remote.ciphers));
    QC_ASSIGN_OR_RETURN(a.hash, SelectBest(order, kHashes, remote.hashes));
    const char* curve = CurveName(exchange);

    EVP_PKEY* eph_raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (eph_raw == nullptr) return Fail("ephemeral key");
    PkeyPtr eph(eph_raw);
    QC_ASSIGN_OR_RETURN(std::string epub, EncodedPoint(eph.get()));
    // The signer puts its own proposal first, so the check of the remote's signature below starts
    // with propose_in.
    QC_ASSIGN_OR_RETURN(std::string sig, id_->Sign(propose_out + propose_in + epub));
    std::string exchange_out;
    pb::PutBytes(&exchange_out, 1, epub);
    pb::PutBytes(&exchange_out, 2, sig);
    QC_RETURN_IF_ERROR(WriteU32Frame(raw, exchange_out, d));

    QC_ASSIGN_OR_RETURN(std::string exchange_in, ReadU32Frame(raw, kMaxHandshakeFrame, d));
    std::string remote_epub, remote_sig;
    QC_RETURN_IF_ERROR(pb::Parse(exchange_in, [&](uint32_t f, std::string_view v) {
      if (f == 1) remote_epub = v;
      if (f == 2) remote_sig = v;
      return Status::OK();
    }));
    if (!a.remote_key.Verify(propose_in + propose_out + remote_epub, remote_sig).ok()) {
      return Fail("bad signature of the key exchange");
    }
    QC_ASSIGN_OR_RETURN(PkeyPtr theirs, PeerPoint(curve, remote_epub));
    QC_ASSIGN_OR_RETURN(std::string secret, Derive(eph.get(), theirs.get()));
    auto [k1, k2] = secio::StretchKeys(a.cipher, a.hash, secret);
    // The side with the positive order sends with k1; the other swaps, so k1 is what it receives
    // with. Without the swap both would send under k1 while expecting k2, and the first MAC check
    // would fail.
    if (order < 0) std::swap(k1, k2);
    a.out = k1;
    a.in = k2;
    OPENSSL_cleanse(secret.data(), secret.size());
    return a;
  }

  // Must stay declared before local_id_, which the constructor computes from it.
  std::shared_ptr<const PrivateKey> id_;
  PeerID local_id_;
};

}  // namespace

std::shared_ptr<SecureTransport> NewSecio(std::shared_ptr<const PrivateKey> identity) {
  return std::make_shared<Secio>(std::move(identity));
}

}  // namespace qchain::p2pv2::host
