/*
 * Carries quorum certificates between block JSON, the ledger's protobuf and the chained-BFT form,
 * prunes slot maps, and lets a proposal cut a wait short. Reading runs from ParseOldQCStorage to
 * OldQCToNew or OldSignToNew; writing runs from NewToOldQC to MarshalConsensusStorage. In
 * ProposalWake, Proposed and Sleep meet through view_, height_ and waiting_, all under mu_.
 */
#include "kernel/consensus/base/common/common.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "bcs/ledger/qledger/qldgpb/json_forms.h"
#include "lib/json/json.h"

namespace qchain::consensus::common {

std::string MarshalConsensusStorage(const ConsensusStorage& s) {
  json::Writer w;
  w.BeginObject();
  if (s.justify) {
    w.Key("justify");
    qldgpb::WriteJson(w, *s.justify);
  }
  // Zero is left out here and ParseOldQCStorage defaults to zero, so the round trip loses nothing.
  if (s.cur_term != 0) w.Key("curTerm").Int(s.cur_term);
  if (s.cur_block_num != 0) w.Key("curBlockNum").Int(s.cur_block_num);
  if (s.target_bits != 0) w.Key("targetBits").Int(s.target_bits);
  w.EndObject();
  return w.Take();
}

Result<ConsensusStorage> ParseOldQCStorage(std::string_view storage) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(storage));
  ConsensusStorage s;
  // JSON null reads as storage with no members, and a null member below as an absent one; other
  // non-objects are errors.
  if (v.is_null()) return s;
  if (!v.is_object()) return Status::Error(json::kErrType, "consensus storage is not an object");
  if (const json::Value* j = v.FindFold("justify"); j != nullptr && !j->is_null()) {
    QC_ASSIGN_OR_RETURN(qldgpb::QuorumCert qc, qldgpb::QuorumCertFromJson(json::Encode(*j)));
    s.justify = std::move(qc);
  }
  if (const json::Value* t = v.FindFold("curTerm"); t != nullptr && !t->is_null()) {
    QC_ASSIGN_OR_RETURN(s.cur_term, t->AsInt64());
  }
  if (const json::Value* n = v.FindFold("curBlockNum"); n != nullptr && !n->is_null()) {
    QC_ASSIGN_OR_RETURN(s.cur_block_num, n->AsInt64());
  }
  if (const json::Value* b = v.FindFold("targetBits"); b != nullptr && !b->is_null()) {
    QC_ASSIGN_OR_RETURN(int64_t bits, b->AsInt64());
    // Checked before the cast: 4294967296 would otherwise narrow to 0, the same as no targetBits.
    if (bits < INT32_MIN || bits > INT32_MAX) {
      return Status::Error(json::kErrRange, "targetBits");
    }
    s.target_bits = static_cast<int32_t>(bits);
  }
  return s;
}

Result<std::shared_ptr<chainedbft::QuorumCert>> OldQCToNew(std::string_view storage) {
  QC_ASSIGN_OR_RETURN(ConsensusStorage s, ParseOldQCStorage(storage));
  if (!s.justify) return kInvalidJustify;
  qldgpb::QuorumCert parent;
  // An empty proposalmsg decodes to an empty message, giving an empty parent id and view 0 rather
  // than an error.
  if (!parent.ParseFromString(s.justify->proposalmsg())) return kErrDecodeParent;
  auto qc = std::make_shared<chainedbft::QuorumCert>();
  qc->vote_info.proposal_id = s.justify->proposalid();
  qc->vote_info.proposal_view = s.justify->viewnumber();
  qc->vote_info.parent_id = parent.proposalid();
  qc->vote_info.parent_view = parent.viewnumber();
  qc->sign_infos = OldSignToNew(storage);
  return qc;
}

