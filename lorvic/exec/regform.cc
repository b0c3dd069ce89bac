#include "lorvic/exec/regform.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "lorvic/exec/numeric_ops.h"
#include "lorvic/wasm/operators/operators.h"

// A sanitizer build dispatches from one place and has no pair instructions: an indirect jump
// at the end of every handler gives its instrumentation edges in the square of the handlers,
// and clang takes many minutes over this one function (the pairs alone triple that).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LV_REG_ONE_DISPATCH 1
#endif
#endif

namespace qchain::lorvic::exec {

namespace {

namespace ops = wasm::operators;
namespace cc = internal::compile;
using RegIns = CompiledFunction::RegIns;
using RegTarget = CompiledFunction::RegTarget;

// Whether the form has pairs, triples and quads (their handlers are in the loop).
#ifdef LV_REG_ONE_DISPATCH
constexpr bool kPairs = false;
#else
constexpr bool kPairs = true;
#endif

// Register-form opcodes; where one jumps "to a" (or c), the field holds the distance in bytes
// from the instruction to its target. A numeric instruction keeps its own code (result in slot
// `a`, operands in slots `b` and `c`); kImm added: the second operand is the constant `k`. A
// comparison fused with the branch on it: kBrNz or kBrZ plus the comparison's code (plus kImm),
// operands as above and the target in `a`. Loads: slot `a` from the address in slot `b` plus
// `k`; stores: the value in slot `b` to the address in slot `a` plus `k`.
enum : uint32_t {
  kMov = 0x01,        // a <- b
  kConst = 0x02,      // a <- k
  kJmp = 0x03,        // to a
  kJmpZ = 0x04,       // to a when b is zero
  kJmpNz = 0x05,      // to a when b is not zero
  kJmpNzMove = 0x06,  // to a when b is not zero, moving slot c to slot k
  kBrTable = 0x07,    // table a by the index in b
  kReturn = 0x08,     // slot a when b
  kCall = 0x09,       // function a with its c arguments from slot b
  kGeneric = 0x0a,    // the handler of opcode c, at execution-form position k, stack top b
  kGasRun = 0x0b,     // charge k, or go to a (the checked copy)
  kGas = 0x0c,        // check k
  kGetGlobal = 0x0d,  // a <- global b
  kSetGlobal = 0x0e,  // global a <- b
  kSelect = 0x0f,     // a <- (k ? b : c)
  kMovJmp = 0x10,     // a <- b, then to c
  kAddJmp = 0x11,     // a <- b + k (i32), then to c
  kNative = 0x12,     // native block c on the stack below slot b, then to a (slot k its top)
  kImm = 0x100,
  kBrNz = 0x200,
  kBrZ = 0x400,
  // A load or store whose address is slot b (a for stores) shifted left by c, plus k.
  kScaled = 0x600,
  // Added to a conditional branch (kJmpZ, kJmpNz, or a fused comparison) that ends a charged
  // run and is followed by the charged run it falls through to, whose charge the first run
  // made with its own: falling through skips that charge, the branch taken gives it back.
  kJoined = 0x800,
  // kAddJmp to the head of a loop that tests an i32 (or i32.eqz) with a joined branch: the
  // increment, the head's charge and its test in one, the test's kind in the low bits (see
  // AddTestCode); the head is read from where c points, its charge from the upper half of k.
  kAddTest = kJoined + kBrZ + kImm + 0x80,
  kAddTestEnd = kAddTest + 4 * 11,
  // Two numeric instructions in one, the second taking the first's result from the stack (see
  // PairCode): the first's operands in slots b and c (c the constant with kImm), the second's
  // other operand slot or constant k, its result to slot a. The second instruction stays in
  // place after the pair, never run.
  kPair = 0x1000,
};

// The i32 instructions a pair starts with, by index.
#define LV_PAIR_FIRSTS(X) \
  X(0, 6a) X(1, 6b) X(2, 6c) X(3, 71) X(4, 72) X(5, 73) X(6, 74) X(7, 75) X(8, 76)
// The instructions a pair ends with, by index: opcode and how it takes the first's result,
// as the first operand with the second in slot k (kFirst) or the constant k (kFirstImm), or
// as the second with the first in slot k (kSecond; an operation that commutes is kFirst).
enum PairShape : uint8_t { kFirst, kFirstImm, kSecond };
#define LV_PAIR_SECONDS(Y, ...)                                                     \
  Y(__VA_ARGS__, 0, 6a, kFirst) Y(__VA_ARGS__, 1, 6a, kFirstImm)                    \
  Y(__VA_ARGS__, 2, 6b, kFirst) Y(__VA_ARGS__, 3, 6b, kFirstImm)                    \
  Y(__VA_ARGS__, 4, 6b, kSecond) Y(__VA_ARGS__, 5, 6c, kFirst)                      \
  Y(__VA_ARGS__, 6, 6c, kFirstImm) Y(__VA_ARGS__, 7, 71, kFirst)                    \
  Y(__VA_ARGS__, 8, 71, kFirstImm) Y(__VA_ARGS__, 9, 72, kFirst)                    \
  Y(__VA_ARGS__, 10, 72, kFirstImm) Y(__VA_ARGS__, 11, 73, kFirst)                  \
  Y(__VA_ARGS__, 12, 73, kFirstImm) Y(__VA_ARGS__, 13, 74, kFirstImm)               \
  Y(__VA_ARGS__, 14, 75, kFirstImm) Y(__VA_ARGS__, 15, 76, kFirstImm)               \
  Y(__VA_ARGS__, 16, 7c, kFirst) Y(__VA_ARGS__, 17, 7c, kFirstImm)
struct PairSecond {
  uint8_t op;
  PairShape shape;
};
#define LV_PAIR_SECOND_ENTRY(unused, index, h, shape) {0x##h, shape},
constexpr PairSecond kPairSeconds[] = {LV_PAIR_SECONDS(LV_PAIR_SECOND_ENTRY, 0)};
#undef LV_PAIR_SECOND_ENTRY
constexpr uint32_t kNumPairSeconds = sizeof kPairSeconds / sizeof kPairSeconds[0];
constexpr uint32_t kNumPairFirsts = 9;
// The pair of first instruction `first` (an index of LV_PAIR_FIRSTS; with a constant second
// operand when `imm`) and second `second` (an index of LV_PAIR_SECONDS).
constexpr uint32_t PairCode(uint32_t first, bool imm, uint32_t second) {
  return kPair + (2 * first + (imm ? 1 : 0)) * kNumPairSeconds + second;
}
// An instruction that writes a call's argument (a move, a constant, an i32 addition or
// subtraction of a constant), then the call after it without a dispatch between them: the call
// stays in place for whoever jumps to it.
constexpr uint32_t kThenCall = kPair + 2 * kNumPairFirsts * kNumPairSeconds;
// A pair whose result the instruction after it takes from the stack as one operand: the three
// in one, the third's other operand in its slot `b` (see Pair). The seconds such a pair may
// have, by index, all taking the first's result as their first operand with the other in slot
// k; and the thirds.
#define LV_TRIPLE_SECONDS(Y, ...) Y(__VA_ARGS__, 0, 73) Y(__VA_ARGS__, 1, 6a)
#define LV_TRIPLE_THIRDS(Z, ...) Z(__VA_ARGS__, 0, 7c) Z(__VA_ARGS__, 1, 6a)
constexpr uint32_t kTriple = kThenCall + 4;
constexpr uint32_t TripleCode(uint32_t first, bool imm, uint32_t second, uint32_t third) {
  return kTriple + ((2 * first + (imm ? 1 : 0)) * 2 + second) * 2 + third;
}
constexpr uint32_t kNumTriples = 2 * kNumPairFirsts * 2 * 2;
// An i32 instruction on two slots whose result a triple right after it takes from the stack as
// its second's other operand (slot k): the four in one. The instructions it may be, by index.
#define LV_QUAD_FIRSTS(W, ...) W(__VA_ARGS__, 0, 6c) W(__VA_ARGS__, 1, 6a)
// The triples such a quad may start, by the LV_PAIR_FIRSTS index of their first: those that
// start with an unsigned right shift.
#define LV_QUAD_TRIPLE_FIRSTS(X) X(8, 76)
constexpr uint32_t kQuad = kTriple + kNumTriples;
constexpr uint32_t kNumQuadFirsts = 2;
constexpr uint32_t QuadCode(uint32_t quad, uint32_t triple) {
  return kQuad + quad * kNumTriples + (triple - kTriple);
}
// An addition on two slots whose result the return right after it returns: the addition and
// the return in one, the result never written to its slot (the frame ends). The additions, by
// index.
#define LV_RETURN_OPS(V) V(0, 6a) V(1, 7c)
constexpr uint32_t kAddReturn = kQuad + kNumQuadFirsts * kNumTriples;
// A joined branch on an i32 comparison with a constant (i32.eq to i32.ge_u) whose way on is a
// return (past the charge it joined): the return made in the branch's instruction when not
// taken.
#define LV_RETURN_TESTS(X) \
  X(46) X(47) X(48) X(49) X(4a) X(4b) X(4c) X(4d) X(4e) X(4f)
constexpr uint32_t kTestReturn = kAddReturn + 2;
constexpr uint32_t TestReturnCode(uint32_t cmp, bool brz) {
  return kTestReturn + 2 * (cmp - 0x46) + (brz ? 1 : 0);
}
constexpr uint32_t kNumOps = kTestReturn + 2 * 10;
// The kAddReturn code of register-form instruction `op`, or 0.
constexpr uint32_t AddReturnCode(uint32_t op) {
  return op == ops::I32Add ? kAddReturn : op == ops::I64Add ? kAddReturn + 1 : 0;
}
// The LV_TRIPLE_SECONDS index of pair second `op` in shape `shape`, or -1.
constexpr int TripleSecond(uint8_t op, PairShape shape) {
  if (shape != kFirst) return -1;
  return op == ops::I32Xor ? 0 : op == ops::I32Add ? 1 : -1;
}
// The LV_TRIPLE_THIRDS index of register-form instruction `op`, or -1.
constexpr int TripleThird(uint32_t op) {
  return op == ops::I64Add ? 0 : op == ops::I32Add ? 1 : -1;
}
// The kThenCall code of instruction `op`, or 0.
constexpr uint32_t ThenCallCode(uint32_t op) {
  switch (op) {
    case kMov:
      return kThenCall;
    case kConst:
      return kThenCall + 1;
    case uint32_t{kImm} + ops::I32Add:
      return kThenCall + 2;
    case uint32_t{kImm} + ops::I32Sub:
      return kThenCall + 3;
    default:
      return 0;
  }
}

// The kAddTest code for a head test of comparison `cmp` (i32.eqz to i32.ge_u), with a constant
// second operand when `imm`, taken on zero when `brz`.
constexpr uint32_t AddTestCode(uint32_t cmp, bool imm, bool brz) {
  return kAddTest + 4 * (cmp - 0x45) + (imm ? 1 : 0) + (brz ? 2 : 0);
}

constexpr bool IsUnary(uint8_t op) {
  return op == 0x45 || op == 0x50 || (op >= 0x67 && op <= 0x69) || (op >= 0x79 && op <= 0x7b) ||
         (op >= 0x8b && op <= 0x91) || (op >= 0x99 && op <= 0x9f) || op >= 0xa7;
}
constexpr bool IsCompare(uint8_t op) { return op >= 0x45 && op <= 0x66; }
// The bits a constant second operand of `op` may have: a shift by a constant takes the constant
// form only for counts below the width (see Translate), which its handler then knows.
constexpr uint64_t ImmMask(uint32_t op) {
  return op >= 0x74 && op <= 0x76 ? 31 : op >= 0x86 && op <= 0x88 ? 63 : ~uint64_t{0};
}
// Numeric instructions that may trap: integer division and remainder, float truncation.
constexpr bool MayTrap(uint8_t op) {
  return (op >= 0x6d && op <= 0x70) || (op >= 0x7f && op <= 0x82) || (op >= 0xa8 && op <= 0xab) ||
         (op >= 0xae && op <= 0xb1);
}
// A register-form instruction that neither traps nor leaves the straight line.
constexpr bool Calm(uint32_t op) {
  if (op == kMov || op == kConst || op == kSelect) return true;
  const uint32_t num = op & ~uint32_t{kImm};
  return num >= 0x45 && num <= 0xbf && !MayTrap(static_cast<uint8_t>(num));
}
// i32 results that leave the upper half of their slot zero, as i64.extend_i32_u would: the
// comparisons, clz/ctz/popcnt, and the arithmetic but for div_s, rem_s and shr_s; and the
// unsigned i32 loads.
constexpr bool ZeroExtends(uint32_t op) {
  if (op == kScaled + 0x28 || op == kScaled + 0x2d || op == kScaled + 0x2f) return true;
  if (op == 0x28 || op == 0x2d || op == 0x2f) return true;
  const uint32_t num = op & ~uint32_t{kImm};
  if (num != op && (num < 0x45 || num > 0xbf)) return false;
  return (num >= 0x45 && num <= 0x6c) || num == 0x6e || (num >= 0x70 && num <= 0x74) ||
         (num >= 0x76 && num <= 0x78);
}
// Instructions whose field `a`, or `c`, is a jump target: stored as the distance from the
// instruction itself.
constexpr bool JumpsByA(uint32_t op) {
  switch (op) {
    case kJmp:
    case kJmpZ:
    case kJmpNz:
    case kJmpNzMove:
    case kGasRun:
    case kNative:
    case kJoined + kJmpZ:
    case kJoined + kJmpNz:
      return true;
    default:
      break;
  }
  if (op >= kTestReturn && op < kNumOps) return true;
  const uint32_t kind = op & ~uint32_t{kImm + 0xff};
  return (kind == kBrNz || kind == kBrZ || kind == kJoined + kBrNz || kind == kJoined + kBrZ) &&
         IsCompare(static_cast<uint8_t>(op & 0xff));
}
constexpr bool JumpsByC(uint32_t op) {
  return op == kMovJmp || op == kAddJmp || (op >= kAddTest && op < kAddTestEnd);
}
// Whether a triple whose first has LV_PAIR_FIRSTS index `first` may be part of a quad.
constexpr bool QuadEnds(int first) {
  bool in = false;
#define LV_QUAD_TRIPLE_FIRST_IS(i, h) in = in || first == (i);
  LV_QUAD_TRIPLE_FIRSTS(LV_QUAD_TRIPLE_FIRST_IS)
#undef LV_QUAD_TRIPLE_FIRST_IS
  return in;
}
// The LV_QUAD_FIRSTS index of register-form instruction `op`, or -1.
constexpr int QuadFirst(uint32_t op) { return op == ops::I32Mul ? 0 : op == ops::I32Add ? 1 : -1; }
// The LV_PAIR_FIRSTS index of a numeric instruction, or -1.
constexpr int PairFirst(uint32_t op) {
  if ((op & ~uint32_t{kImm + 0xff}) != 0) return -1;
  int index = -1;
#define LV_PAIR_FIRST_INDEX(i, h) \
  if ((op & 0xff) == 0x##h) index = i;
  LV_PAIR_FIRSTS(LV_PAIR_FIRST_INDEX)
#undef LV_PAIR_FIRST_INDEX
  return index;
}
// The LV_PAIR_SECONDS index of instruction `op` taking a result the way `shape` says, or -1.
constexpr int PairSecondIndex(uint8_t op, PairShape shape) {
  for (uint32_t i = 0; i < kNumPairSeconds; ++i) {
    if (kPairSeconds[i].op == op && kPairSeconds[i].shape == shape) return static_cast<int>(i);
  }
  return -1;
}
constexpr bool Commutes(uint8_t op) {
  return op == 0x6a || op == 0x6c || (op >= 0x71 && op <= 0x73) || op == 0x7c;
}
constexpr bool Joinable(uint32_t op) {
  if (op == kJmpZ || op == kJmpNz) return true;
  const uint32_t kind = op & ~uint32_t{kImm + 0xff};
  return (kind == kBrNz || kind == kBrZ) && IsCompare(static_cast<uint8_t>(op & 0xff));
}

// The numeric opcodes, and those of them that compare.
// clang-format off
#define LV_NUMERIC_OPS(X) \
  X(45) X(46) X(47) X(48) X(49) X(4a) X(4b) X(4c) X(4d) X(4e) X(4f) X(50) X(51) X(52) X(53) \
  X(54) X(55) X(56) X(57) X(58) X(59) X(5a) X(5b) X(5c) X(5d) X(5e) X(5f) X(60) X(61) X(62) \
  X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(6a) X(6b) X(6c) X(6d) X(6e) X(6f) X(70) X(71) \
  X(72) X(73) X(74) X(75) X(76) X(77) X(78) X(79) X(7a) X(7b) X(7c) X(7d) X(7e) X(7f) X(80) \
  X(81) X(82) X(83) X(84) X(85) X(86) X(87) X(88) X(89) X(8a) X(8b) X(8c) X(8d) X(8e) X(8f) \
  X(90) X(91) X(92) X(93) X(94) X(95) X(96) X(97) X(98) X(99) X(9a) X(9b) X(9c) X(9d) X(9e) \
  X(9f) X(a0) X(a1) X(a2) X(a3) X(a4) X(a5) X(a6) X(a7) X(a8) X(a9) X(aa) X(ab) X(ac) X(ad) \
  X(ae) X(af) X(b0) X(b1) X(b2) X(b3) X(b4) X(b5) X(b6) X(b7) X(b8) X(b9) X(ba) X(bb) X(bc) \
  X(bd) X(be) X(bf)
#define LV_COMPARE_OPS(X) \
  X(45) X(46) X(47) X(48) X(49) X(4a) X(4b) X(4c) X(4d) X(4e) X(4f) X(50) X(51) X(52) X(53) \
  X(54) X(55) X(56) X(57) X(58) X(59) X(5a) X(5b) X(5c) X(5d) X(5e) X(5f) X(60) X(61) X(62) \
  X(63) X(64) X(65) X(66)
// The tests a loop head may share with the increment that jumps to it: i32.eqz to i32.ge_u.
#define LV_TEST_OPS(X) X(45) X(46) X(47) X(48) X(49) X(4a) X(4b) X(4c) X(4d) X(4e) X(4f)
// clang-format on

std::atomic<bool> g_enabled{true};

// The register loop's handlers by opcode, made by its first run.
void* g_handlers[kNumOps];
std::atomic<bool> g_handlers_made{false};

class Builder {
 public:
  // With native blocks the form is built from the code as it was before they were patched
  // in, with each block entered where its run starts.
  explicit Builder(const CompiledFunction& f)
      : f_(f), code_(f.native.empty() ? f.exec_code : f.plain_code) {}

  bool Build();

  std::vector<RegIns> out;
  std::vector<int64_t> origin;
  std::vector<std::vector<RegTarget>> tables;

 private:
  enum Kind : uint8_t { kPhys, kLocal, kConstant };
  struct Entry {
    Kind kind = kPhys;
    uint32_t local = 0;
    uint64_t val = 0;
  };
  // Where an instruction's result goes: a new stack slot, or the local that a following
  // set_local (`fused` 1) or tee_local (2) names.
  struct Dest {
    uint32_t slot = 0;
    int fused = 0;
  };

  int64_t Rd64(int64_t at) const {
    int64_t v;
    std::memcpy(&v, code_.data() + at, 8);
    return v;
  }
  uint32_t Rd32(int64_t at) const {
    uint32_t v;
    std::memcpy(&v, code_.data() + at, 4);
    return v;
  }
  uint32_t Slot(size_t pos) const { return static_cast<uint32_t>(base_ + pos); }
  size_t Height() const { return stack_.size(); }

  size_t Emit(uint32_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint64_t k = 0) {
    out.push_back({op, a, b, c, k});
    origin.push_back(cur_ + 1);
    return out.size() - 1;
  }
  // A jump of instruction `ins` to execution-form position `to`, resolved at the end.
  void Fix(size_t ins, int64_t to) { fixes_.emplace_back(ins, to); }

  bool Push(Entry e) {
    if (e.kind != kPhys) virt_.push_back(stack_.size());
    if (e.kind == kLocal) ++refs_[e.local];
    stack_.push_back(e);
    return stack_.size() <= max_depth_;
  }
  void Pop() {
    const Entry& e = stack_.back();
    if (e.kind != kPhys) virt_.pop_back();
    if (e.kind == kLocal) --refs_[e.local];
    stack_.pop_back();
  }
  // The slot holding the value of stack entry `pos`; a constant is written to the entry's own
  // slot first.
  uint32_t Operand(size_t pos) {
    const Entry& e = stack_[pos];
    if (e.kind == kLocal) return e.local;
    if (e.kind == kConstant) Emit(kConst, Slot(pos), 0, 0, e.val);
    return Slot(pos);
  }
  // Every entry in its own slot: before control leaves or joins, and before a local that an
  // entry reads is written.
  void MaterializeAll() {
    for (size_t pos : virt_) {
      Entry& e = stack_[pos];
      if (e.kind == kLocal) {
        Emit(kMov, Slot(pos), e.local);
        --refs_[e.local];
      } else {
        Emit(kConst, Slot(pos), 0, 0, e.val);
      }
      e.kind = kPhys;
    }
    virt_.clear();
  }
  void BeforeWrite(uint32_t local) {
    if (refs_[local] > 0) MaterializeAll();
  }
  // Control reaches execution-form position `to` with `height` entries.
  bool Arrive(int64_t to, int64_t height) {
    if (to < 0 || to >= static_cast<int64_t>(code_.size()) || height < 0 ||
        static_cast<uint64_t>(height) > max_depth_) {
      return false;
    }
    int64_t& h = height_at_[static_cast<size_t>(to)];
    if (h < 0) h = height;
    return h == height;
  }
  Dest TakeDest(int64_t next, bool* skip) {
    if (next < static_cast<int64_t>(code_.size()) && !target_[static_cast<size_t>(next)]) {
      const uint8_t op = code_[static_cast<size_t>(next)];
      if (op == ops::SetLocal || op == ops::TeeLocal) {
        const uint32_t x = Rd32(next + 1);
        if (x < nlocals_) {
          BeforeWrite(x);
          *skip = true;
          return {x, op == ops::SetLocal ? 1 : 2};
        }
      }
    }
    return {Slot(Height()), 0};
  }
  bool Produce(const Dest& d) {
    if (d.fused == 1) return true;
    if (d.fused == 2) return Push({kLocal, d.slot, 0});
    return Push({});
  }
  // The signature the analysis recorded for `index` (the lists are in index order).
  static const wasm::FunctionSig* Find(
      const std::vector<std::pair<uint32_t, wasm::FunctionSig>>& sigs, uint32_t index) {
    auto it = std::lower_bound(sigs.begin(), sigs.end(), index,
                               [](const auto& e, uint32_t i) { return e.first < i; });
    return it != sigs.end() && it->first == index ? &it->second : nullptr;
  }
  // The taken side of a branch that leaves `height` entries, drops `n` below the top and keeps
  // the top when `preserve`: the height there, and the move of the top when it changes slot.
  bool BranchShape(int64_t height, int64_t n, bool preserve, int64_t* taken, bool* move,
                   uint32_t* src, uint32_t* dst) const {
    if (n < 0 || n > height || (preserve && n < 1)) return false;
    *taken = preserve ? height - n + 1 : height - n;
    *move = preserve && n != 1;
    *src = Slot(static_cast<size_t>(height - 1));
    *dst = Slot(static_cast<size_t>(height - n));
    return true;
  }
  bool Translate(uint8_t op, int64_t p, int64_t next, bool* skip);
  void Pair();
  // The instruction emitted last runs on every way to the one being translated: no jump lands
  // after it.
  bool LastOnEveryPath() const { return !out.empty() && out.size() - 1 >= joined_at_; }
  // The memory instruction at `p` takes its address from stack slot `addr`, written by the
  // instruction just emitted as a constant left shift of slot `index`: that shift can become
  // part of the memory instruction.
  bool Scalable(int64_t p, uint32_t addr, uint32_t* shift, uint32_t* index) const {
    if (!LastOnEveryPath() || addr < base_) return false;
    const RegIns& last = out.back();
    if (last.op != uint32_t{kImm} + ops::I32Shl || last.a != addr || last.k >= 32) return false;
    *shift = static_cast<uint32_t>(last.k);
    *index = last.b;
    return true;
  }

  const CompiledFunction& f_;
  const std::vector<uint8_t>& code_;
  uint64_t nlocals_ = 0, base_ = 0, max_depth_ = 0;
  int64_t cur_ = 0;
  bool reach_ = true;
  std::vector<Entry> stack_;
  std::vector<size_t> virt_;  // positions of the entries not in their own slot, ascending
  std::vector<uint32_t> refs_;
  std::vector<bool> target_;
  std::vector<int64_t> height_at_;
  std::vector<int64_t> at_;
  std::vector<std::pair<size_t, int64_t>> fixes_;
  std::vector<std::pair<std::pair<size_t, size_t>, int64_t>> table_fixes_;
  size_t joined_at_ = 0;                             // the size of `out` where a jump last landed
  std::vector<int64_t> block_at_;                    // per position: the block starting there
  std::vector<std::pair<size_t, int64_t>> resumes_;  // kNative instructions and their run's end
};

bool Builder::Build() {
  const int64_t len = static_cast<int64_t>(code_.size());
  nlocals_ = f_.total_local_vars;
  base_ = nlocals_;
  if (f_.max_depth < 0) return false;
  max_depth_ = static_cast<uint64_t>(f_.max_depth);
  if (len == 0 || nlocals_ + max_depth_ + 1 > (uint64_t{1} << 31)) return false;
  std::vector<int64_t> starts;
  std::vector<bool> is_start(code_.size(), false);
  for (int64_t p = 0; p < len;) {
    const uint8_t op = code_[static_cast<size_t>(p)];
    const int64_t size = ExecInstrSize(op);
    if (p + size > len) return false;
    starts.push_back(p);
    is_start[static_cast<size_t>(p)] = true;
    p += size;
  }
  target_.assign(code_.size(), false);
  auto mark = [&](int64_t t) {
    if (t < 0 || t >= len || !is_start[static_cast<size_t>(t)]) return false;
    target_[static_cast<size_t>(t)] = true;
    return true;
  };
  for (int64_t p : starts) {
    const uint8_t op = code_[static_cast<size_t>(p)];
    if ((op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) && !mark(Rd64(p + 1))) {
      return false;
    }
    if (op == kOpGasRun && !mark(Rd64(p + 9))) return false;
  }
  for (const cc::BranchTable& t : f_.exec_tables) {
    for (size_t i = 0; i <= t.targets.size(); ++i) {
      const cc::Target& tg = i < t.targets.size() ? t.targets[i] : t.default_target;
      if (!tg.return_ && !mark(tg.addr)) return false;
    }
  }
  block_at_.assign(code_.size(), -1);
  if (!f_.native.empty()) {
    if (f_.exec_code.size() != code_.size()) return false;
    int64_t patched = 0;  // the end of the last block's run
    for (int64_t p : starts) {
      if (p < patched || f_.exec_code[static_cast<size_t>(p)] == code_[static_cast<size_t>(p)]) {
        continue;
      }
      if (f_.exec_code[static_cast<size_t>(p)] != ops::LorvicNativeExec || p + 5 > len) {
        return false;
      }
      uint32_t index;
      std::memcpy(&index, f_.exec_code.data() + p + 1, 4);
      if (index >= f_.native.size()) return false;
      // Every entry in its slot where the block starts and where it ends.
      if (!mark(p) || !mark(f_.native[index].resume_pc)) return false;
      block_at_[static_cast<size_t>(p)] = index;
      patched = f_.native[index].resume_pc;
    }
  }
  height_at_.assign(code_.size(), -1);
  at_.assign(code_.size(), -1);
  refs_.assign(nlocals_, 0);
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t p = starts[i];
    const int64_t next = i + 1 < starts.size() ? starts[i + 1] : len;
    if (target_[static_cast<size_t>(p)]) {
      if (reach_) {
        MaterializeAll();
        if (!Arrive(p, static_cast<int64_t>(Height()))) return false;
      } else {
        // Jumped to only from code that never runs (a later jump here finds no instruction
        // and the whole form is refused).
        const int64_t h = height_at_[static_cast<size_t>(p)];
        if (h < 0) continue;
        // Whoever jumps here left every entry in its slot.
        for (size_t pos : virt_) {
          if (stack_[pos].kind == kLocal) --refs_[stack_[pos].local];
          stack_[pos].kind = kPhys;
        }
        virt_.clear();
        stack_.resize(static_cast<size_t>(h));
        reach_ = true;
      }
    } else if (!reach_) {
      continue;  // never runs
    }
    if (target_[static_cast<size_t>(p)]) joined_at_ = out.size();
    at_[static_cast<size_t>(p)] = static_cast<int64_t>(out.size());
    cur_ = p;
    if (const int64_t block = block_at_[static_cast<size_t>(p)]; block >= 0) {
      // The block, or when the stack cannot give it what it needs, the run as it was.
      const int64_t end = f_.native[static_cast<size_t>(block)].resume_pc;
      const size_t ins = Emit(kNative, 0, Slot(Height()), static_cast<uint32_t>(block));
      Fix(ins, end);
      resumes_.emplace_back(ins, end);
    }
    bool skip = false;
    if (!Translate(code_[static_cast<size_t>(p)], p, next, &skip)) return false;
    if (skip) ++i;
  }
  if (reach_) return false;  // the code ends with a return
  auto resolve = [&](int64_t to, uint32_t* into) {
    const int64_t at = at_[static_cast<size_t>(to)];
    if (at < 0) return false;
    *into = static_cast<uint32_t>(at);
    return true;
  };
  for (const auto& [ins, to] : fixes_) {
    if (!resolve(to, &out[ins].a)) return false;
  }
  for (const auto& [where, to] : table_fixes_) {
    if (!resolve(to, &tables[where.first][where.second].to)) return false;
  }
  for (const auto& [ins, end] : resumes_) {
    const int64_t h = height_at_[static_cast<size_t>(end)];
    if (h < 0) return false;
    out[ins].k = Slot(static_cast<size_t>(h));
  }
  // A move or a constant increment followed by a jump, as at the end of a loop: one
  // instruction (the jump stays for whoever else goes to it).
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i + 1].op != kJmp) continue;
    if (out[i].op == kMov) {
      out[i].op = kMovJmp;
      out[i].c = out[i + 1].a;
    } else if (out[i].op == uint32_t{kImm} + ops::I32Add) {
      out[i].op = kAddJmp;
      out[i].c = out[i + 1].a;
    }
  }
  // A move and a jump to a return of what it moved: the return of the source.
  for (RegIns& in : out) {
    if (in.op != kMovJmp) continue;
    const RegIns& to = out[in.c];
    if (to.op == kReturn && to.b != 0 && to.a == in.a) in = {kReturn, in.b, 1, 0, 0};
  }
  // Charged runs that end in a conditional branch, joined with the charged run after them
  // where nothing before the branch can trap: one charge, made where the first starts. From
  // the last run back, so a run joined with the one after it carries both charges when the
  // run before it joins it in turn. Where the joined charge does not fit, the first run's
  // checked copy runs and goes on to the second's own charge, as before.
  for (size_t i = out.size(); i-- > 0;) {
    if (out[i].op != kGasRun) continue;
    size_t j = i + 1;
    while (j < out.size() && Calm(out[j].op)) ++j;
    if (j + 1 >= out.size() || !Joinable(out[j].op) || out[j + 1].op != kGasRun) continue;
    int64_t sum = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(out[i].k), static_cast<int64_t>(out[j + 1].k),
                               &sum)) {
      continue;
    }
    out[i].k = static_cast<uint64_t>(sum);
    out[j].op += kJoined;
  }
  // An increment that jumps back to a loop head whose charged run starts with a joined i32
  // test: the test runs in the increment's instruction.
  for (RegIns& in : out) {
    if (in.op != kAddJmp || in.c + 1 >= out.size() || out[in.c].op != kGasRun) continue;
    const uint32_t test = out[in.c + 1].op;
    const uint32_t cmp = test & 0xff, kind = test & ~uint32_t{kImm + 0xff};
    if (cmp < 0x45 || cmp > 0x4f || (kind != kJoined + kBrNz && kind != kJoined + kBrZ)) continue;
    // The head's charge rides in the upper half of the increment's constant, which an i32
    // addition does not read, so the charge does not wait on the jump.
    const uint64_t charge = out[in.c].k;
    if (in.k > UINT32_MAX || charge > INT32_MAX) continue;
    in.op = AddTestCode(cmp, (test & kImm) != 0, kind == kJoined + kBrZ);
    in.k |= charge << 32;
  }
  if (out.size() >= (uint64_t{1} << 31) / sizeof(RegIns)) return false;
  if (kPairs) Pair();
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i + 1].op != kCall) continue;
    if (const uint32_t code = ThenCallCode(out[i].op); code != 0) out[i].op = code;
  }
  // The return stays in place for whoever jumps to it; an instruction left in place behind a
  // pair or triple is never run, so it may change too.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const RegIns& ret = out[i + 1];
    if (ret.op != kReturn || ret.b == 0 || ret.a != out[i].a) continue;
    if (const uint32_t code = AddReturnCode(out[i].op); code != 0) out[i].op = code;
  }
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    const uint32_t op = out[i].op;
    const uint32_t cmp = op & 0xff, kind = op & ~uint32_t{0xff};
    if ((kind != kJoined + kBrNz + kImm && kind != kJoined + kBrZ + kImm) || cmp < 0x46 ||
        cmp > 0x4f || out[i + 1].op != kGasRun || out[i + 2].op != kReturn) {
      continue;
    }
    out[i].op = TestReturnCode(cmp, kind == kJoined + kBrZ + kImm);
  }
  // Jump targets as distances in bytes, so the loop moves from where it is.
  auto relative = [](uint32_t to, size_t from) {
    return static_cast<uint32_t>((static_cast<int32_t>(to) - static_cast<int32_t>(from)) *
                                 static_cast<int32_t>(sizeof(RegIns)));
  };
  for (size_t i = 0; i < out.size(); ++i) {
    RegIns& in = out[i];
    if (JumpsByA(in.op)) in.a = relative(in.a, i);
    if (JumpsByC(in.op)) in.c = relative(in.c, i);
    if (in.op == kBrTable) {
      for (RegTarget& t : tables[in.a]) {
        if (!t.ret) t.to = relative(t.to, i);
      }
    }
  }
  return true;
}

