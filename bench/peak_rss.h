// Resident memory of the benchmark process, read from /proc/self (Linux).
#pragma once

#include <cstddef>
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

}  // namespace qchain::bench

// jemalloc's control call where the process allocates through it (a benchmark linked with the
// node's allocator), else null.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace qchain::bench {

// Returns the heap's free pages to the system, then lowers the recorded peak to the current
// resident size, so that the next PeakRssBytes() reports the peak of what follows rather
// than memory freed earlier and kept by the allocator. Under jemalloc, the calling thread's
// cached blocks go back to their arenas and every arena's unused pages are purged (arena 4096
// names them all); glibc's malloc_trim leaves its pages alone.
inline void ResetPeakRss() {
  malloc_trim(0);
  if (mallctl != nullptr) {
    (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  }
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace qchain::bench