Result<qldgpb::QuorumCert> NewToOldQC(const chainedbft::QuorumCert& qc) {
  qldgpb::QuorumCert parent;
  parent.set_proposalid(qc.vote_info.parent_id);
  parent.set_viewnumber(qc.vote_info.parent_view);
  std::string msg;
  if (!parent.SerializeToString(&msg)) {
    return Status::Error("encode parent quorum certificate failed");
  }
  qldgpb::QuorumCert out;
  out.set_proposalid(qc.vote_info.proposal_id);
  out.set_viewnumber(qc.vote_info.proposal_view);
  out.set_proposalmsg(msg);
  qldgpb::QCSignInfos* infos = out.mutable_signinfos();
  for (auto& s : NewSignToOld(qc.sign_infos)) *infos->add_qcsigninfos() = std::move(s);
  return out;
}

std::vector<chainedbft::QuorumCertSign> OldSignToNew(std::string_view storage) {
  std::vector<chainedbft::QuorumCertSign> out;
  auto s = ParseOldQCStorage(storage);
  if (!s.ok() || !s->justify || !s->justify->has_signinfos()) return out;
  for (const auto& info : s->justify->signinfos().qcsigninfos()) {
    chainedbft::QuorumCertSign q;
    q.set_address(info.address());
    q.set_publickey(info.publickey());
    q.set_sign(info.sign());
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<qldgpb::SignInfo> NewSignToOld(const std::vector<chainedbft::QuorumCertSign>& signs) {
  std::vector<qldgpb::SignInfo> out;
  out.reserve(signs.size());
  for (const auto& q : signs) {
    qldgpb::SignInfo s;
    s.set_address(q.address());
    s.set_publickey(q.publickey());
    s.set_sign(q.sign());
    out.push_back(std::move(s));
  }
  return out;
}

bool AddressEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

void CleanProduceMap(std::map<int64_t, bool>* produced, int64_t period_ms, int64_t now_ms) {
  // A period of 0 would make the division below fail, so nothing is pruned then.
  if (static_cast<int64_t>(produced->size()) <= kMaxMapSize || period_ms <= 0) return;
  const int64_t slot = now_ms / period_ms;
  // Keeps the subtraction below from overflowing.
  if (slot < std::numeric_limits<int64_t>::min() + kMaxMapSize) return;
  const int64_t oldest_kept = slot - kMaxMapSize;
  // upper_bound removes the slot oldest_kept itself too: with period 3000 and now 15000000000,
  // slot is 5000000, the cut is 4999000 and the first slot that can survive is 4999001.
  produced->erase(produced->begin(), produced->upper_bound(oldest_kept));
}

void CleanProduceMap(std::map<int64_t, bool>* produced, int64_t period_ms) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  CleanProduceMap(produced, period_ms, now);
}

void ProposalWake::Proposed(int64_t view) {
  utils::MutexLock l(&mu_);
  // highest_ never falls, while view_ is reset by each Sleep.
  highest_ = std::max(highest_, view);
  view_ = std::max(view_, view);
  // waiting_ points into Sleep's stack frame, valid here because Sleep clears it under the same
  // lock. request_stop runs stop callbacks on this thread with mu_ held, so they must not call
  // into this object.
  if (waiting_ != nullptr && view_ >= height_) waiting_->request_stop();
}

int64_t ProposalWake::Highest() const {
  utils::MutexLock l(&mu_);
  return highest_;
}

bool ProposalWake::Sleep(int64_t height, const std::stop_token& stop,
                         const std::function<void(const std::stop_token&)>& sleep) {
  std::stop_source wake;
  {
    utils::MutexLock l(&mu_);
    // Reading and clearing view_ under one lock makes a proposal count once; setting waiting_
    // under that same lock leaves no gap in which a new one could be missed.
    const bool came = view_ >= height;
    view_ = 0;
    if (came) return true;
    height_ = height;
    waiting_ = &wake;
  }
  {
    // mu_ is free during the sleep so that Proposed can get in. The callback fires at once if stop
    // was already requested.
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    sleep(wake.get_token());
  }
  utils::MutexLock l(&mu_);
  waiting_ = nullptr;
  // The token cannot tell who stopped it, so view_ decides; a stop request outweighs a proposal,
  // which is still used up.
  const bool woke = view_ >= height;
  view_ = 0;
  return woke && !stop.stop_requested();
}

}  // namespace qchain::consensus::common
