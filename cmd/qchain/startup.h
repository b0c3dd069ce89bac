// "qchain startup": bring the node up from its environment configuration and run it until a
// stop signal or the end of the engine or of the services.
#pragma once

#include <string>

#include "lib/utils/status.h"
#include "service/rpc/serv_mg.h"

namespace qchain::cmd {

// Returns once the node has stopped (success) or when start-up failed.
// `opts` lets test programs put their own methods behind the real servers.
Status StartupQchain(const std::string& env_cfg_path, const rpc::RpcServOptions& opts = {});

}  // namespace qchain::cmd