// Two numeric instructions, the second taking the first's result from a stack slot, where no
// jump lands on the second: one pair instruction. The slot is not written: the second pops the
// entry, so nothing reads the slot before an instruction writes it again. Neither can trap and
// both are in one charged run, so gas and refunds stay as they were.
void Builder::Pair() {
  std::vector<bool> landed(out.size() + 1, false);
  for (size_t i = 0; i < out.size(); ++i) {
    const RegIns& in = out[i];
    if (JumpsByA(in.op)) landed[in.a] = true;
    if (JumpsByC(in.op)) landed[in.c] = true;
    if (in.op == kBrTable) {
      for (const RegTarget& t : tables[in.a]) {
        if (!t.ret) landed[t.to] = true;
      }
    }
  }
  size_t alone = SIZE_MAX;  // the last instruction left standing alone
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const bool after_alone = i > 0 && alone == i - 1;
    alone = i;
    const RegIns& first = out[i];
    const RegIns& second = out[i + 1];
    const int fi = PairFirst(first.op);
    const bool fimm = (first.op & kImm) != 0;
    if (fi < 0 || landed[i + 1] || first.a < base_ || (fimm && first.k > UINT32_MAX)) continue;
    const uint32_t kind = second.op & ~uint32_t{0xff};
    const uint8_t op = static_cast<uint8_t>(second.op);
    if (kind != 0 && kind != kImm) continue;
    const bool simm = kind == kImm;
    const uint32_t t = first.a;
    PairShape shape;
    uint64_t other;
    if (second.b == t && (simm || second.c != t)) {
      shape = simm ? kFirstImm : kFirst;
      other = simm ? second.k : second.c;
    } else if (!simm && second.c == t && second.b != t) {
      shape = Commutes(op) ? kFirst : kSecond;
      other = second.b;
    } else {
      continue;
    }
    const int si = PairSecondIndex(op, shape);
    if (si < 0) continue;
    alone = SIZE_MAX;
    out[i] = {PairCode(static_cast<uint32_t>(fi), fimm, static_cast<uint32_t>(si)), second.a,
              first.b, fimm ? static_cast<uint32_t>(first.k) : first.c, other};
    // A third taking the pair's result from the stack, where no jump lands on it: the same
    // reasoning, its other operand moved to `b` (it never runs).
    const int ts = TripleSecond(op, shape);
    if (ts >= 0 && i + 2 < out.size() && !landed[i + 2] && second.a >= base_) {
      RegIns& third = out[i + 2];
      const int ti = TripleThird(third.op);
      const uint32_t r = second.a;
      if (ti >= 0 && (third.b == r) != (third.c == r)) {
        out[i].op = TripleCode(static_cast<uint32_t>(fi), fimm, static_cast<uint32_t>(ts),
                               static_cast<uint32_t>(ti));
        out[i].a = third.a;
        third.b = third.b == r ? third.c : third.b;
        // A numeric instruction alone before the triple whose result the second takes from the
        // stack as its other operand, where no jump lands on the triple: the same reasoning,
        // the triple's operands read where they are (none of them is that slot).
        if (after_alone && !landed[i] && QuadEnds(fi)) {
          RegIns& prev = out[i - 1];
          const uint32_t t = prev.a;
          const int qi = QuadFirst(prev.op);
          if (qi >= 0 && t >= base_ && out[i].k == t && out[i].b != t &&
              (fimm || out[i].c != t) && third.b != t) {
            prev.op = QuadCode(static_cast<uint32_t>(qi), out[i].op);
          }
        }
        ++i;
      }
    }
    ++i;
  }
}

