// One log line before formatting, and the level names.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/utils/status.h"
#include "logvane/clock.h"
#include "logvane/value.h"

namespace qchain::logvane {

inline constexpr ErrorCode kErrUnknownLevel{"Unknown level"};

// Accepts "crit"; "eror"/"error"; "warn"; "info"; "trce"/"trace"; "dbug"/"debug", exactly and
// case-sensitively. Anything else fails with "Unknown level: <text>".
Result<Lvl> LvlFromString(std::string_view text);

// A log message together with the source position of the code that wrote it. The position is
// taken where the message converts, i.e. at the call of a level method.
struct Msg {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s,  // NOLINT(google-explicit-constructor)
      std::source_location loc = std::source_location::current())
      : text(s), loc(loc) {}
  Msg(std::string_view s, std::source_location loc) : text(s), loc(loc) {}

  std::string_view text;
  std::source_location loc;
};

// Where a record was emitted.
struct CallSite {
  std::string_view file;  // as the compiler wrote it
  unsigned line = 0;
  std::string_view function;  // qualified function name
  static CallSite From(const std::source_location& loc) {
    return CallSite{loc.file_name(), static_cast<unsigned>(loc.line()), loc.function_name()};
  }
  // "file.cc:42": the base name of the file and the line.
  std::string Short() const;
};

// Keys under which the formats print the three fixed fields.
struct RecordKeyNames {
  std::string_view time = "t";
  std::string_view msg = "msg";
  std::string_view lvl = "lvl";
};

struct Record {
  TimePoint time;  // when the logger accepted the call
  Lvl lvl = Lvl::kDebug;
  std::string msg;
  ValueList ctx;  // alternating keys and values: inherited pairs, then the call's
  CallSite call;
  RecordKeyNames key_names;
};

// Records travel by reference through the handler chain; asynchronous handlers share them.
using RecordRef = std::shared_ptr<Record>;

}  // namespace qchain::logvane
