/*
 * Compares Keccak-256 digests in hex, first with fixed values, then with what js-sha3 prints for
 * the same bytes. The second test writes its inputs and a small script to a temporary directory,
 * runs node on them and reads the digests back in input order. It is skipped when the js-sha3
 * package is not found.
 */
#include "bcs/contract/evm/vm/keccak.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "lib/utils/hex.h"
#include "lib/testing/testing.h"

namespace qchain::evm {
namespace {

TEST(Keccak256, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      // The selector of transfer(address,uint256) begins a9059cbb.
      {"transfer(address,uint256)",
       "a9059cbb2ab09eb219583f4a59a5d0623ade346d962bcd4e46b11da047c9049b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::HexEncode(Keccak256Bytes(c.input)), c.digest) << c.input;
  }
}

// Every length around the 136-byte rate, and long inputs, against js-sha3.
TEST(Keccak256, MatchesJsSha3) {
  const std::string npm = QCHAIN_NPM_DIR;
  if (!std::ifstream(npm + "/node_modules/js-sha3/package.json")) {
    GTEST_SKIP() << "js-sha3 is not installed under " << npm;
  }
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(55);
  std::string inputs_hex;
  std::vector<std::string> inputs;
  // At 135 both padding marks fall on one byte, 0x01 ^ 0x80 = 0x81; at 136 the padding takes a
  // block of its own. 271 and 272 repeat this after one more block.
  for (size_t len : {0, 1, 31, 32, 33, 135, 136, 137, 271, 272, 273, 1000, 4096, 100000}) {
    std::string s(len, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    inputs.push_back(s);
  }
  qchain::testing::TempDir tmp("keccak");
  std::string dir = tmp.path();
  std::string in_path = dir + "/keccak_inputs.txt";
  {
    std::ofstream f(in_path);
    // The empty input becomes an empty line, which the script also hashes, so lines and inputs
    // stay in step.
    for (const auto& s : inputs) f << utils::HexEncode(s) << "\n";
  }
  std::string script = dir + "/keccak.js";
  {
    std::ofstream f(script);
    f << "const {keccak256} = require('" << npm << "/node_modules/js-sha3');\n"
      << "const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\\n');\n"
      << "lines.pop();  // after the last newline\n"
      << "for (const l of lines) console.log(keccak256(Buffer.from(l, 'hex')));\n";
  }
  std::string cmd = "node " + script + " " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end before this, so node can't block on a full one. A nonzero status
  // means the script failed.
  ASSERT_EQ(pclose(p), 0) << out;
  std::istringstream lines(out);
  for (const auto& s : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(utils::HexEncode(Keccak256Bytes(s)), want) << "length " << s.size();
  }
}

}  // namespace
}  // namespace qchain::evm
