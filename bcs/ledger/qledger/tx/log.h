// The log sink of the pool and the store: a message followed by key/value fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qchain::tx {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

using LogFields = std::vector<std::pair<std::string, std::string>>;

class TxLogger {
 public:
  virtual ~TxLogger() = default;
  // Cheap test callers use to skip building fields nobody reads.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Log(LogLevel level, std::string_view msg, const LogFields& fields) = 0;
};

// Lower-case hexadecimal of raw id bytes, as ids appear in log lines.
std::string HexID(std::string_view raw);

}  // namespace qchain::tx
