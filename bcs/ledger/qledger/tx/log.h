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

// Writes one line when `log` is set and the level is enabled; the message records the
// caller's position.
void LogTo(logs::Logger* log, LogLevel level, const logs::Msg& msg, const LogFields& fields);

// Logs through `log` (a logs::Logger*, may be null) with the caller's position:
//   QC_TX_LOG(log, LogLevel::kDebug, "Mempool PutTx", {{"txid", HexID(id)}});
#define QC_TX_LOG(log, level, msg, ...)                                                            \
  ::qchain::tx::LogTo((log), (level), ::qchain::logs::Msg((msg), std::source_location::current()), \
                      __VA_ARGS__)

inline bool LogEnabled(const logs::Logger* log, LogLevel level) {
  return log != nullptr && log->Enabled(level);
}

}  // namespace qchain::tx
