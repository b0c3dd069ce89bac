// Syscall imports over the in-process server, and the debug writer.
#include <gtest/gtest.h>

#include <cstring>

#include "bcs/contract/qvm/exec/interp.h"
#include "bcs/contract/qvm/imports.h"
#include "bcs/contract/qvm/qvm.h"
#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"
#include "bcs/contract/qvm/testing.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::qvm {
namespace {

namespace bridge = contract::bridge;

// Each export hands its arguments unchanged to one import, so what a test passes to Exec is what
// the host sees. The memory is one page, 65536 bytes, and the address checks below depend on that
// size.
constexpr char kWat[] = R"wat((module
  (import "env" "_call_method" (func $call (param i32 i32 i32 i32) (result i32)))
  (import "env" "_call_method_v2"
    (func $call2 (param i32 i32 i32 i32 i32 i32 i32) (result i32)))
  (import "env" "_fetch_response" (func $fetch (param i32 i32) (result i32)))
  (memory 1)
  (func (export "call") (param i32 i32 i32 i32) (result i32)
    (call $call (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
  (func (export "call2") (param i32 i32 i32 i32 i32 i32 i32) (result i32)
    (call $call2 (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4)
                 (local.get 5) (local.get 6)))
  (func (export "fetch") (param i32 i32) (result i32) (call $fetch (local.get 0) (local.get 1)))))wat";

class SyscallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight value bytes plus one tag byte and one length byte make up the 10 that the calls
    // return.
    chain_.Set("me", "key", "12345678");  // a GetResponse of 10 bytes
    sandbox_ = contract::sandbox::NewQModelCache({&chain_, nullptr});
    call_ = ctxmgr_.MakeContext();
    call_->contract_name = "me";
    // The call gets a bare pointer, so sandbox_ has to stay alive for as long as call_ is used.
    call_->state = sandbox_.get();
    auto b = lorvic::testwat::Wat(kWat);
    auto code = exec::NewInterpCode(std::string(b.begin(), b.end()), NewSyscallResolver(&svc_));
    ASSERT_TRUE(code.ok()) << code.status().ToString();
    code_ = *code;
    ctx_ = std::move(*code_->NewContext({1 << 30}));
    // This ties the instance to the running call: the syscalls take the context id from here, so
    // without it they could not find call_.
    ctx_->SetUserData(kCtxIdKey, int64_t{call_->id});
  }
  exec::Codec Mem() { return exec::Codec(*ctx_->Memory()); }
  // Writes the method at 100 and the request at 200.
  std::pair<int64_t, int64_t> Put(const std::string& method, const std::string& req) {
    // The method must stay within 100 bytes, or the request written at 200 would overwrite its
    // end.
    auto m = Mem();
    std::memcpy(m.Bytes(100, method.size()).data(), method.data(), method.size());
    if (!req.empty()) std::memcpy(m.Bytes(200, req.size()).data(), req.data(), req.size());
    return {static_cast<int64_t>(method.size()), static_cast<int64_t>(req.size())};
  }
  // The id goes in the request's header, where a test can set one that differs from the running
  // call's id.
  std::string GetRequest(int64_t ctxid) {
    contract::sdk::GetRequest r;
    r.mutable_header()->set_ctxid(ctxid);
    r.set_key("key");
    return r.SerializeAsString();
  }

  testing::MemChain chain_;
  std::unique_ptr<contract::StateSandbox> sandbox_;
  bridge::ContextManager ctxmgr_;
  // The service keeps the address of ctxmgr_, so ctxmgr_ is declared first: it is built before the
  // service and destroyed after it.
  bridge::SyscallService svc_{&ctxmgr_, nullptr};
  std::shared_ptr<bridge::Context> call_;
  std::shared_ptr<exec::Code> code_;
  std::unique_ptr<exec::Context> ctx_;
};

