/*
 * Handles constant initializer expressions in two stages: ReadInitExpr cuts the raw bytes out of a
 * stream up to and including the end opcode, and ExecInitExpr later evaluates such bytes to one
 * typed value. Evaluation has to wait because getGlobal needs global_index_space, which is filled
 * after decoding. A getGlobal evaluates the referenced global's own init bytes recursively.
 * Results go into a memo with one slot per global, so a global is worked out once for as long as
 * the caller keeps that memo.
 */
#include <cstdio>

#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {

using internal::readpos::BytesReader;
using internal::readpos::ReadFull;
using internal::readpos::ReadOneByte;

namespace {

constexpr uint8_t kI32Const = 0x41, kI64Const = 0x42, kF32Const = 0x43, kF64Const = 0x44,
                  kGetGlobal = 0x23, kEnd = 0x0B;
// A chain of getGlobal references longer than this is a cycle or an abuse.
constexpr int kMaxInitExprDepth = 64;

std::string HexPrefixed(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

Status InvalidOp(uint8_t op) {
  return Status::Coded(kInvalidInitExprOpError,
                       "wasm: Invalid opcode in initializer expression: " + HexPrefixed(op));
}

// Copies every byte it passes on, so the expression's bytes come back whole.
class Recorder : public Reader {
 public:
  Recorder(Reader* r, std::vector<uint8_t>* out) : r_(r), out_(out) {}
  size_t Read(uint8_t* p, size_t n, Status* err) override {
    size_t k = r_->Read(p, n, err);
    out_->insert(out_->end(), p, p + k);
    return k;
  }

 private:
  Reader* r_;
  std::vector<uint8_t>* out_;
};

}  // namespace

// Operands are parsed even though their values are dropped, because an operand byte can equal the
// end opcode. In 41 0B 0B the first 0B is the constant 11 and the second one ends the expression.
Result<std::vector<uint8_t>> ReadInitExpr(Reader& src) {
  std::vector<uint8_t> out;
  Recorder r(&src, &out);
  for (;;) {
    QC_ASSIGN_OR_RETURN(uint8_t op, ReadOneByte(r));
    switch (op) {
      case kI32Const: {
        QC_ASSIGN_OR_RETURN(int32_t v, leb128::ReadVarint32(r));
        (void)v;
        break;
      }
      case kI64Const: {
        QC_ASSIGN_OR_RETURN(int64_t v, leb128::ReadVarint64(r));
        (void)v;
        break;
      }
      case kF32Const: {
        uint8_t b[4];
        QC_RETURN_IF_ERROR(ReadFull(r, b, 4));
        break;
      }
      case kF64Const: {
        uint8_t b[8];
        QC_RETURN_IF_ERROR(ReadFull(r, b, 8));
        break;
      }
      case kGetGlobal: {
        QC_ASSIGN_OR_RETURN(uint32_t v, leb128::ReadVarUint32(r));
        (void)v;
        break;
      }
      case kEnd:
        return out;
      default:
        return InvalidOp(op);
    }
  }
}

Result<InitValue> Module::ExecInitExpr(const std::vector<uint8_t>& expr) const {
  std::vector<std::optional<InitValue>> memo(global_index_space.size());
  return ExecInitExprDepth(expr, 0, &memo);
}

// A caller with many expressions passes the same memo to reuse results. That holds only while
// global_index_space keeps its entries, since slots are matched by index and not cleared here.
Result<InitValue> Module::ExecInitExpr(const std::vector<uint8_t>& expr,
                                       std::vector<std::optional<InitValue>>* memo) const {
  if (memo->size() < global_index_space.size()) memo->resize(global_index_space.size());
  return ExecInitExprDepth(expr, 0, memo);
}

Result<InitValue> Module::ExecInitExprDepth(const std::vector<uint8_t>& expr, int depth,
                                            std::vector<std::optional<InitValue>>* memo) const {
  if (expr.empty()) return kErrEmptyInitExpr;
  // Depth is 0 for the outer expression, so 64 nested references pass and the next one fails. A
  // global that refers to itself has no memo entry until it finishes, so this check is what stops
  // it.
  if (depth > kMaxInitExprDepth) return kErrInitExprTooDeep;
  BytesReader r(expr);
  // Tells an expression without a value from one whose value is 0. There is no real stack: top and
  // last hold the latest value, so with several constants the last one counts.
  bool pushed = false;
  uint64_t top = 0;
  ValueType last = 0;
  while (r.Remaining() > 0) {
    QC_ASSIGN_OR_RETURN(uint8_t op, ReadOneByte(r));
    switch (op) {
      case kI32Const: {
        QC_ASSIGN_OR_RETURN(int32_t v, leb128::ReadVarint32(r));
        // The value is widened with its sign here and cut back to 32 bits at the end: -1 becomes
        // 64 one bits, then 0xFFFFFFFF.
        top = static_cast<uint64_t>(static_cast<int64_t>(v));
        last = ValueTypeI32;
        pushed = true;
        break;
      }
      case kI64Const: {
        QC_ASSIGN_OR_RETURN(int64_t v, leb128::ReadVarint64(r));
        top = static_cast<uint64_t>(v);
        last = ValueTypeI64;
        pushed = true;
        break;
      }
      case kF32Const: {
        QC_ASSIGN_OR_RETURN(uint32_t v, ReadU32(r));
        top = v;
        last = ValueTypeF32;
        pushed = true;
        break;
      }
      case kF64Const: {
        QC_ASSIGN_OR_RETURN(uint64_t v, ReadU64(r));
        top = v;
        last = ValueTypeF64;
        pushed = true;
        break;
      }
      case kGetGlobal: {
        QC_ASSIGN_OR_RETURN(uint32_t idx, leb128::ReadVarUint32(r));
        if (idx >= global_index_space.size()) {
          return Status::Coded(kInvalidGlobalIndexError,
                               "wasm: Invalid index to global index space: " + HexPrefixed(idx));
        }
        const GlobalEntry& g = global_index_space[idx];
        // This reference stays valid through the recursion because only the public overload
        // resizes the memo, and it does so before evaluation starts.
        std::optional<InitValue>& known = (*memo)[idx];
        if (!known) {
          QC_ASSIGN_OR_RETURN(InitValue got, ExecInitExprDepth(g.init, depth + 1, memo));
          known = got;
        }
        InitValue v = *known;
        switch (v.kind) {
          case InitValue::kInt32:
            top = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v.bits)));
            break;
          case InitValue::kFloat32:
            top = v.bits & 0xFFFFFFFFu;
            break;
          case InitValue::kNone:
            top = 0;
            break;
          default:
            top = v.bits;
            break;
        }
        last = g.type.type;
        pushed = true;
        break;
      }
      // Leaves the switch, not the loop; the loop ends when the bytes run out.
      case kEnd:
        break;
      default:
        return InvalidOp(op);
    }
  }
  InitValue out;
  if (!pushed) return out;
  switch (last) {
    case ValueTypeI32:
      out.kind = InitValue::kInt32;
      out.bits = top & 0xFFFFFFFFu;
      break;
    case ValueTypeI64:
      out.kind = InitValue::kInt64;
      out.bits = top;
      break;
    case ValueTypeF32:
      out.kind = InitValue::kFloat32;
      out.bits = top & 0xFFFFFFFFu;
      break;
    case ValueTypeF64:
      out.kind = InitValue::kFloat64;
      out.bits = top;
      break;
    // Reached only through a getGlobal whose declared type is none of the four, as the constants
    // set last to a known type.
    default:
      return Status::Coded(kErrInvalidInitExprType,
                           "Invalid value type produced by initializer expression: " +
                               std::to_string(static_cast<int8_t>(last)));
  }
  return out;
}

}  // namespace qchain::lorvic::wasm
