// The token contract over the real contract manager and an in-memory versioned state.
#include "kernel/engines/qovaros/qtoken/qtoken.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "kernel/engines/qovaros/qtoken/testing.h"
#include "lib/testing/testing.h"

namespace qchain::qtoken {
namespace {

using testing::Harness;
using testing::Outcome;

// The parts of a NewToken request that the tests vary. Numbers are kept as text and go into the
// JSON unquoted, so a case can send "-1" or any other literal without a typed field rejecting it
// first.
struct TokenSpec {
  std::string name = "GOLD";
  std::string supply = "1000";
  std::string alloc;  // JSON object, or empty for none
  std::string min_token = "10";
  std::string effective = "20";
  std::string initial_data;  // JSON array, or empty for none
  bool add = true;
  bool burn = true;
};

// Builds the request by joining text, without escaping, so a name has to be free of quotes and
// backslashes. An empty alloc or initial_data leaves its member out altogether instead of sending
// an empty one.
std::string TokenJson(const TokenSpec& s) {
  std::string j = R"({"name":")" + s.name + R"(","totalSupply":)" + s.supply +
                  R"(,"addSupplyEnabled":)" + (s.add ? "true" : "false") + R"(,"burnEnabled":)" +
                  (s.burn ? "true" : "false") + R"(,"decimal":8)";
  if (!s.alloc.empty()) j += R"(,"initialAllocation":)" + s.alloc;
  j += R"(,"convertibleProportion":0,"genesisProposal":{"proposeMinToken":)" + s.min_token +
       R"(,"proposalEffectiveAmount":)" + s.effective;
  if (!s.initial_data.empty()) j += R"(,"initialData":)" + s.initial_data;
  // The first brace closes genesisProposal and the second the token, which is why initialData has
  // to be appended before this point.
  return j + "}}";
}

class QTokenTest : public ::testing::Test {
 protected:
  QTokenTest() : a_(h_.addresses[0]), b_(h_.addresses[1]), c_(h_.addresses[2]) {}

  Outcome NewToken(const std::string& who, const TokenSpec& s) {
    return h_.Call(who, "NewToken", {{"token", TokenJson(s)}});
  }
  // Asks as the address itself and returns the whole JSON answer, so a comparison covers the
  // frozen part together with the total.
  std::string Balance(const std::string& token, const std::string& who) {
    return h_.Call(who, "BalanceOf", {{"tokenName", token}, {"address", who}}).text();
  }
  // Σ of the stored balances of every harness address.
  std::string Sum(const std::string& token) {
    // Starts at zero and adds what is stored, so an address without a balance record counts as
    // nothing. The result equals the total supply only while the token is held by harness
    // addresses alone.
    BigInt sum;
    auto dump = h_.Dump();
    for (const auto& a : h_.addresses) {
      auto it = dump.find("TOKEN_" + token + "_" + a);
      if (it != dump.end()) sum += *BigInt::ParseDecimal(it->second);
    }
    return sum.ToDecimal();
  }

  // Declared before the addresses because members are initialised in declaration order and the
  // constructor copies a_, b_ and c_ out of h_.addresses.
  Harness h_;
  std::string a_, b_, c_;
};

// Creates one token with an allocation and initial topics, then looks at it twice: in the raw
// state dump for the stored keys, and through the query methods for the JSON they answer.
TEST_F(QTokenTest, NewTokenWritesRecordOwnerAllocationAndTopics) {
  h_.Install();
  TokenSpec s;
  // The amount for c_ is a quoted string, so decoding stops there and the message names the member
  // by its path, initialAllocation followed by the address.
  s.alloc = R"({")" + b_ + R"(":300,")" + c_ + R"(":"x"})";
  EXPECT_EQ(NewToken(a_, s).text(), "invalid token: field \"initialAllocation." + c_ +
                                        "\": json: value of wrong type: want integer, have string")
      << "amounts are bare numbers";
  s.alloc = R"({")" + b_ + R"(":300,")" + c_ + R"(":700})";
  // The first topic gives no id and is numbered 0, the second brings its own -2; the assertions on
  // the latest keys below expect exactly these numbers. The characters in 5<&> are there to tell
  // raw storage from JSON escaping.
  s.initial_data = R"([{"topic":"rate","data":"5<&>"},{"topic":"cap","id":-2,"data":"9"}])";
  Outcome o = NewToken(a_, s);
  ASSERT_TRUE(o.ok()) << o.text();
  // A successful NewToken answers with an empty body, so its effect has to be read from the state.
  EXPECT_EQ(o.resp->body, "");
  auto d = h_.Dump();
  EXPECT_EQ(d["TOKEN_GOLD_owner"], a_);
  EXPECT_EQ(d["TOKEN_GOLD_" + a_], "0") << "allocations summing to the supply leave the owner 0";
  EXPECT_EQ(d["TOKEN_GOLD_" + b_], "300");
  EXPECT_EQ(d["TOKEN_" + c_ + "_GOLD"], "700");
  EXPECT_EQ(d["G_proposal_GOLD_rate_latest"], "0");
  // The data key holds the text as it was sent, while the proposal record in the next assertion is
  // JSON and carries the same text with <, & and > escaped.
  EXPECT_EQ(d["G_proposal_GOLD_rate_data"], "5<&>");
  EXPECT_EQ(d["G_proposal_GOLD_rate_0"],
            R"({"topic":"rate","id":0,"proposer":"","data":"5\u003c\u0026\u003e","status":0})");
  EXPECT_EQ(d["G_proposal_GOLD_cap_latest"], "-2");
  // Declared order, sorted allocation, the filled-in number.
  EXPECT_EQ(h_.Call(c_, "QueryToken", {{"tokenName", "GOLD"}}).text(),
            R"({"name":"GOLD","totalSupply":1000,"addSupplyEnabled":true,"burnEnabled":true,)"
            R"("decimal":8,"initialAllocation":{")" +
                std::min(b_, c_) + R"(":)" + (b_ < c_ ? "300" : "700") + R"(,")" +
                std::max(b_, c_) + R"(":)" + (b_ < c_ ? "700" : "300") +
                R"(},"convertibleProportion":0,"genesisProposal":{"proposeMinToken":10,)"
                R"("proposalEffectiveAmount":20,"initialData":[{"topic":"rate","id":0,)"
                R"("proposer":"","data":"5\u003c\u0026\u003e","status":0},{"topic":"cap",)"
                R"("id":-2,"proposer":"","data":"9","status":0}]}})");
  EXPECT_EQ(h_.Call(c_, "TotalSupply", {{"tokenName", "GOLD"}}).text(), "1000");
  EXPECT_EQ(h_.Call(c_, "QueryTokenOwner", {{"tokenName", "GOLD"}}).text(), a_);
  // The caller is b_, not the owner, so the refusal depends on the name being taken and not on who
  // asks.
  EXPECT_EQ(NewToken(b_, s).text(), "token already exist");

