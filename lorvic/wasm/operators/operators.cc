/*
 * Maps every one-byte WebAssembly opcode to a name, operand types and a result type through a
 * 256-entry table, and answers lookups from it. The table is built on first use by helpers that
 * all end in Put, where a code taken twice ends the process. Lookup hands out the raw entry for a
 * byte, while New turns unassigned and internal codes into an error. The two test hooks run the
 * same helpers on tables of their own, so the shared one stays unchanged.
 */
#include "lorvic/wasm/operators/operators.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace qchain::lorvic::wasm::operators {

namespace {

using Table = std::array<Op, 256>;
constexpr ValueType kNoReturn = BlockTypeEmpty;
constexpr ValueType i32 = ValueTypeI32, i64 = ValueTypeI64, f32 = ValueTypeF32, f64 = ValueTypeF64;

// A bad registration ends the process instead of returning a status. The message goes to stderr,
// where the death tests match it, and [[noreturn]] lets ValType end without a return.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// Refuses to replace an assigned entry: registering 0x6a again aborts with a message that names
// i32.add.
uint8_t Put(Table& t, Op op) {
  const Op& old = t[op.code];
  if (old.IsValid()) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Opcode %#x is already assigned to %s", op.code,
                  old.name.c_str());
    Die(buf);
  }
  uint8_t code = op.code;
  t[code] = std::move(op);
  return code;
}

uint8_t NewOp(Table& t, uint8_t code, const char* name, std::vector<ValueType> args,
              ValueType returns) {
  return Put(t, Op{code, name, false, std::move(args), returns});
}

// For operators whose types depend on context: the entry lists no operands, and its result of 0 is
// distinct from kNoReturn.
uint8_t NewPolymorphicOp(Table& t, uint8_t code, const char* name) {
  return Put(t, Op{code, name, true, {}, 0});
}

ValueType ValType(const std::string& s) {
  if (s == "i32") return i32;
  if (s == "i64") return i64;
  if (s == "f32") return f32;
  if (s == "f64") return f64;
  Die("Invalid value type string: " + s);
}

// Reads the signature out of the name: the result type stands before the dot, the operand type
// after the slash. "i64.trunc_s/f32" yields the groups "i64" and "f32", so the operator takes f32
// and returns i64. The whole name must match; "i32.wrap" has no slash and aborts.
uint8_t NewConversionOp(Table& t, uint8_t code, const std::string& name) {
  static const std::regex kRe("(.+)\\.(?:[a-z]|_)+/(.+)");
  std::smatch m;
  if (!std::regex_match(name, m, kRe)) Die(name + " is not a conversion operator");
  ValueType ret = ValType(m[1].str());
  ValueType arg = ValType(m[2].str());
  return Put(t, Op{code, name, false, {arg}, ret});
}

