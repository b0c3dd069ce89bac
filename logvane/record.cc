/*
 * Maps level names, aliases included, to Lvl by a linear search, and shortens a source position to
 * base name and line.
 */
#include "logvane/record.h"

namespace qchain::logvane {

Result<Lvl> LvlFromString(std::string_view text) {
  struct Name {
    std::string_view text;
    Lvl lvl;
  };
  static constexpr Name kNames[] = {
      {"crit", Lvl::kCrit},   {"eror", Lvl::kError}, {"error", Lvl::kError},
      {"warn", Lvl::kWarn},   {"info", Lvl::kInfo},  {"trce", Lvl::kTrace},
      {"trace", Lvl::kTrace}, {"dbug", Lvl::kDebug}, {"debug", Lvl::kDebug},
  };
  for (const auto& n : kNames) {
    if (n.text == text) return n.lvl;
  }
  return Status::Coded(kErrUnknownLevel, "Unknown level: " + std::string(text));
}

std::string CallSite::Short() const {
  std::string_view f = file;
  size_t slash = f.rfind('/');
  if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
  std::string out(f);
  out.push_back(':');
  out.append(std::to_string(line));
  return out;
}

}  // namespace qchain::logvane
