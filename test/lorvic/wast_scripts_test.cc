// Runs the WebAssembly 1.0 core test scripts against the engine: each script is converted with
// wabt's wast2json and its commands are executed on our decoder, linker and interpreter; and
// again on compiled code (the contract translator, cc and the C runtime) with the same list of
// deviations.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/exec/aot.h"
#include "bcs/contract/qvm/wasm2c/translate.h"
#include "lib/testing/testing.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic {
namespace {

using json = nlohmann::json;
using wasm::internal::readpos::BytesReader;

// Command kinds the engine does not claim to support, with the reason. They still run and are
// reported, but they do not decide whether a script passes.
const std::map<std::string, std::string> kUnsupportedKinds = {
    {"assert_invalid",
     "the engine checks operand-stack depths only, not value types or index ranges"},
};

// Commands whose result differs from the standard's where the engine's defined behaviour
// differs, each with its reason. Every other command must pass, and a listed command that
// passes is reported so that the list stays exact.
struct Deviation {
  // The script is named without its .wast ending and the line is the one wast2json gives for the
  // command; the pair is the lookup key. The key holds no mode, so an entry applies to a script in
  // each of the four modes.
  const char* script;
  int line;
  const char* reason;
};
const Deviation kDeviations[] = {
#include "test/lorvic/wast_scripts_deviations.inc"
};

// The engine's error for each trap text of the scripts, matched by prefix (the scripts
// sometimes give only the start of the text).
const std::vector<std::pair<std::string, const ErrorCode*>> kTrapKinds = {
    {"out of bounds memory access", &exec::kErrOutOfBoundsMemoryAccess},
    {"integer divide by zero", &exec::kErrIntegerDivideByZero},
    {"unreachable", &exec::kErrUnreachable},
    {"indirect call", &exec::kErrSignatureMismatch},
    {"undefined", &exec::kErrUndefinedElementIndex},
    {"uninitialized", &exec::kErrUndefinedElementIndex},
    {"call stack exhausted", &exec::kErrCallStackExhausted},
};

// The scripts' folder, from the build (LORVIC_WAST_DIR); empty where it names none.
std::string ScriptsDir() {
  // getenv returns null for an unset variable, and a std::string must not be built from null, so
  // that case becomes the empty string.
  const char* d = std::getenv("LORVIC_WAST_DIR");
  return d ? d : "";
}

// The compiled code's trap text for each trap text of the scripts, matched by prefix: one text
// for an element out of the table, an empty element and a signature mismatch.
const std::vector<std::pair<std::string, std::string>> kCompiledTrapKinds = {
    {"out of bounds memory access", qvm::exec::kTrapOOB},
    {"integer divide by zero", qvm::exec::kTrapDivByZero},
    {"unreachable", qvm::exec::kTrapUnreachable},
    {"indirect call", qvm::exec::kTrapInvalidIndirectCall},
    {"undefined", qvm::exec::kTrapInvalidIndirectCall},
    {"uninitialized", qvm::exec::kTrapInvalidIndirectCall},
    {"call stack exhausted", qvm::exec::kTrapCallStackExhaustion},
};

// A module of the script with what runs it. The member order matters: members are destroyed in
// reverse, so the VM goes before the module it was created from, and the provider, whose functions
// hold a raw pointer to the VM, goes before both.
struct Instance {
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<exec::VM> vm;
  // Null until a "register" command fills it.
  std::unique_ptr<wasm::Module> provider;  // its exports as host items, for importers
  // Compiled runs: the context, or none when the module imports what a contract cannot (a
  // memory, a table, another module's functions).
  std::shared_ptr<qvm::exec::Code> code;
  // Stays null for a module that is not compiled; Act then reports its calls as not applicable
  // instead of failed.
  std::unique_ptr<qvm::exec::Context> ctx;
};

// The compiled code's imports from "spectest": printing functions that do nothing, and the
// globals.
std::shared_ptr<const qvm::exec::Resolver> SpectestImports() {
  using qvm::exec::Context;
  using qvm::exec::Host;
  // Keys are the module name and the field name joined by a dot.
  std::map<std::string, qvm::exec::MapResolver::Value, std::less<>> m;
  m["spectest.print"] = Host<0>([](Context&) { return 0u; });
  for (const char* f : {"print_i32", "print_i64", "print_f32", "print_f64"}) {
    m[std::string("spectest.") + f] = Host<1>([](Context&, uint32_t) { return 0u; });
  }
  for (const char* f : {"print_i32_f32", "print_f64_f64"}) {
    m[std::string("spectest.") + f] = Host<2>([](Context&, uint32_t, uint32_t) { return 0u; });
  }
  float f = 666.6f;
  double d = 666.6;
  // Float globals are handed over as bit patterns, not as converted numbers: a cast of 666.6 to an
  // integer would give 666 and lose the value.
  uint32_t fb;
  int64_t db;
  std::memcpy(&fb, &f, 4);
  std::memcpy(&db, &d, 8);
  m["spectest.global_i32"] = int64_t{666};
  m["spectest.global_i64"] = int64_t{666};
  // fb is unsigned, so widening it fills the upper 32 bits with zeros.
  m["spectest.global_f32"] = int64_t{fb};
  m["spectest.global_f64"] = db;
  return std::make_shared<qvm::exec::MapResolver>(std::move(m));
}

// Whether compiled code can stand for the module: it imports only spectest's functions and
// globals.
bool CompilesAlone(const std::vector<uint8_t>& bytes) {
  // Decoding alone is enough here, as the import entries are read without being resolved. A module
  // that does not decode gets no library; its error comes up again when Instantiate loads it.
  BytesReader r(bytes);
  auto m = wasm::DecodeModule(r);
  if (!m.ok()) return false;
  if (!(*m)->import) return true;
  for (const wasm::ImportEntry& e : (*m)->import->entries) {
    if (e.module_name != "spectest") return false;
    // A memory or table import rules the module out even when it comes from spectest.
    if (e.kind != wasm::ExternalFunction && e.kind != wasm::ExternalGlobal) return false;
  }
  return true;
}

// The modules of one script built into libraries, several at once: file -> library path, or
// the failure.
std::map<std::string, Result<std::string>> BuildLibraries(const std::string& dir,
                                                          const std::vector<std::string>& files) {
  std::map<std::string, Result<std::string>> out;
  // Every file gets its entry before the workers start. From then on the map itself does not
  // change, and as std::map entries stay where they are, the workers can write through pointers to
  // them without a lock.
  for (const std::string& f : files) out.emplace(f, Status::Error("not built"));
  // Written once, before any compile starts; each cc call finds it through -I.
  qchain::testing::WriteFile(dir + "/wasm-rt.h", std::string(qvm::compile::RuntimeHeader()));
  std::vector<std::thread> workers;
  std::atomic<size_t> next{0};
  std::vector<Result<std::string>*> slots;
  for (const std::string& f : files) slots.push_back(&out.at(f));
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // The atomic counter hands each index to one worker, so each slot has a single writer. With
      // 6 files the four workers share out 0 to 5, and each stops when it draws 6 or more.
      for (size_t i = next++; i < files.size(); i = next++) {
        const std::string bytes = qchain::testing::ReadFile(dir + "/" + files[i]);
        auto c = qvm::wasm2c::Translate(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        // A failure stays in the file's slot and the worker goes on to the next file; Instantiate
        // later returns it as the failure of that module's command.
        if (!c.ok()) {
          *slots[i] = c.status();
          continue;
        }
        const std::string base = dir + "/" + files[i];
        qchain::testing::WriteFile(base + ".c", *c);
        int rc = 0;
        // The redirection of stderr puts the compiler's messages into err, which becomes the text
        // of the failure.
        const std::string err = qchain::testing::Run(
            "cc -shared -fPIC -std=c99 -O0 -o " + qchain::testing::ShellQuote(base + ".so") +
                " -I" + qchain::testing::ShellQuote(dir) + " " +
                qchain::testing::ShellQuote(base + ".c") + " -lm 2>&1",
            &rc);
        if (rc != 0) {
          *slots[i] = Status::Error("cc: " + err);
        } else {
          *slots[i] = base + ".so";
        }
      }
    });
  }
  // The workers use next, slots and out by reference, so they must have ended before these locals
  // go away or out is returned.
  for (auto& w : workers) w.join();
  return out;
}

