/*
 * Keeps the values a Go program holds by reference: most numbers travel inside the 64-bit
 * reference, the rest sits in a table under references that read as NaN. The constructor registers
 * the built-in constructors and fills in the fixed entries. After that, Property, Call, Invoke and
 * New turn references into host values, and what they find or compute goes back through StoreValue
 * as a reference. Errors of the program are raised as JsError, while a full table or a bad memory
 * range ends through exec. Buffers over contract memory hold offsets that are resolved at each
 * use.
 */
#include "bcs/contract/qvm/runtime/go/js/js.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bcs/contract/qvm/exec/exec.h"

namespace qchain::qvm::gojs {
namespace {

// Reads the reference's 64 bits as a double. If that is NaN, the reference names a table entry;
// otherwise, kRefUndefined aside, it is the number itself.
double Bits(Ref r) {
  double d;
  std::memcpy(&d, &r, 8);
  return d;
}

// All NaNs become kRefNaN because other NaN patterns may name table entries, and 0 and -0 both
// become kRefZero. Other numbers keep their bits: 1.0 gives 0x3FF0000000000000.
Ref FromFloat(double d) {
  if (std::isnan(d)) return kRefNaN;
  if (d == 0) return kRefZero;
  Ref r;
  std::memcpy(&r, &d, 8);
  return r;
}

// Converting a double outside the int64 range is undefined in C++, so the ends are clamped first.
// The upper literal rounds to 2^63, the first value that does not fit. Fractions are cut toward
// zero: -2.9 gives -2.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Two digits for each character, so "0x7" gives "307837". Reading as unsigned char keeps bytes
// above 127 from becoming negative indexes.
std::string HexOfText(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  // Takes the first precision whose text reads back as the same double, so 0.1 prints as "0.1". 17
  // digits are enough for any double, so the last try is exact.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// A date: its only property is the time-zone offset, always 0.
class DateObject : public HostObject {
 public:
  const char* TypeName() const override { return "*js.Date"; }
  std::optional<HostValue> Lookup(std::string_view name) override {
    // Lookups come with the name capitalised; the contract asks for "getTimezoneOffset".
    if (name == "GetTimezoneOffset") {
      return HostValue::Function([](std::vector<HostValue>&) { return HostValue::Int(0); });
    }
    return std::nullopt;
  }
};

[[noreturn]] __attribute__((noinline)) void TrapInvalidAddress(uint64_t end) {
  // Only the low 32 bits are reported: an end of 0x100000100 shows as 0x100.
  exec::Throw(exec::Trap::InvalidAddress(static_cast<uint32_t>(end)));
}

// The reference of a value that needs no table entry.
struct InlineRef {
  std::optional<Ref> operator()(const Null&) const { return kRefNull; }
  std::optional<Ref> operator()(bool b) const { return b ? kRefTrue : kRefFalse; }
  std::optional<Ref> operator()(int i) const { return FromFloat(static_cast<double>(i)); }
  // A double holds integers exactly up to 2^53; beyond that the reference carries a rounded
  // number, 2^53 + 1 coming back as 2^53.
  std::optional<Ref> operator()(int64_t i) const { return FromFloat(static_cast<double>(i)); }
  std::optional<Ref> operator()(double d) const { return FromFloat(d); }
  // Texts, buffers, functions, lists, objects and stored references end up here, and the empty
  // answer tells StoreValue to make a table entry.
  template <typename T>
  std::optional<Ref> operator()(const T&) const {
    return std::nullopt;
  }
};

ExceptionPtr MakeException(const char* code, const char* message) {
  return std::make_shared<ExceptionObject>(code, message);
}

}  // namespace

bool IsNaN(Ref r) { return std::isnan(Bits(r)); }

// The low half is where StoreValue puts its counter; the tag in the upper half is dropped.
uint32_t ID(Ref r) { return static_cast<uint32_t>(static_cast<uint64_t>(r)); }

// The flag is false for a reference that reads as NaN, so the 0 beside it is no value. A fraction
// is lost: 7000.5 gives 7000.
std::pair<int64_t, bool> Number(Ref r) {
  if (IsNaN(r)) return {0, false};
  return {Truncate(Bits(r)), true};
}

std::string RefString(Ref r) {
  char buf[32];
  if (IsNaN(r)) {
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(static_cast<uint64_t>(r)));
  } else {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(Number(r).first));
  }
  return buf;
}

