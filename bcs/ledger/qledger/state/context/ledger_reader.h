// What the state's stores read of the chain's ledger. The chain's ledger implements it; tests
// supply fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/ledger/genesis.h"
#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

namespace qchain::state {

using BlockPtr = std::shared_ptr<const qldgpb::InternalBlock>;
using TxPtr = std::shared_ptr<const qldgpb::Transaction>;

// Safe for concurrent use. Missing blocks and transactions give errors whose text ends in
// "not found".
class LedgerReader {
 public:
  virtual ~LedgerReader() = default;
  // The current ledger meta record; null when the ledger has none yet.
  virtual std::shared_ptr<const qldgpb::LedgerMeta> GetMeta() const = 0;
  virtual std::shared_ptr<const ledger::GenesisBlock> GetGenesisBlock() const = 0;
  virtual bool IsTxInTrunk(std::string_view txid) = 0;
  virtual Result<bool> HasTransaction(std::string_view txid) = 0;
  virtual Result<TxPtr> QueryTransaction(std::string_view txid) = 0;
  // The block with its transactions.
  virtual Result<BlockPtr> QueryBlock(std::string_view blockid) = 0;
  // The block without its transactions, through the ledger's header cache.
  virtual Result<BlockPtr> QueryBlockHeader(std::string_view blockid) = 0;

  // The blocks with their transactions from `cur` down to the block after the common
  // ancestor of `cur` and `dest` (undo, `cur` first), and from `dest` down to the same point
  // (todo, `dest` first). Both are empty when the two are equal.
  struct UndoTodo {
    std::vector<BlockPtr> undo;
    std::vector<BlockPtr> todo;
  };
  virtual Result<UndoTodo> FindUndoAndTodoBlocks(std::string_view cur, std::string_view dest) = 0;
};

// The trunk height, 0 when the ledger has no meta record.
inline int64_t TrunkHeight(const LedgerReader& l) {
  auto meta = l.GetMeta();
  return meta ? meta->trunk_height() : 0;
}

}  // namespace qchain::state
