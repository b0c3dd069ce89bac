// Random sequences of token and proposal calls from several accounts, hostile argument texts
// mixed in: after every step the balances of each token add up to its supply and nothing is
// negative. With the key rules off the same search finds a call sequence that mints tokens.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "kernel/engines/qovaros/qtoken/ops_testing.h"
#include "kernel/engines/qovaros/qtoken/testing.h"
#include "lib/json/json.h"

namespace qchain::qtoken {
namespace {

using testing::Harness;
using testing::Step;
using testing::StepGen;

std::string Describe(const Step& s, const std::vector<std::string>& accounts) {
  std::string out = "account " + std::to_string(s.who) + " " + s.method + "(";
  for (const auto& [k, v] : s.args) out += k + "=" + v + " ";
  (void)accounts;
  return out + ")";
}

// The supply recorded for `name`, or nullopt when there is no token of that name.
std::optional<BigInt> Supply(const std::map<std::string, std::string>& dump,
                             const std::string& name) {
  auto it = dump.find("TOKEN_" + name);
  if (it == dump.end()) return std::nullopt;
  auto v = json::Parse(it->second);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return BigInt::ParseDecimal(v->operator[]("totalSupply").text());
}

// Σ of the balances stored for `holders` of `name`.
BigInt Held(const std::map<std::string, std::string>& dump, const std::string& name,
            const std::vector<std::string>& holders) {
  BigInt sum;
  for (const auto& h : holders) {
    auto it = dump.find("TOKEN_" + name + "_" + h);
    if (it == dump.end()) continue;
    if (auto b = BigInt::ParseDecimal(it->second)) sum += *b;
  }
  return sum;
}

TEST(QTokenProperty, SuppliesAddUpAndNothingGoesNegative) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    Harness h(4);
    h.Install();
    StepGen gen(seed, h.addresses);
    const auto holders = gen.Holders();
    int successes = 0;
    for (int i = 0; i < 400; ++i) {
      const Step s = gen.Next();
      const auto o = h.Call(h.addresses[s.who], s.method, s.args);
      gen.Observe(s, o.ok(), o.text());
      if (o.ok()) ++successes;
      const auto dump = h.Dump();
      for (const auto& name : gen.Names()) {
        auto supply = Supply(dump, name);
        if (!supply) continue;
        ASSERT_EQ(Held(dump, name, holders), *supply)
            << "seed " << seed << " step " << i << ": " << Describe(s, h.addresses);
        for (const auto& who : holders) {
          auto r = h.Call(who, "BalanceOf", {{"tokenName", name}, {"address", who}});
          ASSERT_TRUE(r.ok()) << r.text();
          auto b = json::Parse(r.resp->body);
          ASSERT_TRUE(b.ok());
          const BigInt total = *BigInt::ParseDecimal((*b)["balanceTotal"].text());
          const BigInt frozen =
              (*b)["frozen"].is_null() ? BigInt() : *BigInt::ParseDecimal((*b)["frozen"].text());
          ASSERT_FALSE(total.IsNegative() || frozen.IsNegative() || (total - frozen).IsNegative())
              << "seed " << seed << " step " << i << " holder " << who << ": " << r.resp->body;
        }
      }
    }
    EXPECT_GT(successes, 40) << "seed " << seed << ": the sequence did too little";
  }
}

// Without the rules, a token named after its owner's address and sent to the name of another
// token raises the owner's balance of that token: its balances outgrow its supply.
TEST(QTokenProperty, WithoutKeyRulesTheSearchFindsMinting) {
  bool found = false;
  for (uint64_t seed = 1; seed <= 400 && !found; ++seed) {
    Harness h(2);
    h.Install({}, {}, ContractOptions{.key_rules = false});
    StepGen gen(seed, h.addresses);
    const auto holders = gen.Holders();
    std::vector<Step> steps;
    for (int i = 0; i < 600 && !found; ++i) {
      steps.push_back(gen.Next());
      const Step& s = steps.back();
      const auto o = h.Call(h.addresses[s.who], s.method, s.args);
      gen.Observe(s, o.ok(), o.text());
      if (!o.ok()) {
        steps.pop_back();
        continue;
      }
      const auto dump = h.Dump();
      for (const auto& name : {std::string("T"), std::string("U")}) {
        auto supply = Supply(dump, name);
        if (supply && Held(dump, name, holders) > *supply) {
          found = true;
          std::string trace;
          for (const auto& st : steps) {
            static const std::set<std::string> kWriters = {"NewToken", "Transfer",  "TransferFrom",
                                                           "Approve",  "AddSupply", "Burn",
                                                           "Propose",  "Vote",      "CheckVote"};
            if (kWriters.count(st.method) != 0) trace += "  " + Describe(st, h.addresses) + "\n";
          }
          std::cout << "minting of " << name << " found with seed " << seed
                    << " after these successful calls:\n"
                    << trace;
        }
      }
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qchain::qtoken
