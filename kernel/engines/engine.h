// The registry of chain-engine kinds and the creation of the node's one engine.
//
//   qovaros::RegisterEngine();                                  // at program start
//   QC_ASSIGN_OR_RETURN(auto eng, engines::CreateBCEngine("qchain", &env));
//   workpool::Thread run("engine", [&] { (void)eng->Run(); });
//   ...; eng->Exit(); run.Join();
//
// Registration happens while the program starts; lookups may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "kernel/common/qconfig/qconfig.h"
#include "lib/utils/status.h"

namespace qchain::engines {

inline constexpr ErrorCode kErrCreateParam{"create bc engine failed because some param unset"};
// Carries "create bc engine failed because engine not exist. name:<kind>".
inline constexpr ErrorCode kErrEngineNotExist{"create bc engine failed because engine not exist."};
// Carries "init engine error: <the engine's error>".
inline constexpr ErrorCode kErrInitEngine{"init engine error"};

// What every engine kind offers the node service.
class BCEngine {
 public:
  virtual ~BCEngine() = default;
  // Stops everything Run started; only the first call does work. Safe from any thread.
  virtual void Exit() = 0;
  // Builds the engine; a failed Init leaves it unusable.
  virtual Status Init(const qconfig::EnvConf& env) = 0;
  // Runs until Exit; blocks the calling thread. Fails, without running, when what it starts
  // cannot start (the peer port taken, for one).
  virtual Status Run() = 0;
};

// Returns a new, uninitialised engine.
using NewBCEngineFunc = std::function<std::shared_ptr<BCEngine>()>;

// Adds a kind. A null constructor or a kind registered before stops the process.
void Register(std::string_view kind, NewBCEngineFunc f);

// Initialises the node's logs from the environment (first call in a process only), makes the
// engine of the kind and initialises it.
Result<std::shared_ptr<BCEngine>> CreateBCEngine(std::string_view kind,
                                                 const qconfig::EnvConf* env);

}  // namespace qchain::engines