  // Member names match without regard to case; an exact match wins over a folded one.
  Outcome folded = h_.Call(
      a_, "NewToken",
      {{"token", R"({"NAME":"x","name":"SILVER","TOTALSUPPLY":5,"ConvertibleProportion":1,)"
                 R"("genesisproposal":{"PROPOSEMINTOKEN":1,"proposalEffectiveAmount":0}})"}});
  ASSERT_TRUE(folded.ok()) << folded.text();
  // Finding the balance under SILVER shows that "name" won although "NAME" came first in the
  // request, and the total of 5 shows that TOTALSUPPLY was matched by its folded form.
  EXPECT_EQ(Balance("SILVER", a_), R"({"balanceTotal":5,"frozen":0})");
}

// Each operation's refusals, in the order its checks run; nothing is written.
TEST_F(QTokenTest, EveryOperationRefusesBadCalls) {
  // No administrators are configured. NewToken is therefore open to a_, and the AddAdmins and
  // SetFee rows at the end of the table are refused for want of permission; both depend on this
  // set-up.
  h_.Install();
  // Two tokens with opposite switches are needed. GOLD forbids adding supply and allows burning,
  // OPEN the reverse, so one of them produces the "disabled" refusal of a method and the other
  // gets past that check to the value checks behind it.
  TokenSpec s;
  s.add = false;
  ASSERT_TRUE(NewToken(a_, s).ok());
  s.name = "OPEN";
  s.add = true;
  s.burn = false;
  ASSERT_TRUE(NewToken(a_, s).ok());
  // Taken after both tokens exist, so the comparison at the end of the test covers nothing but the
  // refused calls.
  const auto before = h_.Dump();
  struct Case {
    std::string who, method;
    contract::Args args;
    std::string error;
  };
  // Too large for 64 bits. The Approve row using it expects a complaint about the balance, not
  // about the number, which shows that amounts are parsed at any size.
  const std::string big = "100000000000000000000000";
  // Each row must pass the checks that come before the one it names. The Vote rows show the order:
  // option first, then value, then missing names, then the number's format and last whether the
  // proposal exists. Balances matter too: a_ holds all 1000 GOLD, so 1001 is the smallest transfer
  // it cannot pay, while b_ holds none and fails with 1. "-0" is a readable integer and is refused
  // as a value, whereas "1.0" and "0x10" are refused as parameters.
  const std::vector<Case> cases = {
      {a_, "NewToken", {}, "invalid param"},
      {a_,
       "NewToken",
       {{"token", "{"}},
       "invalid token: json: invalid syntax: offset 1: expected a member name"},
      {a_,
       "NewToken",
       {{"token", R"({"name":"X","totalSupply":1.5})"}},
       "invalid token: field \"totalSupply\": json: invalid number: not an integer: 1.5"},
      {a_,
       "NewToken",
       {{"token", R"({"name":"X","totalSupply":1e3})"}},
       "invalid token: field \"totalSupply\": json: invalid number: not an integer: 1e3"},
      {a_, "NewToken", {{"token", TokenJson({.name = "GOLD"})}}, "token already exist"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .alloc = R"({"x":0})"})}},
       "invalid InitialAllocation value"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .alloc = R"({"":5})"})}},
       "invalid token InitialAllocation"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .alloc = "{\"" + a_ + "\":5}"})}},
       "the initial allocation scheme cannot include owner"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .alloc = "{\"" + b_ + "\":1001}"})}},
       "invalid token InitialAllocation"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .effective = "-1"})}},
       "invalid token ProposalEffectiveAmount"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .initial_data = R"([{"data":"1"}])"})}},
       "invalid token proposal initial topic"},
      {a_,
       "NewToken",
       {{"token", TokenJson({.name = "N", .initial_data = R"([{"topic":"t","id":1}])"})}},
       "invalid token proposal initial ID"},
      {a_, "TotalSupply", {}, "token no exist"},
      {a_, "TotalSupply", {{"tokenName", "NONE"}}, "token no exist"},
      {a_, "BalanceOf", {{"tokenName", "GOLD"}}, "tokenName and address param can not be empty"},
      {a_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", b_}},
       "tokenName and to and value param can not be empty"},
      {a_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", b_}, {"value", "1.0"}},
       "invalid value param"},
      {a_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", b_}, {"value", "0x10"}},
       "invalid value param"},
      {a_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", b_}, {"value", "-0"}},
       "invalid transfer value"},
      {a_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", b_}, {"value", "1001"}},
       "insufficient account balance"},
      {b_,
       "Transfer",
       {{"tokenName", "GOLD"}, {"to", a_}, {"value", "1"}},
       "insufficient account balance"},
      {a_,
       "TransferFrom",
       {{"tokenName", "GOLD"}, {"from", a_}, {"to", b_}},
       "tokenName, from, to and value can not be empty"},
      {b_,
       "TransferFrom",
       {{"tokenName", "GOLD"}, {"from", a_}, {"to", b_}, {"value", "x"}},
       "invalid value param"},
      {b_,
       "TransferFrom",
       {{"tokenName", "GOLD"}, {"from", a_}, {"to", b_}, {"value", "-5"}},
       "invalid transfer value"},
      {b_,
       "TransferFrom",
       {{"tokenName", "GOLD"}, {"from", a_}, {"to", b_}, {"value", "5"}},
       "check appvore permission failed"},
      {a_,
       "Approve",
       {{"tokenName", "GOLD"}, {"spender", b_}},
       "tokenName, spender and value can not be empty"},
      {a_,
       "Approve",
       {{"tokenName", "GOLD"}, {"spender", b_}, {"value", " 5"}},
       "invalid value param"},
      {a_,
       "Approve",
       {{"tokenName", "GOLD"}, {"spender", b_}, {"value", "0"}},
       "invalid approve value"},
      {a_,
       "Approve",
       {{"tokenName", "GOLD"}, {"spender", b_}, {"value", big}},
       "insufficient balance for approve, please check approve value"},
      {a_, "Allowance", {{"tokenName", "GOLD"}}, "tokenName and spender can not be empty"},
      {a_, "AddSupply", {{"tokenName", "GOLD"}}, "invalid tokenName"},
      {a_, "AddSupply", {{"tokenName", "NONE"}, {"value", "1"}}, "token no exist"},
      {b_, "AddSupply", {{"tokenName", "OPEN"}, {"value", "1"}}, "check token owner failed"},
      {a_, "AddSupply", {{"tokenName", "GOLD"}, {"value", "1"}}, "token add supply disabled"},
      {a_, "AddSupply", {{"tokenName", "OPEN"}, {"value", "1e2"}}, "invalid value"},
      {a_, "AddSupply", {{"tokenName", "OPEN"}, {"value", "-1"}}, "invalid add supply value"},
      {a_, "Burn", {{"value", "1"}}, "invalid tokenName"},
      {a_, "Burn", {{"tokenName", "OPEN"}, {"value", "1"}}, "token burn disabled"},
      {a_, "Burn", {{"tokenName", "GOLD"}, {"value", "+"}}, "invalid value"},
      {a_, "Burn", {{"tokenName", "GOLD"}, {"value", "0"}}, "invalid burn value"},
      {b_, "Burn", {{"tokenName", "GOLD"}, {"value", "1"}}, "insufficient balance to burn"},
      {a_, "QueryToken", {}, "invalid tokenName"},
      {a_, "QueryToken", {{"tokenName", "NONE"}}, "token no exist"},
      {a_, "QueryTokenOwner", {}, "invalid tokenName"},
      {a_, "QueryTokenOwner", {{"tokenName", "NONE"}}, "token owner no exist"},
      {a_, "Propose", {{"tokenName", "GOLD"}, {"data", "d"}}, "topic can not be empty"},
      {a_, "Propose", {{"tokenName", "GOLD"}, {"topic", "t"}}, "data can not be empty"},
      {a_, "Propose", {{"topic", "t"}, {"data", "d"}}, "token no exist"},
      {b_,
       "Propose",
       {{"tokenName", "GOLD"}, {"topic", "t"}, {"data", "d"}},
       "insufficient balance to initiate a proposal"},
      {a_, "Vote", {{"option", "0"}}, "invalid vote option"},
      {a_, "Vote", {{"option", "4"}}, "invalid vote option"},
      {a_, "Vote", {}, "invalid vote option"},
      {a_, "Vote", {{"option", "1"}, {"value", "0"}}, "invalid vote value"},
      {a_, "Vote", {{"option", "1"}, {"value", "1"}, {"tokenName", "GOLD"}}, "invalid param"},
      {a_,
       "Vote",
       {{"option", "1"},
        {"value", "1"},
        {"tokenName", "GOLD"},
        {"topic", "t"},
        {"proposalID", "1.0"}},
       "invalid proposalID"},
      {a_,
       "Vote",
       {{"option", "1"},
        {"value", "1"},
        {"tokenName", "GOLD"},
        {"topic", "t"},
        {"proposalID", "1"}},
       "no proposal data found"},
      {a_, "CheckVote", {{"tokenName", "GOLD"}}, "invalid param"},
      {a_,
       "CheckVote",
       {{"tokenName", "GOLD"}, {"topic", "t"}, {"proposalID", "z"}},
       "invalid proposalID"},
      {a_,
       "CheckVote",
       {{"tokenName", "GOLD"}, {"topic", "t"}, {"proposalID", "9"}},
       "no proposal data found"},
      {a_, "QueryProposal", {{"tokenName", "GOLD"}}, "tokenName and topic param can not be empty"},
      {a_, "QueryProposal", {{"tokenName", "GOLD"}, {"topic", "t"}}, "proposalID can not be empty"},
      {a_,
       "QueryProposal",
       {{"tokenName", "GOLD"}, {"topic", "t"}, {"proposalID", "-"}},
       "invalid proposalID"},
      {a_, "QueryProposalVotes", {{"topic", "t"}}, "tokenName and topic param can not be empty"},
      {a_, "QueryTopic", {{"tokenName", "GOLD"}}, "tokenName and topic param can not be empty"},
      {a_, "AddAdmins", {{"addrs", "[\"" + b_ + "\"]"}}, "check permission failed"},
      {a_, "SetFee", {{"method", "Transfer"}, {"fee", "1"}}, "check permission failed"},
      {a_, "GetFee", {}, "method param can not be empty"},
  };
  // Expectations that do not stop the loop are used so that one failing row leaves the others to
  // run; the method name tells which row it was.
  for (const auto& c : cases) {
    Outcome o = h_.Call(c.who, c.method, c.args);
    EXPECT_FALSE(o.ok()) << c.method;
    EXPECT_EQ(o.text(), c.error) << c.method;
  }
  // Compared once after the whole table, so a difference here means some row wrote to the state,
  // without saying which.
  EXPECT_EQ(h_.Dump(), before);
}

