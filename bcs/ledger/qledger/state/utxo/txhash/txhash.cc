// The SHA256_* functions are deprecated in OpenSSL 3 but hash with the same code as the EVP
// digest, on a context that is a plain value: no allocation, fetch or provider call per hash,
// and the state after a common start is copied by assignment.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/json/json.h"

namespace qchain::txhash {
namespace {

std::string AsString(const unsigned char (&md)[SHA256_DIGEST_LENGTH]) {
  return std::string(reinterpret_cast<const char*>(md), SHA256_DIGEST_LENGTH);
}

// Ends `c`'s hash and hashes its result again, into `out`.
void FinishDoubleSha256(SHA256_CTX* c, unsigned char (&out)[SHA256_DIGEST_LENGTH]) {
  unsigned char first[SHA256_DIGEST_LENGTH];
  SHA256_Final(first, c);
  // Not the one-shot SHA256(), which fetches the digest on every call.
  SHA256_Init(c);
  SHA256_Update(c, first, sizeof first);
  SHA256_Final(out, c);
}

void Update(SHA256_CTX* c, std::string_view p) { SHA256_Update(c, p.data(), p.size()); }

// The double SHA-256 of `all` and of `all` without [cut_begin, cut_end): the part before
// the cut is hashed once for both.
std::pair<std::string, std::string> DoubleSha256WithAndWithout(std::string_view all,
                                                                size_t cut_begin,
                                                                size_t cut_end) {
  SHA256_CTX with;
  SHA256_Init(&with);
  Update(&with, all.substr(0, cut_begin));
  SHA256_CTX without = with;
  Update(&with, all.substr(cut_begin));
  Update(&without, all.substr(cut_end));
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  FinishDoubleSha256(&with, a);
  FinishDoubleSha256(&without, b);
  return {AsString(a), AsString(b)};
}

// ---- Binary stream ----------------------------------------------------------------------

// Collects the stream in memory.
class StringSink {
 public:
  void Write(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Feeds the stream into a running SHA-256; small writes are gathered in a local buffer so
// the hash sees few, larger updates.
class Sha256Sink {
 public:
  Sha256Sink() { SHA256_Init(&ctx_); }

  void Write(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    if (n >= sizeof buf_) {
      Flush();
      SHA256_Update(&ctx_, b, n);
      return;
    }
    if (used_ + n > sizeof buf_) Flush();
    std::copy(b, b + n, buf_ + used_);
    used_ += n;
  }

  // The double SHA-256 of the stream.
  std::string FinishDouble() {
    Flush();
    unsigned char md[SHA256_DIGEST_LENGTH];
    FinishDoubleSha256(&ctx_, md);
    return AsString(md);
  }

 private:
  void Flush() {
    if (used_ > 0) SHA256_Update(&ctx_, buf_, used_);
    used_ = 0;
  }
  SHA256_CTX ctx_;
  unsigned char buf_[512];
  size_t used_ = 0;
};

// Writes the primitives of the binary stream: 8-byte big-endian integers, length-prefixed
// texts and bytes, maps in ascending key order.
template <typename Sink>
class Encoder {
 public:
  explicit Encoder(Sink* sink) : sink_(sink) {}

  void EncodeInt64(int64_t x) {
    uint64_t u = static_cast<uint64_t>(x);
    for (int i = 7; i >= 0; --i) {
      scratch_[i] = static_cast<unsigned char>(u & 0xff);
      u >>= 8;
    }
    sink_->Write(scratch_, sizeof scratch_);
  }
  void EncodeBool(bool b) { EncodeInt64(b ? 1 : 0); }
  void EncodeBytes(std::string_view b) {
    EncodeInt64(static_cast<int64_t>(b.size()));
    if (!b.empty()) sink_->Write(b.data(), b.size());
  }
  void EncodeString(std::string_view s) { EncodeBytes(s); }
  template <typename Map>
  void EncodeMap(const Map& m) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& kv : m) entries.push_back(&kv);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    EncodeInt64(static_cast<int64_t>(entries.size()));
    for (const auto* kv : entries) {
      EncodeString(kv->first);
      EncodeBytes(kv->second);
    }
  }

