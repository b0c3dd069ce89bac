/*
 * Turns one record into the text of one log line, as logfmt, as JSON or through a caller's
 * function. Both built-in formats take the time, level and message first, then walk the context as
 * alternating keys and values, with Prepare reducing special values to plain text. Logfmt appends
 * straight to the output in context order. JSON gathers everything in a sorted map, then encodes
 * it; error text from the encoder travels back up to FormatRecord, which replaces the whole record
 * with an error object. Neither built-in format changes its own state while formatting, so one
 * instance can serve many threads.
 */
#include "logvane/format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>

#include "lib/json/json.h"
#include "logvane/internal/text.h"

namespace qchain::logvane {
namespace {

// Key under which both formats report a context key that is not text; JSON also uses it for a
// failed encoding.
constexpr std::string_view kErrorKey = "LOGVANE_ERROR";

class FuncFormat : public Format {
 public:
  explicit FuncFormat(std::function<std::string(const Record&)> fn) : fn_(std::move(fn)) {}
  std::string FormatRecord(const Record& r) const override { return fn_(r); }

 private:
  std::function<std::string(const Record&)> fn_;
};

// Shared value preparation: times become local text, errors and stringers their text, levels
// their names, a null reference "nil". A success Status counts as no error at all (nil).
Value Prepare(const Value& v) {
  // Fixed to text here so that a time in the context prints alike in both formats; the JSON
  // encoder would otherwise write it in its RFC 3339 form.
  if (auto t = v.Get<TimePoint>()) {
    std::string s;
    internal::AppendLocalTime(*t, &s);
    return Value(std::move(s));
  }
  if (auto st = v.Get<Status>()) {
    if (st->ok()) return Value();
    return Value(st->message());
  }
  if (auto sp = v.Get<std::shared_ptr<const Stringer>>()) {
    // This is the text "nil", not a nil Value, so JSON prints "nil" for a null stringer but
    // "<nil>" for a nil value or a success Status.
    if (!*sp) return Value("nil");
    return Value((*sp)->String());
  }
  if (auto l = v.Get<Lvl>()) return Value(std::string(LvlString(*l)));
  // Lists and objects pass through with their contents unprepared: inside them the JSON encoder
  // writes a level as its number and a nil as null.
  return v;
}

// Quotes and escapes text as logfmt needs; text that needs neither is appended unchanged.
void AppendEscaped(std::string_view s, std::string* out) {
  // The first pass only classifies. A backslash is the one character that needs escaping without
  // quotes: C:\dir becomes C:\\dir, still unquoted, while quotes, line feeds, returns and tabs set
  // both flags.
  bool need_quotes = false;
  bool need_escapes = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += internal::DecodeRune(s, i, &r);
    if (r <= ' ' || r == '=' || r == '"') need_quotes = true;
    if (r == '\\' || r == '"' || r == '\n' || r == '\r' || r == '\t') need_escapes = true;
  }
  if (!need_quotes && !need_escapes) {
    // Copies the original bytes, so invalid UTF-8 survives here; the rewriting pass below decodes
    // and re-encodes each rune, which turns such a byte into U+FFFD.
    out->append(s);
    return;
  }
  if (need_quotes) out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += internal::DecodeRune(s, i, &r);
    switch (r) {
      case '\\':
      case '"':
        out->push_back('\\');
        out->push_back(static_cast<char>(r));
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        internal::AppendRune(r, out);
    }
  }
  if (need_quotes) out->push_back('"');
}

// Prints three decimals, so 1.23456 becomes 1.235. NaN and the infinities are spelled out by hand
// because printf would write them in its own lower-case form.
void AppendFixed3(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
  } else if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
  } else {
    // Large enough for any finite double: the widest has a sign, 309 integer digits, a point and
    // three decimals, 314 characters in all.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.3f", d);
    out->append(buf, n);
  }
}

// Writes a value that Prepare has already handled. `v` must be the same value that is being
// visited, since the catch-all overload prints it through Verbose rather than through its
// argument.
struct LogfmtVisitor {
  std::string* out;
  const Value& v;
  void operator()(std::monostate) const { out->append("nil"); }
  void operator()(bool b) const { out->append(b ? "true" : "false"); }
  void operator()(int64_t i) const { out->append(std::to_string(i)); }
  void operator()(uint64_t u) const { out->append(std::to_string(u)); }
  void operator()(double d) const { AppendFixed3(d, out); }
  void operator()(float f) const { AppendFixed3(f, out); }
  void operator()(const std::string& s) const { AppendEscaped(s, out); }
  // Catches what has no overload above, such as lists and objects. Their text usually holds
  // spaces, so it is escaped as a whole: {A:1 B:x} comes out in quotes.
  template <typename T>
  void operator()(const T&) const {
    AppendEscaped(v.Verbose(), out);
  }
};

