/*
 * Turns keys between OpenSSL objects and the type-and-bytes record, signs and verifies with them,
 * and derives peer ids from the record. A PublicKey holds just its type and bytes, so Verify
 * builds a new OpenSSL key through EvpOfPublic, which Unmarshal also uses as its validity check. A
 * PrivateKey owns its OpenSSL key and takes the public half from it at creation.
 * PeerID::FromPublicKey wraps the marshalled record or its hash, so the exact bytes of the record
 * are part of a peer's identity and a change in KeyRecord changes the ids.
 */
#include "bcs/network/p2pv2/host/peer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/host/multiaddr.h"
#include "crypto/core/base58/base58.h"

namespace qchain::p2pv2::host {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes the oldest queued error and drops the rest, so that a later failure on this thread is not
// reported with a stale reason.
std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The tags are a field number shifted left by three plus a wire type: 0x08 is field 1 as a varint,
// 0x12 is field 2 with a length. Type comes before data, so equal keys give equal bytes. A 32-byte
// key makes a record of 36.
std::string KeyRecord(KeyType type, std::string_view data) {
  std::string out;
  out.push_back(0x08);
  PutUvarint(&out, static_cast<uint64_t>(type));
  out.push_back(0x12);
  PutUvarint(&out, data.size());
  out += data;
  return out;
}

Result<PkeyPtr> EvpOfPublic(const PublicKey& k) {
  EVP_PKEY* raw = nullptr;
  switch (k.type()) {
    case KeyType::kRSA:
    case KeyType::kECDSA: {
      const unsigned char* p = U(k.data());
      raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(k.data().size()));
      // d2i_PUBKEY moves p past what it parsed. Bytes left over are refused, or one key could
      // appear in several records and so under several ids.
      if (raw != nullptr && p != U(k.data()) + k.data().size()) {
        EVP_PKEY_free(raw);
        raw = nullptr;
      }
      break;
    }
    case KeyType::kEd25519:
      raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(k.data()), k.data().size());
      break;
    default:
      // secp256k1 keys end here: Unmarshal accepts them without calling this function, but Verify
      // fails.
      return Status::Error(kErrKey, "unsupported public key type");
  }
  if (raw == nullptr) return Status::Error(kErrKey, "public key: " + SslError());
  return PkeyPtr(raw);
}

Result<std::string> PkixOf(EVP_PKEY* k) {
  // The call with no buffer returns the length. The second call advances the pointer it is given,
  // so it gets a separate one and der keeps its start.
  int n = i2d_PUBKEY(k, nullptr);
  if (n <= 0) return Status::Error(kErrKey, "public key: " + SslError());
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(k, &p);
  return der;
}

}  // namespace

Result<PublicKey> PublicKey::Unmarshal(std::string_view record) {
  PublicKey key;
  bool have_type = false, have_data = false;
  size_t pos = 0;
  // Fields may come in either order, and a repeated one overwrites the earlier value.
  while (pos < record.size()) {
    uint64_t tag = 0;
    if (!GetUvarint(record, &pos, &tag)) return Status::Error(kErrKey, "truncated tag");
    if (tag == 0x08) {
      uint64_t v = 0;
      if (!GetUvarint(record, &pos, &v) || v > 3) return Status::Error(kErrKey, "bad key type");
      key.type_ = static_cast<KeyType>(v);
      have_type = true;
    } else if (tag == 0x12) {
      uint64_t len = 0;
      // Compared with the bytes left and not as pos + len, which a huge len could wrap.
      if (!GetUvarint(record, &pos, &len) || len > record.size() - pos) {
        return Status::Error(kErrKey, "truncated key data");
      }
      key.data_.assign(record.substr(pos, len));
      pos += len;
      have_data = true;
    } else {
      return Status::Error(kErrKey, "unexpected field in key record");
    }
  }
  if (!have_type || !have_data) return Status::Error(kErrKey, "incomplete key record");
  if (key.type_ == KeyType::kEd25519 && key.data_.size() != 32) {
    return Status::Error(kErrKey, "ed25519 public key is not 32 bytes");
  }
  // The key built here is dropped again; building it shows that the bytes parse. The DER names its
  // own algorithm, so an RSA record is also checked against that.
  if (key.type_ != KeyType::kSecp256k1) {
    QC_ASSIGN_OR_RETURN(PkeyPtr k, EvpOfPublic(key));
    if (key.type_ == KeyType::kRSA && EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
      return Status::Error(kErrKey, "not an rsa public key");
    }
  }
  return key;
}

Result<PublicKey> PublicKey::FromEvp(const void* evp) {
  EVP_PKEY* k = const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(evp));
  PublicKey out;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: {
      out.type_ = KeyType::kRSA;
      QC_ASSIGN_OR_RETURN(out.data_, PkixOf(k));
      return out;
    }
    case EVP_PKEY_EC: {
      out.type_ = KeyType::kECDSA;
      QC_ASSIGN_OR_RETURN(out.data_, PkixOf(k));
      return out;
    }
    case EVP_PKEY_ED25519: {
      out.type_ = KeyType::kEd25519;
      size_t len = 32;
      out.data_.assign(32, '\0');
      if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data_.data()),
                                      &len) != 1 ||
          len != 32) {
        return Status::Error(kErrKey, "ed25519 public key: " + SslError());
      }
      return out;
    }
    default:
      return Status::Error(kErrKey, "unsupported key algorithm");
  }
}

std::string PublicKey::Marshal() const { return KeyRecord(type_, data_); }