// Gives the host kind for a wasm value type; whatever is not i32, i64 or f32 is taken as f64.
// ValueOf chooses its alternatives in the same way, so the two must change together.
wasm::HostKind KindOf(wasm::ValueType t) {
  switch (t) {
    case wasm::ValueTypeI32:
      return wasm::HostKind::kUint32;
    case wasm::ValueTypeI64:
      return wasm::HostKind::kUint64;
    case wasm::ValueTypeF32:
      return wasm::HostKind::kFloat32;
    default:
      return wasm::HostKind::kFloat64;
  }
}

// Packs a host value into the 64-bit slot that ExecCode takes. Floats are copied by their bits:
// 1.0f becomes 0x3F800000, where a plain cast would give 1.
uint64_t SlotOf(const wasm::HostValue& v) {
  return std::visit(
      [](auto x) -> uint64_t {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, float>) {
          uint32_t b;
          std::memcpy(&b, &x, 4);
          return b;
        } else if constexpr (std::is_same_v<T, double>) {
          uint64_t b;
          std::memcpy(&b, &x, 8);
          return b;
        } else {
          return static_cast<uint64_t>(x);
        }
      },
      v);
}

// The reverse of SlotOf, with the type telling how to read the bits. The casts also matter for the
// variant: an i32 has to leave as uint32_t, or the 64-bit alternative would be chosen.
wasm::HostValue ValueOf(wasm::ValueType t, uint64_t bits) {
  switch (t) {
    case wasm::ValueTypeI32:
      return static_cast<uint32_t>(bits);
    case wasm::ValueTypeI64:
      return bits;
    case wasm::ValueTypeF32: {
      uint32_t b = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &b, 4);
      return f;
    }
    default: {
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
  }
}

