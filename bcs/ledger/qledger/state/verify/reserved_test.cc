/*
 * Tests template filling, the building and comparing of reserved requests, and the transfer white
 * list, with in-memory fakes for the chain parameters and the ACL lookup. The fixture gives the
 * object under test pointers to these fakes, so a test changes the rules midway by assigning to
 * their fields. The tables run many inputs through one call, and a label or the template names the
 * failing case.
 */
#include "bcs/ledger/qledger/state/verify/reserved.h"

#include <gtest/gtest.h>

#include <map>

#include "bcs/ledger/qledger/state/meta/meta.h"
#include "kernel/permission/acl/utils/acl_json.h"

namespace qchain::state {
namespace {

// Both getters read the public fields at the time of the call, so an assignment in a test takes
// effect at the next check.
class FakeRely : public ReservedRely {
 public:
  std::vector<protos::InvokeRequest> reserved;
  std::string account;
  std::vector<protos::InvokeRequest> GetReservedContracts() override { return reserved; }
  std::string GetReservedWhitelistAccount() override { return account; }
};

class OneAccountAcl : public acl::AclManager {
 public:
  std::map<std::string, protos::Acl> accounts;
  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view a) override {
    auto it = accounts.find(std::string(a));
    // An account that is not in the map gives success with an empty optional, not an error; the
    // white-list check has to refuse both.
    return it == accounts.end() ? std::optional<protos::Acl>() : it->second;
  }
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view,
                                                          std::string_view) override {
    return std::optional<protos::Acl>();
  }
};

protos::InvokeRequest Req(const std::string& contract, const std::string& method = "m",
                          std::map<std::string, std::string> args = {}) {
  protos::InvokeRequest r;
  r.set_module_name("wasm");
  r.set_contract_name(contract);
  r.set_method_name(method);
  for (auto& [k, v] : args) (*r.mutable_args())[k] = v;
  return r;
}

// Rows with a null want expect a parse failure, whereas an empty want is a successful result with
// no text.
TEST(ReservedTemplateTest, FillTable) {
  struct Case {
    const char* templ;
    const char* names;
    const char* want;  // nullptr: does not parse
  } cases[] = {
      {"{{.ContractNames}}", "c1,c2", "c1,c2"},
      {"names={{ .ContractNames }};", "c1", "names=c1;"},
      {"a  {{- .ContractNames -}}  b", "x", "axb"},
      {"{{.ContractNames}}", "<b>&'\"+", "&lt;b&gt;&amp;&#39;&#34;&#43;"},  // escaped
      {"plain <i>text</i>", "x", "plain <i>text</i>"},                      // copied as is
      {"{{/* note */}}v", "x", "v"},
      {"{{.}}", "a,b", "{a,b}"},
      {"before{{.Other}}after", "x", "before"},  // unknown field: output so far
      {"", "x", ""},
      {"{{.ContractNames", "x", nullptr},
      {"{{if .ContractNames}}x{{end}}", "x", nullptr},
      {"{{ContractNames}}", "x", nullptr},
      {"{{.Contract-Names}}", "x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FillReservedTemplate(c.templ, c.names);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.templ;
      continue;
    }
    // Stops the test here, since the comparison below reads a value that a failed result does not
    // have.
    ASSERT_TRUE(got.ok()) << c.templ << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.templ;
  }
}

class ReservedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One argument holds a placeholder and the other plain text, so a single request shows both
    // filling and copying as is.
    rely_.reserved = {Req("check", "identity", {{"contracts", "{{.ContractNames}}"}, {"k", "v"}})};
    rely_.account = "QV1111111111111111@qchain";
    // B is the only member of the ACL. A, the sender in the passing transfers, is not in it,
    // because a sender needs no entry.
    acl_.accounts[rely_.account] =
        acl::ToProto(*acl::DecodeAclJson(R"({"pm":{"rule":1},"aksWeight":{"B":1}})"));
  }
  FakeRely rely_;
  OneAccountAcl acl_;
  ReservedContracts rc_{&rely_, &acl_, nullptr};
};

