/*
 * Turns the bytes of a WebAssembly function body into a list of instructions, optionally with gas
 * checks between them, and follows the operand stack depth through it. Decode does the reading for
 * both Disassemble and NewDisassemblyWithGas; AddGasInstr puts the same checks into a list that is
 * already decoded. NewDisassemblyWithGas then walks the list once, dropping code that cannot be
 * reached, linking block openers to their ends and noting what branches must discard. The links
 * are indices into the shortened list, so inserting or removing instructions afterwards would make
 * them wrong.
 */
#include "lorvic/disasm/disasm.h"

#include <atomic>
#include <cstdio>

#include "lorvic/wasm/internal/readpos/readpos.h"
#include "lorvic/wasm/leb128/leb128.h"

namespace qchain::lorvic::disasm {

namespace ops = wasm::operators;
using wasm::internal::readpos::BytesReader;
using wasm::internal::readpos::ReadOneByte;

namespace {

// Atomic, so that SetDebugMode may be called while another thread is analysing a body.
std::atomic<bool> debug_mode{false};

// Relies on the load and store opcodes forming one unbroken range.
bool IsMemoryOp(uint8_t c) { return c >= ops::I32Load && c <= ops::I64Store32; }

}  // namespace

void SetDebugMode(bool on) { debug_mode.store(on); }

namespace {

// Decodes `code` into `out`; with a mapper, each instruction but `else` gets its priced check
// in front of it as it is decoded, so no second list is built.
Status Decode(const std::vector<uint8_t>& code, const GasMapper* mapper, std::vector<Instr>* out_p) {
  std::vector<Instr>& out = *out_p;
  // Every instruction takes at least one byte: this bounds the list without regrowth.
  out.reserve(code.size() * (mapper != nullptr ? 2 : 1));
  const ops::Op* check = &ops::Lookup(ops::CheckGas);
  BytesReader r(code);
  while (r.Remaining() > 0) {
    QC_ASSIGN_OR_RETURN(uint8_t c, ReadOneByte(r));
    // Needed for its error alone: a byte that is no known opcode ends the decoding here. The
    // instruction keeps a pointer, so it takes the table entry below and not this local copy.
    QC_ASSIGN_OR_RETURN(ops::Op op, ops::New(c));
    (void)op;
    Instr in;
    in.op = &ops::Lookup(c);
    switch (c) {
      case ops::Block:
      case ops::Loop:
      case ops::If: {
        QC_ASSIGN_OR_RETURN(uint8_t sig, ReadOneByte(r));
        // The type stored must be the one the analysis later asks std::get for, uint8_t for a
        // block signature and uint32_t for depths and indices; a mismatch throws.
        in.immediates.emplace_back(sig);
        break;
      }
      case ops::Br:
      case ops::BrIf:
      case ops::Call:
      case ops::GetLocal:
      case ops::SetLocal:
      case ops::TeeLocal:
      case ops::GetGlobal:
      case ops::SetGlobal: {
        QC_ASSIGN_OR_RETURN(uint32_t v, wasm::leb128::ReadVarUint32(r));
        in.immediates.emplace_back(v);
        break;
      }
      case ops::BrTable: {
        QC_ASSIGN_OR_RETURN(uint32_t n, wasm::leb128::ReadVarUint32(r));
        in.immediates.emplace_back(n);
        // The counter has 64 bits because a 32-bit one could never pass an n of 0xFFFFFFFF. No
        // space is reserved from n, so an oversized count runs out of input instead of allocating
        // up front. The bytes 0E 01 00 01 give the immediates 1, 0, 1.
        for (uint64_t i = 0; i <= n; ++i) {  // n depths, then the default
          QC_ASSIGN_OR_RETURN(uint32_t d, wasm::leb128::ReadVarUint32(r));
          in.immediates.emplace_back(d);
        }
        break;
      }
      case ops::CallIndirect: {
        QC_ASSIGN_OR_RETURN(uint32_t t, wasm::leb128::ReadVarUint32(r));
        QC_ASSIGN_OR_RETURN(uint8_t reserved, ReadOneByte(r));
        if (reserved != 0) return kErrCallIndirectTable;
        in.immediates.emplace_back(t);
        in.immediates.emplace_back(uint32_t{0});
        break;
      }
      case ops::I32Const: {
        QC_ASSIGN_OR_RETURN(int32_t v, wasm::leb128::ReadVarint32(r));
        in.immediates.emplace_back(v);
        break;
      }
      case ops::I64Const: {
        QC_ASSIGN_OR_RETURN(int64_t v, wasm::leb128::ReadVarint64(r));
        in.immediates.emplace_back(v);
        break;
      }
      case ops::F32Const: {
        QC_ASSIGN_OR_RETURN(uint32_t v, wasm::ReadU32(r));
        in.immediates.emplace_back(F32Bits{v});
        break;
      }
      case ops::F64Const: {
        QC_ASSIGN_OR_RETURN(uint64_t v, wasm::ReadU64(r));
        in.immediates.emplace_back(F64Bits{v});
        break;
      }
      case ops::CurrentMemory:
      case ops::GrowMemory: {
        QC_ASSIGN_OR_RETURN(uint8_t reserved, ReadOneByte(r));
        if (reserved != 0) return kErrMemoryIndex;
        in.immediates.emplace_back(uint8_t{0});
        break;
      }
      default:
        if (IsMemoryOp(c)) {
          QC_ASSIGN_OR_RETURN(uint32_t align, wasm::leb128::ReadVarUint32(r));
          QC_ASSIGN_OR_RETURN(uint32_t offset, wasm::leb128::ReadVarUint32(r));
          in.immediates.emplace_back(align);
          in.immediates.emplace_back(offset);
        }
        break;
    }
    // A check in front of else would be the last instruction of the then arm and be paid by that
    // arm. Prices are looked up before reachability is known, so dead code needs them too.
    if (mapper != nullptr && c != ops::Else) {
      auto [price, ok] = mapper->MapGas(in.op->name);
      if (!ok) return Status::Coded(kErrGasNotFound, "gas for " + in.op->name + " not found");
      Instr g;
      g.op = check;
      g.immediates.emplace_back(int64_t{price});
      out.push_back(std::move(g));
    }
    out.push_back(std::move(in));
  }
  return Status::OK();
}

}  // namespace

Result<std::vector<Instr>> Disassemble(const std::vector<uint8_t>& code) {
  std::vector<Instr> out;
  QC_RETURN_IF_ERROR(Decode(code, nullptr, &out));
  return out;
}

// Takes a list that has not been analysed: block indices already present would be copied unchanged
// and no longer fit the longer list.
Result<std::vector<Instr>> AddGasInstr(const std::vector<Instr>& instrs, const GasMapper& mapper) {
  std::vector<Instr> out;
  out.reserve(instrs.size() * 2);
  const ops::Op* check = &ops::Lookup(ops::CheckGas);
  for (const Instr& in : instrs) {
    if (in.op->code != ops::Else) {
      auto [price, ok] = mapper.MapGas(in.op->name);
      if (!ok) return Status::Coded(kErrGasNotFound, "gas for " + in.op->name + " not found");
      Instr c;
      c.op = check;
      c.immediates.emplace_back(int64_t{price});
      out.push_back(std::move(c));
    }
    out.push_back(in);
  }
  return out;
}

Result<Disassembly> NewDisassemblyWithGas(const wasm::Function& fn, const wasm::Module& module,
                                          const GasMapper* mapper) {
  // A function without a body is analysed as one with no code.
  static const std::vector<uint8_t> kNoCode;
  const std::vector<uint8_t>& body = fn.body ? fn.body->code : kNoCode;
  std::vector<Instr> instrs;
  QC_RETURN_IF_ERROR(Decode(body, mapper, &instrs));
  for (const Instr& in : instrs) {
    // A check taken from the body itself carries no price and cannot be lowered.
    if (in.op->code == ops::CheckGas && in.immediates.empty()) return kErrReservedCheckGas;
  }

  // Kept instructions are moved down in place: `instrs[0, cur_index)` is the finished code.
  Disassembly d;
  // The last entry is the current depth. Opening a block pushes a copy of it, so the entry beneath
  // stays at the block's entry depth until the block ends.
  std::vector<int64_t> stack_depths{0};
  // One list for the function and one for each open block that was reachable when opened. A
  // non-empty list means control has already left, through br or return for instance, and the code
  // up to the block's end is dead.
  std::vector<std::vector<int64_t>> poly_ops(1);
  // Positions of the openers of all open blocks, dead ones included, so that their ends can be
  // paired and skipped.
  std::vector<int64_t> block_indices;
  int64_t cur_index = 0;
  // Looks up the last entry afresh on each call, since a push may move the vector's storage.
  auto depth = [&]() -> int64_t& { return stack_depths.back(); };
  auto raise = [&](int64_t v) {
    if (v > d.max_depth) d.max_depth = v;
  };

  for (size_t at = 0; at < instrs.size(); ++at) {
    Instr& in = instrs[at];
    const uint8_t c = in.op->code;
    const bool closes = c == ops::End || c == ops::Else;
    // An end or else is kept when its block was opened in reachable code, even if the code just
    // before it is dead. Blocks opened in dead code grow block_indices alone, which makes the
    // sizes differ. In block, return, block, end, end the inner end compares 2 with 1 and is
    // dropped, while the outer one compares 1 with 1 and stays.
    bool reachable = closes ? block_indices.size() == poly_ops.size() - 1 : poly_ops.back().empty();
    int64_t start = -1;
    if (closes) {
      if (block_indices.empty()) return kErrUnbalancedBlock;
      start = block_indices.back();
      block_indices.pop_back();
      // The else takes the place of the if as opener, so the coming end and the branches within
      // this arm refer to it.
      if (c == ops::Else) block_indices.push_back(cur_index);
    } else if (c == ops::Block || c == ops::Loop || c == ops::If) {
      block_indices.push_back(cur_index);
    }
    // Dead code is paired up for block balance above but not checked further. cur_index stays put,
    // so the next kept instruction takes this slot.
    if (!reachable) continue;

    if (!in.op->polymorphic) {
      // Operands are taken off and tested before the result is added: a two-operand add at depth 1
      // reaches -1 and fails, though its net change would leave 0.
      depth() -= static_cast<int64_t>(in.op->args.size());
      if (depth() < 0) return kErrValidationUnderflow;
      if (in.op->returns != wasm::BlockTypeEmpty) depth() += 1;
      raise(depth());
    }

    // Target of a branch of relative depth `rel`. `stack_top_diff` counts every value above
    // the target's entry depth, the label's own value included when `preserve_top` keeps it;
    // `surplus` is what the branch must drop besides. A loop label carries no value.
    auto branch = [&](uint32_t rel, StackInfo* info, bool* to_function,
                      int64_t* surplus) -> Status {
      if (rel > block_indices.size()) return kErrBranchDepth;
      if (rel == block_indices.size()) {
        *to_function = true;
        return Status::OK();
      }
      *to_function = false;
      // In reachable code stack_depths has one entry more than block_indices, so for rel 0 the
      // entry at size - 2 is the depth at which the innermost block was entered.
      int64_t target = block_indices[block_indices.size() - 1 - rel];
      int64_t entry = stack_depths[stack_depths.size() - 2 - rel];
      const Instr& opener = instrs[static_cast<size_t>(target)];
      int64_t arity =
          opener.op->code != ops::Loop && opener.block->signature != wasm::BlockTypeEmpty ? 1 : 0;
      int64_t discard = depth() - entry;
      // This also catches a negative discard, where the block has consumed values from below its
      // own entry depth.
      if (discard < arity) return kErrStackUnderflow;
      // Two constants in an i32 block entered at depth 0, followed by br 0, give discard 2, arity
      // 1 and surplus 1.
      info->stack_top_diff = discard;
      info->preserve_top = arity == 1;
      *surplus = discard - arity;
      return Status::OK();
    };

    switch (c) {
      case ops::Unreachable:
        poly_ops.back().push_back(cur_index);
        break;
      case ops::Drop:
        depth() -= 1;
        break;
      case ops::Select:
        depth() -= 2;
        break;
      case ops::Return:
        depth() -= static_cast<int64_t>(fn.sig.return_types.size());
        if (depth() < 0) return kErrValidationUnderflow;
        poly_ops.back().push_back(cur_index);
        break;
      case ops::Block:
      case ops::Loop:
      case ops::If: {
        BlockInfo b;
        b.start = true;
        b.signature = std::get<uint8_t>(in.immediates[0]);
        in.block = b;
        stack_depths.push_back(depth());
        poly_ops.emplace_back();
        break;
      }
      case ops::End:
      case ops::Else: {
        Instr& opener = instrs[static_cast<size_t>(start)];
        BlockInfo b;
        b.signature = opener.block->signature;
        if (c == ops::End) {
          // When an else came between, start is the else, and the end_index of the if stays 0.
          b.block_start_index = start;
          opener.block->end_index = cur_index;
        } else {
          if (opener.op->code != ops::If) return kErrElseWithoutIf;
          b.else_if_index = start;
          opener.block->if_else_index = cur_index;
        }
        in.block = b;
        // Where control falls through, the block must hold exactly its entry depth plus its
        // result, so that the depth analysed here is the depth at run time.
        if (poly_ops.back().empty()) {
          int64_t want = stack_depths[stack_depths.size() - 2] +
                         (b.signature != wasm::BlockTypeEmpty ? 1 : 0);
          if (depth() != want) return kErrBlockDepth;
        }
        // The opener is still the if only when no else replaced it. A false condition would then
        // reach the end without a result.
        if (c == ops::End && opener.op->code == ops::If && b.signature != wasm::BlockTypeEmpty) {
          return kErrIfWithoutElse;
        }
        if (c == ops::End && b.signature != wasm::BlockTypeEmpty) {
          // The result now counts for the enclosing code. This holds even when control cannot fall
          // through to the end, because a branch may bring the value there.
          stack_depths[stack_depths.size() - 2] += 1;
          raise(stack_depths[stack_depths.size() - 2]);
        }
        stack_depths.pop_back();
        poly_ops.pop_back();
        if (c == ops::Else) {
          // The else arm starts at the depth where the if was entered and counts as reachable,
          // whatever the then arm did.
          stack_depths.push_back(stack_depths.back());
          poly_ops.emplace_back();
        }
        break;
      }
      case ops::Br:
      case ops::BrIf: {
        StackInfo info;
        bool to_function = false;
        int64_t surplus = 0;
        QC_RETURN_IF_ERROR(
            branch(std::get<uint32_t>(in.immediates[0]), &info, &to_function, &surplus));
        if (to_function) {
          // A branch past the outermost block leaves the function, so its results must already be
          // on the stack.
          if (depth() < static_cast<int64_t>(fn.sig.return_types.size())) {
            return kErrStackUnderflow;
          }
          in.is_return = true;
        } else if (surplus > 0) {
          // With nothing to drop, new_stack stays empty.
          in.new_stack = info;
        }
        // Only br ends the reachable code; after br_if control may go on to the next instruction.
        if (c == ops::Br) poly_ops.back().push_back(cur_index);
        break;
      }
      case ops::BrTable: {
        // The table index is popped before the targets are measured, or it would count as a value
        // to drop.
        depth() -= 1;
        uint32_t n = std::get<uint32_t>(in.immediates[0]);
        for (uint64_t i = 0; i <= n; ++i) {
          StackInfo info;
          bool to_function = false;
          int64_t surplus = 0;
          QC_RETURN_IF_ERROR(
              branch(std::get<uint32_t>(in.immediates[1 + i]), &info, &to_function, &surplus));
          if (to_function) {
            if (depth() < static_cast<int64_t>(fn.sig.return_types.size())) {
              return kErrStackUnderflow;
            }
            info = StackInfo{0, false, true};
          }
          // Added even when nothing is to be dropped, so that branches[i] always belongs to
          // immediates[1 + i] and the last entry is the default.
          in.branches.push_back(info);
        }
        poly_ops.back().push_back(cur_index);
        break;
      }
      case ops::Call: {
        QC_ASSIGN_OR_RETURN(const wasm::FunctionSig* sig,
                            module.GetFunctionSig(std::get<uint32_t>(in.immediates[0])));
        if (depth() < static_cast<int64_t>(sig->param_types.size())) {
          return kErrValidationUnderflow;
        }
        depth() += static_cast<int64_t>(sig->return_types.size()) -
                   static_cast<int64_t>(sig->param_types.size());
        raise(depth());
        break;
      }
      case ops::CallIndirect: {
        if (!module.types) return kErrMissingTypes;
        uint32_t t = std::get<uint32_t>(in.immediates[0]);
        if (t >= module.types->entries.size()) return kErrTypeIndex;
        const wasm::FunctionSig& sig = module.types->entries[t];
        // The extra one is the table element index on top of the arguments. A type with two
        // parameters and one result needs depth 3 and changes it by -2.
        if (depth() < 1 + static_cast<int64_t>(sig.param_types.size())) {
          return kErrValidationUnderflow;
        }
        depth() += -1 + static_cast<int64_t>(sig.return_types.size()) -
                   static_cast<int64_t>(sig.param_types.size());
        raise(depth());
        break;
      }
      case ops::GetLocal:
      case ops::GetGlobal:
        depth() += 1;
        raise(depth());
        break;
      case ops::SetLocal:
      case ops::SetGlobal:
        depth() -= 1;
        break;
      default:
        break;
    }
    // cur_index never passes at, so the slot written has already been dealt with. The test keeps
    // an instruction from being moved onto itself.
    if (static_cast<size_t>(cur_index) != at) instrs[static_cast<size_t>(cur_index)] = std::move(in);
    ++cur_index;
  }
  if (!block_indices.empty()) return kErrUnclosedBlock;
  // A body whose end can be reached may leave more values than the function returns, but not
  // fewer.
  if (poly_ops.back().empty() && !fn.sig.return_types.empty() &&
      stack_depths.back() < static_cast<int64_t>(fn.sig.return_types.size())) {
    return kErrValidationUnderflow;
  }
  instrs.resize(static_cast<size_t>(cur_index));
  d.code = std::move(instrs);
  if (debug_mode.load()) {
    for (const Instr& in : d.code) {
      if (in.new_stack) {
        std::fprintf(stderr, "disasm.cc: %s {%lld %d %d}\n", in.op->name.c_str(),
                     static_cast<long long>(in.new_stack->stack_top_diff),
                     in.new_stack->preserve_top, in.new_stack->is_return);
      } else {
        std::fprintf(stderr, "disasm.cc: %s <nil>\n", in.op->name.c_str());
      }
    }
  }
  return d;
}

}  // namespace qchain::lorvic::disasm
