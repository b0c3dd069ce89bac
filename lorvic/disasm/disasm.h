// Decoding of function bodies, gas instrumentation and stack analysis.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/utils/status.h"
#include "lorvic/wasm/module.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::disasm {

// Given for a branch that finds fewer values than its target needs; operands missing elsewhere
// give kErrValidationUnderflow.
inline constexpr ErrorCode kErrStackUnderflow{"disasm: stack underflow"};
inline constexpr ErrorCode kErrCallIndirectTable{"disasm: table index in call_indirect must be 0"};
inline constexpr ErrorCode kErrMemoryIndex{"disasm: memory index must be 0"};
inline constexpr ErrorCode kErrMissingTypes{"missing types section"};
// Both places that return this code give it a text naming the instruction without a price.
inline constexpr ErrorCode kErrGasNotFound{"gas for name not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrValidationUnderflow{"underflow during validation"};
// Structural faults of a body that the analysis refuses.
inline constexpr ErrorCode kErrUnbalancedBlock{"disasm: end or else without an open block"};
inline constexpr ErrorCode kErrUnclosedBlock{"disasm: block not closed at the end of the body"};
inline constexpr ErrorCode kErrElseWithoutIf{"disasm: else outside of an if"};
inline constexpr ErrorCode kErrBranchDepth{"disasm: branch depth beyond the open blocks"};
inline constexpr ErrorCode kErrTypeIndex{"disasm: call_indirect type index out of range"};
// Tested only where control can fall through to the end or else.
inline constexpr ErrorCode kErrBlockDepth{
    "disasm: block leaves a different number of values than its type"};
inline constexpr ErrorCode kErrIfWithoutElse{"disasm: if with a result has no else"};
inline constexpr ErrorCode kErrReservedCheckGas{"disasm: lorvic.checkGas in function code"};

// Bit patterns of float immediates, kept exact (signalling NaNs included).
struct F32Bits {
  uint32_t bits;
};
struct F64Bits {
  uint64_t bits;
};
using Immediate = std::variant<uint32_t, int32_t, int64_t, F32Bits, F64Bits, uint8_t>;

// The immediates of one instruction: two in place, more (br_table) on the heap. Instructions
// are held two per code byte while a body is analysed, so each stays small.
class Immediates {
 public:
  Immediates() = default;
  Immediates(std::initializer_list<Immediate> l) {
    for (const Immediate& i : l) push_back(i);
  }
  // The member initialisers run first, and the assignment then clones the heap part, which
  // unique_ptr does not allow by default.
  Immediates(const Immediates& o) { *this = o; }
  // A move copies size_ but takes more_ away from the source, so a moved-from object should only
  // be assigned to or destroyed.
  Immediates(Immediates&&) noexcept = default;
  Immediates& operator=(const Immediates& o) {
    if (this == &o) return *this;
    size_ = o.size_;
    inline_ = o.inline_;
    more_ = o.more_ ? std::make_unique<std::vector<Immediate>>(*o.more_) : nullptr;
    return *this;
  }
  Immediates& operator=(Immediates&&) noexcept = default;
  Immediates& operator=(std::initializer_list<Immediate> l) {
    size_ = 0;
    more_.reset();
    for (const Immediate& i : l) push_back(i);
    return *this;
  }
  // The first two values go in place and later ones into more_, which is created on first need.
  // For the immediates 1, 0, 1 of a br_table the last lands in (*more_)[0].
  void push_back(const Immediate& v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      if (!more_) more_ = std::make_unique<std::vector<Immediate>>();
      more_->push_back(v);
    }
    ++size_;
  }
  template <typename T>
  void emplace_back(T&& v) {
    push_back(Immediate(std::forward<T>(v)));
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // i must be below size(): more_ is null as long as two values or fewer are held.
  const Immediate& operator[](size_t i) const {
    return i < kInline ? inline_[i] : (*more_)[i - kInline];
  }
  Immediate& operator[](size_t i) { return i < kInline ? inline_[i] : (*more_)[i - kInline]; }

  // Steps by index because the values lie in two separate places, which a plain pointer could not
  // walk across.
  class const_iterator {
   public:
    const_iterator(const Immediates* c, size_t i) : c_(c), i_(i) {}
    const Immediate& operator*() const { return (*c_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Immediates* c_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr size_t kInline = 2;
  std::array<Immediate, kInline> inline_{};
  uint32_t size_ = 0;
  std::unique_ptr<std::vector<Immediate>> more_;
};

// An optional record held on the heap: one pointer where most instructions have none.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}  // NOLINT: converts like std::optional
  // Copies the record and not the pointer, so changing the record of one instruction leaves its
  // copies alone.
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(const T& v) {
    p_ = std::make_unique<T>(v);
    return *this;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Use only when has_value() is true, as an empty box holds a null pointer.
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

// What a branch does to the operand stack. A stack_top_diff of 2 with preserve_top keeps the top
// value and drops the one below it; without preserve_top both go. A br_table target that leaves
// the function has is_return set and a count of 0.
struct StackInfo {
  int64_t stack_top_diff = 0;
  bool preserve_top = false;
  bool is_return = false;
};

// Links the parts of a block by index into Disassembly::code; which fields are filled depends on
// the opcode. For an if with an else, the end is found by going from if_else_index to the else and
// reading end_index there. Fields that do not apply stay 0, which is also a valid index, so look
// at the opcode first.
struct BlockInfo {
  bool start = false;
  wasm::BlockType signature = wasm::BlockTypeEmpty;
  int64_t if_else_index = 0;
  int64_t else_if_index = 0;
  int64_t end_index = 0;
  int64_t block_start_index = 0;
};

// Decoding fills op and immediates, and the analysis adds its findings. new_stack is present only
// on a br or br_if with values to drop, block on openers, else and end, and branches on br_table
// with one entry per target.
struct Instr {
  const wasm::operators::Op* op = nullptr;  // entry of the opcode table
  Immediates immediates;
  Boxed<StackInfo> new_stack;
  Boxed<BlockInfo> block;
  bool unreachable = false;
  bool is_return = false;
  std::vector<StackInfo> branches;
};

struct Disassembly {
  std::vector<Instr> code;
  // Highest operand depth reached in the kept code, counted from 0 at entry; locals are not
  // included.
  int64_t max_depth = 0;
};

// Prices of instructions by name.
class GasMapper {
 public:
  virtual ~GasMapper() = default;
  // A false second means the name has no price; first is then ignored and the instrumentation
  // fails.
  virtual std::pair<int64_t, bool> MapGas(std::string_view name) const = 0;
};

// Decodes only: block balance, stack depth and reachability are not checked.
Result<std::vector<Instr>> Disassemble(const std::vector<uint8_t>& code);
// A check with its price in front of every instruction but `else`.
Result<std::vector<Instr>> AddGasInstr(const std::vector<Instr>& instrs, const GasMapper& mapper);
// Decodes, instruments (when `mapper` is given) and analyses the body of `fn`.
Result<Disassembly> NewDisassemblyWithGas(const wasm::Function& fn, const wasm::Module& module,
                                          const GasMapper* mapper);

// Applies to the whole process. While on, each successful analysis prints its kept instructions to
// stderr.
void SetDebugMode(bool on);

}  // namespace qchain::lorvic::disasm
