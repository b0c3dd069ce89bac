#include "bcs/contract/qvm/wasm2c/translate.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/exec/gas.h"
#include "lorvic/exec/internal/compile/compile.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/internal/readpos/readpos.h"
#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::qvm::wasm2c {
namespace {

namespace wasm = lorvic::wasm;
namespace lexec = lorvic::exec;
namespace cc = lorvic::exec::internal::compile;
namespace ops = lorvic::wasm::operators;

inline constexpr ErrorCode kErrBadFunctionType{"bad function type"};
inline constexpr ErrorCode kErrUnsupported{"wasm2c: unsupported module"};

// Generated before the module's code: the runtime header, the numeric rules shared with the
// interpreter, and the stack primitives.
constexpr char kNumericRules[] =
#include "bcs/contract/qvm/wasm2c/numeric_rules.inc"
    ;

// The slot region holds the interpreter's budget of slots.
static_assert(lexec::kDefaultStackSlots == 1048576);
constexpr char kPrelude[] = R"(
#define QVM_SLOTS 1048576u
#define PU32() ((uint32_t)*--sp)
#define PU64() (*--sp)
#define PUSH(v) (*sp++ = (uint64_t)(v))
#define PUSHU32(v) (*sp++ = (uint64_t)(uint32_t)(v))
#define PUSHI32(v) (*sp++ = (uint64_t)(int64_t)(int32_t)(v))
#define SUBGAS(n) (I->h.gas.used = (int64_t)((uint64_t)I->h.gas.used - (uint64_t)(n)))
#define TRAP(c, n) do { SUBGAS(n); trap_(c); } while (0)
#define T_OOB WASM_RT_TRAP_OOB
#define T_DIV WASM_RT_TRAP_DIV_BY_ZERO
#define T_UNREACHABLE WASM_RT_TRAP_UNREACHABLE
#define T_INDIRECT WASM_RT_TRAP_CALL_INDIRECT
#define T_STACK WASM_RT_TRAP_EXHAUSTION
#define T_GAS WASM_RT_TRAP_GAS_EXHAUSTION
#define T_ARG WASM_RT_TRAP_INVALID_ARGUMENT
#define CG(price, n) do { u_ = (int64_t)((uint64_t)I->h.gas.used + (uint64_t)(price)); \
  if (u_ > I->h.gas.limit && !ops.wasm_rt_gas_checkpoint(I->h.user_ctx, u_)) TRAP(T_GAS, n); \
  I->h.gas.used = u_; } while (0)
#define LD(w, off, n) do { t_ = sp - 1; a_ = (uint32_t)*t_ + (off); \
  if ((uint64_t)a_ + (w) > I->mem_len) TRAP(T_OOB, n); v_ = 0; \
  memcpy(&v_, I->mem.data + a_, (w)); *t_ = v_; } while (0)
#define LDS(w, off, n) do { t_ = sp - 1; a_ = (uint32_t)*t_ + (off); \
  if ((uint64_t)a_ + (w) > I->mem_len) TRAP(T_OOB, n); v_ = 0; \
  memcpy(&v_, I->mem.data + a_, (w)); \
  *t_ = (uint64_t)((int64_t)(v_ << (64 - 8 * (w))) >> (64 - 8 * (w))); } while (0)
#define ST(w, off, n) do { v_ = sp[-1]; a_ = (uint32_t)sp[-2] + (off); \
  if ((uint64_t)a_ + (w) > I->mem_len) TRAP(T_OOB, n); memcpy(I->mem.data + a_, &v_, (w)); \
  sp -= 2; } while (0)
/* Generated functions declare their temporaries once, at the top: unoptimised builds give each
 * block's own variable a stack slot of its own, so a long function's frame would grow with its
 * length and 500 nested calls could pass the end of the machine stack. */
/* Register-mode code holds the gas left, the instance's limit less the count, in GR: a check
 * compares one value with a constant. The count (the limit less GR) is written back before
 * anything outside the function may look at it; a check past the limit may move the limit, and
 * GR is then taken from the new one. The runtime keeps the count at 0 or above and the limit at
 * -1 or above, so neither difference overflows. */
#define QV_DIFF(a, b) ((int64_t)((uint64_t)(a) - (uint64_t)(b)))
#define QV_LEFT() QV_DIFF(I->h.gas.limit, I->h.gas.used)
#define RTRAP(c, n) qv_trap(I, QV_DIFF(I->h.gas.limit, GR), (uint64_t)(n), (c))
#define RCG(price, n) (GR = qv_cg(I, GR, (uint64_t)(price), (uint64_t)(n)))
#define RSYNC() (I->h.gas.used = QV_DIFF(I->h.gas.limit, GR))
#define RLOAD() (GR = QV_LEFT(), M = I->mem.data, ML = I->mem_len)
/* An access of w bytes at a_ is in bounds when a_ <= ML - w, compared signed (ML is at most
 * 2^32): ML - w is the same at every access of a loop. */
#define RLD(d, w, off, n) do { a_ = (uint32_t)(d) + (off); \
  if ((int64_t)a_ > (int64_t)ML - (w)) RTRAP(T_OOB, n); (d) = qv_ld##w(M + a_); } while (0)
#define RLDS(d, w, off, n) do { a_ = (uint32_t)(d) + (off); \
  if ((int64_t)a_ > (int64_t)ML - (w)) RTRAP(T_OOB, n); \
  (d) = (uint64_t)((int64_t)(qv_ld##w(M + a_) << (64 - 8 * (w))) >> (64 - 8 * (w))); } while (0)
#define RST(w, off, ad, v, n) do { a_ = (uint32_t)(ad) + (off); \
  if ((int64_t)a_ > (int64_t)ML - (w)) RTRAP(T_OOB, n); qv_st##w(M + a_, (v)); } while (0)
/* The same where the address is known to be in bounds, through values of the access's own
 * width. */
static inline uint64_t qv_ld1(const uint8_t* p) { uint8_t v; memcpy(&v, p, 1); return v; }
static inline uint64_t qv_ld2(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
static inline uint64_t qv_ld4(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline uint64_t qv_ld8(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }
static inline void qv_st1(uint8_t* p, uint64_t x) { uint8_t v = (uint8_t)x; memcpy(p, &v, 1); }
static inline void qv_st2(uint8_t* p, uint64_t x) { uint16_t v = (uint16_t)x; memcpy(p, &v, 2); }
static inline void qv_st4(uint8_t* p, uint64_t x) { uint32_t v = (uint32_t)x; memcpy(p, &v, 4); }
static inline void qv_st8(uint8_t* p, uint64_t x) { memcpy(p, &x, 8); }
#define RLDU(d, w, off) ((d) = qv_ld##w(M + (uint32_t)((uint32_t)(d) + (off))))
#define RLDSU(d, w, off) ((d) = (uint64_t)((int64_t)(qv_ld##w(M + (uint32_t)((uint32_t)(d) + \
  (off))) << (64 - 8 * (w))) >> (64 - 8 * (w))))
#define RSTU(w, off, ad, v) qv_st##w(M + (uint32_t)((uint32_t)(ad) + (off)), (v))
/* And where the address is a value below 2^32 that goes up turn by turn: the compiler sees
 * consecutive turns reach consecutive addresses. */
#define RLDW(d, w, off) ((d) = qv_ld##w(M + (d) + (off)))
#define RLDSW(d, w, off) ((d) = (uint64_t)((int64_t)(qv_ld##w(M + (d) + (off)) \
  << (64 - 8 * (w))) >> (64 - 8 * (w))))
#define RSTW(w, off, ad, v) qv_st##w(M + (ad) + (off), (v))
/* a where the 32-bit condition c holds, else b, without a branch: the compilers make a branch
 * of a ternary here, which on loaded data goes the wrong way about every other turn. */
static inline uint64_t qv_sel(uint64_t c, uint64_t a, uint64_t b) {
#if defined(__x86_64__) && defined(__GNUC__)
  __asm__("testl %k1, %k1\n\tcmovneq %2, %0" : "+r"(b) : "r"(c), "r"(a) : "cc");
  return b;
#else
  return b ^ ((a ^ b) & -(uint64_t)((uint32_t)c != 0));
#endif
}
/* A register-mode function's result and the gas left after it: callees in registers get the
 * gas left and their depth as arguments, and give the gas left back. */
typedef struct {
  uint64_t r;
  int64_t g;
} ret_t;
#define RET(v) do { q.r = (uint64_t)(v); q.g = GR; return q; } while (0)
/* A function that calls itself is written once as fK_in, with the level lv_ it runs at: fK runs
 * it at level 0, where its calls of itself run it again in line at level 1, whose calls are
 * calls of fK. An optimising compiler makes of it a copy of the body with a second inside it, so
 * half of the levels of a recursion are calls; otherwise the body calls itself. */
#ifdef __OPTIMIZE__
#define QVM_SELF static inline __attribute__((always_inline))
#define QV_SELF(lv, f, fi, ...) ((lv) ? f(__VA_ARGS__) : fi(__VA_ARGS__, 1))
#else
#define QVM_SELF static
#define QV_SELF(lv, f, fi, ...) fi(__VA_ARGS__, 1)
#endif
/* The temporaries of every generated function. */
#define TEMPS uint64_t* t_; uint32_t a_; uint64_t v_; int64_t u_; uint64_t* nl; uint64_t room, r; \
  uint32_t ha[8], hr, e, dd, ct_; ret_t q; \
  (void)t_; (void)a_; (void)v_; (void)u_; (void)nl; (void)room; (void)r; (void)ha; (void)hr; \
  (void)e; (void)dd; (void)ct_; (void)q
/* The numeric rules' arithmetic where no NaN comes out (then none went in), else the rules,
 * out of line. The values stay floating-point on both paths (a NaN's bits pass unchanged), so
 * the compiler keeps them in floating-point registers. */
static __attribute__((noinline, cold)) float qv_rules32(int op, float x, float y) {
  return lv_f32(lv_arith32(op, lv_b32(x), lv_b32(y)));
}
static __attribute__((noinline, cold)) double qv_rules64(int op, double x, double y) {
  return lv_f64(lv_arith64(op, lv_b64(x), lv_b64(y)));
}
static inline uint32_t qv_arith32(int op, uint32_t a, uint32_t b) {
  float x = lv_f32(a), y = lv_f32(b), z;
  switch (op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  if (__builtin_expect(z != z, 0)) z = qv_rules32(op, x, y);
  return lv_b32(z);
}
static inline uint64_t qv_arith64(int op, uint64_t a, uint64_t b) {
  double x = lv_f64(a), y = lv_f64(b), z;
  switch (op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  if (__builtin_expect(z != z, 0)) z = qv_rules64(op, x, y);
  return lv_b64(z);
}
/* The hardware's arithmetic alone, for float expressions whose value is looked at: a NaN
 * anywhere in one comes out of it. */
static inline uint64_t qv_hw32_(int op, uint64_t a, uint64_t b) {
  float x = lv_f32((uint32_t)a), y = lv_f32((uint32_t)b), z;
  switch (op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  return lv_b32(z);
}
static inline uint64_t qv_hw64_(int op, uint64_t a, uint64_t b) {
  double x = lv_f64(a), y = lv_f64(b), z;
  switch (op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  return lv_b64(z);
}
/* The rules on slots, with the values floating-point throughout. */
static inline uint64_t qv_rules32_(int op, uint64_t a, uint64_t b) {
  return lv_b32(qv_rules32(op, lv_f32((uint32_t)a), lv_f32((uint32_t)b)));
}
static inline uint64_t qv_rules64_(int op, uint64_t a, uint64_t b) {
  return lv_b64(qv_rules64(op, lv_f64(a), lv_f64(b)));
}
static inline int qv_isnan32(uint64_t a) { float x = lv_f32((uint32_t)a); return x != x; }
static inline int qv_isnan64(uint64_t a) { double x = lv_f64(a); return x != x; }
QVM_OPS wasm_rt_ops_t ops;
/* The runtime's trap never returns: it leaves the run through the guard of its entry point. */
static __attribute__((noreturn, cold, noinline)) void trap_(wasm_rt_trap_t c) {
  ops.wasm_rt_trap(c);
  __builtin_unreachable();
}
)";

// Out of line, for register-mode code: a trap with the gas count `g` less the refund `n`, and
// one instruction's gas check on the gas left `gr` (the gas left after it, from the limit as
// the check leaves it).
constexpr char kRegisterHelpers[] = R"(
static __attribute__((noreturn, cold, noinline)) void qv_trap(inst_t* I, int64_t g, uint64_t n,
                                                              wasm_rt_trap_t c) {
  I->h.gas.used = (int64_t)((uint64_t)g - n);
  trap_(c);
}
static __attribute__((noinline)) int64_t qv_cg(inst_t* I, int64_t gr, uint64_t price, uint64_t n) {
  const int64_t g = QV_DIFF(I->h.gas.limit, gr);
  int64_t u = (int64_t)((uint64_t)g + price);
  if (u > I->h.gas.limit) {
    I->h.gas.used = g;
    if (!ops.wasm_rt_gas_checkpoint(I->h.user_ctx, u)) qv_trap(I, g, n, T_GAS);
  }
  return QV_DIFF(I->h.gas.limit, u);
}
/* The checks of a piece that does not fit at once, one by one: `t` holds their prices. */
static __attribute__((noinline, cold)) int64_t qv_gs(inst_t* I, int64_t gr, const char* t) {
  while (*t) {
    uint64_t p = 0;
    while (*t >= '0' && *t <= '9') p = p * 10 + (uint64_t)(*t++ - '0');
    if (*t == ',') ++t;
    gr = qv_cg(I, gr, p, 0);
  }
  return gr;
}
#define GC(sum, t) do { if (__builtin_expect(GR >= (int64_t)(sum), 1)) GR -= (int64_t)(sum); \
  else GR = qv_gs(I, GR, t); } while (0)
)";

// A function whose execution form is at most this long and that calls itself at most this
// often runs its body in line at such calls.
constexpr int64_t kSelfInlineBytes = 2048;
constexpr int64_t kSelfInlineSites = 4;

std::string Hex64(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llxull", static_cast<unsigned long long>(v));
  return b;
}
std::string Dec(int64_t v) { return std::to_string(v); }

// A C string literal of any bytes.
std::string CString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == ' ' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    }
  }
  return out + "\"";
}

uint32_t Rd32(const std::vector<uint8_t>& c, int64_t at) {
  uint32_t v;
  std::memcpy(&v, c.data() + at, 4);
  return v;
}
uint64_t Rd64(const std::vector<uint8_t>& c, int64_t at) {
  uint64_t v;
  std::memcpy(&v, c.data() + at, 8);
  return v;
}

// A host function that stands in for an import while the module is linked here; the real one
// is resolved when the library is loaded.
std::shared_ptr<const wasm::HostFunction> Stub(const wasm::FunctionSig& sig) {
  auto h = std::make_shared<wasm::HostFunction>();
  h->params.push_back(wasm::HostKind::kPtr);
  for (size_t i = 0; i < sig.param_types.size(); ++i) h->params.push_back(wasm::HostKind::kUint32);
  if (!sig.return_types.empty()) h->results.push_back(wasm::HostKind::kUint32);
  return h;
}

// The providers of a module's imports, as the interpreter's loader makes them: imported globals
// read 0 here (their values come at load time).
Result<std::unique_ptr<wasm::Module>> Provider(const std::string& name,
                                               const wasm::Module& importer) {
  std::unique_ptr<wasm::Module> m = wasm::NewModule();
  if (!m->export_) m->export_ = std::make_unique<wasm::SectionExports>();
  if (!m->types) m->types = std::make_unique<wasm::SectionTypes>();
  if (!importer.import) return m;
  for (const wasm::ImportEntry& e : importer.import->entries) {
    if (e.module_name != name) continue;
    wasm::ExportEntry ex;
    ex.field_str = e.field_name;
    ex.kind = e.kind;
    switch (e.kind) {
      case wasm::ExternalFunction: {
        if (!importer.types || e.func_type >= importer.types->entries.size()) {
          return kErrBadFunctionType;
        }
        const wasm::FunctionSig& sig = importer.types->entries[e.func_type];
        if (sig.param_types.size() >= 8) return kErrBadFunctionType;
        wasm::Function fn;
        fn.sig = sig;
        fn.host = Stub(sig);
        m->types->entries.push_back(sig);
        ex.index = static_cast<uint32_t>(m->function_index_space.size());
        m->function_index_space.push_back(std::move(fn));
        break;
      }
      case wasm::ExternalTable:
        m->table_index_space.assign(1, {});
        ex.index = 0;
        break;
      case wasm::ExternalMemory:
        m->linear_memory_index_space.assign(1, {});
        ex.index = 0;
        break;
      case wasm::ExternalGlobal: {
        wasm::GlobalEntry g;
        g.type = e.global;
        switch (e.global.type) {
          case wasm::ValueTypeI32:
            g.init = {0x41, 0x00, 0x0b};
            break;
          case wasm::ValueTypeI64:
            g.init = {0x42, 0x00, 0x0b};
            break;
          case wasm::ValueTypeF32:
            g.init = {0x43, 0, 0, 0, 0, 0x0b};
            break;
          default:
            g.init = {0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b};
            break;
        }
        ex.index = static_cast<uint32_t>(m->global_index_space.size());
        m->global_index_space.push_back(std::move(g));
        break;
      }
      default:
        continue;
    }
    m->export_->entries[e.field_name] = ex;
    m->export_->names.push_back(e.field_name);
  }
  return m;
}

// The slot of a constant initializer, or the index of the global it copies.
struct Init {
  bool copy = false;
  uint32_t global = 0;
  uint64_t slot = 0;
  bool ok = false;
  bool i32 = false;  // an i32 result (data and element offsets need one)
};

Init DecodeInit(const std::vector<uint8_t>& e) {
  Init r;
  if (e.empty()) return r;
  wasm::internal::readpos::BytesReader rd(std::span<const uint8_t>(e.data() + 1, e.size() - 1));
  switch (e[0]) {
    case 0x41: {
      auto v = wasm::leb128::ReadVarint32(rd);
      if (!v.ok()) return r;
      r.slot = static_cast<uint64_t>(static_cast<int64_t>(*v));
      r.i32 = true;
      break;
    }
    case 0x42: {
      auto v = wasm::leb128::ReadVarint64(rd);
      if (!v.ok()) return r;
      r.slot = static_cast<uint64_t>(*v);
      break;
    }
    case 0x43: {
      if (e.size() < 6) return r;
      uint32_t b;
      std::memcpy(&b, e.data() + 1, 4);
      r.slot = b;
      break;
    }
    case 0x44: {
      if (e.size() < 10) return r;
      std::memcpy(&r.slot, e.data() + 1, 8);
      break;
    }
    case 0x23: {
      auto v = wasm::leb128::ReadVarUint32(rd);
      if (!v.ok()) return r;
      r.copy = true;
      r.global = *v;
      break;
    }
    default:
      return r;
  }
  r.ok = true;
  return r;
}

