/*
 * Turns a decoded module into a linked one and answers index lookups on it. LoadModule decodes,
 * resolves imports through the caller's resolver, appends the module's own globals, then binds
 * functions to signatures, bodies and names, and last writes element segments into tables. The
 * order matters: imported functions and globals take the lowest indices, and segment offsets may
 * read globals. A failed step returns its error at once, and the partly built module is dropped.
 */
#include <cstdio>
#include <map>

#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {

using internal::readpos::BytesReader;

namespace {

// Longest table an element segment may make; offsets near 2^32 would otherwise ask for
// gigabytes.
constexpr uint64_t kMaxTableLength = uint64_t{1} << 20;

std::string HexPrefixed(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

Status InvalidFunctionIndex(uint64_t i) {
  return Status::Coded(kInvalidFunctionIndexError,
                       "wasm: invalid index to function index space: " + HexPrefixed(i));
}

bool SameSig(const FunctionSig& a, const FunctionSig& b) {
  return a.return_types.size() == b.return_types.size() &&
         a.param_types.size() == b.param_types.size() && a.return_types == b.return_types &&
         a.param_types == b.param_types;
}

// Needs m->import and m->code to be set. Entries are handled in order and appended to the index
// spaces, so the first imported function gets function index 0, the second index 1.
Status ResolveImports(Module* m,
                      const std::function<Result<const Module*>(const std::string&)>& resolve) {
  // A module name is resolved at most once per load, so all imports from it bind to the same
  // provider.
  std::map<std::string, const Module*> providers;
  uint32_t func_imports = 0;
  for (const ImportEntry& e : m->import->entries) {
    const Module* p;
    auto it = providers.find(e.module_name);
    if (it != providers.end()) {
      p = it->second;
    } else {
      QC_ASSIGN_OR_RETURN(p, resolve(e.module_name));
      providers[e.module_name] = p;
    }
    if (p == nullptr || !p->export_) return kErrNoExportsInImportedModule;
    auto ex = p->export_->entries.find(e.field_name);
    if (ex == p->export_->entries.end()) {
      return Status::Coded(kExportNotFoundError, "wasm: couldn't find export with name " +
                                                     e.field_name + " in module " + e.module_name);
    }
    const ExportEntry& exp = ex->second;
    if (exp.kind != e.kind) {
      return Status::Coded(kKindMismatchError,
                           "wasm: mismatching import and export external kind values for " +
                               e.field_name + "." + e.module_name + " (" + ExternalString(e.kind) +
                               ", " + ExternalString(exp.kind) + ")");
    }
    uint32_t index = exp.index;
    switch (e.kind) {
      case ExternalFunction: {
        const Function* f = p->GetFunction(index);
        if (f == nullptr) return InvalidFunctionIndex(index);
        if (!m->types || e.func_type >= m->types->entries.size()) return kErrBadImportType;
        const FunctionSig& want = m->types->entries[e.func_type];
        if (!SameSig(want, f->sig)) {
          return Status::Coded(kInvalidImportError,
                               "wasm: invalid signature for import " + HexPrefixed(e.func_type) +
                                   " with name '" + e.field_name + "' in module " + e.module_name);
        }
        // The copied Function keeps its body pointer, which leads outside this module, so the
        // module that owns that body must stay alive as long as this one uses it.
        m->function_index_space.push_back(*f);
        // Imported bodies go behind the module's own, which leaves own body k at index k for
        // PopulateFunctions.
        m->code->bodies.push_back(f->body ? *f->body : FunctionBody{});
        // Stores the import's running number, not a type index. These numbers later fill the front
        // of function->types, and GetFunctionSig passes over them by answering imports from their
        // entries.
        m->imports.funcs.push_back(func_imports++);
        break;
      }
      case ExternalGlobal: {
        const GlobalEntry* g = p->GetGlobal(index);
        if (g == nullptr) {
          return Status::Coded(kInvalidGlobalIndexError,
                               "wasm: Invalid index to global index space: " + HexPrefixed(index));
        }
        if (g->type.mutable_) return kErrImportMutGlobal;
        m->global_index_space.push_back(*g);
        m->imports.globals++;
        break;
      }
      case ExternalMemory: {
        if (index >= p->linear_memory_index_space.size()) {
          return Status::Coded(kInvalidLinearMemoryIndexError,
                               "wasm: Invalid linear memory index: " + std::to_string(index));
        }
        if (!m->memory) m->memory = std::make_unique<SectionMemories>();
        m->memory->entries.push_back(e.memory);
        m->linear_memory_index_space.push_back(p->linear_memory_index_space[index]);
        m->imports.memories++;
        break;
      }
      case ExternalTable: {
        if (index >= p->table_index_space.size()) {
          return Status::Coded(
              kInvalidTableIndexError,
              "wasm: Invalid table to table index space: " + std::to_string(index));
        }
        // Creating the section here lets LoadModule apply element segments even when the module
        // declares no table itself.
        if (!m->table) m->table = std::make_unique<SectionTables>();
        m->table->entries.push_back(e.table);
        // The table's contents are copied, so segments applied later change this module's copy and
        // not the provider's.
        m->table_index_space.push_back(p->table_index_space[index]);
        m->imports.tables++;
        break;
      }
    }
  }
  return Status::OK();
}

// Appends the module's own functions behind the imports already in function_index_space. Names are
// optional: without a custom section called name, or without its function part, functions get
// empty names.
Status PopulateFunctions(Module* m) {
  NameMap names;
  if (const SectionCustom* c = m->Custom("name")) {
    NameSection ns;
    BytesReader r(c->data);
    QC_RETURN_IF_ERROR(ns.UnmarshalWASM(r));
    auto it = ns.types.find(NameFunction);
    if (it != ns.types.end() && !it->second.empty()) {
      QC_ASSIGN_OR_RETURN(auto sub, DecodeNameSubsection(ns, NameFunction));
      if (sub) names = std::get<FunctionNames>(*sub).names;
    }
  }
  auto name_of = [&](uint64_t i) -> std::string {
    auto it = names.find(static_cast<uint32_t>(i));
    return it == names.end() ? std::string() : it->second;
  };
  size_t imported = m->function_index_space.size();
  // Imported functions are renamed from this module's name section and lose the provider's name
  // even when no new one is found.
  for (size_t i = 0; i < imported; ++i) m->function_index_space[i].name = name_of(i);
  const auto& types = m->function->types;
  for (size_t k = 0; k < types.size(); ++k) {
    uint32_t t = types[k];
    if (t >= m->types->entries.size()) return InvalidFunctionIndex(t);
    Function f;
    f.sig = m->types->entries[t];
    // Points into code->bodies, so that vector must not grow from here on; the imports have
    // already appended theirs.
    f.body = &m->code->bodies[k];
    f.name = name_of(imported + k);
    m->function_index_space.push_back(std::move(f));
  }
  // Puts one slot per import in front, so that function->types is indexed like
  // function_index_space: 2 imports and own types 3, 1 give 0, 1, 3, 1.
  std::vector<uint32_t> all = m->imports.funcs;
  all.insert(all.end(), types.begin(), types.end());
  m->function->types = std::move(all);
  return Status::OK();
}

Status PopulateTables(Module* m) {
  // Shared by all segments, so a global used in many offsets is evaluated once.
  std::vector<std::optional<InitValue>> memo(m->global_index_space.size());
  for (const ElementSegment& s : m->elements->entries) {
    if (s.index >= m->table_index_space.size()) {
      return Status::Coded(kInvalidTableIndexError,
                           "wasm: Invalid table to table index space: " + std::to_string(s.index));
    }
    QC_ASSIGN_OR_RETURN(InitValue v, m->ExecInitExpr(s.offset, &memo));
    if (v.kind != InitValue::kInt32) {
      return Status::Coded(
          kInvalidValueTypeInitExprError,
          "wasm: Wanted initializer expression to return int32 value, got " + InitKindName(v.kind));
    }
    // The i32 is taken as unsigned, so -1 means 4294967295, and adding the element count in 64
    // bits does not wrap at 2^32.
    uint64_t offset = static_cast<uint32_t>(v.bits);
    uint64_t end = offset + s.elems.size();
    std::vector<uint32_t>& table = m->table_index_space[s.index];
    if (end > table.size()) {
      // Checked when the table must grow, before the memory is requested: offset 1048570 with 10
      // elements ends at 1048580, past 1048576, and is refused.
      if (end > kMaxTableLength) {
        return Status::Coded(kErrTableTooLarge, "wasm: table too large: " + std::to_string(end));
      }
      // New slots that the segment does not cover hold 0: a table of 2 with 3 elements at offset 5
      // becomes 8 long, with 0 in slots 2 to 4.
      std::vector<uint32_t> grown(end, 0);
      std::copy(s.elems.begin(), s.elems.end(), grown.begin() + static_cast<ptrdiff_t>(offset));
      std::copy(table.begin(), table.end(), grown.begin());
      table = std::move(grown);
    } else {
      std::copy(s.elems.begin(), s.elems.end(), table.begin() + static_cast<ptrdiff_t>(offset));
    }
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<Module>> LoadModule(Reader& r, const ResolveModuleFunc& resolver) {
  QC_ASSIGN_OR_RETURN(std::unique_ptr<Module> m, DecodeModule(r));
  // Must come before the empty code section is made below, which would hide that the module had
  // none.
  if (m->function && !m->function->types.empty() && !m->code) return kErrUnequalFuncCode;
  // Gives each declared table an empty slot list. This must precede ResolveImports, since assign
  // would discard the imported tables appended there.
  if (m->table) m->table_index_space.assign(m->table->entries.size(), {});
  if (m->import) {
    // ResolveImports appends a body for each imported function, so the section has to exist even
    // if the module defines no code.
    if (!m->code) m->code = std::make_unique<SectionCode>();
    Module* self = m.get();
    auto resolve = [&](const std::string& name) -> Result<const Module*> {
      if (!resolver) return kErrNoExportsInImportedModule;
      return resolver(name, self);
    };
    QC_RETURN_IF_ERROR(ResolveImports(self, resolve));
  }
  // Own globals follow the imported ones: with 2 imported, the first own global has index 2.
  if (m->global) {
    m->global_index_space.insert(m->global_index_space.end(), m->global->globals.begin(),
                                 m->global->globals.end());
  }
  if (m->types && m->function) QC_RETURN_IF_ERROR(PopulateFunctions(m.get()));
  if (m->table && !m->table->entries.empty() && m->elements && !m->elements->entries.empty()) {
    QC_RETURN_IF_ERROR(PopulateTables(m.get()));
  }
  return m;
}

// Returns null for an index out of range. The pointer leads into the vector, so it may dangle once
// function_index_space grows.
const Function* Module::GetFunction(int64_t i) const {
  if (i < 0 || static_cast<uint64_t>(i) >= function_index_space.size()) return nullptr;
  return &function_index_space[static_cast<size_t>(i)];
}

const GlobalEntry* Module::GetGlobal(int64_t i) const {
  if (i < 0 || static_cast<uint64_t>(i) >= global_index_space.size()) return nullptr;
  return &global_index_space[static_cast<size_t>(i)];
}

// Imports are answered from their import entries, the rest from function->types. The sum for j
// works before and after linking: with 2 imported functions, function 3 reads slot 1 in a freshly
// decoded module and slot 3 once the import slots stand in front.
Result<const FunctionSig*> Module::GetFunctionSig(uint32_t i) const {
  uint32_t count = 0;
  if (import) {
    for (const ImportEntry& e : import->entries) {
      if (e.kind != ExternalFunction) continue;
      if (i == count) {
        if (!types || e.func_type >= types->entries.size()) return kErrFsigOutOfLen;
        return &types->entries[e.func_type];
      }
      ++count;
    }
  }
  uint32_t j = i + static_cast<uint32_t>(imports.funcs.size()) - count;
  if (!function || j >= function->types.size()) return kErrFsigOutOfLen;
  uint32_t t = function->types[j];
  if (!types || t >= types->entries.size()) return kErrFsigOutOfLen;
  return &types->entries[t];
}

Result<GlobalVar> Module::GetGlobalType(uint32_t i) const {
  uint32_t count = 0;
  if (import) {
    for (const ImportEntry& e : import->entries) {
      if (e.kind != ExternalGlobal) continue;
      if (i == count) return e.global;
      ++count;
    }
  }
  uint32_t j = i + static_cast<uint32_t>(imports.globals) - count;
  if (!global || j >= global->globals.size()) return kErrGlobalOutOfLen;
  return global->globals[j].type;
}

// Looks in table 0 only; a negative index or a module without tables gives an error.
Result<uint32_t> Module::GetTableElement(int64_t i) const {
  if (i < 0 || table_index_space.empty() ||
      static_cast<uint64_t>(i) >= table_index_space[0].size()) {
    return Status::Coded(kInvalidTableIndexError,
                         "wasm: Invalid table to table index space: " + std::to_string(i));
  }
  return table_index_space[0][static_cast<size_t>(i)];
}

// Reads memory 0 only, and fails with the decimal index in the message when that memory does not
// exist or is too short.
Result<uint8_t> Module::GetLinearMemoryData(int64_t i) const {
  if (i < 0 || linear_memory_index_space.empty() ||
      static_cast<uint64_t>(i) >= linear_memory_index_space[0].size()) {
    return Status::Coded(kInvalidLinearMemoryIndexError,
                         "wasm: Invalid linear memory index: " + std::to_string(i));
  }
  return linear_memory_index_space[0][static_cast<size_t>(i)];
}

}  // namespace qchain::lorvic::wasm
