// Records to and from JSON by declared member names.
//
//   struct PublicKey {
//     std::string curvname;
//     std::string x;                  // decimal text of a big integer
//     std::vector<uint8_t> tag;       // bytes: Base64 text
//     static void Json(json::Fields<PublicKey>& f) {
//       f.Field("Curvname", &PublicKey::curvname);
//       f.Field("X", &PublicKey::x, json::kNumber);   // written as a bare JSON number
//       f.Field("Tag", &PublicKey::tag, json::kOmitEmpty);
//     }
//   };
//   QC_ASSIGN_OR_RETURN(std::string text, json::Marshal(key));   // {"Curvname":..,"X":..}
//   QC_RETURN_IF_ERROR(json::Unmarshal(text, &key));
//
// Writing: members in declared order, compact, canonical escaping (see json.h). Types:
//   bool, integers, floating point (shortest form), std::string (text; with kBytes: Base64 of
//   its bytes; with kNumber: its contents as a bare number, which must be number text, null
//   when empty),
//   std::vector<uint8_t> (Base64), std::vector<E> (array; empty gives null unless
//   kEmptyArray), std::map<K, V> / std::unordered_map (object, names in ascending byte order,
//   integer keys as decimal names; empty gives null unless kEmptyArray), std::optional /
//   std::unique_ptr / std::shared_ptr (null when empty), records with a static Json function
//   (nested object), json::Value, json::RawJson, and types with a json::Codec specialisation.
//   kOmitEmpty leaves a member out when it is false, 0, empty or null.
// Reading is lenient: each input member goes to the field declared under its exact name, else
//   to the first field whose name matches without regard to case; members that match no field
//   are ignored; a repeated member's last value wins; null leaves a field unchanged (clears
//   lists, maps and pointers). Integers need integer text within range; a kNumber string field
//   takes a number's exact text (also accepting a string). Errors name the field path; decoding
//   stops at the first one and may leave the record partly filled.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "lib/utils/base64.h"
#include "lib/utils/traits.h"

namespace qchain::json {

enum FieldOption : unsigned {
  kOmitEmpty = 1u << 0,   // leave the member out when empty
  kBytes = 1u << 1,       // std::string holding bytes: Base64 text
  kNumber = 1u << 2,      // std::string holding number text: a bare JSON number
  kEmptyArray = 1u << 3,  // empty list or map written as [] / {} instead of null
};

// Pre-encoded JSON, inserted as it is when written and taken as compact text when read.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// Specialise for types the codec does not know:
//   static void Write(Writer& w, const T& v);
//   static Status Read(const Value& v, T* out);
//   static bool IsEmpty(const T& v);          // for kOmitEmpty
template <typename T, typename Enable = void>
struct Codec;

template <typename T>
class Fields;

namespace internal {

// Whether member names `a` (input) and `b` (declared, ASCII) match without regard to case. The
// two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN, LATIN SMALL LETTER LONG S)
// count as "k" and "s".
bool NameFoldEqual(std::string_view input, std::string_view declared);

template <typename T, typename = void>
struct HasJson : std::false_type {};
template <typename T>
struct HasJson<T, std::void_t<decltype(T::Json(std::declval<Fields<T>&>()))>> : std::true_type {};

template <typename T, typename = void>
struct HasCodec : std::false_type {};
template <typename T>
struct HasCodec<T, std::void_t<decltype(Codec<T>::Read(
                       std::declval<const Value&>(), static_cast<T*>(nullptr)))>> : std::true_type {
};

using utils::IsMap;
using utils::IsVector;
using utils::kDependentFalse;

template <typename T>
struct IsPointerLike : std::false_type {};
template <typename T>
struct IsPointerLike<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsPointerLike<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

// Where decoding is and its first error.
class ReadContext {
 public:
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  void Fail(const Status& reason);
  void Push(std::string_view name) { path_.emplace_back(name); }
  void Pop() { path_.pop_back(); }

 private:
  std::vector<std::string> path_;
  Status status_;
};

template <typename T>
void WriteValue(Writer& w, const T& v, unsigned opts);
template <typename T>
void ReadValue(ReadContext& ctx, const Value& v, T* out, unsigned opts);
template <typename T>
bool IsEmpty(const T& v);

template <typename K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else {
    static_assert(kDependentFalse<K>, "json: map keys must be text or integers");
  }
}

template <typename K>
Status MapKeyFromText(const std::string& text, K* out) {
  if constexpr (std::is_same_v<K, std::string>) {
    *out = text;
    return Status::OK();
  } else if constexpr (std::is_integral_v<K>) {
    Value n = Value::Number(text);
    if (!IsNumberText(text)) return Status::Error(kErrType, "map key \"" + text + "\"");
    if constexpr (std::is_signed_v<K>) {
      QC_ASSIGN_OR_RETURN(int64_t v, n.AsInt64());
      if (v < std::numeric_limits<K>::min() || v > std::numeric_limits<K>::max()) {
        return Status::Error(kErrRange, text);
      }
      *out = static_cast<K>(v);
    } else {
      QC_ASSIGN_OR_RETURN(uint64_t v, n.AsUint64());
      if (v > std::numeric_limits<K>::max()) return Status::Error(kErrRange, text);
      *out = static_cast<K>(v);
    }
    return Status::OK();
  } else {
    static_assert(kDependentFalse<K>, "json: map keys must be text or integers");
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsPointerLike<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.empty();
  } else if constexpr (HasCodec<T>::value) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;  // records are never empty
  }
}

}  // namespace internal

