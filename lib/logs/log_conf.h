// The node's log configuration, read from "log.yaml".
#pragma once

#include <cstdint>
#include <string>

#include "lib/config/config.h"
#include "lib/utils/status.h"

namespace qchain::logs {

inline constexpr ErrorCode kErrLoadLogConf{"load log config failed"};

struct LogConf {
  std::string module = "qchain";    // the "module" field of every line; default sub-module
  std::string filename = "qchain";  // base name of "<filename>.log" and "<filename>.log.wf"
  std::string fmt = "logfmt";       // "json" selects JSON lines, anything else logfmt
  std::string level = "debug";      // least severe level written
  int64_t rotate_interval = 60;     // minutes
  int64_t rotate_backups = 168;     // rotated files kept per log file
  bool console = true;              // also write every line to standard error
  bool async = false;               // queue records and write them on background workers
  int64_t buf_size = 102400;        // capacity, in records, of each asynchronous queue

  static void Bind(config::Binder<LogConf>& b);
};

// The defaults overlaid by the file, which must exist. Errors read
// "load log config failed.err:<reason>", the reason being "config file set error.path:<p>",
// "read config failed.path:<p>,err:<e>" or "unmatshal config failed.path:<p>,err:<e>".
Result<LogConf> LoadLogConf(const std::string& path);

}  // namespace qchain::logs
