/*
 * Checks that the accessors can be chained from a version down to its strings, with null at either
 * level and with a filled record.
 */
#include "kernel/ledger/types.h"

#include <gtest/gtest.h>

namespace qchain::ledger {
namespace {

TEST(VersionedDataTest, AccessorsReadAbsentRecordsAsEmpty) {
  EXPECT_EQ(GetBucket(nullptr), "");
  EXPECT_EQ(GetKey(nullptr), "");
  EXPECT_EQ(GetValue(nullptr), "");
  EXPECT_EQ(GetPureData(nullptr), nullptr);
  EXPECT_EQ(GetRefTxid(nullptr), "");
  EXPECT_EQ(GetRefOffset(nullptr), 0);
  // GetPureData answers null here, and GetBucket has to take that null in turn.
  VersionedData no_data;  // a record without its pure data
  EXPECT_EQ(GetBucket(GetPureData(&no_data)), "");

  VersionedData v{std::make_shared<PureData>(PureData{"b", "k", "v"}), "tx", 3};
  EXPECT_EQ(GetBucket(GetPureData(&v)), "b");
  EXPECT_EQ(GetKey(GetPureData(&v)), "k");
  EXPECT_EQ(GetValue(GetPureData(&v)), "v");
  EXPECT_EQ(GetRefTxid(&v), "tx");
  EXPECT_EQ(GetRefOffset(&v), 3);
}

}  // namespace
}  // namespace qchain::ledger
