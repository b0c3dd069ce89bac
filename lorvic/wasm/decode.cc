/*
 * Decodes a WebAssembly binary from a byte stream into a Module. DecodeModule checks the header,
 * then for each section creates the object for its id, hands ReadPayload a reader limited to the
 * declared length, and records the raw bytes and position. The payload readers take fields in wire
 * order through shared helpers and stop at the first error. Checks that span sections run once the
 * code section is read. Name data is decoded separately: NameSection splits it by subsection id,
 * and DecodeNameSubsection parses one subsection on request.
 */
#include <algorithm>
#include <cstdio>

#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {

using internal::readpos::BytesReader;
using internal::readpos::kErrEOF;
using internal::readpos::LimitedReader;
using internal::readpos::ReadOneByte;
using internal::readpos::ReadPos;
using internal::readpos::TeeReader;
using leb128::ReadVarUint32;

namespace {

// Bounds the up-front reserve for a count taken from the input, so a declared 0xFFFFFFFF does not
// cause a huge allocation before any entry is read. Only the reservation is capped; the vectors
// still grow past it as entries decode.
size_t Cap(uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, kMaxInitialCap)); }

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Bit 0 of flags says whether a maximum follows. With flags 0, l->maximum keeps the value it came
// in with, so test flags before using it.
Status ReadLimits(Reader& r, ResizableLimits* l) {
  QC_ASSIGN_OR_RETURN(l->flags, ReadOneByte(r));
  if (l->flags != 0 && l->flags != 1) return kErrInvalidLimitFlag;
  QC_ASSIGN_OR_RETURN(l->initial, ReadVarUint32(r));
  if (l->flags & 1) {
    QC_ASSIGN_OR_RETURN(l->maximum, ReadVarUint32(r));
  }
  return Status::OK();
}

Status ReadTable(Reader& r, Table* t) {
  QC_ASSIGN_OR_RETURN(t->element_type, ReadOneByte(r));
  if (t->element_type != ElemTypeAnyFunc) {
    return Status::Coded(kErrUnsupportedElemType,
                         "wasm: unsupported elem type:" + std::to_string(t->element_type));
  }
  return ReadLimits(r, &t->limits);
}

Status ReadGlobalVar(Reader& r, GlobalVar* g) {
  QC_ASSIGN_OR_RETURN(g->type, ReadOneByte(r));
  QC_ASSIGN_OR_RETURN(uint8_t m, ReadOneByte(r));
  // Without this check a byte of 2 would pass as immutable, since only 1 maps to true below.
  if (m > 1) return kErrInvalidGlobalMutable;
  g->mutable_ = m == 1;
  return Status::OK();
}

Status ReadValueTypes(Reader& r, std::vector<ValueType>* out) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  out->reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    QC_ASSIGN_OR_RETURN(uint8_t t, ReadOneByte(r));
    out->push_back(t);
  }
  return Status::OK();
}

// Copies the whole body out of r first and parses the locals from that copy, so a bad local count
// cannot run into the next body. m is only stored: SectionCode passes nullptr and DecodeModule
// sets the pointer later.
Status ReadBody(Reader& r, const Module* m, FunctionBody* body) {
  QC_ASSIGN_OR_RETURN(uint32_t size, ReadVarUint32(r));
  QC_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ReadBytes(r, size));
  BytesReader br(bytes);
  QC_ASSIGN_OR_RETURN(uint32_t nlocals, ReadVarUint32(br));
  body->locals.reserve(Cap(nlocals));
  for (uint32_t i = 0; i < nlocals; ++i) {
    LocalEntry e;
    QC_ASSIGN_OR_RETURN(e.count, ReadVarUint32(br));
    QC_ASSIGN_OR_RETURN(e.type, ReadOneByte(br));
    body->locals.push_back(e);
  }
  size_t rest = br.Remaining();
  // Testing the last byte alone is not enough: in the body 01 01 0B the 0B is the type of a local,
  // not an end. With rest at 0 the range below would also start after its end.
  if (rest == 0 || bytes.back() != 0x0B) return kErrFunctionNoEnd;
  // Drops the locals and the final 0B. For the body 00 0B, rest is 1, both iterators are end - 1
  // and code is empty. The hash below still covers all the body's bytes, without the size prefix.
  body->code.assign(bytes.end() - static_cast<ptrdiff_t>(rest), bytes.end() - 1);
  body->hash = Fnv1a64(bytes.data(), bytes.size());
  body->module = m;
  return Status::OK();
}

}  // namespace

