// Random calls of the token contract for property tests and the model comparison: the 17 token
// and proposal operations from a few accounts, with hostile argument texts mixed in (names
// that are addresses or hold "_", recipients that are key parts, bad amounts).
#pragma once

#include <map>
#include <random>
#include <string>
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
    // Token-making steps often enough that the others find tokens to work on.
    s.method = Pick(5) == 0 ? "NewToken" : kOps[Pick(std::size(kOps))];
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
    } else if (m == "Vote") {
      a["tokenName"] = Name();
      a["topic"] = Topic();
      a["proposalID"] = Id();
      a["value"] = Value();
      static const char* kOptions[] = {"1", "2", "3", "+2", "0", "4", ""};
      a["option"] = kOptions[Pick(Pick(3) == 0 ? 7 : 3)];
    } else {
      a["tokenName"] = Name();
      a["topic"] = Topic();
      if (m != "QueryTopic") a["proposalID"] = Id();
    }
    return s;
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

  std::string Account() { return accounts_[Pick(accounts_.size())]; }

  std::string Name() {
    switch (Pick(12)) {
      case 0:
        return accounts_[0];  // a name that is an address
      case 1:
        return "T_" + Account();
      case 2:
        return "";
      case 3:
        return kContractAccount;
      case 4:
        return "U";
      default:
        return "T";
    }
  }

  std::string Holder() {
    switch (Pick(14)) {
      case 0:
        return "T";  // the name of a token
      case 1:
        return "owner";
      case 2:
        return "allowances_" + Account();
      case 3:
        return "";
      case 4:
        return kContractAccount;
      case 5:
        return "U";
      default:
        return Account();
    }
  }

  std::string Value() {
    switch (Pick(14)) {
      case 0:
        return "0";
      case 1:
        return "-3";
      case 2:
        return "+5";
      case 3:
        return "1.5";
      case 4:
        return "";
      case 5:
        return "100000000000000000000000";
      default:
        return std::to_string(1 + Pick(40));
    }
  }

  std::string Topic() {
    switch (Pick(10)) {
      case 0:
        return "a_1_agree_" + Account();
      case 1:
        return "";
      case 2:
        return "u";
      default:
        return "t";
    }
  }

  std::string Id() {
    switch (Pick(8)) {
      case 0:
        return "0";
      case 1:
        return "+1";
      case 2:
        return "x";
      case 3:
        return "2";
      default:
        return "1";
    }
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
};

}  // namespace qchain::qtoken::testing