// Builds the initializer expression of a global: the const opcode for the type, the immediate,
// then the end opcode 0x0B. For i32 666 the bytes are 0x41, 0x9A, 0x05, 0x0B.
std::vector<uint8_t> ConstExpr(wasm::ValueType t, uint64_t bits) {
  std::vector<uint8_t> e;
  switch (t) {
    case wasm::ValueTypeI32:
      e.push_back(0x41);
      // The immediate is a signed LEB128, so the bits are first read as signed: 0xFFFFFFFF becomes
      // -1 and takes the one byte 0x7F. Without the cast it would be encoded as 4294967295, which
      // is outside the signed 32-bit range.
      wasm::leb128::AppendSleb128(e, static_cast<int32_t>(bits));
      break;
    case wasm::ValueTypeI64:
      e.push_back(0x42);
      wasm::leb128::AppendSleb128(e, static_cast<int64_t>(bits));
      break;
    case wasm::ValueTypeF32:
      e.push_back(0x43);
      // Float immediates are stored raw, lowest byte first: 666.6f has the bits 0x4426A666 and
      // gives 0x66, 0xA6, 0x26, 0x44.
      for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      break;
    default:
      e.push_back(0x44);
      for (int i = 0; i < 8; ++i) e.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      break;
  }
  e.push_back(0x0B);
  return e;
}

// The "spectest" module of the scripts: printing functions, globals, a table and a memory.
std::unique_ptr<wasm::Module> SpectestModule() {
  auto m = wasm::NewModule();
  // Static because each function keeps only the address of its body, which must outlive the module
  // returned here.
  static const wasm::FunctionBody kEmpty;
  auto add_func = [&](const std::string& name, std::vector<wasm::ValueType> params) {
    wasm::Function f;
    f.sig.param_types = params;
    f.body = &kEmpty;
    auto h = std::make_shared<wasm::HostFunction>();
    // The leading kPtr answers to the exec::Process* that fn takes first. It is absent from the
    // wasm signature, which lists the script-visible parameters only.
    h->params.push_back(wasm::HostKind::kPtr);
    for (auto p : params) h->params.push_back(KindOf(p));
    h->fn = [](exec::Process*, const std::vector<wasm::HostValue>&) {
      return std::vector<wasm::HostValue>{};
    };
    f.host = h;
    // The export's index is the size of the index space before the function is added, so this has
    // to come before the push_back; afterwards it would point one past the function.
    m->export_->entries[name] = {name, wasm::ExternalFunction,
                                 static_cast<uint32_t>(m->function_index_space.size())};
    m->function_index_space.push_back(std::move(f));
  };
  using namespace wasm;
  add_func("print", {});
  add_func("print_i32", {ValueTypeI32});
  add_func("print_i64", {ValueTypeI64});
  add_func("print_f32", {ValueTypeF32});
  add_func("print_f64", {ValueTypeF64});
  add_func("print_i32_f32", {ValueTypeI32, ValueTypeF32});
  add_func("print_f64_f64", {ValueTypeF64, ValueTypeF64});
  auto add_global = [&](const std::string& name, ValueType t, uint64_t bits) {
    m->export_->entries[name] = {name, ExternalGlobal,
                                 static_cast<uint32_t>(m->global_index_space.size())};
    m->global_index_space.push_back(GlobalEntry{{t, false}, ConstExpr(t, bits)});
  };
  float f = 666.6f;
  double d = 666.6;
  uint32_t fb;
  uint64_t db;
  std::memcpy(&fb, &f, 4);
  std::memcpy(&db, &d, 8);
  add_global("global_i32", ValueTypeI32, 666);
  add_global("global_i64", ValueTypeI64, 666);
  add_global("global_f32", ValueTypeF32, fb);
  add_global("global_f64", ValueTypeF64, db);
  // A table of ten entries, all 0. It and the memory below are the first of their index spaces,
  // hence index 0 in their exports.
  m->table_index_space.push_back(std::vector<uint32_t>(10, 0));
  m->export_->entries["table"] = {"table", ExternalTable, 0};
  m->linear_memory_index_space.push_back({});
  m->export_->entries["memory"] = {"memory", ExternalMemory, 0};
  return m;
}

