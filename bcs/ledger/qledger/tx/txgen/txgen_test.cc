/*
 * Checks the generated transactions field by field and the reading of transfer amounts from
 * contract requests. The builders get fixed times and nonces where the test needs exact values,
 * and each kind of transaction has its id computed again from the finished result. The amount
 * tests cover the choice of the paying request, the digit limit and the agreement between the
 * returned text and the parsed number.
 */
#include "bcs/ledger/qledger/tx/txgen/txgen.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"

namespace qchain::txgen {
namespace {

TEST(GenerateRootTxTest, OutputsFromPredistribution) {
  // The text is joined from two raw strings without a break, and desc must return exactly this
  // text.
  const std::string js =
      R"({"version":"1","consensus":{"miner":"M"},)"
      R"("predistribution":[{"address":"A","quota":"100"},{"address":"B","quota":"0"}]})";
  auto tx = GenerateRootTx(js);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  EXPECT_EQ(tx->version(), 0);
  EXPECT_TRUE(tx->coinbase());
  EXPECT_FALSE(tx->autogen());
  // No time and no nonce, so nothing but the genesis text can make two root transactions differ.
  EXPECT_EQ(tx->timestamp(), 0);
  EXPECT_TRUE(tx->nonce().empty());
  EXPECT_EQ(tx->desc(), js);
  ASSERT_EQ(tx->tx_outputs_size(), 2);
  EXPECT_EQ(tx->tx_outputs(0).to_addr(), "A");
  // 100 is 0x64 and fits one byte.
  EXPECT_EQ(tx->tx_outputs(0).amount(), "\x64");
  EXPECT_EQ(tx->tx_outputs(1).to_addr(), "B");
  EXPECT_EQ(tx->tx_outputs(1).amount(), "");  // zero is the empty string
  // The transaction now has its txid set, so equality also shows that the id does not cover the
  // txid field itself.
  EXPECT_EQ(tx->txid(), *txhash::MakeTransactionID(*tx));
  // Version 0: the JSON stream without an HD item.
  EXPECT_EQ(txhash::EncodeTxData(*tx, true)->substr(0, 1), "[");
}

TEST(GenerateRootTxTest, Failures) {
  struct Case {
    const char* js;
    // Only a part of the message is compared. "-1" and "1x" are strings and fail as amounts, while
    // the bare number 5 fails earlier, by its type. The miner is checked although no output uses
    // it.
    const char* want;
  } cases[] = {
      {R"({"predistribution":[{"address":"A","quota":"-1"}]})",
       "amount in transaction can not be negative number"},
      {R"({"predistribution":[{"address":"A","quota":"1x"}]})",
       "amount in transaction is not a decimal integer"},
      {R"({"predistribution":[{"address":"A","quota":5}]})", "quota"},
      {R"({"consensus":{"miner":1}})", "miner"},
      {"not json", "json"},
  };
  for (const auto& c : cases) {
    auto tx = GenerateRootTx(c.js);
    ASSERT_FALSE(tx.ok()) << c.js;
    EXPECT_NE(tx.status().message().find(c.want), std::string::npos) << tx.status().message();
  }
}

TEST(GenerateAwardTxTest, FieldsAndDistinctIds) {
  // The two awards differ in nothing but the timestamp, which alone must change the id.
  auto a = GenerateAwardTx("miner", "1000", "award", 10);
  auto b = GenerateAwardTx("miner", "1000", "award", 11);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->version(), 1);
  EXPECT_TRUE(a->coinbase());
  EXPECT_EQ(a->desc(), "award");
  EXPECT_EQ(a->timestamp(), 10);
  ASSERT_EQ(a->tx_outputs_size(), 1);
  // 1000 is 3 * 256 + 232, so the bytes are 03 and e8, highest first.
  EXPECT_EQ(a->tx_outputs(0).amount(), "\x03\xe8");
  EXPECT_EQ(a->tx_outputs(0).to_addr(), "miner");
  EXPECT_EQ(a->txid(), *txhash::MakeTransactionID(*a));
  EXPECT_NE(a->txid(), b->txid());
  // The overload without a time reads the clock, which does not matter here because the amount is
  // refused.
  EXPECT_TRUE(GenerateAwardTx("m", "-1", "").status().Is(kErrNegativeAmount));
  EXPECT_FALSE(GenerateAwardTx("m", "ten", "").ok());
  // An award of zero is allowed and stored as the empty string.
  EXPECT_EQ(GenerateAwardTx("m", "0", "", 1)->tx_outputs(0).amount(), "");
}

TEST(GenerateAutoTxTest, CarriesSetsOnly) {
  protos::TxInputExt in;
  in.set_bucket("timer");
  protos::TxOutputExt out;
  out.set_bucket("timer");
  out.set_key("k");
  // Nonce and time are given, so both can be compared exactly.
  auto r = GenerateAutoTxWithRWSets({in}, {out}, "17000000001", 42);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.tx.version(), 1);
  EXPECT_TRUE(r.tx.autogen());
  EXPECT_FALSE(r.tx.coinbase());
  EXPECT_EQ(r.tx.nonce(), "17000000001");
  EXPECT_EQ(r.tx.timestamp(), 42);
  EXPECT_EQ(r.tx.tx_inputs_ext_size(), 1);
  EXPECT_EQ(r.tx.tx_outputs_ext(0).key(), "k");
  EXPECT_EQ(r.tx.tx_outputs_size(), 0);
  EXPECT_EQ(r.tx.txid(), *txhash::MakeTransactionID(r.tx));
  // Both calls are likely to fall in the same second, so the part of the nonce after the seconds
  // has to make the difference.
  auto fresh1 = GenerateAutoTxWithRWSets({}, {});
  auto fresh2 = GenerateAutoTxWithRWSets({}, {});
  EXPECT_NE(fresh1.tx.nonce(), fresh2.tx.nonce());
  // Ten digits of seconds and eight characters make 18.
  EXPECT_GE(fresh1.tx.nonce().size(), 18u);  // seconds, then at least 8 characters
}

