/*
 * Keeps the node's network identity on disk and derives its peer id and TLS material from it. A
 * key lives in two files: a base64 text of a protobuf-style record, and a PEM block around the
 * same RSA DER bytes; two converters turn one into the other. Loading runs from file text through
 * base64 to record parsing and, for RSA, a trial parse by OpenSSL, and the peer id is then
 * computed from the public half. The functions share no state of their own and report failures as
 * Status values, with OpenSSL's error queue emptied where its calls fail.
 */
#include "kernel/network/p2p/key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "crypto/core/base58/base58.h"
#include "kernel/network/p2p/multiaddr.h"
#include "lib/utils/base64.h"
#include "lib/utils/utils.h"

namespace qchain::network::p2p {

namespace {

// These deleters let the early returns below, including those hidden in the QC_ macros, release
// OpenSSL objects.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest queued error and drops the rest, so that a later failure on this thread is
// not explained by a stale entry.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string DirOrDefault(const std::string& dir) { return dir.empty() ? kDefaultKeyDir : dir; }

// Files are at most a few KiB; anything larger is not a key file.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::Error(kErrKeyFile, "open " + path + ": " + std::strerror(errno));
  }
  std::string data;
  char buf[4096];
  // The last read of a file usually comes up short and sets the fail state, so gcount decides
  // whether bytes arrived. For 5000 bytes, the first pass takes 4096, the second fails but still
  // delivers 904, and the third delivers none and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxKeyFileBytes) return Status::Error(kErrKeyFile, path + ": too large");
  }
  return data;
}

// Creates each missing parent in turn: "a/b/c" makes "a", "a/b" and "a/b/c". A path component that
// already exists is accepted through EEXIST, so repeated calls succeed.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Status::Error(kErrKeyFile, "mkdir : no such file or directory");
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    // The root, as in "/" or a path starting with two slashes, needs no mkdir.
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      return Status::Error(kErrKeyFile, "mkdir " + path + ": " + std::strerror(errno));
    }
  }
  return Status::OK();
}

Status WriteKeyFile(const std::string& path, std::string_view data) {
  // O_TRUNC discards an existing file's content before the new data is written, so a failed write
  // does not leave the old key behind. The mode applies only when the file is created; an existing
  // file keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return Status::Error(kErrKeyFile, "open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from `done`; an interrupted
  // call is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return Status::Error(kErrKeyFile, "write " + path + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0)
    return Status::Error(kErrKeyFile, "close " + path + ": " + std::strerror(errno));
  return Status::OK();
}

