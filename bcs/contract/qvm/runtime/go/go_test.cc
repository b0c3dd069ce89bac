// The imports of module "go" through the interpreter and through compiled code: arguments and
// results at their offsets from sp, the fixed world, debug output, and the traps of bad frames.
#include "bcs/contract/qvm/runtime/go/go.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/exec/aot.h"
#include "bcs/contract/qvm/exec/interp.h"
#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"
#include "lib/testing/testing.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::qvm::goruntime {
namespace {

using gojs::Ref;

// ModuleText names each import after its position in this list, so entry 3, runtime.nanotime,
// becomes $f3, the function the "loop" export calls. A name inserted ahead of it would make the
// loop call a different import; new names belong at the end.
constexpr const char* kImports[] = {
    "debug",
    "runtime.wasmExit",
    "runtime.wasmWrite",
    "runtime.nanotime",
    "runtime.walltime",
    "runtime.scheduleCallback",
    "runtime.scheduleTimeoutEvent",
    "runtime.clearScheduledCallback",
    "runtime.clearTimeoutEvent",
    "runtime.getRandomData",
    "syscall/js.stringVal",
    "syscall/js.valueGet",
    "syscall/js.valueSet",
    "syscall/js.valueIndex",
    "syscall/js.valueSetIndex",
    "syscall/js.valueCall",
    "syscall/js.valueInvoke",
    "syscall/js.valueNew",
    "syscall/js.valueLength",
    "syscall/js.valuePrepareString",
    "syscall/js.valueLoadString",
    "syscall/js.valueInstanceOf",
    "syscall/js.copyBytesToGo",
    "syscall/js.copyBytesToJS",
};

// A module importing every name, each behind an export of the same name taking sp; "grow" grows
// the memory; "loop" calls nanotime n times with a value waiting on the operand stack.
std::string ModuleText() {
  // Kept in two strings because the text format wants the imports ahead of the module's own memory
  // and functions, so an import and its wrapper cannot be written side by side.
  std::string imports, exports;
  int i = 0;
  for (const char* name : kImports) {
    imports += "(import \"go\" \"" + std::string(name) + "\" (func $f" + std::to_string(i) +
               " (param i32)))\n";
    exports += "(func (export \"" + std::string(name) + "\") (param i32) (call $f" +
               std::to_string(i) + " (local.get 0)))\n";
    ++i;
  }
  // One page is 65536 bytes, and the frames and expected trap addresses in the tests are worked
  // out from that size.
  return "(module\n" + imports + "(memory 1)\n" + exports +
         R"wat(
    (func (export "grow") (param i32) (drop (memory.grow (local.get 0))))
    (func (export "loop") (param i32 i32) (result i32)
      (i32.const 12345)
      (block $out (loop $again
        (br_if $out (i32.eqz (local.get 1)))
        (call $f3 (local.get 0))
        (local.set 1 (i32.sub (local.get 1) (i32.const 1)))
        (br $again)))))
  )wat";
}

// Collects what runtime.wasmWrite passes on. It appends, so a test with several cases has to clear
// it between them.
struct Sink : emscripten::Writer {
  void Write(std::string_view b) override { got += b; }
  std::string got;
};

