// The in-memory form of a WebAssembly module: sections, records and index spaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/utils/status.h"
#include "lorvic/wasm/errors.h"
#include "lorvic/wasm/internal/readpos/readpos.h"

namespace qchain::lorvic::exec {
class Process;
}

namespace qchain::lorvic::wasm {

using internal::readpos::Reader;
using internal::readpos::Writer;

inline constexpr uint32_t kMagic = 0x6D736100;
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMaxInitialCap = 10240;

enum SectionID : uint8_t {
  SectionIDCustom = 0,
  SectionIDType = 1,
  SectionIDImport = 2,
  SectionIDFunction = 3,
  SectionIDTable = 4,
  SectionIDMemory = 5,
  SectionIDGlobal = 6,
  SectionIDExport = 7,
  SectionIDStart = 8,
  SectionIDElement = 9,
  SectionIDCode = 10,
  SectionIDData = 11,
};
std::string SectionIDString(uint8_t id);

using ValueType = uint8_t;
inline constexpr ValueType ValueTypeI32 = 0x7F;
inline constexpr ValueType ValueTypeI64 = 0x7E;
inline constexpr ValueType ValueTypeF32 = 0x7D;
inline constexpr ValueType ValueTypeF64 = 0x7C;
std::string ValueTypeString(ValueType t);

using BlockType = uint8_t;
inline constexpr BlockType BlockTypeEmpty = 0x40;
std::string BlockTypeString(BlockType t);

using ElemType = uint8_t;
inline constexpr ElemType ElemTypeAnyFunc = 0x70;
std::string ElemTypeString(ElemType t);

using External = uint8_t;
inline constexpr External ExternalFunction = 0;
inline constexpr External ExternalTable = 1;
inline constexpr External ExternalMemory = 2;
inline constexpr External ExternalGlobal = 3;
std::string ExternalString(External e);

inline constexpr uint8_t TypeFunc = 0x60;

enum NameType : uint8_t { NameModule = 0, NameFunction = 1, NameLocal = 2 };

struct FunctionSig {
  uint8_t form = TypeFunc;
  std::vector<ValueType> param_types;
  std::vector<ValueType> return_types;
  std::string String() const;
};

struct ResizableLimits {
  uint8_t flags = 0;
  uint32_t initial = 0;
  uint32_t maximum = 0;
};

struct Table {
  ElemType element_type = ElemTypeAnyFunc;
  ResizableLimits limits;
};

struct Memory {
  ResizableLimits limits;
};

struct GlobalVar {
  ValueType type = ValueTypeI32;
  bool mutable_ = false;
};

struct GlobalEntry {
  GlobalVar type;
  std::vector<uint8_t> init;  // the initializer expression with its final 0x0B
};

// One import; `kind` tells which of the typed fields applies.
struct ImportEntry {
  std::string module_name;
  std::string field_name;
  External kind = ExternalFunction;
  uint32_t func_type = 0;  // FuncImport: type index
  Table table;             // TableImport
  Memory memory;           // MemoryImport
  GlobalVar global;        // GlobalVarImport
};

struct ExportEntry {
  std::string field_str;
  External kind = ExternalFunction;
  uint32_t index = 0;
};

struct ElementSegment {
  uint32_t index = 0;
  std::vector<uint8_t> offset;
  std::vector<uint32_t> elems;
};

struct DataSegment {
  uint32_t index = 0;
  std::vector<uint8_t> offset;
  std::vector<uint8_t> data;
};

struct LocalEntry {
  uint32_t count = 0;
  ValueType type = ValueTypeI32;
};

class Module;

struct FunctionBody {
  const Module* module = nullptr;  // the owning module, not owned
  std::vector<LocalEntry> locals;
  std::vector<uint8_t> code;  // the instructions without the final 0x0B
  uint64_t hash = 0;          // FNV-1a of the body bytes
};

// Host functions: the first parameter is always the process handle.
enum class HostKind { kPtr, kInt32, kInt64, kUint32, kUint64, kFloat32, kFloat64, kBool, kString };
std::string HostKindString(HostKind k);
using HostValue = std::variant<int32_t, int64_t, uint32_t, uint64_t, float, double>;
struct HostFunction {
  std::vector<HostKind> params;
  std::vector<HostKind> results;
  std::function<std::vector<HostValue>(exec::Process*, const std::vector<HostValue>&)> fn;
};

// An entry of the function index space.
struct Function {
  FunctionSig sig;
  const FunctionBody* body = nullptr;
  std::shared_ptr<const HostFunction> host;
  std::string name;
  bool IsHost() const { return host != nullptr; }
};

struct RawSection {
  int64_t start = 0;
  int64_t end = 0;
  uint8_t id = 0;
  std::vector<uint8_t> bytes;
};

class Section {
 public:
  virtual ~Section() = default;
  const RawSection& GetRawSection() const { return raw; }
  virtual Status ReadPayload(Reader& r) = 0;
  virtual uint8_t SectionID() const = 0;
  virtual Status WritePayload(Writer& w) const = 0;
  RawSection raw;
};

#define QC_LORVIC_SECTION(Name, Id)                 \
  Status ReadPayload(Reader& r) override;           \
  uint8_t SectionID() const override { return Id; } \
  Status WritePayload(Writer& w) const override;

class SectionCustom : public Section {
 public:
  QC_LORVIC_SECTION(SectionCustom, SectionIDCustom)
  std::string name;
  std::vector<uint8_t> data;
};
class SectionTypes : public Section {
 public:
  QC_LORVIC_SECTION(SectionTypes, SectionIDType)
  std::vector<FunctionSig> entries;
};
class SectionImports : public Section {
 public:
  QC_LORVIC_SECTION(SectionImports, SectionIDImport)
  std::vector<ImportEntry> entries;
};
class SectionFunctions : public Section {
 public:
  QC_LORVIC_SECTION(SectionFunctions, SectionIDFunction)
  std::vector<uint32_t> types;
};
class SectionTables : public Section {
 public:
  QC_LORVIC_SECTION(SectionTables, SectionIDTable)
  std::vector<Table> entries;
};
class SectionMemories : public Section {
 public:
  QC_LORVIC_SECTION(SectionMemories, SectionIDMemory)
  std::vector<Memory> entries;
};
class SectionGlobals : public Section {
 public:
  QC_LORVIC_SECTION(SectionGlobals, SectionIDGlobal)
  std::vector<GlobalEntry> globals;
};
class SectionExports : public Section {
 public:
  QC_LORVIC_SECTION(SectionExports, SectionIDExport)
  std::map<std::string, ExportEntry> entries;
  std::vector<std::string> names;  // file order
};
class SectionStartFunction : public Section {
 public:
  QC_LORVIC_SECTION(SectionStartFunction, SectionIDStart)
  uint32_t index = 0;
};
class SectionElements : public Section {
 public:
  QC_LORVIC_SECTION(SectionElements, SectionIDElement)
  std::vector<ElementSegment> entries;
};
class SectionCode : public Section {
 public:
  QC_LORVIC_SECTION(SectionCode, SectionIDCode)
  std::vector<FunctionBody> bodies;
};
class SectionData : public Section {
 public:
  QC_LORVIC_SECTION(SectionData, SectionIDData)
  std::vector<DataSegment> entries;
};
#undef QC_LORVIC_SECTION

using NameMap = std::map<uint32_t, std::string>;

// The "name" custom section: raw subsection bytes by type.
struct NameSection {
  std::map<uint8_t, std::vector<uint8_t>> types;
  Status UnmarshalWASM(Reader& r);
};
struct ModuleName {
  std::string name;
  Status UnmarshalWASM(Reader& r);
  Status MarshalWASM(Writer& w) const;
};
struct FunctionNames {
  NameMap names;
  Status UnmarshalWASM(Reader& r);
  Status MarshalWASM(Writer& w) const;
};
struct LocalNames {
  std::map<uint32_t, NameMap> funcs;
  Status UnmarshalWASM(Reader& r);
  Status MarshalWASM(Writer& w) const;
};
using NameSubsection = std::variant<ModuleName, FunctionNames, LocalNames>;
// No subsection and no error when nothing is stored under `type`.
Result<std::optional<NameSubsection>> DecodeNameSubsection(const NameSection& s, uint32_t type);
Status UnmarshalNameMap(Reader& r, NameMap* m);
Status MarshalNameMap(Writer& w, const NameMap& m);

// The value of an initializer expression.
struct InitValue {
  enum Kind { kNone, kInt32, kInt64, kFloat32, kFloat64 };
  Kind kind = kNone;
  uint64_t bits = 0;
  int32_t i32() const { return static_cast<int32_t>(bits); }
};
std::string InitKindName(InitValue::Kind k);

class Module {
 public:
  uint32_t version = 0;
  std::vector<Section*> sections;  // file order, not owned