// The C of one numeric instruction over `sp` (the interpreter's fast path: operands are
// present).
const char* Numeric(uint8_t op) {
  switch (op) {
    case 0x45:
      return "{ uint32_t a = PU32(); PUSH(a == 0); }";
    case 0x46:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(a == b); }";
    case 0x47:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(a != b); }";
    case 0x48:
      return "{ int32_t b = (int32_t)PU32(), a = (int32_t)PU32(); PUSH(a < b); }";
    case 0x49:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(a < b); }";
    case 0x4a:
      return "{ int32_t b = (int32_t)PU32(), a = (int32_t)PU32(); PUSH(a > b); }";
    case 0x4b:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(a > b); }";
    case 0x4c:
      return "{ int32_t b = (int32_t)PU32(), a = (int32_t)PU32(); PUSH(a <= b); }";
    case 0x4d:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(a <= b); }";
    case 0x4e:
      return "{ int32_t b = (int32_t)PU32(), a = (int32_t)PU32(); PUSH(a >= b); }";
    case 0x4f:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(a >= b); }";
    case 0x50:
      return "{ uint64_t a = PU64(); PUSH(a == 0); }";
    case 0x51:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a == b); }";
    case 0x52:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a != b); }";
    case 0x53:
      return "{ int64_t b = (int64_t)PU64(), a = (int64_t)PU64(); PUSH(a < b); }";
    case 0x54:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a < b); }";
    case 0x55:
      return "{ int64_t b = (int64_t)PU64(), a = (int64_t)PU64(); PUSH(a > b); }";
    case 0x56:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a > b); }";
    case 0x57:
      return "{ int64_t b = (int64_t)PU64(), a = (int64_t)PU64(); PUSH(a <= b); }";
    case 0x58:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a <= b); }";
    case 0x59:
      return "{ int64_t b = (int64_t)PU64(), a = (int64_t)PU64(); PUSH(a >= b); }";
    case 0x5a:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a >= b); }";
    case 0x5b:
      return "{ float b = lv_f32(PU32()), a = lv_f32(PU32()); PUSH(a == b); }";
    case 0x5c:
      return "{ float b = lv_f32(PU32()), a = lv_f32(PU32()); PUSH(a != b); }";
    case 0x5d:
      return "{ float b = lv_f32(PU32()), a = lv_f32(PU32()); PUSH(a < b); }";
    case 0x5e:
      return "{ float b = lv_f32(PU32()), a = lv_f32(PU32()); PUSH(a > b); }";
    case 0x5f:
      return "{ float b = lv_f32(PU32()), a = lv_f32(PU32()); PUSH(a <= b); }";
    case 0x60:
      return "{ float b = lv_f32(PU32()), a = lv_f32(PU32()); PUSH(a >= b); }";
    case 0x61:
      return "{ double b = lv_f64(PU64()), a = lv_f64(PU64()); PUSH(a == b); }";
    case 0x62:
      return "{ double b = lv_f64(PU64()), a = lv_f64(PU64()); PUSH(a != b); }";
    case 0x63:
      return "{ double b = lv_f64(PU64()), a = lv_f64(PU64()); PUSH(a < b); }";
    case 0x64:
      return "{ double b = lv_f64(PU64()), a = lv_f64(PU64()); PUSH(a > b); }";
    case 0x65:
      return "{ double b = lv_f64(PU64()), a = lv_f64(PU64()); PUSH(a <= b); }";
    case 0x66:
      return "{ double b = lv_f64(PU64()), a = lv_f64(PU64()); PUSH(a >= b); }";
    case 0x67:
      return "{ uint32_t a = PU32(); PUSHU32(a ? __builtin_clz(a) : 32); }";
    case 0x68:
      return "{ uint32_t a = PU32(); PUSHU32(a ? __builtin_ctz(a) : 32); }";
    case 0x69:
      return "{ uint32_t a = PU32(); PUSHU32(__builtin_popcount(a)); }";
    case 0x6a:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(a + b); }";
    case 0x6b:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(a - b); }";
    case 0x6c:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(a * b); }";
    case 0x6d:
      return "{ uint32_t b = PU32(), a = PU32(); if (b == 0) TRAP(T_DIV, AFTER); "
             "PUSHI32((int32_t)b == -1 ? (int32_t)(0u - a) : (int32_t)a / (int32_t)b); }";
    case 0x6e:
      return "{ uint32_t b = PU32(), a = PU32(); if (b == 0) TRAP(T_DIV, AFTER); "
             "PUSHU32(a / b); }";
    case 0x6f:
      return "{ uint32_t b = PU32(), a = PU32(); if (b == 0) TRAP(T_DIV, AFTER); "
             "PUSHI32((int32_t)b == -1 ? 0 : (int32_t)a % (int32_t)b); }";
    case 0x70:
      return "{ uint32_t b = PU32(), a = PU32(); if (b == 0) TRAP(T_DIV, AFTER); "
             "PUSHU32(a % b); }";
    case 0x71:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(a & b); }";
    case 0x72:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(a | b); }";
    case 0x73:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(a ^ b); }";
    case 0x74:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(b >= 32 ? 0 : a << b); }";
    case 0x75:
      return "{ uint32_t b = PU32(), a = PU32(); int32_t sa = (int32_t)a; "
             "PUSHI32(b >= 32 ? (sa < 0 ? -1 : 0) : sa >> b); }";
    case 0x76:
      return "{ uint32_t b = PU32(), a = PU32(); PUSHU32(b >= 32 ? 0 : a >> b); }";
    case 0x77:
      return "{ uint32_t b = PU32() & 31, a = PU32(); "
             "PUSHU32(b ? (a << b) | (a >> (32 - b)) : a); }";
    case 0x78:
      return "{ uint32_t b = PU32() & 31, a = PU32(); "
             "PUSHU32(b ? (a >> b) | (a << (32 - b)) : a); }";
    case 0x79:
      return "{ uint64_t a = PU64(); PUSH(a ? __builtin_clzll(a) : 64); }";
    case 0x7a:
      return "{ uint64_t a = PU64(); PUSH(a ? __builtin_ctzll(a) : 64); }";
    case 0x7b:
      return "{ uint64_t a = PU64(); PUSH(__builtin_popcountll(a)); }";
    case 0x7c:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a + b); }";
    case 0x7d:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a - b); }";
    case 0x7e:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a * b); }";
    case 0x7f:
      return "{ uint64_t b = PU64(), a = PU64(); if (b == 0) TRAP(T_DIV, AFTER); "
             "PUSH((int64_t)b == -1 ? 0 - a : (uint64_t)((int64_t)a / (int64_t)b)); }";
    case 0x80:
      return "{ uint64_t b = PU64(), a = PU64(); if (b == 0) TRAP(T_DIV, AFTER); PUSH(a / b); }";
    case 0x81:
      return "{ uint64_t b = PU64(), a = PU64(); if (b == 0) TRAP(T_DIV, AFTER); "
             "PUSH((int64_t)b == -1 ? 0 : (uint64_t)((int64_t)a % (int64_t)b)); }";
    case 0x82:
      return "{ uint64_t b = PU64(), a = PU64(); if (b == 0) TRAP(T_DIV, AFTER); PUSH(a % b); }";
    case 0x83:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a & b); }";
    case 0x84:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a | b); }";
    case 0x85:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(a ^ b); }";
    case 0x86:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(b >= 64 ? 0 : a << b); }";
    case 0x87:
      return "{ uint64_t b = PU64(), a = PU64(); int64_t sa = (int64_t)a; "
             "PUSH((uint64_t)(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b)); }";
    case 0x88:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(b >= 64 ? 0 : a >> b); }";
    case 0x89:
      return "{ uint64_t b = PU64() & 63, a = PU64(); PUSH(b ? (a << b) | (a >> (64 - b)) : a); }";
    case 0x8a:
      return "{ uint64_t b = PU64() & 63, a = PU64(); PUSH(b ? (a >> b) | (a << (64 - b)) : a); }";
    case 0x8b:
      return "{ uint32_t a = PU32(); PUSH(lv_f32_abs(a)); }";
    case 0x8c:
      return "{ uint32_t a = PU32(); PUSH(a ^ LV_F32_SIGN); }";
    case 0x8d:
      return "{ uint32_t a = PU32(); PUSH(lv_round32(0, a)); }";
    case 0x8e:
      return "{ uint32_t a = PU32(); PUSH(lv_round32(1, a)); }";
    case 0x8f:
      return "{ uint32_t a = PU32(); PUSH(lv_round32(2, a)); }";
    case 0x90:
      return "{ uint32_t a = PU32(); PUSH(lv_nearest32(a)); }";
    case 0x91:
      return "{ uint32_t a = PU32(); PUSH(lv_sqrt32(a)); }";
    case 0x92:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(qv_arith32(0, a, b)); }";
    case 0x93:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(qv_arith32(1, a, b)); }";
    case 0x94:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(qv_arith32(2, a, b)); }";
    case 0x95:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(qv_arith32(3, a, b)); }";
    case 0x96:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(lv_minmax32(a, b, 1)); }";
    case 0x97:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(lv_minmax32(a, b, 0)); }";
    case 0x98:
      return "{ uint32_t b = PU32(), a = PU32(); PUSH(lv_f32_copysign(a, b)); }";
    case 0x99:
      return "{ uint64_t a = PU64(); PUSH(a & ~LV_F64_SIGN); }";
    case 0x9a:
      return "{ uint64_t a = PU64(); PUSH(a ^ LV_F64_SIGN); }";
    case 0x9b:
      return "{ uint64_t a = PU64(); PUSH(lv_round64(0, a)); }";
    case 0x9c:
      return "{ uint64_t a = PU64(); PUSH(lv_round64(1, a)); }";
    case 0x9d:
      return "{ uint64_t a = PU64(); PUSH(lv_round64(2, a)); }";
    case 0x9e:
      return "{ uint64_t a = PU64(); PUSH(lv_nearest64(a)); }";
    case 0x9f:
      return "{ uint64_t a = PU64(); PUSH(lv_sqrt64(a)); }";
    case 0xa0:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(qv_arith64(0, a, b)); }";
    case 0xa1:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(qv_arith64(1, a, b)); }";
    case 0xa2:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(qv_arith64(2, a, b)); }";
    case 0xa3:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(qv_arith64(3, a, b)); }";
    case 0xa4:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(lv_minmax64(a, b, 1)); }";
    case 0xa5:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH(lv_minmax64(a, b, 0)); }";
    case 0xa6:
      return "{ uint64_t b = PU64(), a = PU64(); PUSH((b & ~LV_F64_SIGN) | (a & LV_F64_SIGN)); }";
    case 0xa7:
      return "{ uint64_t a = PU64(); PUSHU32((uint32_t)a); }";
    case 0xa8:
      return "{ uint32_t a = PU32(); PUSHI32(lv_trunc_s32((double)lv_f32(a))); }";
    case 0xa9:
      return "{ uint32_t a = PU32(); PUSHU32(lv_trunc_u32((double)lv_f32(a))); }";
    case 0xaa:
      return "{ uint64_t a = PU64(); PUSHI32(lv_trunc_s32(lv_f64(a))); }";
    case 0xab:
      return "{ uint64_t a = PU64(); PUSHU32(lv_trunc_u32(lv_f64(a))); }";
    case 0xac:
      return "{ uint32_t a = PU32(); PUSHI32((int32_t)a); }";
    case 0xad:
      return "{ uint32_t a = PU32(); PUSHU32(a); }";
    case 0xae:
      return "{ uint32_t a = PU32(); PUSH((uint64_t)lv_trunc_s64((double)lv_f32(a))); }";
    case 0xaf:
      return "{ uint32_t a = PU32(); PUSH(lv_trunc_u64((double)lv_f32(a))); }";
    case 0xb0:
      return "{ uint64_t a = PU64(); PUSH((uint64_t)lv_trunc_s64(lv_f64(a))); }";
    case 0xb1:
      return "{ uint64_t a = PU64(); PUSH(lv_trunc_u64(lv_f64(a))); }";
    case 0xb2:
      return "{ uint32_t a = PU32(); PUSH(lv_b32((float)(int32_t)a)); }";
    case 0xb3:
      return "{ uint32_t a = PU32(); PUSH(lv_b32((float)a)); }";
    case 0xb4:
      return "{ uint64_t a = PU64(); PUSH(lv_b32((float)(int64_t)a)); }";
    case 0xb5:
      return "{ uint64_t a = PU64(); PUSH(lv_b32((float)a)); }";
    case 0xb6:
      return "{ uint64_t a = PU64(); PUSH(lv_demote(a)); }";
    case 0xb7:
      return "{ uint32_t a = PU32(); PUSH(lv_b64((double)(int32_t)a)); }";
    case 0xb8:
      return "{ uint32_t a = PU32(); PUSH(lv_b64((double)a)); }";
    case 0xb9:
      return "{ uint64_t a = PU64(); PUSH(lv_b64((double)(int64_t)a)); }";
    case 0xba:
      return "{ uint64_t a = PU64(); PUSH(lv_b64((double)a)); }";
    case 0xbb:
      return "{ uint32_t a = PU32(); PUSH(lv_promote(a)); }";
    case 0xbc:
    case 0xbe:
      return "{ uint32_t a = PU32(); PUSHU32(a); }";
    case 0xbd:
    case 0xbf:
      return "{ uint64_t a = PU64(); PUSH(a); }";
    default:
      return nullptr;
  }
}

// One module's translation.
class Writer {
 public:
  Writer(const wasm::Module& m, const Options& opt) : m_(m), opt_(opt) {}

  Status Run(std::string* out);

 private:
  struct Fn {
    bool host = false;
    uint32_t import = 0;  // position among the function imports
    std::shared_ptr<const lexec::CompiledFunction> c;
    bool failed = false;
    int sig = 0;  // canonical signature id
    // Operand-stack height at each position of the execution form, when the heights are
    // static (-1: not reached); empty when the function keeps its stack in the slots.
    std::vector<int32_t> heights;
    bool reg() const { return !heights.empty(); }
  };

  int SigId(const wasm::FunctionSig& s) {
    for (size_t i = 0; i < sigs_.size(); ++i) {
      if (sigs_[i].param_types == s.param_types && sigs_[i].return_types == s.return_types) {
        return static_cast<int>(i);
      }
    }
    sigs_.push_back(s);
    return static_cast<int>(sigs_.size() - 1);
  }
  // The call of function `k` from code whose stack pointer is `sp` and base `base`.
  void EmitCall(std::string& o, uint32_t k, int64_t after);
  Status EmitFunction(std::string& o, uint32_t k);
  // The heights of function `k` when they are static and small enough for C variables.
  std::vector<int32_t> StaticHeights(uint32_t k);
  // The call of compiled function `k` whose frame starts at `nl`, with argument values `args`:
  // statements that end with the result in `r` (declared by them).
  std::string CallCompiled(uint32_t k, const std::string& nl, const std::vector<std::string>& args,
                           const std::string& after);
  Status EmitRegisterFunction(std::string& o, uint32_t k);
  // The gas checks of function `k` written without checked copies: each straight run's gas is
  // charged in pieces, each ending at an instruction that may trap or act outside the frame, so
  // that an out-of-gas stop found by the price list is where the copy would stop. By position:
  // checks before the instruction there and after it; positions from `copies` on are the
  // checked copies, not written. False when the execution form is not as expected.
  struct GasCheck {
    int64_t sum = 0;
    std::string prices;  // each check's price, in order, comma-separated
  };
  bool SingleCopyChecks(uint32_t k, std::map<int64_t, GasCheck>* before,
                        std::map<int64_t, GasCheck>* after, int64_t* copies);
  // Whether the instruction at `p` of `code` neither traps nor acts outside the frame.
  bool Quiet(const lexec::CompiledFunction& f, int64_t p) const;
  // A function's leaf: from its start, runs of quiet instructions that forward branches and
  // fall-throughs reach, some of them going on to a return, none to a loop's head. A call may
  // run a copy of it where the gas left covers its costliest path: a path that reaches a
  // return is what the call would have done (nothing in it acts outside the frame, and every
  // check on it passes), one that leaves it has changed nothing and the call is made. By
  // position, in order: its runs (none: no leaf) and the costliest path's sum.
  struct Leaf {
    std::vector<int64_t> runs;
    int64_t most = 0;
  };
  const Leaf& LeafOf(uint32_t g);
  // The copy of `g`'s leaf at the call at `site` with argument values `args`, leaving the
  // result in `result` and going to `done` when a path reaches a return, else going on.
  // With `entry`, a label K<site> just past the copy's check lets code that checked for it
  // come in.
  std::string InlineLeaf(uint32_t g, int64_t site, const std::vector<std::string>& args,
                         const std::string& result, const std::string& done, bool entry);
  std::map<uint32_t, Leaf> leaves_;
  void EmitSigDispatcher(std::string& o, int sig);
  void EmitNewHandle(std::string& o);
  void EmitExports(std::string& o);

  const wasm::Module& m_;
  const Options opt_;
  std::vector<Fn> fns_;
  std::vector<wasm::FunctionSig> sigs_;
  std::vector<std::pair<std::string, std::string>> func_imports_;
  struct GlobalImport {
    std::string module, name;
    wasm::ValueType type;
  };
  std::vector<GlobalImport> global_imports_;
  bool has_memory_ = false;
  std::vector<uint32_t> table_;
  // Signatures whose indirect calls from register-mode code go through a dispatcher.
  std::set<int> dispatched_;
  // Whether a function with its stack in the slots makes an indirect call.
  bool any_dispatch_ = false;
  // Whether register-mode functions are written without checked copies (a large module).
  bool single_copy_ = false;
  // Whether the slots always hold the frames of calls below the depth limit.
  bool frames_fit_ = false;
  // Numeric instructions the functions use, each written once as an inline function.
  std::set<uint8_t> numeric_used_;
};

void Writer::EmitCall(std::string& o, uint32_t k, int64_t after) {
  const std::string a = Dec(after);
  if (k >= fns_.size()) {
    o += "TRAP(T_ARG, " + a + ");\n";
    return;
  }
  const Fn& f = fns_[k];
  if (f.host) {
    const wasm::FunctionSig& sig = m_.function_index_space[k].sig;
    const size_t n = sig.param_types.size();
    for (size_t i = n; i >= 1; --i) {
      o += "if (sp == base) TRAP(T_ARG, " + a + "); ha[" + Dec(i - 1) + "] = (uint32_t)*--sp;\n";
    }
    o += "I->h.stack_top = sp;\n";
    o += "hr = ops.wasm_rt_call_func(I->h.user_ctx, imports[" + Dec(f.import) + "], ha, " +
         Dec(n) + ");\n";
    if (!sig.return_types.empty()) {
      o += "if (sp == I->slots_end) TRAP(T_STACK, " + a + "); *sp++ = (uint64_t)hr;\n";
    }
    return;
  }
  if (f.failed) {
    o += "TRAP(T_ARG, " + a + ");\n";
    return;
  }
  const lexec::CompiledFunction& c = *f.c;
  o += "if (I->h.call_stack_depth >= 500) TRAP(T_STACK, " + a + ");\n";
  o += "I->h.call_stack_depth++;\n";
  o += "if ((uint64_t)(sp - base) < " + Dec(c.args) + "u) TRAP(T_ARG, " + a + ");\n";
  o += "nl = sp - " + Dec(c.args) + ";\n";
  o += "room = (uint64_t)(I->slots_end - nl);\n";
  o += "if (" + Dec(c.total_local_vars) + "u > room || " + Dec(c.max_depth) + "u + 1 > room - " +
       Dec(c.total_local_vars) + "u) TRAP(T_STACK, " + a + ");\n";
  if (c.total_local_vars > c.args && !f.reg()) {
    o += "memset(nl + " + Dec(c.args) + ", 0, " + Dec((c.total_local_vars - c.args) * 8) + ");\n";
  }
  if (f.reg()) {
    // The callee publishes its own depth before calls out; it is put back here.
    o += "dd = I->h.call_stack_depth;\nq = f" + Dec(k) +
         "(I, nl, dd, QV_LEFT()";
    for (uint64_t i = 0; i < c.args; ++i) o += ", nl[" + Dec(static_cast<int64_t>(i)) + "]";
    o += ");\nI->h.gas.used = QV_DIFF(I->h.gas.limit, q.g); r = q.r; I->h.call_stack_depth = dd;\n";
  } else {
    o += "r = f" + Dec(k) + "(I, nl);\n";
  }
  o += "I->h.call_stack_depth--;\n";
  o += "sp = nl;\n";
  if (c.returns) o += "if (sp == I->slots_end) TRAP(T_STACK, " + a + "); *sp++ = r;\n";
}

// How many values a numeric instruction's C takes from the stack.
int NumericPops(std::string_view t) {
  int n = 0;
  for (size_t at = t.find("PU"); at != std::string_view::npos; at = t.find("PU", at + 2)) {
    if (t.compare(at, 6, "PU32()") == 0 || t.compare(at, 6, "PU64()") == 0) ++n;
  }
  return n;
}

std::string Slot(int64_t i) { return "s" + Dec(i); }


// The inline function of numeric instruction `op`: its operands (the deeper first) in, the
// result out; a trap takes the gas count (the limit less the gas left `GR`) less the refund `n`.
// The body is the instruction's C over a stack of its own, which the compiler keeps in
// registers.
std::string NumericFunction(uint8_t op) {
  const char* t = Numeric(op);
  const int pops = NumericPops(t);
  std::string body = t;
  for (size_t at = body.find("TRAP("); at != std::string::npos; at = body.find("TRAP(", at + 2)) {
    body.insert(at, "R");
  }
  for (size_t at = body.find("AFTER"); at != std::string::npos; at = body.find("AFTER")) {
    body.replace(at, 5, "n");
  }
  std::string o = "static inline uint64_t qv_n" + Dec(op) +
                  "(inst_t* I, int64_t GR, uint64_t n, uint64_t x0" +
                  (pops == 2 ? ", uint64_t x1" : "") + ") {\n";
  o += "uint64_t st_[2]; uint64_t* sp = st_;\n(void)I; (void)GR; (void)n;\n*sp++ = x0;\n";
  if (pops == 2) o += "*sp++ = x1;\n";
  return o + body + "\nreturn st_[0];\n}\n";
}

