/*
 * Checks the transaction and block helpers on small messages built by hand, then pins how the
 * ledger's protobuf records serialize and under which names they are registered. Sums are compared
 * as decimal text, so results beyond 64 bits fit the same tables. The record tests guard stored
 * data: a renumbered field or a renamed type fails them although the helpers would still work.
 */
#include "bcs/ledger/qledger/qldgpb/helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace qldgpb {
namespace {

using std::string_literals::operator""s;

// `amount` is raw big-endian bytes, not decimal text. The returned output belongs to `tx`.
protos::TxOutput* AddOut(Transaction* tx, std::string amount, std::string to, int64_t frozen) {
  auto* o = tx->add_tx_outputs();
  o->set_amount(std::move(amount));
  o->set_to_addr(std::move(to));
  o->set_frozen_height(frozen);
  return o;
}

// Decimal text of a helper's result, to keep the tables readable.
std::string Dec(const BigInt& v) { return v.ToDecimal(); }

TEST(TransactionHelpers, EmptyTransactionYieldsZero) {
  Transaction tx;
  EXPECT_EQ(Dec(GetFrozenAmount(tx, 0)), "0");
  EXPECT_EQ(Dec(GetAmountByAddress(tx, "addr")), "0");
  EXPECT_EQ(Dec(GetFee(tx)), "0");
  EXPECT_EQ(HexTxid(tx), "");
}

TEST(TransactionHelpers, GetFrozenAmountBySignedHeight) {
  Transaction tx;
  // Distinct powers of two, so a sum tells which outputs were taken: 6 can only be 2 + 4.
  AddOut(&tx, "\x01", "a", 0);
  AddOut(&tx, "\x02", "a", 5);
  AddOut(&tx, "\x04", "a", 10);
  AddOut(&tx, "\x08", "a", -1);  // frozen for ever: above no height of -1 or more
  struct Case {
    int64_t height;
    std::string want;
  };
  // At height 5 the output frozen to 5 no longer counts, which leaves 4; at 4 it does, for 2 + 4 =
  // 6. At -1 the outputs at 0, 5 and 10 give 7, and from -2 down the one at -1 joins them for 15.
  const Case cases[] = {
      {5, "4"}, {4, "6"}, {-1, "7"}, {-2, "15"}, {10, "0"}, {INT64_MIN, "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(Dec(GetFrozenAmount(tx, c.height)), c.want);
  }
}

TEST(TransactionHelpers, GetAmountByAddressIsExact) {
  Transaction tx;
  // The s suffix keeps the trailing zero byte, which a plain literal would lose on conversion to a
  // string. The bytes 01 00 are 256, and with the 5 below make 261.
  AddOut(&tx, "\x01\x00"s, "Alice", 0);
  AddOut(&tx, "\x05", "Alice", 7);
  AddOut(&tx, "\x09", "alice", 0);
  AddOut(&tx, "\x03", "Alice2", 0);
  EXPECT_EQ(Dec(GetAmountByAddress(tx, "Alice")), "261");
  EXPECT_EQ(Dec(GetAmountByAddress(tx, "ALICE")), "0");
  EXPECT_EQ(Dec(GetAmountByAddress(tx, "Alic")), "0");
}

TEST(TransactionHelpers, GetFeeOnlyFromExactDollar) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> outs;  // amount, address
    std::string fee;
  };
  // The last amount is 01 followed by eight zero bytes, which is 2^64, one more than an unsigned
  // 64-bit integer holds.
  const Case cases[] = {
      {"no fee output", {{"\x05", "a"}}, "0"},
      {"address beginning with $", {{"\x05", "$x"}}, "0"},
      {"fee output", {{"\x05", "a"}, {"\x0a", "$"}}, "10"},
      {"fee with empty amount", {{"", "$"}}, "0"},
      {"first of two fee outputs", {{"\x02", "$"}, {"\x03", "$"}}, "2"},
      {"fee beyond 64 bits",
       {{"\x01\x00\x00\x00\x00\x00\x00\x00\x00"s, "$"}},
       "18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Transaction tx;
    for (const auto& [amount, addr] : c.outs) AddOut(&tx, amount, addr, 0);
    EXPECT_EQ(Dec(GetFee(tx)), c.fee);
  }
}

TEST(TransactionHelpers, HexTxidAndWhiteList) {
  Transaction tx;
  // A leading zero byte must come out as "00" and not be dropped.
  tx.set_txid("\x00\xab"s);
  EXPECT_EQ(HexTxid(tx), "00ab");
  tx.set_txid(std::string(32, '\xff'));
  EXPECT_EQ(HexTxid(tx), std::string(64, 'f'));

  tx.set_initiator("Bob");
  // A missing initiator, a listed false and a key in another letter case all give false. The last
  // check passes another map type, as the helper is a template over the map.
  EXPECT_FALSE(FromAddrInList(tx, std::map<std::string, bool>{}));
  EXPECT_FALSE(FromAddrInList(tx, std::map<std::string, bool>{{"Bob", false}}));
  EXPECT_FALSE(FromAddrInList(tx, std::map<std::string, bool>{{"bob", true}}));
  EXPECT_TRUE(FromAddrInList(tx, std::unordered_map<std::string, bool>{{"Bob", true}}));
}

TEST(BlockHelpers, CoinbaseTotalAndLookups) {
  InternalBlock block;
  // The pointers stay valid while more transactions are added, because a repeated message field
  // keeps its elements in place.
  Transaction* reward = block.add_transactions();
  reward->set_txid("r");
  reward->set_coinbase(true);
  AddOut(reward, "\x64", "miner", 0);   // 100
  AddOut(reward, "\x0a", "miner", -1);  // frozen for ever: not counted
  AddOut(reward, "\x01", "miner", 12);  // counted: frozen height 0 or more
  Transaction* transfer = block.add_transactions();
  transfer->set_txid("t");
  AddOut(transfer, "\x32", "bob", 0);
  Transaction* dup = block.add_transactions();
  dup->set_txid("t");
  dup->set_nonce("second");
  Transaction* noid = block.add_transactions();
  noid->set_nonce("no id");

  // 100 + 1: the 10 is frozen at -1, and the 50 of "t" belongs to a transaction that is not
  // coinbase.
  EXPECT_EQ(Dec(GetCoinbaseTotal(block)), "101");

  EXPECT_TRUE(ContainsTx(block, "r"));
  EXPECT_FALSE(ContainsTx(block, "x"));
  EXPECT_FALSE(ContainsTx(block, "t\0"s));  // lengths must match
  ASSERT_NE(GetTx(block, "t"), nullptr);
  EXPECT_EQ(GetTx(block, "t")->nonce(), "");  // the first in block order
  EXPECT_EQ(GetTx(block, "x"), nullptr);
  // An unset txid reads as empty, so the empty id finds `noid`. In `with_ids` below no id is empty
  // and the same query fails.
  ASSERT_NE(GetTx(block, ""), nullptr);
  EXPECT_EQ(GetTx(block, "")->nonce(), "no id");

  InternalBlock with_ids;
  with_ids.add_transactions()->set_txid("a");
  EXPECT_FALSE(ContainsTx(with_ids, ""));
}

TEST(LedgerRecords, InternalBlockWritesFieldsByNumber) {
  InternalBlock b;
  // Set out of numeric order to show that the bytes follow the field numbers. A key is number * 8
  // + wire type: 12 * 8 is 0x60, 13 * 8 + 2 is 0x6a, and 16 * 8 = 128 needs the two varint bytes
  // 80 01.
  b.set_curterm(1);
  b.set_next_hash("n");
  b.set_in_trunk(true);
  b.add_merkle_tree("m");
  b.set_tx_count(1);
  // tx_count 12, merkle_tree 13, in_trunk 14, next_hash 15, curTerm 16 in that order.
  EXPECT_EQ(b.SerializeAsString(), "\x60\x01\x6a\x01m\x70\x01\x7a\x01n\x80\x01\x01"s);
}

TEST(LedgerRecords, AbsentPartsWriteNothing) {
  InternalBlock b;
  // Asking for a map to change does not make it present, so just height is written: key 9 * 8 =
  // 0x48, then 3.
  b.mutable_failed_txs();  // empty map
  b.set_height(3);
  EXPECT_EQ(b.SerializeAsString(), "\x48\x03"s);
  Transaction tx;
  tx.set_version(3);
  EXPECT_EQ(tx.SerializeAsString(), "\x50\x03"s);
  EXPECT_FALSE(tx.has_qovar_sign());
  EXPECT_EQ(tx.hd_info().hd_public_key(), "");  // getter of an absent record
}

TEST(LedgerRecords, RegisteredNames) {
  EXPECT_EQ(Transaction::descriptor()->full_name(), "qldgpb.Transaction");
  EXPECT_EQ(InternalBlock::descriptor()->file()->name(), "bcs/ledger/qledger/qldgpb/qledger.proto");
  // Protobuf derives the entry type's name from the map field's name, so renaming the field
  // changes it.
  EXPECT_EQ(InternalBlock::descriptor()->FindFieldByName("failed_txs")->message_type()->full_name(),
            "qldgpb.InternalBlock.FailedTxsEntry");
  EXPECT_EQ(TransactionStatus_Name(TX_FURCATION), "TX_FURCATION");
  EXPECT_EQ(QCState_Name(DECIDE), "DECIDE");
}

}  // namespace
}  // namespace qldgpb
