// Helpers shared by the pool's tests and benchmark: compact transaction building, a
// ledger held in memory and a logger that records its lines.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/ledger_reader.h"
#include "bcs/ledger/qledger/tx/log.h"
#include "bcs/ledger/qledger/tx/node.h"
#include "lib/logs/testing.h"
#include "lib/utils/mutex.h"

namespace qchain::tx::testing {

struct In {
  std::string ref;
  int offset = 0;
};
// The ref and offset name the version that was read: the transaction that wrote it and the
// position in that transaction's write set.
struct Read {
  std::string bucket, key, ref;
  int offset = 0;
};
// The default value is non-empty, so Write{"b", "k"} turns a read of the same key into an
// overwrite; a test that wants the key to stay read-only passes an empty value.
struct Write {
  std::string bucket, key, value = "v";
};

// A transaction with the given id, spent outputs, number of outputs, read set and write set.
inline TxPtr MakeTx(const std::string& id, const std::vector<In>& ins, int outputs,
                    const std::vector<Read>& reads = {}, const std::vector<Write>& writes = {},
                    int64_t received_ns = 0) {
  auto tx = std::make_shared<Transaction>();
  tx->set_txid(id);
  for (const auto& in : ins) {
    auto* p = tx->add_tx_inputs();
    p->set_ref_txid(in.ref);
    p->set_ref_offset(in.offset);
    p->set_amount("\x01");
  }
  for (int i = 0; i < outputs; ++i) {
    auto* o = tx->add_tx_outputs();
    o->set_amount("\x01");
    o->set_to_addr("addr");
  }
  for (const auto& r : reads) {
    auto* p = tx->add_tx_inputs_ext();
    p->set_bucket(r.bucket);
    p->set_key(r.key);
    p->set_ref_txid(r.ref);
    p->set_ref_offset(r.offset);
  }
  for (const auto& w : writes) {
    auto* p = tx->add_tx_outputs_ext();
    p->set_bucket(w.bucket);
    p->set_key(w.key);
    p->set_value(w.value);
  }
  // Left at 0, the wait computed in tx.cc equals the whole clock reading, so a test of delays has
  // to choose this time and the clock together.
  tx->set_received_timestamp(received_ns);
  return tx;
}

// Confirmed transactions held in memory.
class FakeLedger : public LedgerReader {
 public:
  void Add(TxPtr tx) {
    utils::MutexLock l(&mu_);
    // std::move is only a cast here: the pointer is emptied inside the assignment, after txid()
    // has supplied the key. Adding an id again replaces its transaction.
    txs_[tx->txid()] = std::move(tx);
  }
  // Separate from Add, so a test can have a transaction that is found by a query yet is not in the
  // trunk.
  void SetInTrunk(const std::string& id) {
    utils::MutexLock l(&mu_);
    trunk_[id] = true;
  }
  Result<TxPtr> QueryTransaction(std::string_view txid) override {
    utils::MutexLock l(&mu_);
    // Counted before the lookup, so misses count as well as hits; IsTxInTrunk leaves the counter
    // alone.
    ++queries_;
    auto it = txs_.find(std::string(txid));
    if (it == txs_.end()) return kErrTxNotFound;
    return it->second;
  }
  bool IsTxInTrunk(std::string_view txid) override {
    utils::MutexLock l(&mu_);
    return trunk_.contains(std::string(txid));
  }
  int queries() const {
    utils::MutexLock l(&mu_);
    return queries_;
  }

 private:
  mutable utils::Mutex mu_;
  std::map<std::string, TxPtr> txs_ GUARDED_BY(mu_);
  std::map<std::string, bool> trunk_ GUARDED_BY(mu_);
  int queries_ GUARDED_BY(mu_) = 0;
};

using logs::testing::RecordingLogger;

}  // namespace qchain::tx::testing