// The module loaded on the road the parameter names: "interp" or "compiled".
class GoImportsTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Assembles the module once for the whole suite. A failed assertion returns before wasm_ is set,
  // and the check in SetUp then stops the tests instead of letting them dereference null.
  static void SetUpTestSuite() {
    auto b = lorvic::testwat::Wat(ModuleText());
    ASSERT_FALSE(b.empty());
    wasm_ = new std::string(b.begin(), b.end());
  }
  static void TearDownTestSuite() {
    delete wasm_;
    wasm_ = nullptr;
  }
  bool Compiled() const { return std::string(GetParam()) == "compiled"; }
  // The error of a trap with `reason` on this road.
  std::string Trapped(const std::string& reason) const {
    // The same trap is worded differently on the two roads: "invalid address:0x100" comes back
    // behind "trap error:" from compiled code and behind "exec: " from the interpreter.
    return (Compiled() ? "trap error:" : "exec: ") + reason;
  }
  void SetUp() override {
    ASSERT_TRUE(wasm_);
    // Starts as an error, so a road that forgot to load anything would stop at the check below.
    Result<std::shared_ptr<exec::Code>> code = Status::Error("not loaded");
    if (Compiled()) {
      compile::Config cfg;
      auto w2c = compile::LookupWasm2c("");
      ASSERT_TRUE(w2c.ok()) << w2c.status().ToString();
      cfg.wasm2c_path = *w2c;
      cfg.limits.address_space = 0;  // sanitizer builds of the translator reserve much more
      // The library is built into this test's own temporary directory, so tests do not depend on
      // each other's output.
      Status built = compile::CompileCode(cfg, *wasm_, dir_ / "code.so");
      ASSERT_TRUE(built.ok()) << built.ToString();
      code = exec::NewAOTCode(dir_ / "code.so", Resolver());
    } else {
      code = exec::NewInterpCode(*wasm_, Resolver());
    }
    ASSERT_TRUE(code.ok()) << code.status().ToString();
    code_ = *code;
    auto ctx = code_->NewContext({1 << 30});
    ASSERT_TRUE(ctx.ok()) << ctx.status().ToString();
    ctx_ = std::move(*ctx);
    // The imports find their runtime through the context, so this has to come before the first
    // call; NoRuntimeNoImports shows the error otherwise.
    rt_ = RegisterRuntime(*ctx_);
    // The fixture holds on to its own share of the sink to read the output back.
    ctx_->SetUserData(emscripten::kDebugWriterKey, std::shared_ptr<emscripten::Writer>(sink_));
  }
  void TearDown() override {
    // TearDown also runs after SetUp stopped at an assertion, when there may be no context yet.
    if (ctx_) ctx_->Release();
  }
  // The wrappers return nothing, so the status is all a call gives back; results are read from the
  // frame in memory afterwards.
  Status Call(const char* name, uint32_t sp) { return ctx_->Exec(name, {sp}).status(); }
  // Asked for at each use because growth may move the memory; a pointer taken before the "grow"
  // export must not be used after it.
  uint8_t* Mem() { return ctx_->Memory()->data(); }
  template <typename T>
  void Put(uint32_t at, T v) {
    // Copied bytewise because an address need not be aligned for T: BadFramesTrap reads an int64
    // at address 4. There is no bounds check, so `at` must lie inside the memory.
    std::memcpy(Mem() + at, &v, sizeof v);
  }
  template <typename T>
  T At(uint32_t at) {
    T v;
    std::memcpy(&v, Mem() + at, sizeof v);
    return v;
  }
  // A Go string or slice header at `at`.
  void PutSlice(uint32_t at, uint64_t addr, uint64_t len) {
    Put(at, addr);
    Put(at + 8, len);
    // The third word is the capacity. It takes its 8 bytes of the frame in any case, so a slice at
    // sp + 8 puts the next argument at sp + 32.
    Put(at + 16, len);
  }
  // A string header has no capacity and takes 16 bytes, not 24. The characters go to `where`,
  // which must stay clear of the frame.
  void PutText(uint32_t at, uint32_t where, const std::string& s) {
    std::memcpy(Mem() + where, s.data(), s.size());
    Put<uint64_t>(at, where);
    Put<uint64_t>(at + 8, s.size());
  }

  static inline std::string* wasm_ = nullptr;
  qchain::testing::TempDir dir_{"qvm-go-imports"};
  std::shared_ptr<exec::Code> code_;
  std::unique_ptr<exec::Context> ctx_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

