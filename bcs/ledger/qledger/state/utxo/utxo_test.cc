/*
 * Tests the UTXO state held by the fixture against a real key-value store: the issued total, the
 * input and output check, the per-batch cache, balances, record and account queries, and sandbox
 * transfers. Tests seed outputs or raw rows, call the state and compare results or error codes.
 * The batch tests depend on call order: CleanBatchCache ties the cache to a batch before anything
 * is inserted, and parts are merged afterwards. The total likewise has to be written with its
 * batch first and committed second.
 */
#include "bcs/ledger/qledger/state/utxo/utxo.h"

#include <gtest/gtest.h>

#include <map>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/utxo/sandbox.h"
#include "bcs/ledger/qledger/state/utxo/utxo_testing.h"

namespace qchain::state {
namespace {

using UtxoTest = testing::UtxoFixture;

// Follows the total through an increase, a restart, an undo and a dropped batch. The last argument
// of UpdateUtxoTotal selects adding (true) or subtracting (false).
TEST_F(UtxoTest, TotalIssuedAmount) {
  EXPECT_TRUE(vm_->GetTotal().IsZero());
  auto batch = tdb_.db()->NewBatch();
  vm_->UpdateUtxoTotal(50, batch.get(), true);
  ASSERT_TRUE(batch->Write().ok());
  // The total is stored as raw bytes and not as decimal text: 50 is the single byte 0x32.
  EXPECT_EQ(*tdb_.db()->Get("Mqtotal"), "\x32");
  Reopen();  // read back at creation
  EXPECT_EQ(vm_->GetTotal().ToDecimal(), "50");
  auto undo = tdb_.db()->NewBatch();
  // Two changes staged in one batch must add up: 50 - 20 - 30 = 0. If the second replaced the
  // first, 20 would be left.
  vm_->UpdateUtxoTotal(20, undo.get(), false);
  vm_->UpdateUtxoTotal(30, undo.get(), false);
  EXPECT_EQ(vm_->GetTotal().ToDecimal(), "50") << "staged until the batch is written";
  ASSERT_TRUE(undo->Write().ok());
  // Writing the batch changes only the store; this call moves the staged total into what GetTotal
  // returns.
  vm_->CommitTotal(undo.get());
  EXPECT_EQ(*tdb_.db()->Get("Mqtotal"), "");  // zero is the empty value
  EXPECT_TRUE(vm_->GetTotal().IsZero());

  // A dropped batch leaves nothing once the stored value is read again.
  auto dropped = tdb_.db()->NewBatch();
  // This batch is never written, so the store still holds the empty value and the reload must come
  // back to zero.
  vm_->UpdateUtxoTotal(7, dropped.get(), true);
  ASSERT_TRUE(vm_->ReloadTotal().ok());
  EXPECT_TRUE(vm_->GetTotal().IsZero());
  // Committing the old batch after the reload must not bring the 7 back.
  vm_->CommitTotal(dropped.get());
  EXPECT_TRUE(vm_->GetTotal().IsZero()) << "a reload forgets the staged batch";
}

// Keeps the key/value pairs of every warning.
class WarnLogger : public logs::Logger {
 public:
  // One map per logged line, from field name to its printed value.
  std::vector<std::map<std::string, std::string>> warnings;
  std::string GetLogId() const override { return "test"; }
  void SetCommField(std::string, logs::Value) override {}
  void SetInfoField(std::string, logs::Value) override {}
  // Write does not look at the level, so this is what limits the record to warnings.
  bool Enabled(logs::Lvl l) const override { return l == logs::Lvl::kWarn; }
  void Write(logs::Lvl, const logs::Msg&, logvane::ValueList kv) override {
    std::map<std::string, std::string> line;
    // Names and values alternate in the list; the bound i + 1 skips a last name that has no value.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) line[kv[i].Verbose()] = kv[i + 1].Verbose();
    warnings.push_back(std::move(line));
  }
};

// Both refusals must log the huge amount as hexadecimal text in the named field, and each must
// give exactly one warning.
TEST_F(UtxoTest, RefusedLargeAmountsAreLoggedAsTheirBytes) {
  // Decimal text of a 400 KiB amount costs seconds; its bytes in hexadecimal cost a copy.
  auto log = std::make_shared<WarnLogger>();
  // The logger is set before Reopen so that the state created there uses it.
  logger_ = log;
  Reopen();
  AddOutput("alice", "\x01", 0, 100);
  // These 409600 bytes become 819200 hexadecimal characters in the log.
  const std::string huge(400 * 1024, '\x7f');
  struct Case {
    const char* what;
    bool huge_input;  // else a huge output
    const char* key;  // the logged field that carries the huge amount
    const ErrorCode* want;
  } cases[] = {
      {"input amount misstated", true, "txInputAmount", &kErrUnexpected},
      {"outputs above the inputs", false, "outputSum", &kErrInputOutputNotEqual},
  };
  for (const auto& c : cases) {
    // Clearing per case keeps the count and the index 0 below tied to this case's own warning.
    log->warnings.clear();
    qldgpb::Transaction t;
    t.set_txid("\x99");
    *t.add_tx_inputs() = testing::UtxoFixture::In("alice", "\x01", 0, 100);
    // The input is built with the stored amount of 100 and then overwritten, so the amount is the
    // only thing misstated.
    if (c.huge_input) t.mutable_tx_inputs(0)->set_amount(huge);
    auto* out = t.add_tx_outputs();
    out->set_to_addr("bob");
    // With a huge input the output stays at 100; otherwise the input is correct and the output
    // alone breaks the balance.
    out->set_amount(c.huge_input ? bigint::BigInt(100).ToBytes() : huge);
    EXPECT_TRUE(vm_->CheckInputEqualOutput(t, nullptr).Is(*c.want)) << c.what;
    ASSERT_EQ(log->warnings.size(), 1u) << c.what;
    // Indexing the map by a field that was not logged yields an empty string, so a missing field
    // fails the comparison.
    EXPECT_EQ(log->warnings[0][c.key], def::Hex(huge)) << c.what;
  }
}

// Runs a table of transactions through the check, each wrong in one respect or valid at a
// boundary.
TEST_F(UtxoTest, CheckInputEqualOutput) {
  // With the trunk at 10, a frozen height of 10 is spendable because 10 > 10 is false, while 11 is
  // still frozen.
  ledger_.SetTrunkHeight(10);
  AddOutput("alice", "\x01", 0, 100);
  // These three are added with the cache off, so the check has to find them in the store.
  AddOutput("alice", "\x01", 1, 30, /*frozen=*/10, /*cache=*/false);  // at the trunk height
  AddOutput("alice", "\x01", 2, 5, 11, false);                        // above it
  AddOutput("alice", "\x01", 3, 5, -1, false);                        // for good
  using T = testing::UtxoFixture;
  auto tx = [](std::vector<protos::TxInput> ins, std::vector<protos::TxOutput> outs,
               bool coinbase = false) {
    qldgpb::Transaction t;
    t.set_txid("\x99");
    for (auto& i : ins) *t.add_tx_inputs() = i;
    for (auto& o : outs) *t.add_tx_outputs() = o;
    t.set_coinbase(coinbase);
    return t;
  };
  protos::TxInput padded = T::In("alice", "\x01", 0, 100);
  // Bytes 00 64 also have the value 100, but the check must refuse the padded form. The explicit
  // length 2 is needed because a plain literal would end at the zero byte.
  padded.set_amount(std::string("\x00\x64", 2));
  // The stored height is 10 and the input claims 0; the amount of 30 is right, so only the height
  // can cause the refusal.
  protos::TxInput misstated = T::In("alice", "\x01", 1, 30, /*frozen=*/0);
  // The balance cases turn on exact sums: 60 + 40 matches 100, while a "$" output of 101 does not.
  // A coinbase may create value only when it has no inputs; with an input of 100 and an output of
  // 1 it is refused like any other transaction.
  struct Case {
    const char* name;
    qldgpb::Transaction tx;
    const ErrorCode* want;  // null: passes
  } cases[] = {
      {"balanced, change included",
       tx({T::In("alice", "\x01", 0, 100)}, {T::Out("bob", 60), T::Out("alice", 40)}), nullptr},
      {"fee output must be covered", tx({T::In("alice", "\x01", 0, 100)}, {T::Out("$", 101)}),
       &kErrInputOutputNotEqual},
      {"same output twice",
       tx({T::In("alice", "\x01", 0, 100), T::In("alice", "\x01", 0, 100)}, {}),
       &kErrUTXODuplicated},
      {"another owner's output", tx({T::In("bob", "\x01", 0, 100)}, {T::Out("bob", 100)}),
       &kErrUTXONotFound},
      {"amount with a leading zero byte", tx({padded}, {T::Out("bob", 100)}), &kErrUnexpected},
      {"frozen at the trunk height is spendable",
       tx({T::In("alice", "\x01", 1, 30, 10)}, {T::Out("bob", 30)}), nullptr},
      {"frozen above the trunk height", tx({T::In("alice", "\x01", 2, 5, 11)}, {T::Out("b", 5)}),
       &kErrUTXOFrozen},
      {"frozen for good", tx({T::In("alice", "\x01", 3, 5, -1)}, {T::Out("b", 5)}),
       &kErrUTXOFrozen},
      {"input misstating the frozen height", tx({misstated}, {T::Out("bob", 30)}), &kErrUnexpected},
      {"nothing in, nothing out", tx({}, {}), nullptr},
      {"output from nothing", tx({}, {T::Out("bob", 1)}), &kErrInputOutputNotEqual},
      {"coinbase from nothing", tx({}, {T::Out("bob", 1)}, true), nullptr},
      {"coinbase with inputs must balance",
       tx({T::In("alice", "\x01", 0, 100)}, {T::Out("bob", 1)}, true), &kErrInputOutputNotEqual},
  };
  for (const auto& c : cases) {
    Status st = vm_->CheckInputEqualOutput(c.tx, nullptr);
    if (c.want) {
      EXPECT_TRUE(st.Is(*c.want)) << c.name << ": " << st.ToString();
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.ToString();
    }
  }
}

// The output of 70 is put in the batch cache and nowhere else, so the check can succeed only by
// reading that cache.
TEST_F(UtxoTest, CheckSeesTheBatchCacheOnlyForItsOwnBatch) {
  auto batch = tdb_.db()->NewBatch();
  vm_->CleanBatchCache(batch.get());
  // Without a batch argument the output goes to the batch that CleanBatchCache named last.
  vm_->InsertBatchCache(MakeUtxoKeyText("alice", "\x07", 0), {70, 0});
  qldgpb::Transaction t;
  *t.add_tx_inputs() = In("alice", "\x07", 0, 70);
  *t.add_tx_outputs() = Out("bob", 70);
  EXPECT_TRUE(vm_->CheckInputEqualOutput(t, batch.get()).ok());
  auto other = tdb_.db()->NewBatch();
  // The cache still belongs to the first batch here, so a check for another batch must not see it.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(t, other.get()).Is(kErrUTXONotFound));
  vm_->CleanBatchCache(batch.get());  // the same batch keeps its outputs
  EXPECT_TRUE(vm_->CheckInputEqualOutput(t, batch.get()).ok());
  // Naming a different batch empties the cache, so the output is not handed over to the new owner.
  vm_->CleanBatchCache(other.get());
  EXPECT_TRUE(vm_->CheckInputEqualOutput(t, other.get()).Is(kErrUTXONotFound));
}

// The parts of one batch keep what they spend and make to themselves, over what the batch held
// when they began, until their caches are merged into the batch's.
TEST_F(UtxoTest, BatchPartsKeepTheirCachesApartUntilMerged) {
  AddOutput("alice", "\x01", 0, 30);  // stored
  const std::string stored = MakeUtxoKeyText("alice", "\x01", 0);
  const std::string made = MakeUtxoKeyText("carol", "\x09", 0);
  // Builds a balanced transaction that spends output 0 of `ref` in full, so a refusal points to
  // the lookup and not to the sums.
  auto spend = [](const char* owner, const char* ref, int64_t amount) {
    qldgpb::Transaction t;
    *t.add_tx_inputs() = In(owner, ref, 0, amount);
    *t.add_tx_outputs() = Out("bob", amount);
    return t;
  };
  // Each of the three spends depends on a different source: the store for alice, a part's own
  // cache for carol, and the whole batch's cache for dave.
  const qldgpb::Transaction spend_stored = spend("alice", "\x01", 30);
  const qldgpb::Transaction spend_made = spend("carol", "\x09", 9);
  const qldgpb::Transaction spend_restored = spend("dave", "\x05", 5);

  auto owned = vm_->NewBatch();
  // The cast relies on NewBatch of the state returning a TrackedBatch, which the parts need as
  // their parent.
  auto& whole = static_cast<TrackedBatch&>(*owned);
  vm_->CleanBatchCache(&whole);
  vm_->InsertBatchCache(MakeUtxoKeyText("dave", "\x05", 0), {5, 0});  // in the batch only
  // Declared before the parts that point to them, so the caches are destroyed after those parts.
  BatchCachePart first_cache, second_cache;
  TrackedBatch first(tdb_.db()->NewBatch(), whole, &first_cache);
  TrackedBatch second(tdb_.db()->NewBatch(), whole, &second_cache);
  vm_->CleanBatchCache(&first);  // a part is its batch: the cache stays

  // The output remains in the store, so the removal has to be recorded in the part's cache to hide
  // it from the check.
  vm_->RemoveBatchCache(stored, &first);
  vm_->InsertBatchCache(made, {9, 0}, &first);
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_stored, &first).Is(kErrUTXONotFound));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_made, &first).ok());
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_restored, &first).ok());  // the batch's own
  // Neither the other part nor the batch sees the first part's changes yet.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_stored, &second).ok());
  // The same two spends give opposite results for the second part and the whole batch, which shows
  // that the first part's removal and insertion are both private.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_made, &second).Is(kErrUTXONotFound));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_stored, &whole).ok());
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_made, &whole).Is(kErrUTXONotFound));

  // A part that spends what the batch made and makes it again ends with it made.
  vm_->RemoveBatchCache(MakeUtxoKeyText("dave", "\x05", 0), &second);
  // The part's removal hides an output that the whole batch still holds; inserting it again must
  // override that removal.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_restored, &second).Is(kErrUTXONotFound));
  vm_->InsertBatchCache(MakeUtxoKeyText("dave", "\x05", 0), {5, 0}, &second);

  // The merge order is first, then second. Their changes touch different outputs, so both sets
  // must show in the whole batch afterwards.
  vm_->MergeBatchCachePart(&whole, std::move(first_cache));
  vm_->MergeBatchCachePart(&whole, std::move(second_cache));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_stored, &whole).Is(kErrUTXONotFound));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_made, &whole).ok());
  // The second part removed this output and made it again, so the merge must apply the final state
  // and not the earlier removal.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_restored, &whole).ok());
  // A later change of the batch itself keeps what the parts did.
  vm_->RemoveBatchCache(made, &whole);
  // Only carol's output is removed directly; alice's must stay hidden and dave's must stay
  // spendable, so the direct change may not reset merged entries.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_made, &whole).Is(kErrUTXONotFound));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_stored, &whole).Is(kErrUTXONotFound));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_restored, &whole).ok());
  // An insertion after a removal in the same batch makes the output spendable again.
  vm_->InsertBatchCache(made, {9, 0}, &whole);
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_made, &whole).ok());

  // Once the cache serves another batch, a late part changes nothing.
  BatchCachePart late_cache;
  TrackedBatch late(tdb_.db()->NewBatch(), whole, &late_cache);
  vm_->InsertBatchCache(MakeUtxoKeyText("erin", "\x0a", 0), {4, 0}, &late);
  auto next = vm_->NewBatch();
  // From here on the cache belongs to `next`, and the merge below still names `whole`.
  vm_->CleanBatchCache(next.get());
  vm_->MergeBatchCachePart(&whole, std::move(late_cache));
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend("erin", "\x0a", 4), next.get()).Is(kErrUTXONotFound));
  // Alice's output was hidden only in the old batch's cache and was not deleted from the store, so
  // the next batch can spend it.
  EXPECT_TRUE(vm_->CheckInputEqualOutput(spend_stored, next.get()).ok());
}

