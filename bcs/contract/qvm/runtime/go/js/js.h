// The JavaScript values a Go-built contract sees: 64-bit NaN-boxed references to host objects
// (texts, byte buffers, host functions, property maps and a few host records), property
// lookup with capitalised names, calls of host functions, and the exceptions they raise. Not a
// JavaScript engine: everything reachable is set up here and by the Go runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qchain::qvm::gojs {

// A reference, read as the bits of a 64-bit float: a number when not a NaN; all zero bits for
// undefined; a NaN 0x7FF80000|tag : id for a stored value.
using Ref = int64_t;

inline constexpr uint64_t kNanHead = 0x7FF8000000000000ull;
inline constexpr uint32_t kTagText = 1;
inline constexpr uint32_t kTagFunction = 3;
inline constexpr uint32_t kTagObject = 4;

inline constexpr Ref kRefUndefined = 0;
inline constexpr Ref kRefNaN = static_cast<Ref>(kNanHead | 0);
inline constexpr Ref kRefZero = static_cast<Ref>(kNanHead | 1);
inline constexpr Ref kRefNull = static_cast<Ref>(kNanHead | 2);
inline constexpr Ref kRefTrue = static_cast<Ref>(kNanHead | 3);
inline constexpr Ref kRefFalse = static_cast<Ref>(kNanHead | 4);
inline constexpr Ref kRefGlobal = static_cast<Ref>(kNanHead | 5);
inline constexpr Ref kRefMemory = static_cast<Ref>(kNanHead | 6);
inline constexpr Ref kRefGo = static_cast<Ref>(kNanHead | 7);
// The same two values as Go 1.13 and later name them, with the object tag 1.
inline constexpr Ref kRefGlobalObject = static_cast<Ref>(kNanHead | 1ull << 32 | 5);
inline constexpr Ref kRefMemoryObject = static_cast<Ref>(kNanHead | 1ull << 32 | 6);

// The most values one machine stores; one more traps the call with kTrapTooManyValues.
inline constexpr size_t kMaxValues = 1 << 16;
inline constexpr char kTrapTooManyValues[] = "too many js values";

bool IsNaN(Ref r);
// The lower 32 bits: a stored value's id.
uint32_t ID(Ref r);
// (the float truncated toward zero, saturated at the 64-bit range, true) for a number; (0,
// false) for a NaN.
std::pair<int64_t, bool> Number(Ref r);
// "0x%x" of the bits for a NaN, "%d" of the truncated value for a number.
std::string RefString(Ref r);
// Upper-cases the first letter of each word; a word starts at the beginning and after every
// character that is not a letter, a digit or an underscore.
std::string Capitalize(std::string_view name);

class HostObject;
class ExceptionObject;
struct HostValue;

// No value.
struct Null {};

// A byte buffer: owned storage, or a handle (offset, length) into the contract's linear memory
// resolved against the current memory at every use, so that no view outlives a memory growth.
struct Bytes {
  std::shared_ptr<std::vector<uint8_t>> owned;  // null: contract memory
  uint64_t offset = 0;
  uint64_t length = 0;
  bool whole = false;  // contract memory from `offset` to its current end
};

using HostFunction = std::function<HostValue(std::vector<HostValue>& args)>;
using FunctionPtr = std::shared_ptr<const HostFunction>;
using List = std::shared_ptr<std::vector<HostValue>>;
using ObjectPtr = std::shared_ptr<HostObject>;

// A host value that is itself a stored value: property lookups hand its reference back.
struct StoredRef {
  Ref ref = 0;
};

// What a reference stands for. `int` is the platform's natural integer (the Zero entry's 0);
// numbers passed in as arguments are 64-bit.
struct HostValue {
  std::variant<Null, bool, int, int64_t, double, std::string, Bytes, FunctionPtr, List, ObjectPtr,
               StoredRef>
      v;
  HostValue() = default;
  template <typename T>
  HostValue(std::in_place_type_t<T> t, T x) : v(t, std::move(x)) {}
  static HostValue Of(Null) { return {}; }
  static HostValue Bool(bool b) { return HostValue(std::in_place_type<bool>, b); }
  static HostValue Int(int i) { return HostValue(std::in_place_type<int>, i); }
  static HostValue Int64(int64_t i) { return HostValue(std::in_place_type<int64_t>, i); }
  static HostValue Float(double d) { return HostValue(std::in_place_type<double>, d); }
  static HostValue Text(std::string s) {
    return HostValue(std::in_place_type<std::string>, std::move(s));
  }
  static HostValue Buffer(Bytes b) { return HostValue(std::in_place_type<Bytes>, std::move(b)); }
  static HostValue Function(HostFunction f) {
    return HostValue(std::in_place_type<FunctionPtr>,
                     std::make_shared<const HostFunction>(std::move(f)));
  }
  static HostValue Object(ObjectPtr o) {
    return HostValue(std::in_place_type<ObjectPtr>, std::move(o));
  }
  static HostValue Stored(Ref r) { return HostValue(std::in_place_type<StoredRef>, StoredRef{r}); }

  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }
};

// A host record. Lookup is written out per record: a method of that name bound to the record,
// then a field, then the record's own property getter.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual const char* TypeName() const = 0;
  // `name` is capitalised.
  virtual std::optional<HostValue> Lookup(std::string_view name) = 0;
};

