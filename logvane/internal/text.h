// Text helpers shared by the record formats.
#pragma once

#include <string>
#include <string_view>

#include "logvane/clock.h"

namespace qchain::logvane::internal {

// "2020-12-20T10:30:05+0800": local zone, whole seconds, offset without a colon.
void AppendLocalTime(TimePoint t, std::string* out);

// RFC 3339 with up to nine fractional digits (trailing zeros removed) and the offset as
// "+08:00" or "Z": "2020-12-20T10:30:05.123+08:00".
void AppendRfc3339Nano(TimePoint t, std::string* out);

// Shortest text that reads back as the same number; exponent form outside [1e-6, 1e21).
// "NaN", "+Inf" and "-Inf" for the special values.
void AppendShortestFloat(double d, bool is32, std::string* out);

// Splits an unlimited text into code points; an invalid byte yields U+FFFD and advances by
// one. Returns the number of bytes consumed at `i`.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);
void AppendRune(char32_t r, std::string* out);

}  // namespace qchain::logvane::internal
