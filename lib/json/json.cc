/*
 * Turns JSON text into a tree of `Value` nodes and turns trees, or a stream of calls, back into
 * text. `Parse` runs a recursive-descent `Parser` over the input; numbers stay as their source
 * text until an `As...` accessor converts them, so writing one back need not change its digits.
 * There are two ways out: `Writer`, which `Encode` drives over a tree, and the `AppendDump`
 * functions behind `EncodeSortedDump`, with different rules for doubles, escapes and invalid
 * UTF-8. Both share the key ordering and the UTF-8 check. Parsing and dumping stop at the first
 * error, while `Writer` puts `null` in place of a bad number, keeps the first error and goes on.
 */
#include "lib/json/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "lib/json/record.h"
#include "lib/utils/base64.h"
#include "lib/utils/hex.h"

namespace qchain::json {

// Maps the letter after a backslash to the byte it stands for. 0 means "no short escape", which is
// unambiguous because no short escape yields a NUL; `u` also gives 0, so the caller handles it
// itself.
char ShortEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

namespace {

// An object's members by name, unsigned-byte order (std::string compares with memcmp); a
// repeated name keeps its members' order.
std::vector<const Value::Member*> SortedMembers(const Value& v) {
  // The pointers refer into `v`, so the result is usable while `v` lives and its members stay as
  // they are.
  std::vector<const Value::Member*> order;
  order.reserve(v.members().size());
  for (const auto& m : v.members()) order.push_back(&m);
  // Stability matters: the writers keep the last entry of a run of equal names, which must be the
  // member that came last in the object.
  std::stable_sort(order.begin(), order.end(), [](const Value::Member* a, const Value::Member* b) {
    return a->first < b->first;
  });
  return order;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when s[i] does not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Past the end `at` gives 0x100, above every upper bound below, so a sequence cut off by the end
  // of the input fails without a separate length check.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? uint8_t(s[i + k]) : 0x100; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned c = at(k);
    return c >= lo && c <= hi;
  };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could start only overlong forms of ASCII. For the same
  // reason E0 needs a second byte from A0 and F0 one from 90.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // The limit 8F on the second byte stops at U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends `cp` in one to four bytes, e.g. 0x20AC as E2 82 AC. It does not check for surrogates or
// values above 0x10FFFF; the string parser filters those before calling.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | (cp >> 6));
    *out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += char(0xE0 | (cp >> 12));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xF0 | (cp >> 18));
    *out += char(0x80 | ((cp >> 12) & 0x3F));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// U+FFFD in UTF-8, put in place of lone surrogates and of bytes that are not valid UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// One pass over the input with a single cursor, `pos_`. Each parse method starts with the cursor
// on the first byte of its construct and on success leaves it just after the last, so callers skip
// the whitespace between them.
class Parser {
 public:
  Parser(std::string_view in, const ParseOptions& opts) : in_(in), opts_(opts) {}

  Result<Value> Run() {
    Value v;
    SkipSpace();
    QC_RETURN_IF_ERROR(ParseValue(&v, 0));
    SkipSpace();
    // A literal or number ends where its grammar ends, so leftovers such as the `x` in `truex` or
    // the `1` in `01` are caught here at top level; inside a container the check for a comma or
    // bracket catches them.
    if (pos_ != in_.size()) return Error("unexpected data after the value");
    return v;
  }