std::vector<int32_t> Writer::StaticHeights(uint32_t k) {
  const lexec::CompiledFunction& f = *fns_[k].c;
  if (f.max_depth < 0 || f.total_local_vars + static_cast<uint64_t>(f.max_depth) >
                             opt_.max_register_slots) {
    return {};
  }
  const std::vector<uint8_t>& code = f.exec_code;
  const int64_t len = static_cast<int64_t>(code.size());
  const int64_t max = f.max_depth;
  std::vector<bool> starts(code.size() + 1, false);
  for (int64_t p = 0; p < len;) {
    const int64_t size = lexec::ExecInstrSize(code[static_cast<size_t>(p)]);
    if (size <= 0 || p + size > len) return {};
    starts[static_cast<size_t>(p)] = true;
    p += size;
  }
  std::vector<int32_t> h(code.size(), -1);
  std::vector<int64_t> work;
  bool ok = true;
  // Control reaching `at` with `height` values on the stack.
  auto reach = [&](int64_t at, int64_t height) {
    if (at < 0 || at >= len || !starts[static_cast<size_t>(at)] || height < 0 || height > max) {
      ok = false;
      return;
    }
    int32_t& slot = h[static_cast<size_t>(at)];
    if (slot < 0) {
      slot = static_cast<int32_t>(height);
      work.push_back(at);
    } else if (slot != height) {
      ok = false;
    }
  };
  // The height at a branch target: `discard` values below the top go, the top kept or not.
  auto branch = [&](int64_t at, int64_t x, uint64_t discard, bool preserve) {
    if (discard > static_cast<uint64_t>(x) || (preserve && x < 1)) {
      ok = false;
      return;
    }
    reach(at, x - static_cast<int64_t>(discard) + (preserve ? 1 : 0));
  };
  const size_t nlocals = f.total_local_vars;
  reach(0, 0);
  while (ok && !work.empty()) {
    const int64_t p = work.back();
    work.pop_back();
    const int64_t x = h[static_cast<size_t>(p)];
    const uint8_t op = code[static_cast<size_t>(p)];
    const int64_t next = p + lexec::ExecInstrSize(op);
    // Values taken and left by a falling-through instruction; none falls through when `term`.
    int64_t pops = 0, pushes = 0;
    bool term = false;
    if (op == lexec::kOpGasRun) {
      reach(static_cast<int64_t>(Rd64(code, p + 9)), x);
    } else if (op == ops::CheckGas || op == ops::Nop || op == cc::OpDiscard) {
      if (op == cc::OpDiscard) pops = static_cast<int64_t>(std::min<uint64_t>(Rd64(code, p + 1), 1u << 30));
    } else if (op == ops::Return || op == ops::Unreachable) {
      term = true;
    } else if (op == cc::OpJmp) {
      reach(static_cast<int64_t>(Rd64(code, p + 1)), x);
      term = true;
    } else if (op == cc::OpJmpZ) {
      pops = 1;
      if (x >= 1) reach(static_cast<int64_t>(Rd64(code, p + 1)), x - 1);
    } else if (op == cc::OpJmpNz) {
      pops = 1;
      if (x >= 1) {
        branch(static_cast<int64_t>(Rd64(code, p + 1)), x - 1, Rd64(code, p + 10),
               code[static_cast<size_t>(p + 9)] != 0);
      }
    } else if (op == ops::BrTable) {
      const uint64_t index = Rd64(code, p + 1);
      if (x < 1 || index >= f.exec_tables.size()) return {};
      const cc::BranchTable& t = f.exec_tables[index];
      for (size_t i = 0; i <= t.targets.size(); ++i) {
        const cc::Target& tg = i < t.targets.size() ? t.targets[i] : t.default_target;
        if (!tg.return_) {
          branch(tg.addr, x - 1, static_cast<uint64_t>(std::max<int64_t>(tg.discard, 0)),
                 tg.preserve_top);
          if (tg.discard < 0) ok = false;
        }
      }
      term = true;
    } else if (op == cc::OpDiscardPreserveTop) {
      const uint64_t n = Rd64(code, p + 1);
      if (x < 1 || n > static_cast<uint64_t>(x)) return {};
      pushes = 1 - static_cast<int64_t>(n);
    } else if (op == ops::Call) {
      const uint32_t callee = Rd32(code, p + 1);
      if (callee >= fns_.size() || fns_[callee].failed) {
        term = true;
      } else if (fns_[callee].host) {
        const wasm::FunctionSig& sig = m_.function_index_space[callee].sig;
        pops = static_cast<int64_t>(sig.param_types.size());
        pushes = sig.return_types.empty() ? 0 : 1;
      } else {
        pops = static_cast<int64_t>(fns_[callee].c->args);
        pushes = fns_[callee].c->returns ? 1 : 0;
      }
    } else if (op == ops::CallIndirect) {
      const uint32_t type_index = Rd32(code, p + 1);
      if (!m_.types || type_index >= m_.types->entries.size() ||
          (table_.empty() && m_.table_index_space.empty())) {
        term = true;
      } else {
        const wasm::FunctionSig& sig = m_.types->entries[type_index];
        const int want = SigId(sig);
        // Every function the table gives this signature takes and leaves what it names.
        for (uint32_t t : table_) {
          if (t >= fns_.size() || fns_[t].sig != want || fns_[t].host || fns_[t].failed) continue;
          if (fns_[t].c->args != sig.param_types.size() ||
              fns_[t].c->returns != !sig.return_types.empty()) {
            return {};
          }
        }
        pops = 1 + static_cast<int64_t>(sig.param_types.size());
        pushes = sig.return_types.empty() ? 0 : 1;
      }
    } else if (op == ops::Drop) {
      pops = 1;
    } else if (op == ops::Select) {
      pops = 3;
      pushes = 1;
    } else if (op == ops::GetLocal || op == ops::SetLocal || op == ops::TeeLocal) {
      if (Rd32(code, p + 1) >= nlocals) {
        term = true;
      } else if (op == ops::GetLocal) {
        pushes = 1;
      } else {
        pops = 1;
        pushes = op == ops::TeeLocal ? 1 : 0;
      }
    } else if (op == ops::GetGlobal || op == ops::SetGlobal) {
      if (Rd32(code, p + 1) >= m_.global_index_space.size()) {
        term = true;
      } else if (op == ops::GetGlobal) {
        pushes = 1;
      } else {
        pops = 1;
      }
    } else if (op == ops::I32Const || op == ops::F32Const || op == ops::I64Const ||
               op == ops::F64Const || op == ops::CurrentMemory) {
      pushes = 1;
    } else if ((op >= ops::I32Load && op <= ops::I64Load32u) || op == ops::GrowMemory) {
      pops = pushes = 1;
    } else if (op >= ops::I32Store && op <= ops::I64Store32) {
      pops = 2;
    } else if (const char* num = Numeric(op)) {
      pops = NumericPops(num);
      pushes = 1;
    } else {
      term = true;
    }
    if (!ok || x < pops) return {};
    if (!term) reach(next, x - pops + pushes);
  }
  if (!ok) return {};
  return h;
}

std::string Writer::CallCompiled(uint32_t k, const std::string& nl,
                                 const std::vector<std::string>& args, const std::string& after) {
  const Fn& f = fns_[k];
  const lexec::CompiledFunction& c = *f.c;
  std::string o = "if (I->h.call_stack_depth >= 500) TRAP(T_STACK, " + after + ");\n";
  o += "I->h.call_stack_depth++;\n";
  o += "nl = " + nl + ";\n";
  // The callee's locals and its deepest stack plus one fit in the slots left from `nl`.
  o += "if ((uint64_t)(I->slots_end - nl) < " + Dec(c.total_local_vars) + "u + " +
       Dec(c.max_depth) + "u + 1u) TRAP(T_STACK, " + after + ");\n";
  if (f.reg()) {
    o += "dd = I->h.call_stack_depth;\nq = f" + Dec(k) +
         "(I, nl, dd, QV_LEFT()";
    for (const std::string& a : args) o += ", " + a;
    o += ");\nI->h.gas.used = QV_DIFF(I->h.gas.limit, q.g); r = q.r; I->h.call_stack_depth = dd;\n";
  } else {
    for (size_t i = 0; i < args.size(); ++i) {
      o += "nl[" + Dec(static_cast<int64_t>(i)) + "] = " + args[i] + ";\n";
    }
    if (c.total_local_vars > c.args) {
      o += "memset(nl + " + Dec(c.args) + ", 0, " + Dec((c.total_local_vars - c.args) * 8) +
           ");\n";
    }
    o += "r = f" + Dec(k) + "(I, nl);\n";
  }
  o += "I->h.call_stack_depth--;\n";
  return o;
}

void Writer::EmitSigDispatcher(std::string& o, int sig) {
  const wasm::FunctionSig& s = sigs_[static_cast<size_t>(sig)];
  const size_t n = s.param_types.size();
  o += "TEMPS;\nswitch (fn) {\n";
  std::set<uint32_t> seen;
  std::vector<std::string> args;
  for (size_t i = 0; i < n; ++i) args.push_back("p" + Dec(static_cast<int64_t>(i)));
  for (uint32_t k : table_) {
    if (k >= fns_.size() || fns_[k].sig != sig || !seen.insert(k).second) continue;
    o += "case " + Dec(k) + ": {\n";
    if (fns_[k].host) {
      for (size_t i = 0; i < n; ++i) o += "ha[" + Dec(static_cast<int64_t>(i)) + "] = (uint32_t)" + args[i] + ";\n";
      o += "I->h.stack_top = frame;\n";
      o += "return (uint64_t)ops.wasm_rt_call_func(I->h.user_ctx, imports[" +
           Dec(fns_[k].import) + "], ha, " + Dec(static_cast<int64_t>(n)) + ");\n";
    } else if (fns_[k].failed) {
      o += "TRAP(T_ARG, 0);\n";
    } else {
      o += CallCompiled(k, "frame", args, "0");
      o += "return r;\n";
    }
    o += "}\n";
  }
  o += "default: TRAP(T_INDIRECT, 0);\n}\n}\n\n";
}

bool Writer::Quiet(const lexec::CompiledFunction& f, int64_t p) const {
  const std::vector<uint8_t>& code = f.exec_code;
  const uint8_t op = code[static_cast<size_t>(p)];
  if (op == ops::GetLocal || op == ops::SetLocal || op == ops::TeeLocal) {
    return Rd32(code, p + 1) < f.total_local_vars;
  }
  if (op == ops::GetGlobal) return Rd32(code, p + 1) < m_.global_index_space.size();
  if (op == ops::I32Const || op == ops::F32Const || op == ops::I64Const || op == ops::F64Const ||
      op == ops::Select || op == ops::Drop || op == ops::Nop || op == cc::OpDiscard ||
      op == cc::OpDiscardPreserveTop || op == ops::CurrentMemory) {
    return true;
  }
  const char* num = Numeric(op);
  return num != nullptr && std::strstr(num, "TRAP(") == nullptr;
}

namespace {
// Where control goes from `q` past unconditional jumps.
int64_t Follow(const std::vector<uint8_t>& code, int64_t q) {
  const int64_t len = static_cast<int64_t>(code.size());
  for (int i = 0; i < 8 && q >= 0 && q < len && code[static_cast<size_t>(q)] == cc::OpJmp; ++i) {
    q = static_cast<int64_t>(Rd64(code, q + 1));
  }
  return q;
}
}  // namespace

const Writer::Leaf& Writer::LeafOf(uint32_t g) {
  if (auto it = leaves_.find(g); it != leaves_.end()) return it->second;
  Leaf& leaf = leaves_[g];
  const Fn& fn = fns_[g];
  if (fn.host || fn.failed || !fn.c || !fn.reg() || single_copy_) return leaf;
  const lexec::CompiledFunction& c = *fn.c;
  const std::vector<uint8_t>& code = c.exec_code;
  const std::vector<int32_t>& h = fn.heights;
  const int64_t len = static_cast<int64_t>(code.size());
  if (c.total_local_vars > 8 || c.max_depth > 8 || len < 17 || code[0] != lexec::kOpGasRun) {
    return leaf;
  }
  std::set<int64_t> charged, heads;
  for (const auto& r : c.refunds) charged.insert(r.start);
  // Loop heads, where the code itself (not the checked copies after it) branches back.
  int64_t main_end = len;
  for (int64_t p = 0; p < main_end; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
    if (code[static_cast<size_t>(p)] == lexec::kOpGasRun) {
      main_end = std::min(main_end, static_cast<int64_t>(Rd64(code, p + 9)));
    }
  }
  for (int64_t p = 0; p < main_end; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
    const uint8_t op = code[static_cast<size_t>(p)];
    if ((op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) &&
        static_cast<int64_t>(Rd64(code, p + 1)) <= p) {
      heads.insert(static_cast<int64_t>(Rd64(code, p + 1)));
    }
    if (op == ops::BrTable) {
      const cc::BranchTable& t = c.exec_tables[Rd64(code, p + 1)];
      for (size_t i = 0; i <= t.targets.size(); ++i) {
        const cc::Target& tg = i < t.targets.size() ? t.targets[i] : t.default_target;
        if (!tg.return_ && tg.addr <= p) heads.insert(tg.addr);
      }
    }
  }
  // A run whose instructions are quiet but for a last branch.
  auto fits = [&](int64_t r) {
    if (r < 0 || r >= main_end || code[static_cast<size_t>(r)] != lexec::kOpGasRun ||
        h[static_cast<size_t>(r)] < 0 || heads.count(r) != 0 ||
        static_cast<int64_t>(Rd64(code, r + 1)) < 0) {
      return false;
    }
    for (int64_t q = r + 17; q < len && charged.count(q) != 0;
         q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
      const uint8_t op = code[static_cast<size_t>(q)];
      const int64_t next = q + lexec::ExecInstrSize(op);
      const bool last = next >= len || charged.count(next) == 0;
      if (!Quiet(c, q) && !(last && (op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz ||
                                     op == ops::Return))) {
        return false;
      }
    }
    return true;
  };
  // Where control goes from a run: its branch target and fall-through.
  auto exits = [&](int64_t r, std::vector<int64_t>* to) {
    int64_t q = r + 17, end = -1;
    while (q < len && charged.count(q) != 0) {
      end = q;
      q += lexec::ExecInstrSize(code[static_cast<size_t>(q)]);
    }
    const uint8_t op = end < 0 ? 0 : code[static_cast<size_t>(end)];
    if (op == ops::Return) {
      to->push_back(end);
      return;
    }
    if (op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) {
      to->push_back(Follow(code, static_cast<int64_t>(Rd64(code, end + 1))));
    }
    if (op != cc::OpJmp) to->push_back(Follow(code, q));
  };
  auto returns = [&](int64_t t) {
    return t >= 0 && t < len && code[static_cast<size_t>(t)] == ops::Return &&
           h[static_cast<size_t>(t)] >= (c.returns ? 1 : 0);
  };
  if (!fits(0)) return leaf;
  std::set<int64_t> runs = {0};
  bool ends = false;
  int64_t instrs = 0;
  for (auto it = runs.begin(); it != runs.end(); ++it) {
    std::vector<int64_t> to;
    exits(*it, &to);
    for (int64_t q = *it + 17; q < len && charged.count(q) != 0;
         q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
      ++instrs;
    }
    for (int64_t t : to) {
      if (returns(t)) {
        ends = true;
      } else if (t > *it && runs.size() < 4 && fits(t)) {
        runs.insert(t);
      }
    }
  }
  if (!ends || instrs > 32) return leaf;
  std::map<int64_t, int64_t> most;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    std::vector<int64_t> to;
    exits(*it, &to);
    int64_t after = 0;
    for (int64_t t : to) {
      if (runs.count(t) != 0 && t > *it) after = std::max(after, most[t]);
    }
    int64_t v;
    if (__builtin_add_overflow(static_cast<int64_t>(Rd64(code, *it + 1)), after, &v) ||
        v > (int64_t{1} << 40)) {
      return leaf;
    }
    most[*it] = v;
  }
  leaf.runs.assign(runs.begin(), runs.end());
  leaf.most = most[0];
  return leaf;
}

std::string Writer::InlineLeaf(uint32_t g, int64_t site, const std::vector<std::string>& args,
                               const std::string& result, const std::string& done, bool entry) {
  const Leaf& leaf = LeafOf(g);
  const lexec::CompiledFunction& c = *fns_[g].c;
  const std::vector<uint8_t>& code = c.exec_code;
  const std::vector<int32_t>& h = fns_[g].heights;
  const int64_t len = static_cast<int64_t>(code.size());
  std::set<int64_t> charged;
  for (const auto& r : c.refunds) charged.insert(r.start);
  const std::set<int64_t> runs(leaf.runs.begin(), leaf.runs.end());
  const std::string site_s = Dec(site);
  auto sl = [](int64_t i) { return "is" + Dec(i); };
  auto lab = [&](int64_t r) { return "J" + site_s + "_" + Dec(r); };
  // Control going to `t` at height `x`: on in the copy, out with the result, or to the call.
  auto to = [&](int64_t t) -> std::string {
    t = Follow(code, t);
    if (t >= 0 && t < len && code[static_cast<size_t>(t)] == ops::Return) {
      const int64_t x = h[static_cast<size_t>(t)];
      if (x >= 1 || !c.returns) {
        return "{ " + (c.returns ? result + " = " + sl(x - 1) + "; " : std::string()) +
               "GR = ig_; goto " + done + "; }";
      }
    }
    if (runs.count(t) != 0) return "goto " + lab(t) + ";";
    return "goto B" + site_s + ";";
  };
  auto moves = [&](int64_t x, uint64_t discard, bool preserve) {
    if (preserve && discard != 0) {
      return sl(x - static_cast<int64_t>(discard)) + " = " + sl(x - 1) + "; ";
    }
    if (preserve) return sl(x) + " = " + sl(x - 1) + "; ";
    return std::string();
  };
  std::string o = "/* leaf of f" + Dec(g) + " */\nif (__builtin_expect(GR >= (int64_t)" +
                  Hex64(static_cast<uint64_t>(leaf.most)) + ", 1)) {\n";
  if (entry) o += "K" + site_s + ":;\n";
  for (uint64_t i = 0; i < c.total_local_vars; ++i) {
    o += "il" + Dec(static_cast<int64_t>(i)) + " = " + (i < args.size() ? args[i] : "0") + ";\n";
  }
  o += "ig_ = GR;\n";
  for (int64_t r : leaf.runs) {
    o += lab(r) + ":;\nig_ -= (int64_t)" + Hex64(Rd64(code, r + 1)) + ";\n";
    int64_t q = r + 17;
    bool falls = true;
    for (; q < len && charged.count(q) != 0;
         q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
      const uint8_t op = code[static_cast<size_t>(q)];
      const int64_t x = h[static_cast<size_t>(q)];
      if (op == cc::OpJmp) {
        o += to(static_cast<int64_t>(Rd64(code, q + 1))) + "\n";
        falls = false;
      } else if (op == ops::Return) {
        o += to(q) + "\n";
        falls = false;
      } else if (op == cc::OpJmpZ) {
        o += "if ((uint32_t)" + sl(x - 1) + " == 0) " +
             to(static_cast<int64_t>(Rd64(code, q + 1))) + "\n";
      } else if (op == cc::OpJmpNz) {
        o += "if ((uint32_t)" + sl(x - 1) + " != 0) { " +
             moves(x - 1, Rd64(code, q + 10), code[static_cast<size_t>(q + 9)] != 0) +
             to(static_cast<int64_t>(Rd64(code, q + 1))) + " }\n";
      } else if (op == ops::GetLocal) {
        o += sl(x) + " = il" + Dec(Rd32(code, q + 1)) + ";\n";
      } else if (op == ops::SetLocal || op == ops::TeeLocal) {
        o += "il" + Dec(Rd32(code, q + 1)) + " = " + sl(x - 1) + ";\n";
      } else if (op == ops::GetGlobal) {
        o += sl(x) + " = I->g[" + Dec(Rd32(code, q + 1)) + "];\n";
      } else if (op == ops::I32Const || op == ops::F32Const) {
        o += sl(x) + " = " + Hex64(Rd32(code, q + 1)) + ";\n";
      } else if (op == ops::I64Const || op == ops::F64Const) {
        o += sl(x) + " = " + Hex64(Rd64(code, q + 1)) + ";\n";
      } else if (op == ops::Select) {
        o += "if ((uint32_t)" + sl(x - 1) + " == 0) " + sl(x - 3) + " = " + sl(x - 2) + ";\n";
      } else if (op == cc::OpDiscardPreserveTop) {
        const int64_t n = static_cast<int64_t>(Rd64(code, q + 1));
        if (n != 1) o += sl(x - n) + " = " + sl(x - 1) + ";\n";
      } else if (op == ops::CurrentMemory) {
        o += sl(x) + " = (uint64_t)(int64_t)(int32_t)(uint32_t)(ML / 65536);\n";
      } else if (const char* num = Numeric(op)) {
        numeric_used_.insert(op);
        const std::string f = "qv_n" + Dec(op) + "(I, GR, 0, ";
        o += NumericPops(num) == 2 ? sl(x - 2) + " = " + f + sl(x - 2) + ", " + sl(x - 1) + ");\n"
                                   : sl(x - 1) + " = " + f + sl(x - 1) + ");\n";
      }
    }
    if (falls) o += to(q) + "\n";
  }
  return o + "}\nB" + site_s + ":;\n";
}

