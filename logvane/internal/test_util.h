// Helpers for tests of the logging libraries: temporary folders, files, child commands and
// local times.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "lib/testing/testing.h"
#include "logvane/clock.h"

namespace qchain::logvane::testing {

// Tests that include this header see local time as UTC+08:00 (no daylight saving), whatever
// the machine's zone.
inline const bool kLocalZoneIsCst = [] {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  return true;
}();

using qchain::testing::ReadFile;
using qchain::testing::Run;
using qchain::testing::TempDir;
using qchain::testing::WriteFile;

// The time point of a local date and time (UTC+08:00 here).
inline TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// Sorted names in a folder, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qchain::logvane::testing