 private:
  // Reports the cursor's current position, which is why some callers step back one byte before
  // failing.
  Status Error(std::string_view what) {
    return Status::Error(kErrSyntax, "offset " + std::to_string(pos_) + ": " + std::string(what));
  }

  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a match. A shorter remainder compares unequal, so input that ends
  // inside the word needs no extra check.
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers already open around this value; only arrays and objects raise
  // it, and they check it against the limit, which bounds the recursion.
  Status ParseValue(Value* out, int depth) {
    if (pos_ >= in_.size()) return Error("unexpected end of input");
    char c = in_[pos_];
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string s;
        QC_RETURN_IF_ERROR(ParseString(&s));
        *out = Value::String(std::move(s));
        return Status::OK();
      }
      case 't':
        if (!Literal("true")) return Error("invalid literal");
        *out = Value::Bool(true);
        return Status::OK();
      case 'f':
        if (!Literal("false")) return Error("invalid literal");
        *out = Value::Bool(false);
        return Status::OK();
      case 'n':
        if (!Literal("null")) return Error("invalid literal");
        *out = Value();
        return Status::OK();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Error("invalid character");
    }
  }

  // Checks the grammar and keeps the spelling, so `1.0`, `1e3` and integers wider than 64 bits
  // survive unconverted. Range errors appear later, in the accessors.
  Status ParseNumber(Value* out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (in_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for `012` the number ends after `0` and the caller then rejects
    // the `1`.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Error("invalid number");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Error("invalid number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Error("invalid number");
    }
    *out = Value::Number(std::string(in_.substr(start, pos_ - start)));
    return Status::OK();
  }

  Status Hex4(uint32_t* cp) {
    if (pos_ + 4 > in_.size()) return Error("short \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = in_[pos_ + k];
      // Each digit shifts the earlier ones up four bits: `20AC` goes 0x2, 0x20, 0x20A, 0x20AC.
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= uint32_t(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= uint32_t(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= uint32_t(h - 'A' + 10);
      } else {
        return Error("invalid \\u escape");
      }
    }
    pos_ += 4;
    *cp = v;
    return Status::OK();
  }

  // Decodes a quoted string, used for values and member names alike, appending to `out`. Malformed
  // escapes and raw control characters are errors, whereas invalid UTF-8 and unpaired surrogates
  // are replaced and parsing continues.
  Status ParseString(std::string* out) {
    ++pos_;  // opening quote
    while (true) {
      // A run of printable ASCII without quote or backslash is copied whole.
      size_t run = pos_;
      while (run < in_.size()) {
        const auto u = uint8_t(in_[run]);
        // Bytes from 0x80 up also end the run, since they must pass the UTF-8 check further down.
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
        ++run;
      }
      if (run > pos_) {
        out->append(in_.data() + pos_, run - pos_);
        pos_ = run;
      }
      if (pos_ >= in_.size()) return Error("unterminated string");
      unsigned char c = uint8_t(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return Status::OK();
      }
      if (c < 0x20) return Error("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return Error("unterminated string");
        // The cursor is now past the escape letter, where `Hex4` expects it; the default case
        // below steps back so that the error points at the letter.
        char e = in_[pos_++];
        if (const char plain = ShortEscape(e); plain != 0) {
          *out += plain;
          continue;
        }
        switch (e) {
          case 'u': {
            uint32_t cp = 0;
            QC_RETURN_IF_ERROR(Hex4(&cp));
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate counts only with a low one right after it.
              uint32_t lo = 0;
              if (in_.substr(pos_, 2) == "\\u") {
                // Remembers where the second escape starts, in case it turns out not to be a low
                // surrogate.
                size_t save = pos_;
                pos_ += 2;
                QC_RETURN_IF_ERROR(Hex4(&lo));
                if (lo >= 0xDC00 && lo < 0xE000) {
                  // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
                  // = 0x1F600.
                  AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                  break;
                }
                pos_ = save;
              }
              *out += kReplacement;
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              *out += kReplacement;
            } else {
              AppendUtf8(out, cp);
            }
            break;
          }
          default:
            --pos_;
            return Error("invalid escape");
        }
        continue;
      }
      // The byte is 0x80 or above here, as ASCII was dealt with earlier in the loop.
      size_t n = Utf8SequenceLength(in_, pos_);
      if (n == 0) {
        *out += kReplacement;
        // Skips just one byte, so each bad byte gives its own U+FFFD and a valid sequence starting
        // at the next byte is still recognised.
        ++pos_;
      } else {
        out->append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  Status ParseArray(Value* out, int depth) {
    // `depth` includes this array. With a limit of 2, `[[1]]` passes and `[[[` fails at offset 2,
    // the third bracket, because the cursor has not moved yet.
    if (depth > opts_.max_depth)
      return Status::Error(kErrTooDeep, "offset " + std::to_string(pos_));
    ++pos_;
    *out = Value::Array();
    SkipSpace();
    // The empty array is settled before the loop. Inside the loop a value must follow, so the
    // trailing comma in `[1,]` ends in an error from `ParseValue`.
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return Status::OK();
    }
    while (true) {
      SkipSpace();
      Value v;
      QC_RETURN_IF_ERROR(ParseValue(&v, depth));
      out->Append(std::move(v));
      SkipSpace();
      if (pos_ >= in_.size()) return Error("unterminated array");
      char c = in_[pos_++];
      if (c == ']') return Status::OK();
      if (c != ',') {
        // Steps back onto the unexpected byte so the reported offset is its own.
        --pos_;
        return Error("expected ',' or ']'");
      }
    }
  }

  // Follows the same pattern as `ParseArray`, with a name and a colon before each value. A
  // trailing comma fails because a quote must follow it.
  Status ParseObject(Value* out, int depth) {
    if (depth > opts_.max_depth)
      return Status::Error(kErrTooDeep, "offset " + std::to_string(pos_));
    ++pos_;
    *out = Value::Object();
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return Status::OK();
    }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') return Error("expected a member name");
      std::string name;
      QC_RETURN_IF_ERROR(ParseString(&name));
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return Error("expected ':'");
      ++pos_;
      SkipSpace();
      Value v;
      QC_RETURN_IF_ERROR(ParseValue(&v, depth));
      // Repeated names are all kept, in input order. Lookups and the sorted writers pick the last
      // one, while writing in member order emits each of them.
      out->Append(std::move(name), std::move(v));
      SkipSpace();
      if (pos_ >= in_.size()) return Error("unterminated object");
      char c = in_[pos_++];
      if (c == '}') return Status::OK();
      if (c != ',') {
        --pos_;
        return Error("expected ',' or '}'");
      }
    }
  }

  // The view and the options reference are borrowed, so both must outlive the parser; `Parse` uses
  // it within a single call.
  std::string_view in_;
  const ParseOptions& opts_;
  size_t pos_ = 0;
};

