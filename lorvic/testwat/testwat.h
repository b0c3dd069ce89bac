// Test helper: WebAssembly text to binary through wabt's wat2wasm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/testing/testing.h"

namespace qchain::lorvic::testwat {

// The binary of `wat`; empty when wat2wasm refuses it (its output goes to the test log).
inline std::vector<uint8_t> Wat(const std::string& wat) {
  qchain::testing::TempDir dir("lorvic-wat");
  qchain::testing::WriteFile(dir / "m.wat", wat);
  int rc = 0;
  qchain::testing::Run("wat2wasm --no-check --debug-names " +
                           qchain::testing::ShellQuote(dir / "m.wat") + " -o " +
                           qchain::testing::ShellQuote(dir / "m.wasm") + " 2>&1",
                       &rc);
  if (rc != 0) return {};
  std::string b = qchain::testing::ReadFile(dir / "m.wasm");
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace qchain::lorvic::testwat
