/*
 * Flattens structured WebAssembly control flow into linear bytecode in a single pass. Blocks,
 * loops and ends emit nothing; branches become jumps whose eight-byte operand is an absolute byte
 * position in the output. A target that is not yet known is written as zero and noted in its
 * Block, then patched when the block ends. Alongside the code the pass records the extent of each
 * instruction and the set of positions that jumps can reach, which the native scanner needs to cut
 * its runs.
 */
#include "lorvic/exec/internal/compile/compile.h"

#include <cstring>

#include "lib/utils/mutex.h"

namespace qchain::lorvic::exec::internal::compile {

namespace ops = wasm::operators;
using disasm::Immediate;
using disasm::Instr;

namespace {

// Reusable output buffers shared by every compilation.
class BufPool {
 public:
  static constexpr size_t kMaxPooled = size_t{1} << 20;
  // Moving the buffer out under the lock gives the caller sole ownership. An empty pool yields a
  // fresh empty vector.
  std::vector<uint8_t> Get() {
    utils::MutexLock l(&mu_);
    if (free_.empty()) return {};
    std::vector<uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Clearing keeps the capacity, which is what makes reuse worthwhile. At most 16 buffers of up to
  // 1 MiB each are held, so the pool keeps no more than 16 MiB.
  void Put(std::vector<uint8_t> b) {
    if (b.capacity() > kMaxPooled) return;  // a large body's buffer is not kept
    b.clear();
    utils::MutexLock l(&mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  utils::Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
};

// The pool is never destroyed, so a compilation can still use it while static objects are being
// torn down.
BufPool& Pool() {
  static BufPool* pool = new BufPool;
  return *pool;
}

// For a loop, offset is its start and is known at once; for other blocks it is set at the end. The
// else address is pending just while if_block is true.
struct Block {
  int64_t offset = 0;
  bool if_block = false;
  int64_t else_addr_offset = 0;
  bool loop_block = false;
  std::vector<int64_t> patch_offsets;
  // Branch-table targets naming this block, filled in at its end.
  std::vector<Target*> table_targets;
};

class Compiler {
 public:
  explicit Compiler(std::vector<uint8_t> buf) : buf_(std::move(buf)) {}

  Compiled Run(const std::vector<Instr>& instrs) {
    meta_.instructions.reserve(instrs.size());
    // The body has no End instruction of its own to close it, so its pending jumps are patched
    // after the loop.
    blocks_.emplace_back();  // the function body
    for (const Instr& in : instrs) {
      if (in.unreachable) continue;
      Emit(in);
    }
    int64_t q = Pos();
    // Gives jumps to the function level an instruction to land on. A lone br 0 takes bytes 0 to 8
    // and jumps to this Nop at 9.
    buf_.push_back(ops::Nop);
    for (int64_t p : blocks_[0].patch_offsets) {
      Patch(p, q);
      meta_.inbound_targets.insert(q);
    }
    Compiled out;
    // Copying leaves the large capacity in buf_, which TakeBuffer then returns to the pool.
    out.code.assign(buf_.begin(), buf_.end());
    out.meta = std::move(meta_);
    return out;
  }

  std::vector<uint8_t> TakeBuffer() { return std::move(buf_); }

 private:
  int64_t Pos() const { return static_cast<int64_t>(buf_.size()); }
  // The function body has depth -1 and the first block depth 0, and BlockAt shifts by one to index
  // the vector. With two blocks open, br 0 resolves to blocks_[2] and br 2 to blocks_[0].
  int64_t CurBlockDepth() const { return static_cast<int64_t>(blocks_.size()) - 2; }
  Block& BlockAt(int64_t key) { return blocks_[static_cast<size_t>(key + 1)]; }

  void Put64(int64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    buf_.insert(buf_.end(), b, b + 8);
  }
  void Put32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    buf_.insert(buf_.end(), b, b + 4);
  }
  // Overwrites an operand that Put64 has already reserved; it does not grow the buffer.
  void Patch(int64_t at, int64_t v) { std::memcpy(buf_.data() + at, &v, 8); }
  // Must run after the last operand byte is written, since the size is measured from the current
  // position.
  void Meta(uint8_t op, int64_t start) { meta_.instructions.push_back({op, start, Pos() - start}); }

  void Emit(const Instr& in) {
    const uint8_t c = in.op->code;
    int64_t start = Pos();
    switch (c) {
      // Jumps when the condition is zero. The operand stays 0 until Else, or End if there is no
      // else arm, supplies the address.
      case ops::If: {
        buf_.push_back(OpJmpZ);
        Block b;
        b.if_block = true;
        b.else_addr_offset = Pos();
        Put64(0);
        Meta(OpJmpZ, start);
        blocks_.push_back(std::move(b));
        return;
      }
      case ops::Loop: {
        Block b;
        b.loop_block = true;
        b.offset = Pos();
        blocks_.push_back(std::move(b));
        return;
      }
      case ops::Block:
        blocks_.emplace_back();
        return;
      // Ends the true arm with a jump over the else arm, so the false arm begins right after that
      // jump. Clearing if_block keeps End from patching the condition's jump a second time.
      case ops::Else: {
        buf_.push_back(OpJmp);
        int64_t p = Pos();
        Put64(0);
        Meta(OpJmp, start);
        Block& b = blocks_.back();
        int64_t here = Pos();
        meta_.inbound_targets.insert(here);
        Patch(b.else_addr_offset, here);
        b.if_block = false;
        b.patch_offsets.push_back(p);
        return;
      }
      case ops::End: {
        Block& b = blocks_.back();
        // A loop keeps the offset of its start, so its branches go backwards; other blocks resolve
        // to the position after their last instruction.
        if (!b.loop_block) {
          b.offset = Pos();
          if (b.if_block) {
            meta_.inbound_targets.insert(b.offset);
            Patch(b.else_addr_offset, b.offset);
          }
        }
        for (int64_t p : b.patch_offsets) {
          Patch(p, b.offset);
          meta_.inbound_targets.insert(b.offset);
        }
        if (!b.table_targets.empty()) meta_.inbound_targets.insert(b.offset);
        for (Target* tg : b.table_targets) tg->addr = b.offset;
        blocks_.pop_back();
        return;
      }
      case ops::Br: {
        int64_t d = std::get<uint32_t>(in.immediates[0]);
        // The discard is an instruction of its own and must come before the jump; start is moved
        // so each gets its own metadata entry.
        if (in.new_stack && in.new_stack->stack_top_diff != 0) {
          uint8_t op = in.new_stack->preserve_top ? OpDiscardPreserveTop : OpDiscard;
          buf_.push_back(op);
          Put64(in.new_stack->stack_top_diff);
          Meta(op, start);
          start = Pos();
        }
        buf_.push_back(OpJmp);
        BlockAt(CurBlockDepth() - d).patch_offsets.push_back(Pos());
        Put64(0);
        Meta(OpJmp, start);
        return;
      }
      // The discard applies only when the branch is taken, so it travels inside the instruction:
      // opcode, 8-byte target, 1-byte keep-top flag and 8-byte count, 18 bytes in all.
      case ops::BrIf: {
        int64_t d = std::get<uint32_t>(in.immediates[0]);
        buf_.push_back(OpJmpNz);
        BlockAt(CurBlockDepth() - d).patch_offsets.push_back(Pos());
        Put64(0);
        int64_t n = in.new_stack ? in.new_stack->stack_top_diff : 0;
        bool preserve = n != 0 && in.new_stack->preserve_top;
        buf_.push_back(preserve ? 1 : 0);
        Put64(n);
        Meta(OpJmpNz, start);
        return;
      }
      case ops::BrTable: {
        // Each target is resolved by the block it names: a loop's start is known now, any
        // other block's position when its end is reached. Linear in the number of targets.
        auto t = std::make_shared<BranchTable>();
        t->blocks_len = CurBlockDepth() + 1;
        uint32_t n = std::get<uint32_t>(in.immediates[0]);
        t->targets.reserve(n);
        // Immediate 0 is the count n, followed by n depths and the default, hence n + 1 rounds.
        for (uint32_t i = 0; i <= n; ++i) {
          const disasm::StackInfo& s = in.branches[i];
          Target tg{std::get<uint32_t>(in.immediates[1 + i]), s.stack_top_diff, s.preserve_top,
                    s.is_return};
          if (i < n) {
            t->targets.push_back(tg);
          } else {
            t->default_target = tg;
          }
        }
        // A second pass, because the blocks store pointers to the targets and the vector must have
        // reached its final size first. Return targets are skipped and keep their relative depth.
        for (uint32_t i = 0; i <= n; ++i) {
          Target& tg = i < n ? t->targets[i] : t->default_target;
          if (tg.return_) continue;
          Block& b = BlockAt(CurBlockDepth() - tg.addr);
          if (b.loop_block) {
            tg.addr = b.offset;
            meta_.inbound_targets.insert(b.offset);
          } else {
            b.table_targets.push_back(&tg);
          }
        }
        meta_.branch_tables.push_back(t);
        buf_.push_back(ops::BrTable);
        // The operand is an index into branch_tables, so the instruction takes 9 bytes however
        // many targets it has.
        Put64(static_cast<int64_t>(meta_.branch_tables.size()) - 1);
        Meta(ops::BrTable, start);
        return;
      }
      default:
        break;
    }
    buf_.push_back(c);
    if (c >= ops::I32Load && c <= ops::I64Store32) {
      Put32(std::get<uint32_t>(in.immediates[1]));  // the offset; the alignment is dropped
    } else {
      for (const Immediate& imm : in.immediates) {
        std::visit(
            [&](auto v) {
              using T = decltype(v);
              if constexpr (std::is_same_v<T, uint32_t>) {
                Put32(v);
              } else if constexpr (std::is_same_v<T, int32_t>) {
                Put32(static_cast<uint32_t>(v));
              } else if constexpr (std::is_same_v<T, int64_t>) {
                Put64(v);
              } else if constexpr (std::is_same_v<T, disasm::F32Bits>) {
                Put32(v.bits);
              } else if constexpr (std::is_same_v<T, disasm::F64Bits>) {
                Put64(static_cast<int64_t>(v.bits));
              } else {
                buf_.push_back(v);
              }
            },
            imm);
      }
    }
    Meta(c, start);
  }

  std::vector<uint8_t> buf_;
  BytecodeMetadata meta_;
  std::vector<Block> blocks_;
};

}  // namespace

// Run copies the code out before the buffer goes back to the pool, so the result shares no storage
// with later compilations.
Compiled Compile(const std::vector<Instr>& instrs) {
  Compiler c(Pool().Get());
  Compiled out = c.Run(instrs);
  Pool().Put(c.TakeBuffer());
  return out;
}

}  // namespace qchain::lorvic::exec::internal::compile
