// The ledger agent's answers from the genesis configuration, and the group records the engine
// reads to choose the parallel chains it loads.
#include "kernel/engines/qovaros/agent/agent.h"

#include <gtest/gtest.h>

#include "kernel/engines/qovaros/parachain/parachain.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {
namespace {

using qovaros::agent::LedgerAgent;

// Every row gets a chain of its own, and the agent reads its genesis through a context in which
// only the ledger is set. LedgerOnly builds such a chain without a state.
TEST(LedgerAgentTest, ConsensusConfAndCryptoKindFromTheGenesis) {
  struct Case {
    const char* what;
    const char* members;  // appended to the genesis
    // For a failing row this is compared with the whole status message, so the wording must match
    // exactly.
    const char* want;     // the JSON, or the error text
    bool ok;
  };
  // The config object is encoded again with its keys in order and then stored as a string inside
  // the outer JSON, hence the escaped quotes. Numbers lose their source spelling on the way: 2.50
  // comes back as 2.5 and 1e2 as 100.
  const Case cases[] = {
      {"keys sorted, config as a JSON string",
       R"("genesis_consensus":{"name":"single","config":{"period":"3000","miner":"m"}})",
       R"({"name":"single","config":"{\"miner\":\"m\",\"period\":\"3000\"}"})", true},
      {"nested objects sorted and numbers as a generic decoder holds them",
       R"("genesis_consensus":{"name":"x","config":{"b":{"z":1,"a":2.50},"a":[1e2]}})",
       R"({"name":"x","config":"{\"a\":[100],\"b\":{\"a\":2.5,\"z\":1}}"})", true},
      {"no consensus at all", R"("x":1)", "consensus config set error,unset name", false},
      {"no name", R"("genesis_consensus":{"config":{}})", "consensus config set error,unset name",
       false},
      {"no config", R"("genesis_consensus":{"name":"single"})",
       "consensus config set error,unset config", false},
      {"a numeric name", R"("genesis_consensus":{"name":7,"config":{}})",
       "consensus name set error", false},
  };
  NodeDir node;
  int i = 0;
  for (const Case& c : cases) {
    // The fixed members end in a comma so that a row's members can follow directly. The 1000 here
    // is the gas amount expected below.
    const std::string genesis = std::string(R"({"version":"1","maxblocksize":"1","award":"0",)") +
                                R"("new_account_resource_amount":1000,)" + c.members + "}";
    // All rows share one NodeDir, so each needs its own chain name (l0, l1 and so on) for its
    // genesis file and ledger.
    auto led = node.LedgerOnly("l" + std::to_string(i++), genesis);
    ASSERT_TRUE(led.ok()) << c.what << ": " << led.status().ToString();
    qovaros::common::ChainCtx ctx(nullptr, nullptr, nullptr);
    ctx.ledger = *led;
    LedgerAgent a(qovaros::agent::AgentViewOf(&ctx));
    auto conf = a.GetConsensusConf();
    if (c.ok) {
      ASSERT_TRUE(conf.ok()) << c.what << ": " << conf.status().ToString();
      EXPECT_EQ(*conf, c.want) << c.what;
    } else {
      EXPECT_EQ(conf.status().message(), c.want) << c.what;
    }
    // Checked for the failing rows too: a bad consensus section leaves these answers alone, and
    // the kind is "default" although this genesis has no crypto member.
    EXPECT_EQ(a.GetCryptoType(), "default");
    EXPECT_EQ(a.GetNewAccountGas(), 1000);
    EXPECT_EQ(a.GetNewGovGas(), a.GetNewAccountGas());
    (*led)->Close();
  }
}

class MapReader : public ledger::QMSnapshotReader {
 public:
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    if (fail) return Status::Error("Key not found");
    auto it = values.find(std::string(bucket) + "/" + std::string(key));
    // An absent key is an empty value with an OK status, not an error, so the "none" lookup fails
    // only at decoding.
    return it == values.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> values;
  bool fail = false;
};

TEST(ParaChainGroupTest, ReadsTheRootChainsGroupRecord) {
  MapReader r;
  r.values["$parachain/c1"] = R"({"name":"c1","admin":["a"],"identities":["x","y"],"status":0})";
  r.values["$parachain/c2"] = R"({"name":"c2","status":1})";
  r.values["$parachain/c3"] = R"({"name":"c3","status":"on"})";
  auto g = parachain::GetParaChainGroup(r, "c1");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->admin, std::vector<std::string>{"a"});
  EXPECT_EQ(g->identities, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(g->status, 0);
  EXPECT_EQ(parachain::GetParaChainGroup(r, "c2")->status, 1);
  EXPECT_FALSE(parachain::GetParaChainGroup(r, "c3").ok());    // a status that is no number
  EXPECT_FALSE(parachain::GetParaChainGroup(r, "none").ok());  // no record: nothing to decode
  // c1 is still in the map, so the message can only come from the reader, passed on unchanged.
  r.fail = true;
  EXPECT_EQ(parachain::GetParaChainGroup(r, "c1").status().message(), "Key not found");
}

}  // namespace
}  // namespace qchain::enginetest