// The attacks that key collisions, negative supplies and fees made possible: each refused,
// the state unchanged.
TEST_F(QTokenTest, AttacksAreRefusedAndChangeNothing) {
  // a_ is made an administrator so that the SetFee rows get past the permission check and are
  // refused for the fee itself.
  h_.Install({{a_, true}});
  ASSERT_TRUE(NewToken(a_, {.name = "T"}).ok());
  // The next three calls leave an allowance record, a balance of 40 for c_ and an open proposal on
  // topic "a". The rows below use names that resemble the keys of such records. c_ can propose
  // because its 40 reaches the default minimum of 10.
  ASSERT_TRUE(h_.Call(a_, "Approve", {{"tokenName", "T"}, {"spender", b_}, {"value", "5"}}).ok());
  ASSERT_TRUE(h_.Call(a_, "Transfer", {{"tokenName", "T"}, {"to", c_}, {"value", "40"}}).ok());
  ASSERT_TRUE(h_.Call(c_, "Propose", {{"tokenName", "T"}, {"topic", "a"}, {"data", "x"}}).ok());
  const auto before = h_.Dump();
  // The description goes into the failure message because many rows share one error text, "invalid
  // token name" for example, and could not be told apart by it.
  struct Case {
    const char* what;
    std::string who, method;
    contract::Args args;
    std::string error;
  };
  // Key parts are joined with "_", so names must not be able to spell another record's key. The
  // owner of T is stored under TOKEN_T_owner, which is also what the balance key of an address
  // called "owner" would be; likewise TOKEN_T_allowances_X holds the approvals given by X. Names,
  // topics and addresses of that shape are therefore refused before a key is built from them.
  const std::vector<Case> cases = {
      {"a token named after the caller's address",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = a_, .supply = "1000000"})}},
       "invalid token name"},
      {"a token named after a contract account",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = "QV1234567890123456@qtk"})}},
       "invalid token name"},
      {"a token name with _",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = "T_" + a_})}},
       "invalid token name"},
      {"an empty token name",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = ""})}},
       "invalid token name"},
      {"sent to the name of a token",
       a_,
       "Transfer",
       {{"tokenName", "T"}, {"to", "T"}, {"value", "1"}},
       "invalid to address"},
      {"sent to owner",
       a_,
       "Transfer",
       {{"tokenName", "T"}, {"to", "owner"}, {"value", "1"}},
       "invalid to address"},
      {"sent to allowances_X",
       a_,
       "Transfer",
       {{"tokenName", "T"}, {"to", "allowances_" + b_}, {"value", "1"}},
       "invalid to address"},
      {"moved from owner",
       b_,
       "TransferFrom",
       {{"tokenName", "T"}, {"from", "owner"}, {"to", b_}, {"value", "1"}},
       "invalid from address"},
      {"approved for allowances_X",
       a_,
       "Approve",
       {{"tokenName", "T"}, {"spender", "allowances_" + b_}, {"value", "1"}},
       "invalid spender address"},
      {"allocated to owner",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = "U", .alloc = R"({"owner":1})"})}},
       "invalid token InitialAllocation"},
      {"token T_<addr>",
       a_,
       "Transfer",
       {{"tokenName", "T_" + a_}, {"to", b_}, {"value", "1"}},
       "invalid tokenName"},
      {"balance of a token named after an address",
       b_,
       "BalanceOf",
       {{"tokenName", a_}, {"address", "T"}},
       "invalid tokenName"},
      {"topic a_1_agree_Z",
       b_,
       "Propose",
       {{"tokenName", "T"}, {"topic", "a_1_agree_" + b_}, {"data", "x"}},
       "invalid topic"},
      {"votes counted through topic a_1_agree_Z",
       a_,
       "QueryProposalVotes",
       {{"tokenName", "T"}, {"topic", "a_1_agree_" + b_}, {"proposalID", "1"}},
       "invalid topic"},
      {"initial topic with _",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = "U", .initial_data = R"([{"topic":"a_1"}])"})}},
       "invalid token proposal initial topic"},
      {"no supply",
       a_,
       "NewToken",
       {{"token",
         R"({"name":"U","convertibleProportion":0,"genesisProposal":{"proposeMinToken":0,"proposalEffectiveAmount":0}})"}},
       "invalid token TotalSupply"},
      {"negative supply",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = "U", .supply = "-5"})}},
       "invalid token TotalSupply"},
      {"no convertibleProportion",
       a_,
       "NewToken",
       {{"token",
         R"({"name":"U","totalSupply":5,"genesisProposal":{"proposeMinToken":0,"proposalEffectiveAmount":0}})"}},
       "invalid token ConvertibleProportion"},
      {"no proposeMinToken",
       a_,
       "NewToken",
       {{"token",
         R"({"name":"U","totalSupply":5,"convertibleProportion":0,"genesisProposal":{"proposalEffectiveAmount":0}})"}},
       "invalid token ProposeMinToken"},
      {"negative proposeMinToken",
       a_,
       "NewToken",
       {{"token", TokenJson({.name = "U", .min_token = "-1"})}},
       "invalid token ProposeMinToken"},
      {"SetFee -3", a_, "SetFee", {{"method", "Transfer"}, {"fee", "-3"}}, "invalid fee"},
      {"SetFee 2^64+5",
       a_,
       "SetFee",
       {{"method", "Transfer"}, {"fee", "18446744073709551621"}},
       "invalid fee"},
      {"SetFee 2^63",
       a_,
       "SetFee",
       {{"method", "Transfer"}, {"fee", "9223372036854775808"}},
       "invalid fee"},
  };
  // The two large fees test the range of int64. 18446744073709551621 is 2^64+5 and would turn into
  // 5 if cut to 64 bits; 9223372036854775808 is one more than the largest fee, which
  // FeesStoredOverConfigured stores successfully.
  for (const auto& c : cases) {
    Outcome o = h_.Call(c.who, c.method, c.args);
    EXPECT_EQ(o.text(), c.error) << c.what;
  }
  EXPECT_EQ(h_.Dump(), before);
  // The transfer and the proposal made during set-up only move or lock tokens, so the balances
  // still add up to the supply of 1000.
  EXPECT_EQ(Sum("T"), "1000");
}