// Hands a record's members to the writer or the reader; used inside T::Json.
template <typename T>
class Fields {
 public:
  template <typename F>
  Fields& Field(std::string_view name, F T::*member, unsigned opts = 0) {
    switch (mode_) {
      case Mode::kNames:
        names_->emplace_back(name);
        break;
      case Mode::kWrite: {
        const F& v = wrec_->*member;
        if ((opts & kOmitEmpty) && internal::IsEmpty(v)) break;
        w_->Key(name);
        internal::WriteValue(*w_, v, opts);
        break;
      }
      case Mode::kRead: {
        const Value* v = (*assigned_)[index_];
        if (v != nullptr && ctx_->ok()) {
          ctx_->Push(name);
          internal::ReadValue(*ctx_, *v, &(rrec_->*member), opts);
          ctx_->Pop();
        }
        break;
      }
    }
    ++index_;
    return *this;
  }

 private:
  enum class Mode { kNames, kWrite, kRead };
  template <typename U>
  friend void internal::WriteValue(Writer&, const U&, unsigned);
  template <typename U>
  friend void internal::ReadValue(internal::ReadContext&, const Value&, U*, unsigned);

  Fields() = default;

  Mode mode_ = Mode::kNames;
  size_t index_ = 0;
  std::vector<std::string>* names_ = nullptr;
  Writer* w_ = nullptr;
  const T* wrec_ = nullptr;
  internal::ReadContext* ctx_ = nullptr;
  const std::vector<const Value*>* assigned_ = nullptr;
  T* rrec_ = nullptr;
};

