// A block as consensus and contracts see it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/ledger/block_handle.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrNonceTypeNotMatch{"nonce type not match"};
inline constexpr ErrorCode kErrBlockidTypeNotMatch{"blockid type not match"};
inline constexpr ErrorCode kErrSignTypeNotMatch{"sign type not match"};
inline constexpr ErrorCode kErrItemNotSupportSet{"item not support set"};
inline constexpr ErrorCode kErrJSONMarshal{"json marshal failed."};

// The interface lives with the ledger's other interfaces.
using BlockHandle = ledger::BlockHandle;

// Wraps a block shared with its maker; writes go to that block. No lock: the one task that
// produces a block writes through it. Over a block others read too (a stored block), reads
// go to it in place and the first write to a copy of its own, so the shared block stays as
// it was.
class BlockAgent final : public BlockHandle {
 public:
  explicit BlockAgent(std::shared_ptr<qldgpb::InternalBlock> blk)
      : view_(blk), blk_(std::move(blk)) {}
  explicit BlockAgent(std::shared_ptr<const qldgpb::InternalBlock> shared)
      : view_(std::move(shared)) {}

  std::string GetBlockid() const override { return view_->blockid(); }
  // Compact JSON {"targetBits","justify","curTerm"} with zero and absent members left out;
  // curBlockNum is never written.
  Result<std::string> GetConsensusStorage() const override;
  int64_t GetHeight() const override { return view_->height(); }
  bool GetInTrunk() const override { return view_->in_trunk(); }
  std::string GetNextHash() const override { return view_->next_hash(); }
  std::string GetPreHash() const override { return view_->pre_hash(); }
  std::string GetProposer() const override { return view_->proposer(); }
  std::string GetPublicKey() const override { return view_->pubkey(); }
  std::string GetSign() const override { return view_->sign(); }
  int64_t GetTimestamp() const override { return view_->timestamp(); }
  // Lower-case hexadecimal ids in block order.
  std::vector<std::string> GetTxIDs() const override;
  Result<std::string> MakeBlockId() override;
  Status SetItem(const std::string& item, const std::any& value) override;

  // The block its writes go to (over a shared block, its own copy, made now if need be).
  const std::shared_ptr<qldgpb::InternalBlock>& Block();
  // For the one that ran the ledger's check on the block; a later SetItem clears the mark.
  void MarkVerified() { verified_ = true; }
  bool Verified() const override { return verified_; }

 private:
  std::shared_ptr<const qldgpb::InternalBlock> view_;  // what reads see
  std::shared_ptr<qldgpb::InternalBlock> blk_;  // the same block, or null until a first write
  bool verified_ = false;
};

std::shared_ptr<BlockAgent> NewBlockAgent(std::shared_ptr<qldgpb::InternalBlock> blk);
// Over a block others share, which no write reaches (see BlockAgent).
std::shared_ptr<BlockAgent> NewSharedBlockAgent(std::shared_ptr<const qldgpb::InternalBlock> blk);

}  // namespace qchain::state