TEST_F(SyscallTest, CallAndFetch) {
  // The request names context 7; the server looks up the running call's own id.
  auto [ml, rl] = Put("GetObject", GetRequest(7));
  EXPECT_EQ(*ctx_->Exec("call", {100, ml, 200, rl}), 10);
  // The length must match the pending response exactly. A mismatch traps but keeps the response,
  // which is why the next fetch still succeeds.
  EXPECT_EQ(ctx_->Exec("fetch", {1000, 9}).status().message(),
            "exec: call fetchResponse with bad length, got 9, expect 10");
  // The 1 is the success flag of the operation. This fetch also consumes the response, so the same
  // fetch repeated below traps.
  EXPECT_EQ(*ctx_->Exec("fetch", {1000, 10}), 1);
  contract::sdk::GetResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Mem().String(1000, 10)));
  EXPECT_EQ(resp.value(), "12345678");
  EXPECT_EQ(ctx_->Exec("fetch", {1000, 10}).status().message(),
            "exec: call fetchResponse on nil value");

  // An unknown operation is an answer with the error flag, not a trap.
  std::tie(ml, rl) = Put("putobject", "");
  // Operation names are matched by case: "putobject" is not PutObject. The 24 is the length of the
  // error text, fetched next with flag 0.
  EXPECT_EQ(*ctx_->Exec("call", {100, ml, 200, 0}), 24);
  EXPECT_EQ(*ctx_->Exec("fetch", {1000, 24}), 0);
  EXPECT_EQ(Mem().String(1000, 24), "syscall method not found");

  // A range that ends at the memory size traps; one byte earlier it is read.
  EXPECT_EQ(ctx_->Exec("call", {100, ml, 65536 - 10, 10}).status().message(),
            "exec: invalid address:0x10000");
  // The operation is still the unknown one, so ok() shows only that the range was read without a
  // trap.
  EXPECT_TRUE(ctx_->Exec("call", {100, ml, 65536 - 11, 10}).ok());
}

TEST_F(SyscallTest, GasCountsTheBytesBothWays) {
  // The same operation with a longer request, and one whose answer is longer: each byte in
  // and out adds to the call's gas.
  struct Run {
    int64_t gas, request, answer;
  };
  auto run = [&](const std::string& key) {
    contract::sdk::GetRequest r;
    r.set_key(key);
    auto [ml, rl] = Put("GetObject", r.SerializeAsString());
    // The counter runs on across calls, so it is cleared to make GasUsed cover this one call.
    ctx_->ResetGasUsed();
    int64_t answer = *ctx_->Exec("call", {100, ml, 200, rl});
    return Run{ctx_->GasUsed(), rl, answer};
  };
  const std::string long_key(1000, 'k');
  // Only the long key has a value; "nokey" is left unset so that its answer stays short.
  chain_.Set("me", long_key, std::string(5000, 'v'));
  Run small = run("nokey");
  Run big = run(long_key);
  // The value's 5000 bytes come with a tag byte and a two-byte length, so the answer is 5003
  // bytes.
  EXPECT_GT(big.answer, 5000);
  // Both runs execute the same instructions with the same method name, so subtracting cancels the
  // fixed cost and leaves the price of the bytes. The requests are 7 and 1003 bytes, for example,
  // which adds 996 to the difference before the answers are counted.
  EXPECT_EQ(big.gas - small.gas,
            ((big.request - small.request) + (big.answer - small.answer)) * exec::kHostGasPerByte);
}

