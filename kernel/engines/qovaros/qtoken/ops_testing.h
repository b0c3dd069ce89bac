// Random calls of the token contract for property tests and the model comparison: the 17 token
// and proposal operations from a few accounts, with hostile argument texts mixed in (names
// that are addresses or hold "_", recipients that are key parts, bad amounts).
#pragma once

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel/contract/contract.h"

namespace qchain::qtoken::testing {

inline constexpr const char* kOps[] = {
    "NewToken",  "TotalSupply", "BalanceOf",     "Transfer",           "TransferFrom",    "Approve",
    "Allowance", "AddSupply",   "Burn",          "QueryToken",         "QueryTokenOwner", "Propose",
    "Vote",      "CheckVote",   "QueryProposal", "QueryProposalVotes", "QueryTopic"};

struct Step {
  int who = 0;  // index into the accounts
  std::string method;
  contract::Args args;
};

class StepGen {
 public:
  StepGen(uint64_t seed, std::vector<std::string> accounts)
      : rng_(seed), accounts_(std::move(accounts)) {}

  Step Next() {
    Step s;
    s.who = static_cast<int>(Pick(accounts_.size()));
    s.method = PickOp();
    auto& a = s.args;
    const std::string& m = s.method;
    if (m == "NewToken") {
      a["token"] = TokenJson();
    } else if (m == "TotalSupply" || m == "QueryToken" || m == "QueryTokenOwner") {
      a["tokenName"] = Name();
    } else if (m == "BalanceOf") {
      a["tokenName"] = Name();
      a["address"] = Holder();
    } else if (m == "Transfer") {
      a["tokenName"] = Name();
      a["to"] = Holder();
      a["value"] = Value();
    } else if (m == "TransferFrom") {
      a["tokenName"] = Name();
      a["from"] = Holder();
      // Half the time a spender that some owner approved, moving that owner's tokens.
      if (!approvals_.empty() && Pick(2) == 0) {
        const auto& [owner, spender, name] = approvals_[Pick(approvals_.size())];
        s.who = spender;
        a["from"] = accounts_[owner];
        a["tokenName"] = name;
      }
      a["to"] = Holder();
      a["value"] = Value();
    } else if (m == "Approve") {
      a["tokenName"] = Name();
      a["spender"] = Holder();
      a["value"] = Value();
    } else if (m == "Allowance") {
      a["tokenName"] = Name();
      a["spender"] = Holder();
    } else if (m == "AddSupply" || m == "Burn") {
      a["tokenName"] = Name();
      a["value"] = Value();
    } else if (m == "Propose") {
      a["tokenName"] = Name();
      a["topic"] = Topic();
      a["data"] = Pick(8) == 0 ? "" : "d" + std::to_string(Pick(5)) + "<&>";
    } else if (m == "Vote" || m == "CheckVote") {
      a["tokenName"] = Name();
      a["topic"] = Topic();
      a["proposalID"] = Id();
      // Mostly on a topic proposed before, under the number its latest proposal may have.
      if (!proposals_.empty() && Pick(8) != 0) {
        auto it = proposals_.begin();
        std::advance(it, Pick(proposals_.size()));
        a["tokenName"] = it->first.first;
        a["topic"] = it->first.second;
        a["proposalID"] = it->second;
      }
      if (m == "CheckVote") return s;
      a["value"] = Value();
      static const char* kOptions[] = {"1", "2", "3", "+2", "0", "4", ""};
      a["option"] = kOptions[Hostile() ? 4 + Pick(3) : Pick(4)];
    } else {
      a["tokenName"] = Name();
      a["topic"] = Topic();
      if (m != "QueryTopic") a["proposalID"] = Id();
    }
    return s;
  }

  // Tells the generator how a step ended, so later steps meet the approvals and proposals
  // that succeeded.
  void Observe(const Step& s, bool ok, const std::string& body) {
    if (!ok) return;
    if (s.method == "Approve") {
      for (size_t i = 0; i < accounts_.size(); ++i) {
        if (accounts_[i] == s.args.at("spender")) {
          approvals_.emplace_back(s.who, static_cast<int>(i), s.args.at("tokenName"));
        }
      }
    } else if (s.method == "CheckVote") {
      proposals_.erase({s.args.at("tokenName"), s.args.at("topic")});
    } else if (s.method == "Propose") {
      // {"ProposalID":n}
      const auto colon = body.find(':');
      if (colon != std::string::npos) {
        proposals_[{s.args.at("tokenName"), s.args.at("topic")}] =
            body.substr(colon + 1, body.size() - colon - 2);
      }
    }
  }