// A batch freed after its write may leave its address to the next batch; the next batch still
// starts with an empty batch cache.
TEST_F(UtxoTest, NextBatchDoesNotInheritAFreedBatchsCache) {
  qldgpb::Transaction t;
  *t.add_tx_inputs() = In("alice", "\x07", 0, 70);
  *t.add_tx_outputs() = Out("bob", 70);
  // Reuse of a freed address is up to the allocator, hence several rounds to make it likely at
  // least once.
  for (int i = 0; i < 20; ++i) {
    auto first = vm_->NewBatch();
    vm_->CleanBatchCache(first.get());
    vm_->InsertBatchCache(MakeUtxoKeyText("alice", "\x07", 0), {70, 0});
    ASSERT_TRUE(vm_->CheckInputEqualOutput(t, first.get()).ok());
    // Freed before the next batch is made, so that its address can be reused. A cache that knew
    // its batch by address alone would then keep the output of 70.
    first.reset();
    auto next = vm_->NewBatch();  // often at the same address
    vm_->CleanBatchCache(next.get());
    EXPECT_TRUE(vm_->CheckInputEqualOutput(t, next.get()).Is(kErrUTXONotFound)) << i;
  }
}

TEST_F(UtxoTest, BalancesFollowChangesAndCountEverything) {
  // An address without outputs has a balance of zero, not an error.
  EXPECT_EQ(vm_->GetBalance("nobody")->ToDecimal(), "0");
  ledger_.SetTrunkHeight(1);
  AddOutput("alice", "\x01", 0, 100);
  AddOutput("alice", "\x01", 1, 5, -1);                               // frozen outputs count
  ASSERT_TRUE(vm_->TryLockKey(MakeUtxoKeyText("alice", "\x01", 0)));  // locked ones too
  // 100 locked plus 5 frozen.
  EXPECT_EQ(vm_->GetBalance("alice")->ToDecimal(), "105");
  // Cached now: a spend of 100 with change 60 moves it without a scan.
  ASSERT_TRUE(tdb_.db()->Delete(MakeUtxoKeyText("alice", "\x01", 0)).ok());
  // The cached balance goes 105 - 100 + 60 = 65. A scan at this point would find only the frozen
  // 5, so 65 proves that the cache answered.
  vm_->SubBalance("alice", 100);
  vm_->AddBalance("alice", 60);
  EXPECT_EQ(vm_->GetBalance("alice")->ToDecimal(), "65");
  // A cleared cache scans again (the database no longer holds the change output).
  vm_->ClearBalanceCache();
  EXPECT_EQ(vm_->GetBalance("alice")->ToDecimal(), "5");
}

