#include <unistd.h>

#include <cstdio>

#include "cmd/qchain/commands.h"

int main(int argc, char** argv) {
  int rc = qchain::cmd::Main(argc, argv);
  // Server and worker threads of libraries may still be parked; end without running static
  // destructors under them. Output and logs were written out by the commands.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
