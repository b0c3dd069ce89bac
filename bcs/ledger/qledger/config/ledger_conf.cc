/*
 * Loads the ledger settings by overlaying a file's keys on a record, committing only when the
 * read, the parse and the range check all succeed.
 */
#include "bcs/ledger/qledger/config/ledger_conf.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qchain::ledger_config {

Status QLedgerConf::LoadConf(const std::string& cfg_file) {
  struct stat st;
  if (cfg_file.empty() || stat(cfg_file.c_str(), &st) != 0) {
    return Status::Error("config file set error.path:" + cfg_file);
  }
  std::ifstream in(cfg_file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return Status::Error("read config failed.path:" + cfg_file + ",err:cannot read file");
  }
  // Work happens on a copy, so a failed parse or a negative budget leaves the caller's record
  // untouched. Starting from the current values keeps the settings whose keys the file omits.
  QLedgerConf next = *this;
  Status s = config::LoadString(text.str(), &next, cfg_file);
  if (!s.ok()) return config::LoadFailure(cfg_file, s);
  if (next.db_mem_cache_size < 0) {
    return Status::Error("dbMemCacheSize must not be negative.path:" + cfg_file);
  }
  *this = std::move(next);
  return Status::OK();
}

Result<QLedgerConf> LoadLedgerConf(const std::string& cfg_file) {
  QLedgerConf conf;
  Status s = conf.LoadConf(cfg_file);
  if (!s.ok()) return Status::Error("load ledger config failed.err:" + s.message());
  return conf;
}

}  // namespace qchain::ledger_config
