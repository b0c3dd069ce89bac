/*
 * Tests the ABI codec against ethers, run in a Node child process, and against hand-built bytes
 * and exact error texts. The ethers comparison writes its cases to a JSON file, lets the script
 * produce encodings, decodings and event logs, and matches the results back by array index. The
 * remaining tests need no Node: they cover method lookup, argument errors, refused specifications,
 * malformed data and the alternative input spellings. Type lists are written as JSON and turned
 * into parsed types by one shared helper.
 */
#include "bcs/contract/evm/abi/abi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bcs/contract/evm/vm/uint256.h"
#include "lib/utils/hex.h"
#include "lib/testing/testing.h"

namespace qchain::evm::abi {
namespace {

using nlohmann::json;

// Comes from a build-time macro. The ethers package is looked up under its node_modules, and the
// same path is handed to the script.
const std::string kNpm = QCHAIN_NPM_DIR;

// Accepts a plain type string, or an object with "type" and "components" for tuples. A spec that
// fails to parse is reported and left out, so the result can be shorter than the input. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
std::vector<Type> Types(const json& specs) {
  std::vector<Type> out;
  for (const auto& s : specs) {
    // The components are dumped back to text because ParseType takes JSON text, not a parsed
    // value.
    Result<Type> t = s.is_string() ? ParseType(s.get<std::string>())
                                   : ParseType(s["type"].get<std::string>(), s["components"].dump());
    EXPECT_TRUE(t.ok()) << s.dump() << ": " << t.status().ToString();
    if (t.ok()) out.push_back(*t);
  }
  return out;
}

// Types and values, written the way both codecs accept them.
json ValueCases() {
  // 2^256 - 1, the largest uint256.
  const std::string max256 =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  // -2^255, the smallest int256.
  const std::string min256 =
      "-57896044618658097711785492504343953926634992332820282019728792003956564819968";
  // The components have empty names, so values of this tuple are arrays in component order, such
  // as ["5", "five"], rather than objects.
  json tuple = {
      {"type", "tuple"},
      {"components", {{{"name", ""}, {"type", "uint8"}}, {{"name", ""}, {"type", "string"}}}}};
  // Each item pairs a dynamic member (bytes) with a static one (int16[2]), so the items need
  // offsets of their own inside the array.
  json tuples = {
      {"type", "tuple[]"},
      {"components", {{{"name", ""}, {"type", "bytes"}}, {{"name", ""}, {"type", "int16[2]"}}}}};
  // Values sit on the limits of their types: 8388607 is 2^23 - 1 for int24, and 66 hex digits make
  // 33 bytes, one more than a word. json::array is spelled out because nlohmann reads a brace list
  // of pairs that each start with a string as an object: {{"1", "2"}, {"3", "4"}} would become
  // {"1": "2", "3": "4"}.
  return json::array({
      {{"types", {"uint256", "uint8", "uint64"}},
       {"values", {max256, "255", "18446744073709551615"}}},
      {{"types", {"int256", "int256", "int8", "int24"}},
       {"values", {min256, "-1", "-128", "8388607"}}},
      {{"types", {"address", "bool", "bool"}},
       {"values", {"0x00000000000000000000000000000000000000ff", true, false}}},
      {{"types", {"bytes1", "bytes3", "bytes32"}},
       {"values", {"0xab", "0x010203", "0x" + std::string(64, 'e')}}},
      {{"types", {"bytes", "bytes", "string", "string"}},
       {"values",
        {"0x", "0x" + std::string(66, '7'), "", "héllo, wörld — a string over one word long"}}},
      {{"types", {"uint256[]", "uint8[3]", "string[]"}},
       {"values",
        {json::array({"1", "2", "3"}), json::array({"7", "8", "9"}),
         json::array({"a", "", "ccc"})}}},
      {{"types", {"bytes[][]", "uint16[2][]"}},
       {"values",
        {json::array({json::array({"0x01", "0x"}), json::array()}),
         json::array({json::array({"1", "2"}), json::array({"3", "4"})})}}},
      {{"types", {tuple, tuples}},
       {"values",
        {json::array({"5", "five"}),
         json::array({json::array({"0xdead", json::array({"-1", "2"})}),
                      json::array({"0x", json::array({"0", "-32768"})})})}}},
      {{"types", {"uint256[]"}}, {"values", {json::array()}}},
  });
}

TEST(Abi, EncodingAndDecodingMatchEthers) {
  // A stream that could not open the file converts to false, so a machine without ethers skips the
  // test instead of failing it.
  if (!std::ifstream(kNpm + "/node_modules/ethers/package.json")) {
    GTEST_SKIP() << "ethers is not installed under " << kNpm;
  }
  // The script's answers are looked up by position under the same two keys, so the order of the
  // cases must survive the round trip.
  json cases = {{"values", ValueCases()}, {"events", json::array()}};
  // Note interleaves indexed and plain inputs: id, tag and key travel in topics, while text, blob
  // and list are packed in data. The decoder has to merge both back into input order. tag is an
  // indexed string, so only its hash can be recovered.
  const std::string token_abi = R"([
    {"type":"event","name":"Transfer","anonymous":false,"inputs":[
      {"name":"from","type":"address","indexed":true},{"name":"to","type":"address","indexed":true},
      {"name":"value","type":"uint256","indexed":false}]},
    {"type":"event","name":"Note","anonymous":false,"inputs":[
      {"name":"id","type":"int32","indexed":true},{"name":"tag","type":"string","indexed":true},
      {"name":"text","type":"string","indexed":false},{"name":"key","type":"bytes8","indexed":true},
      {"name":"blob","type":"bytes","indexed":false},{"name":"list","type":"uint8[]","indexed":false}]}])";
  cases["events"].push_back({{"abi", json::parse(token_abi)},
                             {"name", "Transfer"},
                             {"values",
                              {"0x00000000000000000000000000000000000000aa",
                               "0x00000000000000000000000000000000000000bb", "1000"}}});
  cases["events"].push_back(
      {{"abi", json::parse(token_abi)},
       {"name", "Note"},
       {"values",
        {"-5", "tag text", "body text", "0x0102030405060708", "0xffee", json::array({"1", "2"})}}});
  qchain::testing::TempDir tmp("abi");
  std::string dir = tmp.path();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node reads it.
  std::ofstream(dir + "/abi_cases.json") << cases.dump();
  std::string cmd = "node " + std::string(QCHAIN_SOURCE_DIR) +
                    "/bcs/contract/evm/abi/testdata/abi_oracle.mjs " + kNpm + " " + dir +
                    "/abi_cases.json " + dir + "/abi_out.json";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir + "/abi_out.json");
  // With exceptions turned off, malformed output gives a discarded value, which the is_object
  // check below catches.
  json want = json::parse(f, nullptr, false);
  ASSERT_TRUE(want.is_object());

  for (size_t i = 0; i < cases["values"].size(); ++i) {
    const json& c = cases["values"][i];
    const json& w = want["values"][i];
    // The streamed message is evaluated only when the check fails. That matters because w is
    // const, and operator[] on a const object requires the key to exist.
    ASSERT_FALSE(w.contains("error")) << c.dump() << ": " << w["error"];
    std::vector<Type> types = Types(c["types"]);
    Result<std::string> enc = EncodeValues(types, c["values"].dump());
    ASSERT_TRUE(enc.ok()) << c.dump() << ": " << enc.status().ToString();
    EXPECT_EQ(utils::HexEncode(*enc), w["encoded"]) << c.dump();
    // Decodes the bytes from ethers rather than our own encoding, so matching mistakes in the
    // encoder and decoder cannot cancel out.
    Result<std::string> dec =
        DecodeValues(types, *utils::HexDecode(w["encoded"].get<std::string>()));
    ASSERT_TRUE(dec.ok()) << c.dump() << ": " << dec.status().ToString();
    // Compared as parsed JSON, so spacing and the order of object keys do not count.
    EXPECT_EQ(json::parse(*dec), w["decoded"]) << c.dump();
  }

  Result<ABI> abi = ABI::New(token_abi);
  ASSERT_TRUE(abi.ok()) << abi.status().ToString();
  for (size_t i = 0; i < cases["events"].size(); ++i) {
    const json& w = want["events"][i];
    std::vector<std::string> topics;
    for (const auto& t : w["topics"]) topics.push_back(*utils::HexDecode(t.get<std::string>()));
    // Neither event is anonymous, so the first topic is the event's identifier.
    const Event* ev = abi->EventByTopic(topics[0]);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->name, cases["events"][i]["name"]);
    Result<std::string> dec =
        abi->DecodeEvent(*ev, topics, *utils::HexDecode(w["data"].get<std::string>()));
    ASSERT_TRUE(dec.ok()) << dec.status().ToString();
    EXPECT_EQ(json::parse(*dec), w["decoded"]);
  }
}

