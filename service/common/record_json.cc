#include "service/common/record_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/record.h"
#include "lib/utils/base64.h"
#include "service/common/errors.h"

namespace qchain::service {

namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

// Which JSON form: the record form, or the proto3 mapping under declared names (64-bit
// integers as decimal strings, enum values by name, non-finite doubles as strings).
enum class Form { kRecord, kGateway };

void WriteMessage(json::Writer& w, const gp::Message& m, Form form);

void WriteDouble(json::Writer& w, double d, Form form) {
  if (form == Form::kGateway && !std::isfinite(d)) {
    w.String(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
    return;
  }
  w.Double(d);
}

// One value of `f`: the singular value when `index` is -1, else element `index`.
void WriteValue(json::Writer& w, const gp::Message& m, const FD* f, int index, Form form) {
  const gp::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  const bool gateway = form == Form::kGateway;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FD::CPPTYPE_INT64: {
      int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      gateway ? w.String(std::to_string(v)) : w.Int(v);
      break;
    }
    case FD::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FD::CPPTYPE_UINT64: {
      uint64_t v = rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      gateway ? w.String(std::to_string(v)) : w.Uint(v);
      break;
    }
    case FD::CPPTYPE_DOUBLE:
      WriteDouble(w, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), form);
      break;
    case FD::CPPTYPE_FLOAT:
      WriteDouble(w, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), form);
      break;
    case FD::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case FD::CPPTYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      const gp::EnumValueDescriptor* named = f->enum_type()->FindValueByNumber(v);
      if (gateway && named != nullptr) {
        w.String(named->name());
      } else {
        w.Int(v);
      }
      break;
    }
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) {
        w.Bytes(s);
      } else {
        w.String(s);
      }
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      WriteMessage(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), form);
      break;
  }
}

// The text of a map entry's key, as the member name.
std::string MapKeyText(const gp::Message& entry, const FD* kf) {
  const gp::Reflection* r = entry.GetReflection();
  switch (kf->cpp_type()) {
    case FD::CPPTYPE_STRING:
      return r->GetString(entry, kf);
    case FD::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, kf));
    case FD::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, kf));
    case FD::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, kf));
    case FD::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, kf));
    case FD::CPPTYPE_BOOL:
      return r->GetBool(entry, kf) ? "true" : "false";
    default:
      return {};
  }
}

void WriteMessage(json::Writer& w, const gp::Message& m, Form form) {
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      // Entries in ascending key order; a key repeated on the wire keeps its last value.
      std::vector<std::pair<std::string, int>> keys;
      keys.reserve(n);
      for (int k = 0; k < n; ++k)
        keys.emplace_back(MapKeyText(r->GetRepeatedMessage(m, f, k), kf), k);
      std::stable_sort(keys.begin(), keys.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.Key(f->name());
      w.BeginObject();
      for (size_t k = 0; k < keys.size(); ++k) {
        if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first) continue;
        w.Key(keys[k].first);
        WriteValue(w, r->GetRepeatedMessage(m, f, keys[k].second), vf, -1, form);
      }
      w.EndObject();
    } else if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      w.Key(f->name());
      w.BeginArray();
      for (int k = 0; k < n; ++k) WriteValue(w, m, f, k, form);
      w.EndArray();
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      if (!r->HasField(m, f)) continue;
      w.Key(f->name());
      WriteValue(w, m, f, -1, form);
    } else {
      // Proto3 scalars are present when not zero; -0.0 counts as zero, as 0 == -0.0.
      if (!r->HasField(m, f)) continue;
      if (f->cpp_type() == FD::CPPTYPE_DOUBLE && r->GetDouble(m, f) == 0) continue;
      if (f->cpp_type() == FD::CPPTYPE_FLOAT && r->GetFloat(m, f) == 0) continue;
      w.Key(f->name());
      WriteValue(w, m, f, -1, form);
    }
  }
  w.EndObject();
}

