// The node's logging: one process-wide output set up from "log.yaml", and the module logger
// every part of the node writes through.
//
//   logs::InitLog(env.GenConfFilePath(env.log_conf), env.GenDirAbsPath(env.log_dir));  // once
//   QC_ASSIGN_OR_RETURN(std::shared_ptr<logs::Logger> log, logs::NewLogger("", "ledger"));
//   log->SetCommField("chain", "qovar");            // on every later line of this logger
//   log->Info("confirm block finish", "height", 35, "txCount", 1);
//
// Each line carries, in order: t, lvl, msg, module, log_id, s_mod, call (file:line of the
// caller), pid, the common fields, for Info lines the pending info fields, then the pairs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/logs/log_conf.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"
#include "logvane/clock.h"
#include "logvane/handler.h"
#include "logvane/logger.h"

namespace qchain::logs {

using logvane::Lvl;
using logvane::Msg;
using logvane::Value;

inline constexpr ErrorCode kErrLogNotInit{"log not init"};
inline constexpr ErrorCode kErrLogLevel{"log level error"};

// The interface every module logs through, with the level methods Debug, Error, Info, Trace
// and Warn. Safe for concurrent use.
class Logger : public logvane::LevelMethods<Logger> {
 public:
  virtual ~Logger() = default;

  virtual std::string GetLogId() const = 0;
  // Adds a pair printed on every later line. An empty key or a nil value is ignored.
  virtual void SetCommField(std::string key, Value value) = 0;
  // Adds a pair printed on the next emitted Info line only.
  virtual void SetInfoField(std::string key, Value value) = 0;

  virtual bool Enabled(Lvl l) const = 0;
  // Emits with an already built list; callers check Enabled first.
  virtual void Write(Lvl l, const Msg& m, logvane::ValueList kv) = 0;
};

// Seams for tests and tools; the node uses the defaults.
struct OpenLogOptions {
  std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock();
  // How often buffered log-file bytes are written out; zero starts no background flusher.
  std::chrono::milliseconds flush_interval{1000};
  // Where the console copy goes; null means standard error.
  std::shared_ptr<logvane::Writer> console;
};

class RotatingFileHandler;

// The log handle: a child of the root logger with "module" = Module and the file handlers.
class LogDriver {
 public:
  ~LogDriver();
  logvane::Logger& logger() { return *logger_; }
  // Waits for queued records and writes out buffered bytes. Returns the first write error.
  Status Flush();

 private:
  friend Result<std::shared_ptr<LogDriver>> OpenLog(const LogConf&, const std::string&,
                                                    const OpenLogOptions&);
  LogDriver() = default;
  void RunFlusher(std::chrono::milliseconds every) EXCLUDES(mu_);

  std::shared_ptr<logvane::Logger> logger_;
  std::vector<std::shared_ptr<logvane::Buffered>> queues_;
  std::vector<std::shared_ptr<RotatingFileHandler>> files_;
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool stop_ GUARDED_BY(mu_) = false;
  workpool::Thread flusher_;
};

// Builds the handler tree over "<dir>/<Filename>.log" (every level up to Level) and
// "<dir>/<Filename>.log.wf" (crit, eror, warn). Fails with "log level error.err:<e>" for an
// unknown Level, or with the file system's error when a log file cannot be opened.
Result<std::shared_ptr<LogDriver>> OpenLog(const LogConf& conf, const std::string& log_dir,
                                           const OpenLogOptions& opts = {});

// The module logger.
class LogFitter : public Logger {
 public:
  // A fitter that does nothing at all.
  LogFitter() = default;
  LogFitter(std::shared_ptr<LogDriver> driver, std::string log_id, std::string sub_mod,
            Lvl min_lvl);

  std::string GetLogId() const override { return log_id_; }
  void SetCommField(std::string key, Value value) EXCLUDES(comm_mu_) override;
  void SetInfoField(std::string key, Value value) EXCLUDES(info_mu_) override;
  bool Enabled(Lvl l) const override {
    return driver_ && static_cast<int>(l) <= static_cast<int>(min_lvl_);
  }
  void Write(Lvl l, const Msg& m, logvane::ValueList kv) EXCLUDES(comm_mu_, info_mu_) override;

 private:
  std::shared_ptr<LogDriver> driver_;
  std::string log_id_;
  int pid_ = 0;
  mutable utils::SharedMutex comm_mu_;
  logvane::ValueList comm_fields_ GUARDED_BY(comm_mu_);
  mutable utils::SharedMutex info_mu_;
  logvane::ValueList info_fields_ GUARDED_BY(info_mu_);
  Lvl min_lvl_ = Lvl::kDebug;
  std::string sub_mod_;
};

// The fitter's own level for a configured level name: "crit" 0, "error" 1, "warn" 2, "info" 3,
// "trace" 4, "debug" 5; any other text 5.
Lvl FitterLevel(const std::string& level);

// A fitter over a given handle: an empty log id takes a fresh one, an empty sub-module the
// configured module.
std::shared_ptr<LogFitter> NewLoggerWith(std::shared_ptr<LogDriver> driver, const LogConf& conf,
                                         std::string log_id, std::string sub_mod);

// Loads the configuration and opens the logs on the first call; later calls do nothing and
// return the first call's outcome. A failure is returned with the reason; the caller decides
// how the process ends.
[[nodiscard]] Status InitLog(const std::string& cfg_file, const std::string& log_dir);

// Writes out what the process's logs hold in buffers (a process about to end calls it); does
// nothing before InitLog. Returns the first write error.
Status FlushLog();

// A fitter over the process's logs; fails with "log not init" before InitLog.
Result<std::shared_ptr<LogFitter>> NewLogger(std::string log_id, std::string sub_mod);

}  // namespace qchain::logs
