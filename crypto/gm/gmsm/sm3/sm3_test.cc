/*
 * Checks the SM3 code against fixed digests and against the openssl command line, which must be
 * installed with SM3 support. The one-shot and streaming paths are compared on the same messages,
 * so a buffering error shows up as a mismatch between chunk sizes.
 */
#include "crypto/gm/gmsm/sm3/sm3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::gm::sm3 {
namespace {

using utils::HexEncode;

// Digest of `data` from the openssl command line.
std::string OpensslSm3(const std::string& data) {
  // The message goes through a file, so zero bytes and line breaks reach openssl unchanged.
  testing::TempDir dir("sm3");
  testing::WriteFile(dir / "in", data);
  int rc = 0;
  std::string out = testing::Run("openssl dgst -sm3 -r " + testing::ShellQuote(dir / "in"), &rc);
  EXPECT_EQ(rc, 0);
  // With -r the hex digest comes first on the line, before the file name; 32 bytes make 64 digits.
  return out.substr(0, 64);
}

TEST(Sm3Test, StandardVectors) {
  struct Case {
    std::string msg;
    const char* hex;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {[] {
         std::string s;
         for (int i = 0; i < 16; ++i) s += "abcd";
         return s;
       }(),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(Sm3Sum(c.msg)), c.hex) << c.msg;
    EXPECT_EQ(OpensslSm3(c.msg), c.hex) << c.msg;
  }
}

// Lengths around the one- and two-block padding boundary and block edges, each written in
// random chunks, against openssl.
TEST(Sm3Test, RandomChunksMatchOpenssl) {
  // The fixed seed makes lengths, contents and random chunk sizes repeat from run to run.
  std::mt19937_64 rng(31);
  std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096};
  for (int i = 0; i < 10; ++i) lengths.push_back(rng() % 5000);
  for (size_t len : lengths) {
    std::string msg(len, '\0');
    for (auto& ch : msg) ch = static_cast<char>(rng());
    std::string want = OpensslSm3(msg);
    EXPECT_EQ(HexEncode(Sm3Sum(msg)), want) << len;
    for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{0}}) {
      SM3 h = New();
      size_t off = 0;
      while (off < len) {
        // Chunk 0 stands for a random size from 0 to 149, which also exercises empty writes; a
        // zero draw leaves off unchanged and the loop draws again.
        size_t n = chunk ? chunk : rng() % 150;
        n = std::min(n, len - off);
        EXPECT_EQ(h.Write(std::string_view(msg).substr(off, n)), n);
        off += n;
      }
      EXPECT_EQ(HexEncode(h.Sum()), want) << len << " chunk " << chunk;
    }
  }
}

TEST(Sm3Test, SumTreatsExtraAsMessageAndResetForgets) {
  SM3 h;
  h.Write("ab");
  EXPECT_EQ(h.Sum("c"), Sm3Sum("abc"));  // extra is absorbed, digest alone is returned
  h.Reset();
  h.Write("abc");
  EXPECT_EQ(h.Sum(), Sm3Sum("abc"));
  EXPECT_EQ(SM3::Size(), 32u);
  EXPECT_EQ(SM3::BlockSize(), 64u);
}

}  // namespace
}  // namespace qchain::gm::sm3