Table Build() {
  Table t;
  auto op = [&](uint8_t c, const char* n, std::vector<ValueType> a, ValueType r) {
    NewOp(t, c, n, std::move(a), r);
  };
  auto poly = [&](uint8_t c, const char* n) { NewPolymorphicOp(t, c, n); };
  op(0x00, "unreachable", {}, kNoReturn);
  op(0x01, "nop", {}, kNoReturn);
  op(0x02, "block", {}, kNoReturn);
  op(0x03, "loop", {}, kNoReturn);
  op(0x04, "if", {i32}, kNoReturn);
  op(0x05, "else", {}, kNoReturn);
  op(0x0b, "end", {}, kNoReturn);
  poly(0x0c, "br");
  op(0x0d, "br_if", {i32}, kNoReturn);
  poly(0x0e, "br_table");
  poly(0x0f, "return");
  poly(0x10, "call");
  poly(0x11, "call_indirect");
  poly(0x1a, "drop");
  poly(0x1b, "select");
  poly(0x20, "get_local");
  poly(0x21, "set_local");
  poly(0x22, "tee_local");
  poly(0x23, "get_global");
  poly(0x24, "set_global");
  const char* loads[] = {"i32.load",     "i64.load",    "f32.load",     "f64.load",
                         "i32.load8_s",  "i32.load8_u", "i32.load16_s", "i32.load16_u",
                         "i64.load8_s",  "i64.load8_u", "i64.load16_s", "i64.load16_u",
                         "i64.load32_s", "i64.load32_u"};
  // Runs parallel to loads, so both must keep the same order and length: k = 8 registers 0x30,
  // "i64.load8_s", returning i64.
  const ValueType load_ret[] = {i32, i64, f32, f64, i32, i32, i32,
                                i32, i64, i64, i64, i64, i64, i64};
  for (int k = 0; k < 14; ++k) op(static_cast<uint8_t>(0x28 + k), loads[k], {i32}, load_ret[k]);
  const char* stores[] = {"i32.store",   "i64.store",  "f32.store",   "f64.store",  "i32.store8",
                          "i32.store16", "i64.store8", "i64.store16", "i64.store32"};
  const ValueType store_val[] = {i32, i64, f32, f64, i32, i32, i64, i64, i64};
  // Operands are listed from the top of the stack down: the value, then the i32 address. For k = 1
  // this gives 0x37, "i64.store", with {i64, i32}.
  for (int k = 0; k < 9; ++k) {
    op(static_cast<uint8_t>(0x36 + k), stores[k], {store_val[k], i32}, kNoReturn);
  }
  op(0x3f, "memory.size", {}, i32);
  op(0x40, "memory.grow", {i32}, i32);
  op(0x41, "i32.const", {}, i32);
  op(0x42, "i64.const", {}, i64);
  op(0x43, "f32.const", {}, f32);
  op(0x44, "f64.const", {}, f64);
  op(0x45, "i32.eqz", {i32}, i32);
  const char* icmp[] = {"eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u"};
  // The code follows from the position in the array, so inserting or moving a name shifts the
  // opcodes after it. These ten take 0x46 to 0x4f.
  for (int k = 0; k < 10; ++k) {
    op(static_cast<uint8_t>(0x46 + k), (std::string("i32.") + icmp[k]).c_str(), {i32, i32}, i32);
  }
  op(0x50, "i64.eqz", {i64}, i32);
  for (int k = 0; k < 10; ++k) {
    op(static_cast<uint8_t>(0x51 + k), (std::string("i64.") + icmp[k]).c_str(), {i64, i64}, i32);
  }
  const char* fcmp[] = {"eq", "ne", "lt", "gt", "le", "ge"};
  // Fills two adjacent runs, 0x5b to 0x60 and 0x61 to 0x66. A seventh name would make them collide
  // and Put abort.
  for (int k = 0; k < 6; ++k) {
    op(static_cast<uint8_t>(0x5b + k), (std::string("f32.") + fcmp[k]).c_str(), {f32, f32}, i32);
    op(static_cast<uint8_t>(0x61 + k), (std::string("f64.") + fcmp[k]).c_str(), {f64, f64}, i32);
  }
  const char* iun[] = {"clz", "ctz", "popcnt"};
  const char* ibin[] = {"add", "sub", "mul", "div_s", "div_u", "rem_s", "rem_u", "and",
                        "or",  "xor", "shl", "shr_s", "shr_u", "rotl",  "rotr"};
  for (int k = 0; k < 3; ++k) {
    op(static_cast<uint8_t>(0x67 + k), (std::string("i32.") + iun[k]).c_str(), {i32}, i32);
    op(static_cast<uint8_t>(0x79 + k), (std::string("i64.") + iun[k]).c_str(), {i64}, i64);
  }
  // The i32 run ends at 0x78, just before the i64 unary codes at 0x79 to 0x7b; the i64 run then
  // goes from 0x7c to 0x8a.
  for (int k = 0; k < 15; ++k) {
    op(static_cast<uint8_t>(0x6a + k), (std::string("i32.") + ibin[k]).c_str(), {i32, i32}, i32);
    op(static_cast<uint8_t>(0x7c + k), (std::string("i64.") + ibin[k]).c_str(), {i64, i64}, i64);
  }
  const char* fun[] = {"abs", "neg", "ceil", "floor", "trunc", "nearest", "sqrt"};
  const char* fbin[] = {"add", "sub", "mul", "div", "min", "max", "copysign"};
  for (int k = 0; k < 7; ++k) {
    op(static_cast<uint8_t>(0x8b + k), (std::string("f32.") + fun[k]).c_str(), {f32}, f32);
    op(static_cast<uint8_t>(0x92 + k), (std::string("f32.") + fbin[k]).c_str(), {f32, f32}, f32);
    op(static_cast<uint8_t>(0x99 + k), (std::string("f64.") + fun[k]).c_str(), {f64}, f64);
    op(static_cast<uint8_t>(0xa0 + k), (std::string("f64.") + fbin[k]).c_str(), {f64, f64}, f64);
  }
  const char* conv[] = {"i32.wrap/i64",      "i32.trunc_s/f32",   "i32.trunc_u/f32",
                        "i32.trunc_s/f64",   "i32.trunc_u/f64",   "i64.extend_s/i32",
                        "i64.extend_u/i32",  "i64.trunc_s/f32",   "i64.trunc_u/f32",
                        "i64.trunc_s/f64",   "i64.trunc_u/f64",   "f32.convert_s/i32",
                        "f32.convert_u/i32", "f32.convert_s/i64", "f32.convert_u/i64",
                        "f32.demote/f64",    "f64.convert_s/i32", "f64.convert_u/i32",
                        "f64.convert_s/i64", "f64.convert_u/i64", "f64.promote/f32"};
  for (int k = 0; k < 21; ++k) NewConversionOp(t, static_cast<uint8_t>(0xa7 + k), conv[k]);
  op(0xbc, "i32.reinterpret/f32", {f32}, i32);
  op(0xbd, "i64.reinterpret/f64", {f64}, i64);
  op(0xbe, "f32.reinterpret/i32", {i32}, f32);
  op(0xbf, "f64.reinterpret/i64", {i64}, f64);
  op(0xfd, "lorvic.checkGas", {}, kNoReturn);
  op(0xfe, "lorvic.nativeExec", {i64}, kNoReturn);
  // Gives unassigned entries their own index as code too; assigned ones already hold it. The
  // counter is an int because a uint8_t would wrap before 256 and loop forever.
  for (int c = 0; c < 256; ++c) t[c].code = static_cast<uint8_t>(c);
  return t;
}