TEST_P(GoImportsTest, TheFixedWorld) {
  const uint32_t sp = 1000;
  // With 0xFF in the frame, a result that was not written cannot pass for a small number, and a
  // write past the results shows.
  std::memset(Mem() + sp, 0xFF, 64);
  ASSERT_TRUE(Call("runtime.nanotime", sp).ok());
  EXPECT_EQ(At<int64_t>(sp + 8), 1);
  ASSERT_TRUE(Call("runtime.nanotime", sp).ok());
  EXPECT_EQ(At<int64_t>(sp + 8), 1) << "the clock never moves";

  std::memset(Mem() + sp, 0xFF, 64);
  ASSERT_TRUE(Call("runtime.walltime", sp).ok());
  // Wall time is 64-bit seconds followed by 32-bit nanoseconds, so the results end at sp + 20.
  // Both are 0 here, unlike the 1 of nanotime.
  EXPECT_EQ(At<int64_t>(sp + 8), 0);
  EXPECT_EQ(At<int32_t>(sp + 16), 0);
  EXPECT_EQ(At<uint8_t>(sp + 20), 0xFF) << "nothing past the results";

  std::memset(Mem() + sp, 0xFF, 64);
  Put<int64_t>(sp + 8, 500);
  ASSERT_TRUE(Call("runtime.scheduleTimeoutEvent", sp).ok());
  // The delay takes sp + 8 to sp + 15, which puts the 32-bit timer id at sp + 16.
  EXPECT_EQ(At<int32_t>(sp + 16), 0);
  EXPECT_EQ(At<uint8_t>(sp + 20), 0xFF);

  // The filling differs from the zeros expected as random data: bytes 2000 to 2031 prove the
  // write, byte 2032 that it stopped at the slice's length.
  std::memset(Mem() + 2000, 0x77, 64);
  PutSlice(sp + 8, 2000, 32);
  ASSERT_TRUE(Call("runtime.getRandomData", sp).ok());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(At<uint8_t>(2000 + i), 0) << i;
  EXPECT_EQ(At<uint8_t>(2032), 0x77);

  for (const char* ignored : {"debug", "runtime.clearTimeoutEvent", "syscall/js.valueSet",
                              "syscall/js.valueSetIndex", "runtime.clearScheduledCallback"}) {
    // A zeroed frame gives zero references and empty texts; only the success of the call matters
    // here.
    std::memset(Mem() + sp, 0, 64);
    EXPECT_TRUE(Call(ignored, sp).ok()) << ignored;
  }

  // Exit is tried last because it marks the runtime the whole test shares. The import itself
  // returns normally and only records the code.
  EXPECT_FALSE(rt_->Exited());
  Put<int32_t>(sp + 8, 3);
  ASSERT_TRUE(Call("runtime.wasmExit", sp).ok());
  EXPECT_TRUE(rt_->Exited());
  EXPECT_EQ(rt_->ExitCode(), 3);
}

TEST_P(GoImportsTest, WasmWriteReachesTheDebugWriter) {
  const uint32_t sp = 1000;
  std::memcpy(Mem() + 3000, "hello world", 11);
  // Descriptors 1 and 2 both reach the writer, while output to 0 or 3 is dropped without an error.
  // The length cuts the text: 3 of the 11 bytes give "hel".
  struct Case {
    int64_t fd;
    int32_t n;
    const char* got;
  } cases[] = {{2, 5, "hello"}, {1, 3, "hel"}, {3, 5, ""}, {0, 5, ""}};
  for (const auto& c : cases) {
    sink_->got.clear();
    Put<int64_t>(sp + 8, c.fd);
    Put<int64_t>(sp + 16, 3000);
    Put<int32_t>(sp + 24, c.n);
    ASSERT_TRUE(Call("runtime.wasmWrite", sp).ok());
    EXPECT_EQ(sink_->got, c.got) << "fd " << c.fd;
  }
  // A range past the memory, or one whose end wraps around 2^32, traps.
  struct Bad {
    // The error names the end of the range, cut to 32 bits: 65530 + 6 is 0x10000, 0xFFFFFF00 +
    // 0x200 is 0x100000100 and shows as 0x100, and 3000 - 1 is 2999 or 0xbb7.
    int64_t p;
    int32_t n;
    std::string err;
  } bad[] = {{65530, 6, Trapped("invalid address:0x10000")},
             {0xFFFFFF00, 0x200, Trapped("invalid address:0x100")},
             {3000, -1, Trapped("invalid address:0xbb7")}};
  for (const auto& b : bad) {
    Put<int64_t>(sp + 8, 2);
    Put<int64_t>(sp + 16, b.p);
    Put<int32_t>(sp + 24, b.n);
    EXPECT_EQ(Call("runtime.wasmWrite", sp).message(), b.err);
  }
}