// Low seven bits go first, and the high bit marks that more bytes follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Reads at most ten bytes, since shift grows by 7 and stops at 64. On failure `*out` is untouched,
// but `*pos` may have moved.
bool GetVarint(std::string_view b, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && *pos < b.size(); shift += 7) {
    uint8_t c = static_cast<uint8_t>(b[(*pos)++]);
    v |= uint64_t{c & 0x7Fu} << shift;
    if ((c & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

// {1: type, 2: data}: the layout of the libp2p private and public key records.
std::string KeyRecord(KeyType type, std::string_view data) {
  std::string out;
  // A tag is the field number shifted left by three, plus the wire type: 0x08 is field 1 as a
  // varint, 0x12 is field 2 as length-prefixed bytes. UnmarshalPrivateKey splits tags the same
  // way.
  out.push_back(0x08);
  PutVarint(&out, static_cast<uint64_t>(static_cast<int32_t>(type)));
  out.push_back(0x12);
  PutVarint(&out, data.size());
  out.append(data);
  return out;
}

Result<PkeyPtr> RsaFromPkcs1(std::string_view der) {
  // d2i_PrivateKey advances the pointer it is given, hence the separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) return Status::Error(kErrKeyDecode, "pkcs1: " + OpenSslError());
  return PkeyPtr(k);
}

// Encodes in two passes: a null output yields the length, then the second call fills the buffer.
// That call moves `p` past the written bytes, so the string's own pointer is not handed over.
Result<std::string> Pkcs1Of(EVP_PKEY* k) {
  int n = i2d_PrivateKey(k, nullptr);
  if (n <= 0) return Status::Error(kErrKeyDecode, "pkcs1 encode: " + OpenSslError());
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PrivateKey(k, &p);
  return der;
}

std::string PemBlock(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // PEM lines hold 64 characters, and substr shortens the last one: 100 characters give lines of
  // 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace

std::string MarshalPrivateKey(const PrivKey& key) { return KeyRecord(key.type, key.data); }

// Accepts the fields in either order and skips unknown ones of the two handled wire types. If a
// field repeats, the last value wins. Data is mandatory, whereas a missing type leaves the default
// of PrivKey.
Result<PrivKey> UnmarshalPrivateKey(std::string_view record) {
  PrivKey key;
  bool have_data = false;
  size_t pos = 0;
  while (pos < record.size()) {
    uint64_t tag = 0;
    if (!GetVarint(record, &pos, &tag)) return Status::Error(kErrKeyDecode, "truncated tag");
    uint64_t field = tag >> 3, wire = tag & 7;
    if (wire == 0) {
      uint64_t v = 0;
      if (!GetVarint(record, &pos, &v)) return Status::Error(kErrKeyDecode, "truncated varint");
      if (field == 1) {
        if (v > 3) return Status::Error(kErrKeyDecode, "unknown key type " + std::to_string(v));
        key.type = static_cast<KeyType>(v);
      }
    } else if (wire == 2) {
      uint64_t len = 0;
      // GetVarint never moves `pos` past the end, so the subtraction cannot wrap; adding a huge
      // `len` to `pos` could.
      if (!GetVarint(record, &pos, &len) || len > record.size() - pos) {
        return Status::Error(kErrKeyDecode, "truncated bytes");
      }
      if (field == 2) {
        key.data.assign(record.substr(pos, len));
        have_data = true;
      }
      pos += len;
    } else {
      return Status::Error(kErrKeyDecode, "unexpected wire type");
    }
  }
  if (!have_data) return Status::Error(kErrKeyDecode, "no key data");
  // The parsed key is thrown away; the step makes undecodable RSA data fail here and not at first
  // use.
  if (key.type == KeyType::kRSA) {
    QC_ASSIGN_OR_RETURN(PkeyPtr k, RsaFromPkcs1(key.data));
    (void)k;
  }
  return key;
}

// The key is generated and encoded before the disk is touched, so a failure there leaves an
// existing key file as it was.
Status GenerateKeyPairWithPath(const std::string& dir_arg) {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return Status::Error(kErrKeyDecode, "rsa generate: " + OpenSslError());
  PkeyPtr k(raw);
  std::string dir = DirOrDefault(dir_arg);
  QC_ASSIGN_OR_RETURN(std::string der, Pkcs1Of(k.get()));
  std::string record = KeyRecord(KeyType::kRSA, der);
  QC_RETURN_IF_ERROR(MakeDirs(dir));
  return WriteKeyFile(utils::JoinPath({dir, kNetKeyFile}), Base64Encode(record));
}

Result<PrivKey> GetKeyPairFromPath(const std::string& dir) {
  QC_ASSIGN_OR_RETURN(std::string text,
                      ReadSmallFile(utils::JoinPath({DirOrDefault(dir), kNetKeyFile})));
  // Line breaks are removed first, so text that is wrapped or ends in a newline can still be
  // decoded.
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  std::optional<std::string> record = Base64Decode(compact);
  if (!record)
    return Status::Error(kErrKeyDecode, "illegal base64 data in " + std::string(kNetKeyFile));
  return UnmarshalPrivateKey(*record);
}

// Returns the raw id bytes; GetPeerIDFromPath adds the base58 text form. For RSA the hashed input
// is the DER public key structure from i2d_PUBKEY, not the PKCS#1 private bytes.
Result<std::string> PeerIDFromKey(const PrivKey& key) {
  if (key.type == KeyType::kRSA) {
    QC_ASSIGN_OR_RETURN(PkeyPtr k, RsaFromPkcs1(key.data));
    int n = i2d_PUBKEY(k.get(), nullptr);
    if (n <= 0) return Status::Error(kErrKeyDecode, "public key: " + OpenSslError());
    std::string der(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(k.get(), &p);
    return PeerIDFromPublicKey(KeyType::kRSA, der);
  }
  // A 64-byte Ed25519 private key is the 32-byte seed followed by the 32-byte public key, so the
  // second half is enough.
  if (key.type == KeyType::kEd25519 && key.data.size() == 64) {
    return PeerIDFromPublicKey(KeyType::kEd25519, std::string_view(key.data).substr(32));
  }
  return Status::Error(kErrKeyDecode, "peer id of this key type is not supported");
}

std::string PeerIDFromPublicKey(KeyType type, std::string_view data) {
  std::string pub_record = KeyRecord(type, data);
  std::string id;
  // Short records are embedded whole, longer ones hashed. An Ed25519 record has 2 + 2 + 32 = 36
  // bytes and gives a 38-byte id, while a 2048-bit RSA record is far above 42 and gives 34 bytes.
  // Changing this bound or the record layout would change the ids that other nodes know.
  if (pub_record.size() <= 42) {
    id.push_back(0x00);  // identity multihash
    PutVarint(&id, pub_record.size());
    id += pub_record;
  } else {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pub_record.data()), pub_record.size(), digest);
    // Multihash prefix: 0x12 names SHA-256 and 0x20 is the digest length, 32.
    id.push_back(0x12);
    id.push_back(0x20);
    id.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  return id;
}

Result<std::string> GetPeerIDFromPath(const std::string& dir) {
  QC_ASSIGN_OR_RETURN(PrivKey key, GetKeyPairFromPath(dir));
  QC_ASSIGN_OR_RETURN(std::string id, PeerIDFromKey(key));
  return crypto::base58::Encode(id);
}

Result<PrivKey> GetPemKeyPairFromPath(const std::string& dir) {
  QC_ASSIGN_OR_RETURN(std::string text,
                      ReadSmallFile(utils::JoinPath({DirOrDefault(dir), kPemKeyFile})));
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Status::Error(kErrKeyDecode, "no PEM block in " + std::string(kPemKeyFile));
  }
  // PEM_read_bio allocates all three outputs and the caller must free them, so the DER is copied
  // out first.
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  QC_ASSIGN_OR_RETURN(PkeyPtr k, RsaFromPkcs1(der));
  // Exactly 2048 bits passes; the bound matches what GenerateKeyPairWithPath produces.
  if (EVP_PKEY_get_bits(k.get()) < 2048) {
    return Status::Error(kErrKeyTooShort, std::to_string(EVP_PKEY_get_bits(k.get())) + " bits");
  }
  return PrivKey{KeyType::kRSA, std::move(der)};
}

Status GeneratePemKeyFromNetKey(const std::string& dir) {
  QC_ASSIGN_OR_RETURN(PrivKey key, GetKeyPairFromPath(dir));
  if (key.type != KeyType::kRSA) return Status::Error(kErrKeyDecode, "not an RSA key");
  // An RSA key's `data` already is PKCS#1 DER, so it needs just the PEM wrapping. The key is
  // unchanged, and so is the peer id derived from it.
  return WriteKeyFile(utils::JoinPath({dir, kPemKeyFile}), PemBlock("RSA PRIVATE KEY", key.data));
}

Status GenerateNetKeyFromPemKey(const std::string& dir) {
  QC_ASSIGN_OR_RETURN(PrivKey key, GetPemKeyPairFromPath(dir));
  QC_RETURN_IF_ERROR(MakeDirs(dir));
  return WriteKeyFile(utils::JoinPath({dir, kNetKeyFile}), Base64Encode(MarshalPrivateKey(key)));
}

Result<std::string> GetPeerIDByAddress(const std::string& address) {
  QC_ASSIGN_OR_RETURN(Multiaddr ma, ParseMultiaddr(address));
  return TrailingPeerID(ma);
}

// Checks the files while loading, so that a missing CA or mismatched pair fails here with its own
// error. The configuration receives the PEM texts; the parsed objects serve the checks alone.
Result<TlsConfig> NewTLS(const std::string& dir, const std::string& server_name) {
  TlsConfig cfg;
  cfg.server_name = server_name;
  QC_ASSIGN_OR_RETURN(cfg.ca_pem, ReadSmallFile(utils::JoinPath({dir, kCaCertFile})));
  {
    // The memory BIO reads the string in place without copying, so the text must stay unchanged
    // while the BIO is in use.
    BioPtr bio(BIO_new_mem_buf(cfg.ca_pem.data(), static_cast<int>(cfg.ca_pem.size())));
    int certs = 0;
    while (bio) {
      X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!x) break;
      ++certs;
    }
    // Reading past the last certificate ends the loop with a queued "no start line" error, which
    // must not surface in a later OpenSslError.
    ERR_clear_error();
    if (certs == 0) return Status::Error(kErrNoCaCert, utils::JoinPath({dir, kCaCertFile}));
  }
  QC_ASSIGN_OR_RETURN(cfg.cert_chain_pem, ReadSmallFile(utils::JoinPath({dir, kCertFile})));
  QC_ASSIGN_OR_RETURN(cfg.key_pem, ReadSmallFile(utils::JoinPath({dir, kPemKeyFile})));
  BioPtr cb(
      BIO_new_mem_buf(cfg.cert_chain_pem.data(), static_cast<int>(cfg.cert_chain_pem.size())));
  // Takes the first certificate of the chain, which therefore has to be the node's own, with any
  // intermediates after it; the private key is compared with this one.
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Status::Error(kErrTlsKeyPair, "cert.pem: " + OpenSslError());
  BioPtr kb(BIO_new_mem_buf(cfg.key_pem.data(), static_cast<int>(cfg.key_pem.size())));
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Status::Error(kErrTlsKeyPair, "private.key: " + OpenSslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Status::Error(kErrTlsKeyPair, "private key does not match public key");
  }
  return cfg;
}

}  // namespace qchain::network::p2p
