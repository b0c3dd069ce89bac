#include "protos/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qchain {
namespace {

namespace pb = google::protobuf;

bool ValidUtf8(std::string_view s) {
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

// Per record type: its string and record fields by number, and whether any string can occur
// in it at any depth (records without one are skipped whole).
struct FieldTable {
  std::vector<const pb::FieldDescriptor*> by_number;
  bool may_hold_strings = false;
};

const FieldTable& TableOf(const pb::Descriptor* d) {
  thread_local std::unordered_map<const pb::Descriptor*, std::unique_ptr<FieldTable>> cache;
  auto it = cache.find(d);
  if (it != cache.end()) return *it->second;
  auto& slot = cache[d];
  slot = std::make_unique<FieldTable>();
  FieldTable* t = slot.get();
  t->may_hold_strings = true;  // while in progress, for record types that contain themselves
  bool strings = false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    bool keep = f->type() == pb::FieldDescriptor::TYPE_STRING ||
                (f->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
                 TableOf(f->message_type()).may_hold_strings);
    if (!keep) continue;
    strings = true;
    if (t->by_number.size() <= static_cast<size_t>(f->number())) {
      t->by_number.resize(f->number() + 1);
    }
    t->by_number[f->number()] = f;
  }
  t->may_hold_strings = strings;
  return *t;
}

// Scans an encoding of a record of type `d` and checks every string field, nested records and
// map entries included; fields unknown to the schema are skipped. Allocates nothing once the
// tables of the record types are built.
bool StringsValid(pb::io::CodedInputStream* in, const pb::Descriptor* d, std::string* bad) {
  using WFL = pb::internal::WireFormatLite;
  const FieldTable& table = TableOf(d);
  for (;;) {
    uint32_t tag = in->ReadTag();
    if (tag == 0) return true;
    uint32_t number = tag >> 3;
    const pb::FieldDescriptor* f =
        number < table.by_number.size() ? table.by_number[number] : nullptr;
    if (WFL::GetTagWireType(tag) != WFL::WIRETYPE_LENGTH_DELIMITED || f == nullptr) {
      if (!WFL::SkipField(in, tag)) return true;  // our own encoding: cannot happen
      continue;
    }
    uint32_t len;
    if (!in->ReadVarint32(&len)) return true;
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      // The encoding is one flat buffer: check the string where it lies.
      const void* data;
      int avail;
      if (!in->GetDirectBufferPointer(&data, &avail) || avail < static_cast<int>(len)) return true;
      std::string_view value(static_cast<const char*>(data), len);
      in->Skip(static_cast<int>(len));
      if (!ValidUtf8(value)) {
        *bad = f->full_name();
        return false;
      }
    } else {
      auto limit = in->PushLimit(static_cast<int>(len));
      if (!StringsValid(in, f->message_type(), bad)) return false;
      in->PopLimit(limit);
    }
  }
}

// The deterministic encoding of a record; nullopt when it would exceed what a stream takes.
std::optional<std::string> DeterministicEncoding(const pb::MessageLite& m) {
  const size_t n = m.ByteSizeLong();
  if (n > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::string out(n, '\0');
  pb::io::ArrayOutputStream array(out.data(), static_cast<int>(n));
  pb::io::CodedOutputStream coded(&array);
  coded.SetSerializationDeterministic(true);
  m.SerializeWithCachedSizes(&coded);
  if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != n) return std::nullopt;
  return out;
}

// The bytes of an encoding's top-level fields but those numbered in `skipped`, in their
// order; nullopt when the bytes do not read as fields.
std::optional<std::string> FieldsWithout(std::string_view enc, std::span<const int> skipped) {
  using WFL = pb::internal::WireFormatLite;
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(enc.data()),
                              static_cast<int>(enc.size()));
  std::string out;
  out.reserve(enc.size());
  for (;;) {
    const int start = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (!WFL::SkipField(&in, tag)) return std::nullopt;
    const int number = static_cast<int>(WFL::GetTagFieldNumber(tag));
    if (std::find(skipped.begin(), skipped.end(), number) == skipped.end()) {
      out.append(enc.substr(start, in.CurrentPosition() - start));
    }
  }
  if (static_cast<size_t>(in.CurrentPosition()) != enc.size()) return std::nullopt;
  return out;
}

}  // namespace

bool SameRecordExcept(const pb::MessageLite& a, const pb::MessageLite& b,
                      std::span<const int> skipped) {
  const std::optional<std::string> ea = DeterministicEncoding(a), eb = DeterministicEncoding(b);
  if (!ea || !eb) return false;
  if (*ea == *eb) return true;
  const std::optional<std::string> fa = FieldsWithout(*ea, skipped),
                                   fb = FieldsWithout(*eb, skipped);
  return fa && fb && *fa == *fb;
}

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
  std::string out;
  if (!record.SerializeToString(&out)) {
    return Status::Error(kErrRecordEncode, record.GetTypeName());
  }
  if (const auto* full = dynamic_cast<const pb::Message*>(&record)) {
    std::string bad;
    pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(out.data()),
                                static_cast<int>(out.size()));
    in.SetRecursionLimit(INT_MAX);
    if (!StringsValid(&in, full->GetDescriptor(), &bad)) {
      return Status::Error(kErrRecordEncode, "invalid UTF-8 in " + bad);
    }
  } else {
    // A lite record has no reflection: check that the bytes read back.
    std::unique_ptr<pb::MessageLite> back(record.New());
    if (!back->ParseFromString(out)) {
      return Status::Error(kErrRecordEncode, "invalid UTF-8 in " + record.GetTypeName());
    }
  }
  return out;
}

}  // namespace qchain