bool Writer::SingleCopyChecks(uint32_t k, std::map<int64_t, GasCheck>* before,
                              std::map<int64_t, GasCheck>* after, int64_t* copies) {
  const lexec::CompiledFunction& f = *fns_[k].c;
  const std::vector<uint8_t>& code = f.exec_code;
  const int64_t len = static_cast<int64_t>(code.size());
  std::set<int64_t> charged;
  for (const auto& r : f.refunds) charged.insert(r.start);
  *copies = len;
  std::vector<int64_t> runs;
  for (int64_t p = 0; p < len;) {
    const uint8_t op = code[static_cast<size_t>(p)];
    const int64_t size = lexec::ExecInstrSize(op);
    if (size <= 0 || p + size > len) return false;
    if (op == lexec::kOpGasRun) {
      const int64_t slow = static_cast<int64_t>(Rd64(code, p + 9));
      if (slow <= p || slow >= len) return false;
      *copies = std::min(*copies, slow);
      runs.push_back(p);
    }
    p += size;
  }
  for (int64_t p : runs) {
    if (p >= *copies) return false;
    // The run's instructions, and the checks of its copy before each and after the last.
    std::vector<int64_t> at;
    for (int64_t q = p + 17; q < *copies && charged.count(q) != 0;
         q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
      at.push_back(q);
    }
    // A run that ends in a jump, call or return has no checks after it: the copy of the next
    // run may follow.
    bool ends = false;
    if (!at.empty()) {
      const uint8_t last = code[static_cast<size_t>(at.back())];
      ends = last == cc::OpJmp || last == cc::OpJmpZ || last == cc::OpJmpNz ||
             last == ops::BrTable || last == ops::Return || last == ops::Call ||
             last == ops::CallIndirect;
    }
    std::vector<std::vector<int64_t>> prices(at.size() + 1);
    int64_t c = static_cast<int64_t>(Rd64(code, p + 9));
    for (size_t i = 0; i <= at.size(); ++i) {
      if (i == at.size() && ends) break;
      while (c < len && code[static_cast<size_t>(c)] == ops::CheckGas) {
        prices[i].push_back(static_cast<int64_t>(Rd64(code, c + 1)));
        c += lexec::ExecInstrSize(ops::CheckGas);
      }
      if (i == at.size()) break;
      if (c >= len || code[static_cast<size_t>(c)] != code[static_cast<size_t>(at[i])]) {
        return false;
      }
      c += lexec::ExecInstrSize(code[static_cast<size_t>(c)]);
    }
    int64_t total = 0;
    for (const auto& v : prices) {
      for (int64_t x : v) {
        if (x < 0 || __builtin_add_overflow(total, x, &total)) return false;
      }
    }
    if (total != static_cast<int64_t>(Rd64(code, p + 1))) return false;
    // Pieces: up to and including each instruction that is not quiet; the quiet rest takes the
    // checks after the last instruction too.
    GasCheck piece;
    int64_t first = -1;
    auto add = [&](const std::vector<int64_t>& v) {
      for (int64_t x : v) {
        piece.sum += x;
        piece.prices += (piece.prices.empty() ? "" : ",") + Dec(x);
      }
    };
    auto close = [&](std::map<int64_t, GasCheck>* where, int64_t pos) {
      if (!piece.prices.empty()) (*where)[pos] = piece;
      piece = {};
      first = -1;
    };
    for (size_t i = 0; i < at.size(); ++i) {
      if (first < 0) first = at[i];
      add(prices[i]);
      if (!Quiet(f, at[i])) close(before, first);
    }
    add(prices[at.size()]);
    if (first >= 0) {
      close(before, first);
    } else {
      close(after, at.empty() ? p : at.back());
    }
  }
  return true;
}

