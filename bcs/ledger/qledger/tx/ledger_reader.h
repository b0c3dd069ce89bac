// What the pool and the unconfirmed-transaction store read of the chain's ledger.
#pragma once

#include <memory>
#include <string_view>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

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

// Reads through a chain's ledger (any type with these two queries, such as
// ledger::Ledger), which must outlive the reader.
template <typename L>
class LedgerReaderOf final : public LedgerReader {
 public:
  explicit LedgerReaderOf(L* ledger) : ledger_(ledger) {}
  Result<std::shared_ptr<const ::qldgpb::Transaction>> QueryTransaction(
      std::string_view txid) override {
    return ledger_->QueryTransaction(txid);
  }
  bool IsTxInTrunk(std::string_view txid) override { return ledger_->IsTxInTrunk(txid); }

 private:
  L* ledger_;
};

template <typename L>
std::unique_ptr<LedgerReader> NewLedgerReader(L* ledger) {
  return std::make_unique<LedgerReaderOf<L>>(ledger);
}

}  // namespace qchain::tx
