/*
 * Pins the exact output of the argument converters, the two encoders and the splitting of a
 * balance into parts. Most tests walk a table of cases, with the input streamed into the failure
 * message so that a broken row can be found. The helpers Plain and Evm chain decoding and
 * conversion, so an error from either step surfaces in the same result.
 */
#include "cmd/client/contract_args.h"

#include <gtest/gtest.h>

#include "lib/utils/base64.h"
#include "service/pb/qchain.pb.h"

namespace qchain::client {

// Declared outside the unnamed namespace because it is defined elsewhere with external linkage;
// inside it, the name would refer to a different, undefined function.
Result<std::vector<std::string>> GenSplitOutputs(const std::string& total_text, int64_t n);

namespace {

// A decoding error returns early through the macro, so the conversion runs only on input that
// parsed to an object or null.
Result<ContractArgs> Plain(std::string_view text) {
  QC_ASSIGN_OR_RETURN(auto obj, DecodeContractArgs(text));
  return ConvertToQovar3Args(obj);
}

Result<ContractArgs> Evm(std::string_view text) {
  QC_ASSIGN_OR_RETURN(auto obj, DecodeContractArgs(text));
  return ConvertToQovar3EvmArgs(obj);
}

// Error texts are compared in full, which also fixes how rejected values are printed: 1.5e3 as
// 1500, null as <nil>, and nested objects with their keys sorted.
TEST(ContractArgsTest, PlainArgumentsAreStringsOnly) {
  struct Case {
    const char* text;
    std::string error;  // empty: success
    ContractArgs want;
  } cases[] = {
      {"{}", "", {}},
      {"null", "", {}},  // no object at all
      {R"({"key":"k1","v":"\u00e9"})", "", {{"key", "k1"}, {"v", "\xc3\xa9"}}},
      {R"({"k":5,"k":"five"})", "", {{"k", "five"}}},  // a repeated key keeps its last value
      {R"({"n":5})", "bad key n, expect string value, got 5", {}},
      {R"({"n":1.5e3})", "bad key n, expect string value, got 1500", {}},
      {R"({"b":true})", "bad key b, expect string value, got true", {}},
      {R"({"z":null})", "bad key z, expect string value, got <nil>", {}},
      {R"({"a":[1,"x"]})", R"(bad key a, expect string value, got [1,"x"])", {}},
      {R"({"o":{"y":1,"x":2}})", R"(bad key o, expect string value, got {"x":2,"y":1})", {}},
  };
  for (const auto& c : cases) {
    auto got = Plain(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.status().message(), c.error) << c.text;
    }
  }
  // Neither an array nor a bare value is an argument object.
  EXPECT_FALSE(Plain("[]").ok());
  // A bare string is valid JSON, so this fails on the object check, whereas the unclosed brace
  // below fails in the parser.
  EXPECT_FALSE(Plain("\"x\"").ok());
  EXPECT_FALSE(Plain("{").ok());
}

TEST(ContractArgsTest, EvmInputIsSortedCompactJsonThroughDoubles) {
  struct Case {
    const char* text;
    const char* input;
  } cases[] = {
      {"null", "null"},
      {R"({"b":"x","a":1})", R"({"a":1,"b":"x"})"},
      // Twenty digits round to the nearest double, as a generic decoder holds them.
      {R"({"v":"1","n":12345678901234567891})", R"({"n":12345678901234567000,"v":"1"})"},
      {R"({"n":1e21,"f":0.5})", R"({"f":0.5,"n":1e+21})"},
      {R"({"s":"<a&b>"})", R"({"s":"\u003ca\u0026b\u003e"})"},
      {R"({"o":{"z":[2,1],"a":true}})", R"({"o":{"a":true,"z":[2,1]}})"},
  };
  for (const auto& c : cases) {
    auto got = Evm(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(got->at("input"), c.input) << c.text;
    EXPECT_EQ(got->at("jsonEncoded"), "true");
    // The size check catches an extra key that the two lookups above would miss.
    EXPECT_EQ(got->size(), 2u);
  }
}

TEST(ContractArgsTest, InitArgsAndCodeDescription) {
  EXPECT_EQ(EncodeInitArgs({}), "{}");
  // Given b before a, the output still starts with a, and an empty value stays an empty string
  // instead of being dropped.
  EXPECT_EQ(EncodeInitArgs({{"b", "value"}, {"a", ""}}), R"({"a":"","b":"dmFsdWU="})");

  pb::WasmCodeDesc desc;
  ASSERT_TRUE(desc.ParseFromString(PrepareCodeDesc("c", "wasm")));
  EXPECT_EQ(desc.runtime(), "c");
  EXPECT_EQ(desc.contract_type(), "wasm");
  // Only fields 1 and 5 are on the wire: 0x0a len "c" 0x2a len "wasm".
  EXPECT_EQ(PrepareCodeDesc("c", "wasm"), std::string("\x0a\x01"
                                                      "c"
                                                      "\x2a\x04"
                                                      "wasm",
                                                      9));
  // An empty runtime leaves its field off the wire, so 5 bytes remain: tag, length 3 and "evm".
  // The literal is split after \x03 because the letter e is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(PrepareCodeDesc("", "evm"), std::string("\x2a\x03"
                                                    "evm",
                                                    5));
}

// The remainder goes to the last part: 10 in 3 gives 3, 3 and 4. The 30-digit total exceeds 64
// bits, so it shows that the arithmetic does not pass through a machine integer.
TEST(UtxoSplitTest, PartsAddUpToTheBalance) {
  struct Case {
    const char* total;
    int64_t n;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {"10", 3, {"3", "3", "4"}},
      {"10", 1, {"10"}},
      {"4", 4, {"1", "1", "1", "1"}},
      {"4", 5, {}},  // more parts than tokens
      {"0", 1, {}},  // nothing to split
      {"123456789012345678901234567890",
       2,
       {"61728394506172839450617283945", "61728394506172839450617283945"}},
  };
  for (const auto& c : cases) {
    auto got = GenSplitOutputs(c.total, c.n);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.total << "/" << c.n;
      // Both refusals, too many parts and a zero total, share this one message.
      EXPECT_EQ(got.status().message(), "illegal splitutxo, splitutxo <= BALANCE required");
    } else {
      ASSERT_TRUE(got.ok()) << c.total << "/" << c.n;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace qchain::client