Status Writer::EmitRegisterFunction(std::string& o, uint32_t k) {
  const Fn& fn = fns_[k];
  const lexec::CompiledFunction& f = *fn.c;
  const std::vector<uint8_t>& code = f.exec_code;
  const std::vector<int32_t>& h = fn.heights;
  std::map<int64_t, int64_t> after;
  for (const auto& r : f.refunds) after[r.start] = r.after;
  const uint64_t nlocals = f.total_local_vars;
  const int64_t len = static_cast<int64_t>(code.size());
  const std::string name = "f" + Dec(k);
  std::string params = "(inst_t* I, uint64_t* fp, uint32_t d, int64_t GR";
  for (uint64_t i = 0; i < f.args; ++i) params += ", uint64_t p" + Dec(static_cast<int64_t>(i));
  // Calls of the function itself (not made jumps back below) run its body in line once where
  // the body is small and such calls few: the compiled body grows by a copy per call.
  int64_t self_sites = 0;
  for (int64_t p = 0; p < len; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
    if (code[static_cast<size_t>(p)] == ops::Call && Rd32(code, p + 1) == k) ++self_sites;
  }
  const bool self_inline = !single_copy_ && self_sites > 0 && self_sites <= kSelfInlineSites &&
                           len <= kSelfInlineBytes;
  bool self_called = false;  // set when such a call is written
  const size_t head = o.size();
  o += "QVM_FN ret_t " + name + params + ") {\n";
  const size_t head_end = o.size();
  for (uint64_t i = 0; i < nlocals; ++i) {
    const std::string v = Dec(static_cast<int64_t>(i));
    o += "uint64_t l" + v + " = " + (i < f.args ? "p" + v : std::string("0")) + ";\n";
  }
  for (int64_t i = 0; i < f.max_depth; ++i) o += "uint64_t " + Slot(i) + ";\n";
  o += "uint8_t* M = I->mem.data;\nuint64_t ML = I->mem_len;\n";
  o += "uint64_t* const SE = I->slots_end;\n";
  o += "(void)fp; (void)M; (void)ML; (void)d; (void)SE;\nTEMPS;\n";
  // The checked copies of the runs come after the code itself, and branch back into it.
  int64_t main_end = len;
  for (int64_t p = 0; p < main_end; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
    if (code[static_cast<size_t>(p)] == lexec::kOpGasRun) {
      main_end = std::min(main_end, static_cast<int64_t>(Rd64(code, p + 9)));
    }
  }
  // The locals and slots of the leaves copied in (the callees' largest), declared once.
  {
    uint64_t leaf_locals = 0;
    int64_t leaf_slots = 0;
    bool any = false;
    for (int64_t p = 0; p < main_end; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
      if (code[static_cast<size_t>(p)] != ops::Call || h[static_cast<size_t>(p)] < 0) continue;
      const uint32_t callee = Rd32(code, p + 1);
      if (callee >= fns_.size() || LeafOf(callee).runs.empty()) continue;
      any = true;
      leaf_locals = std::max(leaf_locals, fns_[callee].c->total_local_vars);
      leaf_slots = std::max(leaf_slots, fns_[callee].c->max_depth);
    }
    if (any) {
      o += "int64_t ig_; (void)ig_;\n";
      for (uint64_t i = 0; i < leaf_locals; ++i) {
        o += "uint64_t il" + Dec(static_cast<int64_t>(i)) + "; (void)il" +
             Dec(static_cast<int64_t>(i)) + ";\n";
      }
      for (int64_t i = 0; i < leaf_slots; ++i) {
        o += "uint64_t is" + Dec(i) + "; (void)is" + Dec(i) + ";\n";
      }
    }
  }
  // Calls out see the gas in the instance and may change it, the limit and the memory.
  const char* kReload = "RLOAD();\n";
  // The frame position of a stack of height `x`, as the interpreter lays frames out.
  auto at = [&](int64_t x) {
    return "fp + " + Dec(static_cast<int64_t>(nlocals) + x);
  };
  std::map<int64_t, GasCheck> checks_before, checks_after;
  int64_t copies = len;
  const bool single = single_copy_ && SingleCopyChecks(k, &checks_before, &checks_after, &copies);
  if (!single) copies = len;
  // One piece's gas: charged at once when it fits, else check by check as the copy would.
  auto charge = [&](const GasCheck& c) {
    return "GC(" + Hex64(static_cast<uint64_t>(c.sum)) + ",\"" + c.prices + "\");\n";
  };
  // Runs charged as one piece (every instruction quiet but perhaps the last, and nothing checked
  // after that one), in a function whose body runs in line at its calls of itself: where the
  // gas left does not cover such a run, its copy's checks go one by one through the price list
  // out of line and the run goes on as where it fits, so neither level keeps a checked copy of
  // it, nor the values such a copy would need. By run: its piece.
  std::map<int64_t, GasCheck> whole;
  if (!single && self_inline) {
    std::map<int64_t, GasCheck> before, after_last;
    int64_t end = len;
    if (SingleCopyChecks(k, &before, &after_last, &end)) {
      std::set<int64_t> starts;
      for (const auto& r : f.refunds) starts.insert(r.start);
      for (int64_t p = 0; p < end; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
        if (code[static_cast<size_t>(p)] != lexec::kOpGasRun) continue;
        int64_t first = -1, last = p;
        for (int64_t q = p + 17; q < end && starts.count(q) != 0;
             q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
          if (first < 0) first = q;
          last = q;
        }
        size_t pieces = 0;
        for (const auto* m : {&before, &after_last}) {
          for (auto it = m->lower_bound(p); it != m->end() && it->first <= last; ++it) ++pieces;
        }
        if (pieces != 1) continue;
        if (first >= 0 && before.count(first) != 0) whole[p] = before[first];
        if (first < 0 && after_last.count(p) != 0) whole[p] = after_last[p];
      }
    }
  }
  std::vector<bool> target(code.size() + 1, false);
  auto mark = [&](int64_t t) {
    if (t >= 0 && t < len) target[static_cast<size_t>(t)] = true;
  };
  std::set<int64_t> charged;
  for (const auto& r : f.refunds) charged.insert(r.start);
  // The last charged instruction of the run charged at `run` (-1: none), and the position after
  // it.
  auto run_end = [&](int64_t run, int64_t* next) {
    int64_t q = run + 17, end = -1;
    while (q < copies && charged.count(q) != 0) {
      end = q;
      q += lexec::ExecInstrSize(code[static_cast<size_t>(q)]);
    }
    *next = q;
    return end;
  };
  // Loops of straight runs: from the run charged at `p`, runs that each end in a conditional
  // branch and fall through to the next, the last ending in a branch back to `p`. Where the gas
  // left covers a few turns, the turns are written one after another under one check, each run
  // adding its sum as it starts: the count is exact wherever control leaves, and the checks of
  // the turns between are those the same gas and limit would pass (nothing in the runs can
  // change them). By loop head: its runs and how many turns go under one check.
  struct Cycle {
    std::vector<int64_t> runs;
    int64_t turns = 0;
    int64_t exit = -1;  // where a conditional branch back falls through to
  };
  std::map<int64_t, Cycle> cycles;
  if (!single) {
    for (int64_t p = 0; p < copies; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
      if (code[static_cast<size_t>(p)] != lexec::kOpGasRun || h[static_cast<size_t>(p)] < 0) {
        continue;
      }
      Cycle c;
      int64_t run = p, sum = 0, instrs = 0;
      bool ok = false;
      while (c.runs.size() < 8) {
        const int64_t s = static_cast<int64_t>(Rd64(code, run + 1));
        if (s < 0 || __builtin_add_overflow(sum, s, &sum)) break;
        c.runs.push_back(run);
        int64_t q;
        const int64_t end = run_end(run, &q);
        if (end < 0) break;
        for (int64_t i = run + 17; i <= end;
             i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
          ++instrs;
        }
        const uint8_t op = code[static_cast<size_t>(end)];
        if ((op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) &&
            static_cast<int64_t>(Rd64(code, end + 1)) == p) {
          if (op != cc::OpJmp) {
            if (q >= copies || h[static_cast<size_t>(q)] < 0) break;
            c.exit = q;
          }
          ok = true;
          break;
        }
        if ((op != cc::OpJmpZ && op != cc::OpJmpNz) || q >= copies ||
            code[static_cast<size_t>(q)] != lexec::kOpGasRun || h[static_cast<size_t>(q)] < 0) {
          break;
        }
        run = q;
      }
      if (!ok || instrs == 0) continue;
      c.turns = std::min<int64_t>(8, 320 / instrs);
      int64_t all;
      if (c.turns < 2 || __builtin_mul_overflow(sum, c.turns, &all)) continue;
      if (c.exit >= 0) mark(c.exit);
      cycles[p] = std::move(c);
    }
  }
  // Counted loops: a loop of straight runs whose every way out is a test of one local against
  // a bound (`i < n`, `i <= n`, signed or not, with n a constant or a local the loop does not
  // write), the local going up by a constant once a turn, and whose every memory access is at
  // a constant address, at the local or at the local shifted left by a constant. Where the gas
  // left, the tests and the bounds of the accesses at the last of a few turns (the values go
  // up with the turns, and none wraps) let those turns run to the end, they run without the
  // tests and the bounds checks: the local (below 2^32 through those turns) held in 64 bits,
  // going up by a 64-bit addition, its shifts that give addresses made in 64 bits, and the
  // accesses at those values made at the value itself, so that the compiler sees one turn's
  // accesses follow the last's. By loop head: the condition, its turns' way-out branches, the
  // turns and whether they go as a C loop, the counter, the additions and shifts made in 64
  // bits and the accesses at such values.
  struct Counted {
    std::string when;
    std::set<int64_t> tests;
    int64_t turns = 0;
    bool loop = false;
    uint32_t counter = 0;
    std::set<int64_t> wide;
    std::set<int64_t> direct;
  };
  std::map<int64_t, Counted> counted;
  auto counted_cycle = [&](int64_t head, const Cycle& cy) -> std::optional<Counted> {
    if (cy.exit >= 0) return std::nullopt;
    // The turn's instructions in order, the branch ending each run apart.
    std::vector<int64_t> at;
    std::vector<int64_t> ends;
    for (int64_t r : cy.runs) {
      int64_t q;
      const int64_t end = run_end(r, &q);
      for (int64_t i = r + 17; i < end; i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
        at.push_back(i);
      }
      ends.push_back(end);
    }
    if (code[static_cast<size_t>(ends.back())] != cc::OpJmp) return std::nullopt;
    auto op_at = [&](int64_t q) { return code[static_cast<size_t>(q)]; };
    auto index_of = [&](int64_t q) {
      return static_cast<int64_t>(std::find(at.begin(), at.end(), q) - at.begin());
    };
    // The tests: a compare of local.get i with a bound right before each run's branch.
    struct Test {
      int64_t get;  // the local.get of i
      bool is_signed, strict;
      std::string bound;
    };
    std::vector<Test> tests;
    int64_t i_local = -1;
    Counted out;
    for (size_t r = 0; r + 1 < cy.runs.size(); ++r) {
      const int64_t e = ends[r];
      const uint8_t bop = op_at(e);
      // The three instructions before the branch.
      std::vector<int64_t> run_at;
      for (int64_t i = cy.runs[r] + 17; i < e; i += lexec::ExecInstrSize(op_at(i))) {
        run_at.push_back(i);
      }
      // An eqz before the branch turns its sense.
      const bool eqz = !run_at.empty() && op_at(run_at.back()) == 0x45;
      if (eqz) run_at.pop_back();
      if (run_at.size() < 3) return std::nullopt;
      const int64_t cmp = run_at[run_at.size() - 1], b = run_at[run_at.size() - 2],
                    g = run_at[run_at.size() - 3];
      const uint8_t c = op_at(cmp);
      if (op_at(g) != ops::GetLocal || c < 0x48 || c > 0x4f) return std::nullopt;
      const uint32_t li = Rd32(code, g + 1);
      if (li >= nlocals || (i_local >= 0 && li != static_cast<uint32_t>(i_local))) {
        return std::nullopt;
      }
      i_local = li;
      Test t;
      t.get = g;
      t.is_signed = (c - 0x48) % 2 == 0;
      // Going on: for a branch out when the compare holds (ge, gt), while it fails; for one
      // out when it fails (lt, le), while it holds.
      const bool out_when_true = (bop == cc::OpJmpNz) != eqz;
      if (bop != cc::OpJmpNz && bop != cc::OpJmpZ) return std::nullopt;
      if (out_when_true && (c == 0x4e || c == 0x4f)) {
        t.strict = true;  // ge: on while i < n
      } else if (out_when_true && (c == 0x4a || c == 0x4b)) {
        t.strict = false;  // gt: on while i <= n
      } else if (!out_when_true && (c == 0x48 || c == 0x49)) {
        t.strict = true;
      } else if (!out_when_true && (c == 0x4c || c == 0x4d)) {
        t.strict = false;
      } else {
        return std::nullopt;
      }
      const std::string cast = t.is_signed ? "(int64_t)(int32_t)" : "(int64_t)(uint32_t)";
      if (op_at(b) == ops::GetLocal && Rd32(code, b + 1) < nlocals) {
        t.bound = cast + "l" + Dec(Rd32(code, b + 1));
      } else if (op_at(b) == ops::I32Const) {
        t.bound = cast + Hex64(Rd32(code, b + 1)) + "";
      } else {
        return std::nullopt;
      }
      tests.push_back(t);
      out.tests.insert(e);
    }
    if (tests.empty() || i_local < 0) return std::nullopt;
    // The one write of i: i = i + c. No other local the tests read is written.
    int64_t inc = -1;
    uint64_t step = 0;
    std::set<uint32_t> bounds;
    for (const Test& t : tests) {
      const int64_t b = t.get + lexec::ExecInstrSize(ops::GetLocal);
      if (op_at(b) == ops::GetLocal) bounds.insert(Rd32(code, b + 1));
    }
    for (size_t j = 0; j < at.size(); ++j) {
      const uint8_t op = op_at(at[j]);
      if (op == ops::GrowMemory) return std::nullopt;
      if (op != ops::SetLocal && op != ops::TeeLocal) continue;
      const uint32_t l = Rd32(code, at[j] + 1);
      if (bounds.count(l) != 0) return std::nullopt;
      if (l != static_cast<uint32_t>(i_local)) continue;
      if (inc >= 0 || op != ops::SetLocal || j < 3 || op_at(at[j - 3]) != ops::GetLocal ||
          Rd32(code, at[j - 3] + 1) != static_cast<uint32_t>(i_local) ||
          op_at(at[j - 2]) != ops::I32Const || op_at(at[j - 1]) != 0x6a) {
        return std::nullopt;
      }
      step = Rd32(code, at[j - 2] + 1);
      if (step == 0 || step > (1u << 16)) return std::nullopt;
      inc = static_cast<int64_t>(j);
    }
    if (inc < 0) return std::nullopt;
    // Turns that store go as a C loop, which costs no more code for more of them: enough for
    // the compiler to make vectors of sixteen consecutive bytes. Others go as copies, which
    // gcc does not make into vector code that computes more than the turns did.
    out.loop = std::any_of(at.begin(), at.end(), [&](int64_t q) {
      return op_at(q) >= ops::I32Store && op_at(q) <= ops::I64Store32;
    });
    uint64_t turn_sum = 0;
    for (int64_t r : cy.runs) turn_sum += Rd64(code, r + 1);
    if (turn_sum > (uint64_t{1} << 48)) return std::nullopt;
    out.turns = out.loop ? 16
                         : std::max<int64_t>(cy.turns, std::min<int64_t>(
                                                           16, 320 / static_cast<int64_t>(at.size())));
    out.counter = static_cast<uint32_t>(i_local);
    out.wide.insert(at[static_cast<size_t>(inc - 1)]);
    const uint64_t turns = static_cast<uint64_t>(out.turns);
    const std::string li = "l" + Dec(i_local);
    // The value of i read at turn-order index `j` in the last turn, and after the turns.
    auto last = [&](int64_t j, const char* cast) {
      const uint64_t ups = (turns - 1) + (j > inc ? 1 : 0);
      return "(" + std::string(cast) + li + " + (int64_t)" + Hex64(ups * step) + ")";
    };
    std::string when;
    bool any_signed = false;
    for (const Test& t : tests) {
      any_signed |= t.is_signed;
      when += " && " +
              last(index_of(t.get), t.is_signed ? "(int64_t)(int32_t)" : "(int64_t)(uint32_t)") +
              (t.strict ? " < " : " <= ") + t.bound;
    }
    // None wraps: i stays within its range through the turns.
    const std::string after = Hex64(turns * step);
    when += " && (uint64_t)(uint32_t)" + li + " + " + after + " <= 0xffffffffull";
    if (any_signed) {
      when += " && (int64_t)(int32_t)" + li + " + (int64_t)" + after + " <= (int64_t)0x7fffffff";
    }
    // The accesses, by the values on a stack followed through the turn: each address is a
    // constant, i as read at some point, or that shifted left by a constant.
    struct Value {
      int kind = 0;    // 0 unknown, 1 a constant, 2 i read at turn-order index `j`
      uint64_t k = 0;  // the constant, or the shift
      int64_t j = 0;
      int64_t shl = -1;  // the shift that made it
    };
    std::vector<Value> st(static_cast<size_t>(
        h[static_cast<size_t>(cy.runs[0] + 17)] < 0 ? 0 : h[static_cast<size_t>(cy.runs[0] + 17)]));
    std::vector<int64_t> order;  // the turn's instructions with the run ends
    for (int64_t r : cy.runs) {
      int64_t q;
      const int64_t end = run_end(r, &q);
      for (int64_t i = r + 17; i <= end; i += lexec::ExecInstrSize(op_at(i))) order.push_back(i);
    }
    static const int kLW[] = {4, 8, 4, 8, 1, 1, 2, 2, 1, 1, 2, 2, 4, 4};
    static const int kSW[] = {4, 8, 4, 8, 1, 2, 1, 2, 4};
    for (int64_t q : order) {
      if (q == order.back()) break;  // the branch back
      if (h[static_cast<size_t>(q)] != static_cast<int64_t>(st.size())) return std::nullopt;
      const uint8_t op = op_at(q);
      auto pop = [&](size_t n) {
        if (st.size() < n) return false;
        st.resize(st.size() - n);
        return true;
      };
      if (op == ops::GetLocal) {
        Value v;
        if (Rd32(code, q + 1) == static_cast<uint32_t>(i_local)) v = {2, 0, index_of(q)};
        st.push_back(v);
      } else if (op == ops::I32Const) {
        st.push_back({1, Rd32(code, q + 1), 0});
      } else if (op == ops::I64Const || op == ops::F32Const || op == ops::F64Const ||
                 op == ops::GetGlobal || op == ops::CurrentMemory) {
        st.push_back({});
      } else if (op == ops::SetLocal || op == ops::SetGlobal || op == ops::Drop ||
                 op == cc::OpJmpZ || op == cc::OpJmpNz) {
        if (!pop(1)) return std::nullopt;
      } else if (op == ops::TeeLocal) {
        if (st.empty()) return std::nullopt;
        st.back() = {};
      } else if (op == ops::Select) {
        if (!pop(3)) return std::nullopt;
        st.push_back({});
      } else if (op == ops::Nop || op == ops::CheckGas) {
      } else if ((op >= ops::I32Load && op <= ops::I64Load32u) ||
                 (op >= ops::I32Store && op <= ops::I64Store32)) {
        const bool load = op <= ops::I64Load32u;
        const int w = load ? kLW[op - ops::I32Load] : kSW[op - ops::I32Store];
        const uint32_t off = Rd32(code, q + 1);
        if (st.size() < (load ? 1u : 2u)) return std::nullopt;
        const Value a = st[st.size() - (load ? 1 : 2)];
        std::string addr;  // the largest address over the turns
        if (a.kind == 1) {
          addr = "(uint64_t)(uint32_t)((uint32_t)" + Hex64(a.k) + " + " + Dec(off) + "u)";
        } else if (a.kind == 2) {
          addr = "((uint64_t)" + last(a.j, "(uint32_t)") + " << " + Dec(static_cast<int64_t>(a.k)) +
                 ") + " + Dec(off) + "u";
          out.direct.insert(q);
          if (a.shl >= 0) out.wide.insert(a.shl);
        } else {
          return std::nullopt;
        }
        when += " && " + addr + " + " + Dec(w) + "u <= ML";
        pop(load ? 1 : 2);
        if (load) st.push_back({});
      } else if (op == 0x74) {
        if (st.size() < 2) return std::nullopt;
        const Value b = st.back(), a = st[st.size() - 2];
        pop(2);
        Value v;
        if (a.kind == 2 && a.k == 0 && b.kind == 1 && b.k < 32) v = {2, b.k, a.j, q};
        st.push_back(v);
      } else if (const char* num = Numeric(op)) {
        if (!pop(static_cast<size_t>(NumericPops(num)))) return std::nullopt;
        st.push_back({});
      } else {
        return std::nullopt;
      }
    }
    out.when = when;
    return out;
  };
  for (const auto& [head, cy] : cycles) {
    if (auto c = counted_cycle(head, cy)) counted[head] = std::move(*c);
  }
  // Loops with branches inside: from a loop head, the runs of the loop's body that forward
  // branches and fall-throughs reach without passing a call or another loop's head. Where the
  // gas left covers the costliest path through them once, a copy of them runs the turn under
  // one check, each run adding its sum as it starts: the count is exact wherever control goes,
  // and every check on the way is one the same gas and limit would pass (nothing in the runs
  // can change them). Branches back to the head and out of the body go to the usual code. By
  // loop head: its runs, in order, and the costliest path's sum.
  struct Body {
    std::set<int64_t> runs;
    int64_t most = 0;
    std::map<int64_t, int64_t> selects;  // by run ending in such a branch: the run it skips
  };
  std::map<int64_t, Body> bodies;
  // The branch targets of instruction `e` and whether control may also fall through it.
  auto successors = [&](int64_t e, std::vector<int64_t>* to) {
    const uint8_t op = code[static_cast<size_t>(e)];
    if (op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) {
      to->push_back(static_cast<int64_t>(Rd64(code, e + 1)));
      return op != cc::OpJmp;
    }
    if (op == ops::BrTable) {
      const cc::BranchTable& t = f.exec_tables[Rd64(code, e + 1)];
      for (size_t i = 0; i <= t.targets.size(); ++i) {
        const cc::Target& tg = i < t.targets.size() ? t.targets[i] : t.default_target;
        if (!tg.return_) to->push_back(tg.addr);
      }
      return false;
    }
    return op != ops::Return && op != ops::Unreachable;
  };
  // Past checks of nothing: in a copy that checked for all it runs, such a check passes.
  auto through = [&](int64_t t) {
    while (t >= 0 && t < len && code[static_cast<size_t>(t)] == ops::CheckGas &&
           Rd64(code, t + 1) == 0 && h[static_cast<size_t>(t)] >= 0) {
      t += lexec::ExecInstrSize(ops::CheckGas);
    }
    return t;
  };
  if (!single) {
    const int64_t main = std::min(main_end, copies);
    std::map<int64_t, int64_t> loop_end;  // by loop head, its last branch back
    for (int64_t p = 0; p < main; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
      if (h[static_cast<size_t>(p)] < 0) continue;
      std::vector<int64_t> to;
      successors(p, &to);
      for (int64_t t : to) {
        if (t <= p) loop_end[t] = std::max(loop_end[t], p);
      }
    }
    // A run the copy may hold: reached, charged at once, with nothing that may move the gas
    // or the limit (calls) or the memory (growth).
    auto plain = [&](int64_t r) {
      if (r < 0 || r >= main || code[static_cast<size_t>(r)] != lexec::kOpGasRun ||
          h[static_cast<size_t>(r)] < 0 || static_cast<int64_t>(Rd64(code, r + 1)) < 0) {
        return false;
      }
      int64_t q;
      const int64_t end = run_end(r, &q);
      for (int64_t i = r + 17; i <= end; i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
        const uint8_t op = code[static_cast<size_t>(i)];
        if (op == ops::Call || op == ops::CallIndirect || op == ops::GrowMemory ||
            op == ops::CheckGas || op == lexec::kOpGasRun) {
          return false;
        }
      }
      return true;
    };
    for (const auto& [head, last] : loop_end) {
      if (cycles.count(head) != 0 || !plain(head)) continue;
      Body b;
      b.runs.insert(head);
      int64_t instrs = 0;
      std::map<int64_t, std::vector<int64_t>> next;  // in-body successors of each run
      for (auto it = b.runs.begin(); it != b.runs.end(); ++it) {
        const int64_t r = *it;
        int64_t q;
        const int64_t end = run_end(r, &q);
        std::vector<int64_t> to;
        bool falls = true;
        if (end >= 0) {
          for (int64_t i = r + 17; i <= end;
               i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
            ++instrs;
          }
          falls = successors(end, &to);
        }
        if (falls) to.push_back(q);
        for (int64_t t0 : to) {
          const int64_t t = through(t0);
          if (t > r && t <= last && loop_end.count(t) == 0 && b.runs.size() < 16 &&
              (b.runs.count(t) != 0 || plain(t))) {
            b.runs.insert(t);
            next[r].push_back(t);
          } else {
            mark(t0);
          }
        }
      }
      if (b.runs.size() < 2 || instrs > 400) continue;
      // The costliest path from each run on, the later runs first.
      std::map<int64_t, int64_t> most;
      bool ok = true;
      for (auto it = b.runs.rbegin(); it != b.runs.rend(); ++it) {
        int64_t after = 0;
        for (int64_t t : next[*it]) after = std::max(after, most[t]);
        int64_t v;
        if (__builtin_add_overflow(static_cast<int64_t>(Rd64(code, *it + 1)), after, &v) ||
            v > (int64_t{1} << 48)) {
          ok = false;
          break;
        }
        most[*it] = v;
      }
      if (!ok) continue;
      b.most = most[head];
      // A branch over a run that only sets a local, ending a run that loads, goes as a select
      // (qv_sel) where no later run of the turn but the one going back both reads the local
      // and loads: the select waits for the loads of its condition, which holds up only the
      // next turn, where a branch on loaded data goes the wrong way about every other turn;
      // loads a later run made at the local would wait too, and the compares of their values.
      auto loads = [&](uint8_t op) { return op >= ops::I32Load && op <= ops::I64Load32u; };
      auto pure = [&](uint8_t op) {
        return op == ops::GetLocal || op == ops::I32Const || op == ops::I64Const ||
               (op >= 0x45 && op <= 0x5a) || (op >= 0x6a && op <= 0x6c) ||
               (op >= 0x71 && op <= 0x78) || (op >= 0x7c && op <= 0x7e) ||
               (op >= 0x83 && op <= 0x8a) || op == 0xa7 || op == 0xac || op == 0xad;
      };
      for (int64_t r : b.runs) {
        int64_t q, qs;
        const int64_t end = run_end(r, &q);
        if (end < 0 || code[static_cast<size_t>(end)] != cc::OpJmpZ) continue;
        const int64_t set = through(q);
        const int64_t over = through(static_cast<int64_t>(Rd64(code, end + 1)));
        const int64_t set_end = b.runs.count(set) != 0 ? run_end(set, &qs) : -1;
        if (set == head || set_end < 0 || b.runs.count(over) == 0 || through(qs) != over ||
            code[static_cast<size_t>(set_end)] != ops::SetLocal ||
            h[static_cast<size_t>(set_end)] != h[static_cast<size_t>(end)]) {
          continue;
        }
        const uint32_t l = Rd32(code, set_end + 1);
        bool fits = l < nlocals, on_loads = false;
        int64_t n = 0;
        for (int64_t i = r + 17; i < end; i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
          on_loads |= loads(code[static_cast<size_t>(i)]);
        }
        for (int64_t i = set + 17; i < set_end;
             i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
          fits &= pure(code[static_cast<size_t>(i)]) && ++n <= 8;
        }
        for (int64_t t : b.runs) {
          if (t <= r || t == set || !fits) continue;
          int64_t qt;
          const int64_t e = run_end(t, &qt);
          const uint8_t eop = e < 0 ? 0 : code[static_cast<size_t>(e)];
          if ((eop == cc::OpJmp || eop == cc::OpJmpZ || eop == cc::OpJmpNz) &&
              static_cast<int64_t>(Rd64(code, e + 1)) == head) {
            continue;
          }
          bool reads = false, loaded = false;
          for (int64_t i = t + 17; i <= e; i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
            const uint8_t op = code[static_cast<size_t>(i)];
            reads |= op == ops::GetLocal && Rd32(code, i + 1) == l;
            loaded |= loads(op);
          }
          if (reads && loaded) fits = false;
        }
        if (fits && on_loads) b.selects[r] = set;
      }
      bodies[head] = std::move(b);
    }
  }
  for (int64_t p = 0; p < copies; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
    if (h[static_cast<size_t>(p)] < 0) continue;
    const uint8_t op = code[static_cast<size_t>(p)];
    if (op == lexec::kOpGasRun && !single && whole.count(p) == 0) {
      mark(static_cast<int64_t>(Rd64(code, p + 9)));
    }
    if (op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) {
      mark(static_cast<int64_t>(Rd64(code, p + 1)));
    }
    if (op == ops::BrTable) {
      const cc::BranchTable& t = f.exec_tables[Rd64(code, p + 1)];
      for (size_t i = 0; i <= t.targets.size(); ++i) {
        const cc::Target& tg = i < t.targets.size() ? t.targets[i] : t.default_target;
        if (!tg.return_) mark(tg.addr);
      }
    }
  }
  // Inside the copy of a loop's body written for a turn that fits at once (below), branches to
  // the body's other runs go to their copies.
  const std::set<int64_t>* in_copy = nullptr;
  int64_t copy_head = -1;
  // Inside counted turns (below): the accesses are known to be in bounds; `wide` holds the
  // loop's description.
  bool unchecked = false;
  const Counted* wide = nullptr;
  auto label = [&](int64_t t) {
    if (in_copy != nullptr && in_copy->count(through(t)) != 0) {
      return "F" + (copy_head < 0 ? std::string("S") : Dec(copy_head)) + "_" + Dec(through(t));
    }
    return "L" + Dec(t);
  };
  // Leaving the function with a stack of height `x`.
  // Set where calls of the function itself have become jumps back to its start (below):
  // returns then go through the operations the calls left pending.
  bool accumulates = false;
  auto ret = [&](int64_t x) -> std::string {
    if (!f.returns) return "RET(0);";
    if (x == 0) return "RTRAP(T_ARG, 0);";
    if (accumulates) return "{ r = " + Slot(x - 1) + "; goto TR; }";
    return "RET(" + Slot(x - 1) + ");";
  };
  // The moves of a branch from a stack of height `x`, `discard` values below the top dropped.
  auto moves = [&](int64_t x, uint64_t discard, bool preserve) {
    if (preserve && discard != 0) {
      return Slot(x - static_cast<int64_t>(discard)) + " = " + Slot(x - 1) + "; ";
    }
    if (preserve) return Slot(x) + " = " + Slot(x - 1) + "; ";
    return std::string();
  };
  // A branch from a stack of height `x` to `t`.
  auto jump = [&](int64_t x, int64_t t, uint64_t discard, bool preserve) {
    return moves(x, discard, preserve) + "goto " + label(t) + ";";
  };
  // Runs that end in a conditional branch and fall through to another charged run, up to four
  // in a chain: where all fit at once, a copy of the first ones charges each one's sum in turn
  // and then enters the last past its check, which the same gas and limit would pass (nothing
  // between can change them). The positions of the chain's charges and, for each run but the
  // last, of its branch; none when there is no chain from `p`.
  auto chain_from = [&](int64_t p, std::vector<int64_t>* branches) {
    std::vector<int64_t> runs;
    if (single) return runs;
    int64_t run = p, both = 0;
    while (runs.size() < 4 && static_cast<int64_t>(Rd64(code, run + 1)) >= 0 &&
           !__builtin_add_overflow(both, static_cast<int64_t>(Rd64(code, run + 1)), &both)) {
      runs.push_back(run);
      int64_t q = run + 17, end = -1;
      while (q < copies && charged.count(q) != 0) {
        end = q;
        q += lexec::ExecInstrSize(code[static_cast<size_t>(q)]);
      }
      if (end < 0 || q >= copies) break;
      const uint8_t op = code[static_cast<size_t>(end)];
      if ((op != cc::OpJmpZ && op != cc::OpJmpNz) ||
          code[static_cast<size_t>(q)] != lexec::kOpGasRun || h[static_cast<size_t>(q)] < 0) {
        break;
      }
      branches->push_back(end);
      run = q;
    }
    branches->resize(runs.empty() ? 0 : runs.size() - 1);
    if (runs.size() < 2) runs.clear();
    return runs;
  };
  std::set<int64_t> entered;  // last runs of chains
  // Float expressions: local reads, constants and f32 (or f64) additions, subtractions,
  // multiplications and divisions that together leave one value, with two operations or more.
  // These operations make a NaN of any NaN operand, so a NaN anywhere in one comes out of it:
  // the hardware computes it alone, and the numeric rules compute it again only when its value
  // is a NaN (nothing in it writes what it reads). By first position, the last.
  std::map<int64_t, int64_t> floats;
  std::set<int64_t> in_float;  // positions in them past the first
  // First positions of those whose NaN bits nobody sees: no NaN rule needed.
  std::set<int64_t> compared;
  auto float_width = [](uint8_t op) {
    return op >= 0x92 && op <= 0x95 ? 32 : op >= 0xa0 && op <= 0xa3 ? 64 : 0;
  };
  auto leaf = [&](int64_t q) {
    const uint8_t op = code[static_cast<size_t>(q)];
    return (op == ops::GetLocal && Rd32(code, q + 1) < nlocals) || op == ops::I32Const ||
           op == ops::F32Const || op == ops::I64Const || op == ops::F64Const;
  };
  if (!single) {
    std::vector<int64_t> pos;
    for (int64_t p = 0; p < copies; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
      pos.push_back(p);
    }
    std::vector<std::pair<size_t, size_t>> chosen;  // first and last, as indexes into `pos`
    for (size_t r = 0; r < pos.size(); ++r) {
      const int w = float_width(code[static_cast<size_t>(pos[r])]);
      if (w == 0 || h[static_cast<size_t>(pos[r])] < 0) continue;
      int64_t need = 2, count = 1;
      size_t i = r;
      bool ok = true;
      while (ok && need > 0) {
        if (i == 0 || target[static_cast<size_t>(pos[i])]) {
          ok = false;
          break;
        }
        const int64_t q = pos[--i];
        if (h[static_cast<size_t>(q)] < 0) {
          ok = false;
        } else if (leaf(q)) {
          --need;
        } else if (float_width(code[static_cast<size_t>(q)]) == w) {
          ++need;
          ++count;
        } else {
          ok = false;
        }
      }
      if (!ok || count < 2) continue;
      while (!chosen.empty() && chosen.back().first >= i) chosen.pop_back();
      chosen.emplace_back(i, r);
    }
    // Values whose NaN bits nobody sees: taken, before any label, by a comparison of their
    // width (it answers the same for every NaN), by an addition, subtraction, multiplication
    // or division of their width whose value nobody sees either (a NaN in, a NaN out), or
    // written to a local of their width whose reads all take such values. Locals start as
    // such and lose it, until none changes. An expression whose value nobody sees needs no
    // NaN rule.
    std::vector<int> width;  // of each local by its type (0: not a float)
    {
      const wasm::Function& fn_decl = m_.function_index_space[k];
      for (wasm::ValueType t : fn_decl.sig.param_types) {
        width.push_back(t == wasm::ValueTypeF32 ? 32 : t == wasm::ValueTypeF64 ? 64 : 0);
      }
      if (fn_decl.body != nullptr) {
        for (const wasm::LocalEntry& e : fn_decl.body->locals) {
          if (width.size() + e.count > nlocals) break;
          width.insert(width.end(), e.count,
                       e.type == wasm::ValueTypeF32   ? 32
                       : e.type == wasm::ValueTypeF64 ? 64
                                                      : 0);
        }
      }
      if (width.size() != nlocals) width.assign(nlocals, 0);
    }
    std::vector<bool> unseen_local(nlocals, false);
    for (uint64_t i = 0; i < nlocals; ++i) unseen_local[i] = width[i] != 0;
    auto is_compare = [](uint8_t op, int w) {
      return w == 32 ? op >= 0x5b && op <= 0x60 : op >= 0x61 && op <= 0x66;
    };
    // The instruction that takes the value left by the instruction at `p` (-1: none found
    // before a label or an instruction this does not follow).
    auto consumer = [&](int64_t p) -> int64_t {
      int64_t q = p + lexec::ExecInstrSize(code[static_cast<size_t>(p)]);
      if (q >= copies || h[static_cast<size_t>(q)] < 1) return -1;
      const int64_t v = h[static_cast<size_t>(q)] - 1;
      int64_t y = v + 1;
      for (int steps = 0; steps < 64 && q < copies; ++steps) {
        if (target[static_cast<size_t>(q)] || h[static_cast<size_t>(q)] != y) return -1;
        const uint8_t op = code[static_cast<size_t>(q)];
        int64_t pops = 0, pushes = 0;
        if (op == ops::GetLocal || op == ops::I32Const || op == ops::F32Const ||
            op == ops::I64Const || op == ops::F64Const) {
          pushes = 1;
        } else if (op == ops::CheckGas || op == ops::Nop || op == lexec::kOpGasRun) {
        } else if (float_width(op) != 0 || is_compare(op, 32) || is_compare(op, 64)) {
          pops = 2;
          pushes = 1;
        } else if (op == ops::SetLocal) {
          pops = 1;
        } else if (op == ops::TeeLocal) {
          pops = pushes = 1;
        } else {
          return -1;
        }
        if (y - pops <= v) return q;
        y += pushes - pops;
        q += lexec::ExecInstrSize(op);
      }
      return -1;
    };
    std::function<bool(int64_t, int, int)> unseen = [&](int64_t p, int w, int depth) {
      if (depth > 16) return false;
      const int64_t c = consumer(p);
      if (c < 0) return false;
      const uint8_t op = code[static_cast<size_t>(c)];
      if (is_compare(op, w)) return true;
      if (float_width(op) == w) return unseen(c, w, depth + 1);
      if (op == ops::SetLocal || op == ops::TeeLocal) {
        const uint32_t m = Rd32(code, c + 1);
        if (m >= nlocals || width[m] != w || !unseen_local[m]) return false;
        return op == ops::SetLocal || unseen(c, w, depth + 1);
      }
      return false;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (int64_t p : pos) {
        if (code[static_cast<size_t>(p)] != ops::GetLocal || h[static_cast<size_t>(p)] < 0)
          continue;
        const uint32_t l = Rd32(code, p + 1);
        if (l < nlocals && unseen_local[l] && !unseen(p, width[l], 0)) {
          unseen_local[l] = false;
          changed = true;
        }
      }
    }
    for (const auto& [first, last] : chosen) {
      floats[pos[first]] = pos[last];
      for (size_t i = first + 1; i <= last; ++i) in_float.insert(pos[i]);
      if (unseen(pos[last], float_width(code[static_cast<size_t>(pos[last])]), 0)) {
        compared.insert(pos[first]);
      }
    }
  }
  // The float expression from `first` to `last`, by the hardware or (`rules`) by the rules.
  auto float_expr = [&](int64_t first, int64_t last, bool rules) {
    for (int64_t q = first; q <= last; q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
      const uint8_t op = code[static_cast<size_t>(q)];
      const int64_t x = h[static_cast<size_t>(q)];
      if (op == ops::GetLocal) {
        o += Slot(x) + " = l" + Dec(Rd32(code, q + 1)) + ";\n";
      } else if (op == ops::I32Const || op == ops::F32Const) {
        o += Slot(x) + " = " + Hex64(Rd32(code, q + 1)) + ";\n";
      } else if (op == ops::I64Const || op == ops::F64Const) {
        o += Slot(x) + " = " + Hex64(Rd64(code, q + 1)) + ";\n";
      } else {
        const int w = float_width(op);
        o += Slot(x - 2) + " = qv_" + (rules ? "rules" : "hw") + Dec(w) + "_(" +
             Dec(op - (w == 32 ? 0x92 : 0xa0)) + ", " + Slot(x - 2) + ", " + Slot(x - 1) + ");\n";
      }
    }
  };
  // Recursion with an accumulator: a call of the function itself whose result goes straight
  // into a run of one commutative and associative operation with the value below it, then
  // out by a return. Such calls become jumps back to the start, with the arguments as the
  // new locals, the depth one more and the value below folded into an accumulator; a return
  // then charges the pending runs (all at once where they fit, else each check in turn as
  // their checked copies would) and folds the accumulator into its value. Gas, depth, slots
  // and traps are checked where and as the calls would have them.
  struct Tail {
    uint8_t op = 0;
    int64_t sum = 0;              // the pending run's
    std::vector<int64_t> prices;  // its checked copy's checks
  };
  Tail tail;
  std::set<int64_t> tail_calls;
  auto follow = [&](int64_t q) { return Follow(code, q); };
  auto folds = [](uint8_t op) {
    return op == 0x6a || op == 0x6c || op == 0x71 || op == 0x72 || op == 0x73 || op == 0x7c ||
           op == 0x7e || op == 0x83 || op == 0x84 || op == 0x85;
  };
  if (!single && f.returns) {
    for (int64_t c = 0; c < len; c += lexec::ExecInstrSize(code[static_cast<size_t>(c)])) {
      if (code[static_cast<size_t>(c)] != ops::Call || Rd32(code, c + 1) != k ||
          h[static_cast<size_t>(c)] < 0) {
        continue;
      }
      const int64_t n = static_cast<int64_t>(f.args);
      const int64_t x = h[static_cast<size_t>(c)];
      if (x - n - 1 < 0) continue;
      const int64_t e = follow(c + lexec::ExecInstrSize(ops::Call));
      if (e < 0 || e >= len || code[static_cast<size_t>(e)] != lexec::kOpGasRun) continue;
      int64_t q;
      const int64_t end = run_end(e, &q);
      const int64_t sum = static_cast<int64_t>(Rd64(code, e + 1));
      if (end != e + 17 || sum < 0 || sum > (int64_t{1} << 40)) continue;
      const uint8_t op = code[static_cast<size_t>(end)];
      q = follow(q);
      if (!folds(op) || h[static_cast<size_t>(end)] != x - n + 1 || q < 0 || q >= len ||
          code[static_cast<size_t>(q)] != ops::Return || h[static_cast<size_t>(q)] != x - n) {
        continue;
      }
      // The checked copy: checks around the operation, then on to the return.
      std::vector<int64_t> prices;
      int64_t at_c = static_cast<int64_t>(Rd64(code, e + 9)), total = 0;
      bool seen = false, ok = at_c > 0 && at_c < len;
      while (ok) {
        const uint8_t o2 = code[static_cast<size_t>(at_c)];
        if (o2 == ops::CheckGas) {
          prices.push_back(static_cast<int64_t>(Rd64(code, at_c + 1)));
          if (prices.back() < 0 || __builtin_add_overflow(total, prices.back(), &total)) ok = false;
        } else if (o2 == op && !seen) {
          seen = true;
        } else {
          const int64_t to = follow(at_c);
          ok = seen && to >= 0 && to < len && code[static_cast<size_t>(to)] == ops::Return;
          break;
        }
        at_c += lexec::ExecInstrSize(o2);
        if (at_c >= len) ok = false;
      }
      if (!ok || total != sum) continue;
      if (tail_calls.empty()) {
        tail = {op, sum, std::move(prices)};
      } else if (tail.op != op || tail.sum != sum || tail.prices != prices) {
        continue;
      }
      tail_calls.insert(c);
    }
  }
  // Such a jump back, where the gas left covers the rest of its run and the costliest way from
  // the start through the start's chain of runs (above) into the run the chain goes on to,
  // runs on through that chain in a copy, each run adding its sum as it starts, and enters the
  // next run past its check: one check instead of three. By the run charging the call: the
  // call, the check's sum, and the runs entered.
  // A run entered so that makes a call with a copy of the callee's leaf first goes on into
  // that copy past its check, the check's sum counted in. The start itself, where the gas left
  // covers that costliest way, goes through the same copy of its chain (`entry`).
  struct Onward {
    int64_t call = -1;
    int64_t most = 0;
    std::vector<int64_t> chain, branches;
    std::set<int64_t> into;             // the runs the chain's branches go to
    std::map<int64_t, int64_t> leaves;  // of those, the ones going on into a leaf: its call
  };
  std::map<int64_t, Onward> onward;
  std::optional<Onward> entry;
  std::set<int64_t> entered_past;  // runs entered past their checks from such copies
  std::set<int64_t> leaf_entries;  // calls whose leaf copies such copies enter
  if (!tail_calls.empty() && len > 0 && code[0] == lexec::kOpGasRun && h[0] >= 0) {
    Onward w;
    w.chain = chain_from(0, &w.branches);
    bool ok = !w.chain.empty();
    int64_t prefix = 0;
    auto sum_of = [&](int64_t r) { return static_cast<int64_t>(Rd64(code, r + 1)); };
    for (size_t i = 0; ok && i < w.chain.size(); ++i) {
      prefix += sum_of(w.chain[i]);  // chain_from saw the sums add up without overflow
      if (i + 1 == w.chain.size()) break;
      const int64_t t = static_cast<int64_t>(Rd64(code, w.branches[i] + 1));
      int64_t way = 0;
      ok = t >= 0 && t < copies && code[static_cast<size_t>(t)] == lexec::kOpGasRun &&
           h[static_cast<size_t>(t)] >= 0 && sum_of(t) >= 0 &&
           !__builtin_add_overflow(prefix, sum_of(t), &way);
      if (!ok) break;
      // A first call in t, after plain instructions, with a leaf copied.
      int64_t q;
      const int64_t end = run_end(t, &q);
      for (int64_t j = t + 17; j <= end; j += lexec::ExecInstrSize(code[static_cast<size_t>(j)])) {
        const uint8_t op = code[static_cast<size_t>(j)];
        if (op == ops::Call) {
          const uint32_t g = Rd32(code, j + 1);
          int64_t with = 0;
          if (j < main_end && tail_calls.count(j) == 0 && g < fns_.size() && !fns_[g].failed &&
              !fns_[g].host && fns_[g].reg() && !LeafOf(g).runs.empty() &&
              !__builtin_add_overflow(way, LeafOf(g).most, &with)) {
            way = with;
            w.leaves[t] = j;
          }
          break;
        }
        if (op == ops::CallIndirect || op == ops::GrowMemory || op == ops::CheckGas) break;
      }
      w.most = std::max(w.most, way);
      w.into.insert(t);
    }
    w.most = std::max(w.most, prefix);
    if (ok && w.most <= (int64_t{1} << 48)) {
      entered_past.insert(w.into.begin(), w.into.end());
      entered_past.insert(w.chain.back());
      for (const auto& [t, j] : w.leaves) leaf_entries.insert(j);
      entry = w;
    }
    for (int64_t c : ok ? tail_calls : std::set<int64_t>{}) {
      for (int64_t r = 0; r < c; r += lexec::ExecInstrSize(code[static_cast<size_t>(r)])) {
        if (code[static_cast<size_t>(r)] != lexec::kOpGasRun || h[static_cast<size_t>(r)] < 0) {
          continue;
        }
        int64_t q;
        if (run_end(r, &q) < c || sum_of(r) < 0) continue;
        bool plain = true;
        for (int64_t i = r + 17; i < c; i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
          const uint8_t op = code[static_cast<size_t>(i)];
          plain &= op != ops::Call && op != ops::CallIndirect && op != ops::GrowMemory &&
                   op != ops::CheckGas && op != lexec::kOpGasRun;
        }
        Onward v = w;
        v.call = c;
        if (plain && !__builtin_add_overflow(sum_of(r), w.most, &v.most) &&
            v.most <= (int64_t{1} << 48) && onward.count(r) == 0) {
          entered_past.insert(v.into.begin(), v.into.end());
          entered_past.insert(v.chain.back());
          for (const auto& [t, j] : v.leaves) leaf_entries.insert(j);
          onward[r] = std::move(v);
        }
      }
    }
  }
  bool onward_now = false;  // writing such a copy: the jump back goes on into it
  bool into_leaf = false;   // and a call with a leaf copied goes into the copy
  std::function<void(int64_t, bool)> emit = [&](int64_t p, bool labels) {
    const uint8_t op = code[static_cast<size_t>(p)];
    const int64_t x = h[static_cast<size_t>(p)];
    if (x < 0) return;
    auto it = after.find(p);
    // Without copies, an instruction that traps ends its piece: nothing to give back.
    const std::string a = Dec(it == after.end() || single ? 0 : it->second);
    if (labels && target[static_cast<size_t>(p)]) o += label(p) + ":;\n";
    if (in_float.count(p) != 0) return;
    if (auto fl = floats.find(p); fl != floats.end()) {
      const int64_t last = fl->second;
      const std::string v = Slot(h[static_cast<size_t>(last)] - 2);
      float_expr(p, last, false);
      if (compared.count(p) != 0) return;
      o += "if (__builtin_expect(qv_isnan" + Dec(float_width(code[static_cast<size_t>(last)])) +
           "(" + v + "), 0)) {\n";
      float_expr(p, last, true);
      o += "}\n";
      return;
    }
    if (auto c = checks_before.find(p); c != checks_before.end()) o += charge(c->second);
    const auto s = [&](int64_t i) { return Slot(i); };
    if (op == lexec::kOpGasRun && single) {
    } else if (op == lexec::kOpGasRun) {
      // The run fits when the gas left covers its sum: GR >= sum, a compare with a constant.
      const int64_t sum = static_cast<int64_t>(Rd64(code, p + 1));
      const std::string slow = label(static_cast<int64_t>(Rd64(code, p + 9)));
      if (auto cy = cycles.find(p); cy != cycles.end() && labels) {
        const Cycle& c = cy->second;
        uint64_t turn = 0;
        for (int64_t r : c.runs) turn += Rd64(code, r + 1);
        const std::string v = "(int64_t)" + Hex64(turn * static_cast<uint64_t>(c.turns));
        if (auto ct = counted.find(p); ct != counted.end()) {
          const Counted& n = ct->second;
          const std::string li = "l" + Dec(n.counter);
          o += "/* " + Dec(n.turns) + " counted turns */\n";
          o += "if (__builtin_expect(GR >= (int64_t)" +
               Hex64(turn * static_cast<uint64_t>(n.turns)) + n.when + ", 1)) {\n";
          o += li + " = (uint64_t)(uint32_t)" + li + ";\n";
          if (n.loop) o += "for (ct_ = 0; ct_ < " + Dec(n.turns) + "u; ++ct_) {\n";
          unchecked = true;
          wide = &n;
          for (int64_t t = 0; t < (n.loop ? 1 : n.turns); ++t) {
            for (int64_t r : c.runs) {
              o += "GR -= (int64_t)" + Hex64(Rd64(code, r + 1)) + ";\n";
              int64_t q;
              const int64_t end = run_end(r, &q);
              for (int64_t i = r + 17; i < end;
                   i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
                emit(i, false);
              }
            }
          }
          unchecked = false;
          wide = nullptr;
          if (n.loop) o += "}\n";
          int64_t q;
          emit(run_end(c.runs.back(), &q), false);
          o += "}\n";
        }
        o += "/* " + Dec(c.turns) + " turns */\n";
        o += "if (__builtin_expect(GR >= " + v + ", 1)) {\n";
        for (int64_t t = 0; t < c.turns; ++t) {
          const bool last_turn = t + 1 == c.turns;
          for (int64_t r : c.runs) {
            o += "GR -= (int64_t)" + Hex64(Rd64(code, r + 1)) + ";\n";
            int64_t q;
            const int64_t end = run_end(r, &q);
            for (int64_t i = r + 17; i < end;
                 i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
              emit(i, false);
            }
            if (r != c.runs.back() || last_turn) {
              emit(end, false);
              continue;
            }
            // The branch back, between turns: on to the next turn or out.
            const uint8_t e = code[static_cast<size_t>(end)];
            const int64_t x = h[static_cast<size_t>(end)];
            if (e == cc::OpJmpZ) {
              o += "if ((uint32_t)" + Slot(x - 1) + " != 0) goto " + label(c.exit) + ";\n";
            } else if (e == cc::OpJmpNz) {
              o += "if ((uint32_t)" + Slot(x - 1) + " == 0) goto " + label(c.exit) + ";\n" +
                   moves(x - 1, Rd64(code, end + 10), code[static_cast<size_t>(end + 9)] != 0) +
                   "\n";
            }
          }
        }
        if (c.exit >= 0) o += "goto " + label(c.exit) + ";\n";
        o += "}\n";
      }
      if (auto bd = bodies.find(p); bd != bodies.end() && labels) {
        const Body& b = bd->second;
        o += "/* a turn of " + Dec(static_cast<int64_t>(b.runs.size())) + " runs */\n";
        o += "if (__builtin_expect(GR >= (int64_t)" + Hex64(static_cast<uint64_t>(b.most)) +
             ", 1)) {\n";
        std::set<int64_t> others = b.runs;
        others.erase(p);
        in_copy = &others;
        copy_head = p;
        for (int64_t r : b.runs) {
          if (r != p) o += label(r) + ":;\n";
          o += "GR -= (int64_t)" + Hex64(Rd64(code, r + 1)) + ";\n";
          int64_t q;
          const int64_t end = run_end(r, &q);
          std::vector<int64_t> to;
          bool falls = true;
          const auto sel = b.selects.find(r);
          for (int64_t i = r + 17; i <= end;
               i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
            if (sel == b.selects.end() || i != end) emit(i, false);
          }
          if (sel != b.selects.end()) {
            // The run skipped where the condition is 0, computed either way (nothing in it
            // traps), its local and its sum taken where the condition holds.
            const int64_t set = sel->second;
            int64_t qs;
            const int64_t set_end = run_end(set, &qs);
            const std::string l = "l" + Dec(Rd32(code, set_end + 1));
            o += "{\nconst uint64_t c_ = " + Slot(h[static_cast<size_t>(end)] - 1) + ";\n";
            for (int64_t i = set + 17; i < set_end;
                 i += lexec::ExecInstrSize(code[static_cast<size_t>(i)])) {
              emit(i, false);
            }
            o += l + " = qv_sel(c_, " + Slot(h[static_cast<size_t>(set_end)] - 1) + ", " + l +
                 ");\n";
            o += "GR = (int64_t)qv_sel(c_, (uint64_t)(GR - (int64_t)" + Hex64(Rd64(code, set + 1)) +
                 "), (uint64_t)GR);\n}\n";
            o += "goto " + label(qs) + ";\n";
            continue;
          }
          if (end >= 0) falls = successors(end, &to);
          if (falls) o += "goto " + label(q) + ";\n";
        }
        in_copy = nullptr;
        o += "}\n";
      }
      // The copy of the start's chain for `w`: after the run at p up to its jump back (a turn),
      // or from the start itself (`start`).
      auto go_on = [&](const Onward& w, bool start) {
        auto add = [&](int64_t r) { o += "GR -= (int64_t)" + Hex64(Rd64(code, r + 1)) + ";\n"; };
        const std::string head = start ? std::string("S") : Dec(w.call);
        o += start ? "/* on from the start */\n" : "/* on into the next turn */\n";
        o += "if (__builtin_expect(GR >= (int64_t)" + Hex64(static_cast<uint64_t>(w.most)) +
             ", 1)) {\n";
        if (!start) {
          add(p);
          onward_now = true;
          for (int64_t q = p + 17; q <= w.call;
               q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
            emit(q, false);
          }
          onward_now = false;
        }
        in_copy = &w.into;
        copy_head = start ? -1 : w.call;
        for (size_t i = 0; i + 1 < w.chain.size(); ++i) {
          add(w.chain[i]);
          for (int64_t q = w.chain[i] + 17; q <= w.branches[i];
               q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
            emit(q, false);
          }
        }
        in_copy = nullptr;
        add(w.chain.back());
        o += "goto E" + Dec(w.chain.back()) + ";\n";
        for (int64_t t : w.into) {
          o += "F" + head + "_" + Dec(t) + ":;\n";
          add(t);
          if (auto lf = w.leaves.find(t); lf != w.leaves.end()) {
            into_leaf = true;
            for (int64_t q = t + 17; q <= lf->second;
                 q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
              emit(q, false);
            }
            into_leaf = false;
          } else {
            o += "goto E" + Dec(t) + ";\n";
          }
        }
        o += "}\n";
      };
      std::vector<int64_t> branches;
      if (p == 0 && entry && labels) {
        go_on(*entry, true);
      } else if (const std::vector<int64_t> runs = chain_from(p, &branches); !runs.empty()) {
        uint64_t all = 0;
        for (int64_t r : runs) all += Rd64(code, r + 1);
        const std::string v = "(int64_t)" + Hex64(all);
        o += "if (__builtin_expect(GR >= " + v + ", 1)) {\n";
        for (size_t i = 0; i + 1 < runs.size(); ++i) {
          o += "GR -= (int64_t)" + Hex64(Rd64(code, runs[i] + 1)) + ";\n";
          for (int64_t q = runs[i] + 17; q <= branches[i];
               q += lexec::ExecInstrSize(code[static_cast<size_t>(q)])) {
            emit(q, false);
          }
        }
        o += "GR -= (int64_t)" + Hex64(Rd64(code, runs.back() + 1)) + "; goto E" +
             Dec(runs.back()) + ";\n}\n";
        entered.insert(runs.back());
      }
      if (auto ow = onward.find(p); ow != onward.end() && labels) go_on(ow->second, false);
      if (auto w = whole.find(p); w != whole.end() && w->second.sum == sum) {
        o += charge(w->second);
        if (entered.count(p) != 0 || entered_past.count(p) != 0) o += "E" + Dec(p) + ":;\n";
      } else if (sum >= 0) {
        const std::string v = "(int64_t)" + Hex64(static_cast<uint64_t>(sum));
        o += "if (__builtin_expect(GR >= " + v + ", 1)) GR -= " +
             v + "; else goto " + slow + ";\n";
        if (entered.count(p) != 0 || entered_past.count(p) != 0) o += "E" + Dec(p) + ":;\n";
      } else {
        o += "if (!__builtin_sub_overflow(GR, (int64_t)" + Hex64(Rd64(code, p + 1)) +
             ", &u_) && u_ >= 0) GR = u_; else goto " + slow + ";\n";
      }
    } else if (op == ops::CheckGas && Rd64(code, p + 1) == 0) {
      // A check of nothing fails only past the limit (no gas left): in line.
      o += "if (__builtin_expect(GR < 0, 0)) RCG(0x0ull," + a + ");\n";
    } else if (op == ops::CheckGas) {
      o += "RCG(" + Hex64(Rd64(code, p + 1)) + "," + a + ");\n";
    } else if (op == ops::Return) {
      o += ret(x) + "\n";
    } else if (op == cc::OpJmp) {
      o += "goto " + label(static_cast<int64_t>(Rd64(code, p + 1))) + ";\n";
    } else if (op == cc::OpJmpZ) {
      o += "if ((uint32_t)" + s(x - 1) + " == 0) goto " +
           label(static_cast<int64_t>(Rd64(code, p + 1))) + ";\n";
    } else if (op == cc::OpJmpNz) {
      o += "if ((uint32_t)" + s(x - 1) + " != 0) { " +
           jump(x - 1, static_cast<int64_t>(Rd64(code, p + 1)), Rd64(code, p + 10),
                code[static_cast<size_t>(p + 9)] != 0) +
           " }\n";
    } else if (op == ops::BrTable) {
      const cc::BranchTable& t = f.exec_tables[Rd64(code, p + 1)];
      auto target_of = [&](const cc::Target& tg) {
        if (tg.return_) return ret(x - 1);
        return jump(x - 1, tg.addr, static_cast<uint64_t>(tg.discard), tg.preserve_top);
      };
      o += "switch ((int32_t)" + s(x - 1) + ") {\n";
      for (size_t i = 0; i < t.targets.size(); ++i) {
        o += "case " + Dec(static_cast<int64_t>(i)) + ": " + target_of(t.targets[i]) + "\n";
      }
      o += "default: " + target_of(t.default_target) + "\n}\n";
    } else if (op == cc::OpDiscard) {
    } else if (op == cc::OpDiscardPreserveTop) {
      const int64_t n = static_cast<int64_t>(Rd64(code, p + 1));
      if (n != 1) o += s(x - n) + " = " + s(x - 1) + ";\n";
    } else if (op == ops::Call) {
      const uint32_t callee = Rd32(code, p + 1);
      if (callee >= fns_.size() || fns_[callee].failed) {
        o += "RTRAP(T_ARG, " + a + ");\n";
      } else if (fns_[callee].host) {
        const wasm::FunctionSig& sig = m_.function_index_space[callee].sig;
        const int64_t n = static_cast<int64_t>(sig.param_types.size());
        o += "RSYNC(); I->h.call_stack_depth = d;\n";
        for (int64_t i = 0; i < n; ++i) o += "ha[" + Dec(i) + "] = (uint32_t)" + s(x - n + i) + ";\n";
        o += "I->h.stack_top = " + at(x - n) + ";\n";
        o += "hr = ops.wasm_rt_call_func(I->h.user_ctx, imports[" + Dec(fns_[callee].import) +
             "], ha, " + Dec(n) + ");\n";
        if (!sig.return_types.empty()) o += s(x - n) + " = (uint64_t)hr;\n";
        o += kReload;
      } else {
        const lexec::CompiledFunction& c = *fns_[callee].c;
        const int64_t n = static_cast<int64_t>(c.args);
        std::vector<std::string> args;
        for (int64_t i = 0; i < n; ++i) args.push_back(s(x - n + i));
        if (fns_[callee].reg()) {
          // In registers: the depth and gas count go as arguments, the count comes back.
          o += "if (d >= 500) RTRAP(T_STACK, " + a + ");\n";
          o += "nl = " + at(x - n) + ";\n";
          if (!frames_fit_) {
            o += "if ((uint64_t)(SE - nl) < " + Dec(c.total_local_vars) + "u + " +
                 Dec(c.max_depth) + "u + 1u) RTRAP(T_STACK, " + a + ");\n";
          }
          if (tail_calls.count(p) != 0) {
            numeric_used_.insert(tail.op);
            o += "acc_ = qv_n" + Dec(tail.op) + "(I, GR, 0, acc_, " + s(x - n - 1) +
                 "); d++; fp = nl;\n";
            for (uint64_t i = 0; i < nlocals; ++i) {
              o += "l" + Dec(static_cast<int64_t>(i)) + " = " +
                   (i < c.args ? s(x - n + static_cast<int64_t>(i)) : std::string("0")) + ";\n";
            }
            if (!onward_now) o += "goto TOP;\n";
            return;
          }
          const bool inline_leaf = p < main_end && !LeafOf(callee).runs.empty();
          if (inline_leaf && into_leaf) {
            o += "goto K" + Dec(p) + ";\n";
            return;
          }
          if (inline_leaf) {
            o += InlineLeaf(callee, p, args, s(x - n), "D" + Dec(p), leaf_entries.count(p) != 0);
          }
          if (callee == k && self_inline) {
            self_called = true;
            o += "q = QV_SELF(lv_, " + name + ", " + name + "_in, I, nl, d + 1, GR";
          } else {
            o += "q = f" + Dec(callee) + "(I, nl, d + 1, GR";
          }
          for (const std::string& v : args) o += ", " + v;
          o += ");\nGR = q.g; M = I->mem.data; ML = I->mem_len;\n";
          if (c.returns) o += s(x - n) + " = q.r;\n";
          if (inline_leaf) o += "D" + Dec(p) + ":;\n";
        } else {
          o += "RSYNC(); I->h.call_stack_depth = d;\n" + CallCompiled(callee, at(x - n), args, a);
          if (c.returns) o += s(x - n) + " = r;\n";
          o += kReload;
        }
      }
    } else if (op == ops::CallIndirect) {
      const uint32_t type_index = Rd32(code, p + 1);
      if (!m_.types || type_index >= m_.types->entries.size()) {
        o += "RTRAP(T_INDIRECT, " + a + ");\n";
      } else if (table_.empty() && m_.table_index_space.empty()) {
        o += x == 0 ? "RTRAP(T_ARG, " + a + ");\n" : "RTRAP(T_INDIRECT, " + a + ");\n";
      } else {
        const wasm::FunctionSig& sig = m_.types->entries[type_index];
        const int want = SigId(sig);
        const int64_t n = static_cast<int64_t>(sig.param_types.size());
        dispatched_.insert(want);
        o += "RSYNC(); I->h.call_stack_depth = d; e = (uint32_t)" + s(x - 1) + ";\n";
        o += "if (e >= " + Dec(static_cast<int64_t>(table_.size())) + "u) TRAP(T_INDIRECT, " + a +
             ");\n";
        o += "if (table_sig[e] != " + Dec(want) + ") TRAP(T_INDIRECT, " + a + ");\n";
        o += "r = call_sig" + Dec(want) + "(I, table_fn[e], " + at(x - 1 - n);
        for (int64_t i = 0; i < n; ++i) o += ", " + s(x - 1 - n + i);
        o += ");\n";
        if (!sig.return_types.empty()) o += s(x - 1 - n) + " = r;\n";
        o += kReload;
      }
    } else if (op == ops::Unreachable) {
      o += "RTRAP(T_UNREACHABLE, " + a + ");\n";
    } else if (op == ops::Nop || op == ops::Drop) {
    } else if (op == ops::Select) {
      o += "if ((uint32_t)" + s(x - 1) + " == 0) " + s(x - 3) + " = " + s(x - 2) + ";\n";
    } else if (op == ops::GetLocal || op == ops::SetLocal || op == ops::TeeLocal) {
      const uint32_t i = Rd32(code, p + 1);
      const std::string l = "l" + Dec(i);
      if (i >= nlocals) {
        o += "RTRAP(T_ARG, " + a + ");\n";
      } else if (op == ops::GetLocal) {
        o += s(x) + " = " + l + ";\n";
      } else {
        o += l + " = " + s(x - 1) + ";\n";
      }
    } else if (op == ops::GetGlobal || op == ops::SetGlobal) {
      const uint32_t i = Rd32(code, p + 1);
      if (i >= m_.global_index_space.size()) {
        o += "RTRAP(T_ARG, " + a + ");\n";
      } else if (op == ops::GetGlobal) {
        o += s(x) + " = I->g[" + Dec(i) + "];\n";
      } else {
        o += "I->g[" + Dec(i) + "] = " + s(x - 1) + ";\n";
      }
    } else if (op == ops::I32Const || op == ops::F32Const) {
      o += s(x) + " = " + Hex64(Rd32(code, p + 1)) + ";\n";
    } else if (op == ops::I64Const || op == ops::F64Const) {
      o += s(x) + " = " + Hex64(Rd64(code, p + 1)) + ";\n";
    } else if (op >= ops::I32Load && op <= ops::I64Load32u) {
      static const int kW[] = {4, 8, 4, 8, 1, 1, 2, 2, 1, 1, 2, 2, 4, 4};
      static const bool kS[] = {false, false, false, false, true,  false, true,
                                false, true,  false, true,  false, true,  false};
      const int w = kW[op - ops::I32Load];
      if (unchecked) {
        const bool at_value = wide != nullptr && wide->direct.count(p) != 0;
        o += std::string(kS[op - ops::I32Load] ? (at_value ? "RLDSW(" : "RLDSU(")
                                               : (at_value ? "RLDW(" : "RLDU(")) +
             s(x - 1) + "," + Dec(w) + "," + Dec(Rd32(code, p + 1)) + "u);\n";
      } else {
        o += std::string(kS[op - ops::I32Load] ? "RLDS(" : "RLD(") + s(x - 1) + "," + Dec(w) + "," +
             Dec(Rd32(code, p + 1)) + "u," + a + ");\n";
      }
    } else if (op >= ops::I32Store && op <= ops::I64Store32) {
      static const int kW[] = {4, 8, 4, 8, 1, 2, 1, 2, 4};
      const int w = kW[op - ops::I32Store];
      if (unchecked) {
        const bool at_value = wide != nullptr && wide->direct.count(p) != 0;
        o += std::string(at_value ? "RSTW(" : "RSTU(") + Dec(w) + "," + Dec(Rd32(code, p + 1)) +
             "u," + s(x - 2) + "," + s(x - 1) + ");\n";
      } else {
        o += "RST(" + Dec(w) + "," + Dec(Rd32(code, p + 1)) + "u," + s(x - 2) + "," + s(x - 1) +
             "," + a + ");\n";
      }
    } else if (op == ops::CurrentMemory) {
      o += s(x) + " = (uint64_t)(int64_t)(int32_t)(uint32_t)(ML / 65536);\n";
    } else if (op == ops::GrowMemory) {
      o += "a_ = (uint32_t)" + s(x - 1) + ";";
      if (has_memory_) {
        o += " hr = ops.wasm_rt_grow_memory(I->h.user_ctx, &I->mem, a_); I->mem_len = "
             "I->mem.data ? (uint64_t)I->mem.pages * 65536 : 0; M = I->mem.data; ML = "
             "I->mem_len;";
      } else {
        o += " hr = a_ ? 0xFFFFFFFFu : 0;";
      }
      o += " " + s(x - 1) + " = (uint64_t)(int64_t)(int32_t)hr;\n";
    } else if (wide != nullptr && wide->wide.count(p) != 0) {
      // The counter's addition or an address's shift, known not to pass 2^32.
      o += s(x - 2) + " = " + s(x - 2) + (op == 0x6a ? " + " : " << ") + s(x - 1) + ";\n";
    } else if (const char* num = Numeric(op)) {
      numeric_used_.insert(op);
      const std::string h = "qv_n" + Dec(op) + "(I, GR, " + a + ", ";
      o += NumericPops(num) == 2 ? s(x - 2) + " = " + h + s(x - 2) + ", " + s(x - 1) + ");\n"
                                 : s(x - 1) + " = " + h + s(x - 1) + ");\n";
    } else {
      o += "RTRAP(T_ARG, " + a + ");\n";
    }
    if (auto c = checks_after.find(p); c != checks_after.end()) o += charge(c->second);
  };
  accumulates = !tail_calls.empty();
  if (accumulates) {
    const uint64_t identity = tail.op == 0x6c || tail.op == 0x7e ? 1
                              : tail.op == 0x71                  ? 0xFFFFFFFFu
                              : tail.op == 0x83                  ? ~uint64_t{0}
                                                                 : 0;
    // The pending operations are as many as the levels gone down, the depth less the start's
    // (one value fewer kept across the calls); an i32 operation's accumulator is 32 bits wide
    // (its results are zero-extended), so the compiler does not extend it at every level.
    o += std::string("/* accumulated */\n") + (tail.op < 0x7c ? "uint32_t" : "uint64_t") +
         " acc_ = " + Hex64(identity) + ";\nconst uint32_t d0_ = d;\nuint32_t tk_;\nTOP:;\n";
  }
  for (int64_t p = 0; p < copies; p += lexec::ExecInstrSize(code[static_cast<size_t>(p)])) {
    emit(p, true);
  }
  // Control never passes the last instruction (a return or a jump); a trap ends the rest.
  if (accumulates) {
    const std::string all =
        "(int64_t)((uint64_t)tk_ * " + Hex64(static_cast<uint64_t>(tail.sum)) + ")";
    numeric_used_.insert(tail.op);
    // No level gone down leaves nothing to charge and the accumulator at the operation's
    // identity, so only a shortfall looks at the count.
    o += "TR:;\ntk_ = d - d0_;\n";
    o += "if (__builtin_expect(GR >= " + all + ", 1)) GR -= " + all + ";\n";
    o += "else if (tk_ != 0) do {";
    for (int64_t pr : tail.prices) o += " RCG(" + Hex64(static_cast<uint64_t>(pr)) + ",0);";
    o += " } while (--tk_);\n";
    o += "r = qv_n" + Dec(tail.op) + "(I, GR, 0, acc_, r);\nRET(r);\n";
  }
  o += "RET(0);\n}\n\n";
  if (self_called) {
    std::string args = "I, fp, d, GR";
    for (uint64_t i = 0; i < f.args; ++i) args += ", p" + Dec(static_cast<int64_t>(i));
    const std::string in = "QVM_SELF ret_t " + name + "_in" + params + ", int lv_)";
    o.replace(head, head_end - head,
              in + ";\nQVM_FN ret_t " + name + params + ") {\nreturn " + name + "_in(" + args +
                  ", 0);\n}\n" + in + " {\n(void)lv_;\n");
  }
  return Status::OK();
}

