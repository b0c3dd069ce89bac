/*
 * Passes the command line to a Cli object and returns its result as the exit code.
 */
#include "cmd/client/cli.h"

int main(int argc, char** argv) {
  qchain::client::Cli cli;
  return cli.Run(argc, argv);
}