  std::unique_ptr<SectionTypes> types;
  std::unique_ptr<SectionImports> import;
  std::unique_ptr<SectionFunctions> function;
  std::unique_ptr<SectionTables> table;
  std::unique_ptr<SectionMemories> memory;
  std::unique_ptr<SectionGlobals> global;
  std::unique_ptr<SectionExports> export_;
  std::unique_ptr<SectionStartFunction> start;
  std::unique_ptr<SectionElements> elements;
  std::unique_ptr<SectionCode> code;
  std::unique_ptr<SectionData> data;
  std::vector<std::unique_ptr<SectionCustom>> customs;

  std::vector<Function> function_index_space;
  std::vector<GlobalEntry> global_index_space;
  std::vector<std::vector<uint32_t>> table_index_space;
  std::vector<std::vector<uint8_t>> linear_memory_index_space;

  struct Imports {
    std::vector<uint32_t> funcs;
    int64_t globals = 0;
    int64_t tables = 0;
    int64_t memories = 0;
  } imports;

  const SectionCustom* Custom(const std::string& name) const;

  Result<InitValue> ExecInitExpr(const std::vector<uint8_t>& expr) const;
  // The same, keeping the value of every global it evaluates in `memo` (one entry per global of
  // the index space) so that each global's expression runs once however often it is read.
  Result<InitValue> ExecInitExpr(const std::vector<uint8_t>& expr,
                                 std::vector<std::optional<InitValue>>* memo) const;
  const Function* GetFunction(int64_t i) const;
  const GlobalEntry* GetGlobal(int64_t i) const;
  Result<const FunctionSig*> GetFunctionSig(uint32_t i) const;
  Result<GlobalVar> GetGlobalType(uint32_t i) const;
  Result<uint32_t> GetTableElement(int64_t i) const;
  Result<uint8_t> GetLinearMemoryData(int64_t i) const;

