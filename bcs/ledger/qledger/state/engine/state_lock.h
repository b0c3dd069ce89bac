// The scoped holds of the state's read/write lock that may end before their scope does.
#pragma once

#include "lib/utils/mutex.h"

namespace qchain::state {

// Holds `mu` exclusively until Unlock or the end of its scope.
class QC_SCOPED_CAPABILITY StateWriteLock {
 public:
  explicit StateWriteLock(utils::SharedMutex* mu) QC_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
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
  utils::SharedMutex* const mu_;
  bool held_ = true;
};

}  // namespace qchain::state