Status Writer::EmitFunction(std::string& o, uint32_t k) {
  if (fns_[k].reg()) return EmitRegisterFunction(o, k);
  const lexec::CompiledFunction& f = *fns_[k].c;
  const std::vector<uint8_t>& code = f.exec_code;
  std::map<int64_t, int64_t> after;
  for (const auto& r : f.refunds) after[r.start] = r.after;
  const uint64_t nlocals = f.total_local_vars;
  o += "QVM_FN uint64_t f" + Dec(k) + "(inst_t* I, uint64_t* locals) {\n";
  o += "uint64_t* sp = locals + " + Dec(nlocals) + ";\nuint64_t* const base = sp;\n(void)base;\n";
  o += "TEMPS;\n";
  const int64_t len = static_cast<int64_t>(code.size());
  // Labels only where control arrives from elsewhere.
  std::vector<bool> target(code.size() + 1, false);
  for (int64_t p = 0; p < len;) {
    const uint8_t op = code[static_cast<size_t>(p)];
    const int64_t size = lexec::ExecInstrSize(op);
    if (size <= 0 || p + size > len) return Status::Coded(kErrUnsupported, "bad execution form");
    auto mark = [&](uint64_t t) {
      if (t < target.size()) target[t] = true;
    };
    if (op == lexec::kOpGasRun) mark(Rd64(code, p + 9));
    if (op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz) mark(Rd64(code, p + 1));
    if (op == ops::BrTable) {
      const uint64_t index = Rd64(code, p + 1);
      if (index >= f.exec_tables.size()) return Status::Coded(kErrUnsupported, "bad branch table");
      const cc::BranchTable& t = f.exec_tables[index];
      for (const auto& tg : t.targets) {
        if (!tg.return_) mark(static_cast<uint64_t>(tg.addr));
      }
      if (!t.default_target.return_) mark(static_cast<uint64_t>(t.default_target.addr));
    }
    p += size;
  }
  for (int64_t p = 0; p < len;) {
    const uint8_t op = code[static_cast<size_t>(p)];
    const int64_t size = lexec::ExecInstrSize(op);
    auto it = after.find(p);
    const std::string a = Dec(it == after.end() ? 0 : it->second);
    if (target[static_cast<size_t>(p)]) o += "L" + Dec(p) + ":;\n";
    auto label = [&](int64_t t) { return "L" + Dec(t); };
    if (op == lexec::kOpGasRun) {
      o += "if (!__builtin_add_overflow(I->h.gas.used, (int64_t)" + Hex64(Rd64(code, p + 1)) +
           ", &u_) && u_ <= I->h.gas.limit) I->h.gas.used = u_; else goto " +
           label(static_cast<int64_t>(Rd64(code, p + 9))) + ";\n";
    } else if (op == ops::CheckGas) {
      o += "CG(" + Hex64(Rd64(code, p + 1)) + "," + a + ");\n";
    } else if (op == ops::Return) {
      o += "goto done;\n";
    } else if (op == cc::OpJmp) {
      o += "goto " + label(static_cast<int64_t>(Rd64(code, p + 1))) + ";\n";
    } else if (op == cc::OpJmpZ) {
      o += "if ((uint32_t)*--sp == 0) goto " + label(static_cast<int64_t>(Rd64(code, p + 1))) +
           ";\n";
    } else if (op == cc::OpJmpNz) {
      const int64_t t = static_cast<int64_t>(Rd64(code, p + 1));
      const bool preserve = code[static_cast<size_t>(p + 9)] != 0;
      const std::string n = Hex64(Rd64(code, p + 10));
      o += "if ((uint32_t)*--sp != 0) { ";
      o += preserve ? "v_ = sp[-1]; sp -= " + n + "; *sp++ = v_; " : "sp -= " + n + "; ";
      o += "goto " + label(t) + "; }\n";
    } else if (op == ops::BrTable) {
      const uint64_t index = Rd64(code, p + 1);
      if (index >= f.exec_tables.size()) return Status::Coded(kErrUnsupported, "bad branch table");
      const cc::BranchTable& t = f.exec_tables[index];
      auto target = [&](const cc::Target& tg) {
        if (tg.return_) return std::string("goto done;");
        std::string s = tg.preserve_top ? "v_ = sp[-1]; sp -= " + Dec(tg.discard) +
                                              "; *sp++ = v_; "
                                        : "sp -= " + Dec(tg.discard) + "; ";
        return s + "goto " + label(tg.addr) + ";";
      };
      o += "switch ((int32_t)*--sp) {\n";
      for (size_t i = 0; i < t.targets.size(); ++i) {
        o += "case " + Dec(static_cast<int64_t>(i)) + ": " + target(t.targets[i]) + "\n";
      }
      o += "default: " + target(t.default_target) + "\n}\n";
    } else if (op == cc::OpDiscard) {
      o += "sp -= " + Hex64(Rd64(code, p + 1)) + ";\n";
    } else if (op == cc::OpDiscardPreserveTop) {
      o += "v_ = sp[-1]; sp -= " + Hex64(Rd64(code, p + 1)) + "; *sp++ = v_;\n";
    } else if (op == ops::Call) {
      EmitCall(o, Rd32(code, p + 1), it == after.end() ? 0 : it->second);
    } else if (op == ops::CallIndirect) {
      const uint32_t type_index = Rd32(code, p + 1);
      if (!m_.types || type_index >= m_.types->entries.size()) {
        o += "TRAP(T_INDIRECT, " + a + ");\n";
      } else if (table_.empty() && (m_.table_index_space.empty())) {
        o += "if (sp == base) TRAP(T_ARG, " + a + "); --sp; TRAP(T_INDIRECT, " + a + ");\n";
      } else {
        const int want = SigId(m_.types->entries[type_index]);
        o += "if (sp == base) TRAP(T_ARG, " + a + ");\ne = (uint32_t)*--sp;\n";
        o += "if (e >= " + Dec(static_cast<int64_t>(table_.size())) + "u) TRAP(T_INDIRECT, " + a +
             ");\n";
        o += "if (table_sig[e] != " + Dec(want) + ") TRAP(T_INDIRECT, " + a + ");\n";
        o += "sp = call_any(I, table_fn[e], sp, base, " + a + ");\n";
        any_dispatch_ = true;
      }
    } else if (op == ops::Unreachable) {
      o += "TRAP(T_UNREACHABLE, " + a + ");\n";
    } else if (op == ops::Nop) {
    } else if (op == ops::Drop) {
      o += "if (sp == base) TRAP(T_ARG, " + a + "); --sp;\n";
    } else if (op == ops::Select) {
      o += "if (sp - base < 3) TRAP(T_ARG, " + a +
           "); a_ = (uint32_t)*--sp; v_ = *--sp; if (a_ == 0) sp[-1] = v_;\n";
    } else if (op == ops::GetLocal || op == ops::SetLocal || op == ops::TeeLocal) {
      const uint32_t i = Rd32(code, p + 1);
      if (i >= nlocals) {
        o += "TRAP(T_ARG, " + a + ");\n";
      } else if (op == ops::GetLocal) {
        o += "*sp++ = locals[" + Dec(i) + "];\n";
      } else if (op == ops::SetLocal) {
        o += "locals[" + Dec(i) + "] = *--sp;\n";
      } else {
        o += "locals[" + Dec(i) + "] = sp[-1];\n";
      }
    } else if (op == ops::GetGlobal || op == ops::SetGlobal) {
      const uint32_t i = Rd32(code, p + 1);
      if (i >= m_.global_index_space.size()) {
        o += "TRAP(T_ARG, " + a + ");\n";
      } else if (op == ops::GetGlobal) {
        o += "*sp++ = I->g[" + Dec(i) + "];\n";
      } else {
        o += "I->g[" + Dec(i) + "] = *--sp;\n";
      }
    } else if (op == ops::I32Const || op == ops::F32Const) {
      o += "*sp++ = " + Hex64(Rd32(code, p + 1)) + ";\n";
    } else if (op == ops::I64Const || op == ops::F64Const) {
      o += "*sp++ = " + Hex64(Rd64(code, p + 1)) + ";\n";
    } else if (op >= ops::I32Load && op <= ops::I64Load32u) {
      static const int kW[] = {4, 8, 4, 8, 1, 1, 2, 2, 1, 1, 2, 2, 4, 4};
      static const bool kS[] = {false, false, false, false, true,  false, true,
                                false, true,  false, true,  false, true,  false};
      const int w = kW[op - ops::I32Load];
      o += std::string(kS[op - ops::I32Load] ? "LDS(" : "LD(") + Dec(w) + "," +
           Dec(Rd32(code, p + 1)) + "u," + a + ");\n";
    } else if (op >= ops::I32Store && op <= ops::I64Store32) {
      static const int kW[] = {4, 8, 4, 8, 1, 2, 1, 2, 4};
      const int w = kW[op - ops::I32Store];
      o += "ST(" + Dec(w) + "," + Dec(Rd32(code, p + 1)) + "u," + a + ");\n";
    } else if (op == ops::CurrentMemory) {
      o += "if (sp == I->slots_end) TRAP(T_STACK, " + a +
           "); *sp++ = (uint64_t)(int64_t)(int32_t)(uint32_t)(I->mem_len / 65536);\n";
    } else if (op == ops::GrowMemory) {
      o += "if (sp == base) TRAP(T_ARG, " + a + "); a_ = (uint32_t)*--sp;";
      if (has_memory_) {
        o += " hr = ops.wasm_rt_grow_memory(I->h.user_ctx, &I->mem, a_); I->mem_len = "
             "I->mem.data ? (uint64_t)I->mem.pages * 65536 : 0;";
      } else {
        o += " hr = a_ ? 0xFFFFFFFFu : 0;";
      }
      o += " if (sp == I->slots_end) TRAP(T_STACK, " + a +
           "); *sp++ = (uint64_t)(int64_t)(int32_t)hr;\n";
    } else if (const char* num = Numeric(op)) {
      numeric_used_.insert(op);
      const std::string h = "qv_n" + Dec(op) + "(I, QV_LEFT(), " + a + ", ";
      o += NumericPops(num) == 2 ? "sp[-2] = " + h + "sp[-2], sp[-1]); --sp;\n"
                                 : "sp[-1] = " + h + "sp[-1]);\n";
    } else {
      o += "TRAP(T_ARG, " + a + ");\n";
    }
    p += size;
  }
  o += "done:\n";
  if (f.returns) {
    o += "if (sp == base) TRAP(T_ARG, 0);\nreturn sp[-1];\n";
  } else {
    o += "return 0;\n";
  }
  o += "}\n\n";
  return Status::OK();
}