TEST_F(SyscallTest, CallVersion2) {
  auto [ml, rl] = Put("GetObject", GetRequest(0));
  // 77 is neither 0 nor 1, so the checks can tell a written flag from an untouched one.
  Mem().SetUint32(500, 77);
  // After the method and the request come the response buffer, its capacity and the address of the
  // success flag. The result is the response's length, whether or not it fitted.
  EXPECT_EQ(*ctx_->Exec("call2", {100, ml, 200, rl, 1000, 1024, 500}), 10);
  EXPECT_EQ(Mem().Uint32(500), 1u);
  EXPECT_EQ(ctx_->Exec("fetch", {2000, 10}).status().message(),
            "exec: call fetchResponse on nil value")
      << "a response that fits leaves nothing pending";

  Mem().SetUint32(500, 77);
  // With room for 4 bytes the result is still 10, which tells the caller how much to fetch. The
  // response stays pending, and the fetch below collects it.
  EXPECT_EQ(*ctx_->Exec("call2", {100, ml, 200, rl, 3000, 4, 500}), 10);
  EXPECT_EQ(Mem().Uint32(500), 77u) << "a response too long for the buffer writes nothing";
  // Nothing has used address 3000 before, so a zero here means that not even the first 4 bytes
  // were copied.
  EXPECT_EQ(Mem().Uint32(3000), 0u);
  EXPECT_EQ(*ctx_->Exec("fetch", {2000, 10}), 1);

  // An operation's error, here for a call that has ended.
  ctxmgr_.DestroyContext(*call_);
  // The fixture still shares ownership of call_, so its id can be read after the manager has
  // dropped the context.
  const std::string want = "bad ctx id:" + std::to_string(call_->id);
  // The error text takes the same path as a normal response: it lands in the buffer and its length
  // is returned. Only the flag, now 0, marks it as an error.
  EXPECT_EQ(*ctx_->Exec("call2", {100, ml, 200, rl, 1000, 1024, 500}),
            static_cast<int64_t>(want.size()));
  EXPECT_EQ(Mem().Uint32(500), 0u);
  EXPECT_EQ(Mem().String(1000, static_cast<uint32_t>(want.size())), want);
}

// Entries end at the first newline of a write; long text is posted at 1024 bytes.
TEST(DebugWriterTest, EntriesEscapingAndCap) {
  // Text without a closing newline is held and not posted: "ab\ncd\nef" yields just "ab" while
  // "cd\nef" waits. A later newline posts the held text, with its inner newline written as \x0a.
  // The 5000-byte case expects a single entry, so 1024 is the point at which the buffer posts, not
  // the size of a piece.
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> posted;
  } cases[] = {
      {"only the first newline of a write ends an entry", {std::string("ab\ncd\nef", 8)}, {"ab"}},
      {"a later write brings the newline", {"ab\ncd\nef", "\n"}, {"ab", "cd\\x0aef"}},
      {"a lone newline posts an empty entry", {"\n"}, {""}},
      {"control bytes and backslashes are escaped",
       {std::string("a\x1b[31m\\b\xff\n", 10)},
       {"a\\x1b[31m\\x5cb\\xff"}},
      {"5000 bytes without newline: the buffer posts at 1024",
       {std::string(5000, 'x')},
       {std::string(5000, 'x')}},
      {"the bytes before the newline fill the buffer: it posts, then an empty entry",
       {std::string(1024, 'y') + "\n"},
       {std::string(1024, 'y'), ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> posted;
    // The callback keeps a reference to posted, so posted is declared before the writer. Each case
    // gets a fresh writer so that held text cannot leak into the next one.
    DebugWriter w([&](const std::string& t) { posted.push_back(t); });
    for (const auto& p : c.writes) w.Write(p);
    EXPECT_EQ(posted, c.posted) << c.what;
  }

  std::vector<std::string> posted;
  DebugWriter w([&](const std::string& t) { posted.push_back(t); });
  // Each write stays under 1024 bytes before its newline, so it is the newline that posts it. The
  // million bytes in all are meant to run past the cap.
  for (int i = 0; i < 1000; ++i) w.Write(std::string(1000, 'z') + "\n");
  size_t total = 0, markers = 0;
  for (const auto& p : posted) {
    // The marker is counted apart because its text is not part of the capped output; total must
    // equal the cap exactly.
    if (p == kDebugTruncatedMarker) {
      ++markers;
    } else {
      total += p.size();
    }
  }
  EXPECT_EQ(total, kMaxDebugOutputPerCall) << "a call's debug output is capped";
  EXPECT_EQ(markers, 1u);
  EXPECT_EQ(posted.back(), kDebugTruncatedMarker) << "nothing is posted after the marker";
}

}  // namespace
}  // namespace qchain::qvm