std::string Describe(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "?";
}

Status WrongKind(Value::Kind got, std::string_view want) {
  return Status::Error(kErrType, "want " + std::string(want) + ", have " + Describe(got));
}

// Integer number text: optional minus, digits, no fraction or exponent.
bool IsIntegerText(std::string_view t) {
  // Rejects by spelling, not by value: `1e3` and `1.0` are valid numbers but not integer text.
  if (!IsNumberText(t)) return false;
  return t.find_first_of(".eE") == std::string_view::npos;
}

// The ASCII bytes written as they are inside a quoted string, by byte; [1] with the HTML
// characters escaped.
struct PlainBytes {
  bool is[2][256] = {};
  constexpr PlainBytes() {
    for (int html = 0; html < 2; ++html) {
      // Control characters and bytes from 0x80 up are never set, so they leave the fast path in
      // `AppendQuoted` and are escaped or checked as UTF-8. 0x7F counts as plain.
      for (int c = 0x20; c < 0x80; ++c) {
        const bool html_char = c == '<' || c == '>' || c == '&';
        is[html][c] = c != '"' && c != '\\' && (html == 0 || !html_char);
      }
    }
  }
};
constexpr PlainBytes kPlainBytes;

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, const WriteOptions& opts) {
  out->reserve(out->size() + s.size() + 2);
  *out += '"';
  const bool* plain = kPlainBytes.is[opts.escape_html ? 1 : 0];
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand for themselves is copied at once.
    size_t run = i;
    while (run < s.size() && plain[uint8_t(s[run])]) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      // Without this exit a string ending in plain bytes would go on to read `s[i]` past its end.
      if (i == s.size()) break;
    }
    unsigned char c = uint8_t(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20 || (opts.escape_html && (c == '<' || c == '>' || c == '&'))) {
            char esc[6] = {'\\', 'u', '0', '0'};
            utils::HexEncodeTo(std::string_view(&s[i], 1), esc + 4);
            out->append(esc, sizeof esc);
          } else {
            *out += char(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (opts.escape_line_separators && n == 3 && c == 0xE2 && uint8_t(s[i + 1]) == 0x80 &&
        (uint8_t(s[i + 2]) & 0xFE) == 0xA8) {
      *out += uint8_t(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  *out += '"';
}

// Gives the shortest text that reads back as the same double, plain from 1e-6 up to but not
// including 1e21 and with an exponent outside that range. NaN and the infinities are errors, as
// JSON has no form for them.
Result<std::string> FormatDouble(double d) {
  if (!std::isfinite(d)) return Status::Error(kErrNumber, "unsupported value " + std::to_string(d));
  // The shortest round-trip digits come from the exponent form ("-1.2345e+02"); the plain form
  // is built from them, padding with zeros (never printing the binary value's exact digits).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  double a = std::fabs(d);
  // Zero is excluded by name, since it is below 1e-6 but must print as `0`.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7"
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = std::stoi(sci.substr(e + 1));
  // The scientific form has one digit before its point, hence the plus one. 1234.5 is
  // `1.2345e+03`: digits `12345`, exponent 3, point 4, giving `1234.5`.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    // 0.00012 is `1.2e-04`, so `point` is -3 and three zeros go between `0.` and `12`.
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits;
    // The digits run out before the decimal point: 1e20 has the one digit `1` and `point` 21, so
    // twenty zeros follow.
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  }
  return out;
}

// The same grammar as `Parser::ParseNumber`, but the whole text must be used up: `01` stops after
// the zero and fails the final comparison, and empty text fails for want of a digit.
bool IsNumberText(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// ---- Writer ----

void Writer::Separate() {
  // The value after a key belongs to the same member, and `Key` has already placed any comma, so
  // nothing is written.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    // Each open container holds one flag, false until its first item. For `[1,2]` the `1` sets it
    // without a comma and the `2` finds it set. At top level there is no flag, hence no comma.
    if (open_.back()) out_ += ',';
    open_.back() = true;
  }
}

// Resets text, error and nesting so the writer can be used again; the options stay.
void Writer::Clear() {
  out_.clear();
  status_ = Status::OK();
  open_.clear();
  after_key_ = false;
}

// Keeps the first error, so later failures cannot hide the original cause.
void Writer::Fail(Status s) {
  if (status_.ok()) status_ = std::move(s);
}

Writer& Writer::BeginObject() {
  // Must run before the push: the comma belongs to the enclosing container, not to the one being
  // opened.
  Separate();
  out_ += '{';
  open_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // A key still waiting for its value must not be closed over. Closing needs no `Separate`, as the
  // outer container was marked when this one was opened.
  assert(!open_.empty() && !after_key_);
  open_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  open_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  assert(!open_.empty());
  open_.pop_back();
  out_ += ']';
  return *this;
}

// Valid only directly inside an open container, with no other key pending. Names are not compared
// with earlier ones, so a repeated name is written again.
Writer& Writer::Key(std::string_view name) {
  assert(!open_.empty() && !after_key_);
  Separate();
  AppendQuoted(&out_, name, opts_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(&out_, s, opts_);
  return *this;
}

Writer& Writer::Bytes(std::string_view bytes) {
  Separate();
  out_ += '"';
  Base64Append(&out_, bytes);  // the alphabet needs no escaping
  out_ += '"';
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  // Room enough for the longest values: the least int64 and the greatest uint64 both take 20
  // characters. `to_chars` adds no terminator, so the returned pointer marks the end.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Number(std::string_view text) {
  Separate();
  if (!IsNumberText(text)) {
    Fail(Status::Error(kErrNumber, "\"" + std::string(text) + "\""));
    // `null` keeps the output well formed after a key or comma; the recorded error is what tells
    // it from a real null.
    out_ += "null";
    return *this;
  }
  out_ += text;
  return *this;
}

Writer& Writer::Double(double d) {
  Separate();
  Result<std::string> s = FormatDouble(d);
  if (!s.ok()) {
    Fail(s.status());
    out_ += "null";
    return *this;
  }
  out_ += *s;
  return *this;
}

Writer& Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

// Inserts `json` unchecked as one value. It must be a complete JSON value by itself, or the
// surrounding text breaks.
Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

// Walks the tree through the same calls a streaming caller makes, so a whole `Value` can also be
// written in the middle of an array or after a key.
Writer& Writer::Write(const Value& v, SortMode mode) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool:
      return Bool(v.bool_value());
    case Value::Kind::kNumber: {
      if (!opts_.numbers_as_double) return Number(v.text());
      Result<double> d = v.AsDouble();
      if (!d.ok()) {
        // On this path neither `Number` nor `Double` runs, so the separator has to be written by
        // hand.
        Separate();
        Fail(d.status());
        out_ += "null";
        return *this;
      }
      return Double(*d);
    }
    case Value::Kind::kString:
      return String(v.text());
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& e : v.elements()) Write(e, mode);
      return EndArray();
    case Value::Kind::kObject: {
      BeginObject();
      if (mode == kSortKeys) {
        const std::vector<const Value::Member*> order = SortedMembers(v);
        // A repeated name is written once, with its last value, as a decoded map would hold it.
        for (size_t i = 0; i < order.size(); ++i) {
          // Equal names are adjacent after sorting, so skipping an entry whose successor has the
          // same name leaves the last of the run.
          if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
          Key(order[i]->first);
          Write(order[i]->second, mode);
        }
      } else {
        for (const auto& m : v.members()) {
          Key(m.first);
          Write(m.second, mode);
        }
      }
      return EndObject();
    }
  }
  return *this;
}

