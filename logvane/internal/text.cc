/*
 * Turns times and floating-point numbers into text, and converts between UTF-8 bytes and code
 * points. Both time formats split a time point with LocalParts and print the date part with
 * AppendDateTime, then differ in fraction and offset. The append functions add to the end of the
 * caller's string and leave its earlier content alone.
 */
#include "logvane/internal/text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qchain::logvane::internal {
namespace {

struct Broken {
  std::tm tm;
  long nanos;  // NOLINT(runtime/int)
};

// Rounds the seconds down, so that nanos stays within 0 to 999999999 for times before 1970 too.
// One nanosecond before the epoch divides to secs 0 and frac -1, which becomes secs -1 and frac
// 999999999.
Broken LocalParts(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Broken b{};
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &b.tm);
  b.nanos = static_cast<long>(frac);  // NOLINT(runtime/int)
  return b;
}

void AppendDateTime(const std::tm& tm, std::string* out) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out->append(buf, n);
}

}  // namespace

void AppendLocalTime(TimePoint t, std::string* out) {
  // Lines come in bursts within one second: keep the last second's text per thread.
  struct Cache {
    int64_t secs = INT64_MIN;
    std::string text;
  };
  thread_local Cache cache;
  // Must round down as LocalParts does. Plain division would put -0.5 s and +0.5 s both in second
  // 0, and the later one would get the other's cached text.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs != cache.secs) {
    Broken b = LocalParts(t);
    std::string text;
    AppendDateTime(b.tm, &text);
    long off = b.tm.tm_gmtoff;  // NOLINT(runtime/int)
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[8];
    // An offset of -12600 seconds has its sign taken off first, then gives 3 hours and 210 % 60 =
    // 30 minutes: "-0330".
    int n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
    text.append(buf, n);
    cache.secs = secs;
    cache.text = std::move(text);
  }
  out->append(cache.text);
}

void AppendRfc3339Nano(TimePoint t, std::string* out) {
  Broken b = LocalParts(t);
  AppendDateTime(b.tm, out);
  if (b.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", b.nanos);
    // 123000000 ns starts as ".123000000" and ends as ".123". As nanos is not zero, stripping
    // stops at a digit and never reaches the dot.
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out->append(frac);
  }
  long off = b.tm.tm_gmtoff;  // NOLINT(runtime/int)
  if (off == 0) {
    out->push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[8];
  int n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  out->append(buf, n);
}

void AppendShortestFloat(double d, bool is32, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // The limits are compared as floats, because 1e-6f widened to double is slightly below 1e-6 and
  // would wrongly take the exponent form.
  if (is32) {
    float f = static_cast<float>(d);
    float fa = std::fabs(f);
    exp = fa != 0 && (fa < 1e-6f || fa >= 1e21f);
  }
  std::chars_format fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), fmt)
                  : std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-07" is what to_chars gives; the usual JSON text drops the leading zero.
    size_t e = s.find('e');
    // In "1e-07" the digit after the sign is a zero with another digit behind it, so it is erased
    // to give "1e-7"; "1e+21" stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e > 3) {
      s.erase(e + 2, 1);
    }
  }
  out->append(s);
}

// Needs i < s.size(). The bits are gathered in *r, so each failure path sets it to U+FFFD again. A
// real U+FFFD in the text returns 3, which tells it from an error.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    *r = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    *r = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    *r = c & 0x07;
    min = 0x10000;
  } else {
    *r = 0xFFFD;
    return 1;
  }
  if (i + n > s.size()) {
    *r = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      *r = 0xFFFD;
      return 1;
    }
    *r = (*r << 6) | (cc & 0x3F);
  }
  // Rejects what well-formed bytes can still spell: overlong forms (E0 80 80 gives 0, below
  // 0x800), surrogates (ED A0 80 gives 0xD800) and values past 0x10FFFF.
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) {
    *r = 0xFFFD;
    return 1;
  }
  return n;
}

// Expects a code point up to 0x10FFFF and does not check it. 0x20AC is written as E2 82 AC.
void AppendRune(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace qchain::logvane::internal