 private:
  Result<InitValue> ExecInitExprDepth(const std::vector<uint8_t>& expr, int depth,
                                      std::vector<std::optional<InitValue>>* memo) const;
};

// An empty module with empty type, import, table, memory, global, export, start, element and
// data records.
std::unique_ptr<Module> NewModule();

// Reads a version-1 binary module. No partial module on error.
Result<std::unique_ptr<Module>> DecodeModule(Reader& r);

// Provider of imported modules: (module name, importing module) -> provider. The provider must
// outlive the importing module.
using ResolveModuleFunc = std::function<Result<const Module*>(const std::string&, const Module*)>;
// Decodes, resolves the imports and fills the index spaces.
Result<std::unique_ptr<Module>> LoadModule(Reader& r, const ResolveModuleFunc& resolver);

// Reads one initializer expression and returns its bytes, final 0x0B included.
Result<std::vector<uint8_t>> ReadInitExpr(Reader& r);

// Field readers shared by the section readers.
Result<std::vector<uint8_t>> ReadBytes(Reader& r, uint32_t n);
Result<std::vector<uint8_t>> ReadBytesUint(Reader& r);
Result<std::string> ReadUTF8String(Reader& r, uint32_t n);
Result<std::string> ReadUTF8StringUint(Reader& r);
Result<uint32_t> ReadU32(Reader& r);
Result<uint64_t> ReadU64(Reader& r);

Status WriteBytesUint(Writer& w, const std::vector<uint8_t>& b);
Status WriteStringUint(Writer& w, const std::string& s);
Status WriteByte(Writer& w, uint8_t b);

uint64_t Fnv1a64(const uint8_t* p, size_t n);

}  // namespace qchain::lorvic::wasm