TEST_P(GoImportsTest, ValueCallWritesAtFixedOffsets) {
  gojs::VM& vm = rt_->jsvm();
  // Property stores the constructor as "Global.Date", and the object it makes takes over that
  // name, which is why the message below says so.
  const Ref date = vm.New(vm.Property(gojs::kRefGlobal, "Date"), {});
  for (const std::string& method :
       std::vector<std::string>{"getTimezoneOffset", "g", std::string(300, 'q')}) {
    for (uint64_t nargs : {0, 1, 7}) {
      const uint32_t sp = 1000;
      std::memset(Mem() + sp, 0xEE, 80);
      Put<Ref>(sp + 8, date);
      PutText(sp + 16, 4000, method);
      // The frame holds only the slice header; the references lie at 6000, beyond the longest
      // method name, which ends at 4300.
      for (uint64_t i = 0; i < nargs; ++i) Put<Ref>(6000 + 8 * i, gojs::kRefTrue);
      PutSlice(sp + 32, 6000, nargs);
      ASSERT_TRUE(Call("syscall/js.valueCall", sp).ok());
      // The reference, the 16-byte text and the 24-byte slice fill sp + 8 to sp + 55 whatever the
      // name's length or the argument count, so the result stays at sp + 56 and the flag at sp +
      // 64.
      const Ref r = At<Ref>(sp + 56);
      const bool ok = At<uint8_t>(sp + 64);
      EXPECT_EQ(At<uint8_t>(sp + 65), 0xEE) << "nothing past the flag";
      if (method == "getTimezoneOffset") {
        EXPECT_TRUE(ok);
        EXPECT_EQ(r, gojs::kRefZero);
      } else {
        EXPECT_FALSE(ok) << method.size();
        // A failed call still fills the result slot, with a reference to the exception, and the
        // flag tells the two apart.
        EXPECT_EQ(vm.Get(r)->name, "Exception");
        EXPECT_EQ(vm.Render(vm.Get(r)->value),
                  "property " + gojs::Capitalize(method) + " on Global.Date not found");
      }
    }
  }
}