// A provider module that forwards calls to `inst`'s VM and copies its globals' current values.
std::unique_ptr<wasm::Module> ProviderOf(Instance* inst) {
  // Importers link against this stand-alone module, not against the instance's own. Function calls
  // reach the live VM, while globals are a snapshot taken now, so the moment of registration
  // decides which values importers see.
  auto p = wasm::NewModule();
  const wasm::Module& m = *inst->module;
  static const wasm::FunctionBody kEmpty;
  if (!m.export_) return p;
  for (const auto& [name, e] : m.export_->entries) {
    // An export whose index lies outside its space matches no branch and is left out of the
    // provider.
    if (e.kind == wasm::ExternalFunction && e.index < m.function_index_space.size()) {
      wasm::Function f;
      f.sig = m.function_index_space[e.index].sig;
      f.body = &kEmpty;
      auto h = std::make_shared<wasm::HostFunction>();
      h->params.push_back(wasm::HostKind::kPtr);
      for (auto t : f.sig.param_types) h->params.push_back(KindOf(t));
      for (auto t : f.sig.return_types) h->results.push_back(KindOf(t));
      // The pointer stays valid because the Runner keeps each instance in instances_ until the
      // Runner itself is destroyed.
      exec::VM* vm = inst->vm.get();
      uint32_t index = e.index;
      h->fn = [vm, index](exec::Process*, const std::vector<wasm::HostValue>& args) {
        std::vector<uint64_t> slots;
        for (const auto& a : args) slots.push_back(SlotOf(a));
        auto r = vm->ExecCode(index, slots);
        // A trap in the exporting module must also end the call in the importing one, so the
        // failed status is thrown on and not turned into a result.
        if (!r.ok()) exec::ThrowTrap(r.status());
        std::vector<wasm::HostValue> out;
        // Type 0 means that the function returned nothing; the result list then stays empty, in
        // line with h->results.
        if (r->type != 0) out.push_back(ValueOf(r->type, r->bits));
        return out;
      };
      f.host = h;
      p->export_->entries[name] = {name, e.kind,
                                   static_cast<uint32_t>(p->function_index_space.size())};
      p->function_index_space.push_back(std::move(f));
    } else if (e.kind == wasm::ExternalGlobal && e.index < m.global_index_space.size()) {
      const wasm::GlobalEntry& g = m.global_index_space[e.index];
      // Read from the running VM and not from the initializer, since code may have changed the
      // global since the module was created.
      uint64_t bits = inst->vm->globals()[e.index];
      p->export_->entries[name] = {name, e.kind,
                                   static_cast<uint32_t>(p->global_index_space.size())};
      p->global_index_space.push_back(wasm::GlobalEntry{g.type, ConstExpr(g.type.type, bits)});
    } else if (e.kind == wasm::ExternalTable && !m.table_index_space.empty()) {
      p->export_->entries[name] = {name, e.kind, 0};
      // Several export names may stand for the one table; they share index 0, and the table is
      // copied only for the first of them.
      if (p->table_index_space.empty()) p->table_index_space.push_back(m.table_index_space[0]);
    } else if (e.kind == wasm::ExternalMemory) {
      p->export_->entries[name] = {name, e.kind, 0};
      if (p->linear_memory_index_space.empty()) p->linear_memory_index_space.push_back({});
    }
  }
  return p;
}

// Every instruction priced 1: gas must change no result.
class UnitPrices : public disasm::GasMapper {
 public:
  // The price is 1 for every name; the flag is false for lorvic.checkGas alone.
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {1, name != "lorvic.checkGas"};
  }
};

