#include "bcs/contract/evm/vm/precompiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bcs/contract/evm/vm/uint256.h"
#include "lib/utils/hex.h"
#include "lib/testing/testing.h"

namespace qchain::evm {
namespace {

std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Word(uint64_t v) { return uint256(v).ToBytes32(); }

// SHA-256 and RIPEMD-160 outputs against `openssl dgst` on the same bytes.
TEST(Precompiles, DigestsMatchOpenssl) {
  std::mt19937 rng(2);
  qchain::testing::TempDir tmp("precompile");
  for (size_t len : {0, 1, 32, 55, 56, 64, 200}) {
    std::string in = Random(rng, len);
    std::string path = tmp / "in.bin";
    std::ofstream(path, std::ios::binary) << in;
    std::string sha = Shell("openssl dgst -sha256 -r " + path);
    std::string rmd = Shell("openssl dgst -rmd160 -r " + path);
    ASSERT_GE(sha.size(), 64u);
    ASSERT_GE(rmd.size(), 40u) << "openssl has no RIPEMD-160";
    PrecompileResult r2 = RunPrecompile(2, in, 1000000);
    ASSERT_TRUE(r2.ok);
    EXPECT_EQ(utils::HexEncode(r2.output), sha.substr(0, 64));
    EXPECT_EQ(r2.gas_used, 60 + 12 * ((len + 31) / 32));
    PrecompileResult r3 = RunPrecompile(3, in, 1000000);
    ASSERT_TRUE(r3.ok);
    EXPECT_EQ(utils::HexEncode(r3.output), std::string(24, '0') + rmd.substr(0, 40));
    EXPECT_EQ(r3.gas_used, 600 + 120 * ((len + 31) / 32));
    PrecompileResult r4 = RunPrecompile(4, in, 1000000);
    ASSERT_TRUE(r4.ok);
    EXPECT_EQ(r4.output, in);
    EXPECT_EQ(r4.gas_used, 15 + 3 * ((len + 31) / 32));
  }
}

// Modular exponentiation against Python's pow over random lengths, zero moduli and exponents,
// and inputs shorter than their declared lengths (read as zero-padded).
TEST(Precompiles, ModExpMatchesPythonPow) {
  std::mt19937 rng(5);
  struct Input {
    std::string b, e, m;
    std::string raw;
  };
  std::vector<Input> cases;
  for (int i = 0; i < 60; ++i) {
    Input in;
    in.b = Random(rng, rng() % 70);
    in.e = Random(rng, rng() % 40);
    in.m = Random(rng, 1 + rng() % 70);
    if (i % 10 == 0) in.m = std::string(in.m.size(), '\0');
    if (i % 10 == 1) in.e.clear();
    if (i % 10 == 2) in.m = std::string(in.m.size() - 1, '\0') + "\x01";
    in.raw = Word(in.b.size()) + Word(in.e.size()) + Word(in.m.size()) + in.b + in.e + in.m;
    if (i % 10 == 3 && !in.m.empty()) {
      // Cut the modulus short: the missing bytes are zeros at its low end.
      in.raw.resize(in.raw.size() - 1);
      in.m = in.m.substr(0, in.m.size() - 1) + std::string(1, '\0');
    }
    cases.push_back(in);
  }
  qchain::testing::TempDir tmp("modexp");
  std::string script = tmp / "modexp.py";
  {
    std::ofstream f(script);
    f << "import sys\n"
         "for line in sys.stdin:\n"
         "    b, e, m = [bytes.fromhex(x) for x in line.split(',')]\n"
         "    n = len(m); mv = int.from_bytes(m, 'big')\n"
         "    r = 0 if mv == 0 else pow(int.from_bytes(b, 'big'), int.from_bytes(e, 'big'), mv)\n"
         "    print(r.to_bytes(n, 'big').hex())\n";
  }
  std::string in_path = tmp / "in.txt";
  {
    std::ofstream f(in_path);
    for (const auto& c : cases) {
      f << utils::HexEncode(c.b) << "," << utils::HexEncode(c.e) << "," << utils::HexEncode(c.m)
        << "\n";
    }
  }
  std::istringstream want(Shell("python3 " + script + " < " + in_path));
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    PrecompileResult r = RunPrecompile(5, c.raw, 100000000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(utils::HexEncode(r.output), line) << utils::HexEncode(c.raw);
  }
}

TEST(Precompiles, ModExpGasAndHugeLengths) {
  // Small inputs cost the floor of 200.
  std::string small = Word(1) + Word(1) + Word(1) + "\x03\x05\x07";
  EXPECT_EQ(ModExpGas(small), 200u);
  // A 2^255 exponent with 32-byte operands: 4 words squared, 255 iterations.
  std::string big = Word(32) + Word(32) + Word(32) + std::string(32, '\x02') +
                    std::string(1, '\x80') + std::string(31, '\0') + std::string(32, '\x09');
  EXPECT_EQ(ModExpGas(big), 16u * 255 / 3);
  // Lengths beyond 64 bits saturate the price: the call runs out of gas and allocates nothing.
  std::string huge = std::string(32, '\xff') + Word(1) + Word(1);
  EXPECT_EQ(ModExpGas(huge), UINT64_MAX);
  EXPECT_FALSE(RunPrecompile(5, huge, 4294967295ULL).ok);
  // A long exponent past the end of the input costs by its length and is read as zero-padded.
  std::string long_exp = Word(1) + Word(1000000) + Word(1) + "\x03";
  EXPECT_EQ(ModExpGas(long_exp), (8 * (1000000 - 32ULL)) / 3);
  PrecompileResult r = RunPrecompile(5, long_exp, 100000000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.output, std::string(1, '\0'));  // the modulus is past the end: zero
  EXPECT_EQ(
      PrecompileOf(reinterpret_cast<const uint8_t*>(std::string(19, '\0').append("\x05").data())),
      5);
  EXPECT_EQ(
      PrecompileOf(reinterpret_cast<const uint8_t*>(std::string(19, '\0').append("\x01").data())),
      0);
  EXPECT_EQ(
      PrecompileOf(reinterpret_cast<const uint8_t*>(std::string(19, '\0').append("\x06").data())),
      0);
}

}  // namespace
}  // namespace qchain::evm