// One running story: each step relies on the balances left by the step before, so inserting or
// removing a call changes the numbers expected further down.
TEST_F(QTokenTest, TransfersApprovalsSupplyAndLocks) {
  h_.Install();
  ASSERT_TRUE(NewToken(a_, {.name = "T", .min_token = "100"}).ok());
  // An address that has never held the token answers null for the frozen part; one with a balance
  // and no lock answers 0, as a_ does below.
  EXPECT_EQ(Balance("T", b_), R"({"balanceTotal":0,"frozen":null})");
  // A leading plus sign is accepted. After this call a_ holds 700 and b_ 300.
  ASSERT_TRUE(h_.Call(a_, "Transfer", {{"tokenName", "T"}, {"to", b_}, {"value", "+300"}}).ok());
  ASSERT_TRUE(h_.Call(a_, "Transfer", {{"tokenName", "T"}, {"to", a_}, {"value", "5"}}).ok());
  EXPECT_EQ(Balance("T", a_), R"({"balanceTotal":700,"frozen":0})") << "to oneself: unchanged";

  ASSERT_TRUE(h_.Call(b_, "Approve", {{"tokenName", "T"}, {"spender", c_}, {"value", "50"}}).ok());
  EXPECT_EQ(h_.Call(b_, "Allowance", {{"tokenName", "T"}, {"spender", c_}}).text(), "50");
  // Allowance takes the caller as the one who approved, so asking with the two roles swapped finds
  // nothing and answers 0.
  EXPECT_EQ(h_.Call(c_, "Allowance", {{"tokenName", "T"}, {"spender", b_}}).text(), "0");
  contract::Args from = {{"tokenName", "T"}, {"from", b_}, {"to", c_}, {"value", "50"}};
  ASSERT_TRUE(h_.Call(c_, "TransferFrom", from).ok());
  // A used-up approval stays in the table with the value 0 instead of being removed.
  EXPECT_EQ(h_.Dump()["TOKEN_T_allowances_" + b_], "{\"" + c_ + "\":0}");
  // That remaining 0 decides the error. A spender with an entry that is too small fails on the
  // value, while one with no entry fails with "check appvore permission failed", as in the table
  // of bad calls.
  EXPECT_EQ(h_.Call(c_, "TransferFrom", from).text(), "check appvore value failed");

  // b proposes with its whole balance (250 ≥ 100): all of it is frozen.
  ASSERT_EQ(h_.Call(b_, "Propose", {{"tokenName", "T"}, {"topic", "t"}, {"data", "d"}}).text(),
            R"({"ProposalID":1})");
  EXPECT_EQ(Balance("T", b_), R"({"balanceTotal":250,"frozen":250})");
  EXPECT_TRUE(h_.Call(b_, "Approve", {{"tokenName", "T"}, {"spender", c_}, {"value", "250"}}).ok())
      << "approving looks at the balance, not the usable part";
  // The error differs from the plain "insufficient account balance": the balance of 250 would
  // cover the 1 that is sent, but the usable part is 250 - 250 = 0.
  EXPECT_EQ(h_.Call(b_, "Transfer", {{"tokenName", "T"}, {"to", c_}, {"value", "1"}}).text(),
            "insufficient account balance transfer");
  EXPECT_EQ(
      h_.Call(c_, "TransferFrom", {{"tokenName", "T"}, {"from", b_}, {"to", c_}, {"value", "1"}})
          .text(),
      "from address insufficient usable balance");
  EXPECT_EQ(h_.Call(b_, "Burn", {{"tokenName", "T"}, {"value", "1"}}).text(),
            "insufficient usalbe balance to burn");
  // Another topic does not help, because a holder whose tokens are locked by one proposal cannot
  // open a second one for the same token.
  EXPECT_EQ(h_.Call(b_, "Propose", {{"tokenName", "T"}, {"topic", "u"}, {"data", "d"}}).text(),
            "there are already participating proposals");
  // Tokens received after the lock are not frozen.
  ASSERT_TRUE(h_.Call(a_, "Transfer", {{"tokenName", "T"}, {"to", b_}, {"value", "10"}}).ok());
  // b_ now has 260 with 250 frozen, so exactly the 10 just received can be sent on. That leaves b_
  // with 250 and brings c_ from 50 to 60.
  EXPECT_TRUE(h_.Call(b_, "Transfer", {{"tokenName", "T"}, {"to", c_}, {"value", "10"}}).ok());

  ASSERT_TRUE(h_.Call(a_, "AddSupply", {{"tokenName", "T"}, {"value", "1000"}}).ok());
  // c_ burns all of its 60, so the supply becomes 1000 + 1000 - 60 = 1940, and the stored balances
  // have to add up to the same number.
  ASSERT_TRUE(h_.Call(c_, "Burn", {{"tokenName", "T"}, {"value", "60"}}).ok());
  EXPECT_EQ(h_.Call(a_, "TotalSupply", {{"tokenName", "T"}}).text(), "1940");
  EXPECT_EQ(Sum("T"), "1940");
}