void Writer::EmitNewHandle(std::string& o) {
  o += "void* new_handle(void* ctx) {\n";
  o += "inst_t* I = (inst_t*)ops.wasm_rt_malloc(ctx, (uint32_t)sizeof(inst_t));\n";
  o += "I->h.user_ctx = ctx;\nI->slots_end = I->slots + QVM_SLOTS;\n";
  if (has_memory_) {
    const wasm::ResizableLimits& l = m_.memory->entries[0].limits;
    const uint32_t max = (l.flags & 1) != 0 ? l.maximum : 0xFFFFFFFFu;
    o += "ops.wasm_rt_allocate_memory(ctx, &I->mem, " + Dec(l.initial) + "u, " + Dec(max) + "u);\n";
    o += "I->mem_len = I->mem.data ? (uint64_t)I->mem.pages * 65536 : 0;\n";
  }
  // Globals in index order: imports resolved now, the rest from their initializers.
  for (size_t i = 0; i < m_.global_index_space.size(); ++i) {
    const std::string g = "I->g[" + Dec(static_cast<int64_t>(i)) + "]";
    if (i < global_imports_.size()) {
      const GlobalImport& gi = global_imports_[i];
      std::string v = "(uint64_t)ops.wasm_rt_resolve_global(ctx, " + CString(gi.module) + ", " +
                      CString(gi.name) + ")";
      switch (gi.type) {
        case wasm::ValueTypeI32:
          o += g + " = (uint64_t)(int64_t)(int32_t)(uint32_t)" + v + ";\n";
          break;
        case wasm::ValueTypeF32:
          o += g + " = " + v + " & 0xFFFFFFFFu;\n";
          break;
        default:
          o += g + " = " + v + ";\n";
          break;
      }
      continue;
    }
    Init in = DecodeInit(m_.global_index_space[i].init);
    if (!in.ok || (in.copy && in.global >= i)) {
      o += "ops.wasm_rt_trap(T_ARG);\n";
    } else if (in.copy) {
      o += g + " = I->g[" + Dec(in.global) + "];\n";
    } else {
      o += g + " = " + Hex64(in.slot) + ";\n";
    }
  }
  o += "I->h.static_top = 0;\n";
  if (has_memory_ && m_.data && !m_.data->entries.empty()) {
    // The segments in order from a table, their bytes one after another in `seg_bytes`.
    const std::string n = Dec(static_cast<int64_t>(m_.data->entries.size()));
    o += "{ uint64_t top = 0, off; const uint8_t* p = (const uint8_t*)seg_bytes;\n";
    o += "for (uint32_t i = 0; i < " + n + "u; ++i) {\nconst uint32_t* s = seg + 3 * i;\n";
    o += "if (s[0] == 2) { ops.wasm_rt_trap(T_ARG); continue; }\n";
    o += "off = s[0] ? (uint32_t)I->g[s[1]] : s[1];\n";
    o += "if (off + s[2] > I->mem_len) ops.wasm_rt_trap(T_OOB);\n";
    o += "if (s[2]) memcpy(I->mem.data + off, p, s[2]);\np += s[2];\n";
    o += "if (off + s[2] > top) top = off + s[2];\n}\n";
    o += "I->h.static_top = (uint32_t)top; }\n";
  }
  o += "return I;\n}\n\n";
}

