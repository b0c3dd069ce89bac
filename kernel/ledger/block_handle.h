// A block as consensus and contracts see it, whoever stores it.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::ledger {

// Used by the one task that makes or checks the block; no lock.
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

}  // namespace qchain::ledger
