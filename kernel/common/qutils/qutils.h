// Root-directory rules of the node.
#pragma once

#include <string>

namespace qchain::qutils {

// The environment variable that overrides the node's root directory.
inline constexpr char kRootPathEnv[] = "Q_ROOT_PATH";

// The value of Q_ROOT_PATH when it is non-empty and the path exists (by FileIsExist: a failure
// other than "no such file" counts as existing); otherwise "".
std::string GetQRootPath();

// The parent of the executable's directory: /opt/node for /opt/node/bin/qchain.
std::string GetCurRootDir();

}  // namespace qchain::qutils
