// Helpers shared by the cryptography library's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/core/hdwallet/keychain/keychain.h"
#include "lib/testing/testing.h"

namespace qchain::crypto::testing {

inline std::string Hex(std::string_view b) { return utils::HexEncode(b); }

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// n copies of the word `w`, then `last`, separated by spaces.
inline std::string Repeat(const std::string& w, int n, const std::string& last) {
  std::string out;
  for (int i = 0; i < n; ++i) out += w + " ";
  return out + last;
}

// A fresh directory of its own for one test, removed with it.
using qchain::testing::TempDir;

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs a shell command; gives its standard output and sets *rc to the exit status.
inline std::string Run(const std::string& cmd, int* rc) { return qchain::testing::Run(cmd, rc); }
// The standard output of a shell command, whatever its exit status.
inline std::string RunOutput(const std::string& cmd) {
  int rc;
  return Run(cmd, &rc);
}

// Every subset of `items` with exactly k members.
template <typename T>
std::vector<std::vector<T>> Subsets(const std::vector<T>& items, size_t k) {
  std::vector<std::vector<T>> out;
  for (unsigned mask = 0; mask < (1u << items.size()); ++mask) {
    if (static_cast<size_t>(__builtin_popcount(mask)) != k) continue;
    std::vector<T> pick;
    for (size_t i = 0; i < items.size(); ++i) {
      if (mask & (1u << i)) pick.push_back(items[i]);
    }
    out.push_back(pick);
  }
  return out;
}

// The system's Python, which carries Debian's python3-cryptography.
inline std::string Python() { return "/usr/bin/python3"; }
inline std::string Script(const std::string& name) {
  return std::string(QCHAIN_SOURCE_DIR) + "/crypto/core/testdata/" + name;
}

// The fields that a public and a private derivation of one child share, in either suite.
inline void ExpectSameNode(const keychain::ExtendedKeyFields& a,
                           const keychain::ExtendedKeyFields& b, const std::string& what) {
  EXPECT_EQ(a.Key, b.Key) << what;
  EXPECT_EQ(a.ChainCode, b.ChainCode) << what;
  EXPECT_EQ(a.ParentFP, b.ParentFP) << what;
  EXPECT_EQ(a.ChildNum, b.ChildNum) << what;
  EXPECT_EQ(a.Depth, b.Depth) << what;
  EXPECT_EQ(a.AccountNum, b.AccountNum) << what;
  EXPECT_EQ(a.Version, b.Version) << what;
  EXPECT_EQ(a.IsPrivate, b.IsPrivate) << what;
}

}  // namespace qchain::crypto::testing