// Also holds an "error" and a "fallback" entry, which parsing must accept although no test calls
// them. The tuple returned by info has named members, so it decodes to an object.
const char* kAbi = R"([
  {"type":"constructor","inputs":[{"name":"n","type":"string"},{"name":"supply","type":"uint256"}]},
  {"type":"function","name":"transfer","stateMutability":"nonpayable",
   "inputs":[{"name":"to","type":"address"},{"name":"value","type":"uint256"}],
   "outputs":[{"name":"","type":"bool"}]},
  {"type":"function","name":"info","inputs":[],
   "outputs":[{"name":"who","type":"address"},{"name":"pair","type":"tuple",
     "components":[{"name":"a","type":"uint8"},{"name":"b","type":"bytes2"}]}]},
  {"type":"error","name":"Bad","inputs":[]},
  {"type":"fallback"}
])";

// Error texts are compared whole, so rewording a message in the codec breaks this test.
TEST(Abi, MethodsByNameAndTheirErrors) {
  Result<ABI> abi = ABI::New(kAbi);
  ASSERT_TRUE(abi.ok()) << abi.status().ToString();
  // transfer(address,uint256) is a9059cbb; names not among the inputs are ignored.
  Result<std::string> call = abi->Encode(
      "transfer",
      json{{"to", "0x00000000000000000000000000000000000000aa"}, {"value", 7}, {"x", 1}}.dump());
  ASSERT_TRUE(call.ok()) << call.status().ToString();
  EXPECT_EQ(utils::HexEncode(call->substr(0, 4)), "a9059cbb");
  // Both arguments are static and take one 32-byte word each after the 4-byte selector: 68 bytes.
  EXPECT_EQ(call->size(), 4u + 64);
  // The constructor's arguments have no selector.
  Result<std::string> ctor = abi->Encode("", json{{"n", "x"}, {"supply", "1"}}.dump());
  ASSERT_TRUE(ctor.ok());
  // Four words: the offset of the string, supply, the string's length of 1, and "x" padded to 32
  // bytes.
  EXPECT_EQ(ctor->size(), 32u * 4);

  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", json::object(), "method nothing not found"},
      {"transfer", json{{"to", "0x00000000000000000000000000000000000000aa"}},
       "arg name value not found"},
      {"transfer", json{{"to", "0xaa"}, {"value", 1}},
       "invalid abi value: address must be 20 bytes of hex"},
      {"transfer", json{{"to", "0x00000000000000000000000000000000000000aa"}, {"value", -1}},
       "invalid abi value: negative value for an unsigned type"},
      {"transfer", json{{"to", "0x00000000000000000000000000000000000000aa"}, {"value", "1.5"}},
       "invalid abi value: not an integer: 1.5"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = abi->Encode(c.method, c.args.dump());
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.status().ToString(), c.error);
  }
  // An empty method name selects the constructor, which this specification does not declare.
  Result<ABI> no_ctor = ABI::New(R"([{"type":"function","name":"f","inputs":[]}])");
  ASSERT_TRUE(no_ctor.ok());
  EXPECT_EQ(no_ctor->Encode("", "{}").status().ToString(), "missing method mane");
  // Arguments that are not an object have none of the inputs.
  EXPECT_EQ(abi->Encode("transfer", "[1, 2]").status().ToString(), "arg name to not found");

  // Outputs: one object per value; a tuple with named members is an object.
  std::string data = std::string(31, '\0') + "\xbb" + std::string(31, '\0') + "\x05" + "\x01\x02" +
                     std::string(30, '\0');
  // The data is three words: the address and the 5 are right-aligned, the bytes2 is left-aligned
  // with zeros after it. The tuple is static, so its members lie inline with no offset word.
  Result<std::string> out = abi->DecodeOutputs("info", data);
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(
      *out,
      R"([{"who":"0x00000000000000000000000000000000000000bb"},{"pair":{"a":"5","b":"0102"}}])");
}

