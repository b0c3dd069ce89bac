#include "lib/logs/log_conf.h"

#include "lib/utils/utils.h"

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
  if (path.empty() || !utils::FileIsExist(path)) {
    return fail("config file set error.path:" + path);
  }
  LogConf conf;
  Status st = config::LoadFile(path, &conf);
  if (st.Is(config::kErrConvert)) {
    return fail("unmatshal config failed.path:" + path + ",err:" + st.message());
  }
  if (!st.ok()) return fail("read config failed.path:" + path + ",err:" + st.message());
  return conf;
}

}  // namespace qchain::logs