TEST(ParseContractTransferRequestTest, Cases) {
  auto make = [](std::vector<std::pair<std::string, std::string>> reqs) {
    google::protobuf::RepeatedPtrField<protos::InvokeRequest> out;
    for (auto& [name, amount] : reqs) {
      auto* r = out.Add();
      r->set_contract_name(name);
      r->set_amount(amount);
    }
    return out;
  };
  // Request "a" has an empty amount and is passed over, so the contract named is that of the
  // second request.
  auto one = ParseContractTransferRequest(make({{"a", ""}, {"b", "5"}}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->contract_name, "b");
  EXPECT_EQ(one->amount.ToDecimal(), "5");
  // No amount at all is a success with a zero transfer, not an error.
  auto none = ParseContractTransferRequest(make({{"a", ""}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->contract_name, "");
  EXPECT_TRUE(none->amount.IsZero());
  // The duplicate is refused even though the two requests name different contracts.
  EXPECT_EQ(ParseContractTransferRequest(make({{"a", "1"}, {"b", "2"}})).status().message(),
            "duplicated contract transfer amount");
  EXPECT_EQ(ParseContractTransferRequest(make({{"a", "5x"}})).status().message(),
            "bad amount in request");
}

TEST(ParseContractTransferRequestTest, AmountTextIsBoundedAndWrittenAsToDecimalWould) {
  auto one = [](const std::string& amount) {
    google::protobuf::RepeatedPtrField<protos::InvokeRequest> out;
    auto* r = out.Add();
    r->set_contract_name("c");
    r->set_amount(amount);
    return out;
  };
  struct Case {
    std::string amount;
    size_t max_digits;
    const char* text;  // null: refused as too long
  } cases[] = {
      {"5", 1, "5"},
      {"+0012", 2, "12"},  // sign and leading zeros do not count
      {"-007", 1, "-7"},
      {"000", 1, "0"},
      {"-0", 1, "0"},
      {"123", 2, nullptr},
      {std::string(400 * 1024, '9'), 100, nullptr},  // refused unparsed
  };
  for (const auto& c : cases) {
    auto got = ParseContractTransferRequest(one(c.amount), c.max_digits);
    if (c.text == nullptr) {
      // Cuts the amount in the failure message, since one case is 400 KiB long.
      EXPECT_TRUE(got.status().Is(kErrAmountTooLong)) << c.amount.substr(0, 10);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.amount;
    EXPECT_EQ(got->amount_text, c.text) << c.amount;
    // The text is put together without converting the number, so it is compared with what the
    // number itself prints.
    EXPECT_EQ(got->amount.ToDecimal(), c.text) << c.amount;
  }
  // The bound over outputs: a sum of one-byte amounts has at most 20 + 1 digits here.
  google::protobuf::RepeatedPtrField<protos::TxOutput> outs;
  outs.Add()->set_amount("\xff");
  outs.Add()->set_amount("\x01");
  // The widest amount has one byte, so the bound is taken over 1 + 8 = 9 bytes: 72 * 30103 /
  // 100000 is 21, plus 1 gives 22. That lies between the 20 digits of UINT64_MAX and the 30
  // allowed below.
  const size_t bound = MaxOutputSumDigits(outs);
  EXPECT_GE(bound, std::to_string(UINT64_MAX).size());  // 9 bytes can exceed 2^64
  EXPECT_LT(bound, 30u);
}

}  // namespace
}  // namespace qchain::txgen
