// Arbitrary transactions and operations on one pool: ids, offsets, keys and values drawn
// from small sets, so the input reaches cycles, self-references, duplicate reads, root ids
// and huge offsets. Whatever the graph, no operation may touch freed memory or recurse;
// the consistency check walks every link, so a dangling one is found by the sanitizer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace {

using qchain::tx::Mempool;
using qchain::tx::RangedSet;
using qchain::tx::Transaction;
using qchain::tx::TxidSet;
using qchain::tx::TxPtr;

const char* const kIds[] = {"", "stoneNodeID", "L", "a", "b", "c", "d", "e", "f", "g"};
// Only the first two serve as buckets. Bucket "" with key "kq" and bucket "k" with key "q" are
// different pairs that join to the same text.
const char* const kKeys[] = {"", "k", "q", "kq"};

std::string PickId(FuzzedDataProvider& in) {
  return kIds[in.ConsumeIntegralInRange<size_t>(0, std::size(kIds) - 1)];
}
// Six draws in eight give 0 to 3. MakeTx adds at most three outputs, so 3 points past the end of
// any transaction it builds; the other draws give -1 or any 32-bit value.
int PickOffset(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 6:
      return -1;
    case 7:
      return in.ConsumeIntegral<int32_t>();
    default:
      return in.ConsumeIntegralInRange<int>(0, 3);
  }
}

// The id is drawn, not computed from the content, so two different transactions may share an id
// and a transaction may name itself as an input.
TxPtr MakeTx(FuzzedDataProvider& in) {
  auto tx = std::make_shared<Transaction>();
  tx->set_txid(PickId(in));
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    auto* p = tx->add_tx_inputs();
    p->set_ref_txid(PickId(in));
    p->set_ref_offset(PickOffset(in));
  }
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) tx->add_tx_outputs();
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    auto* p = tx->add_tx_inputs_ext();
    p->set_bucket(kKeys[in.ConsumeIntegralInRange<size_t>(0, 1)]);
    p->set_key(kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)]);
    p->set_ref_txid(PickId(in));
    p->set_ref_offset(PickOffset(in));
  }
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    auto* p = tx->add_tx_outputs_ext();
    p->set_bucket(kKeys[in.ConsumeIntegralInRange<size_t>(0, 1)]);
    p->set_key(kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)]);
    p->set_value(in.ConsumeBool() ? "v" : "");
  }
  return tx;
}

// POOL_FUZZ_TRACE=1 prints each operation, to read a reproducer.
void Trace(const char* op, const TxPtr& tx) {
  // Read once, at the first call; changing the variable later in the process has no effect here.
  static const bool on = std::getenv("POOL_FUZZ_TRACE") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "%s %s in:", op, tx->txid().c_str());
  for (const auto& i : tx->tx_inputs())
    std::fprintf(stderr, " %s:%d", i.ref_txid().c_str(), i.ref_offset());
  std::fprintf(stderr, " outs:%d reads:", tx->tx_outputs_size());
  for (const auto& i : tx->tx_inputs_ext())
    std::fprintf(stderr, " %s%s@%s:%d", i.bucket().c_str(), i.key().c_str(), i.ref_txid().c_str(),
                 i.ref_offset());
  std::fprintf(stderr, " writes:");
  for (const auto& o : tx->tx_outputs_ext())
    std::fprintf(stderr, " %s%s=%s", o.bucket().c_str(), o.key().c_str(), o.value().c_str());
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  qchain::tx::testing::FakeLedger ledger;
  ledger.Add(qchain::tx::testing::MakeTx("L", {}, 2, {}, {{"", "k"}, {"", "q"}}));
  // Declared after ledger, whose address it takes, so ledger outlives the pool.
  auto pool = std::make_unique<Mempool>(&ledger, in.ConsumeIntegralInRange<int64_t>(0, 8));
  // Lives outside the loop, so whatever one conflict search leaves in it is seen by the next
  // search of the same input.
  RangedSet ranged;
  while (in.remaining_bytes() > 0) {
    // Three of the nine values put a transaction, so the other operations tend to meet a pool with
    // something in it. Each draw consumes input, which is what ends the loop.
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0:
      case 1:
      case 2: {
        auto tx = MakeTx(in);
        Trace("put", tx);
        (void)pool->PutTx(tx);
      } break;
      case 3: {
        auto tx = MakeTx(in);
        Trace("confirm", tx);
        (void)pool->ConfirmTx(tx);
      } break;
      case 4: {
        std::string id = PickId(in);
        if (std::getenv("POOL_FUZZ_TRACE")) std::fprintf(stderr, "confirmid %s\n", id.c_str());
        pool->ConfirmTxID(id);
      } break;
      case 5: {
        // Declarators are initialised left to right, so a is drawn before b and a reproducer
        // rebuilds the same pair. As two function arguments their order would be unspecified.
        auto a = MakeTx(in), b = MakeTx(in);
        Trace("batch", a);
        Trace("batch", b);
        pool->BatchConfirmTx({a, b});
      } break;
      case 6: {
        std::string id = PickId(in);
        if (std::getenv("POOL_FUZZ_TRACE")) std::fprintf(stderr, "delete %s\n", id.c_str());
        pool->DeleteTxAndChildren(id);
      } break;
      case 7: {
        // n is incremented before the test, so a stop of 3 makes the third call return false,
        // while 0 never matches and the callback always asks to go on.
        const size_t stop = in.ConsumeIntegralInRange<size_t>(0, 8);
        size_t n = 0;
        pool->Range([&](const TxPtr&) { return ++n != stop; });
        break;
      }
      default: {
        TxidSet block = {PickId(in)};
        (void)pool->FindConflictByTx(*MakeTx(in), block, &ranged);
      }
    }
    (void)pool->CheckGraph();
    (void)pool->HasTx(PickId(in));
    (void)pool->GetTx(PickId(in));
  }
  // Destroys whatever graph is left, cycles included, while ledger is still alive.
  pool.reset();
  return 0;
}
