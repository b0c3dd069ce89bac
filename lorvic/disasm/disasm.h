// Decoding of function bodies, gas instrumentation and stack analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/utils/status.h"
#include "lorvic/wasm/module.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::disasm {

inline constexpr ErrorCode kErrStackUnderflow{"disasm: stack underflow"};
inline constexpr ErrorCode kErrCallIndirectTable{"disasm: table index in call_indirect must be 0"};
inline constexpr ErrorCode kErrMemoryIndex{"disasm: memory index must be 0"};
inline constexpr ErrorCode kErrMissingTypes{"missing types section"};
inline constexpr ErrorCode kErrGasNotFound{"gas for name not found"};
inline constexpr ErrorCode kErrValidationUnderflow{"underflow during validation"};
// Structural faults of a body that the analysis refuses.
inline constexpr ErrorCode kErrUnbalancedBlock{"disasm: end or else without an open block"};
inline constexpr ErrorCode kErrUnclosedBlock{"disasm: block not closed at the end of the body"};
inline constexpr ErrorCode kErrElseWithoutIf{"disasm: else outside of an if"};
inline constexpr ErrorCode kErrBranchDepth{"disasm: branch depth beyond the open blocks"};
inline constexpr ErrorCode kErrTypeIndex{"disasm: call_indirect type index out of range"};
inline constexpr ErrorCode kErrReservedCheckGas{"disasm: lorvic.checkGas in function code"};

// Bit patterns of float immediates, kept exact (signalling NaNs included).
struct F32Bits {
  uint32_t bits;
};
struct F64Bits {
  uint64_t bits;
};
using Immediate = std::variant<uint32_t, int32_t, int64_t, F32Bits, F64Bits, uint8_t>;

struct StackInfo {
  int64_t stack_top_diff = 0;
  bool preserve_top = false;
  bool is_return = false;
};

struct BlockInfo {
  bool start = false;
  wasm::BlockType signature = wasm::BlockTypeEmpty;
  int64_t if_else_index = 0;
  int64_t else_if_index = 0;
  int64_t end_index = 0;
  int64_t block_start_index = 0;
};

struct Instr {
  const wasm::operators::Op* op = nullptr;  // entry of the opcode table
  std::vector<Immediate> immediates;
  std::optional<StackInfo> new_stack;
  std::optional<BlockInfo> block;
  bool unreachable = false;
  bool is_return = false;
  std::vector<StackInfo> branches;
};

struct Disassembly {
  std::vector<Instr> code;
  int64_t max_depth = 0;
};

// Prices of instructions by name.
class GasMapper {
 public:
  virtual ~GasMapper() = default;
  virtual std::pair<int64_t, bool> MapGas(std::string_view name) const = 0;
};

Result<std::vector<Instr>> Disassemble(const std::vector<uint8_t>& code);
// A check with its price in front of every instruction but `else`.
Result<std::vector<Instr>> AddGasInstr(const std::vector<Instr>& instrs, const GasMapper& mapper);
// Decodes, instruments (when `mapper` is given) and analyses the body of `fn`.
Result<Disassembly> NewDisassemblyWithGas(const wasm::Function& fn, const wasm::Module& module,
                                          const GasMapper* mapper);

void SetDebugMode(bool on);

}  // namespace qchain::lorvic::disasm
