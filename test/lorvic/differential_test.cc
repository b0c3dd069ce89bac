// Random valid modules from binaryen's translate-to-fuzz mode run on the interpreter and on
// node's WebAssembly engine. Every export without parameters is called in name order (the
// hang-limit reset first), and the logged values, results and traps are compared. A
// difference must come from code where the engine's defined results deliberately differ
// from the standard; any other difference fails. Skipped where wasm-opt or node is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/testing/testing.h"
#include "lorvic/disasm/disasm.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic {
namespace {

using wasm::internal::readpos::BytesReader;

// Modules per run; each takes a few milliseconds on both engines.
constexpr int kModules = 40;

// Takes the module's path and a JSON map from export name to result type, null for none. Floats
// are printed as their bits through arrays sharing one buffer, so -0 and 0 stay distinct, while
// every NaN becomes "nan". Integers are printed unsigned: an i32 of -1 gives 4294967295. Trap
// messages are kept because the test explains differences by them. A module that cannot be
// instantiated gives a single line and exit code 0, so it shows up as a difference in the output.
const char* kNodeScript = R"JS(
const fs = require('fs');
const bytes = fs.readFileSync(process.argv[2]);
const out = [];
const f32 = new Float32Array(1), u32 = new Uint32Array(f32.buffer);
const f64 = new Float64Array(1), u64 = new BigUint64Array(f64.buffer);
const val = (t, v) => {
  if (t === 'i32') return 'i32 ' + (v >>> 0);
  if (t === 'i64') return 'i64 ' + BigInt.asUintN(64, BigInt(v));
  if (Number.isNaN(v)) return t + ' nan';
  if (t === 'f32') { f32[0] = v; return 'f32 ' + u32[0]; }
  f64[0] = v; return 'f64 ' + u64[0];
};
const imports = {'fuzzing-support': {
  'log-i32': v => out.push('log ' + val('i32', v)),
  'log-i64': v => out.push('log ' + val('i64', v)),
  'log-f32': v => out.push('log ' + val('f32', v)),
  'log-f64': v => out.push('log ' + val('f64', v)),
}};
let inst;
try { inst = new WebAssembly.Instance(new WebAssembly.Module(bytes), imports); }
catch (e) { console.log('instantiate ' + e.constructor.name); process.exit(0); }
const types = JSON.parse(process.argv[3]);
const names = Object.keys(types).sort();
for (const n of names) {
  if (n === 'hangLimitInitializer') continue;
  if (inst.exports.hangLimitInitializer) inst.exports.hangLimitInitializer();
  out.push('call ' + n);
  try {
    const r = inst.exports[n]();
    out.push(types[n] ? 'result ' + val(types[n], r) : 'result');
  } catch (e) {
    out.push('trap ' + e.message);
  }
}
console.log(out.join('\n'));
)JS";

// Must give exactly the text of the script's val function, as the traces are compared as strings.
// For example, the f32 value 1.0 has the bits 0x3F800000 and gives "f32 1065353216" on both sides.
std::string ValueText(wasm::ValueType t, uint64_t bits) {
  switch (t) {
    case wasm::ValueTypeI32:
      // Only the low 32 bits of the slot belong to an i32, so the upper half is dropped before
      // printing.
      return "i32 " + std::to_string(static_cast<uint32_t>(bits));
    case wasm::ValueTypeI64:
      return "i64 " + std::to_string(bits);
    case wasm::ValueTypeF32: {
      uint32_t b = static_cast<uint32_t>(bits);
      // With the sign bit masked off, anything above the bits of infinity is a NaN. 0x7FC00000
      // gives "f32 nan", while negative infinity, 0xFF800000, becomes exactly 0x7F800000 and is
      // printed as a number.
      if ((b & 0x7FFFFFFFu) > 0x7F800000u) return "f32 nan";
      return "f32 " + std::to_string(b);
    }
    default:
      // The same test for 64 bits: clear bit 63, then compare with the bits of infinity.
      if ((bits & ~(uint64_t{1} << 63)) > 0x7FF0000000000000ull) return "f64 nan";
      return "f64 " + std::to_string(bits);
  }
}

// These names go into the type map, where the script compares them literally; a different spelling
// would send a value down its f64 path.
const char* TypeName(wasm::ValueType t) {
  switch (t) {
    case wasm::ValueTypeI32:
      return "i32";
    case wasm::ValueTypeI64:
      return "i64";
    case wasm::ValueTypeF32:
      return "f32";
    default:
      return "f64";
  }
}

