// Lowering of an analysed function body to the interpreter's flat bytecode.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "lorvic/disasm/disasm.h"

namespace qchain::lorvic::exec::internal::compile {

// Internal control opcodes; they reuse codes that never occur in bytecode otherwise.
inline constexpr uint8_t OpJmp = 0x0c;
inline constexpr uint8_t OpJmpZ = 0x03;
inline constexpr uint8_t OpJmpNz = 0x0d;
inline constexpr uint8_t OpDiscard = 0x0b;
inline constexpr uint8_t OpDiscardPreserveTop = 0x05;

struct Target {
  int64_t addr = 0;  // position once resolved; the relative depth while compiling
  int64_t discard = 0;
  bool preserve_top = false;
  bool return_ = false;
};

struct BranchTable {
  std::vector<Target> targets;
  Target default_target;
  // Compile time only.
  int64_t blocks_len = 0;
  std::vector<bool> resolved;  // targets, then the default
};

struct InstructionMetadata {
  uint8_t op = 0;
  int64_t start = 0;
  int64_t size = 0;
};

struct BytecodeMetadata {
  std::vector<std::shared_ptr<BranchTable>> branch_tables;
  std::vector<InstructionMetadata> instructions;
  std::set<int64_t> inbound_targets;
};

struct Compiled {
  std::vector<uint8_t> code;
  BytecodeMetadata meta;
};

// Never fails for the output of the stack analysis.
Compiled Compile(const std::vector<disasm::Instr>& instrs);

}  // namespace qchain::lorvic::exec::internal::compile