TEST_P(GoImportsTest, ValuesThroughTheFrame) {
  gojs::VM& vm = rt_->jsvm();
  const uint32_t sp = 1000;
  // stringVal, then valuePrepareString / valueLoadString of it.
  PutText(sp + 8, 4000, "héllo");
  ASSERT_TRUE(Call("syscall/js.stringVal", sp).ok());
  const Ref s = At<Ref>(sp + 24);
  EXPECT_EQ(vm.Get(s)->name, "store");
  Put<Ref>(sp + 8, s);
  ASSERT_TRUE(Call("syscall/js.valuePrepareString", sp).ok());
  // The length counts bytes, not characters: é takes two in UTF-8, so the five letters make 6.
  EXPECT_EQ(At<int64_t>(sp + 24), 6);
  Put<Ref>(sp + 8, s);
  PutSlice(sp + 16, 5000, 4);
  ASSERT_TRUE(Call("syscall/js.valueLoadString", sp).ok());
  // The slice has room for 4 of the 6 bytes, and the copy stops there.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Mem() + 5000), 4), "h\xc3\xa9l");
  // A reference without entry: an "EEXIS" exception and length 0.
  Put<Ref>(sp + 8, static_cast<Ref>(0x7FF8000100000999));
  ASSERT_TRUE(Call("syscall/js.valuePrepareString", sp).ok());
  // The hex in the message below encodes the reference's printed form, not its bits:
  // "0x7ff8000100000999" is spelled out character by character, "0" as 30, "x" as 78.
  EXPECT_EQ(At<int64_t>(sp + 24), 0);
  EXPECT_EQ(vm.Render(vm.Get(At<Ref>(sp + 16))->value),
            "ref 307837666638303030313030303030393939 not found");

  // valueGet of a missing property hands back the exception as the value.
  Put<Ref>(sp + 8, gojs::kRefGlobal);
  PutText(sp + 16, 4000, "process");
  ASSERT_TRUE(Call("syscall/js.valueGet", sp).ok());
  EXPECT_EQ(vm.Get(At<Ref>(sp + 32))->name, "Exception");
  PutText(sp + 16, 4000, "Uint8Array");
  ASSERT_TRUE(Call("syscall/js.valueGet", sp).ok());
  const Ref ctor = At<Ref>(sp + 32);

  // valueInstanceOf leaves its result slot alone; valueLength and valueIndex answer 0.
  Put<uint8_t>(sp + 24, 0x5C);
  ASSERT_TRUE(Call("syscall/js.valueInstanceOf", sp).ok());
  EXPECT_EQ(At<uint8_t>(sp + 24), 0x5C);
  // Set to -1 first, so that a 0 read afterwards must have been written by the call.
  Put<int64_t>(sp + 16, -1);
  ASSERT_TRUE(Call("syscall/js.valueLength", sp).ok());
  EXPECT_EQ(At<int64_t>(sp + 16), 0);
  Put<int64_t>(sp + 24, -1);
  ASSERT_TRUE(Call("syscall/js.valueIndex", sp).ok());
  EXPECT_EQ(At<int64_t>(sp + 24), 0);

  // A view over the memory's buffer: copyBytesToJS lands in contract memory.
  const Ref buffer = vm.Property(gojs::kRefMemory, "buffer");
  // Numbers travel as the bits of a double inside the reference and need no table entry; CallAs
  // turns them back into the integers Uint8Array asks for.
  double off = 7000, len = 8;
  Ref a[3] = {buffer, 0, 0};
  std::memcpy(&a[1], &off, 8);
  std::memcpy(&a[2], &len, 8);
  for (int i = 0; i < 3; ++i) Put<Ref>(6000 + 8 * i, a[i]);
  Put<Ref>(sp + 8, ctor);
  PutSlice(sp + 16, 6000, 3);
  ASSERT_TRUE(Call("syscall/js.valueNew", sp).ok());
  ASSERT_EQ(At<uint8_t>(sp + 48), 1);
  const Ref view = At<Ref>(sp + 40);
  std::memcpy(Mem() + 5000, "ABCDEFGHIJ", 10);
  Put<Ref>(sp + 8, view);
  PutSlice(sp + 16, 5000, 10);
  ASSERT_TRUE(Call("syscall/js.copyBytesToJS", sp).ok());
  // Ten bytes are offered to a view of 8, and the shorter length wins.
  EXPECT_EQ(At<int64_t>(sp + 40), 8);
  EXPECT_EQ(At<uint8_t>(sp + 48), 1);
  // The ninth byte, at 7008, is still the zero of fresh memory, so the copy did not run past the
  // view.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Mem() + 7000), 9), std::string("ABCDEFGH\0", 9));
  // copyBytesToGo from it, and from something that is not a buffer.
  PutSlice(sp + 8, 8000, 4);
  Put<Ref>(sp + 32, view);
  ASSERT_TRUE(Call("syscall/js.copyBytesToGo", sp).ok());
  // This time the slice is the shorter side, 4 bytes against the view's 8.
  EXPECT_EQ(At<int64_t>(sp + 40), 4);
  EXPECT_EQ(At<uint8_t>(sp + 48), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Mem() + 8000), 4), "ABCD");
  Put<Ref>(sp + 32, gojs::kRefGlobal);
  ASSERT_TRUE(Call("syscall/js.copyBytesToGo", sp).ok());
  // A source that is not a buffer is no trap: the call succeeds and reports count 0 and flag 0.
  EXPECT_EQ(At<int64_t>(sp + 40), 0);
  EXPECT_EQ(At<uint8_t>(sp + 48), 0);

  // Uint8Array(2^40) is refused with the invalid-argument exception.
  double huge = 1099511627776.0;
  Ref h;
  std::memcpy(&h, &huge, 8);
  Put<Ref>(6000, h);
  Put<Ref>(sp + 8, ctor);
  PutSlice(sp + 16, 6000, 1);
  ASSERT_TRUE(Call("syscall/js.valueNew", sp).ok());
  // The size is far above the 65536 bytes of contract memory, the most Uint8Array allows, and is
  // refused before anything is allocated.
  EXPECT_EQ(At<uint8_t>(sp + 48), 0);
  EXPECT_EQ(vm.Render(vm.Get(At<Ref>(sp + 40))->value), "invalid argument");
}