// The outcome of one script in one mode. Each command is counted once, as skipped, unsupported,
// passed, deviating or failed, and only failed makes the test fail.
struct Tally {
  int passed = 0;
  int failed = 0;
  int deviating = 0;
  int skipped = 0;
  // Commands on the deviation list that passed; they are counted in passed as well.
  std::vector<std::string> newly_passing;
  std::map<std::string, std::pair<int, int>> unsupported;  // kind -> (passed, total)
  std::vector<std::string> failures;
};

// Runs the commands of one script in one mode. They must run in file order, because each works on
// what earlier ones left behind: the current module, the named and registered ones, and their
// memories and globals.
class Runner {
 public:
  // How each module runs: interpreted, interpreted with every instruction priced, or with
  // native blocks (EnableAOT, no gas).
  // kCompiled: the commands on compiled code (with the contract gas table), modules that
  // import more than spectest's functions and globals left out.
  enum Mode { kPlain, kGas, kNative, kCompiled };
  // The deviations map is borrowed, not copied, so it must outlive the Runner.
  Runner(std::string dir, std::string script,
         const std::map<std::pair<std::string, int>, std::string>* deviations, Mode mode)
      : gas_(mode == kGas),
        native_(mode == kNative),
        compiled_(mode == kCompiled),
        dir_(std::move(dir)),
        script_(std::move(script)),
        deviations_(deviations),
        spectest_(SpectestModule()) {}

