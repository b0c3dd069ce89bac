/*
 * Writes quorum certificates, signatures and HD records as JSON, and reads quorum certificates
 * back. The writers stream members in a fixed order into one Writer; for a nested record the
 * caller writes the key and the overload for that record writes the value. The reader parses the
 * whole text first, then fills a protobuf record member by member through small helpers that
 * return a Status. The first failure ends the read, and the partly filled record is dropped.
 */
#include "bcs/ledger/qledger/qldgpb/json_forms.h"

#include <cstdint>
#include <limits>

namespace qldgpb {
namespace {

using qchain::Result;
using qchain::Status;
using qchain::json::Value;
using qchain::json::Writer;

void StringMember(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

// Differs from StringMember in the value's form: Base64 here, escaped text there. Using the wrong
// one for a field would change the stored JSON.
void BytesMember(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).Bytes(v);
}

// Keeps the cause's message behind the member's name but replaces its code, so a caller has a
// single code to test for.
Status Bad(std::string_view what, const Status& cause) {
  return Status::Error(kErrQuorumCertJson, std::string(what) + ": " + cause.message());
}

// An absent or null member leaves `*out` as it was, so the caller's initial value serves as the
// default.
Status ReadString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = obj.FindFold(key);
  if (v == nullptr || v->is_null()) return Status::OK();
  auto s = v->AsString();
  if (!s.ok()) return Bad(key, s.status());
  *out = std::move(*s);
  return Status::OK();
}

// Null is not skipped here as it is in ReadString; it goes to AsBytes, which decides what it
// means.
Status ReadBytes(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = obj.FindFold(key);
  if (v == nullptr) return Status::OK();
  auto s = v->AsBytes();
  if (!s.ok()) return Bad(key, s.status());
  *out = std::move(*s);
  return Status::OK();
}

Status ReadInt64(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = obj.FindFold(key);
  if (v == nullptr || v->is_null()) return Status::OK();
  auto n = v->AsInt64();
  if (!n.ok()) return Bad(key, n.status());
  *out = *n;
  return Status::OK();
}

Status ReadObject(const Value& v, std::string_view what) {
  if (v.is_object()) return Status::OK();
  return Status::Error(kErrQuorumCertJson, std::string(what) + ": not an object");
}

Status ReadSignInfo(const Value& v, SignInfo* s) {
  // The caller has already added `s` to the list, so a null element stays there as an empty
  // record: [null] gives one signer, not none.
  if (v.is_null()) return Status::OK();
  QC_RETURN_IF_ERROR(ReadObject(v, "SignInfo"));
  QC_RETURN_IF_ERROR(ReadString(v, "Address", s->mutable_address()));
  QC_RETURN_IF_ERROR(ReadString(v, "PublicKey", s->mutable_publickey()));
  return ReadBytes(v, "Sign", s->mutable_sign());
}

}  // namespace

void WriteJson(Writer& w, const SignInfo& s) {
  w.BeginObject();
  StringMember(w, "Address", s.address());
  StringMember(w, "PublicKey", s.publickey());
  BytesMember(w, "Sign", s.sign());
  w.EndObject();
}

void WriteJson(Writer& w, const QCSignInfos& s) {
  w.BeginObject();
  if (s.qcsigninfos_size() > 0) {
    w.Key("QCSignInfos").BeginArray();
    for (const auto& info : s.qcsigninfos()) WriteJson(w, info);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(Writer& w, const QuorumCert& qc) {
  w.BeginObject();
  BytesMember(w, "ProposalId", qc.proposalid());
  BytesMember(w, "ProposalMsg", qc.proposalmsg());
  // Zero is NEW_VIEW, so that state has no Type key; the reader starts from 0 and gets it back.
  if (qc.type() != 0) w.Key("Type").Int(qc.type());
  if (qc.viewnumber() != 0) w.Key("ViewNumber").Int(qc.viewnumber());
  // Presence decides, not content, so a record holding no signatures still yields "SignInfos":{}
  // and survives the round trip.
  if (qc.has_signinfos()) {
    w.Key("SignInfos");
    WriteJson(w, qc.signinfos());
  }
  w.EndObject();
}

void WriteJson(Writer& w, const QovarSignature& s) {
  w.BeginObject();
  if (s.public_keys_size() > 0) {
    w.Key("public_keys").BeginArray();
    // List elements are written even when empty, unlike members; leaving one out would shift the
    // position of those after it.
    for (const auto& k : s.public_keys()) w.Bytes(k);
    w.EndArray();
  }
  BytesMember(w, "signature", s.signature());
  w.EndObject();
}

void WriteJson(Writer& w, const HDInfo& h) {
  w.BeginObject();
  BytesMember(w, "hd_public_key", h.hd_public_key());
  BytesMember(w, "original_hash", h.original_hash());
  w.EndObject();
}

std::string ToJson(const QuorumCert& qc) {
  Writer w;
  WriteJson(w, qc);
  return w.Take();
}

std::string ToJson(const QovarSignature& s) {
  Writer w;
  WriteJson(w, s);
  return w.Take();
}

std::string ToJson(const HDInfo& h) {
  Writer w;
  WriteJson(w, h);
  return w.Take();
}

Result<QuorumCert> QuorumCertFromJson(std::string_view text) {
  auto parsed = qchain::json::Parse(text);
  if (!parsed.ok()) return Bad("QuorumCert", parsed.status());
  // Refers into `parsed`, as do the Value pointers below, so `parsed` must stay alive until the
  // end.
  const Value& v = *parsed;
  QuorumCert qc;
  if (v.is_null()) return qc;
  QC_RETURN_IF_ERROR(ReadObject(v, "QuorumCert"));
  QC_RETURN_IF_ERROR(ReadBytes(v, "ProposalId", qc.mutable_proposalid()));
  QC_RETURN_IF_ERROR(ReadBytes(v, "ProposalMsg", qc.mutable_proposalmsg()));
  // Read as 64 bits and checked before the cast: 4294967296 would otherwise narrow to 0 and pass
  // for NEW_VIEW. A number in range but without a name, such as 9, is kept.
  int64_t type = 0;
  QC_RETURN_IF_ERROR(ReadInt64(v, "Type", &type));
  if (type < std::numeric_limits<int32_t>::min() || type > std::numeric_limits<int32_t>::max()) {
    return Status::Error(kErrQuorumCertJson, "Type: out of range");
  }
  qc.set_type(static_cast<QCState>(type));
  int64_t view = 0;
  QC_RETURN_IF_ERROR(ReadInt64(v, "ViewNumber", &view));
  qc.set_viewnumber(view);
  const Value* infos = v.FindFold("SignInfos");
  if (infos != nullptr && !infos->is_null()) {
    QC_RETURN_IF_ERROR(ReadObject(*infos, "SignInfos"));
    // Makes the record present before the list is looked at, so {} and a null list both leave it
    // present but empty.
    QCSignInfos* out = qc.mutable_signinfos();
    const Value* list = infos->FindFold("QCSignInfos");
    if (list != nullptr && !list->is_null()) {
      if (!list->is_array()) {
        return Status::Error(kErrQuorumCertJson, "QCSignInfos: not an array");
      }
      for (const Value& e : list->elements()) {
        QC_RETURN_IF_ERROR(ReadSignInfo(e, out->add_qcsigninfos()));
      }
    }
  }
  return qc;
}

}  // namespace qldgpb