void AppendLogfmtValue(const Value& raw, std::string* out) {
  if (auto t = raw.Get<TimePoint>()) {
    internal::AppendLocalTime(*t, out);
    return;
  }
  if (auto s = raw.Get<std::string>()) {  // the common case, without a copy
    AppendEscaped(*s, out);
    return;
  }
  Value v = Prepare(raw);
  std::visit(LogfmtVisitor{out, v}, v.rep());
}

// The key is written as it is, without quoting or escaping; a key "a b" with value 1 gives a b=1.
void AppendPair(std::string_view key, const Value& v, std::string* out) {
  if (!out->empty()) out->push_back(' ');
  out->append(key);
  out->push_back('=');
  AppendLogfmtValue(v, out);
}

class LogfmtFormatImpl : public Format {
 public:
  std::string FormatRecord(const Record& r) const override {
    std::string out;
    // A starting guess to save reallocations, not a limit. A 20-character message with 14 context
    // entries reserves 128 + 336 + 20 = 484 bytes.
    out.reserve(128 + 24 * r.ctx.size() + r.msg.size());
    out.append(r.key_names.time);
    out.push_back('=');
    internal::AppendLocalTime(r.time, &out);
    out.push_back(' ');
    out.append(r.key_names.lvl);
    out.push_back('=');
    out.append(LvlString(r.lvl));
    out.push_back(' ');
    out.append(r.key_names.msg);
    out.push_back('=');
    AppendEscaped(r.msg, &out);
    // Stops before an unpaired last entry, so a key without a value is not printed.
    for (size_t i = 0; i + 1 < r.ctx.size(); i += 2) {
      const Value& k = r.ctx[i];
      if (auto ks = k.Get<std::string>()) {
        AppendPair(*ks, r.ctx[i + 1], &out);
      } else {
        // The bad key is printed as the value and its own partner is dropped: 5, "v" gives
        // LOGVANE_ERROR=5.
        AppendPair(kErrorKey, k, &out);
      }
    }
    out.push_back('\n');
    return out;
  }
};

// JSON encoding with the usual encoder's rules: HTML-safe escapes, U+2028/U+2029 escaped,
// invalid UTF-8 as U+FFFD, map keys sorted.
class JsonEncoder {
 public:
  JsonEncoder(bool pretty, std::string* out) : pretty_(pretty), out_(out) {}

  // Returns the encoder's error text, or empty on success.
  std::string Encode(const Value& v, int depth) {
    struct Visitor {
      JsonEncoder* e;
      int depth;
      std::string operator()(std::monostate) const {
        e->out_->append("null");
        return {};
      }
      std::string operator()(bool b) const {
        e->out_->append(b ? "true" : "false");
        return {};
      }
      std::string operator()(int64_t i) const {
        e->out_->append(std::to_string(i));
        return {};
      }
      std::string operator()(uint64_t u) const {
        e->out_->append(std::to_string(u));
        return {};
      }
      std::string operator()(double d) const { return e->Float(d, false); }
      std::string operator()(float f) const { return e->Float(f, true); }
      std::string operator()(const std::string& s) const {
        e->String(s);
        return {};
      }
      std::string operator()(TimePoint t) const {
        std::string s;
        internal::AppendRfc3339Nano(t, &s);
        e->String(s);
        return {};
      }
      std::string operator()(Lvl l) const {
        e->out_->append(std::to_string(static_cast<int>(l)));
        return {};
      }
      std::string operator()(const Status& s) const {
        if (s.ok()) {
          e->out_->append("null");
        } else {
          e->String(s.message());
        }
        return {};
      }
      std::string operator()(const std::shared_ptr<const Stringer>& s) const {
        if (!s) {
          e->out_->append("null");
        } else {
          e->String(s->String());
        }
        return {};
      }
      // Lazy values have to be resolved by LazyHandler before formatting; one that gets this far
      // fails the whole record.
      std::string operator()(const Lazy&) const { return "json: unsupported type: func()"; }
      std::string operator()(const std::shared_ptr<const ValueList>& l) const {
        // Without this case the two Indent calls would spread an empty list over several lines in
        // pretty mode.
        if (l->empty()) {
          e->out_->append("[]");
          return {};
        }
        e->out_->push_back('[');
        for (size_t i = 0; i < l->size(); ++i) {
          if (i) e->out_->push_back(',');
          e->Indent(depth + 1);
          if (auto err = e->Encode((*l)[i], depth + 1); !err.empty()) return err;
        }
        e->Indent(depth);
        e->out_->push_back(']');
        return {};
      }
      std::string operator()(const std::shared_ptr<const Object>& o) const {
        // Members are passed in the object's field order; only the record's top level is sorted by
        // FormatRecord.
        std::vector<std::pair<std::string_view, const Value*>> members;
        for (const auto& [k, v] : o->fields) members.emplace_back(k, &v);
        return e->Members(members, depth);
      }
      std::string operator()(const std::shared_ptr<const Ctx>& c) const {
        std::vector<std::pair<std::string_view, const Value*>> members;
        for (const auto& [k, v] : *c) members.emplace_back(k, &v);
        return e->Members(members, depth);
      }
    };
    return std::visit(Visitor{this, depth}, v.rep());
  }

