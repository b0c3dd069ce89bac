/*
 * Tests GenesisBlock::New, the RootConfig getters and CalcAward by feeding literal JSON documents
 * in and comparing the results as text or numbers. The award tests go through the cache as well as
 * the calculation, and the getter test reads one rich document, then one with an explicit
 * genesis_consensus, then bare RootConfig values. The last two tests cover what parsing itself
 * does: the rewriting under "nofee" and the refusal of wrongly typed values.
 */
#include "bcs/ledger/qledger/ledger/genesis.h"

#include <gtest/gtest.h>

namespace qchain::ledger {
namespace {

// Gives nullptr after recording the parse failure. It uses EXPECT because gtest's ASSERT macros
// need a function returning void, so a caller that wants to stop must check the pointer itself.
std::shared_ptr<GenesisBlock> Must(const std::string& js) {
  auto g = GenesisBlock::New(js);
  EXPECT_TRUE(g.ok()) << g.status().message();
  return g.ok() ? *g : nullptr;
}

TEST(GenesisTest, AwardDecay) {
  // The period is height / height_gap in integer division: height 299 with gap 100 is period 2, so
  // 1000000 * 0.5 * 0.5 = 250000. With gap -1, height -2 is also period 2, and 7 * 0.25 = 1.75
  // rounds to 2. The row at height 1000000000000 has that many periods, so one multiplication per
  // period would not finish in useful time.
  struct Case {
    const char* doc;
    int64_t height;
    const char* award;
  } cases[] = {
      {R"({"award":"1000000","award_decay":{"height_gap":100,"ratio":0.5}})", 0, "1000000"},
      {R"({"award":"1000000","award_decay":{"height_gap":100,"ratio":0.5}})", 99, "1000000"},
      {R"({"award":"1000000","award_decay":{"height_gap":100,"ratio":0.5}})", 100, "500000"},
      {R"({"award":"1000000","award_decay":{"height_gap":100,"ratio":0.5}})", 199, "500000"},
      {R"({"award":"1000000","award_decay":{"height_gap":100,"ratio":0.5}})", 299, "250000"},
      {R"({"award":"3","award_decay":{"height_gap":1,"ratio":0.5}})", 1, "2"},    // 1.5 rounds up
      {R"({"award":"3","award_decay":{"height_gap":1,"ratio":0.5}})", 2, "1"},    // 0.75
      {R"({"award":"3","award_decay":{"height_gap":1,"ratio":0.5}})", 3, "0"},    // 0.375
      {R"({"award":"7","award_decay":{"height_gap":0,"ratio":0.5}})", -5, "7"},   // constant
      {R"({"award":"7","award_decay":{"height_gap":-1,"ratio":0.5}})", -2, "2"},  // period 2
      {R"({"award":"7","award_decay":{"height_gap":1,"ratio":0.5}})", -2, "7"},   // period < 0
      {R"({"award":"99999999999999999999999"})", 3, "99999999999999999999999"},   // gap 0: exact
      {R"({"award":"5","nofee":true,"award_decay":{"height_gap":1,"ratio":2}})", 4, "0"},
      {R"({"award":"1","award_decay":{"height_gap":1,"ratio":1}})", 1000000000000, "1"},
      {R"({"award":"x1"})", 1, "0"},  // not a decimal integer: no award
  };
  for (const auto& c : cases) {
    // Each row gets its own block, so its first CalcAward starts from an empty cache.
    auto g = Must(c.doc);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->CalcAward(c.height).ToDecimal(), c.award) << c.doc << " @" << c.height;
    // A second call is served from the cache with the same value.
    EXPECT_EQ(g->CalcAward(c.height).ToDecimal(), c.award) << c.doc;
  }
}

TEST(GenesisTest, AwardCacheEvictsAndRecomputes) {
  auto g = Must(R"({"award":"1048576","award_decay":{"height_gap":1,"ratio":0.5}})");
  // 1500 different periods exceed the cache's 1000 entries, so early periods have to be dropped
  // along the way.
  for (int64_t h = 0; h < 1500; ++h) (void)g->CalcAward(h);
  // Period 3 is 1048576 / 8 = 131072 and period 20 is 1048576 / 2^20 = 1, whether cached or worked
  // out again.
  EXPECT_EQ(g->CalcAward(3).ToDecimal(), "131072");
  EXPECT_EQ(g->CalcAward(20).ToDecimal(), "1");
}

TEST(GenesisTest, Getters) {
  // The document also covers key matching: "Consensus" is capitalised, "unknown" has no field and
  // must be ignored, and the nested "reserved_whitelist" account lands in a flat field.
  auto g = Must(R"({
    "version": "1", "crypto": "", "maxblocksize": "128", "irreversibleslidewindow": "12",
    "Consensus": {"type": "single", "miner": "M"}, "period": "3000",
    "predistribution": [{"address": "A", "quota": "100"}, {"address": "B", "quota": "0"}],
    "gas_price": {"cpu_rate": 1, "mem_rate": 2, "disk_rate": 3, "qfee_rate": 4},
    "new_account_resource_amount": 1000,
    "reserved_contracts": [{"module_name": "wasm", "contract_name": "c", "method_name": "m",
                            "args": {"k": "v"}}],
    "reserved_whitelist": {"account": "W"},
    "qtoken_admins": {"x": true}, "qtoken_fee": {"m": 5},
    "unknown": [1, 2, 3]
  })");
  ASSERT_NE(g, nullptr);
  const RootConfig& c = g->GetConfig();
  EXPECT_EQ(c.GetCryptoType(), "default");
  // 128 << 20 = 134217728.
  EXPECT_EQ(c.GetMaxBlockSizeInByte(), 134217728);
  EXPECT_EQ(c.GetIrreversibleSlideWindow(), 12);
  EXPECT_EQ(c.GetNewAccountResourceAmount(), 1000);
  // Without genesis_consensus in the document, the object is built from the consensus type, the
  // miner and the period; the period stays a string.
  EXPECT_EQ(json::Encode(c.GetGenesisConsensus()),
            R"({"name":"single","config":{"miner":"M","period":"3000"}})");
  auto pd = c.GetPredistribution();
  ASSERT_EQ(pd.size(), 2u);
  EXPECT_EQ(pd[1].address, "B");
  EXPECT_EQ(pd[1].quota, "0");
  EXPECT_EQ(c.GetGasPrice().qfee_rate(), 4);
  auto rc = c.GetReservedContract();
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0].args().at("k"), "v");
  EXPECT_EQ(rc[0].resource_limits_size(), 0);
  EXPECT_TRUE(rc[0].amount().empty());
  auto fc = c.GetForbiddenContract();
  ASSERT_EQ(fc.size(), 1u);  // one request even when nothing is configured
  EXPECT_TRUE(fc[0].contract_name().empty());
  EXPECT_EQ(c.GetGroupChainContract().size(), 1u);
  EXPECT_EQ(c.GetReservedWhitelistAccount(), "W");
  EXPECT_TRUE(c.qtoken_admins.at("x"));
  EXPECT_EQ(c.qtoken_fee.at("m"), 5);

  // A given genesis_consensus comes back as written, with nothing merged into it.
  auto given = Must(R"({"genesis_consensus": {"name": "tdpos", "config": {"a": 1}}})");
  EXPECT_EQ(json::Encode(given->GetConfig().GetGenesisConsensus()),
            R"({"name":"tdpos","config":{"a":1}})");

  // The whole text must be a decimal integer: "128MB" and "1.5" give 0 rather than a parsed
  // prefix, while a leading sign is accepted, so "+1" is 1 << 20 = 1048576.
  struct {
    const char* size;
    int64_t bytes;
  } sizes[] = {{"128", 134217728}, {"128MB", 0}, {"", 0}, {"+1", 1048576}, {"1.5", 0}};
  for (const auto& s : sizes) {
    RootConfig r;
    r.maxblocksize = s.size;
    EXPECT_EQ(r.GetMaxBlockSizeInByte(), s.bytes) << s.size;
  }
}