// Raises the first letter of each run of ASCII letters, digits and underscores: "a-b" gives "A-B",
// but "_x" stays because the underscore already starts the word. Host objects must list their
// properties in this form, or VM lookups miss them.
std::string Capitalize(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !IsWordChar(c);
  }
  return out;
}

std::optional<HostValue> ExceptionObject::Lookup(std::string_view name) {
  if (name == "Code") return HostValue::Text(code_);
  if (name == "Message") return HostValue::Text(message_);
  return std::nullopt;
}

void Raise(ExceptionPtr e) { throw JsError{std::move(e)}; }
void Raise(std::string code, std::string message) {
  Raise(std::make_shared<ExceptionObject>(std::move(code), std::move(message)));
}

const ExceptionPtr& ExceptionNotfound() {
  // Made on first use and never deleted, so the reference returned stays valid until the process
  // ends. Callers share the one object.
  static const auto* e = new ExceptionPtr(MakeException("EEXIS", "not found"));
  return *e;
}
const ExceptionPtr& ExceptionNoSys() {
  static const auto* e = new ExceptionPtr(MakeException("ENOSYS", "not implemention"));
  return *e;
}
const ExceptionPtr& ExceptionInvalidArgument() {
  static const auto* e = new ExceptionPtr(MakeException("EINVAL", "invalid argument"));
  return *e;
}
const ExceptionPtr& ExceptionUndefined() {
  static const auto* e = new ExceptionPtr(MakeException("EINVAL", "undefined"));
  return *e;
}