  std::string Members(const std::vector<std::pair<std::string_view, const Value*>>& members,
                      int depth) {
    if (members.empty()) {
      out_->append("{}");
      return {};
    }
    out_->push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out_->push_back(',');
      Indent(depth + 1);
      String(members[i].first);
      out_->push_back(':');
      if (pretty_) out_->push_back(' ');
      // Leaves a half-written object in the output, so the caller has to discard it when an error
      // comes back.
      if (auto err = Encode(*members[i].second, depth + 1); !err.empty()) return err;
    }
    Indent(depth);
    out_->push_back('}');
    return {};
  }

  void String(std::string_view s) { json::AppendQuoted(out_, s); }

 private:
  // `is32` marks a value widened from float. Printed as a double, 0.1f would show as
  // 0.10000000149011612 instead of 0.1. JSON has no NaN or infinity, so these return an error.
  std::string Float(double d, bool is32) {
    if (std::isnan(d) || std::isinf(d)) {
      std::string t;
      internal::AppendShortestFloat(d, is32, &t);
      return "json: unsupported value: " + t;
    }
    if (is32) {
      internal::AppendShortestFloat(d, true, out_);  // shortest text of the 32-bit value
      return {};
    }
    Result<std::string> text = json::FormatDouble(d);
    if (!text.ok()) return "json: unsupported value: " + text.status().message();
    out_->append(*text);
    return {};
  }

  // Starts a new line at the given depth, or does nothing in compact mode; depth 2 gives eight
  // spaces.
  void Indent(int depth) {
    if (!pretty_) return;
    out_->push_back('\n');
    out_->append(static_cast<size_t>(depth) * 4, ' ');
  }

  bool pretty_;
  std::string* out_;
};

class JsonFormatImpl : public Format {
 public:
  JsonFormatImpl(bool pretty, bool line_separated)
      : pretty_(pretty), line_separated_(line_separated) {}

  std::string FormatRecord(const Record& r) const override {
    // Keeps keys in byte order and holds one value per key. Pairs are stored after the three fixed
    // fields, so a pair with key "t" replaces the record's time, and of two equal keys the later
    // wins.
    std::map<std::string, Value, std::less<>> m;
    // Stored as a time, not as prepared text, so the encoder writes it with fractional seconds.
    m[std::string(r.key_names.time)] = Value(r.time);
    m[std::string(r.key_names.lvl)] = Value(std::string(LvlString(r.lvl)));
    m[std::string(r.key_names.msg)] = Value(r.msg);
    for (size_t i = 0; i + 1 < r.ctx.size(); i += 2) {
      const Value& k = r.ctx[i];
      Value v = Prepare(r.ctx[i + 1]);
      if (v.IsNil()) v = Value("<nil>");
      if (auto ks = k.Get<std::string>()) {
        m[*ks] = std::move(v);
      } else {
        // Fixed keys: with several non-text keys in one record, only the last one and its value
        // remain.
        m[std::string(kErrorKey)] = Value(k.Verbose() + " is not a string key");
        m[""] = std::move(v);
      }
    }
    // Holds views and pointers into `m`, which must stay unchanged until encoding is done.
    std::vector<std::pair<std::string_view, const Value*>> members;
    members.reserve(m.size());
    for (const auto& [k, v] : m) members.emplace_back(k, &v);
    std::string out;
    JsonEncoder enc(pretty_, &out);
    std::string err = enc.Members(members, 0);
    if (!err.empty()) {
      // Drops the partial object. The replacement holds a single string, which the encoder cannot
      // reject, so its result is not checked.
      out.clear();
      Value only(err);
      enc.Members({{kErrorKey, &only}}, 0);
    }
    if (line_separated_) out.push_back('\n');
    return out;
  }

 private:
  bool pretty_;
  bool line_separated_;
};

}  // namespace

std::shared_ptr<const Format> FormatFunc(std::function<std::string(const Record&)> fn) {
  return std::make_shared<FuncFormat>(std::move(fn));
}

std::shared_ptr<const Format> LogfmtFormat() {
  // One shared instance is enough because the format has no fields.
  static const auto kFormat = std::make_shared<LogfmtFormatImpl>();
  return kFormat;
}

std::shared_ptr<const Format> JsonFormatEx(bool pretty, bool line_separated) {
  return std::make_shared<JsonFormatImpl>(pretty, line_separated);
}

std::string LogfmtValue(const Value& v) {
  std::string out;
  AppendLogfmtValue(v, &out);
  return out;
}

}  // namespace qchain::logvane
