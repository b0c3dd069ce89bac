#include "protos/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <memory>

namespace qchain {
namespace {

namespace pb = google::protobuf;

bool ValidUtf8(const std::string& s) {
  // Rejects overlong forms, surrogates and code points above U+10FFFF, like the parser.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Walks the string fields of a record with reflection; returns the first bad field's name.
bool StringsValid(const pb::Message& m, std::string* bad) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          std::string scratch;
          if (!ValidUtf8(r->GetRepeatedStringReference(m, f, i, &scratch))) {
            *bad = f->full_name();
            return false;
          }
        }
      } else {
        std::string scratch;
        if (!ValidUtf8(r->GetStringReference(m, f, &scratch))) {
          *bad = f->full_name();
          return false;
        }
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!StringsValid(r->GetRepeatedMessage(m, f, i), bad)) return false;
        }
      } else if (!StringsValid(r->GetMessage(m, f), bad)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Status DecodeRecordInto(std::string_view bytes, pb::MessageLite* record) {
  record->Clear();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return Status::Error(kErrRecordDecode, record->GetTypeName() + ": input too large");
  }
  if (!record->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    record->Clear();
    return Status::Error(kErrRecordDecode, record->GetTypeName());
  }
  return Status::OK();
}

Result<std::string> EncodeRecord(const pb::MessageLite& record) {
  std::string bad;
  if (const auto* full = dynamic_cast<const pb::Message*>(&record)) {
    if (!StringsValid(*full, &bad)) {
      return Status::Error(kErrRecordEncode, "invalid UTF-8 in " + bad);
    }
  }
  std::string out;
  if (!record.SerializeToString(&out)) {
    return Status::Error(kErrRecordEncode, record.GetTypeName());
  }
  if (dynamic_cast<const pb::Message*>(&record) == nullptr) {
    // A lite record has no reflection: check that the bytes read back.
    std::unique_ptr<pb::MessageLite> back(record.New());
    if (!back->ParseFromString(out)) {
      return Status::Error(kErrRecordEncode, "invalid UTF-8 in " + record.GetTypeName());
    }
  }
  return out;
}

}  // namespace qchain
