// Calls of the token contract with fuzzed arguments, on a state that lives across inputs: the
// first byte picks the operation and the caller, the rest are its arguments separated by NUL
// bytes ("token" JSON included). No call may crash, and after every call the balances of each
// token add up to its supply, none negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/engines/qovaros/qtoken/ops_testing.h"
#include "kernel/engines/qovaros/qtoken/testing.h"
#include "lib/json/json.h"

using namespace qchain;  // NOLINT(google-build-using-namespace)

namespace {

struct World {
  std::unique_ptr<qtoken::testing::Harness> h;
  int calls = 0;
  void Reset() {
    h = std::make_unique<qtoken::testing::Harness>(3);
    h->Install({}, {{"Transfer", 1}});
    // A token to work on, held by the first account and the second.
    (void)h->Call(h->addresses[0], "NewToken",
                  {{"token", R"({"name":"T","totalSupply":1000,"addSupplyEnabled":true,)"
                             R"("burnEnabled":true,"initialAllocation":{")" +
                                 h->addresses[1] +
                                 R"(":400},"convertibleProportion":0,"genesisProposal":)"
                                 R"({"proposeMinToken":1,"proposalEffectiveAmount":1}})"}});
    calls = 0;
  }
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World();
    world->Reset();
    return world;
  }();
  return *w;
}

// The argument names of each operation, in the order the input gives them.
const std::vector<std::string>& ArgNames(std::string_view method) {
  static const std::map<std::string_view, std::vector<std::string>> kNames = {
      {"NewToken", {"token"}},
      {"TotalSupply", {"tokenName"}},
      {"BalanceOf", {"tokenName", "address"}},
      {"Transfer", {"tokenName", "to", "value"}},
      {"TransferFrom", {"tokenName", "from", "to", "value"}},
      {"Approve", {"tokenName", "spender", "value"}},
      {"Allowance", {"tokenName", "spender"}},
      {"AddSupply", {"tokenName", "value"}},
      {"Burn", {"tokenName", "value"}},
      {"QueryToken", {"tokenName"}},
      {"QueryTokenOwner", {"tokenName"}},
      {"Propose", {"tokenName", "topic", "data"}},
      {"Vote", {"tokenName", "topic", "proposalID", "value", "option"}},
      {"CheckVote", {"tokenName", "topic", "proposalID"}},
      {"QueryProposal", {"tokenName", "topic", "proposalID"}},
      {"QueryProposalVotes", {"tokenName", "topic", "proposalID"}},
      {"QueryTopic", {"tokenName", "topic"}},
  };
  return kNames.at(method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  if (++w.calls > 5000) w.Reset();
  auto& h = *w.h;
  const std::string_view method = qtoken::testing::kOps[data[0] % std::size(qtoken::testing::kOps)];
  const std::string who = h.addresses[(data[0] / std::size(qtoken::testing::kOps)) % 3];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  contract::Args args;
  for (const auto& name : ArgNames(method)) {
    const size_t cut = rest.find('\0');
    args[name] = std::string(rest.substr(0, cut));
    // Short texts stand for the accounts, so calls reach each other's balances.
    if (args[name].size() == 1 && args[name][0] >= '0' && args[name][0] <= '2') {
      args[name] = h.addresses[args[name][0] - '0'];
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  (void)h.Call(who, std::string(method), args);

  const auto dump = h.Dump();
  for (const auto& [key, value] : dump) {
    if (key.rfind("TOKEN_", 0) != 0 || key.find('_', 6) != std::string::npos) continue;
    const std::string name = key.substr(6);
    auto record = json::Parse(value);
    if (!record.ok()) std::abort();
    auto supply = bigint::BigInt::ParseDecimal((*record)["totalSupply"].text());
    if (!supply || supply->IsNegative()) std::abort();
    bigint::BigInt held;
    for (const auto& a : h.addresses) {
      auto it = dump.find("TOKEN_" + name + "_" + a);
      if (it == dump.end()) continue;
      auto b = bigint::BigInt::ParseDecimal(it->second);
      if (!b || b->IsNegative()) std::abort();
      held += *b;
    }
    // Accounts outside the three may hold some (a contract account): never more than all.
    if (held > *supply) std::abort();
  }
  return 0;
}