 private:
  unsigned char scratch_[8];
  Sink* sink_;
};

template <typename Sink>
void WriteBinaryStream(const qldgpb::Transaction& tx, bool include_signs, Sink* sink) {
  Encoder<Sink> e(sink);
  e.EncodeInt64(tx.tx_inputs_size());
  for (const auto& in : tx.tx_inputs()) {
    e.EncodeBytes(in.ref_txid());
    e.EncodeInt64(in.ref_offset());
    e.EncodeBytes(in.from_addr());
    e.EncodeBytes(in.amount());
    e.EncodeInt64(in.frozen_height());
  }
  e.EncodeInt64(tx.tx_outputs_size());
  for (const auto& out : tx.tx_outputs()) {
    e.EncodeBytes(out.amount());
    e.EncodeBytes(out.to_addr());
    e.EncodeInt64(out.frozen_height());
  }
  e.EncodeBytes(tx.desc());
  e.EncodeBool(tx.coinbase());
  e.EncodeString(tx.nonce());
  e.EncodeInt64(tx.timestamp());
  e.EncodeInt64(tx.version());
  e.EncodeBool(tx.autogen());
  e.EncodeInt64(tx.tx_inputs_ext_size());
  for (const auto& in : tx.tx_inputs_ext()) {
    e.EncodeString(in.bucket());
    e.EncodeBytes(in.key());
    e.EncodeBytes(in.ref_txid());
    e.EncodeInt64(in.ref_offset());
  }
  e.EncodeInt64(tx.tx_outputs_ext_size());
  for (const auto& out : tx.tx_outputs_ext()) {
    e.EncodeString(out.bucket());
    e.EncodeBytes(out.key());
    e.EncodeBytes(out.value());
  }
  e.EncodeInt64(tx.contract_requests_size());
  for (const auto& req : tx.contract_requests()) {
    e.EncodeString(req.module_name());
    e.EncodeString(req.contract_name());
    e.EncodeString(req.method_name());
    e.EncodeMap(req.args());
    e.EncodeInt64(req.resource_limits_size());
    for (const auto& lim : req.resource_limits()) {
      e.EncodeInt64(static_cast<int32_t>(lim.type()));
      e.EncodeInt64(lim.limit());
    }
    e.EncodeString(req.amount());
  }
  e.EncodeString(tx.initiator());
  e.EncodeInt64(tx.auth_require_size());
  for (const auto& a : tx.auth_require()) e.EncodeString(a);
  if (include_signs) {
    e.EncodeInt64(tx.initiator_signs_size());
    for (const auto& s : tx.initiator_signs()) {
      e.EncodeString(s.publickey());
      e.EncodeBytes(s.sign());
    }
    e.EncodeInt64(tx.auth_require_signs_size());
    for (const auto& s : tx.auth_require_signs()) {
      e.EncodeString(s.publickey());
      e.EncodeBytes(s.sign());
    }
    // An absent record reads as empty: zero keys and an empty signature.
    const auto& qs = tx.qovar_sign();
    e.EncodeInt64(qs.public_keys_size());
    for (const auto& k : qs.public_keys()) e.EncodeBytes(k);
    e.EncodeBytes(qs.signature());
  }
  e.EncodeBytes(tx.hd_info().hd_public_key());
  e.EncodeBytes(tx.hd_info().original_hash());
}

// ---- JSON stream ------------------------------------------------------------------------

template <typename List, typename Fn>
void ArrayOrNull(json::Writer& w, const List& list, Fn each) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : list) each(w, x);
  w.EndArray();
}

void SignatureInfos(json::Writer& w,
                    const google::protobuf::RepeatedPtrField<protos::SignatureInfo>& signs) {
  ArrayOrNull(w, signs, [](json::Writer& w, const protos::SignatureInfo& s) {
    w.BeginObject();
    if (!s.publickey().empty()) w.Key("PublicKey").String(s.publickey());
    if (!s.sign().empty()) w.Key("Sign").Bytes(s.sign());
    w.EndObject();
  });
}

}  // namespace