std::optional<HostValue> PropertyMap::Lookup(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<HostValue> GlobalObject::GetProperty(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<HostValue> MemoryObject::Lookup(std::string_view name) {
  // Holds no length of its own: `whole` makes Length work it out from the current memory, so the
  // buffer follows growth.
  if (name == "Buffer") return HostValue::Buffer(Bytes{nullptr, 0, 0, true});
  return std::nullopt;
}

const char* TypeName(const HostValue& x) {
  struct V {
    const char* operator()(const Null&) const { return "<nil>"; }
    const char* operator()(bool) const { return "bool"; }
    const char* operator()(int) const { return "int"; }
    const char* operator()(int64_t) const { return "int64"; }
    const char* operator()(double) const { return "float64"; }
    const char* operator()(const std::string&) const { return "string"; }
    const char* operator()(const Bytes&) const { return "[]uint8"; }
    const char* operator()(const FunctionPtr&) const { return "func([]interface {}) interface {}"; }
    const char* operator()(const List&) const { return "[]interface {}"; }
    const char* operator()(const ObjectPtr& o) const { return o ? o->TypeName() : "<nil>"; }
    const char* operator()(const StoredRef&) const { return "*js.Value"; }
  };
  return std::visit(V{}, x.v);
}

// cfg_.global is used without a check and must be set; a null cfg_.memory is tolerated and treated
// as no memory.
VM::VM(VMConfig cfg) : cfg_(std::move(cfg)) {
  cfg_.global->Register("Array", HostValue::Function([](std::vector<HostValue>& args) {
    return HostValue(std::in_place_type<List>, std::make_shared<std::vector<HostValue>>(args));
  }));
  // Holds a bare pointer to this VM inside a global object that others may share, so the function
  // must not be called once the VM is gone.
  cfg_.global->Register("Uint8Array", HostValue::Function([this](std::vector<HostValue>& args) {
    return Uint8Array(args);
  }));
  cfg_.global->Register("Date", HostValue::Function([](std::vector<HostValue>&) {
    return HostValue::Object(std::make_shared<DateObject>());
  }));
  InitDefaultValues();
}

void VM::InitDefaultValues() {
  auto put = [this](Ref r, const char* name, HostValue x) {
    // Written straight into the table, since these references are fixed; the counter does not
    // move.
    table_[static_cast<uint64_t>(r)] = Value{name, std::move(x), r};
  };
  put(kRefNaN, "NaN", HostValue::Float(Bits(static_cast<Ref>(kNanHead | 1))));
  put(kRefZero, "Zero", HostValue::Int(0));
  put(kRefNull, "Null", HostValue{});
  put(kRefTrue, "True", HostValue::Bool(true));
  put(kRefFalse, "False", HostValue::Bool(false));
  put(kRefGlobal, "Global", HostValue::Object(cfg_.global));
  put(kRefMemory, "Memory", HostValue::Object(cfg_.memory));
  // Newer Go toolchains tag their references to ids 5 and 6 as objects.
  put(kRefGlobalObject, "Global", HostValue::Object(cfg_.global));
  put(kRefMemoryObject, "Memory", HostValue::Object(cfg_.memory));
  std::map<std::string, HostValue, std::less<>> go;
  // The leading underscore keeps Capitalize from changing the name, so the key is spelled just as
  // it is looked up.
  go["_makeFuncWrapper"] =
      HostValue::Function([](std::vector<HostValue>&) { return HostValue{}; });
  put(kRefGo, "Go", HostValue::Object(std::make_shared<PropertyMap>(std::move(go))));
  // Registered as a stored reference, so reading the property gives kRefGo itself and not a new
  // entry each time.
  cfg_.global->Register("Go", HostValue::Stored(kRefGo));
}

Ref VM::StoreValue(std::string name, HostValue x) {
  // Null, booleans and numbers need no entry and do not count toward the limit.
  if (auto r = std::visit(InlineRef{}, x.v)) return *r;
  // The fixed entries count toward the limit too.
  if (table_.size() >= kMaxValues) exec::ThrowMessage(kTrapTooManyValues);
  uint64_t tag = x.Get<FunctionPtr>() ? kTagFunction : x.Get<std::string>() ? kTagText : kTagObject;
  ++counter_;
  // The counter has just grown, so the low half is new. The tag above it must make the whole read
  // as NaN, or Get would take the reference for a number.
  const Ref ref = static_cast<Ref>(counter_ | (tag << 32));
  table_[static_cast<uint64_t>(ref)] = Value{std::move(name), std::move(x), ref};
  return ref;
}

// Gives a copy, which the caller can keep while the table changes. An unknown reference gives
// nothing here, where Entry raises.
std::optional<Value> VM::Get(Ref ref) const {
  if (ref == kRefUndefined) return Value{"Undefined", HostValue::Text("undefined"), 0};
  // Numbers have no entry, so a value is made up on the spot, with any fraction cut off.
  if (!IsNaN(ref)) return Value{"number", HostValue::Int64(Number(ref).first), ref};
  auto it = table_.find(static_cast<uint64_t>(ref));
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// The result points into the table; Property has finished reading it by the time StoreValue adds
// an entry.
const Value& VM::Entry(Ref ref) const {
  auto it = table_.find(static_cast<uint64_t>(ref));
  if (it == table_.end()) Raise("EEXIS", "ref " + HexOfText(RefString(ref)) + " not found");
  return it->second;
}

std::optional<HostValue> VM::LookupIn(const HostValue& obj, std::string_view name) const {
  // A null object pointer is treated like a value without properties.
  if (const ObjectPtr* o = obj.Get<ObjectPtr>(); o && *o) return (*o)->Lookup(name);
  return std::nullopt;
}

Ref VM::Property(Ref ref, std::string_view name) {
  if (ref == kRefUndefined) Raise("", "get property " + std::string(name) + " on undefined");
  if (!IsNaN(ref)) {
    Raise("", "property " + std::string(name) + " not found on number");
  }
  const Value& parent = Entry(ref);
  // The lookup uses the capitalised name, while the message below keeps the caller's spelling; in
  // Call the message shows the capitalised one.
  std::optional<HostValue> found = LookupIn(parent.value, Capitalize(name));
  if (!found) {
    Raise("", "property " + std::string(name) + " not found on " + parent.name);
  }
  // A stored reference is passed on as it is, without a new entry.
  if (const StoredRef* s = found->Get<StoredRef>()) return s->ref;
  // Reading the same object twice makes two entries, both counted toward the limit. The path
  // builds up in the name, "Date" on "Global" becoming "Global.Date".
  return StoreValue(parent.name + "." + std::string(name), std::move(*found));
}

// Turns the argument references into host values, runs the function and stores its result under
// `name`, so a date made by "Global.Date" is itself called "Global.Date".
Ref VM::CallAs(const std::string& name, const HostValue& fn, std::span<const Ref> args) {
  const FunctionPtr* f = fn.Get<FunctionPtr>();
  if (f == nullptr || !*f) Raise("", name + " is not a js function");
  std::vector<HostValue> in;
  in.reserve(args.size());
  for (Ref a : args) {
    if (a == kRefUndefined) {
      in.push_back(HostValue::Text("undefined"));
    } else if (IsNaN(a)) {
      auto it = table_.find(static_cast<uint64_t>(a));
      if (it == table_.end()) Raise("", "bad ref:" + RefString(a));
      const HostValue& hv = it->second.value;
      // A stored value passes its own host value.
      if (const StoredRef* s = hv.Get<StoredRef>()) {
        auto inner = table_.find(static_cast<uint64_t>(s->ref));
        // Follows one step only; a stored reference whose target is gone arrives as null.
        in.push_back(inner == table_.end() ? HostValue{} : inner->second.value);
      } else {
        in.push_back(hv);
      }
    } else {
      // A number carried in its reference reaches the function as int64, 8.0 as 8 and 1.5 as 1.
      in.push_back(HostValue::Int64(Number(a).first));
    }
  }
  FunctionPtr keep = *f;  // the table may rehash while the function runs
  HostValue out = (*keep)(in);
  return StoreValue(name, std::move(out));
}

Ref VM::Call(Ref ref, std::string_view method, std::span<const Ref> args) {
  if (ref == kRefUndefined) Raise("", "call method " + std::string(method) + " on undefined");
  std::optional<Value> v = Get(ref);
  if (!v) v = Entry(ref);  // raises the not-found exception
  const std::string name = v->name + "." + std::string(method);
  const std::string cap = Capitalize(method);
  // A number or text has no properties, so a method call on one ends in the not-found message
  // below.
  std::optional<HostValue> fn = LookupIn(v->value, cap);
  if (!fn) Raise("", "property " + cap + " on " + v->name + " not found");
  return CallAs(name, *fn, args);
}

Ref VM::Invoke(Ref ref, std::span<const Ref> args) {
  if (ref == kRefUndefined) Raise("", "call invoke on undefined");
  std::optional<Value> v = Get(ref);
  if (!v) v = Entry(ref);
  return CallAs(v->name, v->value, args);
}

// Works as Invoke does apart from the message for undefined: a constructor here is a plain host
// function that returns the new object.
Ref VM::New(Ref ref, std::span<const Ref> args) {
  if (ref == kRefUndefined) Raise("", "call new on undefined");
  std::optional<Value> v = Get(ref);
  if (!v) v = Entry(ref);
  return CallAs(v->name, v->value, args);
}

// Describes a reference without raising; the number 5 gives "<number,5,int64>".
std::string VM::DebugStr(Ref ref) const {
  std::optional<Value> v = Get(ref);
  if (!v) return "<undefined>";
  return "<" + v->name + "," + RefString(ref) + "," + TypeName(v->value) + ">";
}

uint64_t VM::Length(const Bytes& b) const {
  if (!b.whole) return b.length;
  auto mem = cfg_.memory ? cfg_.memory->Current() : std::nullopt;
  uint64_t size = mem ? mem->size() : 0;
  // Runs from the offset to the memory's present end, and is 0 without memory or when the offset
  // lies past the end. After growth to 21 pages a whole buffer measures 1376256 bytes.
  return size > b.offset ? size - b.offset : 0;
}

// Gives the bytes as they lie now; the span must not be kept across memory growth, which may move
// them.
std::span<uint8_t> VM::Resolve(const Bytes& b) const {
  // An owned buffer lives outside contract memory, and Uint8Array checked the range when it made
  // the view.
  if (b.owned) return std::span<uint8_t>(*b.owned).subspan(b.offset, b.length);
  auto mem = cfg_.memory ? cfg_.memory->Current() : std::nullopt;
  if (!mem) exec::ThrowMessage(exec::kTrapNilMemory);
  const uint64_t len = Length(b);
  // A range may end exactly at the memory's end; one byte more traps.
  if (b.offset + len > mem->size()) TrapInvalidAddress(b.offset + len);
  return mem->subspan(b.offset, len);
}

std::string VM::Render(const HostValue& x) const {
  struct V {
    const VM* vm;
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int i) const { return std::to_string(i); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      auto s = vm->Resolve(b);
      return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    }
    std::string operator()(const FunctionPtr&) const { return "function"; }
    std::string operator()(const List& l) const {
      std::string out;
      if (!l) return out;
      for (size_t i = 0; i < l->size(); ++i) {
        if (i) out += ",";
        // Nested lists are rendered in place without brackets, so a list of 1 and the list 2, 3
        // gives "1,2,3".
        out += vm->Render((*l)[i]);
      }
      return out;
    }
    std::string operator()(const ObjectPtr& o) const {
      // For a null object the cast gives null as well, and the next line prints "[object <nil>]".
      if (auto* e = dynamic_cast<const ExceptionObject*>(o.get())) return e->Message();
      return std::string("[object ") + (o ? o->TypeName() : "<nil>") + "]";
    }
    std::string operator()(const StoredRef& s) const {
      std::optional<Value> v = vm->Get(s.ref);
      return v ? vm->Render(v->value) : "undefined";
    }
  };
  return std::visit(V{this}, x.v);
}

// One argument asks for a new zeroed buffer of that size; three ask for a view of a buffer with an
// offset and a length. No argument or two are refused, and those after the third are ignored.
HostValue VM::Uint8Array(std::vector<HostValue>& args) {
  if (args.size() == 1) {
    const int64_t* n = args[0].Get<int64_t>();
    if (n == nullptr || *n < 0) Raise(ExceptionInvalidArgument());
    // A buffer is never larger than the contract's own memory.
    auto mem = cfg_.memory ? cfg_.memory->Current() : std::nullopt;
    // Without memory the limit is 0, which leaves only an empty buffer.
    if (static_cast<uint64_t>(*n) > (mem ? mem->size() : 0)) Raise(ExceptionInvalidArgument());
    // Charged before allocating, so a charge that throws leaves nothing allocated.
    if (cfg_.charge) cfg_.charge(static_cast<uint64_t>(*n));
    auto owned = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(*n));
    return HostValue::Buffer(Bytes{std::move(owned), 0, static_cast<uint64_t>(*n), false});
  }
  if (args.size() < 3) Raise(ExceptionInvalidArgument());
  const Bytes* buf = args[0].Get<Bytes>();
  const int64_t* off = args[1].Get<int64_t>();
  const int64_t* len = args[2].Get<int64_t>();
  if (buf == nullptr || off == nullptr || len == nullptr || *off < 0 || *len < 0) {
    Raise(ExceptionInvalidArgument());
  }
  const uint64_t size = Length(*buf);
  const uint64_t o = static_cast<uint64_t>(*off), l = static_cast<uint64_t>(*len);
  // Testing the offset first keeps size - o from going below zero, and subtracting avoids the
  // overflow o + l could have. With 65536 bytes, offset 7000 and length 8 pass since 8 is at most
  // 58536. An offset equal to the size is refused even for length 0.
  if (o >= size || l > size - o) Raise(ExceptionInvalidArgument());
  // The offsets add up, so a view of a view at 100 starting at 20 begins at 120. Sharing `owned`
  // makes both see the same bytes, and the length is now fixed.
  return HostValue::Buffer(Bytes{buf->owned, buf->offset + o, l, false});
}

}  // namespace qchain::qvm::gojs
