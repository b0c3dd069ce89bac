/*
 * Checks the gas charged for declared limits with one table of cases, run in a loop through
 * DeclaredGas. A case holds the limits, the prices, and either the expected sum or the expected
 * error. The rows cover rounding, free resources, repeated and unknown types, negative input, and
 * sums at the edge of int64_t.
 */
#include "bcs/ledger/qledger/state/fee/gas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qchain::state {
namespace {

// The arguments stand in the order in which GasOfAmounts pairs rates with amounts, so Price(3, 0,
// 2, 1) makes memory free.
protos::GasPrice Price(int64_t cpu, int64_t mem, int64_t disk, int64_t fee) {
  protos::GasPrice p;
  p.set_cpu_rate(cpu);
  p.set_mem_rate(mem);
  p.set_disk_rate(disk);
  p.set_qfee_rate(fee);
  return p;
}

// Keeps the order and the repeats of the list, which the cases that give a type twice depend on.
google::protobuf::RepeatedPtrField<protos::ResourceLimit> Limits(
    const std::vector<std::pair<protos::ResourceType, int64_t>>& list) {
  google::protobuf::RepeatedPtrField<protos::ResourceLimit> out;
  for (auto [type, limit] : list) {
    auto* l = out.Add();
    l->set_type(type);
    l->set_limit(limit);
  }
  return out;
}

TEST(DeclaredGasTest, Cases) {
  using protos::CPU;
  using protos::DISK;
  using protos::MEMORY;
  using protos::QFEE;
  // An odd number, so at rate 2 it leaves a remainder of 1 and costs kMax / 2 + 1.
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* what;
    std::vector<std::pair<protos::ResourceType, int64_t>> limits;
    protos::GasPrice price;
    int64_t want;  // when `err` is null
    // Null when the case must succeed; otherwise the error expected, and `want` is not looked at.
    const ErrorCode* err;
  };
  // The "rounded up" row works out as 10 / 3 to 4, 5 / 2 to 3 and 3 / 1 to 3, which makes 10. In
  // the overflow rows each part fits by itself and only the sum goes past INT64_MAX.
  const Case cases[] = {
      {"nothing declared", {}, Price(1, 1, 1, 1), 0, nullptr},
      {"zero limits", {{CPU, 0}, {MEMORY, 0}}, Price(1, 1, 1, 1), 0, nullptr},
      {"rounded up", {{CPU, 10}, {DISK, 5}, {QFEE, 3}}, Price(3, 0, 2, 1), 10, nullptr},
      {"price 0 makes a resource free", {{CPU, kMax}, {MEMORY, 7}}, Price(0, 1, 0, 0), 7, nullptr},
      {"price 1 charges the limit itself",
       {{CPU, 1}, {MEMORY, 2}, {DISK, 3}, {QFEE, 4}},
       Price(1, 1, 1, 1),
       10,
       nullptr},
      {"INT64_MAX alone fits", {{CPU, kMax}}, Price(1, 0, 0, 0), kMax, nullptr},
      {"INT64_MAX with rate 2", {{CPU, kMax}}, Price(2, 0, 0, 0), kMax / 2 + 1, nullptr},
      {"two INT64_MAX overflow",
       {{CPU, kMax}, {MEMORY, kMax}},
       Price(1, 1, 0, 0),
       0,
       &kErrOutOfGas},
      {"INT64_MAX and one more overflow",
       {{CPU, kMax}, {QFEE, 1}},
       Price(1, 0, 0, 1),
       0,
       &kErrOutOfGas},
      {"four INT64_MAX at price 0 cost nothing",
       {{CPU, kMax}, {MEMORY, kMax}, {DISK, kMax}, {QFEE, kMax}},
       Price(0, 0, 0, 0),
       0,
       nullptr},
      {"negative limit", {{CPU, -5}}, Price(1, 0, 0, 0), 0, &kErrNegativeResourceLimit},
      {"negative limit of a free resource",
       {{DISK, -1}},
       Price(1, 1, 0, 1),
       0,
       &kErrNegativeResourceLimit},
      {"negative limit overridden later is still refused",
       {{CPU, -1}, {CPU, 4}},
       Price(1, 0, 0, 0),
       0,
       &kErrNegativeResourceLimit},
      {"INT64_MIN limit", {{MEMORY, INT64_MIN}}, Price(0, 1, 0, 0), 0, &kErrNegativeResourceLimit},
      {"the last of a type counts", {{CPU, 9}, {CPU, 2}}, Price(1, 0, 0, 0), 2, nullptr},
      {"unknown type counts nothing",
       {{static_cast<protos::ResourceType>(9), 100}},
       Price(1, 1, 1, 1),
       0,
       nullptr},
      {"negative rate", {{CPU, 1}}, Price(-1, 0, 0, 0), 0, &kErrNegativeGasRate},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = DeclaredGas(Limits(c.limits), c.price);
    if (c.err == nullptr) {
      // An ASSERT, as the next line needs a value to read; a failure here ends the test and leaves
      // the later cases unrun.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().ToString();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      EXPECT_TRUE(got.status().Is(*c.err)) << c.what << ": " << got.status().ToString();
    }
  }
}

}  // namespace
}  // namespace qchain::state
