// The value machine: reference encodings, name capitalisation, lookups, calls, typed byte
// arrays over contract memory, exceptions and their texts.
#include "bcs/contract/qvm/runtime/go/js/js.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "bcs/contract/qvm/exec/exec.h"
#include "bcs/contract/qvm/runtime/go/js/fs/fs.h"

namespace qchain::qvm::gojs {
namespace {

// Checks the value machine through its public calls, from raw reference bits up to lookups, calls,
// typed arrays and the table limit. Each test builds its own Machine, whose host callbacks read
// the test's own byte vector and add charges to its own counter. References are then fed back into
// the machine, and the tests compare bits, entry names, rendered text or the exception raised. Ids
// are handed out in sequence, so expectations that spell out an id depend on the order of the
// stores before them.
constexpr Ref R(uint64_t bits) { return static_cast<Ref>(bits); }

// Copies the bits rather than converting the value: 1.5 becomes 0x3FF8000000000000. FloatRef(0)
// would be all zero bits, which means undefined, so tests that pass a zero use kRefZero.
Ref FloatRef(double d) {
  Ref r;
  std::memcpy(&r, &d, 8);
  return r;
}

// A machine over a memory the test owns, with the file-system stub registered as the Go
// runtime does.
struct Machine {
  // Both callbacks capture this, so a Machine must stay where it was built; a moved one would
  // leave them pointing at the old object. The members have their initial values before this body
  // runs, so global is ready for the VMConfig.
  explicit Machine(size_t mem_size = 1024) : mem(mem_size) {
    auto memory = std::make_shared<MemoryObject>(
        [this]() -> std::optional<std::span<uint8_t>> { return std::span<uint8_t>(mem); });
    vm = std::make_unique<VM>(VMConfig{memory, global, [this](uint64_t n) { charged += n; }});
    // Registered under the capitalised name because lookups capitalise what they are given: "fs"
    // finds "Fs". Adding it after the VM is built works because the config holds a shared pointer
    // to the same object.
    global->Register("Fs", HostValue::Object(std::make_shared<fs::FS>(fs::Constants{})));
  }
  // The exception `f` raises, as "code|message".
  template <typename F>
  std::string Raised(F f) {
    // Only JsError is caught, so a trap leaves this function and fails the test. An exception with
    // an empty code gives text that starts with the bar, as in "|call invoke on undefined".
    try {
      f();
    } catch (const JsError& e) {
      return e.exception->Code() + "|" + e.exception->Message();
    }
    return "nothing raised";
  }
  // Resizing this vector stands for memory growth or shrinkage: the source callback builds a new
  // span from it on each call.
  std::vector<uint8_t> mem;
  std::shared_ptr<GlobalObject> global = std::make_shared<GlobalObject>();
  std::unique_ptr<VM> vm;
  uint64_t charged = 0;
};

TEST(JsValueTest, ReferenceEncodings) {
  // The rows below must stay in this order. Only the four stored values take ids, 9, 0xA, 0xB and
  // 0xC, so moving or adding such a row shifts the ids after it.
  Machine m;
  struct Case {
    const char* what;
    HostValue x;
    Ref want;
  } stores[] = {
      {"integer 0 is the Zero reference, never all-zero bits", HostValue::Int(0), R(0x7FF8000000000001)},
      {"64-bit 0 too", HostValue::Int64(0), R(0x7FF8000000000001)},
      {"1.5 is its float bits", HostValue::Float(1.5), R(0x3FF8000000000000)},
      {"a NaN is the NaN reference", HostValue::Float(std::nan("")), R(0x7FF8000000000000)},
      {"an integer is a float", HostValue::Int64(64), FloatRef(64)},
      {"true", HostValue::Bool(true), R(0x7FF8000000000003)},
      {"false", HostValue::Bool(false), R(0x7FF8000000000004)},
      {"no value is Null", HostValue{}, R(0x7FF8000000000002)},
      {"the first text gets id 9, tag 1", HostValue::Text("a"), R(0x7FF8000100000009)},
      {"then a host function, tag 3",
       HostValue::Function([](std::vector<HostValue>&) { return HostValue{}; }),
       R(0x7FF800030000000A)},
      {"then a byte buffer, tag 4", HostValue::Buffer(Bytes{nullptr, 0, 4, false}),
       R(0x7FF800040000000B)},
      {"the same text again is a new entry", HostValue::Text("a"), R(0x7FF800010000000C)},
  };
  // The machine starts with predefined entries, so the check is on growth: two texts, one function
  // and one buffer make four.
  const size_t before = m.vm->size();
  for (auto& c : stores) EXPECT_EQ(m.vm->Store(c.x), c.want) << c.what;
  EXPECT_EQ(m.vm->size(), before + 4) << "numbers, booleans and null never enter the table";

  struct Text {
    Ref ref;
    const char* text;
    std::pair<int64_t, bool> number;
  } texts[] = {
      {R(0x7FF8000000000009), "0x7ff8000000000009", {0, false}},
      {R(0x7FF8000100000009), "0x7ff8000100000009", {0, false}},
      {FloatRef(1.5), "1", {1, true}},
      {FloatRef(-2.9), "-2", {-2, true}},
      {FloatRef(1e300), "9223372036854775807", {INT64_MAX, true}},
      {0, "0", {0, true}},
  };
  // Truncation goes toward zero, so -2.9 gives -2 and not -3, and 1e300 saturates at INT64_MAX. A
  // NaN reference reports (0, false), which the flag keeps apart from the real number 0.
  for (const auto& t : texts) {
    EXPECT_EQ(RefString(t.ref), t.text);
    EXPECT_EQ(Number(t.ref), t.number) << t.text;
  }
  // The tag sits above bit 31 and is dropped, leaving 0xC, which is 12.
  EXPECT_EQ(ID(R(0x7FF800010000000C)), 12u);
}

TEST(JsValueTest, Capitalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fs", "Fs"},
      {"buffer", "Buffer"},
      {"getTimezoneOffset", "GetTimezoneOffset"},
      {"O_WRONLY", "O_WRONLY"},
      {"_makeFuncWrapper", "_makeFuncWrapper"},
      {"a.b-c d", "A.B-C D"},
      {"x1y", "X1y"},
      {"", ""},
  };
  // An underscore or digit continues a word, so "_makeFuncWrapper" and the y of "x1y" stay as they
  // are, while the dot, hyphen and space in "a.b-c d" each start a new one.
  for (const auto& c : cases) EXPECT_EQ(Capitalize(c.in), c.out) << c.in;
}

TEST(JsValueTest, PropertiesOfTheHostObjects) {
  Machine m;
  VM& vm = *m.vm;
  const Ref fs = vm.Property(kRefGlobal, "fs");
  // An entry's name is its parent's name, a dot and the name as the caller wrote it, so this is
  // "Global.fs" although the lookup used "Fs".
  EXPECT_EQ(vm.Get(fs)->name, "Global.fs");
  const Ref constants = vm.Property(fs, "constants");
  EXPECT_NE(vm.Property(fs, "constants"), constants) << "each lookup stores a new reference";
  EXPECT_EQ(vm.Property(constants, "O_CREAT"), FloatRef(64));
  EXPECT_EQ(vm.Property(constants, "O_EXCL"), FloatRef(128));
  const size_t n = vm.size();
  EXPECT_EQ(vm.Property(kRefGlobal, "Go"), kRefGo);
  EXPECT_EQ(vm.Property(kRefGlobal, "go"), kRefGo);
  EXPECT_EQ(vm.size(), n) << "a stored value hands back its own reference";
  // Go 1.19 names the global object and the memory with the object tag.
  EXPECT_EQ(vm.Property(kRefGlobalObject, "Go"), kRefGo);
  EXPECT_EQ(vm.Get(vm.Property(kRefMemoryObject, "buffer"))->name, "Memory.buffer");

  EXPECT_EQ(m.Raised([&] { vm.Property(kRefUndefined, "x"); }), "|get property x on undefined");
  EXPECT_EQ(m.Raised([&] { vm.Property(kRefGlobal, "process"); }),
            "|property process not found on Global");
  // "ref %x not found" writes the reference's text form as hex digits of its characters.
  EXPECT_EQ(m.Raised([&] { vm.Property(R(0x7FF8000000000009), "x"); }),
            "EEXIS|ref 307837666638303030303030303030303039 not found");
  // The memory reference is valid here but has no such property. The message keeps the caller's
  // spelling, unlike the one for a missing method, which shows the capitalised name.
  EXPECT_EQ(m.Raised([&] { vm.Property(kRefMemory, "length"); }),
            "|property length not found on Memory");
}

TEST(JsValueTest, CallsInvokeAndNew) {
  Machine m;
  VM& vm = *m.vm;
  const Ref date = vm.New(vm.Property(kRefGlobal, "Date"), {});
  EXPECT_EQ(vm.Get(date)->name, "Global.Date");
  // A result of 0 comes back as the Zero reference; all zero bits would read as undefined.
  EXPECT_EQ(vm.Call(date, "getTimezoneOffset", {}), kRefZero);

  const Ref fs = vm.Property(kRefGlobal, "fs");
  const Ref w = vm.Call(fs, "write", {});
  const auto wv = vm.Get(w);
  ASSERT_TRUE(wv);
  EXPECT_EQ(wv->name, "Global.fs.write");
  // The stub's answer is an exception stored as an ordinary value. Had it been raised, the JsError
  // would have escaped from Call above and ended the test.
  EXPECT_EQ(vm.Render(wv->value), "not implemention") << "returned, not raised";

  // The last argument is reference 0, which arrives as the undefined value and renders as
  // "undefined", while kRefZero before it renders as "0".
  const Ref arr = vm.Invoke(vm.Property(kRefGlobal, "Array"),
                            std::vector<Ref>{FloatRef(3), kRefTrue, kRefZero, 0});
  EXPECT_EQ(vm.Render(vm.Get(arr)->value), "3,true,0,undefined");
  EXPECT_EQ(vm.Call(kRefGo, "_makeFuncWrapper", {}), kRefNull);

  struct Case {
    const char* what;
    std::function<void()> f;
    const char* raised;
  } cases[] = {
      {"method on undefined", [&] { vm.Call(kRefUndefined, "m", {}); }, "|call method m on undefined"},
      {"invoke undefined", [&] { vm.Invoke(kRefUndefined, {}); }, "|call invoke on undefined"},
      {"new undefined", [&] { vm.New(kRefUndefined, {}); }, "|call new on undefined"},
      {"missing method: the capitalised name",
       [&] { vm.Call(date, "getDay", {}); },
       "|property GetDay on Global.Date not found"},
      {"not a function", [&] { vm.Invoke(kRefGlobal, {}); }, "|Global is not a js function"},
      {"argument without entry",
       [&] { vm.Invoke(vm.Property(kRefGlobal, "Array"), std::vector<Ref>{R(0x7FF8000400000999)}); },
       "|bad ref:0x7ff8000400000999"},
      {"missing entry",
       [&] { vm.Call(R(0x7FF8000400000999), "m", {}); },
       "EEXIS|ref 307837666638303030343030303030393939 not found"},
  };
  // An unknown receiver and an unknown argument fail differently: the first raises EEXIS with the
  // doubly encoded reference, the second an empty code and "bad ref" with the plain hex text.
  for (auto& c : cases) EXPECT_EQ(m.Raised(c.f), c.raised) << c.what;
}

TEST(JsValueTest, Uint8ArrayShapes) {
  // The memory size also bounds new buffers, so with 64 bytes a length of 65 is refused and 64 is
  // accepted.
  Machine m(64);
  VM& vm = *m.vm;
  const Ref ctor = vm.Property(kRefGlobal, "Uint8Array");
  const Ref ten = vm.New(ctor, std::vector<Ref>{FloatRef(10)});
  ASSERT_TRUE(vm.Get(ten)->value.Get<Bytes>());
  EXPECT_EQ(vm.Length(*vm.Get(ten)->value.Get<Bytes>()), 10u);
  EXPECT_EQ(m.charged, 10u) << "a new buffer's bytes are charged";

  auto view = [&](Ref buf, double off, double len) {
    return vm.New(ctor, std::vector<Ref>{buf, FloatRef(off), FloatRef(len)});
  };
  // Offset 2 plus length 8 ends exactly at the buffer's 10 bytes, the largest view from there.
  // Byte 0 of the view is byte 2 of the buffer.
  const Ref tail = view(ten, 2, 8);
  EXPECT_EQ(vm.Length(*vm.Get(tail)->value.Get<Bytes>()), 8u);
  // The view shares the buffer's bytes.
  vm.Resolve(*vm.Get(tail)->value.Get<Bytes>())[0] = 7;
  EXPECT_EQ(vm.Resolve(*vm.Get(ten)->value.Get<Bytes>())[2], 7);

  const std::string invalid = "EINVAL|invalid argument";
  // Offset 9 with length 2 would end at 11, past 10. The length 0.5 truncates to a 64-bit 0, so
  // that row tests an empty range at the very end without using the Zero reference, which is
  // refused for its type.
  struct Case {
    const char* what;
    std::function<void()> f;
  } refused[] = {
      {"offset 9, length 2 of 10", [&] { view(ten, 9, 2); }},
      {"offset equal to the length", [&] { view(ten, 10, 0.5); }},
      {"length 0 arrives as Zero, not a 64-bit integer",
       [&] { vm.New(ctor, std::vector<Ref>{kRefZero}); }},
      {"offset 0 likewise", [&] { vm.New(ctor, std::vector<Ref>{ten, kRefZero, FloatRef(2)}); }},
      {"negative length", [&] { vm.New(ctor, std::vector<Ref>{FloatRef(-1)}); }},
      {"negative offset", [&] { view(ten, -1, 2); }},
      {"no argument", [&] { vm.New(ctor, {}); }},
      {"exactly two arguments", [&] { vm.New(ctor, std::vector<Ref>{ten, FloatRef(1)}); }},
      {"first argument not a buffer", [&] { view(kRefTrue, 1, 1); }},
      {"longer than the contract's memory", [&] { vm.New(ctor, std::vector<Ref>{FloatRef(65)}); }},
      {"2^40 bytes", [&] { vm.New(ctor, std::vector<Ref>{FloatRef(1099511627776.0)}); }},
  };
  for (auto& c : refused) EXPECT_EQ(m.Raised(c.f), invalid) << c.what;
  // Arguments after the third are ignored.
  EXPECT_NO_THROW(vm.New(ctor, std::vector<Ref>{ten, FloatRef(1), FloatRef(1), kRefTrue}));
  EXPECT_NO_THROW(vm.New(ctor, std::vector<Ref>{FloatRef(64)}));
}

TEST(JsValueTest, MemoryViewsFollowTheCurrentMemory) {
  Machine m(32);
  VM& vm = *m.vm;
  const Ref buffer = vm.Property(kRefMemory, "buffer");
  EXPECT_EQ(vm.Length(*vm.Get(buffer)->value.Get<Bytes>()), 32u);
  const Ref ctor = vm.Property(kRefGlobal, "Uint8Array");
  const Ref view = vm.New(ctor, std::vector<Ref>{buffer, FloatRef(16), FloatRef(8)});
  // This span is used only before the resize below, which may free the storage it points into.
  // Later checks resolve the handle again.
  auto bytes = vm.Resolve(*vm.Get(view)->value.Get<Bytes>());
  std::fill(bytes.begin(), bytes.end(), uint8_t{0xAB});
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(m.mem[i], i >= 16 && i < 24 ? 0xAB : 0) << i;

  // The memory moves and grows: the view and the buffer see the new memory.
  m.mem.resize(1 << 20);
  m.mem[16] = 0x5A;
  EXPECT_EQ(vm.Resolve(*vm.Get(view)->value.Get<Bytes>())[0], 0x5A);
  // The buffer property covers the memory to its current end, so its length follows the growth,
  // whereas the view keeps its fixed 8 bytes.
  EXPECT_EQ(vm.Length(*vm.Get(buffer)->value.Get<Bytes>()), 1u << 20);
  // A handle the memory no longer holds traps instead of reaching past it.
  m.mem.resize(20);
  // The view covers bytes 16 to 23 and needs 24 bytes of memory, but 20 remain. The failure is a
  // trap, not a JsError the contract could receive.
  EXPECT_THROW(vm.Resolve(*vm.Get(view)->value.Get<Bytes>()), exec::TrapException);
}

TEST(JsValueTest, RenderingAndDebugText) {
  Machine m;
  VM& vm = *m.vm;
  const Ref s = vm.Store(HostValue::Text("hi"));
  struct Case {
    Ref ref;
    const char* debug;
  } cases[] = {
      {s, "<store,0x7ff8000100000009,string>"},
      {kRefGlobal, "<Global,0x7ff8000000000005,*js.Global>"},
      {kRefZero, "<Zero,0x7ff8000000000001,int>"},
      {kRefNaN, "<NaN,0x7ff8000000000000,float64>"},
      {kRefNull, "<Null,0x7ff8000000000002,<nil>>"},
      {0, "<Undefined,0,string>"},
      {FloatRef(5), "<number,5,int64>"},
      {R(0x7FF8000100000999), "<undefined>"},
  };
  // The middle field follows RefString: hex for a NaN, decimal for a number. The last row has a
  // well-formed text reference whose id has no entry.
  for (const auto& c : cases) EXPECT_EQ(vm.DebugStr(c.ref), c.debug);

  const Ref ex = vm.StoreException(ExceptionNotfound());
  EXPECT_EQ(vm.Get(ex)->name, "Exception");
  struct Render {
    HostValue x;
    const char* text;
  } renders[] = {
      {HostValue::Text("abc"), "abc"},
      {HostValue::Object(ExceptionNoSys()), "not implemention"},
      {HostValue::Object(ExceptionInvalidArgument()), "invalid argument"},
      {HostValue::Object(ExceptionUndefined()), "undefined"},
      {HostValue::Stored(s), "hi"},
      {HostValue{}, "null"},
      {HostValue::Bool(false), "false"},
      {HostValue::Int64(-12), "-12"},
      {HostValue::Float(0.1), "0.1"},
      {HostValue::Float(std::nan("")), "NaN"},
      {HostValue::Object(m.global), "[object *js.Global]"},
  };
  // The Stored row is followed to the entry behind it, so it renders as "hi" and not as a
  // reference.
  for (const auto& r : renders) EXPECT_EQ(vm.Render(r.x), r.text);
  EXPECT_EQ(ExceptionNotfound()->Code(), "EEXIS");
  EXPECT_EQ(ExceptionNoSys()->Code(), "ENOSYS");
  // An exception's fields are properties.
  const Ref code = vm.Property(ex, "code");
  EXPECT_EQ(vm.Render(vm.Get(code)->value), "EEXIS");
}

TEST(JsValueTest, TheTableIsCapped) {
  Machine m;
  VM& vm = *m.vm;
  while (vm.size() < kMaxValues) vm.Store(HostValue::Text("x"));
  // The loop counts by table size, so predefined entries use up part of the cap. The table now
  // holds exactly kMaxValues entries, and the next one must trap.
  try {
    vm.Store(HostValue::Text("x"));
    ADD_FAILURE() << "no trap";
  } catch (const exec::TrapException& t) {
    EXPECT_EQ(t.trap.Reason(), kTrapTooManyValues);
  }
  // The refused store must leave no entry behind.
  EXPECT_EQ(vm.size(), kMaxValues);
  EXPECT_EQ(vm.Store(HostValue::Int64(3)), FloatRef(3)) << "numbers need no entry";
}

}  // namespace
}  // namespace qchain::qvm::gojs
