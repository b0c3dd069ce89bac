/*
 * Implements the block handle's composed reads and its writes. Reads go through view_; a write
 * first calls Block(), after which view_ and blk_ name the same object, so later reads see the
 * change. The consensus JSON and the id list are built anew on each call, and making the block id
 * also stores it in the block.
 */
#include "bcs/ledger/qledger/state/context/block_agent.h"

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/blockid.h"
#include "lib/json/json.h"

namespace qchain::state {
namespace {

// Writes the same members in the same order as qldgpb's WriteJson for a QuorumCert; a change to
// one form needs the same change in the other to keep them equal.
void WriteQuorumCert(json::Writer& w, const qldgpb::QuorumCert& qc) {
  w.BeginObject();
  if (!qc.proposalid().empty()) w.Key("ProposalId").Bytes(qc.proposalid());
  if (!qc.proposalmsg().empty()) w.Key("ProposalMsg").Bytes(qc.proposalmsg());
  if (qc.type() != 0) w.Key("Type").Int(qc.type());
  if (qc.viewnumber() != 0) w.Key("ViewNumber").Int(qc.viewnumber());
  if (qc.has_signinfos()) {
    w.Key("SignInfos").BeginObject();
    if (qc.signinfos().qcsigninfos_size() > 0) {
      w.Key("QCSignInfos").BeginArray();
      for (const auto& s : qc.signinfos().qcsigninfos()) {
        w.BeginObject();
        if (!s.address().empty()) w.Key("Address").String(s.address());
        if (!s.publickey().empty()) w.Key("PublicKey").String(s.publickey());
        if (!s.sign().empty()) w.Key("Sign").Bytes(s.sign());
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

Result<std::string> BlockAgent::GetConsensusStorage() const {
  const qldgpb::InternalBlock& b = *view_;
  json::Writer w;
  w.BeginObject();
  if (b.targetbits() != 0) w.Key("targetBits").Int(b.targetbits());
  if (b.has_justify()) {
    w.Key("justify");
    WriteQuorumCert(w, b.justify());
  }
  if (b.curterm() != 0) w.Key("curTerm").Int(b.curterm());
  w.EndObject();
  // One check after the last member covers the whole document, and it must come before Take hands
  // out the text.
  if (!w.status().ok()) {
    return Status::Coded(kErrJSONMarshal, "json marshal failed.err:" + w.status().message());
  }
  return w.Take();
}

std::vector<std::string> BlockAgent::GetTxIDs() const {
  std::vector<std::string> ids;
  ids.reserve(view_->transactions_size());
  for (const auto& tx : view_->transactions()) ids.push_back(def::Hex(tx.txid()));
  return ids;
}

const std::shared_ptr<qldgpb::InternalBlock>& BlockAgent::Block() {
  if (!blk_) {
    blk_ = std::make_shared<qldgpb::InternalBlock>(*view_);
    // Without this, reads would go on showing the block as it was before the write. It also gives
    // up this agent's share of the old block, so references taken from view_ earlier must not be
    // used afterwards.
    view_ = blk_;
  }
  return blk_;
}

Result<std::string> BlockAgent::MakeBlockId() {
  // Computed from the view before Block() can make a copy; on failure the block and its old id are
  // unchanged.
  QC_ASSIGN_OR_RETURN(std::string id, ledger::MakeBlockID(*view_));
  Block()->set_blockid(id);
  return id;
}

Status BlockAgent::SetItem(const std::string& item, const std::any& value) {
  // Cleared up front, so even a refused item or value drops the mark.
  verified_ = false;  // the check was of the block before this change
  if (item == "nonce") {
    // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
    // exact type: an int64_t is refused even if its value would fit.
    const auto* v = std::any_cast<int32_t>(&value);
    if (!v) return kErrNonceTypeNotMatch;
    Block()->set_nonce(*v);
    return Status::OK();
  }
  if (item == "blockid" || item == "sign") {
    const auto* v = std::any_cast<std::string>(&value);
    if (!v) return item == "sign" ? Status(kErrSignTypeNotMatch) : Status(kErrBlockidTypeNotMatch);
    if (item == "sign") {
      Block()->set_sign(*v);
    } else {
      Block()->set_blockid(*v);
    }
    return Status::OK();
  }
  return kErrItemNotSupportSet;
}

std::shared_ptr<BlockAgent> NewBlockAgent(std::shared_ptr<qldgpb::InternalBlock> blk) {
  // The pointer's constness picks the constructor: this one sets blk_ at once, so no copy is made,
  // while the const one below leaves it null.
  return std::make_shared<BlockAgent>(std::move(blk));
}

std::shared_ptr<BlockAgent> NewSharedBlockAgent(std::shared_ptr<const qldgpb::InternalBlock> blk) {
  return std::make_shared<BlockAgent>(std::move(blk));
}

}  // namespace qchain::state