// Opcodes whose results the engine defines apart from the standard.
const std::map<uint8_t, const char*> kDeviating = [] {
  std::map<uint8_t, const char*> m;
  // 0xAC and 0xAD are left out of the run because in the WebAssembly encoding they extend an i32
  // to an i64 and truncate no float.
  for (uint8_t c : {0xA8, 0xA9, 0xAA, 0xAB, 0xAE, 0xAF, 0xB0, 0xB1}) {
    m[c] = "float-to-integer truncation yields fixed values out of range";
  }
  // The standard takes the count modulo the width, so shifting an i32 by 33 there equals shifting
  // by 1. The rotates, which follow these opcodes, are not listed.
  for (uint8_t c : {0x74, 0x75, 0x76, 0x86, 0x87, 0x88}) m[c] = "shift counts are not reduced";
  for (uint8_t c : {0x96, 0x97, 0xA4, 0xA5}) m[c] = "min and max follow the engine's rules";
  // The standard rounds halves to even, so 2.5 becomes 2 there and 3 when rounding away from zero.
  for (uint8_t c : {0x90, 0x9E}) m[c] = "nearest rounds halves away from zero";
  // In the standard the sign comes from the second operand.
  for (uint8_t c : {0x98, 0xA6}) m[c] = "copysign takes the first operand's sign";
  for (uint8_t c : {0x8B, 0x99}) m[c] = "abs quiets a NaN";
  return m;
}();
// Float instructions that may make a NaN, whose bit pattern the engine fixes; it only shows
// where the bits escape into integers or memory.
bool MakesNaN(uint8_t c) { return (c >= 0x8B && c <= 0xA6) || c == 0xB6 || c == 0xBB; }
// Reinterpreting a float as an integer and storing one to memory are the ways in which a NaN's
// payload, hidden by the "nan" text, can reach a compared value.
bool ShowsBits(uint8_t c) { return c == 0xBC || c == 0xBD || c == 0x38 || c == 0x39; }

// Prices every name at 1, and returns false beside the price only for "lorvic.checkGas".
class UnitPrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {1, name != "lorvic.checkGas"};
  }
};

// The host functions keep a pointer to the Engine, and the provider's functions point at its
// `empty` body. An Engine must therefore stay at the same address once AddLogImports has run on
// it.
struct Engine {
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<wasm::Module> provider = wasm::NewModule();
  wasm::FunctionBody empty;
  std::vector<std::string> trace;
};

// Builds the logging imports for `importer`.
void AddLogImports(Engine* e, const wasm::Module& importer) {
  if (!importer.import || !importer.types) return;
  for (const wasm::ImportEntry& imp : importer.import->entries) {
    // The second condition guards the lookup of the signature below against a type index beyond
    // the type section.
    if (imp.kind != wasm::ExternalFunction || imp.func_type >= importer.types->entries.size()) {
      continue;
    }
    const wasm::FunctionSig& sig = importer.types->entries[imp.func_type];
    // A logging function takes exactly one value; imports of any other shape get no host function
    // here.
    if (sig.param_types.size() != 1) continue;
    wasm::ValueType t = sig.param_types[0];
    wasm::Function f;
    f.sig = sig;
    f.body = &e->empty;
    auto h = std::make_shared<wasm::HostFunction>();
    // The process arrives as the callback's own first argument, so a[0] is already the logged
    // value. It is a raw 64-bit slot, and the captured type tells ValueText how to read it.
    h->params = {wasm::HostKind::kPtr, wasm::HostKind::kUint64};
    h->fn = [e, t](exec::Process*, const std::vector<wasm::HostValue>& a) {
      e->trace.push_back("log " + ValueText(t, std::get<uint64_t>(a[0])));
      return std::vector<wasm::HostValue>{};
    };
    f.host = h;
    // The export's index is the size of the index space before the function is appended, so this
    // must precede push_back: with an empty space the first function gets 0, the next 1.
    e->provider->export_->entries[imp.field_name] = {
        imp.field_name, wasm::ExternalFunction,
        static_cast<uint32_t>(e->provider->function_index_space.size())};
    e->provider->function_index_space.push_back(std::move(f));
  }
}

