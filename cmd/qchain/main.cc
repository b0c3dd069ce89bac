#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <cstdlib>

#include "bcs/contract/evm/evm.h"
#include "bcs/contract/native/native.h"
#include "bcs/contract/qvm/qvm.h"
#include "bcs/network/p2pv1/server.h"
#include "bcs/network/p2pv2/server/server.h"
#include "cmd/qchain/commands.h"
#include "kernel/engines/qovaros/engine.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"

int main(int argc, char** argv) {
  // Built with jemalloc (cmd/qchain/CMakeLists.txt) the node allocates through it, which keeps
  // a cache per thread and returns freed pages over time, and this has no effect. Under glibc's
  // malloc: glibc gives a thread that meets contention an arena of its own (up to eight per
  // core) and keeps freed memory in the arena it came from, so across the node's hundred-odd
  // threads resident memory grows with the load instead of levelling off at the caches'
  // bounds. Two arenas, unless MALLOC_ARENA_MAX names another number; their locks cost a
  // loaded node about a quarter of its CPU.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // The system's Abseil checks the order of every lock it takes for deadlocks, in a graph under
  // one global lock: gRPC's locks then contend across every serving thread.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  qchain::storage::leveldb::RegisterEngine();
  qchain::p2pv1::EnsureRegistered();
  qchain::p2pv2::EnsureRegistered();  // the default transport
  qchain::qovaros::RegisterEngine();
  qchain::qvm::RegisterDrivers();  // "iqvm": WebAssembly contracts on the interpreter
  qchain::evm::RegisterDrivers();  // "evm": EVM contracts
  qchain::native::RegisterDrivers();  // "native": contract programs on the host or in containers
  // Every thread the commands started has been joined by its owner when Main returns.
  return qchain::cmd::Main(argc, argv);
}
