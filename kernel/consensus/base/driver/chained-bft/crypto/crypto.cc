/*
 * Turns a proposal into a fixed text, hashes it, and signs or checks signatures with an ECDSA
 * client. SignProposalMsg runs the whole path from text to digest to signature, while SignVoteMsg
 * signs the bytes it is given. Nodes have to produce the same text for the same proposal, so any
 * change to a line here changes the digest and breaks the check of existing signatures.
 */
#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"

#include "lib/crypto/hash/hash.h"
#include "lib/utils/base64.h"

namespace qchain::consensus::chainedbft {
namespace {

void AppendBytesLine(std::string* out, const std::string& bytes) {
  // Without this case an empty field would give a pair of quotes instead of null, and with it
  // another digest.
  if (bytes.empty()) {
    *out += "null\n";
    return;
  }
  *out += '"';
  Base64Append(out, bytes);
  *out += "\"\n";
}

}  // namespace

std::string EncodeProposalMsg(const chainedBftPb::ProposalMsg& msg) {
  std::string out;
  // Base64 turns three bytes into four characters, and 64 leaves room for the numbers, quotes and
  // line feeds. A low estimate costs only another allocation.
  out.reserve(64 + (msg.proposalid().size() + msg.justifyqc().size()) * 4 / 3);
  out += std::to_string(msg.proposalview());
  out += '\n';
  AppendBytesLine(&out, msg.proposalid());
  out += std::to_string(msg.timestamp());
  out += '\n';
  AppendBytesLine(&out, msg.justifyqc());
  return out;
}

std::string ProposalMsgDigest(const chainedBftPb::ProposalMsg& msg) {
  return hash::DoubleSha256(EncodeProposalMsg(msg));
}

Result<std::string> CBFTCrypto::MakeProposalMsgDigest(chainedBftPb::ProposalMsg* msg) const {
  std::string d = ProposalMsgDigest(*msg);
  // Storing the digest does not alter a later one, as the encoded text leaves this field out.
  msg->set_msgdigest(d);
  return d;
}

Status CBFTCrypto::SignProposalMsg(chainedBftPb::ProposalMsg* msg) const {
  QC_ASSIGN_OR_RETURN(std::string digest, MakeProposalMsgDigest(msg));
  QC_ASSIGN_OR_RETURN(std::string sig, client_->SignECDSA(address_->private_key, digest));
  chainedBftPb::QuorumCertSign* s = msg->mutable_sign();
  s->set_address(address_->address);
  s->set_publickey(address_->public_key_str);
  s->set_sign(std::move(sig));
  return Status::OK();
}

Result<chainedBftPb::QuorumCertSign> CBFTCrypto::SignVoteMsg(std::string_view bytes) const {
  // The bytes go to the client as they are, with no digest taken here; a verifier must pass the
  // same bytes.
  QC_ASSIGN_OR_RETURN(std::string sig, client_->SignECDSA(address_->private_key, bytes));
  chainedBftPb::QuorumCertSign s;
  s.set_address(address_->address);
  s.set_publickey(address_->public_key_str);
  s.set_sign(std::move(sig));
  return s;
}

Result<bool> CBFTCrypto::VerifyVoteMsgSign(const chainedBftPb::QuorumCertSign& sign,
                                           std::string_view bytes) const {
  QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key,
                      client_->GetEcdsaPublicKeyFromJsonStr(sign.publickey()));
  // The key comes with the signature itself, so a match alone proves only that its holder signed.
  // Deriving the address ties the key to the named signer.
  QC_ASSIGN_OR_RETURN(std::string addr, client_->GetAddressFromPublicKey(key));
  if (addr != sign.address()) {
    // The message ends with the address derived from the key, not with the one claimed.
    return Status::Coded(kErrAddrNotMatchPk, std::string(kErrAddrNotMatchPk.text) + addr);
  }
  return client_->VerifyECDSA(key, sign.sign(), bytes);
}

}  // namespace qchain::consensus::chainedbft
