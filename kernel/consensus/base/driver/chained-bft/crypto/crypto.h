// Signing and checking of chained-BFT proposals and votes with the node's own key.
//
//   CBFTCrypto c(ctx.address, ctx.crypto);
//   QC_RETURN_IF_ERROR(c.SignProposalMsg(&msg));        // fills MsgDigest and Sign
//   QC_ASSIGN_OR_RETURN(QuorumCertSign s, c.SignVoteMsg(proposal_id));
//   QC_ASSIGN_OR_RETURN(bool ok, c.VerifyVoteMsgSign(s, proposal_id));
//
// Holds no state of its own; safe to share between threads. The account and the client are
// borrowed for the life of the state machine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/qaddress/qaddress.h"
#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::consensus::chainedbft {

inline constexpr ErrorCode kErrAddrNotMatchPk{"VerifyVoteMsgSign error, addr not match pk: "};

// The four digest lines: the view, the Base64 id, the timestamp and the Base64 justify, each as
// a JSON value followed by a line feed; empty byte fields are null.
std::string EncodeProposalMsg(const chainedBftPb::ProposalMsg& msg);
// DoubleSha256 of EncodeProposalMsg: what a proposal's Sign covers.
std::string ProposalMsgDigest(const chainedBftPb::ProposalMsg& msg);

class CBFTCrypto {
 public:
  CBFTCrypto(std::shared_ptr<const qaddress::Address> address,
             std::shared_ptr<crypto::base::CryptoClient> client)
      : address_(std::move(address)), client_(std::move(client)) {}

  // Computes the digest, stores it in MsgDigest and returns it.
  Result<std::string> MakeProposalMsgDigest(chainedBftPb::ProposalMsg* msg) const;
  // Signs the 32 digest bytes themselves; on a signing error MsgDigest stays set, Sign empty.
  Status SignProposalMsg(chainedBftPb::ProposalMsg* msg) const;
  // The node's signature over `bytes` (a proposal id).
  Result<chainedBftPb::QuorumCertSign> SignVoteMsg(std::string_view bytes) const;
  // Whether `sign` is its named signer's signature over `bytes`: an error when the key does
  // not parse or derives to another address; false for a signature that does not match.
  Result<bool> VerifyVoteMsgSign(const chainedBftPb::QuorumCertSign& sign,
                                 std::string_view bytes) const;

  const std::string& address() const { return address_->address; }

 private:
  std::shared_ptr<const qaddress::Address> address_;
  std::shared_ptr<crypto::base::CryptoClient> client_;
};

}  // namespace qchain::consensus::chainedbft