Status SectionCustom::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(name, ReadUTF8StringUint(r));
  data.clear();
  uint8_t chunk[4096];
  for (;;) {
    Status err;
    size_t k = r.Read(chunk, sizeof chunk, &err);
    data.insert(data.end(), chunk, chunk + k);
    // The status matters only once a read yields no bytes, so bytes that arrive along with EOF are
    // kept. data has no length of its own; it ends where the section's reader does.
    if (k == 0) {
      if (err.ok() || err.Is(kErrEOF)) return Status::OK();
      return err;
    }
  }
}

Status SectionTypes::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  entries.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    FunctionSig sig;
    QC_ASSIGN_OR_RETURN(sig.form, ReadOneByte(r));
    if (sig.form != TypeFunc) {
      return Status::Coded(kErrUnknownFunctionForm,
                           "wasm: unknown function form: " + Hex(sig.form));
    }
    QC_RETURN_IF_ERROR(ReadValueTypes(r, &sig.param_types));
    QC_RETURN_IF_ERROR(ReadValueTypes(r, &sig.return_types));
    entries.push_back(std::move(sig));
  }
  return Status::OK();
}

Status SectionImports::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  entries.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    ImportEntry e;
    QC_ASSIGN_OR_RETURN(e.module_name, ReadUTF8StringUint(r));
    QC_ASSIGN_OR_RETURN(e.field_name, ReadUTF8StringUint(r));
    QC_ASSIGN_OR_RETURN(e.kind, ReadOneByte(r));
    // The kind decides which field of e is filled and how many bytes follow, so an unknown kind
    // cannot be skipped and ends the decode.
    switch (e.kind) {
      case ExternalFunction: {
        QC_ASSIGN_OR_RETURN(e.func_type, ReadVarUint32(r));
        break;
      }
      case ExternalTable:
        QC_RETURN_IF_ERROR(ReadTable(r, &e.table));
        break;
      case ExternalMemory:
        QC_RETURN_IF_ERROR(ReadLimits(r, &e.memory.limits));
        break;
      case ExternalGlobal:
        QC_RETURN_IF_ERROR(ReadGlobalVar(r, &e.global));
        break;
      default:
        return Status::Coded(kInvalidExternalError,
                             "wasm: invalid external_kind value " + std::to_string(e.kind));
    }
    entries.push_back(std::move(e));
  }
  return Status::OK();
}

Status SectionFunctions::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  types.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    QC_ASSIGN_OR_RETURN(uint32_t t, ReadVarUint32(r));
    types.push_back(t);
  }
  return Status::OK();
}

Status SectionTables::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  entries.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    Table t;
    QC_RETURN_IF_ERROR(ReadTable(r, &t));
    entries.push_back(t);
  }
  return Status::OK();
}

Status SectionMemories::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  entries.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    Memory m;
    QC_RETURN_IF_ERROR(ReadLimits(r, &m.limits));
    entries.push_back(m);
  }
  return Status::OK();
}

Status SectionGlobals::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  globals.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    GlobalEntry g;
    QC_RETURN_IF_ERROR(ReadGlobalVar(r, &g.type));
    // The initializer has no length prefix; the next global starts where ReadInitExpr stops.
    QC_ASSIGN_OR_RETURN(g.init, ReadInitExpr(r));
    globals.push_back(std::move(g));
  }
  return Status::OK();
}

Status SectionExports::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  names.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    ExportEntry e;
    QC_ASSIGN_OR_RETURN(e.field_str, ReadUTF8StringUint(r));
    QC_ASSIGN_OR_RETURN(e.kind, ReadOneByte(r));
    QC_ASSIGN_OR_RETURN(e.index, ReadVarUint32(r));
    // Tested before either container changes, so the two stay in step: names keeps file order,
    // entries is keyed by name.
    if (entries.count(e.field_str)) {
      return Status::Coded(kDuplicateExportError, "Duplicate export entry: " + e.field_str);
    }
    names.push_back(e.field_str);
    entries.emplace(e.field_str, e);
  }
  return Status::OK();
}

Status SectionStartFunction::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(index, ReadVarUint32(r));
  return Status::OK();
}