// Administrators in force: the stored table, else the configured one, else nobody.
TEST_F(QTokenTest, AdministratorsStoredOverConfigured) {
  h_.Install({{a_, true}, {b_, true}});
  // The answer lists addresses in sorted order, and which of the two is smaller depends on the
  // harness, hence min and max.
  EXPECT_EQ(h_.Call(c_, "QueryAdmins", {}).text(),
            "{\"" + std::min(a_, b_) + "\":true,\"" + std::max(a_, b_) + "\":true}");
  EXPECT_EQ(NewToken(c_, {}).text(), "check permission failed");
  EXPECT_EQ(h_.Call(a_, "AddAdmins", {{"addrs", "[]"}}).text(), "addrs param empty");
  // JSON null decodes to a list without entries and is refused in the same way as an empty list,
  // not as a decoding error.
  EXPECT_EQ(h_.Call(a_, "AddAdmins", {{"addrs", "null"}}).text(), "addrs param empty");
  EXPECT_EQ(h_.Call(a_, "AddAdmins", {{"addrs", "[1]"}}).text(),
            "addrs param unmarshal failed: field \"0\": json: value of wrong type: want string, "
            "have number");
  ASSERT_TRUE(h_.Call(a_, "AddAdmins", {{"addrs", "[\"" + c_ + "\"]"}}).ok());
  // The stored table starts out empty and not as a copy of the configured one, so adding c_ leaves
  // c_ as the only administrator and a_ and b_ lose their rights.
  EXPECT_EQ(h_.Call(a_, "QueryAdmins", {}).text(), "{\"" + c_ + "\":true}");
  EXPECT_EQ(h_.Call(a_, "AddAdmins", {{"addrs", "[\"" + a_ + "\"]"}}).text(),
            "check permission failed")
      << "A lost its right to C's stored table";
  // The same request from c_ was refused earlier in this test; the stored table is what lets it
  // through now.
  ASSERT_TRUE(NewToken(c_, {}).ok());
  ASSERT_TRUE(h_.Call(c_, "DelAdmins", {{"addrs", "[\"" + c_ + "\"]"}}).ok());
  // Removing the last entry leaves an empty table in the state. The two SetFee calls below show
  // that an empty table counts as none: c_ is refused and the configured b_ is admitted again.
  EXPECT_EQ(h_.Dump()["admins"], "{}");
  EXPECT_EQ(h_.Call(c_, "SetFee", {{"method", "x"}, {"fee", "1"}}).text(),
            "check permission failed");
  EXPECT_TRUE(h_.Call(b_, "SetFee", {{"method", "x"}, {"fee", "1"}}).ok()) << "A and B are back";
}

