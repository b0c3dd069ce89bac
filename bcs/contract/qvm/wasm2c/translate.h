// The translator of WebAssembly contracts to C for the compiled driver. It decodes and links the
// module and places gas with the engine's own code and the contract price table, then writes
// each function's execution form (the bytecode the interpreter runs) as C over the same operand
// stack, locals and slot budget, so that results, traps, gas at every point and memory equal the
// interpreter's. Where a function's stack heights are static its locals and operand slots are C
// variables and its gas count a C variable, written back before anything else may read them. The C needs only "wasm-rt.h" and the C library, and is exact under the
// pipeline's cc arguments (no undefined behaviour).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/utils/status.h"

namespace qchain::qvm::wasm2c {

struct Options {
  // Frames of at most this many slots (locals plus the deepest operand stack) whose stack
  // heights are static keep their slots in C variables; others use the slot region. A frame
  // on the machine stack stays near this many 8-byte words, and 500 of them fit any thread.
  uint64_t max_register_slots = 256;
  // Function bodies of more than this many bytes of C in all go out in parts of about this
  // size, each compiled on its own (0: one file whatever the size).
  uint64_t part_bytes = uint64_t{1} << 20;
  // Modules whose functions' execution forms take at most this many bytes in all get the
  // fastest code: one charge per straight run and a checked copy of the run for when the gas
  // left does not cover it. Larger ones charge each run in pieces that end at instructions
  // that may trap or act, with no copies: about half the C, a few more checks.
  uint64_t checked_copy_bytes = uint64_t{1} << 20;
};

// C for the module `wasm`; time and output are linear in the module. Refuses what the
// interpreter refuses to load (with its error), and function imports of 8 or more parameters
// ("bad function type").
Result<std::string> Translate(std::span<const uint8_t> wasm, const Options& options = {});

}  // namespace qchain::qvm::wasm2c
