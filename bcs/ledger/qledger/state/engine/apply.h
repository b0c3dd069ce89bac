// Applying the transactions of a block into its batch, with the result of applying them one
// after another in block order: the transfers of independent conflict groups (transactions
// that spend, make or name none of each other's outputs) are applied on many threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "lib/storage/storage.h"
#include "lib/utils/status.h"
#include "lib/workpool/workpool.h"

namespace qchain::state {

class TrackedBatch;

// An output a block spends, as its output key names it (owner, making transaction, position):
// two inputs name one output exactly when their keys are equal. Views into the block.
struct SpentOutput {
  std::string_view addr;
  std::string_view txid;
  int64_t offset;
  bool operator==(const SpentOutput&) const = default;
  struct Hash {
    size_t operator()(const SpentOutput& o) const {
      const size_t h = std::hash<std::string_view>()(o.txid);
      return h ^ (std::hash<std::string_view>()(o.addr) * 31 + static_cast<size_t>(o.offset));
    }
  };
};

// Applies each transaction of `block` (DoTxInternal where `apply_tx(i)` holds, then its fee)
// into `batch`, stopping at the first failure in block order as the plain loop does. The
// caller holds the state's write lock while the apply lives (`held`); the workers act for it.
// Outputs, balances, caches and the batch's operations on each key end as the loop leaves
// them; the operations on different keys may come in another order.
class BlockApply {
 public:
  struct Failure {
    int index = -1;    // position in the block
    bool fee = false;  // the fee payment failed, not the transaction
    Status status;
  };

  // `may_split` false: the plain loop on the caller (the reference the parallel parts match).
  BlockApply(State& s, const State::WriteHeld& held, const qldgpb::InternalBlock& block,
             storage::kvdb::Batch* batch, std::function<bool(int)> apply_tx,
             bool may_split = true);
  ~BlockApply();
  BlockApply(const BlockApply&) = delete;
  BlockApply& operator=(const BlockApply&) = delete;

  // Whether the block is applied in parallel parts: every transaction is a transfer (no
  // read/write set), at most one coinbase, enough transactions, a tracked batch.
  bool parallel() const { return parallel_; }
  // Queues the parts on the shared workers (parallel only): work queued after them waits.
  void Start();
  // Runs what no worker has taken on the caller and waits for the rest; the parts' operations
  // then join the batch, part by part. The first failure in block order, if any.
  std::optional<Failure> Finish();

 private:
  struct Part;
  // On the caller or a worker applying for it.
  std::optional<Failure> Apply(int i, storage::kvdb::Batch* batch);
  void ApplyPart(Part& part);
  void Plan(bool may_split);
  void WaitParts();

  State& s_;
  const State::WriteHeld held_;
  const qldgpb::InternalBlock& block_;
  storage::kvdb::Batch* const batch_;
  const std::function<bool(int)> apply_tx_;
  bool parallel_ = false;
  std::vector<Part> parts_;
  std::atomic<int> earliest_failure_;  // no part applies past a known failure
  std::shared_ptr<workpool::ParallelJob> job_;
};

}  // namespace qchain::state