// ---- Value ----

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// Stores the text without checking it; `Writer::Number` and the accessors test it when it is used.
// Numbers and strings share `text_`, and `kind_` tells them apart.
Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::Int(int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(uint64_t u) { return Number(std::to_string(u)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

Value Value::Object(std::initializer_list<Member> members) {
  Value v = Object();
  v.members_.assign(members.begin(), members.end());
  return v;
}

// Returns the element in its place inside the array, so a caller can go on filling a nested value
// there.
Value& Value::Append(Value v) {
  assert(kind_ == Kind::kArray);
  elements_.push_back(std::move(v));
  return elements_.back();
}

Value& Value::Append(std::string name, Value v) {
  assert(kind_ == Kind::kObject);
  members_.emplace_back(std::move(name), std::move(v));
  return members_.back().second;
}

// Searches from the back, so the last of several equal names wins, in line with the sorted
// writers. A value without members gives null.
const Value* Value::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    // An exact match gets no preference over a later folded one: in `{"id":1,"ID":2}` a lookup of
    // `id` finds 2.
    if (it->first == name || internal::NameFoldEqual(it->first, name)) return &it->second;
  }
  return nullptr;
}

const Value& Value::operator[](std::string_view name) const {
  // One shared null stands in for any absent name, so chained lookups such as `v["a"]["b"]` work
  // when `a` is missing. An absent member and an explicit null look the same here.
  static const Value kNull;
  const Value* v = Find(name);
  return v ? *v : kNull;
}

Result<bool> Value::AsBool() const {
  if (kind_ != Kind::kBool) return WrongKind(kind_, "boolean");
  return bool_;
}

Result<int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber) return WrongKind(kind_, "number");
  // Tested first so that `1.5` is reported as not an integer instead of as too large.
  if (!IsIntegerText(text_)) return Status::Error(kErrRange, text_ + " is not an integer");
  int64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return Status::Error(kErrRange, text_ + " does not fit 64 bits");
  }
  return v;
}

