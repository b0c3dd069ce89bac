// Resident memory of the benchmark process, read from /proc/self (Linux).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <malloc.h>

namespace qchain::bench {

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"), 0 when unreadable.
inline int64_t StatusBytes(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long long kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) {
      std::sscanf(line + n, "%lld", &kb);
      break;
    }
  }
  std::fclose(f);
  return static_cast<int64_t>(kb) * 1024;
}

inline int64_t RssBytes() { return StatusBytes("VmRSS:"); }
inline int64_t PeakRssBytes() { return StatusBytes("VmHWM:"); }

// Returns the heap's free pages to the system, then lowers the recorded peak to the current
// resident size, so that the next PeakRssBytes() reports the peak of what follows rather
// than memory freed earlier and kept by the allocator.
inline void ResetPeakRss() {
  malloc_trim(0);
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace qchain::bench
