/*
 * Adapts the concrete ledger to the LedgerReader interface; both queries go straight to the ledger
 * and its results are returned as they are.
 */
#include "bcs/ledger/qledger/tx/ledger_reader.h"

#include "bcs/ledger/qledger/ledger/ledger.h"

namespace qchain::tx {
namespace {

class LedgerReaderImpl final : public LedgerReader {
 public:
  explicit LedgerReaderImpl(ledger::Ledger* l) : ledger_(l) {}
  Result<std::shared_ptr<const ::qldgpb::Transaction>> QueryTransaction(
      std::string_view txid) override {
    return ledger_->QueryTransaction(txid);
  }
  bool IsTxInTrunk(std::string_view txid) override { return ledger_->IsTxInTrunk(txid); }

 private:
  ledger::Ledger* ledger_;
};

}  // namespace

// The reader keeps the raw pointer without owning it, so the ledger must outlive the returned
// object.
std::unique_ptr<LedgerReader> NewLedgerReader(ledger::Ledger* ledger) {
  return std::make_unique<LedgerReaderImpl>(ledger);
}

}  // namespace qchain::tx