class Reader {
 public:
  Status status() const { return status_; }

  void Message(const json::Value& v, gp::Message* m) {
    if (v.is_null()) return;
    if (!v.is_object()) return Fail("want an object");
    const gp::Descriptor* d = m->GetDescriptor();
    // Exact name first, then the first case-folded match; the last member for a field wins.
    std::vector<const json::Value*> assigned(d->field_count(), nullptr);
    for (const auto& [name, value] : v.members()) {
      int target = -1;
      for (int i = 0; i < d->field_count() && target < 0; ++i) {
        if (d->field(i)->name() == name) target = i;
      }
      for (int i = 0; i < d->field_count() && target < 0; ++i) {
        if (json::internal::NameFoldEqual(name, d->field(i)->name())) target = i;
      }
      if (target >= 0) assigned[target] = &value;
    }
    for (int i = 0; i < d->field_count() && status_.ok(); ++i) {
      if (assigned[i] == nullptr) continue;
      path_.push_back(d->field(i)->name());
      Field(*assigned[i], m, d->field(i));
      path_.pop_back();
    }
  }

 private:
  void Fail(std::string_view why) {
    if (!status_.ok()) return;
    std::string where;
    for (const std::string& p : path_) {
      if (!where.empty()) where += ".";
      where += p;
    }
    status_ = Status::Error(kErrRecordJson, where + ": " + std::string(why));
  }

  void FailWith(const Status& st) { Fail(st.message()); }