// Sorts an owner's outputs into open, frozen and locked ones, with totals that do not depend on
// how many items are listed.
TEST_F(UtxoTest, QueryUtxoRecord) {
  ledger_.SetTrunkHeight(3);
  AddOutput("alice", "\x01", 0, 10);
  AddOutput("alice", "\x02", 0, 20);
  // A frozen height of 9 is above the trunk height of 3.
  AddOutput("alice", "\x03", 0, 5, 9);  // frozen
  // The limit of 2 bounds the listed items, not the totals: the frozen output is still counted
  // although it is not listed.
  auto d = vm_->QueryUtxoRecord("alice", 2);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->openutxo().utxocount(), "2");
  EXPECT_EQ(d->openutxo().utxoamount(), "30");
  EXPECT_EQ(d->frozenutxo().utxocount(), "1");
  EXPECT_EQ(d->frozenutxo().utxoamount(), "5");
  EXPECT_EQ(d->lockedutxo().utxocount(), "0");
  EXPECT_EQ(d->lockedutxo().utxoamount(), "0");
  ASSERT_EQ(d->openutxo().item_size(), 2);  // the shared budget is spent on the first two
  // The one-byte id 0x01 is reported as the hexadecimal text "01".
  EXPECT_EQ(d->openutxo().item(0).reftxid(), "01");
  EXPECT_EQ(d->openutxo().item(1).offset(), "0");
  EXPECT_EQ(d->frozenutxo().item_size(), 0);
  // Locking takes this output out of the open group.
  ASSERT_TRUE(vm_->TryLockKey(MakeUtxoKeyText("alice", "\x02", 0)));
  // A limit of 0 lists nothing but still reports the counts.
  auto none = vm_->QueryUtxoRecord("alice", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->lockedutxo().utxocount(), "1");
  EXPECT_EQ(none->openutxo().item_size(), 0);
}

