// What the pool and the unconfirmed-transaction store read of the chain's ledger.
#pragma once

#include <memory>
#include <string_view>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

namespace qchain::ledger {
class Ledger;
}

namespace qchain::tx {

class LedgerReader {
 public:
  virtual ~LedgerReader() = default;
  // The confirmed transaction with this raw id; an error when it is not stored.
  virtual Result<std::shared_ptr<const ::qldgpb::Transaction>> QueryTransaction(
      std::string_view txid) = 0;
  // True when the transaction is held by a block on the trunk; never fails.
  virtual bool IsTxInTrunk(std::string_view txid) = 0;
};

// Reads through a chain's ledger, which must outlive the reader.
std::unique_ptr<LedgerReader> NewLedgerReader(ledger::Ledger* ledger);

}  // namespace qchain::tx
