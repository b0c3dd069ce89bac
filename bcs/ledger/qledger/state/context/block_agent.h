// A block as consensus and contracts see it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrNonceTypeNotMatch{"nonce type not match"};
inline constexpr ErrorCode kErrBlockidTypeNotMatch{"blockid type not match"};
inline constexpr ErrorCode kErrSignTypeNotMatch{"sign type not match"};
inline constexpr ErrorCode kErrItemNotSupportSet{"item not support set"};
inline constexpr ErrorCode kErrJSONMarshal{"json marshal failed."};

class BlockHandle {
 public:
  virtual ~BlockHandle() = default;
  virtual std::string GetBlockid() const = 0;
  virtual Result<std::string> GetConsensusStorage() const = 0;
  virtual int64_t GetHeight() const = 0;
  virtual bool GetInTrunk() const = 0;
  virtual std::string GetNextHash() const = 0;
  virtual std::string GetPreHash() const = 0;
  virtual std::string GetProposer() const = 0;
  virtual std::string GetPublicKey() const = 0;
  virtual std::string GetSign() const = 0;
  virtual int64_t GetTimestamp() const = 0;
  virtual std::vector<std::string> GetTxIDs() const = 0;
  virtual Result<std::string> MakeBlockId() = 0;
  // "nonce" takes an int32_t, "blockid" and "sign" a std::string of bytes.
  virtual Status SetItem(const std::string& item, const std::any& value) = 0;
  // True once the ledger's check passed this very block: its id is its content's, and the
  // proposer's key, address and signature hold. A consensus need not repeat those checks.
  virtual bool Verified() const { return false; }
};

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