// C++ makes concurrent first calls wait for the single build of this static.
const Table& Ops() {
  static const Table kTable = Build();
  return kTable;
}

bool IsInternal(uint8_t code) { return code == LorvicNativeExec; }

}  // namespace

// A uint8_t cannot index past 256 entries, so no bounds check is needed. The entry may be
// unassigned, which callers detect with IsValid.
const Op& Lookup(uint8_t code) { return Ops()[code]; }

// The internal code is refused with the same error as an unassigned one, although the table holds
// an entry for it.
Result<Op> New(uint8_t code) {
  const Op& op = Ops()[code];
  if (IsInternal(code) || !op.IsValid()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "Invalid opcode: %#x", code);
    return Status::Coded(kInvalidOpcodeError, buf);
  }
  return op;
}

// Registers into a copy that is dropped on return, so a free code leaves no trace and a taken one
// aborts.
uint8_t RegisterOpForTest(uint8_t code, const std::string& name) {
  Table t = Ops();
  return NewOp(t, code, name.c_str(), {}, kNoReturn);
}

// Starts from a table with nothing registered, so the name is what gets tested, not a clash of
// codes.
uint8_t RegisterConversionForTest(uint8_t code, const std::string& name) {
  Table t;
  return NewConversionOp(t, code, name);
}

}  // namespace qchain::lorvic::wasm::operators