bool Builder::Translate(uint8_t op, int64_t p, int64_t next, bool* skip) {
  const size_t h = Height();
  auto top = [&]() { return h - 1; };
  if (op >= 0x45 && op <= 0xbf) {
    uint32_t b = 0, c = 0;
    uint64_t k = 0;
    bool imm = false;
    if (IsUnary(op)) {
      if (h < 1) return false;
      if (op == ops::I64ExtendUI32 && stack_[top()].kind == kPhys && LastOnEveryPath() &&
          out.back().a == Slot(top()) && ZeroExtends(out.back().op)) {
        // The value in the slot is its own extension: nothing to do unless a set_local takes
        // it, and then the instruction before writes the local itself.
        Pop();
        const size_t before = out.size();
        Dest d = TakeDest(next, skip);
        if (d.fused != 0 && out.size() == before) {
          out.back().a = d.slot;
        } else if (d.fused != 0) {
          Emit(kMov, d.slot, Slot(Height()));
        }
        return Produce(d);
      }
      b = Operand(top());
      Pop();
    } else {
      if (h < 2) return false;
      const Entry& rhs = stack_[top()];
      imm = rhs.kind == kConstant && (rhs.val & ~ImmMask(op)) == 0;
      if (imm) {
        k = rhs.val;
      } else {
        c = Operand(top());
      }
      b = Operand(h - 2);
      Pop();
      Pop();
    }
    const int64_t len = static_cast<int64_t>(code_.size());
    if (IsCompare(op) && next < len && !target_[static_cast<size_t>(next)]) {
      const uint8_t br = code_[static_cast<size_t>(next)];
      if (br == cc::OpJmpZ || (br == cc::OpJmpNz && code_[static_cast<size_t>(next + 9)] == 0)) {
        const int64_t n = br == cc::OpJmpZ ? 0 : Rd64(next + 10);
        const int64_t height = static_cast<int64_t>(Height());
        if (n < 0 || n > height) return false;
        MaterializeAll();
        if (!Arrive(Rd64(next + 1), height - n)) return false;
        const uint32_t code = (br == cc::OpJmpZ ? kBrZ : kBrNz) + (imm ? uint32_t{kImm} : 0u) + op;
        Fix(Emit(code, 0, b, c, k), Rd64(next + 1));
        *skip = true;
        return true;
      }
    }
    Dest d = TakeDest(next, skip);
    Emit((imm ? uint32_t{kImm} : 0u) + op, d.slot, b, c, k);
    return Produce(d);
  }
  if (op >= ops::I32Load && op <= ops::I64Load32u) {
    if (h < 1) return false;
    const bool phys = stack_[top()].kind == kPhys;
    const uint32_t addr = Operand(top());
    Pop();
    Dest d = TakeDest(next, skip);
    uint32_t shift = 0, index = 0;
    if (phys && Scalable(p, addr, &shift, &index)) {
      out.back() = {kScaled + op, d.slot, index, shift, Rd32(p + 1)};
      origin.back() = p + 1;
    } else {
      Emit(op, d.slot, addr, 0, Rd32(p + 1));
    }
    return Produce(d);
  }
  if (op >= ops::I32Store && op <= ops::I64Store32) {
    if (h < 2) return false;
    const bool phys = stack_[h - 2].kind == kPhys;
    const uint32_t value = Operand(top());
    const uint32_t addr = Operand(h - 2);
    Pop();
    Pop();
    uint32_t shift = 0, index = 0;
    if (phys && value != addr && Scalable(p, addr, &shift, &index)) {
      out.back() = {kScaled + op, index, value, shift, Rd32(p + 1)};
      origin.back() = p + 1;
    } else {
      Emit(op, addr, value, 0, Rd32(p + 1));
    }
    return true;
  }
  switch (op) {
    case ops::Nop:
      return true;
    case ops::I32Const:
    case ops::F32Const:
      return Push({kConstant, 0, Rd32(p + 1)});
    case ops::I64Const:
    case ops::F64Const:
      return Push({kConstant, 0, static_cast<uint64_t>(Rd64(p + 1))});
    case ops::GetLocal: {
      const uint32_t x = Rd32(p + 1);
      if (x >= nlocals_) return false;
      return Push({kLocal, x, 0});
    }
    case ops::SetLocal:
    case ops::TeeLocal: {
      const uint32_t x = Rd32(p + 1);
      if (x >= nlocals_ || h < 1) return false;
      const Entry& e = stack_[top()];
      if (!(e.kind == kLocal && e.local == x)) {
        BeforeWrite(x);
        const Entry& now = stack_[top()];
        if (now.kind == kConstant) {
          Emit(kConst, x, 0, 0, now.val);
        } else {
          Emit(kMov, x, now.kind == kLocal ? now.local : Slot(top()));
        }
      }
      if (op == ops::SetLocal) Pop();
      return true;
    }
    case ops::GetGlobal: {
      Dest d = TakeDest(next, skip);
      Emit(kGetGlobal, d.slot, Rd32(p + 1));
      return Produce(d);
    }
    case ops::SetGlobal: {
      if (h < 1) return false;
      const uint32_t v = Operand(top());
      Pop();
      Emit(kSetGlobal, Rd32(p + 1), v);
      return true;
    }
    case ops::Drop:
      if (h < 1) return false;
      Pop();
      return true;
    case ops::Select: {
      if (h < 3) return false;
      const uint32_t cond = Operand(top());
      const uint32_t second = Operand(h - 2);
      const uint32_t first = Operand(h - 3);
      Pop();
      Pop();
      Pop();
      Dest d = TakeDest(next, skip);
      Emit(kSelect, d.slot, first, second, cond);
      return Produce(d);
    }
    case ops::CheckGas:
      Emit(kGas, 0, 0, 0, static_cast<uint64_t>(Rd64(p + 1)));
      return true;
    case kOpGasRun: {
      MaterializeAll();
      if (!Arrive(Rd64(p + 9), static_cast<int64_t>(h))) return false;
      Fix(Emit(kGasRun, 0, 0, 0, static_cast<uint64_t>(Rd64(p + 1))), Rd64(p + 9));
      return true;
    }
    case cc::OpJmp:
      MaterializeAll();
      if (!Arrive(Rd64(p + 1), static_cast<int64_t>(h))) return false;
      Fix(Emit(kJmp), Rd64(p + 1));
      reach_ = false;
      return true;
    case cc::OpJmpZ:
    case cc::OpJmpNz: {
      if (h < 1) return false;
      const uint32_t cond = Operand(top());
      Pop();
      MaterializeAll();
      const int64_t height = static_cast<int64_t>(Height());
      int64_t taken = height;
      bool move = false;
      uint32_t src = 0, dst = 0;
      if (op == cc::OpJmpNz &&
          !BranchShape(height, Rd64(p + 10), code_[static_cast<size_t>(p + 9)] != 0, &taken, &move,
                       &src, &dst)) {
        return false;
      }
      if (!Arrive(Rd64(p + 1), taken)) return false;
      if (move) {
        Fix(Emit(kJmpNzMove, 0, cond, src, dst), Rd64(p + 1));
      } else {
        Fix(Emit(op == cc::OpJmpZ ? kJmpZ : kJmpNz, 0, cond), Rd64(p + 1));
      }
      return true;
    }
    case cc::OpDiscard: {
      const int64_t n = Rd64(p + 1);
      if (n < 0 || static_cast<uint64_t>(n) > h) return false;
      for (int64_t j = 0; j < n; ++j) Pop();
      return true;
    }
    case cc::OpDiscardPreserveTop: {
      const int64_t n = Rd64(p + 1);
      if (n < 1 || static_cast<uint64_t>(n) > h) return false;
      Entry e = stack_[top()];
      if (e.kind == kPhys && n != 1) {
        Emit(kMov, Slot(h - static_cast<size_t>(n)), Slot(top()));
      }
      for (int64_t j = 0; j < n; ++j) Pop();
      return Push(e);
    }
    case ops::BrTable: {
      const int64_t index = Rd64(p + 1);
      if (h < 1 || index < 0 || static_cast<uint64_t>(index) >= f_.exec_tables.size()) {
        return false;
      }
      const uint32_t label = Operand(top());
      Pop();
      MaterializeAll();
      const int64_t height = static_cast<int64_t>(Height());
      const cc::BranchTable& t = f_.exec_tables[static_cast<size_t>(index)];
      std::vector<RegTarget> row;
      for (size_t j = 0; j <= t.targets.size(); ++j) {
        const cc::Target& tg = j < t.targets.size() ? t.targets[j] : t.default_target;
        RegTarget r;
        if (tg.return_) {
          if (f_.returns && height < 1) return false;
          r.ret = true;
          r.src = f_.returns ? Slot(static_cast<size_t>(height - 1)) : 0;
        } else {
          int64_t taken = 0;
          if (!BranchShape(height, tg.discard, tg.preserve_top, &taken, &r.move, &r.src, &r.dst) ||
              !Arrive(tg.addr, taken)) {
            return false;
          }
          table_fixes_.push_back({{tables.size(), row.size()}, tg.addr});
        }
        row.push_back(r);
      }
      Emit(kBrTable, static_cast<uint32_t>(tables.size()), label);
      tables.push_back(std::move(row));
      reach_ = false;
      return true;
    }
    case ops::Return:
      if (f_.returns) {
        if (h < 1) return false;
        Emit(kReturn, Operand(top()), 1);
      } else {
        Emit(kReturn);
      }
      reach_ = false;
      return true;
    case ops::Call: {
      const uint32_t index = Rd32(p + 1);
      const wasm::FunctionSig* sig = Find(f_.callees, index);
      if (sig == nullptr || sig->return_types.size() > 1 || sig->param_types.size() > h) {
        return false;
      }
      const size_t nargs = sig->param_types.size();
      MaterializeAll();
      Emit(kCall, index, Slot(h - nargs), static_cast<uint32_t>(nargs));
      for (size_t j = 0; j < nargs; ++j) Pop();
      return sig->return_types.empty() || Push({});
    }
    case ops::CallIndirect:
    case ops::CurrentMemory:
    case ops::GrowMemory:
    case ops::Unreachable: {
      // Through the handler table, which reads the immediates from the execution form.
      size_t pops = 0, pushes = 0;
      if (op == ops::CallIndirect) {
        const wasm::FunctionSig* sig = Find(f_.indirect_types, Rd32(p + 1));
        if (sig == nullptr || sig->return_types.size() > 1) return false;
        pops = sig->param_types.size() + 1;
        pushes = sig->return_types.size();
      } else if (op == ops::CurrentMemory) {
        pushes = 1;
      } else if (op == ops::GrowMemory) {
        pops = pushes = 1;
      }
      if (pops > h) return false;
      MaterializeAll();
      Emit(kGeneric, 0, Slot(h), op, static_cast<uint64_t>(p + 1));
      for (size_t j = 0; j < pops; ++j) Pop();
      for (size_t j = 0; j < pushes; ++j) {
        if (!Push({})) return false;
      }
      if (op == ops::Unreachable) reach_ = false;
      return true;
    }
    default:
      return false;  // native blocks and anything else: the execution form serves
  }
}

}  // namespace

