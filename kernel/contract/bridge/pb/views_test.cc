/*
 * Pins down the exact text and fields contracts get from the two view functions, since a change in
 * format would alter what contracts read. Ledger messages are built by hand, converted, and
 * compared field by field; one test also compares the serialized bytes, which catches a field that
 * slips into the view unnoticed.
 */
#include "kernel/contract/bridge/pb/views.h"

#include <gtest/gtest.h>

namespace qchain::contract::sdk {
namespace {

using std::string_literals::operator""s;

TEST(ContractTxView, AmountsAndIds) {
  struct Case {
    const char* what;
    std::string amount;  // ledger bytes
    const char* input_view;
    const char* output_view;
  };
  // The same bytes feed an input and an output, so each row shows both formats side by side.
  // Values with a zero byte need the s suffix, because a plain literal would end at that byte:
  // "\x01\x00" would arrive as one byte and read as 1. The last row is 2 to the 64th power, one
  // more than a 64-bit integer can hold.
  const Case cases[] = {
      {"100", "\x64", "100", "64"},
      {"256", "\x01\x00"s, "256", "0100"},
      {"empty is zero", "", "0", ""},
      {"leading zero byte kept in outputs only", "\x00\x64"s, "100", "0064"},
      {"beyond 64 bits", "\x01\x00\x00\x00\x00\x00\x00\x00\x00"s, "18446744073709551616",
       "010000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qldgpb::Transaction tx;
    auto* in = tx.add_tx_inputs();
    in->set_amount(c.amount);
    in->set_ref_txid("\xAB\x01"s);
    in->set_ref_offset(3);
    in->set_from_addr("alice");
    // A negative height shows that the sign survives the copy.
    in->set_frozen_height(-1);
    auto* out = tx.add_tx_outputs();
    out->set_amount(c.amount);
    out->set_to_addr("bob");
    out->set_frozen_height(7);
    Transaction v = ContractTxView(tx);
    // ASSERT stops the test here if the count is wrong, before the element is indexed.
    ASSERT_EQ(v.tx_inputs_size(), 1);
    EXPECT_EQ(v.tx_inputs(0).amount(), c.input_view);
    EXPECT_EQ(v.tx_inputs(0).ref_txid(), "ab01");
    EXPECT_EQ(v.tx_inputs(0).ref_offset(), 3);
    EXPECT_EQ(v.tx_inputs(0).from_addr(), "alice");
    EXPECT_EQ(v.tx_inputs(0).frozen_height(), -1);
    ASSERT_EQ(v.tx_outputs_size(), 1);
    EXPECT_EQ(v.tx_outputs(0).amount(), c.output_view);
    EXPECT_EQ(v.tx_outputs(0).to_addr(), "bob");
    EXPECT_EQ(v.tx_outputs(0).frozen_height(), 7);
  }
}

TEST(ContractTxView, CopiesWhatContractsSeeOnly) {
  qldgpb::Transaction tx;
  tx.set_txid("\xFF\x00"s);
  tx.set_blockid("\x0A"s);
  tx.set_desc("d");
  tx.set_initiator("init");
  tx.add_auth_require("a/b");
  tx.add_auth_require("c");
  // This and the next three setters fill ledger fields the view leaves out; if one leaked, the
  // byte comparison at the end would fail.
  tx.set_coinbase(true);
  tx.set_nonce("n");
  tx.add_initiator_signs()->set_sign("s");
  tx.add_tx_outputs_ext()->set_bucket("b");
  Transaction v = ContractTxView(tx);
  EXPECT_EQ(v.txid(), "ff00");
  EXPECT_EQ(v.blockid(), "0a");
  EXPECT_EQ(v.desc(), "d");
  EXPECT_EQ(v.initiator(), "init");
  ASSERT_EQ(v.auth_require_size(), 2);
  EXPECT_EQ(v.auth_require(1), "c");
  EXPECT_EQ(v.tx_inputs_size(), 0);  // a coinbase transaction has no inputs
  // Only the shown fields reach the wire: 1, 2, 6, 26, 27.
  EXPECT_EQ(v.SerializeAsString(),
            "\x0a\x04"
            "ff00"
            "\x12\x02"
            "0a"
            "\x32\x01"
            "d"
            "\xd2\x01\x04"
            "init"
            "\xda\x01\x03"
            "a/b"
            "\xda\x01\x01"
            "c"s);
}

TEST(ContractBlockView, Fields) {
  qldgpb::InternalBlock b;
  b.set_blockid("\x01\xAB"s);
  b.set_pre_hash("\x02"s);
  b.set_proposer("miner");
  b.set_sign("\x30\x45"s);
  b.set_pubkey("{\"X\":1}");
  b.set_height(12);
  b.set_timestamp(99);
  b.set_tx_count(5);  // disagrees with the transactions: the view counts its txids
  b.add_transactions()->set_txid("\xAA"s);
  b.add_transactions()->set_txid("\xBB"s);
  b.set_in_trunk(true);
  b.add_merkle_tree("m");
  b.set_curterm(3);
  Block v = ContractBlockView(b);
  EXPECT_EQ(v.blockid(), "01ab");
  EXPECT_EQ(v.pre_hash(), "02");
  EXPECT_EQ(v.proposer(), "miner");
  EXPECT_EQ(v.sign(), "3045");
  EXPECT_EQ(v.pubkey(), "{\"X\":1}");
  EXPECT_EQ(v.height(), 12);
  EXPECT_EQ(v.timestamp(), 99);
  ASSERT_EQ(v.txids_size(), 2);
  EXPECT_EQ(v.txids(1), "bb");
  EXPECT_EQ(v.tx_count(), 2);
  EXPECT_TRUE(v.in_trunk());
  EXPECT_EQ(v.next_hash(), "");  // the trunk tip has no next block

  // Reuses the block with the opposite trunk flag and a next hash, covering the values the first
  // half left out.
  b.set_in_trunk(false);
  b.set_next_hash("\x0F"s);
  v = ContractBlockView(b);
  EXPECT_FALSE(v.in_trunk());
  EXPECT_EQ(v.next_hash(), "0f");
}

}  // namespace
}  // namespace qchain::contract::sdk
