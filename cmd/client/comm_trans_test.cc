/*
 * Checks three parts of the transaction builder that run without a node: reading a call from a
 * description, turning amount and fee into outputs, and reading a multi-address file. The output
 * rules run as a table, each row on a fresh CommTrans with only the receiver, amount and fee set.
 * The address file is written to a temporary directory first.
 */
#include "cmd/client/comm_trans.h"

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace qchain::client {
namespace {

TEST(CommTransTest, DescriptionDrivesTheCallOnlyWhenItNamesAModule) {
  EXPECT_FALSE(ReadPreExeReq("Maybe common transfer transaction").has_value());
  // Valid JSON is not enough: an empty module_name counts as no call.
  EXPECT_FALSE(ReadPreExeReq(R"({"module_name":"","contract_name":"c"})").has_value());
  auto r = ReadPreExeReq(
      R"({"module_name":"wasm","contract_name":"counter","method_name":"increase",)"
      R"("args":{"key":"k1"},"resource_limits":[{"type":3,"limit":9}],"amount":"5"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->contract_name(), "counter");
  EXPECT_EQ(r->args().at("key"), "k1");
  ASSERT_EQ(r->resource_limits_size(), 1);
  EXPECT_EQ(r->resource_limits(0).type(), pb::QFEE);
  EXPECT_EQ(r->amount(), "5");
}

TEST(CommTransTest, OutputsAndFeeRules) {
  struct Case {
    const char* name;
    std::string to, amount, fee;
    int64_t gas;
    std::string error;  // empty: success
    size_t outputs;
    std::string total;
  } cases[] = {
      {"fee not enough", "", "", "4", 5, "Fee not enough", 0, ""},
      {"fee text counts as zero", "", "", "abc", 5, "Fee not enough", 0, ""},
      {"zero fee with gas", "", "", "0", 5, "You need add fee", 0, ""},
      {"fee without gas", "", "", "10", 0, "", 1, "10"},
      {"zero amount gives no output", "A", "0", "", 0, "", 0, "0"},
      {"negative amount", "A", "-1", "", 0, kErrNegativeAmount.text, 0, ""},
      {"fraction", "A", "1.5", "", 0, kErrInvalidAmount.text, 0, ""},
      {"amount and fee", "A", "7", "6", 6, "", 2, "13"},
  };
  // In the last row a fee equal to the gas used is accepted, and 7 to A plus the fee of 6 makes
  // two outputs with a total of 13.
  for (const auto& c : cases) {
    CommTrans ct;
    ct.to = c.to;
    ct.amount = c.amount;
    ct.fee = c.fee;
    std::vector<pb::TxOutput> outs;
    std::string total;
    Status st = ct.GenTxOutputs(c.gas, &outs, &total);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(outs.size(), c.outputs) << c.name;
      EXPECT_EQ(total, c.total) << c.name;
    } else {
      EXPECT_EQ(st.message(), c.error) << c.name;
    }
  }
}

TEST(CommTransTest, MultiAddressFileSkipsBlankLines) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/addrs";
  testing::WriteFile(path, "a/b\n\n\r\nQVx@qovar/c\r\n");
  auto entries = GenAuthRequire(path);
  ASSERT_TRUE(entries.ok());
  // The empty line and the one holding only a carriage return are gone, and the last entry has
  // lost its trailing carriage return.
  EXPECT_EQ(*entries, (std::vector<std::string>{"a/b", "QVx@qovar/c"}));
}

}  // namespace
}  // namespace qchain::client