void SetRegisterFormForTesting(bool on) { g_enabled.store(on); }

void BuildRegForm(CompiledFunction* f) {
  f->reg_code.clear();
  f->reg_origin.clear();
  f->reg_tables.clear();
  f->reg_frame_slots = 0;
  f->reg_call_args = -1;
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  Builder b(*f);
  if (!b.Build()) return;
  if (!g_handlers_made.load(std::memory_order_acquire)) {
    VM vm;
    vm.RegLoop(true);
  }
  // Each instruction dispatches straight to its handler.
  for (RegIns& in : b.out) in.handler = g_handlers[in.op < kNumOps ? in.op : 0];
  f->reg_code = std::move(b.out);
  f->reg_origin = std::move(b.origin);
  f->reg_tables = std::move(b.tables);
  f->reg_frame_slots = f->total_local_vars + static_cast<uint64_t>(f->max_depth) + 1;
  f->reg_call_args = static_cast<int64_t>(f->args);
}

namespace {

// Fields a and b, or b and c, of an instruction in one load: the first in the low half.
static_assert(offsetof(RegIns, b) == offsetof(RegIns, a) + 4 &&
              offsetof(RegIns, c) == offsetof(RegIns, b) + 4);
[[gnu::always_inline]] inline uint64_t TwoFields(const RegIns* in, size_t at) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(in) + at, 8);
  asm("" : "+r"(v));  // one load, not two narrower ones
  return v;
}
constexpr size_t kFieldsAB = offsetof(RegIns, a), kFieldsBC = offsetof(RegIns, b);

