// The node program's command tree: "startup" and "version" (the offline tools join later).
#pragma once

#include "service/rpc/serv_mg.h"

namespace qchain::cmd {

// Runs the command line; gives the process's exit status. A failure prints one line
// "<date> <time> start service failed.err:<error>" on standard error and gives 1.
int Main(int argc, char** argv, const rpc::RpcServOptions& opts = {});

// Writes "<release>-<commit> <build time>" and a line end to standard output.
void PrintVersion();

}  // namespace qchain::cmd