TEST(Abi, BadSpecificationsAndData) {
  const char* bad_abis[] = {
      "not json",
      "{}",
      R"([{"type":"function","name":"f","inputs":[{"name":"a","type":"uint7"}]}])",
      R"([{"type":"function","name":"f","inputs":[{"name":"a","type":"bytes33"}]}])",
      R"([{"type":"function","name":"f","inputs":[{"name":"a","type":"fixed128x18"}]}])",
      R"([{"type":"function","name":"f","inputs":[{"name":"a","type":"uint8[0]"}]}])",
      R"([{"type":"function","name":"f","inputs":[{"name":"a","type":"uint8[2"}]}])",
      R"([{"type":"function","name":"f","inputs":[{"name":"a","type":"tuple"}]}])",
      R"([{"type":"function","name":"f","inputs":[{"name":"a"}]}])",
      R"([{"type":"mystery"}])",
  };
  // One bad entry must fail the whole specification, rather than being dropped from it.
  for (const char* a : bad_abis) EXPECT_FALSE(ABI::New(a).ok()) << a;

  std::vector<Type> str = Types(json::array({"string"}));
  struct Case {
    const char* name;
    std::string data;
  };
  // One word holding 32: the offset of a tail that starts right after a one-word head.
  std::string w1 = std::string(31, '\0') + "\x20";
  // A string is an offset word, then at that offset a length word and the bytes. 0x40 points to
  // byte 64 of 32 bytes of data, and a length of 5 has only the 3 bytes "abc" behind it. The
  // all-0xff words are 2^256 - 1, which must be refused without wrapping in size arithmetic.
  const Case cases[] = {
      {"empty", ""},
      {"offset past the end", std::string(31, '\0') + "\x40"},
      {"huge offset", std::string(32, '\xff')},
      {"length past the end", w1 + std::string(31, '\0') + "\x05" + "abc"},
      {"huge length", w1 + std::string(32, '\xff')},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeValues(str, c.data).ok()) << c.name;

  // uint8 out of range, a bool of 2 and an address with high bytes are refused.
  EXPECT_FALSE(
      DecodeValues(Types(json::array({"uint8"})), std::string(30, '\0') + "\x01\x00").ok());
  EXPECT_FALSE(DecodeValues(Types(json::array({"bool"})), std::string(31, '\0') + "\x02").ok());
  EXPECT_FALSE(
      DecodeValues(Types(json::array({"address"})), std::string(1, '\x01') + std::string(31, '\0'))
          .ok());
  // The word holds 128, one above the int8 maximum of 127. A real -128 would be sign-extended,
  // with 0xff in the upper 31 bytes.
  EXPECT_FALSE(DecodeValues(Types(json::array({"int8"})), std::string(31, '\0') + "\x80").ok());

  // An array of 1000 offsets that all point at one 1000-item array would decode a million
  // items from 64 KB; it runs out of budget instead.
  std::vector<Type> nested = Types(json::array({"uint256[][]"}));
  std::string d = w1;
  uint256 n(1000);
  d += n.ToBytes32();
  // Offsets count from just after the outer length word, so 32 * 1000 skips the 1000 offset words
  // and lands on the inner array's length.
  for (int i = 0; i < 1000; ++i) d += uint256(32 * 1000).ToBytes32();  // every item: same tail
  d += n.ToBytes32();
  for (int i = 0; i < 1000; ++i) d += uint256(i).ToBytes32();
  Result<std::string> r = DecodeValues(nested, d);
  EXPECT_FALSE(r.ok());
}

TEST(Abi, TextFormsRoundTrip) {
  std::vector<Type> types = Types(json::array({"int16", "bytes", "address", "uint256"}));
  // Uses the alternative spellings: negative hex, upper-case hex without "0x", and a JSON integer.
  // Decoding must return the one standard form of each, so "-0x10" comes back as "-16".
  json values = json::array({"-0x10", "ABCD", "00000000000000000000000000000000000000AA", 42});
  Result<std::string> enc = EncodeValues(types, values.dump());
  ASSERT_TRUE(enc.ok()) << enc.status().ToString();
  Result<std::string> dec = DecodeValues(types, *enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, R"(["-16","abcd","0x00000000000000000000000000000000000000aa","42"])");
  EXPECT_FALSE(EncodeValues(types, R"({"a": 1})").ok());
  // Strings with invalid UTF-8 come out with a replacement character instead of throwing.
  std::string bad = uint256(32).ToBytes32() + uint256(2).ToBytes32() + "a\xff" +
                    std::string(30, '\0');
  // The bytes EF BF BD are U+FFFD in UTF-8. They replace the lone 0xff, and the valid "a" before
  // it is kept.
  EXPECT_EQ(*DecodeValues(Types(json::array({"string"})), bad), "[\"a\xef\xbf\xbd\"]");
}

}  // namespace
}  // namespace qchain::evm::abi
