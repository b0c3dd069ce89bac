/*
 * Tests the permission checks against ACLs held in memory: JSON text becomes protos::Acl records
 * in FakeAclManager, and the entry points build and judge trees from them. gtest makes a fresh
 * fixture for each test and SetUp fills it again, so a test may overwrite an ACL without affecting
 * the others. Tables of cases pair signers with the expected verdict or error. Some tests call the
 * validators and tree functions directly, for inputs that the entry points do not pass on.
 */
#include "kernel/permission/acl/rule/rule.h"

#include <gtest/gtest.h>

#include <map>

#include "kernel/permission/acl/utils/acl_json.h"

namespace qchain::acl {
namespace {

inline constexpr ErrorCode kErrFakeRead{"fake read failure"};

// ACLs by name; the empty name fails to read, as a store refuses an empty key.
class FakeAclManager : public AclManager {
 public:
  std::map<std::string, protos::Acl> accounts;
  std::map<std::string, protos::Acl> methods;  // "contract/method"
  int reads = 0;

  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view account) override {
    ++reads;
    if (account.empty()) return kErrFakeRead;
    auto it = accounts.find(std::string(account));
    // No record is a successful result without a value, unlike the failed read above. Plain
    // addresses such as A get a node without an ACL this way.
    if (it == accounts.end()) return std::optional<protos::Acl>();
    return std::optional<protos::Acl>(it->second);
  }
  // Neither building nor validating a tree asks for the addresses of an account, so an empty list
  // is enough.
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view contract,
                                                          std::string_view method) override {
    auto it = methods.find(std::string(contract) + "/" + std::string(method));
    if (it == methods.end()) return std::optional<protos::Acl>();
    return std::optional<protos::Acl>(it->second);
  }
};

// The decoded result is dereferenced unchecked, so the text must be a valid ACL.
protos::Acl FromJson(const std::string& text) { return ToProto(*DecodeAclJson(text)); }

// Both must be names that IsAccount does not take for addresses, since the tests use them in front
// of other path elements, where an address is refused.
const std::string kAcct = "QV1111111111111111@qchain";
const std::string kOther = "QV2222222222222222@qchain";

class RuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A and B weigh 0.3 each against 0.6, so neither is enough alone.
    mgr_.accounts[kAcct] =
        FromJson(R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"A":0.3,"B":0.3}})");
    mgr_.accounts[kOther] = FromJson(R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{"C":1}})");
    // Passes with A and B together or with C alone; the set without members must not pass by
    // itself.
    mgr_.accounts["QV3333333333333333@qchain"] =
        FromJson(R"({"pm":{"rule":2},"akSets":{"sets":{"s1":{"aks":["A","B"]},"s2":{"aks":["C"]},)"
                 R"("empty":{"aks":[]}}}})");
    // Weighs the account, not C, so a signature by C counts only through the ACL of kOther.
    mgr_.methods["token/transfer"] = FromJson(
        R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{"QV2222222222222222@qchain":1}})");
    mgr_.methods["token/issue"] =
        FromJson(R"({"pm":{"rule":1,"acceptValue":0.5},"aksWeight":{"A":0.5}})");
  }
  FakeAclManager mgr_;
};

