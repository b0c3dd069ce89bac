/*
 * Binds log configuration keys to LogConf members and loads a file over the defaults, turning a
 * failure into one coded error.
 */
#include "lib/logs/log_conf.h"

namespace qchain::logs {

void LogConf::Bind(config::Binder<LogConf>& b) {
  b.Field("module", &LogConf::module);
  b.Field("filename", &LogConf::filename);
  b.Field("fmt", &LogConf::fmt);
  b.Field("level", &LogConf::level);
  b.Field("rotateInterval", &LogConf::rotate_interval);
  b.Field("rotateBackups", &LogConf::rotate_backups);
  b.Field("console", &LogConf::console);
  b.Field("async", &LogConf::async);
  b.Field("bufSize", &LogConf::buf_size);
}

Result<LogConf> LoadLogConf(const std::string& path) {
  auto fail = [](const std::string& reason) {
    return Status::Coded(kErrLoadLogConf, "load log config failed.err:" + reason);
  };
  // Starts from the member initialisers; on failure this record is dropped and the caller gets
  // only the status.
  LogConf conf;
  Status st = config::OverlayFile(path, &conf);
  if (!st.ok()) return fail(st.message());
  return conf;
}

}  // namespace qchain::logs
