// Key-directory paths shared by the suite's account and key packages.
#pragma once

#include <string>
#include <string_view>

namespace qchain::gm::account::internal {

// The path with "/" appended unless it ends with one; an empty path stays empty (the working
// directory).
inline std::string DirPrefix(std::string_view path) {
  std::string d(path);
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

}  // namespace qchain::gm::account::internal
