/*
 * Writes section payloads and name maps in the wire layout that the decoder reads. Each
 * WritePayload emits the payload alone, built from the decoded fields rather than from raw.bytes;
 * the section id and length are not written here. Small helpers cover the pieces that several
 * sections share. The first failed write is returned at once, and whatever was written to w before
 * it is not undone.
 */
#include <algorithm>

#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {

using internal::readpos::BufferWriter;

namespace {

// Drops the value that WriteVarUint32 returns on success and keeps only the status, so calls fit
// QC_RETURN_IF_ERROR.
Status U32(Writer& w, uint32_t v) {
  auto r = leb128::WriteVarUint32(w, v);
  return r.ok() ? Status::OK() : r.status();
}

// Counts are 32-bit in the format, so n must fit in uint32_t.
Status Count(Writer& w, size_t n) { return U32(w, static_cast<uint32_t>(n)); }

// Writes no length, so it suits only bytes whose end the reader finds by itself, such as an
// initializer or the tail of a custom section.
Status WriteRaw(Writer& w, const std::vector<uint8_t>& b) {
  Status err;
  w.Write(b.data(), b.size(), &err);
  return err;
}

Status WriteLimits(Writer& w, const ResizableLimits& l) {
  // Refused before any byte goes out, by the same rule and with the same error as ReadLimits, so
  // the flags written here can be read back.
  if (l.flags != 0 && l.flags != 1) return kErrInvalidLimitFlag;
  QC_RETURN_IF_ERROR(WriteByte(w, l.flags));
  QC_RETURN_IF_ERROR(U32(w, l.initial));
  if (l.flags & 1) QC_RETURN_IF_ERROR(U32(w, l.maximum));
  return Status::OK();
}

Status WriteTable(Writer& w, const Table& t) {
  QC_RETURN_IF_ERROR(WriteByte(w, t.element_type));
  return WriteLimits(w, t.limits);
}

Status WriteGlobalVar(Writer& w, const GlobalVar& g) {
  QC_RETURN_IF_ERROR(WriteByte(w, g.type));
  return WriteByte(w, g.mutable_ ? 1 : 0);
}

Status WriteTypes(Writer& w, const std::vector<ValueType>& ts) {
  QC_RETURN_IF_ERROR(Count(w, ts.size()));
  for (ValueType t : ts) QC_RETURN_IF_ERROR(WriteByte(w, t));
  return Status::OK();
}

}  // namespace

Status SectionCustom::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(WriteStringUint(w, name));
  return WriteRaw(w, data);
}

Status SectionTypes::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, entries.size()));
  for (const auto& s : entries) {
    QC_RETURN_IF_ERROR(WriteByte(w, s.form));
    QC_RETURN_IF_ERROR(WriteTypes(w, s.param_types));
    QC_RETURN_IF_ERROR(WriteTypes(w, s.return_types));
  }
  return Status::OK();
}

Status SectionImports::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, entries.size()));
  for (const auto& e : entries) {
    QC_RETURN_IF_ERROR(WriteStringUint(w, e.module_name));
    QC_RETURN_IF_ERROR(WriteStringUint(w, e.field_name));
    QC_RETURN_IF_ERROR(WriteByte(w, e.kind));
    switch (e.kind) {
      case ExternalFunction:
        QC_RETURN_IF_ERROR(U32(w, e.func_type));
        break;
      case ExternalTable:
        QC_RETURN_IF_ERROR(WriteTable(w, e.table));
        break;
      case ExternalMemory:
        QC_RETURN_IF_ERROR(WriteLimits(w, e.memory.limits));
        break;
      // Takes ExternalGlobal, the one kind left among the four that the reader accepts.
      default:
        QC_RETURN_IF_ERROR(WriteGlobalVar(w, e.global));
        break;
    }
  }
  return Status::OK();
}

Status SectionFunctions::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, types.size()));
  for (uint32_t t : types) QC_RETURN_IF_ERROR(U32(w, t));
  return Status::OK();
}

Status SectionTables::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, entries.size()));
  for (const auto& t : entries) QC_RETURN_IF_ERROR(WriteTable(w, t));
  return Status::OK();
}