  void Run(const json& script, Tally* t) {
    if (compiled_) {
      std::vector<std::string> files;
      for (const json& cmd : script["commands"]) {
        // Only files of "module" commands are built. The files of the assert commands have no
        // library, so for them Instantiate goes by the result of loading the module and creating
        // the VM.
        if (cmd["type"] != "module") continue;
        const std::string bytes = qchain::testing::ReadFile(dir_ + "/" + cmd["filename"].get<std::string>());
        if (CompilesAlone(std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
          files.push_back(cmd["filename"]);
        }
      }
      libraries_ = BuildLibraries(dir_, files);
    }
    for (const json& cmd : script["commands"]) {
      std::string type = cmd["type"];
      int line = cmd.value("line", 0);
      std::string why;
      bool applicable = true;
      bool ok = Command(cmd, type, &why, &applicable);
      if (!applicable) {
        t->skipped++;
        continue;
      }
      // Looked up before the deviation list, so an unsupported kind is counted apart even if its
      // line is listed.
      auto uk = kUnsupportedKinds.find(type);
      if (uk != kUnsupportedKinds.end()) {
        auto& u = t->unsupported[type];
        u.second++;
        if (ok) u.first++;
        continue;
      }
      auto dev = deviations_->find({script_, line});
      bool listed = dev != deviations_->end();
      if (ok) {
        t->passed++;
        if (listed) t->newly_passing.push_back("line " + std::to_string(line));
      } else if (listed) {
        t->deviating++;
      } else {
        t->failed++;
        t->failures.push_back("line " + std::to_string(line) + " " + type + ": " + why);
      }
    }
  }

 private:
  // Loads and links a module and creates its VM; a failure at any step comes back as the status,
  // which is what the assert_unlinkable group waits for. Compiled runs need the module and VM too,
  // as Act reads exports and signatures from the module.
  Result<std::unique_ptr<Instance>> Instantiate(const std::string& file) {
    std::string bytes = qchain::testing::ReadFile(dir_ + "/" + file);
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    BytesReader r(b);
    auto inst = std::make_unique<Instance>();
    auto resolver = [this](const std::string& name,
                           const wasm::Module*) -> Result<const wasm::Module*> {
      // The built-in module is tried first, so a module registered as "spectest" would not replace
      // it.
      if (name == "spectest") return spectest_.get();
      auto it = registered_.find(name);
      if (it == registered_.end()) return Status::Error("unknown module " + name);
      // Not null here: "register" builds the provider before it enters the instance in
      // registered_.
      return it->second->provider.get();
    };
    QC_ASSIGN_OR_RETURN(inst->module, wasm::LoadModule(r, resolver));
    std::vector<exec::VMOption> opts;
    if (gas_) {
      opts.push_back(exec::WithGasMapper(std::make_shared<UnitPrices>()));
      // About 1.1e15 units, which at a price of 1 leaves room for that many instructions, so that
      // gas does not cut a script short.
      opts.push_back(exec::WithGasLimit(int64_t{1} << 50));
    }
    if (native_) opts.push_back([](exec::Config& c) { c.EnableAOT = true; });
    QC_ASSIGN_OR_RETURN(inst->vm, exec::VM::NewVM(inst->module.get(), std::move(opts)));
    inst->vm->RecoverPanic = true;
    if (compiled_) {
      auto lib = libraries_.find(file);
      if (lib == libraries_.end()) return inst;  // imports more than a contract may
      // A failed translation or cc run fails the module's command, although the interpreter has
      // accepted the module.
      if (!lib->second.ok()) return lib->second.status();
      QC_ASSIGN_OR_RETURN(inst->code, qvm::exec::NewAOTCode(*lib->second, SpectestImports()));
      QC_ASSIGN_OR_RETURN(inst->ctx,
                          inst->code->NewContext({.gas_limit = int64_t{1} << 50}));
    }
    return inst;
  }

  // Picks the module an action names, or else the latest one. Null for an unknown name, or when
  // the latest "module" command failed.
  Instance* Find(const json& action) {
    if (action.contains("module")) {
      auto it = named_.find(action["module"].get<std::string>());
      return it == named_.end() ? nullptr : it->second;
    }
    return current_;
  }

  // wast2json writes values as the decimal text of their bits, floats included: the f32 1.0
  // arrives as "1065353216", which is 0x3F800000. No float parsing is needed.
  static uint64_t Bits(const json& v) {
    std::string s = v["value"];
    return std::stoull(s);
  }

  // Runs an action; on success fills `out` (type 0 when nothing is returned).
  Status Act(const json& action, exec::Value* out) {
    Instance* inst = Find(action);
    if (inst == nullptr) return Status::Error("no module");
    std::string field = action["field"];
    const auto& ex = inst->module->export_;
    if (!ex || !ex->entries.count(field)) return Status::Error("no export " + field);
    const wasm::ExportEntry& e = ex->entries.at(field);
    if (action["type"] == "get") {
      if (compiled_) return Status::Coded(kNotApplicable, "compiled globals are not read");
      if (e.kind != wasm::ExternalGlobal) return Status::Error("not a global");
      out->type = inst->module->global_index_space[e.index].type.type;
      out->bits = inst->vm->globals()[e.index];
      return Status::OK();
    }
    std::vector<uint64_t> args;
    for (const json& a : action["args"]) args.push_back(Bits(a));
    if (compiled_) {
      if (inst->ctx == nullptr) return Status::Coded(kNotApplicable, "not compiled");
      // A compiled export is found by its name made a C identifier: of the names that become
      // one identifier, the first in file order has it and the others cannot be called.
      for (const std::string& name : ex->names) {
        const auto& other = ex->entries.at(name);
        // Exports of other kinds do not compete for a function's identifier.
        if (other.kind != wasm::ExternalFunction) continue;
        if (qvm::exec::LegalizeName(name) != qvm::exec::LegalizeName(field)) continue;
        if (name != field) return Status::Coded(kNotApplicable, "export name taken");
        // The wanted name is the first with this identifier, so later ones cannot take it away.
        break;
      }
      std::vector<int64_t> params(args.begin(), args.end());
      auto r = inst->ctx->Exec(field, params);
      if (!r.ok()) return r.status();
      const auto& results = inst->module->function_index_space[e.index].sig.return_types;
      // Exec gives back a bare number, so the type comes from the signature, with 0 for no result
      // as in the interpreter's values.
      out->type = results.empty() ? 0 : results[0];
      out->bits = static_cast<uint64_t>(*r);
      return Status::OK();
    }
    auto r = inst->vm->ExecCode(e.index, args);
    if (!r.ok()) return r.status();
    *out = *r;
    return Status::OK();
  }

  static bool Matches(const exec::Value& got, const json& want, std::string* why) {
    std::string type = want["type"];
    std::string v = want["value"];
    uint64_t g = got.bits;
    // Only the lower half of a 32-bit result counts. An i32 -1 that arrives sign-extended to 64
    // one bits is cut to 0xFFFFFFFF and so equals the script's "4294967295".
    if (type == "i32" || type == "f32") g &= 0xFFFFFFFFu;
    if (v == "nan:canonical" || v == "nan:arithmetic") {
      bool ok;
      if (type == "f32") {
        // The sign is ignored for both kinds. Canonical wants exactly the quiet bit in the
        // fraction, arithmetic wants at least that bit: 0xFFC00000 passes as either, 0x7FC00001
        // only as arithmetic, and 0x7FA00000 as neither.
        ok = v == "nan:canonical" ? (g & 0x7FFFFFFFu) == 0x7FC00000u
                                  : (g & 0x7FC00000u) == 0x7FC00000u;
      } else {
        ok = v == "nan:canonical" ? (g & ~(uint64_t{1} << 63)) == 0x7FF8000000000000ull
                                  : (g & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
      }
      if (!ok) *why = "got " + std::to_string(g) + ", want " + v;
      return ok;
    }
    // Bits are compared, not numbers, so 0.0 and -0.0 count as different.
    uint64_t w = std::stoull(v);
    if (g != w) *why = "got " + std::to_string(g) + ", want " + v;
    return g == w;
  }

  // Returns whether the command went as the script expects, with the reason in why if not. When
  // applicable is cleared, Run skips the command and ignores the returned value.
  bool Command(const json& cmd, const std::string& type, std::string* why, bool* applicable) {
    if (type == "module") {
      auto inst = Instantiate(cmd["filename"]);
      if (!inst.ok()) {
        *why = inst.status().message();
        // Without this, later commands would run on the module before the failed one; now they
        // fail with "no module".
        current_ = nullptr;
        return false;
      }
      // Earlier instances are kept, since names, registrations and provider functions still point
      // at them. The vector holds unique_ptrs, so its growth does not move the instances.
      instances_.push_back(std::move(*inst));
      current_ = instances_.back().get();
      if (cmd.contains("name")) named_[cmd["name"]] = current_;
      return true;
    }
    if (type == "register") {
      Instance* inst = current_;
      if (cmd.contains("name")) {
        auto it = named_.find(cmd["name"].get<std::string>());
        inst = it == named_.end() ? nullptr : it->second;
      }
      if (inst == nullptr) {
        *why = "nothing to register";
        return false;
      }
      inst->provider = ProviderOf(inst);
      registered_[cmd["as"]] = inst;
      return true;
    }
    if (type == "action" || type == "assert_return") {
      exec::Value got;
      Status st = Act(cmd["action"], &got);
      if (st.Is(kNotApplicable)) {
        *applicable = false;
        return true;
      }
      if (!st.ok()) {
        *why = st.message();
        return false;
      }
      if (type == "action") return true;
      const json& expected = cmd["expected"];
      if (expected.empty()) return true;
      // One result is enough to compare, because the scripts are converted with multi-value
      // disabled.
      return Matches(got, expected[0], why);
    }
    if (type == "assert_trap" || type == "assert_exhaustion") {
      exec::Value got;
      Status st = Act(cmd["action"], &got);
      if (st.Is(kNotApplicable)) {
        *applicable = false;
        return true;
      }
      if (st.ok()) {
        *why = "no trap, expected " + cmd.value("text", std::string());
        return false;
      }
      std::string text = cmd.value("text", std::string());
      // The text is set here so that the table entry is found whatever wording the script uses.
      if (type == "assert_exhaustion") text = "call stack exhausted";
      if (compiled_) {
        for (const auto& [prefix, trap] : kCompiledTrapKinds) {
          // Matches when either text is the start of the other: "undefined element" starts with
          // the entry "undefined", and a script's shorter "integer divide" is the start of
          // "integer divide by zero". The first entry that matches decides; later ones are not
          // tried.
          if (text.compare(0, prefix.size(), prefix) != 0 &&
              prefix.compare(0, text.size(), text) != 0) {
            continue;
          }
          if (st.message() == "trap error:" + trap) return true;
          break;
        }
        *why = "trapped with " + st.message() + ", expected " + text;
        return false;
      }
      for (const auto& [prefix, code] : kTrapKinds) {
        if (text.compare(0, prefix.size(), prefix) != 0 &&
            prefix.compare(0, text.size(), text) != 0) {
          continue;
        }
        // Compared by error code, whereas compiled code above is judged by its exact message text.
        if (st.Is(*code)) return true;
        break;
      }
      *why = "trapped with " + st.message() + ", expected " + text;
      return false;
    }
    if (type == "assert_malformed" || type == "assert_invalid" || type == "assert_unlinkable" ||
        type == "assert_uninstantiable") {
      if (cmd.value("module_type", "binary") != "binary") {
        *applicable = false;  // text-format faults: there is no binary to decode
        return true;
      }
      // The instance is local and current_ is left alone, so the commands that follow go on with
      // the module in use before. Any refusal counts; its message is not compared with the
      // script's text.
      auto inst = Instantiate(cmd["filename"]);
      if (inst.ok()) {
        // An uninstantiable module may keep a half-built instance's side effects; we have none.
        *why = "accepted, expected " + cmd.value("text", std::string());
        return false;
      }
      return true;
    }
    *why = "unknown command";
    // An unfamiliar command counts as failed, so it shows up in the report and is not passed over.
    return false;
  }

  // Lets Command tell "cannot be run here" from a trap. Both are failed statuses, so without a
  // code of its own a skipped call would be judged as a trap with the wrong text.
  static constexpr ErrorCode kNotApplicable{"not applicable to compiled code"};
  bool gas_, native_, compiled_;
  std::map<std::string, Result<std::string>> libraries_;
  std::string dir_;
  std::string script_;
  const std::map<std::pair<std::string, int>, std::string>* deviations_;
  std::unique_ptr<wasm::Module> spectest_;
  // Owns the instances; named_, registered_ and current_ only point into it. It is declared after
  // spectest_, so the instances are destroyed before the module they may be linked to.
  std::vector<std::unique_ptr<Instance>> instances_;
  std::map<std::string, Instance*> named_;
  std::map<std::string, Instance*> registered_;
  Instance* current_ = nullptr;
};

TEST(WastScripts, CoreScripts) {
  std::string dir = ScriptsDir();
  if (dir.empty() || !std::filesystem::exists(dir)) {
    GTEST_SKIP() << "no test scripts at '" << dir << "' (set QCHAIN_TESTDATA_DIR)";
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".wast") files.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());
  std::map<std::pair<std::string, int>, std::string> deviations;
  for (const Deviation& d : kDeviations) deviations[{d.script, d.line}] = d.reason;
  qchain::testing::TempDir tmp("lorvic-wast");
  std::ostringstream report;
  for (const std::string& f : files) {
    // Drops the five characters of ".wast": "i32.wast" becomes "i32", the name used in the
    // deviation list.
    std::string stem = f.substr(0, f.size() - 5);
    std::string out = tmp / stem;
    std::filesystem::create_directories(out);
    int rc = 0;
    // These extensions came after WebAssembly 1.0; with them off, the scripts are read by the 1.0
    // rules.
    qchain::testing::Run(
        "wast2json --disable-sign-extension --disable-saturating-float-to-int "
        "--disable-multi-value --disable-bulk-memory --disable-reference-types " +
            qchain::testing::ShellQuote(dir + "/" + f) + " -o " +
            qchain::testing::ShellQuote(out + "/" + stem + ".json") + " 2>&1",
        &rc);
    if (rc != 0) {
      report << stem << ": wast2json failed\n";
      continue;
    }
    json script = json::parse(qchain::testing::ReadFile(out + "/" + stem + ".json"));
    // Each script runs without gas, again with every instruction priced, again with native
    // blocks, and compiled.
    for (Runner::Mode mode : {Runner::kPlain, Runner::kGas, Runner::kNative, Runner::kCompiled}) {
      Tally t;
      {
        // A new Runner for each mode, so no memory, global or registration carries over; the inner
        // block destroys it before the results are reported.
        Runner runner(out, stem, &deviations, mode);
        runner.Run(script, &t);
      }
      const std::string name = stem + (mode == Runner::kGas        ? " (with gas)"
                                       : mode == Runner::kNative   ? " (native)"
                                       : mode == Runner::kCompiled ? " (compiled)"
                                                                   : "");
      report << (t.failed == 0 ? "PASS " : "FAIL ") << name << ": " << t.passed << " passed, "
             << t.deviating << " deviate as listed, " << t.failed << " failed, " << t.skipped
             << " not applicable";
      for (const auto& [kind, n] : t.unsupported) {
        report << "; " << kind << " " << n.first << "/" << n.second << " refused";
      }
      report << "\n";
      // EXPECT and not ASSERT, so the remaining modes and scripts still run. The message shows at
      // most ten failures; LORVIC_WAST_VERBOSE puts the full list in the report.
      EXPECT_EQ(t.failed, 0) << name << ": commands fail that the deviation list does not name:\n"
                             << [&] {
                                  std::string s;
                                  for (size_t i = 0; i < t.failures.size() && i < 10; ++i) {
                                    s += "  " + t.failures[i] + "\n";
                                  }
                                  return s;
                                }();
      for (const auto& l : t.newly_passing) {
        report << "  listed as deviating but passes (remove it from the list): " << name << " " << l
               << "\n";
      }
      if (std::getenv("LORVIC_WAST_VERBOSE")) {
        for (const auto& fl : t.failures) report << "    " << fl << "\n";
      }
    }
    // Only after the last mode, since each one reads the converted modules from this folder again.
    std::filesystem::remove_all(out);
  }
  std::cout << report.str();
}

}  // namespace
}  // namespace qchain::lorvic