namespace qchain::qvm {
namespace {

// Built-ins that place results through the contract's allocator: its answers and its gas.
TEST(BuiltinAllocTest, AllocatorAnswersAndGas) {
  // The names sit at fixed addresses: "hex" at 16, "sha256" at 20 and "SHA256" at 27. enc and dec
  // have the result's address stored at 200 and its length at 204, and hash writes its digest at
  // 300. The allocator keeps its next free address in the word at 0, where zero means first use,
  // so nothing else may write there.
  constexpr char kWat[] = R"wat((module
    (import "env" "_qvm_encode" (func $enc (param i32 i32 i32 i32 i32) (result i32)))
    (import "env" "_qvm_decode" (func $dec (param i32 i32 i32 i32 i32) (result i32)))
    (import "env" "_qvm_hash" (func $hash (param i32 i32 i32 i32 i32) (result i32)))
    (memory 1)
    (data (i32.const 16) "hex\00sha256\00SHA256\00")
    (data (i32.const 64) "\ab\01")
    (data (i32.const 80) "AB01zz1")
    (global $mode (mut i32) (i32.const 0))
    (func (export "mode") (param i32) (global.set $mode (local.get 0)))
    ;; mode 0: a bump allocator from 4096; 1: always null; 2: burns gas forever.
    (func (export "_malloc") (param i32) (result i32) (local i32)
      (if (i32.eq (global.get $mode) (i32.const 1)) (then (return (i32.const 0))))
      (if (i32.eq (global.get $mode) (i32.const 2)) (then (loop $l (br $l))))
      (local.set 1 (i32.load (i32.const 0)))
      (if (i32.eqz (local.get 1)) (then (local.set 1 (i32.const 4096))))
      (i32.store (i32.const 0) (i32.add (local.get 1) (local.get 0)))
      (local.get 1))
    (func (export "enc") (param i32 i32) (result i32)
      (call $enc (i32.const 16) (local.get 0) (local.get 1) (i32.const 200) (i32.const 204)))
    (func (export "dec") (param i32 i32) (result i32)
      (call $dec (i32.const 16) (local.get 0) (local.get 1) (i32.const 200) (i32.const 204)))
    (func (export "hash") (param i32 i32) (result i32)
      (call $hash (local.get 0) (i32.const 64) (i32.const 2) (i32.const 300) (local.get 1)))))wat";
  auto b = lorvic::testwat::Wat(kWat);
  auto resolver = std::make_shared<exec::MultiResolver>(
      std::vector<std::shared_ptr<const exec::Resolver>>{emscripten::Resolver(),
                                                         BuiltinResolver()});
  auto code = exec::NewInterpCode(std::string(b.begin(), b.end()), resolver);
  ASSERT_TRUE(code.ok()) << code.status().ToString();
  // The finite gas limit is what ends the endless loop of mode 2.
  auto ctx = std::move(*(*code)->NewContext({1000000}));
  exec::Codec m(*ctx->Memory());

  // The two bytes ab 01 become four lower-case digits, placed in a block from _malloc.
  EXPECT_EQ(*ctx->Exec("enc", {64, 2}), 0);
  EXPECT_EQ(m.Uint32(204), 4u);
  EXPECT_EQ(m.String(m.Uint32(200), 4), "ab01");
  // The input is the upper-case "AB01", so decoding accepts digits that encoding would not
  // produce.
  EXPECT_EQ(*ctx->Exec("dec", {80, 4}), 0);
  EXPECT_EQ(m.String(m.Uint32(200), 2), "\xab\x01");
  // Clearing the pointer left by the last decoding makes any write by the failing calls visible.
  m.SetUint32(200, 0);
  // Address 82 holds "01zz". Bad input is reported as result 1 and does not trap, so the contract
  // can handle it.
  EXPECT_EQ(*ctx->Exec("dec", {82, 4}), 1) << "not hex";
  EXPECT_EQ(*ctx->Exec("dec", {80, 3}), 1) << "odd length";
  EXPECT_EQ(m.Uint32(200), 0u) << "nothing written for a failed decoding";

