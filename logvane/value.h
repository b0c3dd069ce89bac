// Values carried in a log record's key/value list.
//
// A Value holds one of the kinds the formats know how to print: nil, booleans, integers of any
// width, floating-point numbers, text, times, levels, errors (Status), anything with a string
// form (Stringer), lazily computed values (Lazy), lists and records with named fields (Object).
// A Ctx map given as the only argument of a log call is expanded into pairs.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/utils/status.h"
#include "logvane/clock.h"

namespace qchain::logvane {

// Severity; lower numbers are more severe. Trace sits between info and debug.
enum class Lvl : int {
  kCrit = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kTrace = 4,
  kDebug = 5,
};

// The four-letter name ("crit", "eror", "warn", "info", "trce", "dbug"). Any other value is a
// programming error: the process stops with "bad level".
std::string_view LvlString(Lvl lvl);

// Anything with a string form of its own.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// A duration as text: hours, minutes and seconds with a decimal fraction ("1h2m3.5s",
// "2m0s"), or below one second in ms, µs or ns ("1.5ms", "250µs", "42ns"); zero is "0s".
std::string DurationString(std::chrono::nanoseconds d);

class Value;
using ValueList = std::vector<Value>;

// Map of pairs accepted as the single argument of a log call.
using Ctx = std::map<std::string, Value, std::less<>>;

// A value computed only when a stream handler formats the record.
class Lazy {
 public:
  enum class Kind { kOk, kNotFunc, kTakesArgs, kNoReturn };

  // Accepts any callable. One taking no arguments and returning a value (or a ValueList for
  // several results) is valid; the other shapes are kept so that they print as an error.
  template <typename F>
  explicit Lazy(F f);

  Kind kind() const { return kind_; }
  // Calls the function; only valid for kOk.
  ValueList Call() const;
  // Rendered like a record: "{Fn:0x...}".
  std::string Verbose() const;

 private:
  Kind kind_ = Kind::kNotFunc;
  std::function<ValueList()> fn_;
  const void* addr_ = nullptr;
};

struct Object;

class Value {
 public:
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string,
                           TimePoint, Lvl, Status, std::shared_ptr<const Stringer>, Lazy,
                           std::shared_ptr<const ValueList>, std::shared_ptr<const Object>,
                           std::shared_ptr<const Ctx>>;

  Value() = default;                 // nil
  Value(std::nullptr_t) {}           // NOLINT: nil
  Value(bool b) : rep_(b) {}         // NOLINT
  template <std::signed_integral I>  // every signed width
  requires(!std::same_as<I, bool>) Value(I i) : rep_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U u) : rep_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double d) : rep_(d) {}                                                     // NOLINT
  Value(float f) : rep_(f) {}                                                      // NOLINT
  Value(const char* s) : rep_(s ? std::string(s) : std::string()) {}               // NOLINT
  Value(std::string s) : rep_(std::move(s)) {}                                     // NOLINT
  Value(std::string_view s) : rep_(std::string(s)) {}                              // NOLINT
  Value(TimePoint t) : rep_(t) {}                                                  // NOLINT
  // A duration is kept as its text: "1h2m3.5s", "1.5ms", "250µs", "0s".
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : rep_(DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  Value(Lvl l) : rep_(l) {}                       // NOLINT
  Value(Status s) : rep_(std::move(s)) {}         // NOLINT
  Value(const ErrorCode& c) : rep_(Status(c)) {}  // NOLINT
  template <typename S>
  requires std::derived_from<S, Stringer> Value(std::shared_ptr<S> s)
      : rep_(std::shared_ptr<const Stringer>(std::move(s))) {}                   // NOLINT
  Value(Lazy l) : rep_(std::move(l)) {}                                          // NOLINT
  Value(ValueList l) : rep_(std::make_shared<const ValueList>(std::move(l))) {}  // NOLINT
  Value(Object o);                                                               // NOLINT
  Value(Ctx c) : rep_(std::make_shared<const Ctx>(std::move(c))) {}              // NOLINT

  const Rep& rep() const { return rep_; }
  bool IsNil() const { return std::holds_alternative<std::monostate>(rep_); }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&rep_);
  }

  // The verbose default text form: text unchanged, nil as "<nil>", lists as "[a b]", records
  // as "{A:1 B:x}", errors by their text, stringers by their string form.
  std::string Verbose() const;

 private:
  Rep rep_;
};

// A record with named fields in declared order: "{A:1 B:x}" in logfmt, an object in JSON.
struct Object {
  std::vector<std::pair<std::string, Value>> fields;
};

inline ValueList Lazy::Call() const { return fn_(); }

inline Value::Value(Object o) : rep_(std::make_shared<const Object>(std::move(o))) {}

template <typename F>
Lazy::Lazy(F f) {
  addr_ = this;
  if constexpr (std::is_invocable_v<F&>) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      kind_ = Kind::kNoReturn;
    } else if constexpr (std::is_same_v<std::decay_t<R>, ValueList>) {
      kind_ = Kind::kOk;
      fn_ = [f = std::move(f)]() mutable { return ValueList(f()); };
    } else {
      kind_ = Kind::kOk;
      fn_ = [f = std::move(f)]() mutable { return ValueList{Value(f())}; };
    }
  } else if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
    kind_ = Kind::kTakesArgs;
  } else if constexpr (requires { &F::operator(); }) {
    kind_ = Kind::kTakesArgs;
  } else {
    kind_ = Kind::kNotFunc;
  }
}

}  // namespace qchain::logvane
