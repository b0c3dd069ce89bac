/*
 * Exercises the encoding of message lists and the helpers for read and write sets. The list tests
 * encode transaction inputs, decode them again, then feed in damaged encodings and check both the
 * error and how many entries the target holds afterwards. The set tests compare lists of writes
 * regardless of order and turn versioned reads and plain writes into transaction inputs and
 * outputs. The last part recovers contract inputs that travel as an encoded list in the value of
 * an extended output, so it depends on the same encoding as the list tests.
 */
#include "bcs/ledger/qledger/state/qmodel/rwset.h"

#include <gtest/gtest.h>

namespace qchain::state {
namespace {

using ledger::PureData;

// The amount is the one raw byte 0x64, which reads as 100; amounts travel as bytes, not as decimal
// text.
protos::TxInput Input(const std::string& txid, int32_t off) {
  protos::TxInput in;
  in.set_ref_txid(txid);
  in.set_ref_offset(off);
  in.set_amount("\x64");
  return in;
}

TEST(MessageListTest, RoundTripAndEmpty) {
  auto empty = MarshalMessages(std::vector<protos::TxInput>{});
  ASSERT_TRUE(empty.ok());
  // An empty list encodes to nothing at all, not to a count of zero. Its encoding therefore cannot
  // be passed back as present data: the last check of this test expects a read error for it.
  EXPECT_EQ(*empty, "");
  // The default message at the end encodes to zero bytes, so decoding must keep an entry of length
  // zero instead of dropping it.
  std::vector<protos::TxInput> in = {Input("a", 1), Input("bb", 2), protos::TxInput()};
  auto enc = MarshalMessages(in);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(static_cast<uint8_t>((*enc)[0]), 3);  // the count first
  std::vector<protos::TxInput> out;
  ASSERT_TRUE(UnmsarshalMessages<protos::TxInput>(std::string_view(*enc), &out).ok());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].ref_txid(), "bb");
  EXPECT_EQ(out[2].ByteSizeLong(), 0u);
  // Absent data leaves the target alone; present but empty data has no count.
  ASSERT_TRUE(UnmsarshalMessages<protos::TxInput>(std::nullopt, &out).ok());
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(UnmsarshalMessages<protos::TxInput>(std::string_view(""), &out).message(),
            "error while read message length:unexpected EOF");
}

TEST(MessageListTest, BadListsFailWithoutLargeAllocations) {
  // Byte 0 is the count 1, so one.substr(1) below is the length and the message, ready to be put
  // behind another count.
  std::string one = *MarshalMessages(std::vector<protos::TxInput>{Input("a", 1)});
  struct Case {
    const char* name;
    std::string data;
    const ErrorCode* want;
    // Once a plausible count is read the target has that many entries, even if a message then
    // fails. The size is thus the count (2 or 1), not the number of messages decoded.
    size_t kept;  // entries in the target afterwards
  } cases[] = {
      // Count 2 but one message: fails at the missing one, the first kept.
      {"short of messages", "\x02" + one.substr(1) + "\x05", &kErrUnmarshalMessage, 2},
      // A count of 2^62 with three bytes left is refused before the target is sized.
      {"huge count", std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x40\x01\x00\x00", 12),
       &kErrUnmarshalMessage, 0},
      {"truncated count", "\x80", &kErrReadMessageLength, 0},
      {"length past the end", "\x01\x09\x0a", &kErrUnmarshalMessage, 1},
      {"bytes that are no message", std::string("\x01\x02\xff\xff", 4), &kErrUnmarshalMessage, 1},
  };
  for (const auto& c : cases) {
    std::vector<protos::TxInput> out;
    Status st = UnmsarshalMessages<protos::TxInput>(std::string_view(c.data), &out);
    EXPECT_TRUE(st.Is(*c.want)) << c.name << ": " << st.ToString();
    EXPECT_EQ(out.size(), c.kept) << c.name;
  }
  // Trailing bytes after the last message are ignored.
  std::vector<protos::TxInput> out;
  EXPECT_TRUE(UnmsarshalMessages<protos::TxInput>(std::string_view(one + "junk"), &out).ok());
  EXPECT_EQ(out.size(), 1u);
}

TEST(RWSetTest, EqualIgnoresOrderOnly) {
  std::vector<PureData> a = {{"b", "k1", "v1"}, {"b", "k2", "v2"}};
  std::vector<PureData> rev = {{"b", "k2", "v2"}, {"b", "k1", "v1"}};
  std::vector<PureData> other = {{"b", "k1", "v1"}, {"b", "k2", "vX"}};
  // Holds the same distinct entries as `a` with one of them twice, three against two, so repeats
  // must count.
  std::vector<PureData> repeat = {{"b", "k1", "v1"}, {"b", "k1", "v1"}, {"b", "k2", "v2"}};
  // Raw keys compare as whole strings: bucket "b/k" + "" equals bucket "b" + key "k/".
  std::vector<PureData> shifted = {{"b/k1", "", "v1"}, {"b", "k2", "v2"}};
  EXPECT_TRUE(Equal(a, rev));
  EXPECT_FALSE(Equal(a, other));
  EXPECT_FALSE(Equal(a, repeat));
  EXPECT_TRUE(Equal({}, {}));
  EXPECT_FALSE(Equal(a, shifted));  // "b/k1/" differs from "b/k1"
}

TEST(RWSetTest, ConversionsAndContractInputs) {
  // The second read carries no data. It must still produce an input, with an empty bucket, so that
  // inputs and reads stay matched by position.
  std::vector<ledger::VersionedData> rs = {
      {std::make_shared<PureData>(PureData{"b", "k", "v"}), "tx", 2}, {nullptr, "t2", 1}};
  auto ins = GetTxInputs(rs);
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(ins[0].bucket(), "b");
  EXPECT_EQ(ins[0].ref_offset(), 2);
  EXPECT_EQ(ins[1].bucket(), "");
  auto outs = GetTxOutputs({{"b", "k", "v"}});
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].value(), "v");

  qldgpb::Transaction tx;
  auto add = [&](const std::string& bucket, const std::string& key, const std::string& value) {
    auto* o = tx.add_tx_outputs_ext();
    o->set_bucket(bucket);
    o->set_key(key);
    o->set_value(value);
  };
  // A null transaction and one without extended outputs both mean that there are no contract
  // inputs, which is a success and not an error.
  EXPECT_TRUE(ParseContractUtxoInputs(nullptr)->empty());
  EXPECT_TRUE(ParseContractUtxoInputs(&tx)->empty());
  // Of the three outputs added here, the second has the right key in the wrong bucket. The first
  // and third match, and the result holds just the two inputs of the third: a later match replaces
  // an earlier one and is not appended to it.
  add("$transient", "ContractUtxo.Inputs", *MarshalMessages(std::vector{Input("first", 0)}));
  add("other", "ContractUtxo.Inputs", *MarshalMessages(std::vector{Input("wrong", 0)}));
  add("$transient", "ContractUtxo.Inputs",
      *MarshalMessages(std::vector{Input("second", 0), Input("third", 1)}));
  auto got = ParseContractUtxoInputs(&tx);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ref_txid(), "second");
  // Announces five messages with none behind the count. The decoding error must come out, not the
  // result of the earlier good entries.
  add("$transient", "ContractUtxo.Inputs", "\x05");
  EXPECT_FALSE(ParseContractUtxoInputs(&tx).ok());
}

}  // namespace
}  // namespace qchain::state