TEST(GenesisTest, NoFeeZeroesAwardAccountFeeAndGas) {
  auto g = Must(R"({"nofee": true, "award": "100", "new_account_resource_amount": 7,
                   "gas_price": {"cpu_rate": 1, "mem_rate": 2, "disk_rate": 3, "qfee_rate": 4}})");
  // The zeroes are written into the parsed configuration itself, so code that reads the fields
  // directly sees them too.
  EXPECT_EQ(g->GetConfig().award, "0");
  EXPECT_EQ(g->GetConfig().new_account_resource_amount, 0);
  EXPECT_EQ(g->GetConfig().GetGasPrice().cpu_rate(), 0);
  EXPECT_EQ(g->GetConfig().GetGasPrice().qfee_rate(), 0);
}

TEST(GenesisTest, StrictTypes) {
  // Fragments are matched instead of whole messages, so a row fixes the field or type that is
  // reported but not the full wording.
  struct Case {
    const char* doc;
    const char* want;  // fragment of the error; nullptr: accepted
  } cases[] = {
      {"", "genesis config is empty"},
      {"{", "json"},
      {R"({"maxblocksize": 128})", "RootConfig.maxblocksize of type string"},
      {R"({"new_account_resource_amount": "1000"})", "of type int64"},
      {R"({"new_account_resource_amount": 1.5})", "number 1.5"},
      {R"({"award_decay": {"height_gap": "10"}})", "height_gap of type int64"},
      {R"({"award_decay": {"ratio": "0.5"}})", "ratio of type float64"},
      {R"({"nofee": "true"})", "of type bool"},
      {R"({"predistribution": {"address": "A"}})", "slice"},
      {R"({"predistribution": [{"quota": 100}]})", "quota of type string"},
      {R"({"reserved_contracts": [{"args": {"k": 1}}]})", "of type string"},
      {R"({"genesis_consensus": "single"})", "genesis_consensus"},
      {R"({"qtoken_fee": {"m": "5"}})", "of type int64"},
      {R"({"maxblocksize": null, "award_decay": {"ratio": 1}})", nullptr},  // null is no value
      {R"({"MAXBLOCKSIZE": "1"})", nullptr},                                // any case
  };
  for (const auto& c : cases) {
    auto g = GenesisBlock::New(c.doc);
    if (c.want == nullptr) {
      EXPECT_TRUE(g.ok()) << c.doc << ": " << g.status().message();
      continue;
    }
    // Stops here if the document was accepted, since there would be no error message to search.
    ASSERT_FALSE(g.ok()) << c.doc;
    EXPECT_NE(g.status().message().find(c.want), std::string::npos)
        << c.doc << ": " << g.status().message();
  }
}

}  // namespace
}  // namespace qchain::ledger
