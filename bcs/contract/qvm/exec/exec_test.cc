// Traps, resolvers, the codec's bounds and the gas table.
#include "bcs/contract/qvm/exec/exec.h"

#include <gtest/gtest.h>

#include "bcs/contract/qvm/exec/gas.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::qvm::exec {
namespace {

// The reason of the trap `f` raises, or "" when it raises none.
std::string TrapOf(const std::function<void()>& f) {
  // Only TrapException is caught here. An exception of another type leaves the helper and fails
  // the test, so a wrong kind of failure can't pass for the empty string that means no trap.
  try {
    f();
  } catch (const TrapException& t) {
    return t.trap.Reason();
  }
  return "";
}

// The bound is strict: an access must end below the memory size, not at it. With 256 bytes,
// Uint32(251) ends at 255 and passes, while Uint32(252) ends at 256 and traps, although its last
// byte, 255, exists.
TEST(CodecTest, BoundsWithoutWrapAround) {
  std::vector<uint8_t> mem(256, 0);
  mem[10] = 'h';
  mem[11] = 'i';
  Codec c(mem);
  // Two rows test the wrap-around. Eight bytes at 0xFFFFFFFC end at 2^32 + 4, and 0xFFFFFFF8 bytes
  // at 16 end at 2^32 + 8. A 32-bit sum would give 4 and 8 and pass the bound, yet these small
  // numbers may appear only in the trap's text.
  struct Case {
    const char* what;
    std::function<void()> access;
    const char* trap;
  } cases[] = {
      {"4 bytes ending one below the size", [&] { (void)c.Uint32(251); }, ""},
      {"4 bytes ending at the size", [&] { (void)c.Uint32(252); }, "invalid address:0x100"},
      {"8 bytes at 2^32-4 wrap", [&] { (void)c.Uint64(0xFFFFFFFCu); }, "invalid address:0x4"},
      {"a range of 255 bytes from 0", [&] { (void)c.Bytes(0, 255); }, ""},
      {"a range to the last byte", [&] { (void)c.Bytes(0, 256); }, "invalid address:0x100"},
      {"a huge length wraps", [&] { (void)c.Bytes(16, 0xFFFFFFF8u); }, "invalid address:0x8"},
      {"an empty range at the end", [&] { (void)c.Bytes(256, 0); }, "invalid address:0x100"},
      {"a write at the end", [&] { c.SetUint32(253, 1); }, "invalid address:0x101"},
      {"a C string at 0", [&] { (void)c.CString(0); }, "invalid address:0x0"},
      {"a C string past the end", [&] { (void)c.CString(256); }, "invalid address:0x100"},
      {"a Go slice with a bad data word",
       [&] {
         // The pair itself lies in range, so the trap must come from the range it describes: 250 +
         // 10 = 260, which is 0x104.
         c.SetUint32(100, 250);
         c.SetUint32(108, 10);
         (void)c.GoBytes(100);
       },
       "invalid address:0x104"},
  };
  for (const auto& cs : cases) EXPECT_EQ(TrapOf(cs.access), cs.trap) << cs.what;
  EXPECT_EQ(c.CString(10), "hi");
  // CString stops at the end of memory, so it can return the last byte, which Bytes(0, 256) can't
  // reach.
  mem[255] = 'z';
  EXPECT_EQ(c.CString(255), "z") << "no zero byte: the text runs to the end of memory";
  c.SetUint32(20, 0x01020304);
  // The low byte, 4, must land at the lowest address. The round trip below would also succeed with
  // the bytes swapped in both directions, so this check alone fixes the order.
  EXPECT_EQ(mem[20], 4);
  EXPECT_EQ(c.Uint32(20), 0x01020304u);
}

TEST(ResolverTest, MapAndMultiResolvers) {
  MapResolver m({{"env.x", int64_t{7}}, {"env.f", Host<0>([](Context&) { return 1u; })}});
  // A name bound to the other kind counts as unknown: env.x holds an integer, so asking for a
  // function gives nothing, and env.f is tested the other way round.
  EXPECT_FALSE(m.ResolveFunc("env", "x"));
  EXPECT_EQ(m.ResolveGlobal("env", "x"), 7);
  EXPECT_TRUE(m.ResolveFunc("env", "f"));
  EXPECT_FALSE(m.ResolveGlobal("env", "f"));

  auto first = std::make_shared<MapResolver>(
      std::map<std::string, MapResolver::Value, std::less<>>{{"env.g", int64_t{1}}});
  auto second =
      std::make_shared<MapResolver>(std::map<std::string, MapResolver::Value, std::less<>>{
          {"env.g", int64_t{2}}, {"env.h", int64_t{3}}});
  // Both members hold env.g, so their order decides and 1 wins over 2. Only the second holds
  // env.h, so that lookup must go on past the first.
  MultiResolver multi({first, second});
  EXPECT_EQ(multi.ResolveGlobal("env", "g"), 1);
  EXPECT_EQ(multi.ResolveGlobal("env", "h"), 3);
  EXPECT_FALSE(MultiResolver({}).ResolveGlobal("env", "g"));
}

TEST(TrapTest, ReasonsAndApplyFuncCall) {
  EXPECT_EQ(Trap::InvalidAddress(65536).Reason(), "invalid address:0x10000");
  EXPECT_EQ(Trap::SymbolNotFound("env", "f").Reason(), "env.f can't be resolved");
  EXPECT_EQ(Trap::FuncSignatureNotMatch("env", "f").Reason(),
            "env.f not match with host signature");
  EXPECT_EQ(TrapError(Trap::String(kTrapGasExhaustion)).message(),
            "trap error:run out of gas limit");
  // The lambda needs no return statement because ThrowMessage never returns. The raised trap gains
  // the "trap error:" prefix, while an error merely returned, as in the next check, keeps its text
  // unchanged.
  EXPECT_EQ(CaptureTrapStatus([]() -> Status { ThrowMessage("boom"); }).message(),
            "trap error:boom");
  EXPECT_EQ(CaptureTrapStatus([]() -> Status { return Status::Error("kept"); }).message(), "kept");

  bool called = false;
  HostFunc two = Host<2>([&](Context&, uint32_t a, uint32_t b) {
    called = true;
    return a + b;
  });
  // A context without memory. The host function under test ignores its context, so the stubs
  // matter only for NewCodec, which must trap when Memory gives nothing.
  struct NoContext : Context {
    Result<int64_t> Exec(std::string_view, const std::vector<int64_t>&) override { return 0; }
    int64_t GasUsed() const override { return 0; }
    void ChargeGas(int64_t) override {}
    const std::any* GetUserData(std::string_view) const override { return nullptr; }
    std::optional<std::span<uint8_t>> Memory() override { return std::nullopt; }
    void Release() override {}
    void ResetGasUsed() override {}
    void SetUserData(std::string, std::any) override {}
    uint32_t StaticTop() const override { return 0; }
  } ctx;
  const uint32_t three[3] = {1, 2, 3};
  EXPECT_EQ(ApplyFuncCall(ctx, two, three), (std::pair<uint32_t, bool>{0, false}));
  EXPECT_FALSE(called);
  // The span covers the first two elements only, so the count matches the arity and the sum is 1 +
  // 2 = 3.
  EXPECT_EQ(ApplyFuncCall(ctx, two, std::span<const uint32_t>(three, 2)),
            (std::pair<uint32_t, bool>{3, true}));
  EXPECT_EQ(TrapOf([&] { (void)NewCodec(ctx); }), kTrapNilMemory);
}

TEST(GasTest, EveryEngineInstructionIsPriced) {
  // The map holds distinct names, so this number changes when a name is added or dropped, but not
  // when one is listed twice.
  EXPECT_EQ(GasTableSize(), 422u);
  GasMapper g;
  // Walks the one-byte opcodes; a byte for which the engine has no operator is skipped.
  for (int code = 0; code < 256; ++code) {
    auto op = lorvic::wasm::operators::New(static_cast<uint8_t>(code));
    // The engine's own instructions are never priced.
    if (!op.ok() || op->name.rfind("lorvic.", 0) == 0) continue;
    EXPECT_TRUE(g.MapGas(op->name).second) << op->name;
  }
  // The flag, not the price, tells a free instruction from an unknown one: "<invalid>" gives (0,
  // true) and "I32.ADD" gives (0, false), since names are matched with their case.
  struct Case {
    const char* name;
    int64_t price;
    bool found;
  } cases[] = {
      {"i32.add", 1, true},
      {"memory.size", 10000000, true},
      {"memory.grow", 100000, true},
      {"f32.add", 100000, true},
      {"f32.const", 0, true},
      {"i32.popcnt", 3, true},
      {"i64.popcnt", 1, true},
      {"i32.extend8_s", 100000, true},
      {"i64.extend8_s", 3, true},
      {"br_if", 3, true},
      {"br", 2, true},
      {"call_indirect", 3, true},
      {"else", 2, true},
      {"i64.rem_u", 80, true},
      {"i32.clz", 105, true},
      {"<invalid>", 0, true},
      {"lorvic.checkGas", 0, false},
      {"I32.ADD", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.MapGas(c.name), (std::pair<int64_t, bool>{c.price, c.found})) << c.name;
  }
}

}  // namespace
}  // namespace qchain::qvm::exec
