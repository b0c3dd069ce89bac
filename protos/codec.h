// Encoding and decoding of protocol-buffer records with errors as values.
//
// Bytes from outside (peers, clients, disk) are decoded only through DecodeRecord /
// DecodeRecordInto: malformed input, a length running past the end, a bad varint or tag,
// invalid UTF-8 in a string field or nesting deeper than the parser allows gives
// kErrRecordDecode and never a crash. The parser allocates only as the input's own bytes
// are consumed, so no count written in the input can make it allocate beyond a small
// multiple of the input size. Fields unknown to the schema are kept and encoded again.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message_lite.h>

#include <span>
#include <string>
#include <string_view>

#include "lib/utils/status.h"
#include "protos/errors.h"

namespace qchain {

// Decodes `bytes` into `*record`, which is cleared first and cleared again on failure.
// The detail of an error names the record type.
Status DecodeRecordInto(std::string_view bytes, google::protobuf::MessageLite* record);

template <typename M>
Result<M> DecodeRecord(std::string_view bytes) {
  M record;
  QC_RETURN_IF_ERROR(DecodeRecordInto(bytes, &record));
  return record;
}

// The standard binary encoding. Fails only when a string field holds invalid UTF-8, which
// no decoder would accept back.
Result<std::string> EncodeRecord(const google::protobuf::MessageLite& record);

// Whether two records of one type hold the same values apart from their top-level fields
// numbered in `skipped`: what clearing those fields in copies of both and comparing the
// copies' deterministic encodings tells, without making the copies. An encoding lists the
// fields by number and each field's bytes depend on that field alone, so the encodings are
// compared with the skipped fields' bytes left out.
bool SameRecordExcept(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b,
                      std::span<const int> skipped);

// The name of an enumeration value, or its decimal digits when the value has no name.
template <typename E>
std::string EnumName(int value) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = desc->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

}  // namespace qchain