Status SectionElements::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  entries.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    ElementSegment s;
    QC_ASSIGN_OR_RETURN(s.index, ReadVarUint32(r));
    QC_ASSIGN_OR_RETURN(s.offset, ReadInitExpr(r));
    QC_ASSIGN_OR_RETURN(uint32_t k, ReadVarUint32(r));
    s.elems.reserve(Cap(k));
    for (uint32_t j = 0; j < k; ++j) {
      QC_ASSIGN_OR_RETURN(uint32_t f, ReadVarUint32(r));
      s.elems.push_back(f);
    }
    entries.push_back(std::move(s));
  }
  return Status::OK();
}

Status SectionCode::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  bodies.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    FunctionBody b;
    QC_RETURN_IF_ERROR(ReadBody(r, nullptr, &b));
    bodies.push_back(std::move(b));
  }
  return Status::OK();
}

Status SectionData::ReadPayload(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  entries.reserve(Cap(n));
  for (uint32_t i = 0; i < n; ++i) {
    DataSegment s;
    QC_ASSIGN_OR_RETURN(s.index, ReadVarUint32(r));
    QC_ASSIGN_OR_RETURN(s.offset, ReadInitExpr(r));
    QC_ASSIGN_OR_RETURN(s.data, ReadBytesUint(r));
    entries.push_back(std::move(s));
  }
  return Status::OK();
}

// Splits the stream into ids and length-prefixed bytes without parsing the contents. EOF while
// reading an id is the normal end; a failure in the bytes after it is returned. A repeated id
// replaces the earlier bytes.
Status NameSection::UnmarshalWASM(Reader& r) {
  for (;;) {
    auto t = ReadVarUint32(r);
    if (!t.ok()) {
      if (t.status().Is(kErrEOF)) return Status::OK();
      return t.status();
    }
    QC_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ReadBytesUint(r));
    types[static_cast<uint8_t>(*t)] = std::move(bytes);
  }
}

// Shared by the function names and each inner map of the local names. If an index occurs twice,
// the later name wins.
Status UnmarshalNameMap(Reader& r, NameMap* m) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  for (uint32_t i = 0; i < n; ++i) {
    QC_ASSIGN_OR_RETURN(uint32_t idx, ReadVarUint32(r));
    QC_ASSIGN_OR_RETURN(std::string name, ReadUTF8StringUint(r));
    (*m)[idx] = std::move(name);
  }
  return Status::OK();
}

Status ModuleName::UnmarshalWASM(Reader& r) {
  QC_ASSIGN_OR_RETURN(name, ReadUTF8StringUint(r));
  return Status::OK();
}

Status FunctionNames::UnmarshalWASM(Reader& r) { return UnmarshalNameMap(r, &names); }

Status LocalNames::UnmarshalWASM(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, ReadVarUint32(r));
  for (uint32_t i = 0; i < n; ++i) {
    QC_ASSIGN_OR_RETURN(uint32_t idx, ReadVarUint32(r));
    NameMap m;
    QC_RETURN_IF_ERROR(UnmarshalNameMap(r, &m));
    funcs[idx] = std::move(m);
  }
  return Status::OK();
}

// Gives an error for an unsupported type or malformed bytes, an empty optional when the subsection
// is absent, and a value otherwise.
Result<std::optional<NameSubsection>> DecodeNameSubsection(const NameSection& s, uint32_t type) {
  // Must come before the cast below: 258 would narrow to 2 and look like a supported type.
  if (type > 2) {
    return Status::Coded(kErrUnsupportedNameSubsection,
                         "unsupported name subsection: " + Hex(type));
  }
  auto it = s.types.find(static_cast<uint8_t>(type));
  if (it == s.types.end()) return std::optional<NameSubsection>();
  BytesReader r(it->second);
  NameSubsection out;
  if (type == NameModule) {
    ModuleName v;
    QC_RETURN_IF_ERROR(v.UnmarshalWASM(r));
    out = std::move(v);
  } else if (type == NameFunction) {
    FunctionNames v;
    QC_RETURN_IF_ERROR(v.UnmarshalWASM(r));
    out = std::move(v);
  } else {
    LocalNames v;
    QC_RETURN_IF_ERROR(v.UnmarshalWASM(r));
    out = std::move(v);
  }
  return std::optional<NameSubsection>(std::move(out));
}

