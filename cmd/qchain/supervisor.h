// Runs the engine and the services side by side and decides when the node stops.
//
// Events and what follows them:
//   the engine's Run returned       -> the services are asked to stop
//   the services' Run returned      -> the engine is exited
//   SIGINT, SIGTERM or SIGQUIT      -> the services are asked to stop; the engine is exited
//                                      once they have ended, so no API call or stream is in
//                                      flight while the chains close their databases
// Supervise returns once both Run calls have returned: the first failure a Run returned, else
// success. It waits for the signals on a signalfd (no polling) and fails before running
// anything when that descriptor cannot be made. Exit functions may be called more than once and must act only the first time.
#pragma once

#include <csignal>
#include <functional>

#include "lib/utils/status.h"

namespace qchain::cmd {

struct NodeHalves {
  std::function<Status()> engine_run;
  std::function<void()> engine_exit;
  std::function<Status()> serv_run;
  std::function<void()> serv_exit;
};

// The signals the node stops on, blocked in the calling thread (and so in every thread it
// starts afterwards) so that only the supervisor receives them. Call before starting threads.
sigset_t BlockStopSignals();

Status Supervise(const NodeHalves& halves, const sigset_t& signals);

}  // namespace qchain::cmd
