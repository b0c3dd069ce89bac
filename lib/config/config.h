// The one reader of the system's YAML configuration files.
//
// A record declares its keys once, in a static Bind function:
//
//   struct LedgerConf {
//     std::string kv_engine = "leveldb";          // initial values are the defaults
//     int64_t cache_size = 64;
//     bool other_paths_enabled = false;
//     std::vector<std::string> other_paths;
//     std::chrono::nanoseconds sync_timeout = std::chrono::seconds(10);
//     std::map<std::string, PeerConf> peers;      // PeerConf has its own Bind
//     static void Bind(config::Binder<LedgerConf>& b) {
//       b.Field("kvEngineType", &LedgerConf::kv_engine);
//       b.Field("cacheSize", &LedgerConf::cache_size);
//       ...
//     }
//   };
//   LedgerConf conf;                               // defaults
//   QC_RETURN_IF_ERROR(config::LoadFile("conf/ledger.yaml", &conf));
//
// Rules:
// - Keys match without regard to ASCII case; an exact match is preferred, otherwise the last
//   key that matches wins. Unknown keys are ignored. A key that is absent or null ("~", empty)
//   leaves the field at its current value, so defaults survive.
// - Scalars convert leniently from their text, quoted or not:
//   bool: true/false, yes/no, on/off, t/f, 1/0 (any case), "" is false;
//   integers: decimal, 0x.., 0o.., 0b.., leading 0 octal, "_" separators, a float text with an
//     integral value ("1e3"), true/false as 1/0; out of range is an error;
//   floating point: any decimal or exponent form, true/false as 1/0;
//   std::string: the scalar's text as written;
//   std::chrono durations: "1h2m3.5s", "500ms", "10us"/"10µs", "3ns" (Go duration syntax), or a
//     plain integer meaning nanoseconds; truncated to the field's unit.
// - std::vector / std::list: a YAML sequence, or a scalar split at commas ("a,b"), "" giving an
//   empty list; the list replaces the default.
// - std::map / std::unordered_map: a YAML mapping; keys convert as scalars and keep their case.
//   The map is cleared, then filled.
// - std::optional<T>: engaged when the key is present.
// - Nested records: any type with a static Bind; YAML::Node: the node itself.
// - Other scalar types (enums, ...): specialise config::Converter<T> with
//     static Status FromText(std::string_view text, T* out);
//   or bind with b.Field(key, &T::field, fn) where fn has that same shape.
// Errors name the source and the key path: "config: cannot convert value: conf/x.yaml: key
// \"peers.a.port\": \"abc\" is not an integer". No exception leaves this library.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/utils/status.h"
#include "lib/utils/traits.h"

namespace qchain::config {

inline constexpr ErrorCode kErrRead{"config: cannot read file"};
inline constexpr ErrorCode kErrSyntax{"config: invalid YAML"};
inline constexpr ErrorCode kErrConvert{"config: cannot convert value"};
// The document's aliases expand past the size bound (or nest past the depth bound).
inline constexpr ErrorCode kErrTooLarge{"config: document expands beyond its size bound"};

// Specialise for scalar types the binder does not know.
template <typename T, typename Enable = void>
struct Converter;

template <typename T>
class Binder;

// Scalar parsers behind the lenient conversions; usable by converters. Errors are bare
// reasons (kErrConvert is added with the key by the binder).
Status ParseBool(std::string_view text, bool* out);
Status ParseInt(std::string_view text, int64_t min, int64_t max, int64_t* out);
Status ParseUint(std::string_view text, uint64_t max, uint64_t* out);
Status ParseDouble(std::string_view text, double* out);
// A Go-style duration text or an integer count of nanoseconds.
Status ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

namespace internal {

// State of one decoding: where we are and the first error.
class Context {
 public:
  explicit Context(std::string source) : source_(std::move(source)) {}
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  void Fail(std::string_view reason);
  void Push(std::string_view key);
  void Pop();