// Writes the index rows straight into the store and checks that each query reads the right table
// and stops at the right key boundary.
TEST_F(UtxoTest, AccountQueries) {
  const std::string acct = "QV1234567890123456@xuper";
  const std::string acct2 = "QV0000000000000001";
  // The byte 0x01 ends the address inside the key, which separates "addr" from "addrLonger" in a
  // prefix scan.
  ASSERT_TRUE(tdb_.db()->Put("ZUQVAK2Account/addr\x01" + acct, "v").ok());
  ASSERT_TRUE(tdb_.db()->Put("ZUQVAK2Account/addrLonger\x01" + acct2, "v").ok());
  // The separator stays a literal of its own: joined to "counter", the escape would take in the
  // letter c as another hexadecimal digit.
  ASSERT_TRUE(tdb_.db()->Put("ZUQVAccount2Contract/" + acct + "\x01" + "counter", "v").ok());
  ASSERT_TRUE(tdb_.db()->Put("ZUQVAccount2Contract/" + acct + "\x01" + "token", "v").ok());
  ASSERT_TRUE(tdb_.db()->Put("ZUQVAccount/" + acct, "v").ok());
  ASSERT_TRUE(tdb_.db()->Put("ZUQVAccount/" + acct2, "v").ok());
  ASSERT_TRUE(tdb_.db()->Put("ZUQVContract2Account/counter", "v").ok());

  // An address that is a prefix of another sees only its own accounts.
  EXPECT_EQ(*vm_->QueryAccountContainAK("addr"), std::vector<std::string>{acct});
  EXPECT_EQ(*vm_->QueryAccountContainAK("addrLonger"), std::vector<std::string>{acct2});
  // An account name is not accepted as an address, and the query below refuses an address as an
  // account name.
  EXPECT_TRUE(vm_->QueryAccountContainAK(acct).status().Is(kErrAddressNotValid));
  EXPECT_TRUE(vm_->QueryAccountContainAK("").status().Is(kErrAddressNotValid));
  EXPECT_EQ(*vm_->GetAccountContracts(acct), (std::vector<std::string>{"counter", "token"}));
  EXPECT_EQ(vm_->GetAccountContracts("addr").status().message(), "account name is not valid");
  auto stat = vm_->QueryContractStatData();
  ASSERT_TRUE(stat.ok());
  // Two rows name accounts. The contract count is 1 although the account lists two contracts,
  // since it follows the single contract-to-account row.
  EXPECT_EQ(stat->accountcount(), 2);
  EXPECT_EQ(stat->contractcount(), 1);
}