TEST_F(ReservedTest, BuildAndCompare) {
  std::vector<protos::InvokeRequest> client = {Req("c1"), Req("c2")};
  auto pre = rc_.GetReservedContractRequests(client, true);
  ASSERT_TRUE(pre.ok());
  ASSERT_EQ(pre->size(), 1u);
  EXPECT_EQ(pre->at(0).args().at("contracts"), "c1,c2");
  EXPECT_EQ(pre->at(0).args().at("k"), "v");
  EXPECT_EQ(pre->at(0).method_name(), "identity");

  // The filled request comes first, then the calls it was built from. The second build skips the
  // first entry and gets "c1,c2" again.
  std::vector<protos::InvokeRequest> tx_reqs = {pre->at(0), Req("c1"), Req("c2")};
  auto ver = rc_.GetReservedContractRequests(tx_reqs, false);
  ASSERT_TRUE(ver.ok());
  EXPECT_EQ(ver->at(0).args().at("contracts"), "c1,c2");  // the same in both
  EXPECT_TRUE(ReservedContracts::VerifyReservedContractRequests(*ver, tx_reqs));

  // The reserved request alone passes the size check, 1 against 1, and leaves no names. The empty
  // list in the next check fails it, 0 against 1.
  auto only = rc_.GetReservedContractRequests({pre->at(0)}, false);
  EXPECT_EQ(only->at(0).args().at("contracts"), "");
  EXPECT_TRUE(rc_.GetReservedContractRequests({}, false).status().Is(kErrGetReservedContracts));

  struct Case {
    const char* what;
    std::function<void(std::vector<protos::InvokeRequest>*)> edit;
    bool want;
  } cases[] = {
      {"unchanged", [](auto*) {}, true},
      {"another method", [](auto* r) { (*r)[0].set_method_name("other"); }, false},
      {"another module", [](auto* r) { (*r)[0].set_module_name("native"); }, false},
      {"an argument changed", [](auto* r) { (*(*r)[0].mutable_args())["k"] = "w"; }, false},
      {"an extra empty argument", [](auto* r) { (*(*r)[0].mutable_args())["x"] = ""; }, true},
      {"an extra argument", [](auto* r) { (*(*r)[0].mutable_args())["x"] = "1"; }, false},
      {"a reserved argument missing", [](auto* r) { (*r)[0].mutable_args()->erase("k"); }, true},
      {"no reserved request", [](auto* r) { r->clear(); }, false},
  };
  for (const auto& c : cases) {
    // Each edit works on a fresh copy, so the cases do not affect one another.
    auto reqs = tx_reqs;
    c.edit(&reqs);
    EXPECT_EQ(ReservedContracts::VerifyReservedContractRequests(*ver, reqs), c.want) << c.what;
  }

  rely_.reserved.clear();
  EXPECT_TRUE(rc_.GetReservedContractRequests(client, false)->empty());
  // The placeholder is never closed, so the parse failure must surface as the fixed error code.
  rely_.reserved = {Req("check", "identity", {{"contracts", "{{.ContractNames"}})};
  EXPECT_TRUE(rc_.GetReservedContractRequests(client, true).status().Is(kErrGetReservedContracts));
}

TEST_F(ReservedTest, WhitelistTable) {
  auto transfer = [](std::vector<std::string> from, std::vector<std::string> to) {
    qldgpb::Transaction tx;
    for (auto& f : from) tx.add_tx_inputs()->set_from_addr(f);
    for (auto& t : to) tx.add_tx_outputs()->set_to_addr(t);
    return tx;
  };
  // Three receivers already fail on the count, when D is inserted, before membership is looked at.
  // C alone passes the count and fails because the ACL does not list it.
  struct Case {
    const char* what;
    qldgpb::Transaction tx;
    bool want;
  } cases[] = {
      {"change, member and fee", transfer({"A"}, {"A", "B", "$"}), true},
      {"three receivers", transfer({"A"}, {"B", "C", "D"}), false},
      {"a receiver outside the list", transfer({"A"}, {"C"}), false},
      {"two senders", transfer({"A", "E"}, {"B"}), false},
      {"nothing moves", transfer({}, {}), true},
      {"outputs without a sender", transfer({}, {"B"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rc_.VerifyReservedWhitelist(c.tx), c.want) << c.what;

  qldgpb::Transaction with_desc = transfer({"A"}, {"B"});
  // The same transfer passes without a description, so the description alone causes the refusal.
  with_desc.set_desc("note");
  EXPECT_FALSE(rc_.VerifyReservedWhitelist(with_desc));
  qldgpb::Transaction with_call = transfer({"A"}, {"B"});
  with_call.add_contract_requests()->set_contract_name("c");
  EXPECT_FALSE(rc_.VerifyReservedWhitelist(with_call));

  qldgpb::Transaction plain = transfer({"A"}, {"B"});
  EXPECT_TRUE(rc_.VerifyReservedWhitelist(plain));
  // From here the transaction stays the same and only the configuration changes: an account
  // without an ACL, then no account, then the valid account with an empty reserved list.
  rely_.account = "QV2222222222222222@qchain";  // no ACL
  EXPECT_FALSE(rc_.VerifyReservedWhitelist(plain));
  rely_.account = "";
  EXPECT_FALSE(rc_.VerifyReservedWhitelist(plain));
  rely_.account = "QV1111111111111111@qchain";
  rely_.reserved.clear();
  EXPECT_FALSE(rc_.VerifyReservedWhitelist(plain));
}

}  // namespace
}  // namespace qchain::state
