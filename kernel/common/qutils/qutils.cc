/*
 * Finds the node's root directory, either from the environment variable or from where the
 * executable lies.
 */
#include "kernel/common/qutils/qutils.h"

#include <cstdlib>

#include "lib/utils/utils.h"

namespace qchain::qutils {

std::string GetQRootPath() {
  const char* v = std::getenv(kRootPathEnv);
  if (v == nullptr || *v == '\0') return "";
  if (!utils::FileIsExist(v)) return "";
  return v;
}

std::string GetCurRootDir() { return utils::DirName(utils::GetCurExecDir()); }

}  // namespace qchain::qutils
