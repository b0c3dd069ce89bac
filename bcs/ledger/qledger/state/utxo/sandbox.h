// The UTXO side of one contract execution: transfers become inputs taken from the payer and
// outputs to the payee and, for the change, back to the payer.
#pragma once

#include <string>
#include <vector>

#include "bcs/ledger/qledger/state/utxo/utxo.h"

namespace qchain::state {

inline constexpr ErrorCode kErrTransferNotPositive{"should  be large than zero"};

struct UTXORWSet {
  std::vector<protos::TxInput> rset;
  std::vector<protos::TxOutput> wset;
};

// Belongs to one execution; no lock. Borrows the reader.
class UTXOSandbox {
 public:
  explicit UTXOSandbox(UtxoReader* reader) : utxo_reader_(reader) {}

  // Selects with locks (unconfirmed outputs allowed); a failure collects nothing.
  Status Transfer(const std::string& from, const std::string& to, const bigint::BigInt& amount);
  const UTXORWSet& GetUTXORWSets() const { return sets_; }

 private:
  UtxoReader* utxo_reader_;
  UTXORWSet sets_;
};

}  // namespace qchain::state