Result<std::unique_ptr<Module>> DecodeModule(Reader& src) {
  ReadPos r(&src);
  auto m = std::make_unique<Module>();
  QC_ASSIGN_OR_RETURN(uint32_t magic, ReadU32(r));
  if (magic != kMagic) return kErrInvalidMagic;
  QC_ASSIGN_OR_RETURN(m->version, ReadU32(r));
  if (m->version != kVersion) {
    return Status::Coded(kErrUnknownVersion,
                         "wasm: unknown binary version: " + std::to_string(m->version));
  }
  uint8_t last_sec_order = 0;
  for (;;) {
    auto id_or = r.ReadByte();
    if (!id_or.ok()) {
      // EOF before a section id is the normal end of the module. In the header, or in the length
      // after an id, it is an error.
      if (id_or.status().Is(kErrEOF)) break;
      return id_or.status();
    }
    uint8_t id = *id_or;
    if (id != 0) {
      // Strictly rising ids catch repeats and wrong order in one test: 1 after 1 and 2 after 3
      // both fail. Custom sections, id 0, bypass it and leave last_sec_order alone, so they may
      // appear anywhere and repeatedly.
      if (id <= last_sec_order) return kErrSectionOrder;
      last_sec_order = id;
    }
    QC_ASSIGN_OR_RETURN(uint32_t length, ReadVarUint32(r));
    int64_t start = r.CurPos;
    std::vector<uint8_t> copy;
    copy.reserve(Cap(length));
    // limited reports EOF once length bytes are used up, even if the file goes on; payload also
    // saves into copy whatever the section reads.
    LimitedReader limited(&r, length);
    TeeReader payload(&limited, &copy);
    // Borrowed: the Module owns each section through a unique_ptr, so the object stays put when
    // customs grows and the pointers in m->sections remain valid.
    Section* sec = nullptr;
    switch (id) {
      case SectionIDCustom:
        m->customs.push_back(std::make_unique<SectionCustom>());
        sec = m->customs.back().get();
        break;
#define QC_CASE(ID, field, Type)         \
  case ID:                               \
    m->field = std::make_unique<Type>(); \
    sec = m->field.get();                \
    break;
        QC_CASE(SectionIDType, types, SectionTypes)
        QC_CASE(SectionIDImport, import, SectionImports)
        QC_CASE(SectionIDFunction, function, SectionFunctions)
        QC_CASE(SectionIDTable, table, SectionTables)
        QC_CASE(SectionIDMemory, memory, SectionMemories)
        QC_CASE(SectionIDGlobal, global, SectionGlobals)
        QC_CASE(SectionIDExport, export_, SectionExports)
        QC_CASE(SectionIDStart, start, SectionStartFunction)
        QC_CASE(SectionIDElement, elements, SectionElements)
        QC_CASE(SectionIDCode, code, SectionCode)
        QC_CASE(SectionIDData, data, SectionData)
#undef QC_CASE
      default:
        return Status::Coded(kInvalidSectionIDError,
                             "wasm: invalid section ID " + std::to_string(id));
    }
    QC_RETURN_IF_ERROR(sec->ReadPayload(payload));
    sec->raw.start = start;
    // This is where the section's reader stopped, which is start + length only if it consumed the
    // whole payload.
    sec->raw.end = r.CurPos;
    sec->raw.id = id;
    sec->raw.bytes = std::move(copy);
    // By the order rule, types (1) and functions (3) must come before code (10), so if they are
    // absent now they cannot follow later.
    if (id == SectionIDCode) {
      if (!m->function || m->function->types.empty()) {
        return Status::Coded(kMissingSectionError,
                             "wasm: missing section " + SectionIDString(SectionIDFunction));
      }
      if (m->function->types.size() != m->code->bodies.size()) return kErrUnequalFuncCode;
      if (!m->types) {
        return Status::Coded(kMissingSectionError,
                             "wasm: missing section " + SectionIDString(SectionIDType));
      }
      // The Module keeps its address when the unique_ptr is returned, so these back pointers hold
      // for as long as the caller keeps it alive.
      for (auto& b : m->code->bodies) b.module = m.get();
    }
    m->sections.push_back(sec);
  }
  return m;
}

}  // namespace qchain::lorvic::wasm
