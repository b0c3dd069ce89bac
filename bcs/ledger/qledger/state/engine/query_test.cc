#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"

namespace qchain::state {
namespace {

using testing::StateHarness;

// A method ACL for one contract method only.
class OneMethodAcl : public testing::OpenAcl {
 public:
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view contract,
                                                          std::string_view method) override {
    if (contract != "c1" || method != "run") return std::optional<protos::Acl>();
    protos::Acl acl;
    (*acl.mutable_aksweight())["addr"] = 1.0;
    return std::optional<protos::Acl>(acl);
  }
};

TEST(ContractQueryTest, ContractWithoutDescriptionHasAnEmptyDescriptionAndNoStatus) {
  StateHarness h;
  ASSERT_TRUE(h.status().ok());
  for (const char* name : {"nothing", "", "c1.desc"}) {
    SCOPED_TRACE(name);
    // A missing key reads as an empty value: the description is empty, so no contract kind.
    auto desc = h.state().GetContractDesc(name);
    ASSERT_TRUE(desc.ok());
    EXPECT_EQ(desc->contract_type(), "");
    EXPECT_EQ(desc->ByteSizeLong(), 0u);
    // The status needs the transaction that wrote the description, and there is none.
    EXPECT_FALSE(h.state().GetContractStatus(name).ok());
  }
}

TEST(ContractQueryTest, MethodAclNeedsTheManagerAndAnswersAbsentWithoutARecord) {
  StateHarness h;
  ASSERT_TRUE(h.status().ok());
  State& s = h.state();
  auto no_manager = s.QueryContractMethodACL("c1", "run");
  ASSERT_FALSE(no_manager.ok());
  EXPECT_TRUE(no_manager.status().Is(kErrAclManagerNil));
  OneMethodAcl acl;
  s.SetAclMG(&acl);
  auto got = s.QueryContractMethodACL("c1", "run");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->aksweight().at("addr"), 1.0);
  for (auto [contract, method] : {std::pair{"c1", "other"}, {"c2", "run"}, {"", ""}}) {
    auto none = s.QueryContractMethodACL(contract, method);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << contract << "." << method;
  }
  s.SetAclMG(nullptr);
}

}  // namespace
}  // namespace qchain::state