// Functions reachable from `root` (calls, and every table entry once call_indirect is seen),
// and the opcodes they hold.
std::set<uint8_t> ReachableOps(const wasm::Module& m, uint32_t root) {
  std::set<uint8_t> ops;
  // Marking the root as seen from the start, and each function when it is queued, makes recursive
  // and mutually recursive calls end.
  std::set<uint32_t> seen{root};
  std::vector<uint32_t> todo{root};
  bool tables = false;
  while (!todo.empty()) {
    uint32_t i = todo.back();
    todo.pop_back();
    const wasm::Function& fn = m.function_index_space[i];
    if (fn.IsHost() || fn.body == nullptr) continue;
    auto instrs = disasm::Disassemble(fn.body->code);
    // A body that cannot be disassembled adds no opcodes; the walk goes on with the others.
    if (!instrs.ok()) continue;
    for (const disasm::Instr& in : *instrs) {
      uint8_t c = in.op->code;
      ops.insert(c);
      std::vector<uint32_t> next;
      // 0x10 is a direct call whose immediate is the callee's index. An indirect call picks its
      // target at run time, so all table entries count as callees, added once. The result says
      // what could run, not what did: a listed opcode may never have been executed.
      if (c == 0x10) next.push_back(std::get<uint32_t>(in.immediates[0]));
      if (c == 0x11 && !tables) {
        tables = true;
        for (const auto& t : m.table_index_space) next.insert(next.end(), t.begin(), t.end());
      }
      for (uint32_t n : next) {
        // The bound keeps a table entry without a matching function out of the list, since indices
        // taken from it are used unchecked.
        if (n < m.function_index_space.size() && seen.insert(n).second) todo.push_back(n);
      }
    }
  }
  return ops;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    // Dropping empty lines keeps positions aligned with the engine's trace, which holds no empty
    // entries.
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Each module gives one trace per engine. They are compared up to the first difference, which is
// then matched to a known reason from node's message and the opcodes reachable from the export
// concerned.
TEST(Differential, RandomModulesAgreeWithNodeBarDeliberateDeviations) {
  int rc = 0;
  qchain::testing::Run("command -v wasm-opt >/dev/null && command -v node >/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "wasm-opt or node missing";
  qchain::testing::TempDir dir("lorvic-diff");
  qchain::testing::WriteFile(dir / "run.js", kNodeScript);
  // The fixed seed makes every run feed the same bytes to wasm-opt, so a failing module number can
  // be reproduced with the same binaryen.
  std::mt19937_64 rng(18);
  int agreed = 0, explained = 0, generated = 0;
  std::map<std::string, int> reasons;
  for (int n = 0; n < kModules; ++n) {
    std::string seed(4096, '\0');
    for (char& c : seed) c = static_cast<char>(rng());
    qchain::testing::WriteFile(dir / "seed.bin", seed);
    // --no-fuzz-oob asks binaryen not to emit deliberately out-of-bounds accesses, and
    // --mvp-features keeps later WebAssembly features out.
    qchain::testing::Run("wasm-opt --mvp-features -ttf --no-fuzz-oob " +
                             qchain::testing::ShellQuote(dir / "seed.bin") + " -o " +
                             qchain::testing::ShellQuote(dir / "m.wasm") + " 2>/dev/null",
                         &rc);
    // Input that wasm-opt cannot turn into a module is skipped, not failed, and is not counted as
    // generated.
    if (rc != 0) continue;
    ++generated;
    std::string bytes = qchain::testing::ReadFile(dir / "m.wasm");
    std::vector<uint8_t> bin(bytes.begin(), bytes.end());

    Engine e;
    std::map<std::string, uint32_t> exports;  // callable exports without parameters
    std::string types = "{";
    {
      BytesReader r(bin);
      auto m = wasm::LoadModule(
          r, [&](const std::string&, const wasm::Module* importer) -> Result<const wasm::Module*> {
            // The module name is ignored: one provider serves the imports, filled from the
            // importer's own import section before it is returned.
            AddLogImports(&e, *importer);
            return e.provider.get();
          });
      ASSERT_TRUE(m.ok()) << "module " << n << ": " << m.status().message();
      e.module = std::move(*m);
    }
    for (const auto& [name, ex] : e.module->export_->entries) {
      if (ex.kind != wasm::ExternalFunction) continue;
      const wasm::FunctionSig& sig = e.module->function_index_space[ex.index].sig;
      // Only exports callable without arguments are kept, so no argument values need to be made up
      // for either engine.
      if (!sig.param_types.empty()) continue;
      exports[name] = ex.index;
      // Builds the script's type map, for example {"f":"i32","g":null} for one export with an i32
      // result and one without a result. A length above 1 means an entry already follows the
      // brace, so a comma is due.
      types +=
          std::string(types.size() > 1 ? "," : "") + "\"" + name + "\":" +
          (sig.return_types.empty() ? "null"
                                    : "\"" + std::string(TypeName(sig.return_types[0])) + "\"");
    }
    types += "}";
    std::string node_out = qchain::testing::Run(
        "node " + qchain::testing::ShellQuote(dir / "run.js") + " " +
            qchain::testing::ShellQuote(dir / "m.wasm") + " " + qchain::testing::ShellQuote(types),
        &rc);
    ASSERT_EQ(rc, 0) << node_out;
    std::vector<std::string> want = Lines(node_out);

    // Priced, so that the form with gas charged per run is the one compared.
    auto vm = exec::VM::NewVM(e.module.get(), {exec::WithGasMapper(std::make_shared<UnitPrices>()),
                                               exec::WithGasLimit(int64_t{1} << 50)});
    ASSERT_TRUE(vm.ok()) << "module " << n << ": " << vm.status().message();
    (*vm)->RecoverPanic = true;
    // Calls each export as node does; stops at the first difference.
    size_t at = 0;
    std::string differs;
    std::string node_line;
    uint32_t differs_in = 0;
    // The map is ordered by name, as is the script's sorted list. The order matters, since globals
    // and memory changed by one call are seen by the next.
    for (const auto& [name, index] : exports) {
      if (name == "hangLimitInitializer") continue;
      if (exports.count("hangLimitInitializer")) {
        (void)(*vm)->ExecCode(exports["hangLimitInitializer"], {});
      }
      e.trace.push_back("call " + name);
      auto r = (*vm)->ExecCode(index, {});
      if (!r.ok()) {
        e.trace.push_back("trap");
      } else {
        // A type of 0 marks a call without a result, for which the script prints a bare "result".
        e.trace.push_back(r->type == 0 ? "result" : "result " + ValueText(r->type, r->bits));
      }
      // The position carries over between calls, so each line is compared once and the state built
      // up by an export is checked before the next one runs. After the break it still points at
      // the differing line.
      for (; at < e.trace.size(); ++at) {
        // The engines word their traps differently, so any node line starting with "trap" matches
        // the engine's bare "trap".
        bool both_trap =
            at < want.size() && e.trace[at] == "trap" && want[at].rfind("trap", 0) == 0;
        // Testing the length first covers the case where node printed fewer lines and keeps
        // want[at] within range.
        if (at >= want.size() || (want[at] != e.trace[at] && !both_trap)) {
          differs = "line " + std::to_string(at) + ": got \"" + e.trace[at] + "\", node \"" +
                    (at < want.size() ? want[at] : "<end>") + "\"";
          differs_in = index;
          node_line = at < want.size() ? want[at] : "";
          break;
        }
      }
      if (!differs.empty()) break;
    }
    if (differs.empty() && at != want.size()) differs = "node printed more lines";
    if (differs.empty()) {
      ++agreed;
      continue;
    }
    // The difference must come from an instruction the engine defines apart: a trap that
    // node raises and the engine does not, named by node's message, or a value from an
    // instruction whose result the engine defines itself.
    std::set<uint8_t> ops = ReachableOps(*e.module, differs_in);
    // True if at least one of the given opcodes is reachable from the export where the traces
    // parted.
    auto has = [&](std::initializer_list<uint8_t> cs) {
      for (uint8_t c : cs) {
        if (ops.count(c)) return true;
      }
      return false;
    };
    std::string reason;
    if (node_line.rfind("trap", 0) == 0) {
      // Both the message and a matching opcode are needed, so a trap is not explained by an
      // instruction the export cannot reach.
      if (node_line.find("float unrepresentable") != std::string::npos &&
          has({0xA8, 0xA9, 0xAA, 0xAB, 0xAE, 0xAF, 0xB0, 0xB1})) {
        reason = "float-to-integer truncation never traps";
      } else if (node_line.find("divide result unrepresentable") != std::string::npos &&
                 has({0x6D, 0x7F})) {
        reason = "signed division overflow does not trap";
      } else if (node_line.find("memory access out of bounds") != std::string::npos && [&] {
                   for (uint8_t c : ops) {
                     // This range holds the WebAssembly loads and stores; memory.size and
                     // memory.grow come directly after it.
                     if (c >= 0x28 && c <= 0x3E) return true;
                   }
                   return false;
                 }()) {
        // The standard adds address and offset without wrapping: address 4294967295 with offset 1
        // lies out of bounds there, but wraps to 0 here and can succeed.
        reason = "effective addresses wrap modulo 2^32";
      }
    } else if (e.trace[at] != "trap") {
      // The set is ordered, so the lowest matching opcode gives the reason when several are
      // reachable.
      for (uint8_t c : ops) {
        auto it = kDeviating.find(c);
        if (it != kDeviating.end()) {
          reason = it->second;
          break;
        }
      }
      // Tried only when no single opcode explains the value: one instruction must be able to make
      // a NaN and another to expose its bits.
      if (reason.empty()) {
        bool nan = false, bits = false;
        for (uint8_t c : ops) {
          nan |= MakesNaN(c);
          bits |= ShowsBits(c);
        }
        if (nan && bits) reason = "NaN bit patterns are the engine's own";
      }
    } else {
      // A deeper recursion than the engine's 500 calls.
      auto again = (*vm)->ExecCode(differs_in, {});
      // The trace holds only the word "trap", so the export is run again to obtain the status, and
      // just this one error counts as an explanation.
      if (!again.ok() && again.status().Is(exec::kErrCallStackExhausted)) {
        reason = "at most 500 nested calls";
      }
    }
    // An expectation rather than an assertion, so the remaining modules still run. An unexplained
    // module is counted as neither agreed nor explained.
    EXPECT_FALSE(reason.empty()) << "module " << n
                                 << " differs from node without a known reason: " << differs;
    if (std::getenv("LORVIC_DIFF_VERBOSE")) {
      std::cout << "module " << n << ": " << differs << " (" << reason << ")\n";
    }
    if (!reason.empty()) {
      ++explained;
      ++reasons[reason];
    }
  }
  std::cout << generated << " modules: " << agreed << " agree, " << explained
            << " differ where the engine deliberately does";
  for (const auto& [r, k] : reasons) std::cout << "; " << r << ": " << k;
  std::cout << "\n";
}

}  // namespace
}  // namespace qchain::lorvic

