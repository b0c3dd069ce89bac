#include <unistd.h>

#include <cstdio>

#include "bcs/contract/evm/evm.h"
#include "bcs/contract/native/native.h"
#include "bcs/contract/qvm/qvm.h"
#include "bcs/network/p2pv1/server.h"
#include "cmd/qchain/commands.h"
#include "kernel/engines/qovaros/engine.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"

int main(int argc, char** argv) {
  qchain::storage::leveldb::RegisterEngine();
  qchain::p2pv1::EnsureRegistered();
  qchain::qovaros::RegisterEngine();
  qchain::qvm::RegisterDrivers();  // "iqvm": WebAssembly contracts on the interpreter
  qchain::evm::RegisterDrivers();  // "evm": EVM contracts
  qchain::native::RegisterDrivers();  // "native": contract programs on the host or in containers
  int rc = qchain::cmd::Main(argc, argv);
  // Server and worker threads of libraries may still be parked; end without running static
  // destructors under them. Output and logs were written out by the commands.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