// What a failing lookup or host function raises; the Go runtime hands it to the contract.
class ExceptionObject : public HostObject {
 public:
  ExceptionObject(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  const char* TypeName() const override { return "*js.Exception"; }
  std::optional<HostValue> Lookup(std::string_view name) override;
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  std::string code_, message_;
};
using ExceptionPtr = std::shared_ptr<ExceptionObject>;

// The in-flight form of a raised exception.
struct JsError {
  ExceptionPtr exception;
};
[[noreturn]] void Raise(ExceptionPtr e);
[[noreturn]] void Raise(std::string code, std::string message);

// The predefined exceptions, shared and never changed.
const ExceptionPtr& ExceptionNotfound();         // "EEXIS" "not found"
const ExceptionPtr& ExceptionNoSys();            // "ENOSYS" "not implemention"
const ExceptionPtr& ExceptionInvalidArgument();  // "EINVAL" "invalid argument"
const ExceptionPtr& ExceptionUndefined();        // "EINVAL" "undefined"

// A map from name to value (the "Go" object).
class PropertyMap : public HostObject {
 public:
  explicit PropertyMap(std::map<std::string, HostValue, std::less<>> entries)
      : entries_(std::move(entries)) {}
  const char* TypeName() const override { return "map[string]interface {}"; }
  std::optional<HostValue> Lookup(std::string_view name) override;

 private:
  std::map<std::string, HostValue, std::less<>> entries_;
};

// The global object: named host values.
class GlobalObject : public HostObject {
 public:
  const char* TypeName() const override { return "*js.Global"; }
  std::optional<HostValue> Lookup(std::string_view name) override { return GetProperty(name); }
  void Register(std::string name, HostValue x) { entries_[std::move(name)] = std::move(x); }
  std::optional<HostValue> GetProperty(std::string_view name) const;

 private:
  std::map<std::string, HostValue, std::less<>> entries_;
};

// The contract's linear memory; "Buffer" is all of it, resolved at each use.
class MemoryObject : public HostObject {
 public:
  // Gives the current memory; none when the contract has none.
  using Source = std::function<std::optional<std::span<uint8_t>>()>;
  explicit MemoryObject(Source src) : src_(std::move(src)) {}
  const char* TypeName() const override { return "*js.Memory"; }
  std::optional<HostValue> Lookup(std::string_view name) override;
  std::optional<std::span<uint8_t>> Current() const { return src_(); }

 private:
  Source src_;
};

// One entry of a machine's table.
struct Value {
  std::string name;
  HostValue value;
  Ref ref = 0;
};

struct VMConfig {
  std::shared_ptr<MemoryObject> memory;
  std::shared_ptr<GlobalObject> global;
  // Charges host work of so many bytes (new buffers); may raise the call's out-of-gas trap.
  std::function<void(uint64_t)> charge;
};

// The value machine of one execution context. Failures of lookups and calls raise JsError;
// bad memory ranges and a full table raise the execution layer's traps.
class VM {
 public:
  explicit VM(VMConfig cfg);

  Ref Property(Ref ref, std::string_view name);
  Ref Call(Ref ref, std::string_view method, std::span<const Ref> args);
  Ref Invoke(Ref ref, std::span<const Ref> args);
  Ref New(Ref ref, std::span<const Ref> args);

  // Reference 0: the undefined value; a number: a fresh "number" value; a NaN: the table entry,
  // or none.
  std::optional<Value> Get(Ref ref) const;
  Ref Store(HostValue x) { return StoreValue("store", std::move(x)); }
  Ref StoreException(ExceptionPtr e) {
    return StoreValue("Exception", HostValue::Object(std::move(e)));
  }
  Ref StoreValue(std::string name, HostValue x);

  // "<name,ref,type>", or "<undefined>" for a NaN reference without entry.
  std::string DebugStr(Ref ref) const;
  // The text form of a host value: texts as themselves, buffers as their bytes, exceptions as
  // their message, stored values as theirs; null, booleans and numbers as JavaScript prints
  // them, lists as their elements joined by commas, functions as "function", other records as
  // "[object <type>]".
  std::string Render(const HostValue& x) const;
  // The bytes of a buffer in the current memory; raises the invalid-address trap when a
  // memory handle no longer lies inside it (or there is no memory).
  std::span<uint8_t> Resolve(const Bytes& b) const;
  uint64_t Length(const Bytes& b) const;

  size_t size() const { return table_.size(); }
  const VMConfig& config() const { return cfg_; }

 private:
  std::optional<HostValue> LookupIn(const HostValue& obj, std::string_view name) const;
  Ref CallAs(const std::string& name, const HostValue& fn, std::span<const Ref> args);
  const Value& Entry(Ref ref) const;  // the entry, or raise the "EEXIS" not-found exception
  void InitDefaultValues();
  HostValue Uint8Array(std::vector<HostValue>& args);

  VMConfig cfg_;
  uint64_t counter_ = kNanHead | 8;
  std::unordered_map<uint64_t, Value> table_;
};

// The host type name DebugStr shows.
const char* TypeName(const HostValue& x);

}  // namespace qchain::qvm::gojs