// The entry of function `k` from the host, as a run of the interpreter starts.
void EmitEntry(std::string& o, const std::string& symbol, uint32_t k, const wasm::Module& m,
               const lexec::CompiledFunction* c, bool host_or_failed, bool reg) {
  const wasm::FunctionSig& sig = m.function_index_space[k].sig;
  o += "int64_t " + symbol + "(inst_t* I, int64_t* a, int64_t n) {\n";
  o += "if (n != " + Dec(static_cast<int64_t>(sig.param_types.size())) + ") TRAP(T_ARG, 0);\n";
  if (host_or_failed || c == nullptr) {
    o += "(void)a; TRAP(T_ARG, 0); return 0;\n}\n\n";
    return;
  }
  o += "if (I->h.call_stack_depth >= 500) TRAP(T_STACK, 0);\nI->h.call_stack_depth++;\n";
  o += "uint64_t* at = I->h.stack_top ? (uint64_t*)I->h.stack_top : I->slots;\n";
  o += "if ((uint64_t)(I->slots_end - at) < " + Dec(c->args) + "u) TRAP(T_STACK, 0);\n";
  o += "for (int64_t i = 0; i < n; ++i) at[i] = (uint64_t)a[i];\n";
  o += "{ uint64_t room = (uint64_t)(I->slots_end - at); if (" + Dec(c->total_local_vars) +
       "u > room || " + Dec(c->max_depth) + "u + 1 > room - " + Dec(c->total_local_vars) +
       "u) TRAP(T_STACK, 0); }\n";
  if (c->total_local_vars > c->args) {
    o +=
        "memset(at + " + Dec(c->args) + ", 0, " + Dec((c->total_local_vars - c->args) * 8) + ");\n";
  }
  o += "void* saved = I->h.stack_top;\nuint64_t r;\n";
  if (reg) {
    o += "{ uint32_t dd = I->h.call_stack_depth;\nret_t q = f" + Dec(k) +
         "(I, at, dd, QV_LEFT()";
    for (uint64_t i = 0; i < c->args; ++i) o += ", at[" + Dec(static_cast<int64_t>(i)) + "]";
    o += ");\nI->h.gas.used = QV_DIFF(I->h.gas.limit, q.g); r = q.r; "
         "I->h.call_stack_depth = dd; }\n";
  } else {
    o += "r = f" + Dec(k) + "(I, at);\n";
  }
  o += "I->h.stack_top = saved;\nI->h.call_stack_depth--;\n";
  if (sig.return_types.empty()) {
    o += "(void)r; return 0;\n";
  } else {
    switch (sig.return_types[0]) {
      case wasm::ValueTypeI32:
      case wasm::ValueTypeF32:
        o += "return (int64_t)(r & 0xFFFFFFFFu);\n";
        break;
      default:
        o += "return (int64_t)r;\n";
        break;
    }
  }
  o += "}\n\n";
}

void Writer::EmitExports(std::string& o) {
  std::map<std::string, bool> seen;
  if (m_.export_) {
    for (const std::string& name : m_.export_->names) {
      auto it = m_.export_->entries.find(name);
      if (it == m_.export_->entries.end() || it->second.kind != wasm::ExternalFunction) continue;
      const uint32_t k = it->second.index;
      if (k >= fns_.size()) continue;
      // Names that become one C identifier: the first in file order has it.
      std::string legal;
      legal.reserve(name.size());
      for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        legal.push_back(letter || (i > 0 && c >= '0' && c <= '9') ? c : '_');
      }
      if (legal.empty()) legal = "_";
      if (seen[legal]) continue;
      seen[legal] = true;
      EmitEntry(o, "export_" + legal, k, m_, fns_[k].c.get(), fns_[k].host || fns_[k].failed,
                fns_[k].reg());
    }
  }
  if (m_.start) {
    bool declared = false;
    for (const wasm::Section* s : m_.sections) declared |= s == m_.start.get();
    const uint32_t k = m_.start->index;
    if (declared) {
      if (k < fns_.size()) {
        EmitEntry(o, "qvm_start", k, m_, fns_[k].c.get(), fns_[k].host || fns_[k].failed,
                  fns_[k].reg());
      } else {
        o += "int64_t qvm_start(inst_t* I, int64_t* a, int64_t n) { (void)a; (void)n; "
             "TRAP(T_ARG, 0); return 0; }\n";
      }
    }
  }
}

Status Writer::Run(std::string* out) {
  if (m_.memory && m_.memory->entries.size() > 1) {
    return Status::Coded(kErrUnsupported, "more than one linear memory");
  }
  has_memory_ = m_.memory && !m_.memory->entries.empty();
  if (m_.import) {
    for (const wasm::ImportEntry& e : m_.import->entries) {
      if (e.kind == wasm::ExternalFunction) func_imports_.emplace_back(e.module_name, e.field_name);
      if (e.kind == wasm::ExternalGlobal) {
        global_imports_.push_back({e.module_name, e.field_name, e.global.type});
      }
    }
  }
  auto mapper = exec::DefaultGasMapper();
  fns_.resize(m_.function_index_space.size());
  uint32_t imports = 0;
  for (size_t i = 0; i < fns_.size(); ++i) {
    const wasm::Function& fn = m_.function_index_space[i];
    fns_[i].sig = SigId(fn.sig);
    if (fn.IsHost()) {
      fns_[i].host = true;
      fns_[i].import = imports++;
      continue;
    }
    // A function the engine cannot compile traps when it is called, as in the interpreter.
    auto c = lexec::CompileModuleFunction(m_, fn, mapper.get());
    if (c.ok()) {
      fns_[i].c = *c;
    } else {
      fns_[i].failed = true;
    }
  }
  if (!m_.table_index_space.empty()) table_ = m_.table_index_space[0];
  uint64_t exec_bytes = 0;
  for (size_t i = 0; i < fns_.size(); ++i) {
    if (fns_[i].c) {
      fns_[i].heights = StaticHeights(static_cast<uint32_t>(i));
      exec_bytes += fns_[i].c->exec_code.size();
    }
  }
  single_copy_ = exec_bytes > opt_.checked_copy_bytes;
  // Each frame starts at most its caller's locals plus deepest stack above the caller's start
  // (a run entered from a host function starts inside its caller's frame too), so below the
  // depth limit a frame starts at most 499 of the largest such figures above the first slot.
  // When every function keeps its stack in C variables (heights static, at most the analysed
  // deepest) and 500 of the largest frames with the slot past them fit in the slots, no call
  // can find its frame past their end.
  uint64_t largest = 0;
  frames_fit_ = true;
  for (const Fn& f : fns_) {
    if (f.host || f.failed) continue;
    if (!f.c || !f.reg()) {
      frames_fit_ = false;
      break;
    }
    largest = std::max(largest, f.c->total_local_vars + static_cast<uint64_t>(f.c->max_depth));
  }
  frames_fit_ = frames_fit_ && largest <= (lexec::kDefaultStackSlots - 1) / lexec::kMaxCallDepth;

  // Function bodies first: they decide which dispatchers and numeric helpers are needed.
  std::vector<std::string> bodies;
  uint64_t body_bytes = 0;
  for (size_t i = 0; i < fns_.size(); ++i) {
    if (!fns_[i].c) continue;
    bodies.emplace_back();
    QC_RETURN_IF_ERROR(EmitFunction(bodies.back(), static_cast<uint32_t>(i)));
    body_bytes += bodies.back().size();
  }
  // A large translation goes out in parts that cc compiles one by one: functions and shared
  // tables then have hidden external linkage instead of file scope.
  const bool split = opt_.part_bytes > 0 && body_bytes > opt_.part_bytes;
  const std::string shared = "QVM_FN ";

  // The prelude every part starts with; when the parts are read as one file, only its first
  // copy counts.
  std::string pre;
  pre += "#ifndef QVM_PRELUDE\n#define QVM_PRELUDE\n#include \"wasm-rt.h\"\n";
  pre += "#define QVM_HIDDEN __attribute__((visibility(\"hidden\")))\n";
  pre += split ? "#define QVM_OPS extern QVM_HIDDEN\n#define QVM_FN QVM_HIDDEN\n"
               : "#define QVM_OPS static\n#define QVM_FN static\n";
  pre += kNumericRules;
  pre += kPrelude;
  pre += "typedef struct {\n_wasm_rt_handle_t h;\nwasm_rt_memory_t mem;\nuint64_t mem_len;\n";
  pre += "uint64_t g[" +
         Dec(std::max<int64_t>(1, static_cast<int64_t>(m_.global_index_space.size()))) +
         "];\nuint64_t* slots_end;\nuint64_t slots[QVM_SLOTS];\n} inst_t;\n";
  pre += kRegisterHelpers;
  const std::string nimports =
      Dec(std::max<int64_t>(1, static_cast<int64_t>(func_imports_.size())));
  const size_t ntypes = m_.types ? m_.types->entries.size() : 0;
  const std::string ntable = Dec(std::max<int64_t>(1, static_cast<int64_t>(table_.size())));
  const std::string call_any_sig =
      "uint64_t* call_any(inst_t* I, uint32_t fn, uint64_t* sp, uint64_t* base, int64_t after)";
  auto sig_dispatcher = [&](int sig) {
    std::string d = "uint64_t call_sig" + Dec(sig) + "(inst_t* I, uint32_t fn, uint64_t* frame";
    for (size_t i = 0; i < sigs_[static_cast<size_t>(sig)].param_types.size(); ++i) {
      d += ", uint64_t p" + Dec(static_cast<int64_t>(i));
    }
    return d + ")";
  };
  if (split) {
    pre += "extern QVM_HIDDEN wasm_rt_func_handle_t imports[" + nimports + "];\n";
    pre += "extern QVM_HIDDEN const uint32_t table_fn[" + ntable + "];\n";
    pre += "extern QVM_HIDDEN const int32_t table_sig[" + ntable + "];\n";
  } else {
    pre += "static wasm_rt_func_handle_t imports[" + nimports + "];\n";
  }
  if (any_dispatch_) pre += shared + call_any_sig + ";\n";
  for (int sig : dispatched_) pre += shared + sig_dispatcher(sig) + ";\n";
  for (size_t i = 0; i < fns_.size(); ++i) {
    if (!fns_[i].c) continue;
    if (fns_[i].reg()) {
      pre += shared + "ret_t f" + Dec(static_cast<int64_t>(i)) +
             "(inst_t*, uint64_t*, uint32_t, int64_t";
      for (uint64_t j = 0; j < fns_[i].c->args; ++j) pre += ", uint64_t";
    } else {
      pre += shared + "uint64_t f" + Dec(static_cast<int64_t>(i)) + "(inst_t*, uint64_t*";
    }
    pre += ");\n";
  }
  for (uint8_t op : numeric_used_) pre += NumericFunction(op);
  pre += "#endif\n";

  std::string& o = *out;
  o += pre;
  if (split) o += "QVM_HIDDEN wasm_rt_ops_t ops;\nQVM_HIDDEN wasm_rt_func_handle_t imports[" +
                  nimports + "];\n";
  o += "static uint32_t types[" + Dec(std::max<int64_t>(1, static_cast<int64_t>(ntypes))) + "];\n";
  // The table is fixed when the module is linked.
  o += shared + "const uint32_t table_fn[" + ntable + "] = {";
  for (uint32_t f : table_) o += Dec(f) + ",";
  o += table_.empty() ? "0};\n" : "};\n";
  o += shared + "const int32_t table_sig[" + ntable + "] = {";
  for (uint32_t f : table_) o += Dec(f < fns_.size() ? fns_[f].sig : -1) + ",";
  o += table_.empty() ? "-1};\n" : "};\n";
  if (has_memory_ && m_.data && !m_.data->entries.empty()) {
    // Per data segment: how its offset is found (0 a constant, 1 a global, 2 a trap), the
    // constant or the global's index, and its length.
    o += "static const uint32_t seg[] = {\n";
    std::string bytes = "static const char seg_bytes[] =\n\"";
    size_t line = 0;
    for (const wasm::DataSegment& d : m_.data->entries) {
      Init in = DecodeInit(d.offset);
      if (d.index != 0 || !in.ok) {
        o += "2,0,0,\n";
        continue;
      }
      o += in.copy ? "1," + Dec(in.global) : "0," + Dec(static_cast<uint32_t>(in.slot));
      o += "," + Dec(static_cast<int64_t>(d.data.size())) + ",\n";
      for (uint8_t c : d.data) {
        // Octal escapes of three digits, and '?' too, so no trigraph forms.
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '?') {
          bytes.push_back(static_cast<char>(c));
          ++line;
        } else {
          char b[8];
          std::snprintf(b, sizeof b, "\\%03o", c);
          bytes += b;
          line += 4;
        }
        if (line >= 96) {
          bytes += "\"\n\"";
          line = 0;
        }
      }
    }
    o += "};\n" + bytes + "\";\n";
  }
  o += "void init_rt_ops(wasm_rt_ops_t* o) { ops = *o; }\n";
  // Tells the runtime that this library's gas checks call the checkpoint (a deadline reaches it).
  o += "const int qvm_gas_checkpoints = 1;\n";
  o += "void init_func_types(void* code) {\n";
  auto type_code = [](wasm::ValueType t) {
    switch (t) {
      case wasm::ValueTypeI32:
        return "WASM_RT_I32";
      case wasm::ValueTypeI64:
        return "WASM_RT_I64";
      case wasm::ValueTypeF32:
        return "WASM_RT_F32";
      default:
        return "WASM_RT_F64";
    }
  };
  for (size_t i = 0; i < ntypes; ++i) {
    const wasm::FunctionSig& s = m_.types->entries[i];
    o += "types[" + Dec(static_cast<int64_t>(i)) + "] = ops.wasm_rt_register_func_type(code, " +
         Dec(static_cast<int64_t>(s.param_types.size())) + ", " +
         Dec(static_cast<int64_t>(s.return_types.size()));
    for (auto t : s.param_types) o += std::string(", ") + type_code(t);
    for (auto t : s.return_types) o += std::string(", ") + type_code(t);
    o += ");\n";
  }
  o += "(void)code;\n}\n";
  o += "void init_import_funcs(void* code) {\n";
  for (size_t i = 0; i < func_imports_.size(); ++i) {
    o += "imports[" + Dec(static_cast<int64_t>(i)) + "] = ops.wasm_rt_resolve_func(code, " +
         CString(func_imports_[i].first) + ", " + CString(func_imports_[i].second) + ");\n";
  }
  o += "(void)code;\n}\n\n";
  // Indirect calls from functions that keep their stack in the slots go through one
  // dispatcher, those from register-mode functions through one per signature.
  if (any_dispatch_) {
    o += shared + call_any_sig + " {\nTEMPS;\n(void)after;\nswitch (fn) {\n";
    for (size_t i = 0; i < table_.size(); ++i) {
      const uint32_t k = table_[i];
      bool dup = false;
      for (size_t j = 0; j < i; ++j) dup |= table_[j] == k;
      if (dup || k >= fns_.size()) continue;
      o += "case " + Dec(k) + ":\n";
      EmitCall(o, k, 0);
      o += "break;\n";
    }
    o += "default: TRAP(T_INDIRECT, after);\n}\nreturn sp;\n}\n\n";
  }
  for (int sig : dispatched_) {
    o += shared + sig_dispatcher(sig) + " {\n";
    EmitSigDispatcher(o, sig);
  }
  EmitNewHandle(o);
  EmitExports(o);
  // The bodies: after the rest in one file, else in parts of about `part_bytes` each.
  uint64_t in_part = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (split && (i == 0 || in_part + bodies[i].size() > opt_.part_bytes)) {
      o += "\n";
      o += compile::kPartMarker;
      o += "\n";
      o += pre;
      in_part = 0;
    }
    o += bodies[i];
    in_part += bodies[i].size();
    std::string().swap(bodies[i]);
  }
  return Status::OK();
}

}  // namespace

Result<std::string> Translate(std::span<const uint8_t> bytes, const Options& options) {
  std::vector<std::unique_ptr<wasm::Module>> providers;
  wasm::ResolveModuleFunc cb = [&](const std::string& name,
                                   const wasm::Module* importer) -> Result<const wasm::Module*> {
    QC_ASSIGN_OR_RETURN(auto m, Provider(name, *importer));
    providers.push_back(std::move(m));
    return static_cast<const wasm::Module*>(providers.back().get());
  };
  wasm::internal::readpos::BytesReader r(bytes);
  QC_ASSIGN_OR_RETURN(std::unique_ptr<wasm::Module> m, wasm::LoadModule(r, cb));
  std::string out;
  Writer w(*m, options);
  QC_RETURN_IF_ERROR(w.Run(&out));
  return out;
}

}  // namespace qchain::qvm::wasm2c
