// Canonical JSON: a compact writer whose output is byte-exact (it is hashed and signed), and a
// reader that keeps numbers as their text so integers of any size stay exact.
//
// Writing:
//   json::Writer w;                       // HTML characters and U+2028/U+2029 escaped
//   w.BeginObject();
//   w.Key("amount").Number("123456789012345678901234567890");
//   w.Key("sign").Bytes(sig);             // standard Base64 with padding
//   w.Key("args").Write(value, json::Writer::kSortKeys);
//   w.EndObject();
//   std::string out = w.Take();
// Strings are UTF-8: every byte not part of a valid UTF-8 sequence becomes \ufffd. There is no
// white space. Record members come in the order the caller writes them; `Write(value,
// kSortKeys)` writes the members of every object of a `Value` in ascending byte order.
//
// Records by declared member names: see record.h.
//
// Reading:
//   QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
//   if (const json::Value* m = v.FindFold("Curvname")) ...   // any letter case, last wins
//   QC_ASSIGN_OR_RETURN(int64_t n, v["height"].AsInt64());
// Objects keep their members in input order, repeated names included; the lookups return the
// last matching member, so a repeated member's last value wins.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::json {

inline constexpr ErrorCode kErrSyntax{"json: invalid syntax"};
inline constexpr ErrorCode kErrTooDeep{"json: nesting too deep"};
inline constexpr ErrorCode kErrType{"json: value of wrong type"};
inline constexpr ErrorCode kErrRange{"json: number out of range"};
inline constexpr ErrorCode kErrNumber{"json: invalid number"};
inline constexpr ErrorCode kErrBase64{"json: invalid base64"};

struct WriteOptions {
  // "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // U+2028 and U+2029 as \u2028 and \u2029.
  bool escape_line_separators = true;
  // Numbers of a written `Value` pass through a double first, as a generic decoder would
  // hold them: "3" stays 3, "1e21" becomes 1e+21, integers above 2^53 lose precision.
  bool numbers_as_double = false;
};

// The character a two-character escape stands for, from its second character (`n` gives a
// line feed); 0 when there is no such escape (`u` among them).
char ShortEscape(char e);

// Appends `s` to `out` as a quoted JSON string under `opts`.
void AppendQuoted(std::string* out, std::string_view s, const WriteOptions& opts = {});

// `d` in the shortest text that reads back to the same double: plain decimal for magnitudes in
// [1e-6, 1e21), otherwise exponent form ("1e+21", "1e-7"). Errors for NaN and infinities.
Result<std::string> FormatDouble(double d);

// True for text matching the JSON number grammar.
bool IsNumberText(std::string_view text);

class Value;

// Writes one JSON value into a growing buffer. Commas are placed automatically; calls must nest
// correctly (a Key before each member value inside an object). Errors (bad number text, a NaN)
// are kept: the first one is returned by status() and the output is then incomplete.
class Writer {
 public:
  enum SortMode { kKeepOrder, kSortKeys };

  explicit Writer(WriteOptions opts = {}) : opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  // Standard Base64 with padding, as a string.
  Writer& Bytes(std::string_view bytes);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // A number given as text (e.g. the decimal string of a big integer), written verbatim.
  Writer& Number(std::string_view text);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  // An already encoded JSON value, inserted as it is.
  Writer& Raw(std::string_view json);
  Writer& Write(const Value& v, SortMode mode = kKeepOrder);

  // Room for `n` bytes of output, so a writer of a known size seldom grows its buffer.
  void Reserve(size_t n) { out_.reserve(n); }
  const Status& status() const { return status_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Empties the writer (output, open containers, error) for a new value; its buffers keep
  // their room, so a reused writer need not allocate again.
  void Clear();

 private:
  void Separate();
  void Fail(Status s);

  WriteOptions opts_;
  std::string out_;
  Status status_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// A parsed JSON value. Numbers keep their exact text.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Bool(bool b);
  static Value Number(std::string text);  // the caller makes sure it is number text
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value String(std::string s);
  static Value Array();
  static Value Object();
  // An object of these members, in this order.
  static Value Object(std::initializer_list<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return bool_; }
  // The number text or the string contents.
  const std::string& text() const { return text_; }
  const std::vector<Value>& elements() const { return elements_; }
  std::vector<Value>& elements() { return elements_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Array: appends an element. Object: appends a member (no check for repeats).
  Value& Append(Value v);
  Value& Append(std::string name, Value v);

  // The last member named exactly `name`, or nullptr (also when this is not an object).
  const Value* Find(std::string_view name) const;
  // The last member whose name equals `name` without regard to case (ASCII letters, plus the
  // Kelvin sign and long s that fold onto "k" and "s"); nullptr if none. Like a record field's
  // lookup when no other field claims the member by its exact name.
  const Value* FindFold(std::string_view name) const;
  // Find(name), or a null value.
  const Value& operator[](std::string_view name) const;

  // Conversions; kErrType when the kind does not fit.
  Result<bool> AsBool() const;
  // Integer number text only (no fraction or exponent), within range.
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  Result<double> AsDouble() const;
  // A string's contents.
  Result<std::string> AsString() const;
  // A string holding standard Base64; null gives empty bytes.
  Result<std::string> AsBytes() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

struct ParseOptions {
  int max_depth = 1000;
};

// Parses one JSON text (white space around it allowed). Invalid UTF-8 inside strings and lone
// surrogate escapes become U+FFFD. Errors carry the byte offset.
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// Compact canonical text of `v`.
std::string Encode(const Value& v, Writer::SortMode mode = Writer::kKeepOrder,
                   WriteOptions opts = {});

// The text a map-ordered JSON document model prints for `v` (the form task bodies are stored
// in): members sorted by name in byte order, a repeated name once with its last value; strings
// with only '"', '\\' and the control characters escaped ("\b", "\t", "\n", "\f", "\r", else
// "\u001f"), all other UTF-8 as it is; an integer that fits int64 or uint64 in decimals ("-0"
// is "0"); any other number as the double it reads as, printed as that model prints doubles
// ("100.0", "0.0001", "1e-05", "1.5e+16": Grisu2's digits, plain while the point falls within
// 15 digits of the start or 4 after it, with ".0" after an integral value). kErrType for
// invalid UTF-8 in a string; kErrRange for a number beyond a double's range.
Result<std::string> EncodeSortedDump(const Value& v);
// One double in that form; "null" for NaN and the infinities.
std::string FormatDoubleDump(double d);

}  // namespace qchain::json