  // sha256 with a 16-byte output writes 16 bytes; another name traps.
  m.SetUint32(316, 0x5a5a5a5a);
  // The word at 316 starts right after the 16 bytes at 300, so its pattern survives only if the
  // 32-byte digest is cut to the output size.
  EXPECT_EQ(*ctx->Exec("hash", {20, 16}), 0);
  EXPECT_EQ(m.Uint32(316), 0x5a5a5a5au);
  EXPECT_EQ(ctx->Exec("hash", {27, 32}).status().message(), "exec: hash SHA256 not found");

  ASSERT_TRUE(ctx->Exec("mode", {1}).ok());
  // Even an empty input asks the allocator for a block, so a null answer traps here too.
  EXPECT_EQ(ctx->Exec("enc", {64, 0}).status().message(), "exec: run out of memory");
  ASSERT_TRUE(ctx->Exec("mode", {2}).ok());
  EXPECT_EQ(ctx->Exec("enc", {64, 2}).status().message(), "exec: out of gas")
      << "gas runs out inside the allocator: the call's own out-of-gas failure";
}

// A built-in's gas grows with the bytes it processes; a limit that cannot pay for them stops it.
TEST(BuiltinGasTest, HashGasGrowsWithTheBytesHashed) {
  // Four pages hold 262144 bytes, enough for the longest input, 1024 + 200000. The name at 16 and
  // the digest at 64 lie below the input and do not overlap it.
  constexpr char kWat[] = R"wat((module
    (import "env" "_qvm_hash" (func $hash (param i32 i32 i32 i32 i32) (result i32)))
    (memory 4)
    (data (i32.const 16) "sha256\00")
    (func (export "hash") (param i32) (result i32)
      (call $hash (i32.const 16) (i32.const 1024) (local.get 0) (i32.const 64) (i32.const 32)))))wat";
  auto b = lorvic::testwat::Wat(kWat);
  auto code = exec::NewInterpCode(std::string(b.begin(), b.end()), BuiltinResolver());
  ASSERT_TRUE(code.ok()) << code.status().ToString();
  auto ctx = std::move(*(*code)->NewContext({int64_t{1} << 40}));
  auto gas_of = [&](int64_t n) {
    ctx->ResetGasUsed();
    EXPECT_TRUE(ctx->Exec("hash", {n}).ok()) << n;
    return ctx->GasUsed();
  };
  // Hashing zero bytes gives the cost of the instructions and of any fixed charge, which is the
  // same for every length and is subtracted below.
  const int64_t base = gas_of(0);
  for (int64_t n : {1, 1000, 100000, 200000}) {
    EXPECT_EQ(gas_of(n) - base, n * exec::kHostGasPerByte) << n << " bytes hashed";
  }
  // With a limit below the bytes' price the call fails as out of gas, and hashes nothing.
  auto small = std::move(*(*code)->NewContext({50000}));
  EXPECT_EQ(small->Exec("hash", {100000}).status().message(), "exec: out of gas");
  // The refused charge is not added to the count, so the count stays within the limit.
  EXPECT_LE(small->GasUsed(), 50000);
  // The count is not reset in between, so this call succeeds only if the failed one left enough
  // gas.
  EXPECT_TRUE(small->Exec("hash", {1000}).ok()) << "a failed charge leaves the count as it was";
}

}  // namespace
}  // namespace qchain::qvm
