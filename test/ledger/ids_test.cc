// The id tool's streams, ids and trees equal an independent Python computation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(LedgerIdsTest, IndependentPythonComputationAgrees) {
  const std::string cmd = std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                          "/test/ledger/ids_check.py " + QCHAIN_BINARY_DIR +
                          "/test/ledger/ledger_ids " + QCHAIN_SOURCE_DIR +
                          "/test/ledger/id_fixtures.json";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
