/*
 * Pins the JSON text that the display converters give for protobuf messages, so that a change in
 * field order, in empty values or in byte encoding shows up as a failed test. The message tests
 * fill a message in memory, convert it to a json::Value and turn that into text without
 * indentation; short results are compared whole, longer ones are searched for fragments. No node
 * and no shared fixture is involved, so the tests can run alone and in any order.
 */
#include "cmd/client/display.h"

#include <gtest/gtest.h>

namespace qchain::client {
namespace {

std::string Compact(const json::Value& v) { return ToText(v, false); }

TEST(DisplayTest, EmptyTransactionShowsNullListsAndAZeroModifyBlock) {
  pb::Transaction tx;
  EXPECT_EQ(Compact(FromPBTx(tx)),
            R"({"txid":"","blockid":"","txInputs":null,"txOutputs":null,"desc":"","nonce":"",)"
            R"("timestamp":0,"version":0,"autogen":false,"coinbase":false,"txInputsExt":null,)"
            R"("txOutputsExt":null,"contractRequests":null,"initiator":"","authRequire":null,)"
            R"("initiatorSigns":null,"authRequireSigns":null,"receivedTimestamp":0,)"
            R"("modifyBlock":{"marked":false,"effectiveHeight":0,"effectiveTxid":""}})");
}

TEST(DisplayTest, AmountsIdsArgsAndLimits) {
  // Amounts are big-endian bytes: 01 00 is 1*256 + 0 = 256, a leading zero byte as in 00 05 adds
  // nothing, and no bytes at all is zero. The explicit length 2 is needed because a plain literal
  // would end at its NUL byte.
  struct Case {
    std::string bytes, decimal;
  } cases[] = {{"", "0"}, {std::string("\x01\x00", 2), "256"}, {std::string("\x00\x05", 2), "5"}};
  for (const auto& c : cases) EXPECT_EQ(FromAmountBytes(c.bytes), c.decimal);

  pb::Transaction tx;
  tx.set_txid(std::string(32, '\xab'));
  pb::InvokeRequest* r = tx.add_contract_requests();
  r->set_module_name("wasm");
  pb::ResourceLimit* l = r->add_resource_limits();
  l->set_type(pb::QFEE);
  l->set_limit(7);
  // This request sets nothing but the contract name, to show that unset parts print differently:
  // an empty string, an empty object for args, null for the limits.
  pb::InvokeRequest* bare = tx.add_contract_requests();
  bare->set_contract_name("c1");
  tx.add_tx_outputs_ext()->set_value("{\"a\":1}\xff");
  std::string text = Compact(FromPBTx(tx));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_NE(text.find("\"txid\":\"" + hex + "\""), std::string::npos);
  EXPECT_NE(text.find(R"("resource_limits":[{"type":"QFEE","limit":7}])"), std::string::npos);
  EXPECT_NE(text.find(R"("contractName":"c1","methodName":"","args":{},"resource_limits":null)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("value":"{\"a\":1}\ufffd")"), std::string::npos);
}

TEST(DisplayTest, BlocksJustifyAndFilteredBlocks) {
  pb::InternalBlock b;
  std::string text = Compact(FromInternalBlockPB(b));
  EXPECT_NE(text.find(R"("transactions":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("merkleTree":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("failedTxs":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("justify":{})"), std::string::npos);

  // The two raw bytes print as hex, and one set field is enough for both keys of justify to
  // appear.
  b.mutable_justify()->set_proposalid("\x01\x02");
  text = Compact(FromInternalBlockPB(b));
  EXPECT_NE(text.find(R"("justify":{"ProposalId":"0102","SignInfos":{}})"), std::string::npos);

  pb::FilteredBlock fb;
  fb.set_bcname("qovar");
  fb.set_blockid("00ff");
  EXPECT_EQ(Compact(FromFilteredBlockPB(fb)), R"({"bcname":"qovar","blockid":"00ff"})");
}

TEST(DisplayTest, SystemStatusSelectsChains) {
  pb::SystemsStatus ss;
  ss.add_bcs_status()->set_bcname("qovar");
  ss.add_bcs_status()->set_bcname("other");
  // Joins the chain names with a comma after each, and gives "null" for a missing or null list, so
  // that it differs from an empty one.
  auto names = [](const json::Value& v) {
    std::string out;
    const json::Value* chains = v.Find("blockchains");
    if (chains == nullptr || chains->is_null()) return std::string("null");
    for (const auto& c : chains->elements()) out += c["name"].text() + ",";
    return out;
  };
  // Asking for "qovar" lists both chains, while "other" lists only itself.
  EXPECT_EQ(names(FromSystemStatusPB(&ss, "qovar")), "qovar,other,");
  EXPECT_EQ(names(FromSystemStatusPB(&ss, "other")), "other,");
  EXPECT_EQ(names(FromSystemStatusPB(&ss, "absent")), "null");
  EXPECT_EQ(Compact(FromSystemStatusPB(nullptr, "qovar")),
            R"({"blockchains":null,"peers":null,"speeds":null})");
}

TEST(DisplayTest, PlainJsonLeavesOutEmptyFieldsAndSortsMaps) {
  pb::AclStatus acl;
  acl.mutable_acl()->mutable_pm()->set_rule(pb::SIGN_THRESHOLD);
  // Two things are checked here: 1.0 prints as 1, and "a" comes before "b" although "b" is
  // inserted first.
  acl.mutable_acl()->mutable_pm()->set_acceptvalue(1.0);
  (*acl.mutable_acl()->mutable_aksweight())["b"] = 0.5;
  (*acl.mutable_acl()->mutable_aksweight())["a"] = 0.5;
  EXPECT_EQ(Compact(PlainJson(acl.acl())),
            R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{"a":0.5,"b":0.5}})");
  pb::ContractStatus cs;
  cs.set_contract_name("counter");
  cs.set_desc("hi");
  cs.set_timestamp(12);
  // The desc field is bytes, so "hi" appears as its base64 form "aGk=".
  EXPECT_EQ(Compact(PlainJson(cs)), R"({"contract_name":"counter","desc":"aGk=","timestamp":12})");
}

TEST(DisplayTest, IndentedTextUsesTwoSpaces) {
  json::Value v = json::Value::Object();
  v.Append("a", json::Value::Array());
  json::Value inner = json::Value::Array();
  inner.Append(json::Value::Int(1));
  v.Append("b", std::move(inner));
  // An empty array stays on one line even in indented text.
  EXPECT_EQ(ToText(v), "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
}

TEST(DisplayTest, ErrorNames) {
  EXPECT_EQ(ErrorName(9), "BLOCKCHAIN_NOTEXIST");
  // A code without a name falls back to its decimal digits.
  EXPECT_EQ(ErrorName(99), "99");
}

}  // namespace
}  // namespace qchain::client