  void Field(const json::Value& v, gp::Message* m, const FD* f) {
    const gp::Reflection* r = m->GetReflection();
    if (v.is_null()) {
      // As a plain JSON decoder does: lists, maps, bytes and records become empty or absent;
      // numbers, booleans and texts stay.
      if (f->is_repeated() || f->cpp_type() == FD::CPPTYPE_MESSAGE || f->type() == FD::TYPE_BYTES) {
        r->ClearField(m, f);
      }
      return;
    }
    if (f->is_map()) {
      if (!v.is_object()) return Fail("want an object");
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      // One entry per key, as in a map: a key met again (also one that invalid UTF-8 made
      // equal to another) replaces the entry's value.
      std::unordered_map<std::string, int> index;
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        index[MapKeyText(r->GetRepeatedMessage(*m, f, i), kf)] = i;
      }
      const gp::Message* prototype =
          gp::MessageFactory::generated_factory()->GetPrototype(f->message_type());
      for (const auto& [key, value] : v.members()) {
        std::unique_ptr<gp::Message> entry(prototype->New());
        path_.push_back(key);
        MapKey(key, entry.get(), kf);
        if (status_.ok() && !value.is_null()) Single(value, entry.get(), vf);
        path_.pop_back();
        if (!status_.ok()) return;
        auto [it, fresh] = index.try_emplace(MapKeyText(*entry, kf), r->FieldSize(*m, f));
        if (fresh) {
          r->AddMessage(m, f)->CopyFrom(*entry);
        } else {
          r->MutableRepeatedMessage(m, f, it->second)->CopyFrom(*entry);
        }
      }
      return;
    }
    if (f->is_repeated()) {
      if (!v.is_array()) return Fail("want an array");
      r->ClearField(m, f);
      for (size_t i = 0; i < v.elements().size() && status_.ok(); ++i) {
        path_.push_back(std::to_string(i));
        Element(v.elements()[i], m, f);
        path_.pop_back();
      }
      return;
    }
    Single(v, m, f);
  }

  void MapKey(const std::string& key, gp::Message* entry, const FD* kf) {
    const gp::Reflection* r = entry->GetReflection();
    if (kf->cpp_type() == FD::CPPTYPE_STRING) {
      r->SetString(entry, kf, key);
      return;
    }
    // Integer and boolean keys are written as their text.
    if (kf->cpp_type() == FD::CPPTYPE_BOOL) {
      if (key != "true" && key != "false") return Fail("want a boolean key");
      r->SetBool(entry, kf, key == "true");
      return;
    }
    if (!json::IsNumberText(key)) return Fail("want a number key");
    Single(json::Value::Number(key), entry, kf);
  }

  template <typename I>
  bool Integer(const json::Value& v, I* out) {
    if (!v.is_number()) {
      Fail("want a number");
      return false;
    }
    if constexpr (std::is_signed_v<I>) {
      Result<int64_t> n = v.AsInt64();
      if (!n.ok()) return FailWith(n.status()), false;
      if (*n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) {
        return Fail("number out of range"), false;
      }
      *out = static_cast<I>(*n);
    } else {
      Result<uint64_t> n = v.AsUint64();
      if (!n.ok()) return FailWith(n.status()), false;
      if (*n > std::numeric_limits<I>::max()) return Fail("number out of range"), false;
      *out = static_cast<I>(*n);
    }
    return true;
  }

  // A singular field of `m` (not repeated).
  void Single(const json::Value& v, gp::Message* m, const FD* f) {
    const gp::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        int32_t n;
        if (Integer(v, &n)) r->SetInt32(m, f, n);
        break;
      }
      case FD::CPPTYPE_INT64: {
        int64_t n;
        if (Integer(v, &n)) r->SetInt64(m, f, n);
        break;
      }
      case FD::CPPTYPE_UINT32: {
        uint32_t n;
        if (Integer(v, &n)) r->SetUInt32(m, f, n);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        uint64_t n;
        if (Integer(v, &n)) r->SetUInt64(m, f, n);
        break;
      }
      case FD::CPPTYPE_ENUM: {
        int32_t n;
        if (Integer(v, &n)) r->SetEnumValue(m, f, n);
        break;
      }
      case FD::CPPTYPE_DOUBLE:
      case FD::CPPTYPE_FLOAT: {
        if (!v.is_number()) return Fail("want a number");
        Result<double> d = v.AsDouble();
        if (!d.ok()) return FailWith(d.status());
        if (f->cpp_type() == FD::CPPTYPE_DOUBLE) {
          r->SetDouble(m, f, *d);
        } else {
          r->SetFloat(m, f, static_cast<float>(*d));
        }
        break;
      }
      case FD::CPPTYPE_BOOL:
        if (!v.is_bool()) return Fail("want a boolean");
        r->SetBool(m, f, v.bool_value());
        break;
      case FD::CPPTYPE_STRING:
        if (!v.is_string()) return Fail("want a string");
        if (f->type() == FD::TYPE_BYTES) {
          Result<std::string> b = v.AsBytes();
          if (!b.ok()) return FailWith(b.status());
          r->SetString(m, f, std::move(*b));
        } else {
          r->SetString(m, f, v.text());
        }
        break;
      case FD::CPPTYPE_MESSAGE:
        Message(v, r->MutableMessage(m, f));
        break;
    }
  }

  // One element of a repeated field; a null element is a zero value.
  void Element(const json::Value& v, gp::Message* m, const FD* f) {
    const gp::Reflection* r = m->GetReflection();
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      Message(v, r->AddMessage(m, f));
      return;
    }
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        int32_t n = 0;
        if (v.is_null() || Integer(v, &n)) r->AddInt32(m, f, n);
        break;
      }
      case FD::CPPTYPE_INT64: {
        int64_t n = 0;
        if (v.is_null() || Integer(v, &n)) r->AddInt64(m, f, n);
        break;
      }
      case FD::CPPTYPE_UINT32: {
        uint32_t n = 0;
        if (v.is_null() || Integer(v, &n)) r->AddUInt32(m, f, n);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        uint64_t n = 0;
        if (v.is_null() || Integer(v, &n)) r->AddUInt64(m, f, n);
        break;
      }
      case FD::CPPTYPE_ENUM: {
        int32_t n = 0;
        if (v.is_null() || Integer(v, &n)) r->AddEnumValue(m, f, n);
        break;
      }
      case FD::CPPTYPE_DOUBLE:
      case FD::CPPTYPE_FLOAT: {
        double d = 0;
        if (!v.is_null()) {
          if (!v.is_number()) return Fail("want a number");
          Result<double> n = v.AsDouble();
          if (!n.ok()) return FailWith(n.status());
          d = *n;
        }
        if (f->cpp_type() == FD::CPPTYPE_DOUBLE) {
          r->AddDouble(m, f, d);
        } else {
          r->AddFloat(m, f, static_cast<float>(d));
        }
        break;
      }
      case FD::CPPTYPE_BOOL:
        if (!v.is_null() && !v.is_bool()) return Fail("want a boolean");
        r->AddBool(m, f, !v.is_null() && v.bool_value());
        break;
      case FD::CPPTYPE_STRING:
        if (v.is_null()) {
          r->AddString(m, f, std::string());
        } else if (!v.is_string()) {
          Fail("want a string");
        } else if (f->type() == FD::TYPE_BYTES) {
          Result<std::string> b = v.AsBytes();
          if (!b.ok()) return FailWith(b.status());
          r->AddString(m, f, std::move(*b));
        } else {
          r->AddString(m, f, v.text());
        }
        break;
      case FD::CPPTYPE_MESSAGE:
        break;
    }
  }

  std::vector<std::string> path_;
  Status status_;
};

}  // namespace

