/*
 * Holds the low-level helpers of the module format: text names for its constants, creation of an
 * empty module, and reading and writing of primitive fields. The readers are layered: a string
 * read takes a LEB128 length, collects that many bytes in chunks, and then checks them as UTF-8.
 * The writers mirror this with a length followed by the raw bytes. Nothing here keeps state
 * between calls; the readers and writers work on the stream passed in, and failures come back as a
 * Status or Result.
 */
#include "lorvic/wasm/module.h"

#include <cstdio>
#include <cstring>

#include "lorvic/wasm/leb128/leb128.h"

namespace qchain::lorvic::wasm {

using internal::readpos::kErrUnexpectedEOF;
using internal::readpos::ReadFull;

std::string SectionIDString(uint8_t id) {
  static const char* const kNames[] = {"custom", "type",   "import", "function", "table", "memory",
                                       "global", "export", "start",  "element",  "code",  "data"};
  // The bound has to match the length of kNames; id 11 gives "data" and 12 already gives
  // "unknown".
  return id < 12 ? kNames[id] : "unknown";
}

std::string ValueTypeString(ValueType t) {
  switch (t) {
    case ValueTypeI32:
      return "i32";
    case ValueTypeI64:
      return "i64";
    case ValueTypeF32:
      return "f32";
    case ValueTypeF64:
      return "f64";
  }
  // The byte is shown as a signed number: 0x70 prints as 112, but 0xFF as -1.
  return "<unknown value_type " + std::to_string(static_cast<int8_t>(t)) + ">";
}

std::string BlockTypeString(BlockType t) {
  return t == BlockTypeEmpty ? "<empty block>" : ValueTypeString(t);
}

std::string ElemTypeString(ElemType t) {
  return t == ElemTypeAnyFunc ? "anyfunc" : "<unknown elem_type>";
}

std::string ExternalString(External e) {
  switch (e) {
    case ExternalFunction:
      return "function";
    case ExternalTable:
      return "table";
    case ExternalMemory:
      return "memory";
    case ExternalGlobal:
      return "global";
  }
  return "<unknown external_kind>";
}

std::string HostKindString(HostKind k) {
  switch (k) {
    case HostKind::kPtr:
      return "ptr";
    case HostKind::kInt32:
      return "int32";
    case HostKind::kInt64:
      return "int64";
    case HostKind::kUint32:
      return "uint32";
    case HostKind::kUint64:
      return "uint64";
    case HostKind::kFloat32:
      return "float32";
    case HostKind::kFloat64:
      return "float64";
    case HostKind::kBool:
      return "bool";
    case HostKind::kString:
      return "string";
  }
  return "invalid";
}

std::string InitKindName(InitValue::Kind k) {
  switch (k) {
    case InitValue::kInt32:
      return "int32";
    case InitValue::kInt64:
      return "int64";
    case InitValue::kFloat32:
      return "float32";
    case InitValue::kFloat64:
      return "float64";
    case InitValue::kNone:
      break;
  }
  return "<nil>";
}

// Separates with single spaces, so i32 and i64 give "[i32 i64]" and an empty list gives "[]".
static std::string TypeList(const std::vector<ValueType>& ts) {
  std::string s = "[";
  for (size_t i = 0; i < ts.size(); ++i) {
    if (i) s += " ";
    s += ValueTypeString(ts[i]);
  }
  return s + "]";
}

std::string FunctionSig::String() const {
  return "<func " + TypeList(param_types) + " -> " + TypeList(return_types) + ">";
}

// Returns the first match if several sections share a name, or null if none does. The module keeps
// ownership of the result.
const SectionCustom* Module::Custom(const std::string& name) const {
  for (const auto& c : customs) {
    if (c->name == name) return c.get();
  }
  return nullptr;
}

// The function and code sections stay null here, so code handed such a module must check those two
// before using them.
std::unique_ptr<Module> NewModule() {
  auto m = std::make_unique<Module>();
  m->types = std::make_unique<SectionTypes>();
  m->import = std::make_unique<SectionImports>();
  m->table = std::make_unique<SectionTables>();
  m->memory = std::make_unique<SectionMemories>();
  m->global = std::make_unique<SectionGlobals>();
  m->export_ = std::make_unique<SectionExports>();
  m->start = std::make_unique<SectionStartFunction>();
  m->elements = std::make_unique<SectionElements>();
  m->data = std::make_unique<SectionData>();
  return m;
}

Result<std::vector<uint8_t>> ReadBytes(Reader& r, uint32_t n) {
  std::vector<uint8_t> out;
  if (n == 0) return out;
  // Grows with the data that actually arrives: a hostile length costs nothing by itself.
  uint8_t chunk[4096];
  size_t left = n;
  while (left > 0) {
    Status err;
    size_t want = left < sizeof chunk ? left : sizeof chunk;
    // A short read is fine, because the loop goes on with what is left; only a read of zero bytes
    // ends it early. For n = 5000 the requests are 4096 and then 904 bytes if each is met in full.
    size_t k = r.Read(chunk, want, &err);
    out.insert(out.end(), chunk, chunk + k);
    left -= k;
    if (k == 0 && left > 0) return kErrUnexpectedEOF;
  }
  return out;
}

Result<std::vector<uint8_t>> ReadBytesUint(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, leb128::ReadVarUint32(r));
  return ReadBytes(r, n);
}

// Decodes each sequence to its code point, since the bit patterns alone don't rule out every bad
// form. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC, which is accepted.
static bool ValidUTF8(const std::vector<uint8_t>& b) {
  size_t i = 0, n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads up to len - 1 bytes past i.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates. C0 80, for example, decodes to
    // 0, which is too small for two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The check runs after all n bytes are consumed, so the reader has moved past the text even when
// it is refused.
Result<std::string> ReadUTF8String(Reader& r, uint32_t n) {
  QC_ASSIGN_OR_RETURN(std::vector<uint8_t> b, ReadBytes(r, n));
  if (!ValidUTF8(b)) return kErrInvalidUTF8;
  return std::string(b.begin(), b.end());
}

Result<std::string> ReadUTF8StringUint(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint32_t n, leb128::ReadVarUint32(r));
  return ReadUTF8String(r, n);
}

Result<uint32_t> ReadU32(Reader& r) {
  uint8_t b[4];
  QC_RETURN_IF_ERROR(ReadFull(r, b, 4));
  uint32_t v;
  // Copies in host byte order. On a little-endian host the bytes 00 61 73 6D become 0x6D736100,
  // which equals kMagic.
  std::memcpy(&v, b, 4);
  return v;
}

Result<uint64_t> ReadU64(Reader& r) {
  uint8_t b[8];
  QC_RETURN_IF_ERROR(ReadFull(r, b, 8));
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

// The length is narrowed to 32 bits, so b must be shorter than 4 GiB. Three bytes "abc" are
// written as 03 61 62 63.
Status WriteBytesUint(Writer& w, const std::vector<uint8_t>& b) {
  QC_ASSIGN_OR_RETURN(size_t n, leb128::WriteVarUint32(w, static_cast<uint32_t>(b.size())));
  (void)n;
  Status err;
  w.Write(b.data(), b.size(), &err);
  return err;
}

Status WriteStringUint(Writer& w, const std::string& s) {
  return WriteBytesUint(w, std::vector<uint8_t>(s.begin(), s.end()));
}

Status WriteByte(Writer& w, uint8_t b) {
  Status err;
  w.Write(&b, 1, &err);
  return err;
}

// The XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1. The product
// wraps modulo 2^64, and empty input returns the starting value unchanged.
uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace qchain::lorvic::wasm