TEST_P(GoImportsTest, AViewKeptAcrossMemoryGrowthSeesTheGrownMemory) {
  gojs::VM& vm = rt_->jsvm();
  const Ref ctor = vm.Property(gojs::kRefGlobal, "Uint8Array");
  const Ref buffer = vm.Property(gojs::kRefMemory, "buffer");
  double off = 60000, len = 4;
  Ref a[3] = {buffer, 0, 0};
  std::memcpy(&a[1], &off, 8);
  std::memcpy(&a[2], &len, 8);
  // Made while the memory has one page. The view records the offset 60000 rather than a pointer,
  // which lets it outlive the growth.
  const Ref view = vm.New(ctor, a);
  ASSERT_TRUE(ctx_->Exec("grow", {20}).ok());
  // One page at the start and 20 more make 21.
  ASSERT_EQ(ctx_->Memory()->size(), 21u * 65536);
  const uint32_t sp = 100000;  // only inside the grown memory
  std::memcpy(Mem() + 200000, "WXYZ", 4);
  Put<Ref>(sp + 8, view);
  PutSlice(sp + 16, 200000, 4);
  ASSERT_TRUE(Call("syscall/js.copyBytesToJS", sp).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Mem() + 60000), 4), "WXYZ");
  // The whole buffer was also fetched before the growth, yet its length follows the memory because
  // it is computed at each use.
  EXPECT_EQ(vm.Length(*vm.Get(buffer)->value.Get<gojs::Bytes>()), 21u * 65536);
}

TEST_P(GoImportsTest, BadFramesTrap) {
  // sp + 8 past the end of memory, also by wrapping around 2^32.
  EXPECT_EQ(Call("runtime.nanotime", 65536).message(), Trapped("invalid address:0x10008"));
  // 65528 + 8 is exactly the memory's size and already traps, while 65527 + 8 further down leaves
  // one byte inside and passes.
  EXPECT_EQ(Call("runtime.nanotime", 65528).message(), Trapped("invalid address:0x10000"));
  // sp + 8 is a 32-bit sum: it may wrap to the start of memory.
  ASSERT_TRUE(Call("runtime.nanotime", 0xFFFFFFFC).ok());
  // 0xFFFFFFFC + 8 wraps to 4, where the result is found.
  EXPECT_EQ(At<int64_t>(4), 1);
  EXPECT_TRUE(Call("runtime.nanotime", 65527).ok()) << "a result that does not fit is dropped";
  // A text or a reference list outside memory traps.
  const uint32_t sp = 1000;
  Put<Ref>(sp + 8, gojs::kRefGlobal);
  Put<uint64_t>(sp + 16, 65000);
  Put<uint64_t>(sp + 24, 1000);
  // 65000 + 1000 is 66000, or 0x101d0, the end of the text.
  EXPECT_EQ(Call("syscall/js.valueGet", sp).message(), Trapped("invalid address:0x101d0"));
  // The text is made valid again so that decoding gets as far as the reference list.
  PutText(sp + 16, 4000, "m");
  PutSlice(sp + 32, 0, uint64_t{1} << 61);
  // 2^61 references of 8 bytes make 2^64 bytes, which is 0 in 64-bit arithmetic, so a check on the
  // product alone would let the list through. Only the start of the message is compared.
  EXPECT_EQ(Call("syscall/js.valueCall", sp).message().rfind(Trapped("invalid address:"), 0), 0u);
}

// The value 12345 lies under 100000 import calls; a call that left something on the stack or took
// something off would spoil the result.
TEST_P(GoImportsTest, ImportCallsLeaveTheOperandStack) {
  auto r = ctx_->Exec("loop", {1000, 100000});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r, 12345);
}

// Runs each test on both roads and uses the road as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Roads, GoImportsTest, ::testing::Values("interp", "compiled"),
                         [](const auto& p) { return std::string(p.param); });

TEST(GoRuntimeTest, NoRuntimeNoImports) {
  auto b = lorvic::testwat::Wat(ModuleText());
  auto code = exec::NewInterpCode(std::string(b.begin(), b.end()), Resolver());
  ASSERT_TRUE(code.ok());
  // Neither loading nor creating the context needs a runtime; its absence shows only when an
  // import is called.
  auto ctx = (*code)->NewContext({1 << 20});
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ((*ctx)->Exec("runtime.nanotime", {100}).status().message(),
            std::string("exec: ") + kErrNoRuntime);
  (*ctx)->Release();
  // Other modules and unknown names are left to the next resolver.
  EXPECT_FALSE(Resolver()->ResolveFunc("go", "runtime.nanotime1"));
  // Both the module and the full name have to match: one extra character, or "env" for "go", finds
  // nothing.
  EXPECT_FALSE(Resolver()->ResolveFunc("env", "runtime.nanotime"));
  EXPECT_TRUE(Resolver()->ResolveFunc("go", "syscall/js.valueCall"));
}

}  // namespace
}  // namespace qchain::qvm::goruntime
