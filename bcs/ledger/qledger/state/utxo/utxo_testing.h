// A UTXO store over a real state database, a fake ledger and a manual clock, for tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/context/test_db.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"

namespace qchain::state::testing {

// Each Reopen builds a new Meta and UtxoVM over the same tdb_, ledger_ and clock_, so outputs
// already written stay in the database while the store's objects start afresh. Members are
// destroyed in reverse order of declaration, so vm_ goes before the meta_, ledger_ and tdb_ it was
// given pointers to.
class UtxoFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen(int64_t cache_size = 100, int64_t lock_seconds = 60,
              const std::string& genesis = R"({"maxblocksize":"1"})") {
    // The store was made with a raw pointer to Meta, so it must go before meta_ does.
    vm_.reset();
    meta_.reset();
    ledger_.SetGenesis(*ledger::GenesisBlock::New(genesis));
    auto m = Meta::NewMeta(&ledger_, tdb_.db());
    // ASSERT_TRUE returns from Reopen only, not from its caller: after a failure here a test body
    // runs on with meta_ and vm_ null.
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    meta_ = std::move(m).value();
    UtxoOptions o;
    o.cache_size = cache_size;
    o.tmp_lock_seconds = lock_seconds;
    o.clock = clock_;
    o.logger = logger_;
    auto vm = UtxoVM::MakeUtxo(&ledger_, meta_.get(), tdb_.db(), o);
    ASSERT_TRUE(vm.ok()) << vm.status().ToString();
    vm_ = std::move(vm).value();
  }

  // Stores an unspent output the way posting does: the entry, then (after the write) the
  // cache and the balance.
  std::string AddOutput(const std::string& addr, const std::string& txid, int index, int64_t amount,
                        int64_t frozen = 0, bool cache = true) {
    UtxoItem item{bigint::BigInt(amount), frozen};
    std::string key = MakeUtxoKeyText(addr, txid, index);
    auto batch = tdb_.db()->NewBatch();
    // EXPECT rather than ASSERT, since a function that returns a value cannot use gtest's fatal
    // checks.
    EXPECT_TRUE(batch->Put(key, item.Dumps()).ok());
    EXPECT_TRUE(batch->Write().ok());
    // With cache false the output is in the database and the balance but is not put in the cache,
    // which lets a test start from an uncached entry.
    if (cache) vm_->Cache()->Insert(addr, key, item);
    vm_->AddBalance(addr, item.amount);
    return key;
  }

  // An input spending the stored output of `addr`.
  static protos::TxInput In(const std::string& addr, const std::string& txid, int index,
                            int64_t amount, int64_t frozen = 0) {
    protos::TxInput in;
    in.set_ref_txid(txid);
    in.set_ref_offset(index);
    in.set_from_addr(addr);
    in.set_amount(bigint::BigInt(amount).ToBytes());
    in.set_frozen_height(frozen);
    return in;
  }
  static protos::TxOutput Out(const std::string& addr, int64_t amount) {
    protos::TxOutput out;
    out.set_to_addr(addr);
    out.set_amount(bigint::BigInt(amount).ToBytes());
    return out;
  }

  void Advance(int64_t seconds) { clock_->Advance(std::chrono::seconds(seconds)); }

  TestDB tdb_;
  FakeLedger ledger_;
  std::shared_ptr<logvane::ManualClock> clock_ =
      std::make_shared<logvane::ManualClock>(logvane::TimePoint(std::chrono::seconds(1700000000)));
  std::shared_ptr<logs::Logger> logger_;  // set before Reopen
  std::unique_ptr<Meta> meta_;
  std::unique_ptr<UtxoVM> vm_;
};

}  // namespace qchain::state::testing
