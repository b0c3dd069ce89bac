/*
 * Tests the chain parameters against a test database and a fake ledger. The fixture parses a
 * genesis JSON, hands it to the ledger and then opens Meta, which reads it while loading. The
 * cases cover genesis fallbacks and refusals, the visibility of updates before and after a commit,
 * reloading from disk, the moves of the irreversible height and a record that cannot be decoded.
 */
#include "bcs/ledger/qledger/state/meta/meta.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/context/test_db.h"

namespace qchain::state {
namespace {

// GoogleTest builds a new fixture for each test, so records written by one test are not seen by
// the next. Meta borrows both members, and the tests hold it in local variables that end before
// the fixture does.
class MetaTest : public ::testing::Test {
 protected:
  // The genesis block must be set before NewMeta, which reads it at once. EXPECT is used because
  // ASSERT cannot be used in a function that returns a value.
  Result<std::unique_ptr<Meta>> Open(const std::string& genesis) {
    auto g = ledger::GenesisBlock::New(genesis);
    EXPECT_TRUE(g.ok()) << g.status().ToString();
    ledger_.SetGenesis(*g);
    return Meta::NewMeta(&ledger_, tdb_.db());
  }
  testing::TestDB tdb_;
  FakeLedger ledger_;
};

TEST_F(MetaTest, GenesisFallbacks) {
  // The genesis size counts units of 1048576 bytes: "128" gives 128 * 1048576 = 134217728. A null
  // `err` means that the load must succeed.
  struct Case {
    const char* genesis;
    int64_t max_block, max_tx;
    std::vector<int64_t> gas;  // cpu, mem, disk, qfee
    const ErrorCode* err;
  } cases[] = {
      {R"({"maxblocksize":"128"})", 134217728, 107374182, {1000, 1000000, 1, 1}, nullptr},
      {R"({"maxblocksize":"128","nofee":true,"gas_price":{"cpu_rate":5}})",
       134217728,
       107374182,
       {0, 0, 0, 0},
       nullptr},
      {R"({"maxblocksize":"1","gas_price":{"cpu_rate":5,"qfee_rate":2}})",
       1048576,
       838860,
       {5, 0, 0, 2},
       nullptr},
      {R"({"maxblocksize":"0"})", 0, 0, {}, &kErrProposalParamsIsNotPositiveNumber},
      {R"({"maxblocksize":"1","gas_price":{"cpu_rate":-1}})",
       0,
       0,
       {},
       &kErrProposalParamsIsNegativeNumber},
      {R"({"maxblocksize":"1","new_account_resource_amount":-3})",
       0,
       0,
       {},
       &kErrProposalParamsIsNegativeNumber},
      {R"({"maxblocksize":"1","irreversibleslidewindow":"-2"})",
       0,
       0,
       {},
       &kErrProposalParamsIsNegativeNumber},
  };
  for (const auto& c : cases) {
    auto m = Open(c.genesis);
    // A refused genesis leaves no Meta to query, so the case ends here.
    if (c.err) {
      EXPECT_TRUE(m.status().Is(*c.err)) << c.genesis << ": " << m.status().ToString();
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.genesis << ": " << m.status().ToString();
    EXPECT_EQ((*m)->GetMaxBlockSize(), c.max_block) << c.genesis;
    EXPECT_EQ((*m)->MaxTxSizePerBlock(), c.max_tx) << c.genesis;
    auto g = (*m)->GetGasPrice();
    EXPECT_EQ((std::vector<int64_t>{g.cpu_rate(), g.mem_rate(), g.disk_rate(), g.qfee_rate()}),
              c.gas)
        << c.genesis;
  }
}

TEST_F(MetaTest, UpdatesShowAfterCommitAndReloadFromDisk) {
  const char* genesis =
      R"({"maxblocksize":"128","irreversibleslidewindow":"3","new_account_resource_amount":9,
          "forbidden_contract":{"module_name":"wasm","contract_name":"forbidden"}})";
  auto m = Open(genesis);
  ASSERT_TRUE(m.ok()) << m.status().ToString();
  EXPECT_EQ((*m)->GetForbiddenContract().contract_name(), "forbidden");
  EXPECT_EQ((*m)->GetNewAccountResourceAmount(), 9);
  // The accepted and the refused updates share this batch, so the values checked after the commit
  // also show that the refusals did not disturb the accepted ones.
  auto batch = tdb_.db()->NewBatch();
  ASSERT_TRUE((*m)->UpdateMaxBlockSize(1000, batch.get()).ok());
  ASSERT_TRUE((*m)->UpdateNewAccountResourceAmount(0, batch.get()).ok());
  protos::GasPrice gp;
  gp.set_cpu_rate(7);
  ASSERT_TRUE((*m)->UpdateGasPrice(&gp, batch.get()).ok());
  // Refused values leave everything as it was.
  EXPECT_TRUE((*m)->UpdateMaxBlockSize(0, batch.get()).Is(kErrProposalParamsIsNotPositiveNumber));
  EXPECT_TRUE(
      (*m)->UpdateIrreversibleSlideWindow(-1, batch.get()).Is(kErrProposalParamsIsNegativeNumber));
  EXPECT_TRUE((*m)->UpdateReservedContracts(nullptr, batch.get()).Is(kErrInvalidReservedContracts));
  EXPECT_TRUE((*m)->UpdateForbiddenContract(nullptr, batch.get()).Is(kErrInvalidForbiddenContract));
  EXPECT_EQ((*m)->GetMaxBlockSize(), 134217728);  // not before the commit
  // Written before CommitPending(), so that the getters do not run ahead of the disk.
  ASSERT_TRUE(batch->Write().ok());
  (*m)->CommitPending();
  EXPECT_EQ((*m)->GetMaxBlockSize(), 1000);
  EXPECT_EQ((*m)->GetGasPrice().cpu_rate(), 7);
  // A zero amount is stored as an empty value and loads as 0.
  auto raw = tdb_.db()->Get("MNewAccountResourceAmount");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "");
  // A second Meta on the same database has to prefer the stored records: 1000 over the 134217728
  // of genesis, and 0 over 9.
  auto again = Meta::NewMeta(&ledger_, tdb_.db());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->GetMaxBlockSize(), 1000);
  EXPECT_EQ((*again)->GetNewAccountResourceAmount(), 0);
  EXPECT_EQ((*again)->GetGasPrice().mem_rate(), 0);      // stored, so no default fill
  EXPECT_EQ((*again)->GetIrreversibleSlideWindow(), 3);  // never written: genesis
}

