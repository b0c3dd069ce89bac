// wasm2c: the C translation of a WebAssembly contract on standard output. One argument, the
// module's path; a refusal is one line on standard error and exit status 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bcs/contract/qvm/wasm2c/translate.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wasm2c <module.wasm>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "wasm2c: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto c = qchain::qvm::wasm2c::Translate(bytes);
  if (!c.ok()) {
    std::fprintf(stderr, "wasm2c: %s\n", c.status().message().c_str());
    return 1;
  }
  if (std::fwrite(c->data(), 1, c->size(), stdout) != c->size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "wasm2c: write error\n");
    return 1;
  }
  return 0;
}