Status SectionMemories::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, entries.size()));
  for (const auto& m : entries) QC_RETURN_IF_ERROR(WriteLimits(w, m.limits));
  return Status::OK();
}

Status SectionGlobals::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, globals.size()));
  for (const auto& g : globals) {
    QC_RETURN_IF_ERROR(WriteGlobalVar(w, g.type));
    // Nothing is added after these bytes, so g.init must already hold the complete expression.
    QC_RETURN_IF_ERROR(WriteRaw(w, g.init));
  }
  return Status::OK();
}

Status SectionExports::WritePayload(Writer& w) const {
  std::vector<const ExportEntry*> sorted;
  for (const auto& [name, e] : entries) sorted.push_back(&e);
  // Orders by index, then name, so the output follows neither the iteration order of entries nor
  // the file order in names. The kind is not compared: "z" with index 0, "b" with 1 and "a" with 1
  // come out as z, a, b.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ExportEntry* a, const ExportEntry* b) {
    if (a->index != b->index) return a->index < b->index;
    return a->field_str < b->field_str;
  });
  QC_RETURN_IF_ERROR(Count(w, sorted.size()));
  for (const ExportEntry* e : sorted) {
    QC_RETURN_IF_ERROR(WriteStringUint(w, e->field_str));
    QC_RETURN_IF_ERROR(WriteByte(w, e->kind));
    QC_RETURN_IF_ERROR(U32(w, e->index));
  }
  return Status::OK();
}

Status SectionStartFunction::WritePayload(Writer& w) const { return U32(w, index); }

Status SectionElements::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, entries.size()));
  for (const auto& s : entries) {
    QC_RETURN_IF_ERROR(U32(w, s.index));
    QC_RETURN_IF_ERROR(WriteRaw(w, s.offset));
    QC_RETURN_IF_ERROR(Count(w, s.elems.size()));
    for (uint32_t f : s.elems) QC_RETURN_IF_ERROR(U32(w, f));
  }
  return Status::OK();
}

Status SectionCode::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, bodies.size()));
  for (const auto& b : bodies) {
    // The size precedes the body on the wire, so the body is built in a buffer first and then
    // written with its length.
    BufferWriter body;
    QC_RETURN_IF_ERROR(Count(body, b.locals.size()));
    for (const auto& l : b.locals) {
      QC_RETURN_IF_ERROR(U32(body, l.count));
      QC_RETURN_IF_ERROR(WriteByte(body, l.type));
    }
    QC_RETURN_IF_ERROR(WriteRaw(body, b.code));
    // ReadBody strips this end byte from code, so it is put back here. A body with no locals and
    // empty code becomes 00 0B, written as 02 00 0B.
    QC_RETURN_IF_ERROR(WriteByte(body, 0x0B));
    QC_RETURN_IF_ERROR(WriteBytesUint(w, body.bytes()));
  }
  return Status::OK();
}

Status SectionData::WritePayload(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, entries.size()));
  for (const auto& s : entries) {
    QC_RETURN_IF_ERROR(U32(w, s.index));
    QC_RETURN_IF_ERROR(WriteRaw(w, s.offset));
    QC_RETURN_IF_ERROR(WriteBytesUint(w, s.data));
  }
  return Status::OK();
}

Status MarshalNameMap(Writer& w, const NameMap& m) {
  QC_RETURN_IF_ERROR(Count(w, m.size()));
  for (const auto& [idx, name] : m) {
    QC_RETURN_IF_ERROR(U32(w, idx));
    QC_RETURN_IF_ERROR(WriteStringUint(w, name));
  }
  return Status::OK();
}

Status ModuleName::MarshalWASM(Writer& w) const { return WriteStringUint(w, name); }
Status FunctionNames::MarshalWASM(Writer& w) const { return MarshalNameMap(w, names); }
// Mirrors LocalNames::UnmarshalWASM: each outer index is followed directly by its own counted name
// map.
Status LocalNames::MarshalWASM(Writer& w) const {
  QC_RETURN_IF_ERROR(Count(w, funcs.size()));
  for (const auto& [idx, m] : funcs) {
    QC_RETURN_IF_ERROR(U32(w, idx));
    QC_RETURN_IF_ERROR(MarshalNameMap(w, m));
  }
  return Status::OK();
}

}  // namespace qchain::lorvic::wasm
