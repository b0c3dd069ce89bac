/*
 * Checks both digest helpers against fixed values for the empty string and "abc", so a changed
 * algorithm or a missing second round shows up. The helpers return raw bytes, which are
 * hex-encoded before the comparison with the table.
 */
#include "lib/crypto/hash/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/utils/hex.h"

namespace qchain::hash {
namespace {

TEST(NodeHashTest, KnownDigests) {
  struct Case {
    std::string in;
    const char* sha256;
    const char* double_sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::HexEncode(UsingSha256(c.in)), c.sha256) << c.in;
    EXPECT_EQ(utils::HexEncode(DoubleSha256(c.in)), c.double_sha256) << c.in;
  }
}

}  // namespace
}  // namespace qchain::hash
