// A node process for the multi-node tests: runs the chain engine of one node directory with
// the gRPC stream transport until it gets SIGTERM (also sent when its parent ends).
//
//   sync_node <node root>
//
// Prints "ready" once the engine is built, and "failed <error>" when it cannot be.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "bcs/network/p2pv1/server.h"
#include "kernel/engines/engine.h"
#include "kernel/engines/qovaros/engine.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"

int main(int argc, char** argv) {
  using namespace qchain;
  if (argc != 2) {
    std::fprintf(stderr, "usage: sync_node <node root>\n");
    return 2;
  }
  // The node goes when the test that started it goes.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  storage::leveldb::RegisterEngine();
  p2pv1::EnsureRegistered();
  qovaros::RegisterEngine();
  qconfig::EnvConf env;
  env.root_path = argv[1];
  if (Status st = logs::InitLog(env.GenConfFilePath(env.log_conf), env.GenDirAbsPath(env.log_dir));
      !st.ok()) {
    std::printf("failed %s\n", st.ToString().c_str());
    return 1;
  }
  auto eng = engines::CreateBCEngine(qovaros::kEngineKind, &env);
  if (!eng.ok()) {
    std::printf("failed %s\n", eng.status().ToString().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::thread run([e = *eng] { (void)e->Run(); });
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*eng)->Exit();
  run.join();
  std::_Exit(0);
}
