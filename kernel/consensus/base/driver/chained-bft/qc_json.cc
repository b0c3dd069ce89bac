/*
 * Converts vote information, ledger commit records and whole quorum certificates to JSON text and
 * back. The Marshal functions create a json::Writer and hand it to small write helpers that append
 * one record, so a record has the same form alone as inside a certificate. The Unmarshal functions
 * parse the text into a json::Value and pass it, or a member of it, to read helpers that turn a
 * missing or null field into its empty value. The first failure ends the reading and is returned
 * in place of a record.
 */
#include "kernel/consensus/base/driver/chained-bft/qc_json.h"

#include "lib/json/json.h"

namespace qchain::consensus::chainedbft {
namespace {

// Empty and null are one state in this format: an empty string is written as null, and BytesOf
// turns null back into an empty string, so the round trip keeps it.
void BytesOrNull(json::Writer& w, const std::string& b) {
  if (b.empty()) {
    w.Null();
  } else {
    w.Bytes(b);
  }
}

// Keys go out in the order they are written here, so reordering these calls changes the text. A
// record with nothing set still becomes an object with null ids and zero views, not null.
void WriteVoteInfo(json::Writer& w, const VoteInfo& v) {
  w.BeginObject();
  w.Key("ProposalId");
  BytesOrNull(w, v.proposal_id);
  w.Key("ProposalView").Int(v.proposal_view);
  w.Key("ParentId");
  BytesOrNull(w, v.parent_id);
  w.Key("ParentView").Int(v.parent_view);
  w.EndObject();
}

void WriteCommit(json::Writer& w, const std::optional<LedgerCommitInfo>& c) {
  if (!c) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("CommitStateId");
  BytesOrNull(w, c->commit_state_id);
  w.Key("VoteInfoHash");
  BytesOrNull(w, c->vote_info_hash);
  w.EndObject();
}

// Takes the pointer straight from FindFold, so nullptr stands for a missing key. A value of the
// wrong kind is not defaulted: the failure of AsBytes goes back to the caller.
Result<std::string> BytesOf(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::string();
  return v->AsBytes();
}
// A missing view reads as 0, which the result cannot tell from a written 0. A quoted number such
// as "3", or one too large for int64_t, is an error.
Result<int64_t> IntOf(const json::Value* v) {
  if (v == nullptr || v->is_null()) return int64_t{0};
  return v->AsInt64();
}
Result<std::string> StringOf(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::string();
  return v->AsString();
}

// Has three outcomes: nullopt for missing or null, an error for another type or a bad field, and
// otherwise a record. An empty object {} counts as a record, with empty ids and views of 0.
Result<std::optional<VoteInfo>> ReadVoteInfo(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<VoteInfo>();
  if (!v->is_object()) return Status::Error(kErrQCJson, "VoteInfo is not an object");
  VoteInfo out;
  QC_ASSIGN_OR_RETURN(out.proposal_id, BytesOf(v->FindFold("ProposalId")));
  QC_ASSIGN_OR_RETURN(out.proposal_view, IntOf(v->FindFold("ProposalView")));
  QC_ASSIGN_OR_RETURN(out.parent_id, BytesOf(v->FindFold("ParentId")));
  QC_ASSIGN_OR_RETURN(out.parent_view, IntOf(v->FindFold("ParentView")));
  return std::optional<VoteInfo>(std::move(out));
}

Result<std::optional<LedgerCommitInfo>> ReadCommit(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<LedgerCommitInfo>();
  if (!v->is_object()) return Status::Error(kErrQCJson, "LedgerCommitInfo is not an object");
  LedgerCommitInfo out;
  QC_ASSIGN_OR_RETURN(out.commit_state_id, BytesOf(v->FindFold("CommitStateId")));
  QC_ASSIGN_OR_RETURN(out.vote_info_hash, BytesOf(v->FindFold("VoteInfoHash")));
  return std::optional<LedgerCommitInfo>(std::move(out));
}

}  // namespace

std::string MarshalVoteInfo(const VoteInfo& v) {
  json::Writer w;
  WriteVoteInfo(w, v);
  return w.Take();
}

std::string MarshalLedgerCommitInfo(const std::optional<LedgerCommitInfo>& c) {
  json::Writer w;
  WriteCommit(w, c);
  return w.Take();
}

// The commit record comes from `c` and the rest from the interface getters; the overload for
// QuorumCert passes its own ledger_commit_info.
std::string MarshalQC(const QuorumCertInterface& qc, const std::optional<LedgerCommitInfo>& c) {
  json::Writer w;
  w.BeginObject();
  w.Key("VoteInfo");
  WriteVoteInfo(w, VoteInfo{qc.GetProposalId(), qc.GetProposalView(), qc.GetParentProposalId(),
                            qc.GetParentView()});
  w.Key("LedgerCommitInfo");
  WriteCommit(w, c);
  w.Key("SignInfos");
  const std::vector<QuorumCertSign> signs = qc.GetSignsInfo();
  if (signs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const QuorumCertSign& s : signs) {
      w.BeginObject();
      // Empty signature fields are left out altogether, unlike the ids above, which become null.
      // Reading gives an empty string either way.
      if (!s.address().empty()) w.Key("Address").String(s.address());
      if (!s.publickey().empty()) w.Key("PublicKey").String(s.publickey());
      if (!s.sign().empty()) w.Key("Sign").Bytes(s.sign());
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string MarshalQC(const QuorumCert& qc) { return MarshalQC(qc, qc.ledger_commit_info); }

Result<std::optional<VoteInfo>> UnmarshalVoteInfo(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  // Passing the address of a local is enough, because the record returned owns its strings and
  // keeps no pointer into the parsed value.
  return ReadVoteInfo(&v);
}

Result<std::optional<LedgerCommitInfo>> UnmarshalLedgerCommitInfo(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  return ReadCommit(&v);
}

Result<std::shared_ptr<QuorumCert>> UnmarshalQC(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error(kErrQCJson, "not an object");
  QC_ASSIGN_OR_RETURN(std::optional<VoteInfo> vote, ReadVoteInfo(v.FindFold("VoteInfo")));
  // ReadVoteInfo accepts null, so the certificate has to refuse it here, before the optional is
  // dereferenced.
  if (!vote) return Status::Error(kErrQCJson, "no VoteInfo");
  auto qc = std::make_shared<QuorumCert>();
  qc->vote_info = std::move(*vote);
  QC_ASSIGN_OR_RETURN(qc->ledger_commit_info, ReadCommit(v.FindFold("LedgerCommitInfo")));
  const json::Value* signs = v.FindFold("SignInfos");
  // A missing or null list leaves sign_infos empty, which MarshalQC writes as null again.
  if (signs != nullptr && !signs->is_null()) {
    if (!signs->is_array()) return Status::Error(kErrQCJson, "SignInfos is not an array");
    for (const json::Value& e : signs->elements()) {
      // One bad element fails the whole certificate; the entries gathered so far are dropped with
      // it.
      if (!e.is_object()) return Status::Error(kErrQCJson, "signature is not an object");
      QuorumCertSign s;
      QC_ASSIGN_OR_RETURN(std::string addr, StringOf(e.FindFold("Address")));
      QC_ASSIGN_OR_RETURN(std::string pub, StringOf(e.FindFold("PublicKey")));
      QC_ASSIGN_OR_RETURN(std::string sig, BytesOf(e.FindFold("Sign")));
      s.set_address(std::move(addr));
      s.set_publickey(std::move(pub));
      s.set_sign(std::move(sig));
      qc->sign_infos.push_back(std::move(s));
    }
  }
  return qc;
}

}  // namespace qchain::consensus::chainedbft