Result<uint64_t> Value::AsUint64() const {
  if (kind_ != Kind::kNumber) return WrongKind(kind_, "number");
  if (!IsIntegerText(text_) || text_[0] == '-') {
    // "-0" is zero for any reader.
    if (text_ == "-0") return uint64_t{0};
    return Status::Error(kErrRange, text_ + " is not an unsigned integer");
  }
  uint64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return Status::Error(kErrRange, text_ + " does not fit 64 bits");
  }
  return v;
}

Result<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return WrongKind(kind_, "number");
  double d = 0;
  // Text beyond the range of a double, such as `1e400`, is an error and not an infinity.
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return Status::Error(kErrRange, text_ + " does not fit a double");
  }
  return d;
}

Result<std::string> Value::AsString() const {
  if (kind_ != Kind::kString) return WrongKind(kind_, "string");
  return text_;
}

Result<std::string> Value::AsBytes() const {
  // Null reads as empty bytes, the same result as an empty string.
  if (kind_ == Kind::kNull) return std::string();
  if (kind_ != Kind::kString) return WrongKind(kind_, "string");
  std::optional<std::string> b = Base64Decode(text_);
  // Quotes at most 64 characters of the text, to keep the message short for large bodies.
  if (!b) return Status::Error(kErrBase64, "\"" + text_.substr(0, 64) + "\"");
  return std::move(*b);
}

namespace internal {

// Compares names without regard to ASCII case. The arguments are not interchangeable: the two
// non-ASCII characters that fold to `k` and `s` are recognised in `input` alone, and `FindFold`
// passes the member's name there.
bool NameFoldEqual(std::string_view input, std::string_view declared) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  size_t i = 0, j = 0;
  while (i < input.size() && j < declared.size()) {
    char c;
    if (input.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN
      c = 'k';
      // One character of `input` may take two or three bytes against one of `declared`, so the
      // indexes advance separately and comparing lengths up front would be wrong.
      i += 3;
    } else if (input.compare(i, 2, "\xC5\xBF") == 0) {  // LATIN SMALL LETTER LONG S
      c = 's';
      i += 2;
    } else {
      c = lower(input[i++]);
    }
    if (c != lower(declared[j++])) return false;
  }
  // Both must be used up, otherwise a prefix such as `na` would match `name`.
  return i == input.size() && j == declared.size();
}

