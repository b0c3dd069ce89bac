// A hash of text keys that looks them up by a string_view without a copy, for the caches'
// string-keyed tables (with std::equal_to<>).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace qchain::cache {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace qchain::cache
