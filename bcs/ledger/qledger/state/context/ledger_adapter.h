// The chain's ledger seen through LedgerReader.
#pragma once

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/ledger_reader.h"

namespace qchain::state {

// Borrows the ledger, which must outlive the adapter.
class LedgerAdapter final : public LedgerReader {
 public:
  // `l` must not be null: it is not checked here, and every method calls through it.
  explicit LedgerAdapter(ledger::Ledger* l) : l_(l) {}
  std::shared_ptr<const qldgpb::LedgerMeta> GetMeta() const override { return l_->GetMeta(); }
  std::shared_ptr<const ledger::GenesisBlock> GetGenesisBlock() const override {
    return l_->GetGenesisBlock();
  }
  bool IsTxInTrunk(std::string_view txid) override { return l_->IsTxInTrunk(txid); }
  Result<bool> HasTransaction(std::string_view txid) override { return l_->HasTransaction(txid); }
  Result<TxPtr> QueryTransaction(std::string_view txid) override {
    return l_->QueryTransaction(txid);
  }
  Result<BlockPtr> QueryBlock(std::string_view blockid) override { return l_->QueryBlock(blockid); }
  Result<BlockPtr> QueryBlockHeader(std::string_view blockid) override {
    return l_->QueryBlockHeader(blockid);
  }
  Result<UndoTodo> FindUndoAndTodoBlocks(std::string_view cur, std::string_view dest) override {
    // An error from the ledger is returned as it is. On success the two lists are moved, not
    // copied, into LedgerReader's own struct. They are matched by position, so undo has to stay
    // first.
    QC_ASSIGN_OR_RETURN(auto r, l_->FindUndoAndTodoBlocks(cur, dest));
    return UndoTodo{std::move(r.undo), std::move(r.todo)};
  }

 private:
  // The pointer is fixed but the ledger behind it is not const, so const and non-const methods can
  // both forward to it.
  ledger::Ledger* const l_;
};

}  // namespace qchain::state