Result<std::string> ToRecordJson(const gp::Message& m) {
  json::Writer w;
  WriteMessage(w, m, Form::kRecord);
  if (!w.status().ok()) return Status::Error(kErrRecordJson, w.status().message());
  return w.Take();
}

Result<std::string> ToGatewayJson(const gp::Message& m) {
  json::Writer w;
  WriteMessage(w, m, Form::kGateway);
  if (!w.status().ok()) return Status::Error(kErrGatewayJson, w.status().message());
  return w.Take();
}

namespace internal {
namespace {

// The fast reader of the gateway's JSON: the proto3 mapping as the library parser reads it,
// for the plain texts that clients send, read straight from the text into the record with no
// tree in between. It takes only what it is sure the library reads the same way and declines
// anything else, which the library parser then reads (and refuses with its own words): a byte
// outside printable ASCII or a \u escape anywhere in the text; text that is not one JSON value
// with only white space around it; a null; a member that names no field, or a field named
// twice; two members of one oneof; maps, floating-point fields, well-known types and proto2
// records; an enum text other than a declared name, an undeclared enum number; integers other
// than plain decimal digits within range (as JSON numbers within 2^53); bytes other than padded
// standard Base64 with zero trailing bits. Every member names a field, so no value is ever
// skipped unread.
class FastReader {
 public:
  explicit FastReader(std::string_view in) : in_(in) {}

  bool Read(gp::Message* m) {
    SkipSpace();
    if (!Message(m, 0)) return false;
    SkipSpace();
    return pos_ == in_.size();
  }

 private:
  static constexpr int kMaxDepth = 32;

  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    if (pos_ >= in_.size() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string at the reader, into `out`: printable ASCII and the two-character escapes only.
  // Every byte of a text taken is read by one of these steps, so no other is ever let through.
  bool String(std::string* out) {
    out->clear();
    if (!Eat('"')) return false;
    for (;;) {
      size_t run = pos_;
      while (run < in_.size() && in_[run] != '"' && in_[run] != '\\') {
        const auto u = static_cast<unsigned char>(in_[run]);
        if (u < 0x20 || u >= 0x7f) break;
        ++run;
      }
      out->append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_++];
      if (c == '"') return true;
      // A control character or a byte past ASCII ends the run too.
      if (c != '\\' || pos_ >= in_.size()) return false;
      // \u among those declined: the library may read it otherwise.
      const char plain = json::ShortEscape(in_[pos_++]);
      if (plain == 0) return false;
      *out += plain;
    }
  }

