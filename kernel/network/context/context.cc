/*
 * Assembles the network context in a fixed order: environment check, configuration load, key
 * directory, logger, timer. Both public constructors go through Build and differ just in the
 * logger factory they hand it. Failures return under kErrNewNetCtx, with the inner message
 * appended where there is one.
 */
#include "kernel/network/context/context.h"

#include <functional>

#include "lib/timer/timer.h"

namespace qchain::network {

namespace {

using LoggerFactory = std::function<Result<std::shared_ptr<logs::Logger>>()>;

// The logger comes from a callback so that it is made only after the configuration has loaded; a
// bad file fails before new_logger runs.
Result<std::shared_ptr<NetCtx>> Build(std::shared_ptr<const qconfig::EnvConf> env,
                                      const LoggerFactory& new_logger) {
  if (env == nullptr) {
    return Status::Coded(kErrNewNetCtx, "create net context failed because env conf is nil");
  }
  Result<NetConf> conf = LoadP2PConf(env->GenConfFilePath(env->net_conf));
  if (!conf.ok()) {
    return Status::Coded(kErrNewNetCtx, "create net context failed because config load fail.err:" +
                                            conf.status().message());
  }
  // An absolute keyPath lands below the data directory as well.
  conf->key_path = env->GenDataAbsPath(conf->key_path);
  Result<std::shared_ptr<logs::Logger>> log = new_logger();
  if (!log.ok()) {
    return Status::Coded(kErrNewNetCtx, "create net context failed because new logger fail.err:" +
                                            log.status().message());
  }
  // The environment is moved last, after the path lookups above have used it.
  return std::make_shared<NetCtx>(std::move(*log), timer::NewQTimer(), std::move(env),
                                  std::move(*conf));
}

}  // namespace

Result<std::shared_ptr<NetCtx>> NewNetCtxWithLogger(std::shared_ptr<const qconfig::EnvConf> env,
                                                    std::shared_ptr<logs::Logger> log) {
  // Capturing by reference is enough, as Build calls the factory before it returns. A null logger
  // thus surfaces as a logger failure, after any environment or configuration error.
  return Build(std::move(env), [&]() -> Result<std::shared_ptr<logs::Logger>> {
    if (log == nullptr) return Status::Error("logger is nil");
    return log;
  });
}

Result<std::shared_ptr<NetCtx>> NewNetCtx(std::shared_ptr<const qconfig::EnvConf> env) {
  return Build(std::move(env), []() -> Result<std::shared_ptr<logs::Logger>> {
    auto log = logs::NewLogger("", "network");
    if (!log.ok()) return log.status();
    return std::shared_ptr<logs::Logger>(std::move(*log));
  });
}

}  // namespace qchain::network