void ReadContext::Fail(const Status& reason) {
  // The first failure stays, with the path as it was at that moment. Path parts `a` and `b` give
  // `field "a.b"`; an empty path leaves the reason unwrapped.
  if (!status_.ok()) return;
  std::string field;
  for (const auto& p : path_) {
    if (!field.empty()) field += '.';
    field += p;
  }
  if (field.empty()) {
    status_ = reason;
  } else {
    status_ = reason.Wrap("field \"" + field + "\"");
  }
}

Status WrongKind(const Value& v, std::string_view want) {
  // Qualified because, inside `internal`, this function's own name hides the helper that takes a
  // kind.
  return ::qchain::json::WrongKind(v.kind(), want);
}

}  // namespace internal

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  return Parser(text, opts).Run();
}

std::string Encode(const Value& v, Writer::SortMode mode, WriteOptions opts) {
  Writer w(opts);
  w.Write(v, mode);
  return w.Take();
}

// Not interchangeable with `FormatDouble`: 1.0 prints as `1.0` here and as `1` there.
std::string FormatDoubleDump(double d) {
  // The digits come from the document model's own printer (Grisu2: shortest in nearly every
  // case, one digit longer or off by one in the last place in the rest), so that stored
  // bodies keep their bytes; NaN and the infinities print as null there.
  return nlohmann::json(d).dump();
}

namespace {

// Stricter than `AppendQuoted`: invalid UTF-8 is an error giving the byte's index, not a
// replacement. HTML characters and line separators stay as they are. On failure `out` holds a
// partial string.
Status AppendDumpString(std::string* out, std::string_view s) {
  *out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = uint8_t(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        return Status::Error(kErrType, "invalid UTF-8 byte at index " + std::to_string(i));
      }
      out->append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out->append(esc, sizeof esc);
        } else {
          *out += char(c);
        }
    }
    ++i;
  }
  *out += '"';
  return Status::OK();
}

// Integer text (no fraction or exponent) that fits int64 or uint64, in its decimal form.
bool AppendDumpInteger(std::string* out, const std::string& text) {
  // False means "not handled" and not an error: `AppendDump` then prints the number as a double.
  // That covers fractions, exponents and integers beyond 64 bits, which may lose digits.
  if (text.find_first_of(".eE") != std::string::npos) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text[0] == '-') {
    int64_t v = 0;
    auto r = std::from_chars(begin, end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    *out += std::to_string(v);
    return true;
  }
  uint64_t v = 0;
  auto r = std::from_chars(begin, end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *out += std::to_string(v);
  return true;
}

Status AppendDump(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      *out += "null";
      return Status::OK();
    case Value::Kind::kBool:
      *out += v.bool_value() ? "true" : "false";
      return Status::OK();
    case Value::Kind::kNumber: {
      if (AppendDumpInteger(out, v.text())) return Status::OK();
      QC_ASSIGN_OR_RETURN(double d, v.AsDouble());
      // `from_chars` also reads words such as `inf` and `nan`, which `Value::Number` accepts as
      // text; without this test they would be printed as null.
      if (!std::isfinite(d)) return Status::Error(kErrRange, v.text() + " does not fit a double");
      *out += FormatDoubleDump(d);
      return Status::OK();
    }
    case Value::Kind::kString:
      return AppendDumpString(out, v.text());
    case Value::Kind::kArray: {
      *out += '[';
      bool first = true;
      for (const Value& e : v.elements()) {
        if (!first) *out += ',';
        first = false;
        QC_RETURN_IF_ERROR(AppendDump(out, e));
      }
      *out += ']';
      return Status::OK();
    }
    case Value::Kind::kObject: {
      const std::vector<const Value::Member*> order = SortedMembers(v);
      *out += '{';
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        // Drops all but the last of a run of equal names. The comma therefore depends on `first`,
        // not on `i`, since the entry at index 0 may be skipped.
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        if (!first) *out += ',';
        first = false;
        QC_RETURN_IF_ERROR(AppendDumpString(out, order[i]->first));
        *out += ':';
        QC_RETURN_IF_ERROR(AppendDump(out, order[i]->second));
      }
      *out += '}';
      return Status::OK();
    }
  }
  return Status::OK();
}

}  // namespace

// Builds into a local string, so a failure part way through returns the error alone and no partial
// text.
Result<std::string> EncodeSortedDump(const Value& v) {
  std::string out;
  QC_RETURN_IF_ERROR(AppendDump(&out, v));
  return out;
}

}  // namespace qchain::json