  // A JSON number's text, by the JSON grammar.
  bool Number(std::string_view* out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    Eat('-');
    if (!Eat('0') && digits() == 0) return false;
    if (Eat('.') && digits() == 0) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (digits() == 0) return false;
    }
    *out = in_.substr(start, pos_ - start);
    return true;
  }

  // A string or a number: its contents or text, and which it was.
  bool Scalar(std::string_view* text, bool* is_number) {
    if (pos_ < in_.size() && in_[pos_] == '"') {
      *is_number = false;
      if (!String(&scratch_)) return false;
      *text = scratch_;
      return true;
    }
    *is_number = true;
    return Number(text);
  }

  bool Bool(bool* b) {
    if (Literal("true")) {
      *b = true;
      return true;
    }
    *b = false;
    return Literal("false");
  }

  bool Message(gp::Message* m, int depth) {
    if (depth > kMaxDepth || !Eat('{')) return false;
    const gp::Descriptor* d = m->GetDescriptor();
    if (d->file()->syntax() != gp::FileDescriptor::SYNTAX_PROTO3 ||
        d->file()->package() == "google.protobuf") {
      return false;
    }
    uint64_t seen_small = 0;
    std::vector<bool> seen_large;
    std::vector<const gp::OneofDescriptor*> oneofs;
    SkipSpace();
    if (Eat('}')) return true;
    std::string name;
    for (;;) {
      SkipSpace();
      if (!String(&name)) return false;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      // The library looks a name up as a JSON name first: a name that is one field's JSON
      // name and another's declared name is left to it.
      const FD* by_name = nullptr;
      const FD* by_json = nullptr;
      for (int i = 0; i < d->field_count(); ++i) {
        const FD* fi = d->field(i);
        if (by_json == nullptr && fi->json_name() == name) by_json = fi;
        if (by_name == nullptr && fi->name() == name) by_name = fi;
      }
      if (by_name != nullptr && by_json != nullptr && by_name != by_json) return false;
      const FD* f = by_json != nullptr ? by_json : by_name;
      if (f == nullptr) return false;
      const int i = f->index();
      if (i < 64) {
        if (seen_small & (uint64_t{1} << i)) return false;
        seen_small |= uint64_t{1} << i;
      } else {
        if (seen_large.size() <= static_cast<size_t>(i)) seen_large.resize(i + 1, false);
        if (seen_large[i]) return false;
        seen_large[i] = true;
      }
      if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
        if (std::find(oneofs.begin(), oneofs.end(), o) != oneofs.end()) return false;
        oneofs.push_back(o);
      }
      if (!Field(m, f, depth)) return false;
      SkipSpace();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Field(gp::Message* m, const FD* f, int depth) {
    if (f->is_map()) return false;
    if (!f->is_repeated()) return Value(m, f, depth, /*add=*/false);
    if (!Eat('[')) return false;
    SkipSpace();
    if (Eat(']')) return true;
    for (;;) {
      SkipSpace();
      if (!Value(m, f, depth, /*add=*/true)) return false;
      SkipSpace();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }

  // Plain decimal digits, a minus in front only for a signed field and a number not zero.
  static bool Digits(std::string_view t, bool is_signed) {
    if (!t.empty() && t[0] == '-') {
      if (!is_signed) return false;
      t.remove_prefix(1);
      if (t == "0") return false;
    }
    if (t.empty() || t.size() > 20 || (t[0] == '0' && t.size() > 1)) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  template <typename I>
  static bool Integer(std::string_view t, bool is_number, I* out) {
    if (!Digits(t, std::is_signed_v<I>)) return false;
    constexpr int64_t kExact = int64_t{1} << 53;
    if constexpr (std::is_signed_v<I>) {
      int64_t n = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), n);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
      if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return false;
      if (is_number && (n > kExact || n < -kExact)) return false;
      *out = static_cast<I>(n);
    } else {
      uint64_t n = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), n);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
      if (n > std::numeric_limits<I>::max()) return false;
      if (is_number && n > static_cast<uint64_t>(kExact)) return false;
      *out = static_cast<I>(n);
    }
    return true;
  }

