/*
 * Keeps one process-wide map from a kind name to the function that makes that engine, and turns a
 * kind into an initialised engine. Register fills the map under the writer lock. CreateBCEngine
 * checks its arguments, sets up logging, looks the function up under the reader lock and runs Init
 * on the new object, so a caller gets either an engine whose Init succeeded or an error.
 */
#include "kernel/engines/engine.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::engines {
namespace {

struct Kinds {
  utils::SharedMutex mu;
  std::map<std::string, NewBCEngineFunc, std::less<>> ctors GUARDED_BY(mu);
};

// Built on first use, so registration from another file's static initialiser works in whatever
// order those run. It is never deleted, so no lookup during process exit can meet a destroyed map.
Kinds& Registry() {
  static Kinds* k = new Kinds();
  return *k;
}

[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<BCEngine> NewBCEngine(std::string_view kind) {
  Kinds& k = Registry();
  NewBCEngineFunc f;
  {
    utils::ReaderLock l(&k.mu);
    auto it = k.ctors.find(kind);
    if (it == k.ctors.end()) return nullptr;
    // Copied out so that it runs after the lock is released: a slow constructor holds up no
    // registration, and one that uses the registry itself cannot deadlock.
    f = it->second;
  }
  return f();
}

}  // namespace

void Register(std::string_view kind, NewBCEngineFunc f) {
  if (!f) Stop("engine: Register new func is nil");
  Kinds& k = Registry();
  {
    utils::WriterLock l(&k.mu);
    if (k.ctors.count(kind) == 0) {
      k.ctors.emplace(std::string(kind), std::move(f));
      return;
    }
  }
  Stop("engine: Register called twice for func " + std::string(kind));
}

Result<std::shared_ptr<BCEngine>> CreateBCEngine(std::string_view kind,
                                                 const qconfig::EnvConf* env) {
  if (kind.empty() || env == nullptr) return Status(kErrCreateParam);
  QC_RETURN_IF_ERROR(
      logs::InitLog(env->GenConfFilePath(env->log_conf), env->GenDirAbsPath(env->log_dir)));
  std::shared_ptr<BCEngine> eng = NewBCEngine(kind);
  if (!eng) {
    return Status::Coded(kErrEngineNotExist,
                         std::string(kErrEngineNotExist.text) + " name:" + std::string(kind));
  }
  Status st = eng->Init(*env);
  if (!st.ok()) return Status::Coded(kErrInitEngine, "init engine error: " + st.message());
  return eng;
}

}  // namespace qchain::engines
