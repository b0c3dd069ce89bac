// Native compilation of bytecode runs for x86-64: the scanner that finds runs the code generator
// translates, the generator (symbolic stack accesses lowered with a register cache, a peephole
// pass, bytes from the xbyak assembler), executable memory, and the trampoline blocks are
// entered through. A block works on the interpreter's own operand stack, locals, globals and
// memory, each given as a three-word record, and has exactly the effect interpreting its run
// would have had, reporting a trap through its exit signal.
//
// One VM's compiler and allocator are used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/utils/status.h"
#include "lorvic/exec/internal/compile/compile.h"

namespace qchain::lorvic::exec::internal::compile {

// Counts of one run.
struct Metrics {
  uint64_t MemoryReads = 0, MemoryWrites = 0;  // bytes of linear memory
  uint64_t StackReads = 0, StackWrites = 0;    // operand-stack slots consumed and produced
  int64_t AllOps = 0, IntegerOps = 0, FloatOps = 0;
};

// One run the generator can translate: bytecode [Start, End), instructions
// [StartInstruction, EndInstruction) of the metadata.
struct CompilationCandidate {
  uint64_t Start = 0, End = 0;
  int64_t StartInstruction = 0, EndInstruction = 0;
  Metrics metrics;
  // Slots the run takes from below the stack's height at its start, and the most it stacks
  // above that height: what must be present and what room it needs.
  uint64_t StackBelow = 0, StackAbove = 0;
};

// Bounds the scanner checks indices against: an access outside them is left to the
// interpreter, which traps with its own message.
struct ScanLimits {
  uint64_t locals = 0;
  uint64_t globals = 0;
};

class SequenceScanner {
 public:
  virtual ~SequenceScanner() = default;
  // The runs of one function, in bytecode order.
  virtual Result<std::vector<CompilationCandidate>> ScanFunc(const std::vector<uint8_t>& code,
                                                             const BytecodeMetadata& meta,
                                                             const ScanLimits& limits) const = 0;
};

class InstructionBuilder {
 public:
  virtual ~InstructionBuilder() = default;
  // The machine code of one run.
  virtual Result<std::vector<uint8_t>> Build(const CompilationCandidate& c,
                                             const std::vector<uint8_t>& code,
                                             const BytecodeMetadata& meta) const = 0;
};

// A slice as the interpreter hands it to a block: first element, length, capacity.
struct SliceRecord {
  void* data = nullptr;
  uint64_t len = 0;
  uint64_t cap = 0;
};

// A block's 64-bit exit signal; only the low 32 bits are significant.
struct JITExitSignal {
  uint64_t value = 0;
  uint32_t CompletionStatus() const { return static_cast<uint32_t>(value & 0xF); }
  uint32_t Index() const { return static_cast<uint32_t>((value >> 8) & 0xFFFFFF); }
};

inline constexpr uint32_t kStatusDone = 0;
inline constexpr uint32_t kStatusOutOfBounds = 1;
inline constexpr uint32_t kStatusFatal = 3;
inline constexpr uint32_t kStatusDivideByZero = 4;

// One block in executable memory.
struct NativeCodeUnit {
  const uint8_t* mem = nullptr;  // first instruction byte
  JITExitSignal Invoke(SliceRecord* stack, SliceRecord* locals, SliceRecord* globals,
                       SliceRecord* memory) const;
};

// Executable memory in chunks: code is copied in while the chunks are writable (never
// executable), and Seal turns every chunk read-execute (never writable) before any block runs.
// Units never move; everything is unmapped by Close or the destructor.
class MMapAllocator {
 public:
  MMapAllocator() = default;
  ~MMapAllocator();
  MMapAllocator(const MMapAllocator&) = delete;
  MMapAllocator& operator=(const MMapAllocator&) = delete;

  // Places `code` at the next 128-byte boundary of the chunk being filled when strictly more
  // than its rounded size remains there, else at the start of a new chunk of 8192 bytes (size +
  // 8192 when the size exceeds 8192). Refused once sealed.
  Result<const NativeCodeUnit*> AllocateExec(std::span<const uint8_t> code);
  // Makes every chunk read-execute.
  Status Seal();
  Status Close();

  struct Chunk {
    uint8_t* mem = nullptr;
    size_t len = 0;
    uint32_t consumed = 0, remaining = 0;
  };
  const std::vector<Chunk>& chunks() const { return blocks_; }

 private:
  std::vector<Chunk> blocks_;  // in mapping order; the last is the one being filled
  std::deque<NativeCodeUnit> units_;
  bool sealed_ = false;
};

// The scanner and generator for x86-64.
class AMD64Backend : public InstructionBuilder {
 public:
  // With bounds checks each stack access is checked against the stack's length and capacity.
  bool EmitBoundsChecks = false;

  const SequenceScanner& Scanner() const;
  Result<std::vector<uint8_t>> Build(const CompilationCandidate& c,
                                     const std::vector<uint8_t>& code,
                                     const BytecodeMetadata& meta) const override;

 private:
  mutable std::unique_ptr<SequenceScanner> s_;
};

// What native compilation uses.
struct NativeCompiler {
  const SequenceScanner* Scanner = nullptr;
  const InstructionBuilder* Builder = nullptr;
  MMapAllocator allocator;
  std::unique_ptr<AMD64Backend> backend;  // owns Scanner and Builder
  Status Close() { return allocator.Close(); }
};

// A new compiler when the running platform is supported (x86-64 Linux), else nullptr.
std::unique_ptr<NativeCompiler> NativeBackend();

// Whether `op` is among the instructions the generator translates.
bool NativeSupported(uint8_t op);

}  // namespace qchain::lorvic::exec::internal::compile