  template <typename I>
  bool Integer(I* out) {
    std::string_view t;
    bool is_number = false;
    return Scalar(&t, &is_number) && Integer(t, is_number, out);
  }

  bool Enum(const FD* f, int* out) {
    std::string_view t;
    bool is_number = false;
    if (!Scalar(&t, &is_number)) return false;
    const gp::EnumValueDescriptor* e = nullptr;
    if (!is_number) {
      e = f->enum_type()->FindValueByName(std::string(t));
    } else {
      int32_t n = 0;
      if (!Integer(t, true, &n)) return false;
      e = f->enum_type()->FindValueByNumber(n);
    }
    if (e == nullptr) return false;
    *out = e->number();
    return true;
  }

  // One value of field `f`: set, or with `add` appended to the repeated field.
  bool Value(gp::Message* m, const FD* f, int depth, bool add) {
    const gp::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        int32_t n = 0;
        if (!Integer(&n)) return false;
        add ? r->AddInt32(m, f, n) : r->SetInt32(m, f, n);
        return true;
      }
      case FD::CPPTYPE_INT64: {
        int64_t n = 0;
        if (!Integer(&n)) return false;
        add ? r->AddInt64(m, f, n) : r->SetInt64(m, f, n);
        return true;
      }
      case FD::CPPTYPE_UINT32: {
        uint32_t n = 0;
        if (!Integer(&n)) return false;
        add ? r->AddUInt32(m, f, n) : r->SetUInt32(m, f, n);
        return true;
      }
      case FD::CPPTYPE_UINT64: {
        uint64_t n = 0;
        if (!Integer(&n)) return false;
        add ? r->AddUInt64(m, f, n) : r->SetUInt64(m, f, n);
        return true;
      }
      case FD::CPPTYPE_ENUM: {
        int n = 0;
        if (!Enum(f, &n)) return false;
        add ? r->AddEnumValue(m, f, n) : r->SetEnumValue(m, f, n);
        return true;
      }
      case FD::CPPTYPE_BOOL: {
        bool b = false;
        if (!Bool(&b)) return false;
        add ? r->AddBool(m, f, b) : r->SetBool(m, f, b);
        return true;
      }
      case FD::CPPTYPE_STRING: {
        if (!String(&scratch_)) return false;
        std::string v;
        if (f->type() != FD::TYPE_BYTES) {
          v = scratch_;
        } else {
          std::optional<std::string> b = Base64Decode(scratch_);
          if (!b) return false;
          v = std::move(*b);
        }
        add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
        return true;
      }
      case FD::CPPTYPE_MESSAGE:
        return Message(add ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth + 1);
      case FD::CPPTYPE_DOUBLE:
      case FD::CPPTYPE_FLOAT:
        return false;
    }
    return false;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string scratch_;  // the last string read as a value
};

}  // namespace

bool ReadGatewayJsonFast(std::string_view text, gp::Message* out) {
  out->Clear();
  if (FastReader(text).Read(out)) return true;
  out->Clear();
  return false;
}

}  // namespace internal

Status FromGatewayJson(std::string_view text, gp::Message* out) {
  if (internal::ReadGatewayJsonFast(text, out)) return Status::OK();
  gp::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  gp::util::Status st =
      gp::util::JsonStringToMessage(gp::StringPiece(text.data(), text.size()), out, opts);
  if (!st.ok()) return Status::Error(kErrGatewayJson, std::string(st.message()));
  return Status::OK();
}

Status FromRecordJson(std::string_view text, gp::Message* out) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return Status::Error(kErrRecordJson, v.status().message());
  Reader r;
  r.Message(*v, out);
  return r.status();
}

}  // namespace qchain::service