// The operands of a register-form numeric instruction as the stack the numeric rules pop and
// push: the first pop gives the second operand (slot `c`, or the constant `k` with `Imm`), the
// next the first (slot `b`); the one push is the result.
template <bool Unary, bool Imm, uint64_t Mask = ~uint64_t{0}>
struct RegOperands {
  const uint64_t* fp;
  const RegIns* in;
  uint64_t out = 0;
  int pops = 0;
  [[gnu::always_inline]] uint64_t Pop() {
    if constexpr (Unary) {
      return fp[in->b];
    } else {
      if (pops++ == 0) return Imm ? in->k & Mask : fp[in->c];
      return fp[in->b];
    }
  }
  [[gnu::always_inline]] void Push(uint64_t v) { out = v; }
  [[gnu::always_inline]] uint64_t PopUint64() { return Pop(); }
  [[gnu::always_inline]] int64_t PopInt64() { return static_cast<int64_t>(Pop()); }
  [[gnu::always_inline]] uint32_t PopUint32() { return static_cast<uint32_t>(Pop()); }
  [[gnu::always_inline]] int32_t PopInt32() { return static_cast<int32_t>(Pop()); }
  [[gnu::always_inline]] void PushUint32(uint32_t v) { Push(v); }
  [[gnu::always_inline]] void PushInt32(int32_t v) {
    Push(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  [[gnu::always_inline]] void PushBool(bool b) { Push(b ? 1 : 0); }
};

// The instruction `by` bytes (a signed distance) away from `ip`.
[[gnu::always_inline]] inline const RegIns* Moved(const RegIns* ip, uint32_t by) {
  return reinterpret_cast<const RegIns*>(reinterpret_cast<const char*>(ip) +
                                         static_cast<int32_t>(by));
}

// Where a jump goes, `to`, given as `guess` when the two are equal: the same value, but what
// depends on it waits only on the guess and a predicted branch, not on the loads that gave `to`.
// A loop's back edge goes to the same place each time, so its next iteration's loads need not
// wait on the load of its distance. On a miss the guess becomes `to`.
[[gnu::always_inline]] inline const RegIns* Guessed(const RegIns* to, const RegIns*& guess) {
#if defined(__x86_64__)
  bool same;
  asm("cmp %1, %2" : "=@ccz"(same) : "r"(to), "r"(guess));
  if (__builtin_expect(!same, 0)) {
    asm volatile("");  // a branch, not a conditional move that would wait on `to`
    guess = to;
  }
  return guess;
#else
  return guess = to;
#endif
}

// Two operands given as values, for the instructions of a pair: the first pop gives `second`.
struct ValueOperands {
  uint64_t second, first;
  uint64_t out = 0;
  int pops = 0;
  [[gnu::always_inline]] uint64_t Pop() { return pops++ == 0 ? second : first; }
  [[gnu::always_inline]] void Push(uint64_t v) { out = v; }
  [[gnu::always_inline]] uint64_t PopUint64() { return Pop(); }
  [[gnu::always_inline]] int64_t PopInt64() { return static_cast<int64_t>(Pop()); }
  [[gnu::always_inline]] uint32_t PopUint32() { return static_cast<uint32_t>(Pop()); }
  [[gnu::always_inline]] int32_t PopInt32() { return static_cast<int32_t>(Pop()); }
  [[gnu::always_inline]] void PushUint32(uint32_t v) { Push(v); }
  [[gnu::always_inline]] void PushInt32(int32_t v) {
    Push(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  [[gnu::always_inline]] void PushBool(bool b) { Push(b ? 1 : 0); }
};

// The triple at `t` with `*other` as its second's other operand: the first on slots b and c of
// `t` (c the constant with Imm), the second on its result, the third on that and slot b of the
// instruction two on; the result to slot a of `t`.
template <uint8_t First, bool Imm, uint8_t Second, uint8_t Third>
[[gnu::always_inline]] inline void TripleOn(uint64_t* fp, const RegIns* t, const uint64_t* other) {
  ValueOperands s1{Imm ? t->c & ImmMask(First) : fp[t->c], fp[t->b]};
  NumericOn<First>(s1);
  ValueOperands s2{*other, s1.out};
  NumericOn<Second>(s2);
  ValueOperands s3{fp[t[2].b], s2.out};
  NumericOn<Third>(s3);
  fp[t->a] = s3.out;
}

}  // namespace

// The register-form loop. Dispatch is threaded as in the execution-form loop; every operand
// is a slot of the frame (`fp`: locals, then the operand stack at fixed positions) or a
// constant of the instruction, so no handler moves a stack pointer. The form was built from
// checked code with the stack height known at every instruction, so slots are read without
// bounds checks.
uint64_t VM::RegLoop(bool table_only) {
  if (!g_handlers_made.load(std::memory_order_acquire)) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (!g_handlers_made.load(std::memory_order_relaxed)) {
      void** const table = g_handlers;
      for (size_t i = 0; i < kNumOps; ++i) table[i] = &&L_bad;
      table[kMov] = &&L_mov;
      table[kConst] = &&L_const;
      table[kJmp] = &&L_jmp;
      table[kJmpZ] = &&L_jmpz;
      table[kJmpNz] = &&L_jmpnz;
      table[kJoined + kJmpZ] = &&L_joined_jmpz;
      table[kJoined + kJmpNz] = &&L_joined_jmpnz;
      table[kJmpNzMove] = &&L_jmpnz_move;
      table[kBrTable] = &&L_brtable;
      table[kReturn] = &&L_return;
      table[kCall] = &&L_call;
      table[kGeneric] = &&L_generic;
      table[kGasRun] = &&L_gasrun;
      table[kGas] = &&L_gas;
      table[kGetGlobal] = &&L_get_global;
      table[kSetGlobal] = &&L_set_global;
      table[kSelect] = &&L_select;
      table[kMovJmp] = &&L_mov_jmp;
      table[kAddJmp] = &&L_add_jmp;
      table[kNative] = &&L_native;
      table[kThenCall] = &&L_mov_call;
#define FILL_TEST_RETURN(h)                                      \
  table[TestReturnCode(0x##h, false)] = &&L_test_return_nz_##h; \
  table[TestReturnCode(0x##h, true)] = &&L_test_return_z_##h;
      LV_RETURN_TESTS(FILL_TEST_RETURN)
#undef FILL_TEST_RETURN
#define FILL_ADD_RETURN(i, h) table[kAddReturn + (i)] = &&L_add_return_##h;
      LV_RETURN_OPS(FILL_ADD_RETURN)
#undef FILL_ADD_RETURN
      table[kThenCall + 1] = &&L_const_call;
      table[kThenCall + 2] = &&L_add_call;
      table[kThenCall + 3] = &&L_sub_call;
      table[0x28] = &&L_load_28;
      table[kScaled + 0x28] = &&L_sload_28;
      table[0x29] = &&L_load_29;
      table[kScaled + 0x29] = &&L_sload_29;
      table[0x2a] = &&L_load_2a;
      table[kScaled + 0x2a] = &&L_sload_2a;
      table[0x2b] = &&L_load_2b;
      table[kScaled + 0x2b] = &&L_sload_2b;
      table[0x2c] = &&L_load_2c;
      table[kScaled + 0x2c] = &&L_sload_2c;
      table[0x2d] = &&L_load_2d;
      table[kScaled + 0x2d] = &&L_sload_2d;
      table[0x2e] = &&L_load_2e;
      table[kScaled + 0x2e] = &&L_sload_2e;
      table[0x2f] = &&L_load_2f;
      table[kScaled + 0x2f] = &&L_sload_2f;
      table[0x30] = &&L_load_30;
      table[kScaled + 0x30] = &&L_sload_30;
      table[0x31] = &&L_load_31;
      table[kScaled + 0x31] = &&L_sload_31;
      table[0x32] = &&L_load_32;
      table[kScaled + 0x32] = &&L_sload_32;
      table[0x33] = &&L_load_33;
      table[kScaled + 0x33] = &&L_sload_33;
      table[0x34] = &&L_load_34;
      table[kScaled + 0x34] = &&L_sload_34;
      table[0x35] = &&L_load_35;
      table[kScaled + 0x35] = &&L_sload_35;
      table[0x36] = &&L_store_36;
      table[kScaled + 0x36] = &&L_sstore_36;
      table[0x37] = &&L_store_37;
      table[kScaled + 0x37] = &&L_sstore_37;
      table[0x38] = &&L_store_38;
      table[kScaled + 0x38] = &&L_sstore_38;
      table[0x39] = &&L_store_39;
      table[kScaled + 0x39] = &&L_sstore_39;
      table[0x3a] = &&L_store_3a;
      table[kScaled + 0x3a] = &&L_sstore_3a;
      table[0x3b] = &&L_store_3b;
      table[kScaled + 0x3b] = &&L_sstore_3b;
      table[0x3c] = &&L_store_3c;
      table[kScaled + 0x3c] = &&L_sstore_3c;
      table[0x3d] = &&L_store_3d;
      table[kScaled + 0x3d] = &&L_sstore_3d;
      table[0x3e] = &&L_store_3e;
      table[kScaled + 0x3e] = &&L_sstore_3e;
#define FILL_NUM(h)          \
table[0x##h] = &&L_rr_##h; \
table[kImm + 0x##h] = &&L_ri_##h;
#define FILL_CMP(h)                                         \
table[kBrNz + 0x##h] = &&L_brnz_rr_##h;                   \
table[kBrNz + kImm + 0x##h] = &&L_brnz_ri_##h;            \
table[kBrZ + 0x##h] = &&L_brz_rr_##h;                     \
table[kBrZ + kImm + 0x##h] = &&L_brz_ri_##h;              \
table[kJoined + kBrNz + 0x##h] = &&L_jbrnz_rr_##h;        \
table[kJoined + kBrNz + kImm + 0x##h] = &&L_jbrnz_ri_##h; \
table[kJoined + kBrZ + 0x##h] = &&L_jbrz_rr_##h;          \
table[kJoined + kBrZ + kImm + 0x##h] = &&L_jbrz_ri_##h;
#define FILL_TEST(h)                                         \
table[AddTestCode(0x##h, false, false)] = &&L_atnz_rr_##h; \
table[AddTestCode(0x##h, true, false)] = &&L_atnz_ri_##h;  \
table[AddTestCode(0x##h, false, true)] = &&L_atz_rr_##h;   \
table[AddTestCode(0x##h, true, true)] = &&L_atz_ri_##h;
#define FILL_PAIR(fi, fh, imm, si, sh, shape) \
table[PairCode(fi, imm, si)] = &&L_pair_##fh##_##imm##_##si;
#define FILL_PAIRS(fi, fh) LV_PAIR_SECONDS(FILL_PAIR, fi, fh, 0) LV_PAIR_SECONDS(FILL_PAIR, fi, fh, 1)
#define FILL_TRIPLE(fi, fh, imm, si, sh, ti, th) \
table[TripleCode(fi, imm, si, ti)] = &&L_triple_##fh##_##imm##_##si##_##ti;
#define FILL_QUAD(fi, fh, imm, si, sh, ti, th, qi, qh) \
table[QuadCode(qi, TripleCode(fi, imm, si, ti))] = &&L_quad_##qh##_##fh##_##imm##_##si##_##ti;
#define FILL_QUAD_FIRSTS(fi, fh, imm, si, sh, ti, th) \
  LV_QUAD_FIRSTS(FILL_QUAD, fi, fh, imm, si, sh, ti, th)
#define FILL_QUAD_THIRDS(fi, fh, imm, si, sh) LV_TRIPLE_THIRDS(FILL_QUAD_FIRSTS, fi, fh, imm, si, sh)
#define FILL_QUADS(fi, fh)                            \
  LV_TRIPLE_SECONDS(FILL_QUAD_THIRDS, fi, fh, 0) \
  LV_TRIPLE_SECONDS(FILL_QUAD_THIRDS, fi, fh, 1)
#define FILL_TRIPLE_THIRDS(fi, fh, imm, si, sh) LV_TRIPLE_THIRDS(FILL_TRIPLE, fi, fh, imm, si, sh)
#define FILL_TRIPLES(fi, fh)                                 \
  LV_TRIPLE_SECONDS(FILL_TRIPLE_THIRDS, fi, fh, 0) \
  LV_TRIPLE_SECONDS(FILL_TRIPLE_THIRDS, fi, fh, 1)
      LV_NUMERIC_OPS(FILL_NUM)
      LV_COMPARE_OPS(FILL_CMP)
      LV_TEST_OPS(FILL_TEST)
#ifndef LV_REG_ONE_DISPATCH
      LV_PAIR_FIRSTS(FILL_PAIRS)
      LV_PAIR_FIRSTS(FILL_TRIPLES)
      LV_QUAD_TRIPLE_FIRSTS(FILL_QUADS)
#endif
#undef FILL_QUADS
#undef FILL_QUAD_THIRDS
#undef FILL_QUAD_FIRSTS
#undef FILL_QUAD
#undef FILL_TRIPLES
#undef FILL_TRIPLE_THIRDS
#undef FILL_TRIPLE
#undef FILL_PAIRS
#undef FILL_PAIR
#undef FILL_TEST
#undef FILL_NUM
#undef FILL_CMP
      g_handlers_made.store(true, std::memory_order_release);
    }
  }
  if (table_only) return 0;
  // The running function; a call to a function with a register form runs in this loop, its
  // caller's state kept in reg_frames_ above `frames` up to `top`. The frame at `frames` is the
  // loop's own: a return to it runs `exit`, which leaves the loop, so a return does not test
  // whether it is the last.
  const CompiledFunction* f = ctx_.func;
  const RegIns* ip = f->reg_code.data();
  uint64_t* fp = ctx_.locals;
  const size_t frame_base = reg_top_;
  // Each frame and each loop's own frame counts one call (a loop starts inside a counted call
  // or run), so twice the limit holds them all.
  if (reg_frames_.empty()) reg_frames_.resize(2 * kMaxCallDepth + 2);
  if (frame_base >= reg_frames_.size()) ThrowTrap(kErrCallStackExhausted);
  RegIns exit[2];
  exit[1].handler = &&L_exit;
  RegFrame* const frames = reg_frames_.data() + frame_base;
  // A return to it writes the result to the first slot of the frame it leaves, the first
  // frame's: the frame it returns to.
  *frames = {f, &exit[0], fp};
  RegFrame* top = frames + 1;
  // The call depth is entry_depth plus the frames of this loop, and reaches the limit at
  // `frames_end` (no further than the end of reg_frames_).
  const int entry_depth = call_depth_;
  RegFrame* const frames_end =
      std::min(frames + 1 + (kMaxCallDepth - std::min(entry_depth, kMaxCallDepth)),
               reg_frames_.data() + reg_frames_.size());
  const RegCallee* const callees = reg_callees_.data();
  const size_t ncallees = reg_callees_.size();
  uint64_t result = 0;
  // The gas counter lives in a local while the loop runs (a store to a slot could alias the
  // member); GasUsed holds it while anything outside the loop runs (`outside`), and the
  // current frame, the frame list's top and the call depth are written to the members only
  // then.
  int64_t gas = GasUsed;
  bool outside = false;
  const RegIns* back = nullptr;  // the last loop head an increment jumped to (see Guessed)
  try {
#ifdef LV_REG_ONE_DISPATCH
// A sanitizer build dispatches from one place: an indirect jump at the end of every handler
// gives its instrumentation edges in the square of the handlers, and clang takes many minutes
// over this one function.
#define DISPATCH() goto L_dispatch
#else
#define DISPATCH()                  \
  do {                              \
    const void* next_ = ip->handler; \
    asm("" : "+r"(next_));           \
    goto* next_;                     \
  } while (0)
#endif
#define NEXT() \
  ++ip;        \
  DISPATCH()
// Where control moves to the start of a charged run, the charge is made on the spot rather
// than by dispatching to it: on to the run, or to its checked copy.
#define ENTER()                                          \
  if (ip->op == kGasRun) {                               \
    if (!ChargeRun(&gas, static_cast<int64_t>(ip->k))) { \
      ip = Moved(ip, ip->a);                             \
      DISPATCH();                                        \
    }                                                    \
    ++ip;                                                \
  }                                                      \
  DISPATCH()
// Around code outside the loop: the members and the current frame, sp at stack slot SP.
#define GO_OUT(SP)                                                     \
  GasUsed = gas;                                                       \
  ctx_.locals = fp;                                                    \
  ctx_.base = fp + f->total_local_vars;                                \
  ctx_.sp = fp + (SP);                                                 \
  ctx_.func = f;                                                       \
  reg_top_ = frame_base + static_cast<size_t>(top - frames);           \
  call_depth_ = entry_depth + static_cast<int>(top - frames - 1);      \
  outside = true
// Leaving the loop: the frame list and the depth as they were on entry.
#define LEAVE()           \
  reg_top_ = frame_base;  \
  call_depth_ = entry_depth
#define COME_BACK() \
  outside = false;  \
  gas = GasUsed
// To the instruction `to` bytes away.
#define JUMP(to)        \
  ip = Moved(ip, to); \
  ENTER()
// Back in the caller, as CallCompiled leaves it: the result on its stack where the arguments
// were, the first slot of the callee's frame (without a result, that slot is above the caller's
// stack and unread). From the loop's own frame, to `exit`. Each returning handler has its own
// copy, and so its own dispatch to where it returns.
#define RETURN_WITH(V)                                                         \
  {                                                                            \
    const uint64_t value_ = (V);                                               \
    /* One read of the top, which may live in memory, for the three fields. */ \
    const RegFrame* to_ = --top;                                               \
    asm("" : "+r"(to_));                                                       \
    fp[0] = value_;                                                            \
    f = to_->f;                                                                \
    ip = to_->ip + 1;                                                          \
    fp = to_->fp;                                                              \
  }                                                                            \
  ENTER()
#define RLOAD(W, SIGNED, ADDR)                                                      \
  {                                                                                 \
    const uint32_t addr = (ADDR) + static_cast<uint32_t>(ip->k);                    \
    if (uint64_t{addr} + (W) > memory_len_) ThrowTrap(kErrOutOfBoundsMemoryAccess); \
    uint64_t v = 0;                                                                 \
    std::memcpy(&v, memory_ + addr, (W));                                           \
    if constexpr (SIGNED) {                                                         \
      constexpr int shift = 64 - 8 * (W);                                           \
      v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);         \
    }                                                                               \
    fp[ip->a] = v;                                                                  \
    NEXT();                                                                         \
  }
#define RSTORE(W, ADDR)                                                             \
  {                                                                                 \
    const uint64_t v = fp[ip->b];                                                   \
    const uint32_t addr = (ADDR) + static_cast<uint32_t>(ip->k);                    \
    if (uint64_t{addr} + (W) > memory_len_) ThrowTrap(kErrOutOfBoundsMemoryAccess); \
    std::memcpy(memory_ + addr, &v, (W));                                           \
    NEXT();                                                                         \
  }
#define PLAIN(slot) static_cast<uint32_t>(fp[ip->slot])
#define SCALED(slot) static_cast<uint32_t>(static_cast<uint32_t>(fp[ip->slot]) << ip->c)

    if (abort_) return 0;
    DISPATCH();
#ifdef LV_REG_ONE_DISPATCH
  L_dispatch:
    goto* ip->handler;
#endif

  L_mov:
    fp[ip->a] = fp[ip->b];
    NEXT();
  L_mov_jmp:
    fp[ip->a] = fp[ip->b];
    JUMP(ip->c);
  L_add_jmp : {
    RegOperands<false, true> s{fp, ip};
    NumericOn<ops::I32Add>(s);
    fp[ip->a] = s.out;
    JUMP(ip->c);
  }
  L_const:
    fp[ip->a] = ip->k;
    NEXT();
  L_jmp:
    JUMP(ip->a);
  L_jmpz:
    if (static_cast<uint32_t>(fp[ip->b]) == 0) {
      JUMP(ip->a);
    }
    ++ip;
    ENTER();
  L_jmpnz:
    if (static_cast<uint32_t>(fp[ip->b]) != 0) {
      JUMP(ip->a);
    }
    ++ip;
    ENTER();
// A joined branch: taken, the charge of the run after it given back; not taken, on past it.
#define JOINED_BRANCH(TAKEN)              \
  if (__builtin_expect(TAKEN, 0)) {       \
    gas -= static_cast<int64_t>(ip[1].k); \
    JUMP(ip->a);                          \
  }                                       \
  ip += 2;                                \
  DISPATCH()
  L_joined_jmpz:
    JOINED_BRANCH(static_cast<uint32_t>(fp[ip->b]) == 0);
  L_joined_jmpnz:
    JOINED_BRANCH(static_cast<uint32_t>(fp[ip->b]) != 0);
  L_jmpnz_move:
    if (static_cast<uint32_t>(fp[ip->b]) != 0) {
      fp[ip->k] = fp[ip->c];
      JUMP(ip->a);
    }
    ++ip;
    ENTER();
  L_brtable : {
    const std::vector<RegTarget>& row = f->reg_tables[ip->a];
    const int32_t label = static_cast<int32_t>(fp[ip->b]);
    const RegTarget& tg = label < 0 || static_cast<size_t>(label) + 1 >= row.size()
                              ? row.back()
                              : row[static_cast<size_t>(label)];
    if (tg.ret) {
      result = f->returns ? fp[tg.src] : 0;
      goto returned;
    }
    if (tg.move) fp[tg.dst] = fp[tg.src];
    JUMP(tg.to);
  }
#define ADD_RETURN_HANDLER(i, h)         \
  L_add_return_##h : {                   \
    RegOperands<false, false> s{fp, ip}; \
    NumericOn<0x##h>(s);                 \
    RETURN_WITH(s.out);                  \
  }
    LV_RETURN_OPS(ADD_RETURN_HANDLER)
#undef ADD_RETURN_HANDLER
// Taken, as a joined branch; not taken, the return two on.
#define TEST_RETURN_HANDLER(name, h, taken)  \
  name : {                                   \
    RegOperands<false, true> s{fp, ip};      \
    NumericOn<0x##h>(s);                     \
    if ((s.out != 0) == (taken)) {           \
      gas -= static_cast<int64_t>(ip[1].k);  \
      JUMP(ip->a);                           \
    }                                        \
    ip += 2;                                 \
    RETURN_WITH(ip->b != 0 ? fp[ip->a] : 0); \
  }
#define TEST_RETURN_HANDLERS(h)                      \
  TEST_RETURN_HANDLER(L_test_return_nz_##h, h, true) \
  TEST_RETURN_HANDLER(L_test_return_z_##h, h, false)
    LV_RETURN_TESTS(TEST_RETURN_HANDLERS)
#undef TEST_RETURN_HANDLERS
#undef TEST_RETURN_HANDLER
  // Returns need not look at abort_: the loop leaves at once wherever code outside it may set
  // it (on entry, after a call or handler run outside the loop).
  L_return:
    result = ip->b != 0 ? fp[ip->a] : 0;
  returned:
    RETURN_WITH(result);
  L_exit:
    GasUsed = gas;
    LEAVE();
    return fp[0];
  L_mov_call:
    fp[ip->a] = fp[ip->b];
    ++ip;
    goto L_call;
  L_const_call:
    fp[ip->a] = ip->k;
    ++ip;
    goto L_call;
  L_add_call : {
    RegOperands<false, true> s{fp, ip};
    NumericOn<ops::I32Add>(s);
    fp[ip->a] = s.out;
    ++ip;
    goto L_call;
  }
  L_sub_call : {
    RegOperands<false, true> s{fp, ip};
    NumericOn<ops::I32Sub>(s);
    fp[ip->a] = s.out;
    ++ip;
    goto L_call;
  }
  L_call : {
    const uint32_t index = ip->a;
    if (index < ncallees && callees[index].args == ip->c) {
      // CallCompiled without leaving the loop: the same depth and frame checks in the same
      // order; the callee's locals start at its arguments.
      const RegCallee& callee = callees[index];
      if (top >= frames_end) ThrowTrap(kErrCallStackExhausted);
      uint64_t* const locals = fp + ip->b;
      // The frame's locals and its deepest operand stack fit in what is left of the budget.
      if (reinterpret_cast<uintptr_t>(locals) > callee.last_locals) {
        ThrowTrap(kErrCallStackExhausted);
      }
      for (uint32_t i = callee.args; i < callee.locals; ++i) locals[i] = 0;
      *top++ = {f, ip, fp};
      f = callee.f;
      ip = callee.code;
      fp = locals;
      ENTER();
    }
    const CompiledFunction* compiled =
        index < funcs_.size() ? funcs_[index].compiled.get() : nullptr;
    GO_OUT(ip->b + ip->c);
    if (compiled != nullptr) {
      CallCompiled(*compiled, index);
    } else {
      const FuncEntry& callee = GetFuncOrTrap(index);
      CallEntry(callee, index);
    }
    COME_BACK();
    if (abort_) goto aborted;
    ++ip;
    ENTER();
  }
  L_generic : {
    Handler h = func_table_[ip->c];
    if (h == nullptr) ThrowTrap(kErrNoHandler);
    GO_OUT(ip->b);
    ctx_.pc = static_cast<int64_t>(ip->k);
    (this->*h)();
    COME_BACK();
    if (abort_) goto aborted;
    ++ip;
    ENTER();
  }
  aborted:
    // Terminated by a host function: every frame of this loop returns 0 at once.
    LEAVE();
    return 0;
  L_native : {
    GO_OUT(ip->b);
    uint64_t* sp = ctx_.sp;
    const bool ran = NativeCodeInvocation(ip->c, &sp);
    COME_BACK();
    if (ran) {
      // The block leaves the stack as the run does.
      if (sp != fp + ip->k) ThrowTrap(kErrNativeFatal);
      JUMP(ip->a);
    }
    NEXT();
  }
  L_gasrun:
    if (ChargeRun(&gas, static_cast<int64_t>(ip->k))) {
      NEXT();
    }
    JUMP(ip->a);
  L_gas:
    ChargeCheck(&gas, static_cast<int64_t>(ip->k));
    NEXT();
  L_get_global:
    if (ip->b >= globals_.size()) ThrowTrap(kErrGlobalIndex);
    fp[ip->a] = globals_[ip->b];
    NEXT();
  L_set_global:
    if (ip->a >= globals_.size()) ThrowTrap(kErrGlobalIndex);
    globals_[ip->a] = fp[ip->b];
    NEXT();
  L_select:
    fp[ip->a] = static_cast<uint32_t>(fp[ip->k]) != 0 ? fp[ip->b] : fp[ip->c];
    NEXT();
  L_load_28:
    RLOAD(4, false, PLAIN(b));
  L_sload_28:
    RLOAD(4, false, SCALED(b));
  L_load_29:
    RLOAD(8, false, PLAIN(b));
  L_sload_29:
    RLOAD(8, false, SCALED(b));
  L_load_2a:
    RLOAD(4, false, PLAIN(b));
  L_sload_2a:
    RLOAD(4, false, SCALED(b));
  L_load_2b:
    RLOAD(8, false, PLAIN(b));
  L_sload_2b:
    RLOAD(8, false, SCALED(b));
  L_load_2c:
    RLOAD(1, true, PLAIN(b));
  L_sload_2c:
    RLOAD(1, true, SCALED(b));
  L_load_2d:
    RLOAD(1, false, PLAIN(b));
  L_sload_2d:
    RLOAD(1, false, SCALED(b));
  L_load_2e:
    RLOAD(2, true, PLAIN(b));
  L_sload_2e:
    RLOAD(2, true, SCALED(b));
  L_load_2f:
    RLOAD(2, false, PLAIN(b));
  L_sload_2f:
    RLOAD(2, false, SCALED(b));
  L_load_30:
    RLOAD(1, true, PLAIN(b));
  L_sload_30:
    RLOAD(1, true, SCALED(b));
  L_load_31:
    RLOAD(1, false, PLAIN(b));
  L_sload_31:
    RLOAD(1, false, SCALED(b));
  L_load_32:
    RLOAD(2, true, PLAIN(b));
  L_sload_32:
    RLOAD(2, true, SCALED(b));
  L_load_33:
    RLOAD(2, false, PLAIN(b));
  L_sload_33:
    RLOAD(2, false, SCALED(b));
  L_load_34:
    RLOAD(4, true, PLAIN(b));
  L_sload_34:
    RLOAD(4, true, SCALED(b));
  L_load_35:
    RLOAD(4, false, PLAIN(b));
  L_sload_35:
    RLOAD(4, false, SCALED(b));
  L_store_36:
    RSTORE(4, PLAIN(a));
  L_sstore_36:
    RSTORE(4, SCALED(a));
  L_store_37:
    RSTORE(8, PLAIN(a));
  L_sstore_37:
    RSTORE(8, SCALED(a));
  L_store_38:
    RSTORE(4, PLAIN(a));
  L_sstore_38:
    RSTORE(4, SCALED(a));
  L_store_39:
    RSTORE(8, PLAIN(a));
  L_sstore_39:
    RSTORE(8, SCALED(a));
  L_store_3a:
    RSTORE(1, PLAIN(a));
  L_sstore_3a:
    RSTORE(1, SCALED(a));
  L_store_3b:
    RSTORE(2, PLAIN(a));
  L_sstore_3b:
    RSTORE(2, SCALED(a));
  L_store_3c:
    RSTORE(1, PLAIN(a));
  L_sstore_3c:
    RSTORE(1, SCALED(a));
  L_store_3d:
    RSTORE(2, PLAIN(a));
  L_sstore_3d:
    RSTORE(2, SCALED(a));
  L_store_3e:
    RSTORE(4, PLAIN(a));
  L_sstore_3e:
    RSTORE(4, SCALED(a));
#define NUM_HANDLERS(h)                           \
  L_rr_##h : {                                    \
    RegOperands<IsUnary(0x##h), false> s{fp, ip}; \
    NumericOn<0x##h>(s);                          \
    fp[ip->a] = s.out;                            \
    NEXT();                                       \
  }                                               \
  L_ri_##h : {                                    \
    RegOperands<IsUnary(0x##h), true, ImmMask(0x##h)> s{fp, ip}; \
    NumericOn<0x##h>(s);                          \
    fp[ip->a] = s.out;                            \
    NEXT();                                       \
  }
#define CMP_HANDLER(name, h, imm, taken)        \
  name : {                                      \
    RegOperands<IsUnary(0x##h), imm> s{fp, ip}; \
    NumericOn<0x##h>(s);                        \
    if ((s.out != 0) == (taken)) {              \
      JUMP(ip->a);                              \
    }                                           \
    ++ip;                                       \
    ENTER();                                    \
  }
// The comparison at ip and the joined branch on it.
#define JOINED_TEST(h, imm, taken)            \
  RegOperands<IsUnary(0x##h), imm> s{fp, ip}; \
  NumericOn<0x##h>(s);                        \
  JOINED_BRANCH((s.out != 0) == (taken))
// The increment, then the head it jumps to: its charge (or its checked copy), then its test
// as the joined branch there, reading the incremented local from the register it was summed in.
#define ADD_TEST_HANDLER(name, h, imm, taken)                                 \
  name : {                                                                    \
    const uint64_t k = ip->k;                                                 \
    const uint64_t ab = TwoFields(ip, kFieldsAB);                             \
    const uint32_t at = static_cast<uint32_t>(ab);                            \
    ValueOperands s{static_cast<uint32_t>(k), fp[ab >> 32]};                  \
    NumericOn<ops::I32Add>(s);                                                \
    fp[at] = s.out;                                                           \
    const int64_t charge = static_cast<int64_t>(k >> 32);                     \
    ip = Guessed(Moved(ip, ip->c), back);                                     \
    if (__builtin_expect(!ChargeRun(&gas, charge), 0)) {                      \
      ip = Moved(ip, ip->a);                                                  \
      DISPATCH();                                                             \
    }                                                                         \
    ++ip;                                                                     \
    const uint64_t bc = TwoFields(ip, kFieldsBC);                             \
    const uint32_t tb = static_cast<uint32_t>(bc), tc = bc >> 32;             \
    const uint64_t first = __builtin_expect(tb == at, 1) ? s.out : fp[tb];    \
    uint64_t second = first;                                                  \
    if constexpr (imm) {                                                      \
      second = ip->k;                                                         \
    } else if constexpr (!IsUnary(0x##h)) {                                   \
      second = __builtin_expect(tc == at, 0) ? s.out : fp[tc];                \
    }                                                                         \
    ValueOperands t{second, first};                                           \
    NumericOn<0x##h>(t);                                                      \
    JOINED_BRANCH((t.out != 0) == (taken));                                   \
  }
#define ADD_TEST_HANDLERS(h)                      \
  ADD_TEST_HANDLER(L_atnz_rr_##h, h, false, true) \
  ADD_TEST_HANDLER(L_atnz_ri_##h, h, true, true)  \
  ADD_TEST_HANDLER(L_atz_rr_##h, h, false, false) \
  ADD_TEST_HANDLER(L_atz_ri_##h, h, true, false)
#define JOINED_CMP_HANDLER(name, h, imm, taken) \
  name : { JOINED_TEST(h, imm, taken); }
#define CMP_HANDLERS(h)                              \
  CMP_HANDLER(L_brnz_rr_##h, h, false, true)         \
  CMP_HANDLER(L_brnz_ri_##h, h, true, true)          \
  CMP_HANDLER(L_brz_rr_##h, h, false, false)         \
  CMP_HANDLER(L_brz_ri_##h, h, true, false)          \
  JOINED_CMP_HANDLER(L_jbrnz_rr_##h, h, false, true) \
  JOINED_CMP_HANDLER(L_jbrnz_ri_##h, h, true, true)  \
  JOINED_CMP_HANDLER(L_jbrz_rr_##h, h, false, false) \
  JOINED_CMP_HANDLER(L_jbrz_ri_##h, h, true, false)
// The first instruction of a pair, then the second on its result, past both.
#define PAIR_HANDLER(fi, fh, imm, si, sh, shape)                                       \
  L_pair_##fh##_##imm##_##si : {                                                     \
    ValueOperands s1{(imm) ? ip->c & ImmMask(0x##fh) : fp[ip->c], fp[ip->b]};        \
    NumericOn<0x##fh>(s1);                                                           \
    ValueOperands s2 =                                                               \
        (shape) == kSecond ? ValueOperands{s1.out, fp[ip->k]}                        \
                           : ValueOperands{(shape) == kFirstImm ? ip->k & ImmMask(0x##sh)  \
                                                                : fp[ip->k],                \
                                           s1.out};                                         \
    NumericOn<0x##sh>(s2);                                                           \
    fp[ip->a] = s2.out;                                                              \
    ip += 2;                                                                         \
    DISPATCH();                                                                      \
  }
#define PAIR_HANDLERS(fi, fh) \
  LV_PAIR_SECONDS(PAIR_HANDLER, fi, fh, 0) LV_PAIR_SECONDS(PAIR_HANDLER, fi, fh, 1)
// A triple: the pair, then the third on the pair's result and slot b of the instruction two on,
// past all three.
#define TRIPLE_HANDLER(fi, fh, imm, si, sh, ti, th)               \
  L_triple_##fh##_##imm##_##si##_##ti : {                       \
    TripleOn<0x##fh, imm, 0x##sh, 0x##th>(fp, ip, &fp[ip->k]);  \
    ip += 3;                                                    \
    DISPATCH();                                                 \
  }
// A quad: the instruction at ip on slots b and c, then the triple after it with that result as
// its second's other operand, past all four.
#define QUAD_HANDLER(fi, fh, imm, si, sh, ti, th, qi, qh)          \
  L_quad_##qh##_##fh##_##imm##_##si##_##ti : {                   \
    ValueOperands s0{fp[ip->c], fp[ip->b]};                      \
    NumericOn<0x##qh>(s0);                                       \
    TripleOn<0x##fh, imm, 0x##sh, 0x##th>(fp, ip + 1, &s0.out);  \
    ip += 4;                                                     \
    DISPATCH();                                                  \
  }
#define QUAD_FIRSTS(fi, fh, imm, si, sh, ti, th) \
  LV_QUAD_FIRSTS(QUAD_HANDLER, fi, fh, imm, si, sh, ti, th)
#define QUAD_THIRDS(fi, fh, imm, si, sh) LV_TRIPLE_THIRDS(QUAD_FIRSTS, fi, fh, imm, si, sh)
#define QUAD_HANDLERS(fi, fh) \
  LV_TRIPLE_SECONDS(QUAD_THIRDS, fi, fh, 0) LV_TRIPLE_SECONDS(QUAD_THIRDS, fi, fh, 1)
#define TRIPLE_THIRDS(fi, fh, imm, si, sh) LV_TRIPLE_THIRDS(TRIPLE_HANDLER, fi, fh, imm, si, sh)
#define TRIPLE_HANDLERS(fi, fh) \
  LV_TRIPLE_SECONDS(TRIPLE_THIRDS, fi, fh, 0) LV_TRIPLE_SECONDS(TRIPLE_THIRDS, fi, fh, 1)
    LV_NUMERIC_OPS(NUM_HANDLERS)
    LV_COMPARE_OPS(CMP_HANDLERS)
    LV_TEST_OPS(ADD_TEST_HANDLERS)
#ifndef LV_REG_ONE_DISPATCH
    LV_PAIR_FIRSTS(PAIR_HANDLERS)
    LV_PAIR_FIRSTS(TRIPLE_HANDLERS)
    LV_QUAD_TRIPLE_FIRSTS(QUAD_HANDLERS)
#endif
#undef QUAD_HANDLERS
#undef QUAD_THIRDS
#undef QUAD_FIRSTS
#undef QUAD_HANDLER
#undef TRIPLE_HANDLERS
#undef TRIPLE_THIRDS
#undef TRIPLE_HANDLER
#undef PAIR_HANDLERS
#undef PAIR_HANDLER
#undef ADD_TEST_HANDLER
#undef ADD_TEST_HANDLERS
#undef NUM_HANDLERS
#undef CMP_HANDLER
#undef JOINED_CMP_HANDLER
#undef JOINED_TEST
#undef JOINED_BRANCH
#undef CMP_HANDLERS
  L_bad:
    ThrowTrap(kErrNoHandler);
#undef DISPATCH
#undef NEXT
#undef ENTER
#undef JUMP
#undef RETURN_WITH
#undef GO_OUT
#undef COME_BACK
#undef RLOAD
#undef RSTORE
#undef PLAIN
#undef SCALED
  } catch (...) {
    if (!outside) GasUsed = gas;
    // Each frame of this loop as the trap passes it, innermost first.
    GiveBackRun(*f, f->reg_origin[static_cast<size_t>(ip - f->reg_code.data())]);
    while (top > frames + 1) {
      --top;
      GiveBackRun(*top->f,
                  top->f->reg_origin[static_cast<size_t>(top->ip - top->f->reg_code.data())]);
    }
    LEAVE();
    throw;
  }
#undef LEAVE
}

}  // namespace qchain::lorvic::exec