  // Names of tokens that the sequences make or attack.
  std::vector<std::string> Names() const { return {"T", "U", accounts_[0]}; }
  // Who can hold a balance: the accounts and a contract account.
  std::vector<std::string> Holders() const {
    std::vector<std::string> h = accounts_;
    h.push_back(kContractAccount);
    return h;
  }

 private:
  static constexpr const char* kContractAccount = "QV1234567890123456@qtk";

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Operations by weight: enough tokens made for the others to work on, votes and spends
  // often enough to meet open proposals and approvals.
  std::string PickOp() {
    static const std::pair<const char*, int> kWeights[] = {
        {"NewToken", 3},     {"TotalSupply", 1}, {"BalanceOf", 2},       {"Transfer", 4},
        {"TransferFrom", 4}, {"Approve", 3},     {"Allowance", 1},       {"AddSupply", 2},
        {"Burn", 2},         {"QueryToken", 1},  {"QueryTokenOwner", 1}, {"Propose", 3},
        {"Vote", 10},         {"CheckVote", 1},   {"QueryProposal", 1},   {"QueryProposalVotes", 1},
        {"QueryTopic", 1}};
    int total = 0;
    for (const auto& [op, w] : kWeights) total += w;
    int r = static_cast<int>(Pick(total));
    for (const auto& [op, w] : kWeights) {
      if (r < w) return op;
      r -= w;
    }
    return "NewToken";
  }

  std::string Account() { return accounts_[Pick(accounts_.size())]; }

  // Each argument is hostile one time in eight, so that sequences also reach deep checks.
  bool Hostile() { return Pick(8) == 0; }

  std::string Name() {
    if (!Hostile()) return Pick(3) == 0 ? "U" : "T";
    switch (Pick(4)) {
      case 0:
        return accounts_[0];  // a name that is an address
      case 1:
        return "T_" + Account();
      case 2:
        return "";
      default:
        return kContractAccount;
    }
  }

  std::string Holder() {
    if (!Hostile()) return Account();
    switch (Pick(6)) {
      case 0:
        return "T";  // the name of a token
      case 1:
        return "owner";
      case 2:
        return "allowances_" + Account();
      case 3:
        return "";
      case 4:
        return "U";
      default:
        return kContractAccount;
    }
  }

  std::string Value() {
    if (!Hostile())
      return Pick(6) == 0 ? "+" + std::to_string(1 + Pick(9)) : std::to_string(1 + Pick(20));
    switch (Pick(5)) {
      case 0:
        return "0";
      case 1:
        return "-3";
      case 2:
        return "1.5";
      case 3:
        return "";
      default:
        return "100000000000000000000000";
    }
  }

  std::string Topic() {
    if (!Hostile()) return Pick(4) == 0 ? "u" : "t";
    return Pick(2) == 0 ? "a_1_agree_" + Account() : "";
  }

  std::string Id() {
    if (!Hostile()) return Pick(4) == 0 ? "2" : Pick(5) == 0 ? "+1" : "1";
    return Pick(2) == 0 ? "0" : "x";
  }

  std::string TokenJson() {
    std::string name = Pick(3) == 0 ? Name() : (Pick(2) ? "T" : "U");
    std::string supply = Pick(10) == 0 ? "-5" : std::to_string(50 + Pick(200));
    std::string j = R"({"name":")" + name + "\"";
    if (Pick(12) != 0) j += R"(,"totalSupply":)" + supply;
    j += std::string(R"(,"addSupplyEnabled":)") + (Pick(4) ? "true" : "false");
    j += std::string(R"(,"burnEnabled":)") + (Pick(4) ? "true" : "false");
    if (Pick(3) == 0) {
      j += R"(,"initialAllocation":{")" + (Pick(4) == 0 ? Holder() : Account()) +
           "\":" + std::to_string(static_cast<int>(Pick(30)) - 2) + "}";
    }
    if (Pick(12) != 0) j += R"(,"convertibleProportion":0)";
    j += R"(,"genesisProposal":{)";
    if (Pick(12) != 0) j += R"("proposeMinToken":)" + std::to_string(Pick(20)) + ",";
    j += R"("proposalEffectiveAmount":)" + std::to_string(Pick(30));
    if (Pick(3) == 0) {
      j += R"(,"initialData":[{"topic":")" + Topic() + R"(","data":"i","status":)" +
           std::to_string(Pick(2)) + "}]";
    }
    return j + "}}";
  }

  std::mt19937_64 rng_;
  std::vector<std::string> accounts_;
  // (owner, spender, token) of Approve steps; (token, topic) to the Propose steps on it.
  std::vector<std::tuple<int, int, std::string>> approvals_;
  std::map<std::pair<std::string, std::string>, std::string> proposals_;  // latest number
};

}  // namespace qchain::qtoken::testing