Status PublicKey::Verify(std::string_view msg, std::string_view sig) const {
  QC_ASSIGN_OR_RETURN(PkeyPtr k, EvpOfPublic(*this));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself and takes no digest here; the other types sign a SHA-256
  // digest. Sign makes the same choice.
  const EVP_MD* md = type_ == KeyType::kEd25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, k.get()) != 1) {
    return Status::Error(kErrSignature, SslError());
  }
  int rc = EVP_DigestVerify(ctx.get(), U(sig), sig.size(), U(msg), msg.size());
  // A failed check can leave entries in the thread's queue that a later SslError would report.
  ERR_clear_error();
  if (rc != 1) return Status(kErrSignature);
  return Status::OK();
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::shared_ptr<const PrivateKey>> PrivateKey::FromRecord(const network::p2p::PrivKey& rec) {
  EVP_PKEY* raw = nullptr;
  if (rec.type == KeyType::kRSA) {
    const unsigned char* p = U(rec.data);
    raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rec.data.size()));
  } else if (rec.type == KeyType::kEd25519 && (rec.data.size() == 64 || rec.data.size() == 32)) {
    // The first 32 bytes are the seed in both lengths, and OpenSSL derives the public key from it.
    raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(rec.data), 32);
  } else {
    return Status::Error(kErrKey, "unsupported private key type");
  }
  if (raw == nullptr) return Status::Error(kErrKey, "private key: " + SslError());
  std::shared_ptr<PrivateKey> k(new PrivateKey());
  // k owns raw from here on, so an early return from the next line frees it.
  k->pkey_ = raw;
  QC_ASSIGN_OR_RETURN(k->pub_, PublicKey::FromEvp(raw));
  return std::shared_ptr<const PrivateKey>(std::move(k));
}

Result<std::shared_ptr<const PrivateKey>> PrivateKey::FromNetKeyDir(const std::string& dir) {
  QC_ASSIGN_OR_RETURN(network::p2p::PrivKey rec, network::p2p::GetKeyPairFromPath(dir));
  return FromRecord(rec);
}

Result<std::shared_ptr<const PrivateKey>> PrivateKey::Generate(KeyType type, int bits) {
  EVP_PKEY* raw = nullptr;
  if (type == KeyType::kRSA) {
    raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  } else if (type == KeyType::kEd25519) {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    return Status::Error(kErrKey, "unsupported key type");
  }
  if (raw == nullptr) return Status::Error(kErrKey, "generate: " + SslError());
  std::shared_ptr<PrivateKey> k(new PrivateKey());
  k->pkey_ = raw;
  QC_ASSIGN_OR_RETURN(k->pub_, PublicKey::FromEvp(raw));
  return std::shared_ptr<const PrivateKey>(std::move(k));
}

Result<std::string> PrivateKey::Sign(std::string_view msg) const {
  EVP_PKEY* k = static_cast<EVP_PKEY*>(pkey_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = pub_.type() == KeyType::kEd25519 ? nullptr : EVP_sha256();
  size_t len = 0;
  // The call with no buffer gives an upper bound for the length, the next one the real length, to
  // which sig is cut.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, U(msg), msg.size()) != 1) {
    return Status::Error(kErrKey, "sign: " + SslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(msg),
                     msg.size()) != 1) {
    return Status::Error(kErrKey, "sign: " + SslError());
  }
  sig.resize(len);
  return sig;
}

PeerID PeerID::FromPublicKey(const PublicKey& key) {
  std::string rec = key.Marshal();
  std::string id;
  // An Ed25519 record has 36 bytes and is kept whole behind 00 24, giving a 38-byte id. A 2048-bit
  // RSA record is longer than 42 and becomes 12 20 and a 32-byte digest, 34 bytes in all.
  if (rec.size() <= 42) {
    id.push_back(0x00);
    PutUvarint(&id, rec.size());
    id += rec;
  } else {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(U(rec), rec.size(), d);
    id.push_back(0x12);
    id.push_back(0x20);
    id.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  return PeerID(std::move(id));
}

Result<PeerID> PeerID::FromBytes(std::string_view raw) {
  size_t pos = 0;
  uint64_t code = 0, len = 0;
  // The declared length must match the rest exactly and lie between 1 and 128. What an identity id
  // embeds is not parsed here; that waits for ExtractPublicKey.
  if (!GetUvarint(raw, &pos, &code) || !GetUvarint(raw, &pos, &len) || len != raw.size() - pos ||
      (code == 0x12 && len != 32) || (code != 0x12 && code != 0) || len == 0 || len > 128) {
    return Status(kErrPeerID);
  }
  return PeerID(std::string(raw));
}

Result<PeerID> PeerID::FromBase58(std::string_view text) {
  std::string raw = crypto::base58::Decode(text);
  if (raw.empty()) return Status::Error(kErrPeerID, std::string(text));
  return FromBytes(raw);
}

std::string PeerID::ToBase58() const { return crypto::base58::Encode(raw_); }

bool PeerID::MatchesPublicKey(const PublicKey& key) const {
  return !raw_.empty() && FromPublicKey(key).raw_ == raw_;
}

Result<PublicKey> PeerID::ExtractPublicKey() const {
  size_t pos = 0;
  uint64_t code = 0, len = 0;
  // A SHA-256 id has code 0x12 and stops here, as does an empty id. Reading len moves pos to the
  // start of the record.
  if (!GetUvarint(raw_, &pos, &code) || code != 0 || !GetUvarint(raw_, &pos, &len)) {
    return Status::Error(kErrPeerID, "no embedded public key");
  }
  return PublicKey::Unmarshal(std::string_view(raw_).substr(pos));
}

}  // namespace qchain::p2pv2::host
