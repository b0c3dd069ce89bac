// The scoped holds of the state's read/write lock that may end before their scope does.
#pragma once

#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "lib/utils/mutex.h"

namespace qchain::state {

// Holds `mu` exclusively until Unlock or the end of its scope; until the end of its scope no
// miss fills `utxo`'s balance cache, since the holder's balance changes are stored or dropped
// only within it (UtxoVM::BulkBalances).
class QC_SCOPED_CAPABILITY StateWriteLock {
 public:
  StateWriteLock(utils::SharedMutex* mu, UtxoVM* utxo) QC_ACQUIRE(mu) : bulk_(utxo), mu_(mu) {
    mu_->Lock();
  }
  ~StateWriteLock() QC_RELEASE() {
    if (held_) mu_->Unlock();
  }
  StateWriteLock(const StateWriteLock&) = delete;
  StateWriteLock& operator=(const StateWriteLock&) = delete;

  void Unlock() QC_RELEASE() {
    mu_->Unlock();
    held_ = false;
  }

 private:
  UtxoVM::BulkBalances bulk_;
  utils::SharedMutex* const mu_;
  bool held_ = true;
};

}  // namespace qchain::state