namespace internal {

template <typename T>
void WriteValue(Writer& w, const T& v, unsigned opts) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (opts & kBytes) {
      w.Bytes(v);
    } else if (opts & kNumber) {
      if (v.empty()) {
        w.Null();  // no number, as an unset big integer
      } else {
        w.Number(v);
      }
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.empty() && !(opts & kEmptyArray)) {
      w.Null();  // as an unset byte slice
    } else {
      w.Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(opts & kEmptyArray)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e, opts & (kBytes | kNumber));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && !(opts & kEmptyArray)) {
      w.Null();
      return;
    }
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& kv : v) entries.emplace_back(MapKeyText(kv.first), &kv.second);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& e : entries) {
      w.Key(e.first);
      WriteValue(w, *e.second, opts & (kBytes | kNumber));
    }
    w.EndObject();
  } else if constexpr (IsPointerLike<T>::value) {
    if (!v) {
      w.Null();
    } else {
      WriteValue(w, *v, opts);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Write(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (HasCodec<T>::value) {
    Codec<T>::Write(w, v);
  } else if constexpr (HasJson<T>::value) {
    Fields<T> f;
    f.mode_ = Fields<T>::Mode::kWrite;
    f.w_ = &w;
    f.wrec_ = &v;
    w.BeginObject();
    T::Json(f);
    w.EndObject();
  } else {
    static_assert(kDependentFalse<T>, "json: no encoding for this type");
  }
}

Status WrongKind(const Value& v, std::string_view want);

template <typename I>
Status ReadInteger(const Value& v, I* out) {
  if (!v.is_number()) return WrongKind(v, "number");
  if constexpr (std::is_signed_v<I>) {
    QC_ASSIGN_OR_RETURN(int64_t n, v.AsInt64());
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
      return Status::Error(kErrRange, v.text());
    }
    *out = static_cast<I>(n);
  } else {
    QC_ASSIGN_OR_RETURN(uint64_t n, v.AsUint64());
    if (n > std::numeric_limits<I>::max()) return Status::Error(kErrRange, v.text());
    *out = static_cast<I>(n);
  }
  return Status::OK();
}

template <typename T>
void ReadValue(ReadContext& ctx, const Value& v, T* out, unsigned opts) {
  if (!ctx.ok()) return;
  if constexpr (IsPointerLike<T>::value) {
    if (v.is_null()) {
      out->reset();
      return;
    }
    using Elem = typename IsPointerLike<T>::Elem;
    if (!*out) {
      if constexpr (std::is_same_v<T, std::optional<Elem>>) {
        out->emplace();
      } else if constexpr (std::is_same_v<T, std::unique_ptr<Elem>>) {
        *out = std::make_unique<Elem>();
      } else {
        *out = std::make_shared<Elem>();
      }
    }
    ReadValue(ctx, v, &**out, opts);
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out->text = v.is_null() ? std::string() : Encode(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    Result<std::string> b = v.AsBytes();
    if (!b.ok()) return ctx.Fail(b.status());
    out->assign(b->begin(), b->end());
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_array()) return ctx.Fail(WrongKind(v, "array"));
    T list;
    list.reserve(v.elements().size());
    size_t i = 0;
    for (const Value& e : v.elements()) {
      ctx.Push(std::to_string(i++));
      typename T::value_type item{};
      ReadValue(ctx, e, &item, opts & (kBytes | kNumber));
      ctx.Pop();
      if (!ctx.ok()) return;
      list.push_back(std::move(item));
    }
    *out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_object()) return ctx.Fail(WrongKind(v, "object"));
    for (const auto& m : v.members()) {
      ctx.Push(m.first);
      typename T::key_type k{};
      Status st = MapKeyFromText(m.first, &k);
      if (!st.ok()) {
        ctx.Fail(st);
      } else {
        typename T::mapped_type item{};
        ReadValue(ctx, m.second, &item, opts & (kBytes | kNumber));
        if (ctx.ok()) (*out)[std::move(k)] = std::move(item);
      }
      ctx.Pop();
      if (!ctx.ok()) return;
    }
  } else if constexpr (HasCodec<T>::value) {
    Status st = Codec<T>::Read(v, out);
    if (!st.ok()) ctx.Fail(st);
  } else if constexpr (HasJson<T>::value) {
    if (v.is_null()) return;
    if (!v.is_object()) return ctx.Fail(WrongKind(v, "object"));
    std::vector<std::string> names;
    {
      Fields<T> f;
      f.mode_ = Fields<T>::Mode::kNames;
      f.names_ = &names;
      T::Json(f);
    }
    // Each member goes to the field of its exact name, else to the first case-folded match.
    std::vector<const Value*> assigned(names.size(), nullptr);
    for (const auto& m : v.members()) {
      size_t target = names.size();
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == m.first) {
          target = i;
          break;
        }
      }
      if (target == names.size()) {
        for (size_t i = 0; i < names.size(); ++i) {
          if (NameFoldEqual(m.first, names[i])) {
            target = i;
            break;
          }
        }
      }
      if (target < names.size()) assigned[target] = &m.second;  // the last one wins
    }
    Fields<T> f;
    f.mode_ = Fields<T>::Mode::kRead;
    f.ctx_ = &ctx;
    f.assigned_ = &assigned;
    f.rrec_ = out;
    T::Json(f);
  } else {
    // Scalars: null leaves the value unchanged.
    if (v.is_null()) return;
    Status st;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return ctx.Fail(WrongKind(v, "boolean"));
      *out = v.bool_value();
    } else if constexpr (std::is_integral_v<T>) {
      st = ReadInteger(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      Result<double> d = v.AsDouble();
      if (!d.ok()) return ctx.Fail(d.status());
      *out = static_cast<T>(*d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (opts & kNumber) {
        if (!v.is_number() && !v.is_string()) return ctx.Fail(WrongKind(v, "number"));
        *out = v.text();
      } else if (opts & kBytes) {
        Result<std::string> b = v.AsBytes();
        if (!b.ok()) return ctx.Fail(b.status());
        *out = std::move(*b);
      } else {
        if (!v.is_string()) return ctx.Fail(WrongKind(v, "string"));
        *out = v.text();
      }
    } else {
      static_assert(kDependentFalse<T>, "json: no decoding for this type");
    }
    if (!st.ok()) ctx.Fail(st);
  }
}

}  // namespace internal

// Writes `v` into `w` (as one value).
template <typename T>
void WriteTo(Writer& w, const T& v, unsigned opts = 0) {
  internal::WriteValue(w, v, opts);
}

// The compact JSON text of `v`.
template <typename T>
Result<std::string> Marshal(const T& v, WriteOptions wopts = {}) {
  Writer w(wopts);
  internal::WriteValue(w, v, 0);
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// Fills `out` from a parsed value.
template <typename T>
Status FromValue(const Value& v, T* out) {
  internal::ReadContext ctx;
  internal::ReadValue(ctx, v, out, 0);
  return ctx.status();
}

// Parses `text` and fills `out`.
template <typename T>
Status Unmarshal(std::string_view text, T* out) {
  QC_ASSIGN_OR_RETURN(Value v, Parse(text));
  return FromValue(v, out);
}

}  // namespace qchain::json