// For the repeated URI, FindChild returns the node already there, so the sum stays at 0.3 and
// misses 0.6. No signed set is passed, so an address at the end of a walked URI counts as signed.
TEST_F(RuleTest, AccountTreeCases) {
  const std::string sets = "QV3333333333333333@qchain";
  struct Case {
    const char* what;
    std::string account;
    std::vector<std::string> uris;
    bool want;
    const ErrorCode* err = nullptr;  // the check is refused with it
  } cases[] = {
      {"both weights reach 0.6", kAcct, {kAcct + "/A", kAcct + "/B"}, true},
      {"one weight is below", kAcct, {kAcct + "/A"}, false},
      {"a repeated URI counts once", kAcct, {kAcct + "/A", kAcct + "/A"}, false},
      {"a plain address URI is ignored", kAcct, {kAcct + "/A", "B"}, false},
      {"a URI of another account is ignored", kAcct, {kAcct + "/A", kOther + "/B"}, false},
      {"an unlisted signer is refused",
       kAcct,
       {kAcct + "/A", kAcct + "/Z"},
       false,
       &kErrAKPathNotAdmitted},
      {"an address inside the path is refused",
       kAcct,
       {kAcct + "/A/B"},
       false,
       &kErrAKPathAddressInside},
      {"no signers", kAcct, {}, false},
      {"an account without a record passes", "QV9999999999999999@qchain", {}, true},
      {"AK set with one member missing", sets, {sets + "/A"}, false},
      {"AK set fully signed", sets, {sets + "/A", sets + "/B"}, true},
      {"another AK set fully signed", sets, {sets + "/C"}, true},
      {"AK sets without signers", sets, {}, false},
      {"a nested account the account does not list is refused",
       kAcct,
       {kAcct + "/A", kAcct + "/" + kOther + "/C"},
       false,
       &kErrAKPathNotAdmitted},
  };
  for (const auto& c : cases) {
    auto got = IdentifyAccount(&mgr_, c.account, c.uris);
    // A case with err set checks only the error, and its want is not read. Otherwise ASSERT_TRUE
    // guards the dereference of got, which holds no verdict after a failure.
    if (c.err != nullptr) {
      EXPECT_TRUE(got.status().Is(*c.err)) << c.what << ": " << got.status().ToString();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST_F(RuleTest, NestedAccountCountsThroughItsOwnAcl) {
  // kAcct lists kOther with weight 0.6: kOther passes only when C signed for it.
  mgr_.accounts[kAcct] =
      FromJson(R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{")" + kOther + R"(":0.6}})");
  EXPECT_TRUE(*IdentifyAccount(&mgr_, kAcct, {kAcct + "/" + kOther + "/C"}));
  EXPECT_TRUE(IdentifyAccount(&mgr_, kAcct, {kAcct + "/" + kOther + "/D"})
                  .status()
                  .Is(kErrAKPathNotAdmitted));
  // kOther passes only with C's own signature.
  const SignedAddresses only_d = {"D"}, with_c = {"C"};
  // C is admitted but has not signed: kOther sums 0 against 1 and fails, so kAcct sums 0 against
  // 0.6.
  EXPECT_FALSE(*IdentifyAccount(&mgr_, kAcct, {kAcct + "/" + kOther + "/C"}, &only_d));
  EXPECT_TRUE(*IdentifyAccount(&mgr_, kAcct, {kAcct + "/" + kOther + "/C"}, &with_c));
}

// Paths with an address inside fail while the tree is built, before signatures are looked at, so
// the signature of B cannot help them.
TEST_F(RuleTest, AddressCountsOnlyAsTheSignedLastElement) {
  // The method weighs A; the account kOther weighs C.
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> users;
    SignedAddresses signed_addrs;
    bool want;
    const ErrorCode* err;
  } cases[] = {
      {"A signed", "issue", {"A"}, {"A"}, true, nullptr},
      {"A named but not signed", "issue", {"A"}, {"B"}, false, nullptr},
      {"A in front of the signer B", "issue", {"A/B"}, {"B"}, false, &kErrAKPathAddressInside},
      {"C in front of the signer B below the account",
       "transfer",
       {kOther + "/C/B"},
       {"B"},
       false,
       &kErrAKPathAddressInside},
      {"C signed below the account", "transfer", {kOther + "/C"}, {"C"}, true, nullptr},
      {"C named below the account but not signed", "transfer", {kOther + "/C"}, {}, false, nullptr},
  };
  for (const auto& c : cases) {
    // The pointer is never null here, so an empty set means that nobody signed; nullptr would take
    // C as signed and turn the last case to true.
    auto got = CheckContractMethodPerm(&mgr_, c.users, "token", c.method, &c.signed_addrs);
    if (c.err != nullptr) {
      EXPECT_TRUE(got.status().Is(*c.err)) << c.what << ": " << got.status().ToString();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// In the transfer cases, kOther without C below it sums 0 against 1 and fails, while C alone
// passes as an address but has no weight in the method's ACL. The method open has no record, so
// its root passes with or without signers.
TEST_F(RuleTest, MethodTreeCases) {
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> users;
    bool want;
  } cases[] = {
      {"account child validated by its own ACL", "transfer", {kOther + "/C"}, true},
      {"account child whose ACL fails", "transfer", {kOther}, false},
      {"the address alone is not the account", "transfer", {"C"}, false},
      {"address weight", "issue", {"A"}, true},
      {"wrong address", "issue", {"B"}, false},
      {"method without ACL with signers", "open", {"A", "B"}, true},
      {"method without ACL without signers", "open", {}, true},
  };
  for (const auto& c : cases) {
    auto got = CheckContractMethodPerm(&mgr_, c.users, "token", c.method);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST_F(RuleTest, Errors) {
  // An empty URI element reads the ACL of the empty name, whose error ends the build.
  EXPECT_TRUE(CheckContractMethodPerm(&mgr_, {"/A"}, "token", "issue").status().Is(kErrFakeRead));
  EXPECT_TRUE(IdentifyAccount(&mgr_, kAcct, {kAcct + "//A"}).status().Is(kErrFakeRead));
  // An empty method name is no valid root, with or without an ACL.
  EXPECT_TRUE(
      CheckContractMethodPerm(&mgr_, {"A"}, "token", "").status().Is(kErrInvalidAccountOrAK));
  mgr_.methods["token/"] = FromJson(R"({"pm":{"rule":1,"acceptValue":0}})");
  EXPECT_TRUE(CheckContractMethodPerm(&mgr_, {}, "token", "").status().Is(kErrInvalidAccountOrAK));
  EXPECT_TRUE(IdentifyAccount(nullptr, kAcct, {}).status().Is(kErrInvalidAclMgr));
  EXPECT_EQ(IdentifyAccount(nullptr, kAcct, {}).status().message(), "Invalid Param, aclMgr=<nil>");
  mgr_.accounts[kAcct] = FromJson(R"({"aksWeight":{"A":1}})");
  EXPECT_TRUE(IdentifyAccount(&mgr_, kAcct, {}).status().Is(kErrEmptyPm));

  // Rules 1 and 2 have validators and are left out. Rules 3 to 6 are known but have no validator,
  // while 0, 7 and -1 fall through to the default case.
  struct RuleCase {
    int rule;
    const ErrorCode* want;
  } rules[] = {{0, &kErrUnknownRule},        {3, &kErrRuleNotImplemented},
               {4, &kErrRuleNotImplemented}, {5, &kErrRuleNotImplemented},
               {6, &kErrRuleNotImplemented}, {7, &kErrUnknownRule},
               {-1, &kErrUnknownRule}};
  for (const auto& c : rules) {
    EXPECT_TRUE(ACLValidatorFactory::GetACLValidator(c.rule).status().Is(*c.want)) << c.rule;
    // This ACL does not admit A, so the expected error also fixes the order: the rule is looked up
    // before the children are checked.
    mgr_.accounts[kAcct] = FromJson(R"({"pm":{"rule":)" + std::to_string(c.rule) + "}}");
    EXPECT_TRUE(IdentifyAccount(&mgr_, kAcct, {kAcct + "/A"}).status().Is(*c.want)) << c.rule;
  }
  // Called directly, because ValidatePermTree refuses a null root and hands its validators no null
  // node.
  EXPECT_TRUE(ThresholdValidator().Validate(nullptr).status().Is(kErrValidateInvalidParam));
  EXPECT_TRUE(AKSetsValidator().Validate(nullptr).status().Is(kErrValidateInvalidParam));
}

TEST_F(RuleTest, EmptyNodeNameFailsValidation) {
  // Built by hand because FakeAclManager would fail to read the empty name. The root has no ACL
  // and would pass, so the error comes from the child.
  PermNode root;
  root.name = "m";
  root.children.push_back(std::make_unique<PermNode>());  // empty name
  EXPECT_TRUE(ValidatePermTree(&root, true).status().Is(kErrInvalidAccountOrAK));
  PermNode empty_root;  // an account tree rooted at the empty name
  EXPECT_TRUE(ValidatePermTree(&empty_root, false).status().Is(kErrInvalidAccountOrAK));
}

TEST_F(RuleTest, TreeSharesPrefixesAndListsBreadthFirst) {
  mgr_.accounts[kOther] =
      FromJson(R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{"C":1,"D":1}})");
  // The repeated URI adds no node. C and D share one kOther node and come after A in the list,
  // being a level deeper.
  auto root = *BuildMethodPermTree(&mgr_, "token", "transfer",
                                   {kOther + "/C", kOther + "/D", "A", kOther + "/C"});
  std::vector<std::string> names;
  for (PermNode* n : GetPermTreeList(root.get())) names.push_back(n->name);
  EXPECT_EQ(names, (std::vector<std::string>{"transfer", kOther, "A", "C", "D"}));
  EXPECT_TRUE(root->FindChild(kOther)->acl.has_value());
  EXPECT_FALSE(root->FindChild("A")->acl.has_value());
  EXPECT_EQ(root->FindChild("nope"), nullptr);
  EXPECT_TRUE(GetPermTreeList(nullptr).empty());
}

}  // namespace
}  // namespace qchain::acl