// Here nothing was added beforehand, so there is no stored table for the removal to work on.
TEST_F(QTokenTest, DelAdminsWithoutStoredTableStoresNull) {
  h_.Install({{a_, true}});
  ASSERT_TRUE(h_.Call(a_, "DelAdmins", {{"addrs", "[\"" + a_ + "\"]"}}).ok());
  // Removing from a missing table writes the text null, unlike the {} left when a stored table is
  // emptied. Both make the configured administrators apply.
  EXPECT_EQ(h_.Dump()["admins"], "null");
  EXPECT_TRUE(h_.Call(a_, "SetFee", {{"method", "x"}, {"fee", "1"}}).ok())
      << "configured administrators cannot be removed";
}

// With neither a stored nor a configured table, creating a token needs no permission, but
// AddAdmins and SetFee require a listed administrator. Nobody is listed, so c_ cannot add itself.
TEST_F(QTokenTest, NoAdministratorsAdmitEveryoneToCreateAndNobodyToManage) {
  h_.Install({}, {{"NewToken", 4}});
  EXPECT_TRUE(NewToken(c_, {}).ok());
  EXPECT_EQ(h_.Call(c_, "AddAdmins", {{"addrs", "[\"" + c_ + "\"]"}}).text(),
            "check permission failed");
  EXPECT_EQ(h_.Call(c_, "SetFee", {{"method", "x"}, {"fee", "1"}}).text(),
            "check permission failed");
  // With no table at all the answer is an empty body, neither {} nor null.
  EXPECT_EQ(h_.Call(c_, "QueryAdmins", {}).text(), "");
}

TEST_F(QTokenTest, FeesStoredOverConfigured) {
  // Three configured fees give each rule its own method: Transfer is later overridden by a stored
  // 7, BalanceOf depends on the balance found, and TotalSupply is overridden by a stored 0.
  h_.Install({{a_, true}}, {{"Transfer", 9}, {"BalanceOf", 3}, {"TotalSupply", 2}});
  ASSERT_TRUE(NewToken(a_, {.name = "T"}).ok());
  // Runs a call as a_ and returns the fee it was charged. These are real calls: each Transfer
  // moves one more T from a_ to b_.
  auto fee_of = [&](const std::string& method, const contract::Args& args) {
    Outcome o = h_.Call(a_, method, args);
    // Has to be EXPECT, since the ASSERT macros return without a value and cannot be used in a
    // lambda that returns the fee.
    EXPECT_TRUE(o.ok()) << method << ": " << o.text();
    return o.used.qfee;
  };
  const contract::Args transfer = {{"tokenName", "T"}, {"to", b_}, {"value", "1"}};
  EXPECT_EQ(fee_of("Transfer", transfer), 9);
  EXPECT_EQ(fee_of("GetFee", {{"method", "Transfer"}}), 0);
  EXPECT_EQ(h_.Call(a_, "GetFee", {{"method", "Transfer"}}).text(), "0")
      << "the configured fee is not what GetFee answers";
  // c_ never received T. The configured fee of 3 is charged only in the next call, where a_ has a
  // balance to report.
  EXPECT_EQ(fee_of("BalanceOf", {{"tokenName", "T"}, {"address", c_}}), 0) << "a zero balance";
  EXPECT_EQ(fee_of("BalanceOf", {{"tokenName", "T"}, {"address", a_}}), 3);
  EXPECT_EQ(fee_of("SetFee", {{"method", "Transfer"}, {"fee", "+7"}}), 0);
  // The plus sign is accepted but not kept: "+7" is read as a number and answered as 7.
  EXPECT_EQ(h_.Call(a_, "GetFee", {{"method", "Transfer"}}).text(), "7");
  EXPECT_EQ(fee_of("Transfer", transfer), 7);
  EXPECT_EQ(fee_of("SetFee", {{"method", "TotalSupply"}, {"fee", "0"}}), 0);
  EXPECT_EQ(fee_of("TotalSupply", {{"tokenName", "T"}}), 0) << "a stored 0 beats a configured 2";
  // The fee is looked up after the method has written its own, so this call already costs 11, as
  // does the next SetFee.
  EXPECT_EQ(fee_of("SetFee", {{"method", "SetFee"}, {"fee", "11"}}), 11)
      << "SetFee of SetFee is charged the new fee";
  // The largest fee fails the call on its limit instead of wrapping the running total.
  EXPECT_EQ(fee_of("SetFee", {{"method", "Transfer"}, {"fee", "9223372036854775807"}}), 11);
  // The last argument is the resource limit. The fee stored just before is far above 100, so the
  // call is refused.
  Outcome o = h_.Call(a_, "Transfer", transfer, 100);
  EXPECT_EQ(o.text(), "resource exceeds");
}