 private:
  std::string source_;
  std::vector<std::string> path_;
  Status status_;
};

// The child of a mapping for `key` (exact match preferred, else last case-insensitive match).
// Returns an invalid node when absent.
YAML::Node Lookup(const YAML::Node& map, std::string_view key);
std::string ScalarText(const YAML::Node& node);
bool IsAbsent(const YAML::Node& node);
std::string KeyText(const YAML::Node& key);

template <typename T, typename = void>
struct HasBind : std::false_type {};
template <typename T>
struct HasBind<T, std::void_t<decltype(T::Bind(std::declval<Binder<T>&>()))>> : std::true_type {};

template <typename T, typename = void>
struct HasConverter : std::false_type {};
template <typename T>
struct HasConverter<
    T, std::void_t<decltype(Converter<T>::FromText(std::string_view(), static_cast<T*>(nullptr)))>>
    : std::true_type {};

using utils::IsList;
using utils::IsMap;
using utils::IsOptional;
using utils::IsVector;
using utils::kDependentFalse;

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
void Decode(Context& ctx, const YAML::Node& node, T* out);

template <typename T>
void DecodeScalar(Context& ctx, const YAML::Node& node, T* out) {
  if (!node.IsScalar()) {
    ctx.Fail("expected a single value, have a " +
             std::string(node.IsSequence() ? "list" : "mapping"));
    return;
  }
  std::string text = ScalarText(node);
  Status st;
  if constexpr (std::is_same_v<T, bool>) {
    st = ParseBool(text, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    st = ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v);
    if (st.ok()) *out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    st = ParseUint(text, std::numeric_limits<T>::max(), &v);
    if (st.ok()) *out = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    st = ParseDouble(text, &v);
    if (st.ok()) *out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    *out = std::move(text);
  } else if constexpr (IsDuration<T>::value) {
    std::chrono::nanoseconds v{};
    st = ParseDuration(text, &v);
    if (st.ok()) *out = std::chrono::duration_cast<T>(v);
  } else if constexpr (HasConverter<T>::value) {
    st = Converter<T>::FromText(text, out);
  } else {
    static_assert(kDependentFalse<T>, "config: no conversion for this field type");
  }
  if (!st.ok()) ctx.Fail(st.message());
}

template <typename T>
void DecodeRecord(Context& ctx, const YAML::Node& node, T* out);

template <typename T>
void Decode(Context& ctx, const YAML::Node& node, T* out) {
  if (!ctx.ok() || IsAbsent(node)) return;
  if constexpr (std::is_same_v<T, YAML::Node>) {
    *out = node;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (out->has_value()) v = **out;
    Decode(ctx, node, &v);
    if (ctx.ok()) *out = std::move(v);
  } else if constexpr (IsVector<T>::value || IsList<T>::value) {
    T list;
    using Elem = typename T::value_type;
    if (node.IsSequence()) {
      size_t i = 0;
      for (const YAML::Node& e : node) {
        ctx.Push(std::to_string(i++));
        Elem v{};
        if (!IsAbsent(e)) Decode(ctx, e, &v);
        ctx.Pop();
        if (!ctx.ok()) return;
        list.push_back(std::move(v));
      }
    } else if (node.IsScalar()) {
      std::string text = ScalarText(node);
      size_t start = 0, i = 0;
      while (!text.empty()) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
        ctx.Push(std::to_string(i++));
        Elem v{};
        Decode(ctx, YAML::Node(part), &v);
        ctx.Pop();
        if (!ctx.ok()) return;
        list.push_back(std::move(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      ctx.Fail("expected a list, have a mapping");
      return;
    }
    *out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (!node.IsMap()) {
      ctx.Fail(std::string("expected a mapping, have a ") +
               (node.IsSequence() ? "list" : "single value"));
      return;
    }
    T map;
    for (const auto& kv : node) {
      std::string key = KeyText(kv.first);
      ctx.Push(key);
      typename T::key_type k{};
      Decode(ctx, kv.first, &k);
      typename T::mapped_type v{};
      Decode(ctx, kv.second, &v);
      ctx.Pop();
      if (!ctx.ok()) return;
      map[std::move(k)] = std::move(v);
    }
    *out = std::move(map);
  } else if constexpr (HasBind<T>::value) {
    DecodeRecord(ctx, node, out);
  } else {
    DecodeScalar(ctx, node, out);
  }
}

}  // namespace internal

// Hands a record's fields to the decoder; made by the loader, used inside T::Bind.
template <typename T>
class Binder {
 public:
  // Binds `key` to the member; the field keeps its value when the key is absent.
  template <typename F>
  Binder& Field(std::string_view key, F T::*member) {
    if (!ctx_->ok()) return *this;
    YAML::Node child = internal::Lookup(node_, key);
    if (!child.IsDefined()) return *this;
    ctx_->Push(key);
    internal::Decode(*ctx_, child, &(rec_->*member));
    ctx_->Pop();
    return *this;
  }

  // Binds `key` to the member through `parse`, given the scalar's text:
  //   Status parse(std::string_view text, F* out);
  template <typename F, typename Parse>
  Binder& Field(std::string_view key, F T::*member, Parse parse) {
    if (!ctx_->ok()) return *this;
    YAML::Node child = internal::Lookup(node_, key);
    if (!child.IsDefined() || internal::IsAbsent(child)) return *this;
    ctx_->Push(key);
    if (!child.IsScalar()) {
      ctx_->Fail("expected a single value");
    } else {
      Status st = parse(std::string_view(internal::ScalarText(child)), &(rec_->*member));
      if (!st.ok()) ctx_->Fail(st.message());
    }
    ctx_->Pop();
    return *this;
  }

  // The record's own mapping, for keys that need more than a field (e.g. one key that decides
  // how another reads).
  const YAML::Node& node() const { return node_; }

 private:
  template <typename U>
  friend void internal::DecodeRecord(internal::Context&, const YAML::Node&, U*);

  Binder(internal::Context* ctx, const YAML::Node& node, T* rec)
      : ctx_(ctx), node_(node), rec_(rec) {}

  internal::Context* ctx_;
  YAML::Node node_;
  T* rec_;
};

namespace internal {

template <typename T>
void DecodeRecord(Context& ctx, const YAML::Node& node, T* out) {
  if (!node.IsMap()) {
    ctx.Fail(std::string("expected a mapping, have a ") +
             (node.IsSequence() ? "list" : "single value"));
    return;
  }
  Binder<T> b(&ctx, node, out);
  T::Bind(b);
}

// Parses YAML text; a document that is empty or only comments gives a null node.
Result<YAML::Node> ParseYaml(std::string_view text, std::string_view source);
Result<std::string> ReadFile(const std::string& path);
Status Guard(const std::function<Status()>& fn, std::string_view source);

}  // namespace internal

// Decodes an already parsed node into `rec` (a record with Bind, or any supported type).
// `source` names the input in errors.
template <typename T>
Status Decode(const YAML::Node& node, T* rec, std::string_view source = "<yaml>") {
  return internal::Guard(
      [&]() -> Status {
        internal::Context ctx{std::string(source)};
        internal::Decode(ctx, node, rec);
        return ctx.status();
      },
      source);
}

// Overlays `rec` with the YAML text. On error `rec` may be partly filled; callers that must
// keep the old values decode into a copy.
template <typename T>
Status LoadString(std::string_view text, T* rec, std::string_view source = "<string>") {
  QC_ASSIGN_OR_RETURN(YAML::Node node, internal::ParseYaml(text, source));
  return Decode(node, rec, source);
}

// Overlays `rec` with the YAML file at `path` (at most 64 MiB).
template <typename T>
Status LoadFile(const std::string& path, T* rec) {
  QC_ASSIGN_OR_RETURN(std::string text, internal::ReadFile(path));
  return LoadString(text, rec, path);
}

// The node's readers' reasons for a file that does not load, without the reader's prefix.
// "config file set error.path:<p>" when `path` is empty or does not exist, else OK.
Status CheckFileSet(const std::string& path);
// A failed load of `path`: "unmatshal config failed.path:<p>,err:<e>" for a value that does not
// convert, else "read config failed.path:<p>,err:<e>".
Status LoadFailure(const std::string& path, const Status& st);

// Overlays `rec` with the file at `path`, leaving it unchanged on either failure above.
template <typename T>
Status OverlayFile(const std::string& path, T* rec) {
  QC_RETURN_IF_ERROR(CheckFileSet(path));
  T next = *rec;
  Status st = LoadFile(path, &next);
  if (!st.ok()) return LoadFailure(path, st);
  *rec = std::move(next);
  return Status::OK();
}

}  // namespace qchain::config
