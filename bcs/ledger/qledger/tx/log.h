// Log helpers of the pool and the store, which write through the node's module logger.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/logs/logs.h"

namespace qchain::tx {

using LogLevel = logs::Lvl;
// Key/value pairs of one line, in order.
using LogFields = std::vector<std::pair<std::string, logs::Value>>;

// Lower-case hexadecimal of raw id bytes, as ids appear in log lines.
std::string HexID(std::string_view raw);

// Writes one line when `log` is set and the level is enabled.
void LogTo(logs::Logger* log, LogLevel level, std::string_view msg, const LogFields& fields,
           std::source_location loc = std::source_location::current());

inline bool LogEnabled(const logs::Logger* log, LogLevel level) {
  return log != nullptr && log->Enabled(level);
}

}  // namespace qchain::tx
