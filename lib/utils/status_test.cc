/*
 * The tests check that a fixed error stays recognisable while text gathers around it, and that the
 * macros pass it up. Half fails on odd input, and Quarter chains two calls so that either step can
 * fail.
 */
#include "lib/utils/status.h"

#include <gtest/gtest.h>

namespace qchain {
namespace {

constexpr ErrorCode kErrA{"test: a"};
constexpr ErrorCode kErrB{"test: b"};

Result<int> Half(int x) {
  if (x % 2) return Status::Error(kErrA, "odd");
  return x / 2;
}

Status Quarter(int x, int* out) {
  QC_ASSIGN_OR_RETURN(int h, Half(x));
  QC_ASSIGN_OR_RETURN(*out, Half(h));
  return Status::OK();
}

TEST(StatusTest, FixedErrorsKeepIdentityThroughWrapping) {
  // Each Wrap puts its prefix in front, so the outermost context reads first.
  Status s = Status(kErrA).Wrap("load").Wrap("chain");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "chain: load: test: a");
  EXPECT_TRUE(s.Is(kErrA));
  EXPECT_FALSE(s.Is(kErrB));
  EXPECT_TRUE(Status::OK().Wrap("x").ok());
  EXPECT_EQ(Status::Error(kErrB, "").message(), "test: b");
  EXPECT_FALSE(Status::Error("free text").Is(kErrA));
}

TEST(StatusTest, ResultCarriesValueOrError) {
  int q = 0;
  EXPECT_TRUE(Quarter(8, &q).ok());
  EXPECT_EQ(q, 2);
  // Half(6) gives 3, then Half(3) fails, so Quarter returns before assigning *out.
  Status bad = Quarter(6, &q);
  EXPECT_TRUE(bad.Is(kErrA));
  EXPECT_EQ(bad.message(), "test: a: odd");
  // A Result cannot hold a success status without a value.
  Result<int> r = Status::OK();
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace qchain