// Checks refusals, change and locking of transfers that run in a sandbox and are read back as its
// read and write sets.
TEST_F(UtxoTest, SandboxTransfers) {
  AddOutput("alice", "\x01", 0, 50);
  AddOutput("alice", "\x02", 0, 30);
  AddOutput("carol", "\x03", 0, 30);
  UTXOSandbox sb(vm_.get());
  EXPECT_TRUE(sb.Transfer("alice", "bob", 0).Is(kErrTransferNotPositive));
  EXPECT_TRUE(sb.Transfer("alice", "bob", -5).Is(kErrTransferNotPositive));
  // Alice owns 80 in total. The failed attempt must also let go of what it had selected, because
  // the transfer of 80 below needs both of her outputs.
  EXPECT_TRUE(sb.Transfer("alice", "bob", 1000).Is(kErrNoEnoughUTXO));
  EXPECT_TRUE(sb.GetUTXORWSets().rset.empty());
  // Spending the output of 30 gives a payee output of 10 and change of 20, both to carol and in
  // that order.
  ASSERT_TRUE(sb.Transfer("carol", "carol", 10).ok());  // to oneself: payee and change
  ASSERT_TRUE(sb.Transfer("alice", "bob", 80).ok());    // exact: no change
  const auto& s = sb.GetUTXORWSets();
  // One input from carol and two from alice make 3 reads; two outputs for carol and one for bob
  // make 3 writes.
  ASSERT_EQ(s.rset.size(), 3u);
  ASSERT_EQ(s.wset.size(), 3u);
  EXPECT_EQ(s.wset[0].to_addr(), "carol");
  EXPECT_EQ(bigint::BigInt::FromBytes(s.wset[0].amount()).ToDecimal(), "10");
  EXPECT_EQ(s.wset[1].to_addr(), "carol");
  EXPECT_EQ(bigint::BigInt::FromBytes(s.wset[1].amount()).ToDecimal(), "20");
  EXPECT_EQ(s.wset[2].to_addr(), "bob");
  EXPECT_EQ(bigint::BigInt::FromBytes(s.wset[2].amount()).ToDecimal(), "80");
  // The selected outputs stay locked: a second execution finds nothing left.
  UTXOSandbox again(vm_.get());
  // A request for just 1 fails because both of alice's outputs are still held by the first
  // sandbox, which is alive here.
  EXPECT_TRUE(again.Transfer("alice", "bob", 1).Is(kErrNoEnoughUTXO));
}

}  // namespace
}  // namespace qchain::state
