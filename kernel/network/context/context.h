// The network's context: a logger and timer (BaseCtx), the node's environment configuration
// and the network configuration. Made once per node and shared by the network's parts.
#pragma once

#include <memory>

#include "kernel/common/qconfig/qconfig.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/network/config/config.h"
#include "lib/utils/status.h"

namespace qchain::network {

inline constexpr ErrorCode kErrNewNetCtx{"create net context failed"};

// Immutable after construction; safe to share between threads.
class NetCtx : public qcontext::BaseCtx {
 public:
  NetCtx(std::shared_ptr<logs::Logger> log, std::shared_ptr<timer::QTimer> timer,
         std::shared_ptr<const qconfig::EnvConf> env, NetConf conf)
      : BaseCtx(nullptr, std::move(log), std::move(timer)),
        env_cfg_(std::move(env)),
        p2p_conf_(std::move(conf)) {}

  const qconfig::EnvConf& EnvCfg() const { return *env_cfg_; }
  const NetConf& P2PConf() const { return p2p_conf_; }

 private:
  std::shared_ptr<const qconfig::EnvConf> env_cfg_;  // never null
  NetConf p2p_conf_;
};

// Loads network.yaml from the environment's configuration directory, places `keyPath` under
// the data directory and makes the "network" logger. Errors carry kErrNewNetCtx with the texts
// "create net context failed because env conf is nil", "... because config load fail.err:<e>"
// and "... because new logger fail.err:<e>".
Result<std::shared_ptr<NetCtx>> NewNetCtx(std::shared_ptr<const qconfig::EnvConf> env);

// The same with a given logger (tools and tests that run without the node's logs).
Result<std::shared_ptr<NetCtx>> NewNetCtxWithLogger(std::shared_ptr<const qconfig::EnvConf> env,
                                                    std::shared_ptr<logs::Logger> log);

}  // namespace qchain::network