TEST_F(QTokenTest, SecondRegistrationKeepsTheFirst) {
  h_.Install({}, {{"NewToken", 1}});
  // This call offers a fee of 50 for a method that is already registered. The charge of 1 expected
  // below shows that the first contract still answers.
  h_.Install({}, {{"NewToken", 50}});
  Outcome o = NewToken(a_, {});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.used.qfee, 1);
}

// Adds a fourth holder and one open proposal. Make has to run first in each test, because it
// installs the contract, creates token T and sets d_.
class ProposalTest : public QTokenTest {
 protected:
  // a holds 10 of the supply of 40 and proposes; b, c and d hold 10 each.
  void Make(const std::string& effective) {
    h_.Install();
    // Not set in the constructor like the other three, so d_ is an empty string until this line
    // has run.
    d_ = h_.addresses[3];
    TokenSpec s{.name = "T", .supply = "40", .min_token = "10", .effective = effective};
    // Three allocations of 10 out of 40 leave the owner a_ with 10, just enough for the minimum of
    // 10 that Propose asks for below.
    s.alloc = "{\"" + b_ + "\":10,\"" + c_ + "\":10,\"" + d_ + "\":10}";
    // "rate" gives no status and gets 0, which admits no votes, while "open" is given 1 and can be
    // voted on under number 0. NoVotesAreRejectedAndAPassChangesTheTopic uses both.
    s.initial_data = R"([{"topic":"rate","data":"old"},{"topic":"open","data":"o","status":1}])";
    // A failed ASSERT leaves Make but not the test that called it, so further failures in that
    // test may only follow from this one.
    ASSERT_TRUE(NewToken(a_, s).ok());
    ASSERT_EQ(
        h_.Call(a_, "Propose", {{"tokenName", "T"}, {"topic", "rate"}, {"data", "new"}}).text(),
        R"({"ProposalID":1})");
  }
  // The defaults point at the proposal Make opens: the initial data of "rate" took number 0, so
  // the first proposal is 1. Option 1 agrees, 2 opposes and 3 waives. Value and option are text so
  // that a test can send forms such as "+2".
  Outcome Vote(const std::string& who, const std::string& option, const std::string& value,
               const std::string& id = "1", const std::string& topic = "rate") {
    return h_.Call(who, "Vote",
                   {{"tokenName", "T"},
                    {"topic", topic},
                    {"proposalID", id},
                    {"value", value},
                    {"option", option}});
  }
  // This is not a plain query: CheckVote counts the votes, stores the final status, releases the
  // locks and closes the proposal, so it succeeds once per proposal.
  Outcome Check(const std::string& id = "1", const std::string& topic = "rate") {
    return h_.Call(a_, "CheckVote", {{"tokenName", "T"}, {"topic", topic}, {"proposalID", id}});
  }
  // Reads the data in force for "rate", which changes only when a proposal on it passes.
  std::string Topic() {
    return h_.Call(a_, "QueryTopic", {{"tokenName", "T"}, {"topic", "rate"}}).text();
  }
  std::string d_;
};

// Shows the result of a tie and what closing a proposal does to balances, locks and stored votes.
TEST_F(ProposalTest, TieIsRejectedAndLocksAreReleased) {
  // The votes below add up to 5 + 5 + 10 = 20 and just reach this threshold, so waived votes count
  // towards it. The 5 that agree do not exceed the 5 that oppose, which gives status 3.
  Make("20");
  EXPECT_EQ(h_.Call(b_, "QueryProposalVotes",
                    {{"tokenName", "T"}, {"topic", "rate"}, {"proposalID", "1"}})
                .text(),
            R"({"agreeCount":0,"opposeCount":0,"waiveCount":0})");
  ASSERT_TRUE(Vote(b_, "1", "5").ok());
  ASSERT_TRUE(Vote(c_, "+2", "5").ok()) << "a leading plus sign";
  ASSERT_TRUE(Vote(d_, "3", "10").ok());
  // b_ voted with 5 of its 10, yet the other 5 cannot be used for a second vote: having taken part
  // at all is what is checked.
  EXPECT_EQ(Vote(b_, "1", "1").text(), "there are already participating proposals");
  EXPECT_EQ(Vote(a_, "1", "1").text(), "there are already participating proposals")
      << "the proposer is frozen";
  EXPECT_EQ(Balance("T", d_), R"({"balanceTotal":10,"frozen":10})");
  EXPECT_EQ(h_.Call(b_, "QueryProposalVotes",
                    {{"tokenName", "T"}, {"topic", "rate"}, {"proposalID", "01"}})
                .text(),
            R"({"agreeCount":5,"opposeCount":5,"waiveCount":10})");
  // This call closes the proposal; everything asserted from here on describes the state after
  // closing.
  EXPECT_EQ(Check().text(), R"({"status":3,"agreeCount":5,"opposeCount":5,"waiveCount":10})");
  EXPECT_EQ(Topic(), "old") << "a rejected proposal leaves the data";
  for (const auto& who : {a_, b_, c_, d_}) {
    EXPECT_EQ(Balance("T", who), R"({"balanceTotal":10,"frozen":0})") << "every lock released";
  }
  auto dump = h_.Dump();
  // Voters and the proposer are locked through different records, so both are looked at. Each is
  // emptied and not deleted.
  EXPECT_EQ(dump["G_voting_T_" + b_], "{}");
  EXPECT_EQ(dump["G_proposal_T_" + a_ + "_proposal"], "{}");
  EXPECT_EQ(dump["G_vote_T_rate_1_agree_" + b_], "5") << "votes stay stored";
  // A second count is refused, so a closed proposal keeps its status, and the vote that follows is
  // refused for the same reason.
  EXPECT_EQ(Check().text(), "proposal closed");
  EXPECT_EQ(Vote(b_, "1", "1").text(), "proposal closed");
  EXPECT_EQ(
      h_.Call(a_, "QueryProposal", {{"tokenName", "T"}, {"topic", "rate"}, {"proposalID", "1"}})
          .text(),
      "{\"topic\":\"rate\",\"id\":1,\"proposer\":\"" + a_ + "\",\"data\":\"new\",\"status\":3}");
}

