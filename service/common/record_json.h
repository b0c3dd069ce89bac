// The JSON forms of node API records.
//
// Record JSON: the plain form in which records travel inside other messages (the request and
// response data of the endorser service).
//
// Writing: one member per declared field, named exactly as declared, in declaration order;
// fields at their zero value (0, false, empty text or bytes, empty list or map) and absent
// records are left out, a present record is always written (an empty one as {}); 32- and
// 64-bit integers and enum values are JSON numbers; doubles are numbers in their shortest form
// (NaN and infinities fail); bytes are standard Base64 with padding; embedded records are
// objects, repeated fields arrays, maps objects keyed by the map key in ascending byte order;
// fields of undeclared numbers are not written. Strings are escaped as the canonical JSON
// writer does ("<", ">", "&" as \u003c, \u003e, \u0026).
//
// Reading: each member goes to the field of exactly its name, else to the first field whose
// name matches without regard to case; members that name no field are ignored; null empties a
// list, map or bytes field and removes a record, and leaves numbers, booleans and texts as they
// are; of several members for one field the last wins. Integers must be integer numbers
// within range, enum values numbers within 32 bits (undeclared numbers are kept), bytes
// Base64 text. Any other kind of value is kErrRecordJson with the field's path, and `out`
// may then be partly filled.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::service {

Result<std::string> ToRecordJson(const google::protobuf::Message& m);

// Fills `out` (merging into what it holds) from the record JSON text `text`.
Status FromRecordJson(std::string_view text, google::protobuf::Message* out);

// The gateway's JSON form: the proto3 JSON mapping under the declared field names, in
// declaration order. As the record form, but 64-bit integers are decimal strings, enum values
// their declared names (undeclared numbers stay numbers), and NaN and infinities the strings
// "NaN", "Infinity", "-Infinity".
Result<std::string> ToGatewayJson(const google::protobuf::Message& m);

// Reads the proto3 JSON mapping: fields under their declared or lower-camel JSON names, enum
// values by name or number, 64-bit integers as numbers or strings; names that no field bears
// are ignored. Failures are kErrGatewayJson with the parser's text.
Status FromGatewayJson(std::string_view text, google::protobuf::Message* out);

namespace internal {
// FromGatewayJson's fast reader alone: true when it read `text` into `out` (cleared first) as
// the library parser would; false, with `out` cleared, when it leaves the text to that parser.
bool ReadGatewayJsonFast(std::string_view text, google::protobuf::Message* out);
}  // namespace internal

}  // namespace qchain::service
