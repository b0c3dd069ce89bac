// The keys and values the crash writer puts in each numbered batch.
#pragma once

#include <cstdio>
#include <string>

namespace qchain::storage::crash {

inline constexpr int kEntriesPerBatch = 40;
inline constexpr size_t kValueSize = 4096;
inline constexpr char kLastKey[] = "last";  // number of the latest batch, in every batch

inline std::string BatchName(long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08ld", n);
  return buf;
}
inline std::string BatchPrefix(long n) { return "b/" + BatchName(n) + "/"; }
inline std::string EntryKey(long n, int j) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", j);
  return BatchPrefix(n) + buf;
}
inline std::string EntryValue(long n, int j) {
  std::string v(kValueSize, '\0');
  unsigned x = static_cast<unsigned>(n * 131 + j);
  for (auto& c : v) c = static_cast<char>(x = x * 1103515245u + 12345u);
  return v;
}

}  // namespace qchain::storage::crash