// All cases run on one Meta. They do not depend on each other's heights, because `cur` is passed
// in and not read from the committed record.
TEST_F(MetaTest, IrreversibleHeightMoves) {
  auto m = Open(R"({"maxblocksize":"1"})");
  ASSERT_TRUE(m.ok());
  struct Case {
    bool prune;
    int64_t h, cur, w;
    int64_t want;  // pending height after the call, -1 for unchanged
    const ErrorCode* err;
  } cases[] = {
      {false, 10, 5, 3, 7, nullptr},   // moves forward to h - w
      {false, 8, 5, 3, -1, nullptr},   // 5 is not below 8 - 3: unchanged
      {false, 10, 5, 0, -1, nullptr},  // no window: nothing becomes irreversible
      {false, 10, -1, 3, -1, &kErrCurIrreversibleNegative},
      {false, 10, 5, -1, -1, &kErrProposalParamsIsNegativeNumber},
      {true, 2, 5, 3, 0, nullptr},  // undoing block 2: below 1 becomes 0
      {true, 9, 8, 3, 6, nullptr},  // pruning moves backward too
  };
  for (const auto& c : cases) {
    // A new batch for each case makes ValueSize() below count only what this call has put.
    auto batch = tdb_.db()->NewBatch();
    Status st = c.prune
                    ? (*m)->UpdateNextIrreversibleBlockHeightForPrune(c.h, c.cur, c.w, batch.get())
                    : (*m)->UpdateNextIrreversibleBlockHeight(c.h, c.cur, c.w, batch.get());
    if (c.err) {
      EXPECT_TRUE(st.Is(*c.err)) << c.h << "/" << c.cur << "/" << c.w;
    } else {
      EXPECT_TRUE(st.ok()) << st.ToString();
    }
    // The failing cases also have -1 here, so a refused call must leave the batch empty too.
    if (c.want < 0) {
      EXPECT_EQ(batch->ValueSize(), 0) << c.h << "/" << c.cur << "/" << c.w;
    } else {
      ASSERT_TRUE(batch->Write().ok());
      (*m)->CommitPending();
      EXPECT_EQ((*m)->GetIrreversibleBlockHeight(), c.want) << c.h << "/" << c.cur << "/" << c.w;
    }
  }
}

// Both bytes have the varint continuation bit set, so the protobuf tag never ends and parsing
// fails. The genesis size is valid, which shows that a damaged record is reported and not replaced
// by the fallback.
TEST_F(MetaTest, UndecodableRecordFailsTheLoad) {
  ASSERT_TRUE(tdb_.db()->Put("MMaxBlockSize", "\xff\xff").ok());
  auto m = Open(R"({"maxblocksize":"1"})");
  EXPECT_TRUE(m.status().Is(kErrMetaDecode)) << m.status().ToString();
}

}  // namespace
}  // namespace qchain::state
