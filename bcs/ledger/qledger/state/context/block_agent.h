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
// produces a block writes through it.
class BlockAgent final : public BlockHandle {
 public:
  explicit BlockAgent(std::shared_ptr<qldgpb::InternalBlock> blk) : blk_(std::move(blk)) {}

  std::string GetBlockid() const override { return blk_->blockid(); }
  // Compact JSON {"targetBits","justify","curTerm"} with zero and absent members left out;
  // curBlockNum is never written.
  Result<std::string> GetConsensusStorage() const override;
  int64_t GetHeight() const override { return blk_->height(); }
  bool GetInTrunk() const override { return blk_->in_trunk(); }
  std::string GetNextHash() const override { return blk_->next_hash(); }
  std::string GetPreHash() const override { return blk_->pre_hash(); }
  std::string GetProposer() const override { return blk_->proposer(); }
  std::string GetPublicKey() const override { return blk_->pubkey(); }
  std::string GetSign() const override { return blk_->sign(); }
  int64_t GetTimestamp() const override { return blk_->timestamp(); }
  // Lower-case hexadecimal ids in block order.
  std::vector<std::string> GetTxIDs() const override;
  Result<std::string> MakeBlockId() override;
  Status SetItem(const std::string& item, const std::any& value) override;

  const std::shared_ptr<qldgpb::InternalBlock>& Block() const { return blk_; }
  // For the one that ran the ledger's check on the block; a later SetItem clears the mark.
  void MarkVerified() { verified_ = true; }
  bool Verified() const override { return verified_; }

 private:
  std::shared_ptr<qldgpb::InternalBlock> blk_;
  bool verified_ = false;
};

std::shared_ptr<BlockAgent> NewBlockAgent(std::shared_ptr<qldgpb::InternalBlock> blk);

}  // namespace qchain::state