namespace qchain::lorvic {
namespace {

// One module on one VM: its trace of logged values, results and traps (with their texts), and
// after each call the globals' whole slots and a digest of the memory.
struct NativeRun {
  // Declared before `vm` because members are destroyed in reverse order: the VM, built on a
  // pointer to the engine's module, goes first.
  Engine e;
  std::unique_ptr<exec::VM> vm;
  int64_t blocks = 0;
};

// Returns failures to load or build instead of asserting, so that the caller can check that both
// modes fail alike. The run must stay in place afterwards, as the log functions hold a pointer to
// its engine.
Status StartRun(const std::vector<uint8_t>& bin, bool aot, NativeRun* run) {
  BytesReader r(bin);
  auto m = wasm::LoadModule(
      r, [&](const std::string&, const wasm::Module* importer) -> Result<const wasm::Module*> {
        AddLogImports(&run->e, *importer);
        return run->e.provider.get();
      });
  if (!m.ok()) return m.status();
  run->e.module = std::move(*m);
  std::vector<exec::VMOption> opts;
  // This option is the only difference between the two runs, so any mismatch comes from native
  // blocks.
  if (aot) opts.push_back([](exec::Config& c) { c.EnableAOT = true; });
  auto vm = exec::VM::NewVM(run->e.module.get(), std::move(opts));
  if (!vm.ok()) return vm.status();
  run->vm = std::move(*vm);
  run->vm->RecoverPanic = true;
  run->blocks = run->vm->CompileStats().NumCompiledBlocks;
  return Status::OK();
}

// Appends the call, any log lines, the result or trap, and then the state. The reset's own result
// is not recorded, but it runs first, so its effect on the globals shows in the state line.
void Call(NativeRun* run, const std::string& name, uint32_t index, bool reset, uint32_t reset_at) {
  if (reset) (void)run->vm->ExecCode(reset_at, {});
  run->e.trace.push_back("call " + name);
  auto r = run->vm->ExecCode(index, {});
  // Both sides are the same engine here, so trap texts are kept in full and result bits are
  // printed raw; even NaN payloads must match.
  run->e.trace.push_back(!r.ok()        ? "trap " + r.status().message()
                         : r->type == 0 ? "result"
                                        : "result " + std::to_string(r->bits));
  std::string state = "state";
  for (uint64_t g : run->vm->globals()) state += " " + std::to_string(g);
  // Each byte is mixed in by an exclusive or and a multiplication that wraps modulo 2^64, so a
  // byte's position matters too. Both runs start from the same value, so equal memories give equal
  // digests.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : run->vm->Memory()) h = (h ^ b) * 1099511628211ull;
  run->e.trace.push_back(state + " mem " + std::to_string(h));
}

// The same random modules (bounds checks left in, so out-of-bounds accesses occur) on an
// interpreting VM and on one with native blocks, neither with gas: every log line, result,
// trap text, global slot and memory byte must agree.
TEST(Differential, NativeBlocksAgreeWithTheInterpreter) {
  int rc = 0;
  qchain::testing::Run("command -v wasm-opt >/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "wasm-opt missing";
  qchain::testing::TempDir dir("lorvic-native-diff");
  // LORVIC_NATIVE_DIFF_MODULES (and _SEED) run a longer search by hand.
  const char* count = std::getenv("LORVIC_NATIVE_DIFF_MODULES");
  const char* seed_env = std::getenv("LORVIC_NATIVE_DIFF_SEED");
  const int modules = count ? std::atoi(count) : 60;
  std::mt19937_64 rng(seed_env ? std::strtoull(seed_env, nullptr, 10) : 52);
  int compared = 0;
  int64_t blocks = 0;
  for (int n = 0; n < modules; ++n) {
    std::string seed(4096, '\0');
    // Every round draws 4096 numbers before it can be skipped, so module n depends only on the
    // seed and n. Raising the module count keeps the earlier modules unchanged.
    for (char& c : seed) c = static_cast<char>(rng());
    qchain::testing::WriteFile(dir / "seed.bin", seed);
    qchain::testing::Run("wasm-opt --mvp-features -ttf " +
                             qchain::testing::ShellQuote(dir / "seed.bin") + " -o " +
                             qchain::testing::ShellQuote(dir / "m.wasm") + " 2>/dev/null",
                         &rc);
    if (rc != 0) continue;
    std::string bytes = qchain::testing::ReadFile(dir / "m.wasm");
    std::vector<uint8_t> bin(bytes.begin(), bytes.end());
    NativeRun plain, native;
    Status a = StartRun(bin, false, &plain), b = StartRun(bin, true, &native);
    // Both modes must start, or be refused with the same message; a module refused alike is then
    // skipped.
    ASSERT_EQ(a.message(), b.message()) << "module " << n;
    if (!a.ok()) continue;
    ++compared;
    blocks += native.blocks;
    std::map<std::string, uint32_t> exports;
    // Read from the interpreting run alone: both modules come from the same bytes, so the indices
    // hold for both VMs.
    for (const auto& [name, ex] : plain.e.module->export_->entries) {
      if (ex.kind != wasm::ExternalFunction) continue;
      if (!plain.e.module->function_index_space[ex.index].sig.param_types.empty()) continue;
      exports[name] = ex.index;
    }
    const bool reset = exports.count("hangLimitInitializer") != 0;
    // The 0 is only a filler, as Call uses the index only when `reset` is true.
    const uint32_t reset_at = reset ? exports["hangLimitInitializer"] : 0;
    for (const auto& [name, index] : exports) {
      if (name == "hangLimitInitializer") continue;
      Call(&plain, name, index, reset, reset_at);
      Call(&native, name, index, reset, reset_at);
    }
    // Checked before the loop, which indexes both traces by the length of the first.
    ASSERT_EQ(plain.e.trace.size(), native.e.trace.size()) << "module " << n;
    for (size_t i = 0; i < plain.e.trace.size(); ++i) {
      ASSERT_EQ(plain.e.trace[i], native.e.trace[i]) << "module " << n << " line " << i;
    }
  }
  // Keeps the test from passing with little compared: with 60 modules the bound is 40, so at least
  // 41 must have started on both VMs.
  EXPECT_GT(compared, modules * 2 / 3);
  // Without native blocks both runs would merely interpret and agree trivially.
  EXPECT_GT(blocks, 100);
  std::cout << compared << " modules, " << blocks << " native blocks\n";
}

}  // namespace
}  // namespace qchain::lorvic