namespace {

// Writes the JSON stream into the empty `w`; with the signatures, [*signs_begin, *signs_end)
// is their part of it.
void WriteJsonStream(const qldgpb::Transaction& tx, bool include_signs, size_t* signs_begin,
                     size_t* signs_end, json::Writer& w) {
  // Each field below becomes its own JSON value (own line); lists of records are one array,
  // members left out when zero or empty, absent records and empty lists `null`. One writer
  // holds the whole stream: top-level values take no separator, the line feeds are raw.
  auto item = [&](auto&& fill) {
    fill(w);
    w.Raw("\n");
  };
  for (const auto& in : tx.tx_inputs()) {
    if (!in.ref_txid().empty()) item([&](json::Writer& w) { w.Bytes(in.ref_txid()); });
    item([&](json::Writer& w) { w.Int(in.ref_offset()); });
    if (!in.from_addr().empty()) item([&](json::Writer& w) { w.Bytes(in.from_addr()); });
    if (!in.amount().empty()) item([&](json::Writer& w) { w.Bytes(in.amount()); });
    item([&](json::Writer& w) { w.Int(in.frozen_height()); });
  }
  item([&](json::Writer& w) {
    ArrayOrNull(w, tx.tx_outputs(), [](json::Writer& w, const protos::TxOutput& o) {
      w.BeginObject();
      if (!o.amount().empty()) w.Key("amount").Bytes(o.amount());
      if (!o.to_addr().empty()) w.Key("to_addr").Bytes(o.to_addr());
      if (o.frozen_height() != 0) w.Key("frozen_height").Int(o.frozen_height());
      w.EndObject();
    });
  });
  if (!tx.desc().empty()) item([&](json::Writer& w) { w.Bytes(tx.desc()); });
  item([&](json::Writer& w) { w.String(tx.nonce()); });
  item([&](json::Writer& w) { w.Int(tx.timestamp()); });
  item([&](json::Writer& w) { w.Int(tx.version()); });
  for (const auto& in : tx.tx_inputs_ext()) {
    item([&](json::Writer& w) { w.String(in.bucket()); });
    if (!in.key().empty()) item([&](json::Writer& w) { w.Bytes(in.key()); });
    if (!in.ref_txid().empty()) item([&](json::Writer& w) { w.Bytes(in.ref_txid()); });
    item([&](json::Writer& w) { w.Int(in.ref_offset()); });
  }
  for (const auto& o : tx.tx_outputs_ext()) {
    item([&](json::Writer& w) { w.String(o.bucket()); });
    if (!o.key().empty()) item([&](json::Writer& w) { w.Bytes(o.key()); });
    if (!o.value().empty()) item([&](json::Writer& w) { w.Bytes(o.value()); });
  }
  item([&](json::Writer& w) {
    ArrayOrNull(w, tx.contract_requests(), [](json::Writer& w, const protos::InvokeRequest& r) {
      w.BeginObject();
      if (!r.module_name().empty()) w.Key("module_name").String(r.module_name());
      if (!r.contract_name().empty()) w.Key("contract_name").String(r.contract_name());
      if (!r.method_name().empty()) w.Key("method_name").String(r.method_name());
      if (!r.args().empty()) {
        std::vector<std::pair<std::string_view, std::string_view>> args;
        for (const auto& kv : r.args()) args.emplace_back(kv.first, kv.second);
        std::sort(args.begin(), args.end());
        w.Key("args").BeginObject();
        for (const auto& [k, v] : args) w.Key(k).Bytes(v);
        w.EndObject();
      }
      if (!r.resource_limits().empty()) {
        w.Key("resource_limits").BeginArray();
        for (const auto& l : r.resource_limits()) {
          w.BeginObject();
          if (l.type() != 0) w.Key("type").Int(static_cast<int32_t>(l.type()));
          if (l.limit() != 0) w.Key("limit").Int(l.limit());
          w.EndObject();
        }
        w.EndArray();
      }
      if (!r.amount().empty()) w.Key("amount").String(r.amount());
      w.EndObject();
    });
  });
  item([&](json::Writer& w) { w.String(tx.initiator()); });
  item([&](json::Writer& w) {
    ArrayOrNull(w, tx.auth_require(), [](json::Writer& w, const std::string& a) { w.String(a); });
  });
  *signs_begin = *signs_end = w.str().size();
  if (include_signs) {
    item([&](json::Writer& w) { SignatureInfos(w, tx.initiator_signs()); });
    item([&](json::Writer& w) { SignatureInfos(w, tx.auth_require_signs()); });
    if (tx.has_qovar_sign()) {
      item([&](json::Writer& w) {
        const auto& qs = tx.qovar_sign();
        w.BeginObject();
        if (!qs.public_keys().empty()) {
          w.Key("public_keys").BeginArray();
          for (const auto& k : qs.public_keys()) w.Bytes(k);
          w.EndArray();
        }
        if (!qs.signature().empty()) w.Key("signature").Bytes(qs.signature());
        w.EndObject();
      });
    }
    *signs_end = w.str().size();
  }
  item([&](json::Writer& w) { w.Bool(tx.coinbase()); });
  item([&](json::Writer& w) { w.Bool(tx.autogen()); });
  if (tx.version() >= 2) {
    item([&](json::Writer& w) {
      if (!tx.has_hd_info()) {
        w.Null();
        return;
      }
      w.BeginObject();
      if (!tx.hd_info().hd_public_key().empty())
        w.Key("hd_public_key").Bytes(tx.hd_info().hd_public_key());
      if (!tx.hd_info().original_hash().empty())
        w.Key("original_hash").Bytes(tx.hd_info().original_hash());
      w.EndObject();
    });
  }
}

// About a signed transfer's stream, so that one seldom grows the buffer.
constexpr size_t kStreamRoom = 1024;

// The JSON stream on its own.
Result<std::string> EncodeJsonStream(const qldgpb::Transaction& tx, bool include_signs) {
  json::Writer w;
  w.Reserve(kStreamRoom);
  size_t b = 0, e = 0;
  WriteJsonStream(tx, include_signs, &b, &e, w);
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// The thread's writer for streams that are only hashed, emptied for each: its buffers are
// reused instead of allocated per transaction. One that grew for a large transaction lets its
// buffer go afterwards, so no thread keeps a large one.
class StreamWriter {
 public:
  StreamWriter() : w_(Thread()) {
    w_.Clear();
    if (w_.str().capacity() < kStreamRoom) w_.Reserve(kStreamRoom);
  }
  ~StreamWriter() {
    if (w_.str().capacity() > kMaxKept) w_ = json::Writer();
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  json::Writer& operator*() { return w_; }
  json::Writer* operator->() { return &w_; }

 private:
  static constexpr size_t kMaxKept = 64 * 1024;
  static json::Writer& Thread() {
    thread_local json::Writer w;
    return w;
  }
  json::Writer& w_;
};

}  // namespace

Result<std::string> EncodeTxData(const qldgpb::Transaction& tx, bool include_signs) {
  return EncodeJsonStream(tx, include_signs);
}

void DoubleSha256Into(std::string_view data, unsigned char* out) {
  SHA256_CTX c;
  SHA256_Init(&c);
  Update(&c, data);
  unsigned char md[SHA256_DIGEST_LENGTH];
  FinishDoubleSha256(&c, md);
  std::memcpy(out, md, sizeof md);
}

std::string DoubleSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  DoubleSha256Into(data, md);
  return AsString(md);
}

std::string TxDigestHashV2(const qldgpb::Transaction& tx, bool include_signs) {
  Sha256Sink sink;
  WriteBinaryStream(tx, include_signs, &sink);
  return sink.FinishDouble();
}

std::string EncodeTxBinary(const qldgpb::Transaction& tx, bool include_signs) {
  StringSink sink;
  WriteBinaryStream(tx, include_signs, &sink);
  return sink.Take();
}

namespace {
Result<std::string> Hash(const qldgpb::Transaction& tx, bool include_signs) {
  if (tx.version() > 2) return TxDigestHashV2(tx, include_signs);
  StreamWriter w;
  size_t b = 0, e = 0;
  WriteJsonStream(tx, include_signs, &b, &e, *w);
  if (!w->status().ok()) return w->status();
  return DoubleSha256(w->str());
}
}  // namespace

Result<std::string> MakeTransactionID(const qldgpb::Transaction& tx) { return Hash(tx, true); }

Result<std::string> MakeTxDigestHash(const qldgpb::Transaction& tx) { return Hash(tx, false); }

Result<IdAndDigest> MakeTransactionIDAndDigest(const qldgpb::Transaction& tx) {
  if (tx.version() > 2) return IdAndDigest{TxDigestHashV2(tx, true), TxDigestHashV2(tx, false)};
  StreamWriter w;
  size_t b = 0, e = 0;
  WriteJsonStream(tx, true, &b, &e, *w);
  if (!w->status().ok()) return w->status();
  // The digest's stream is the id's without the signature items.
  auto [id, digest] = DoubleSha256WithAndWithout(w->str(), b, e);
  return IdAndDigest{std::move(id), std::move(digest)};
}

Result<std::string> ProcessSignTx(crypto::base::CryptoClient& crypto, const qldgpb::Transaction& tx,
                                  std::string_view json_sk) {
  QC_ASSIGN_OR_RETURN(crypto::base::PrivateKey key, crypto.GetEcdsaPrivateKeyFromJsonStr(json_sk));
  QC_ASSIGN_OR_RETURN(std::string digest, MakeTxDigestHash(tx));
  return crypto.SignECDSA(key, digest);
}

}  // namespace qchain::txhash