// The same votes as in the tie, but 5 + 5 + 10 = 20 is one short of 21. The threshold is judged
// before the majority, so the status is 4 and not 3.
TEST_F(ProposalTest, TooFewVotesFail) {
  Make("21");
  ASSERT_TRUE(Vote(b_, "1", "5").ok());
  ASSERT_TRUE(Vote(c_, "2", "5").ok());
  ASSERT_TRUE(Vote(d_, "3", "10").ok());
  EXPECT_EQ(Check().text(), R"({"status":4,"agreeCount":5,"opposeCount":5,"waiveCount":10})");
}

TEST_F(ProposalTest, NoVotesAreRejectedAndAPassChangesTheTopic) {
  // With a threshold of 0 even no votes at all are enough, but 0 in favour is not more than 0
  // against, so the first proposal ends with status 3.
  Make("0");
  EXPECT_EQ(Check().text(), R"({"status":3,"agreeCount":0,"opposeCount":0,"waiveCount":0})");
  // The numbering goes on from the rejected proposal, giving 2. b_ has not taken part in anything
  // yet, so its 10 tokens are free to propose with.
  ASSERT_EQ(
      h_.Call(b_, "Propose", {{"tokenName", "T"}, {"topic", "rate"}, {"data", "newer"}}).text(),
      R"({"ProposalID":2})");
  ASSERT_TRUE(Vote(c_, "1", "3", "2").ok());
  // 3 in favour against 0 is a majority and the threshold is 0, hence status 2, the only result
  // that replaces the topic's data.
  EXPECT_EQ(Check("2").text(), R"({"status":2,"agreeCount":3,"opposeCount":0,"waiveCount":0})");
  EXPECT_EQ(Topic(), "newer");
  // The first proposal of a topic without initial data gets 1 too.
  EXPECT_EQ(h_.Call(d_, "Propose", {{"tokenName", "T"}, {"topic", "fresh"}, {"data", "x"}}).text(),
            R"({"ProposalID":1})");
  // Initial data given status 1 is open for votes under number 0.
  ASSERT_TRUE(Vote(c_, "1", "2", "0", "open").ok());
  // c_ could vote here because closing proposal 2 released its lock. Leaving out that earlier
  // Check would make this vote fail as a second participation.
  EXPECT_EQ(Check("0", "open").text(),
            R"({"status":2,"agreeCount":2,"opposeCount":0,"waiveCount":0})");
  EXPECT_EQ(Vote(b_, "1", "2", "0", "rate").text(), "proposal closed") << "status 0 admits none";
}

// Covers both failures of LoadConfig, then the rule by which BuildContract chooses between the
// genesis tables and the file.
TEST(QTokenConfigTest, LoadsEngineYamlWithoutRegardToCase) {
  qchain::testing::TempDir dir;
  const std::string path = dir / "engine.yaml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before LoadConfig opens it. The rootChain key is not one the contract binds and is ignored.
  std::ofstream(path) << "rootChain: qovar\nqtokenadmins:\n  Ab: true\nQTOKENFEE:\n  Transfer: 4\n";
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  // Only the setting names match without regard to case. The keys inside a table, such as the
  // address Ab, keep the spelling they have in the file.
  EXPECT_EQ(c->qtoken_admins, (AdminTable{{"Ab", true}}));
  EXPECT_EQ(c->qtoken_fee.at("Transfer"), 4);

  auto missing = LoadConfig(dir / "none.yaml");
  EXPECT_TRUE(missing.status().message().starts_with("read config failed.path:" + dir.path() +
                                                     "/none.yaml,err:"))
      << missing.status().message();
  // Opening the same path again truncates it, so the administrators written before are gone and
  // the only setting left is a fee that is not a number.
  std::ofstream(path) << "QTokenFee:\n  Transfer: lots\n";
  EXPECT_TRUE(LoadConfig(path).status().message().starts_with("unmatshal config failed.path:"));

  ContractSetup s;
  // The path names a file that does not exist, so the result tells whether BuildContract tried to
  // read it: with both genesis tables empty it does and fails.
  s.engine_conf_path = dir / "none.yaml";
  EXPECT_TRUE(BuildContract(s, nullptr).status().message().starts_with("read config failed"));
  // Now a genesis table is present and the missing file no longer matters. The error names the
  // method and the fee, -3 for Burn, although the other entry is valid.
  s.genesis_fees = {{"Burn", -3}, {"Transfer", 1}};
  EXPECT_EQ(BuildContract(s, nullptr).status().message(),
            "negative qtoken fee configured: method Burn: -3");
  s.genesis_fees = {{"Transfer", 1}};
  // A null logger is enough here, because BuildContract only passes it on to the contract.
  auto built = BuildContract(s, nullptr);
  ASSERT_TRUE(built.ok()) << "a genesis table means engine.yaml is not read";
  EXPECT_TRUE((*built)->admins().empty());
}

}  // namespace
}  // namespace qchain::qtoken
