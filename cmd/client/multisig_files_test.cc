/*
 * Checks the JSON forms of the multisig records, the placing of party records by index and the
 * splitting of list arguments. The record tests compare exact text or decode what was encoded,
 * then feed in malformed input that must be refused. The slot test runs a table of index lists
 * against the exact error messages.
 */
#include "cmd/client/multisig_files.h"

#include <gtest/gtest.h>

namespace qchain::client {
namespace {

TEST(MultisigFilesTest, SideFileHoldsOnlyTheSharedKeyAndThePartyKeys) {
  MultisigData d{"\x04" + std::string(64, 'c'), {R"({"Curvname":"P-256"})", "k2"}};
  std::string text = EncodeMultisigData(d);
  // Finding the prefix at position 0 shows that "C" is written first and that no blanks are added.
  EXPECT_EQ(text.rfind(R"({"C":")", 0), 0u) << text;
  EXPECT_EQ(text.find("KList"), std::string::npos);
  auto back = DecodeMultisigData(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, d);
  // Keys in another case; unknown keys (an older file's nonce list) are ignored.
  back = DecodeMultisigData(R"({"c":"AQ==","pubkeys":["YQ=="],"KList":["AA=="]})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (MultisigData{"\x01", {"a"}}));
  // In turn: not an object, a number for the key, a string for the list, an element that is not
  // Base64, and JSON cut short.
  for (const char* bad : {"[]", R"({"C":5})", R"({"PubKeys":"YQ=="})", R"({"PubKeys":["%"]})",
                          "{"}) {
    EXPECT_FALSE(DecodeMultisigData(bad).ok()) << bad;
  }
}

TEST(MultisigFilesTest, PartyRecords) {
  PartyRecord first{"ri", 2, ""};
  EXPECT_EQ(EncodePartyRecord(first, "Ri"), R"({"Ri":"cmk=","Index":2})");
  PartyRecord second{"si", 0, "r"};
  EXPECT_EQ(EncodePartyRecord(second, "Si"), R"({"Si":"c2k=","Index":0,"R":"cg=="})");
  // The lower-case keys must still match the "Si" asked for, and the result must equal the record
  // encoded above.
  auto back = DecodePartyRecord(R"({"si":"c2k=","index":0,"r":"cg=="})", "Si");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, second);
  // The index must be a JSON integer: neither the string "0" nor the fraction 1.5 is converted.
  EXPECT_FALSE(DecodePartyRecord(R"({"Si":"c2k=","Index":"0"})", "Si").ok());
  EXPECT_FALSE(DecodePartyRecord(R"({"Si":"c2k=","Index":1.5})", "Si").ok());
  // No index at all is no party.
  EXPECT_EQ(DecodePartyRecord(R"({"Si":"c2k="})", "Si")->index, -1);
}

TEST(MultisigFilesTest, EveryPartyExactlyOnce) {
  struct Case {
    std::vector<int64_t> indices;
    size_t n;
    std::string error;  // empty: accepted
  } cases[] = {
      {{0, 1, 2}, 3, ""},
      {{2, 0, 1}, 3, ""},  // any order
      {{0, 0, 2}, 3, "party 0 is given twice"},
      {{0, 1}, 3, "party 2 is missing"},
      {{0, 3, 1}, 3, "partial signature data is invalid"},
      {{-1, 0, 1}, 3, "partial signature data is invalid"},
      {{INT64_MAX, 0}, 2, "partial signature data is invalid"},
  };
  for (const auto& c : cases) {
    std::vector<PartyRecord> recs;
    // Each value carries its own index, so the order can be checked afterwards: from {2, 0, 1},
    // slot 0 must hold "v0" whatever place it was given in.
    for (int64_t i : c.indices) recs.push_back({"v" + std::to_string(i), i, ""});
    auto slots = SlotsByIndex(recs, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(slots.ok()) << slots.status().message();
      for (size_t i = 0; i < c.n; ++i) EXPECT_EQ((*slots)[i].value, "v" + std::to_string(i));
    } else {
      ASSERT_FALSE(slots.ok());
      EXPECT_EQ(slots.status().message(), c.error);
    }
  }
}

TEST(MultisigFilesTest, ListsSplitAtEveryComma) {
  EXPECT_EQ(SplitComma(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitComma("a.json, b.json"), (std::vector<std::string>{"a.json", " b.json"}));
  // Neighbouring and trailing commas each yield an empty name instead of being dropped.
  EXPECT_EQ(SplitComma("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

}  // namespace
}  // namespace qchain::client
