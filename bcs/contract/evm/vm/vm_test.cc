#include "bcs/contract/evm/vm/vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bcs/contract/evm/vm/testing.h"
#include "lib/utils/hex.h"

namespace qchain::evm {
namespace {

using testing::Addr;
using testing::MemoryHost;

std::string Hex(std::string_view h) { return *utils::HexDecode(h); }

struct Outcome {
  RunResult result;
  uint64_t gas_used = 0;
};

Outcome RunCode(MemoryHost& host, std::string_view code_hex, std::string input = {},
                uint64_t gas = 1000000) {
  Machine vm;
  RunParams p;
  p.caller = Addr(0xca);
  p.callee = Addr(0xee);
  p.input = std::move(input);
  std::string code = Hex(code_hex);
  host.code[p.callee] = code;
  uint64_t left = gas;
  Outcome o;
  o.result = vm.Run(host, host, host, p, code, &left);
  o.gas_used = gas - left;
  return o;
}

TEST(Machine, CodeTable) {
  struct Case {
    const char* name;
    const char* code;
    const ErrorCode* error;  // nullptr: success
    const char* output;      // hex
    uint64_t gas;            // execution gas; 0 with an error other than revert means all
  };
  const Case cases[] = {
      // PUSH1 2 PUSH1 3 ADD PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN
      {"add and return", "6002600301600052602060 00f3", nullptr,
       "0000000000000000000000000000000000000000000000000000000000000005", 24},
      // PUSH0 PUSH0 REVERT: a revert keeps the gas left
      {"empty revert", "5f5ffd", &kErrRevert, "", 4},
      // PUSH1 0xaa PUSH1 0 MSTORE8 PUSH1 1 PUSH1 0 REVERT
      {"revert with data", "60aa60005360016000fd", &kErrRevert, "aa", 18},
      {"invalid instruction spends everything", "fe", &kErrInvalidOpcode, "", 0},
      {"undefined opcode", "0c", &kErrInvalidOpcode, "", 0},
      {"stack underflow", "01", &kErrStackUnderflow, "", 0},
      // PUSH1 3 JUMP: byte 3 is not a JUMPDEST
      {"jump to a non-destination", "600356", &kErrBadJump, "", 0},
      // PUSH1 4 JUMP PUSH1 0x5b: the 5b is push data, not a destination
      {"jump into push data", "600456605b", &kErrBadJump, "", 0},
      // PUSH1 4 JUMP INVALID JUMPDEST STOP
      {"jump over invalid", "600456fe5b00", nullptr, "", 12},
      // PUSH32 2^256-1 MLOAD: an offset no gas can pay for is out of gas, not a wrap
      {"huge memory offset", "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff51",
       &kErrOutOfGas, "", 0},
      // PUSH1 1 PUSH1 0 PUSH8 2^64-1 MSTORE: offset + 32 overflows 64 bits
      {"offset plus size past 64 bits", "6001600067ffffffffffffffff52", &kErrOutOfGas, "", 0},
      // PUSH1 32 PUSH32 2^256-1 PUSH1 0 CALLDATACOPY PUSH1 32 PUSH1 0 RETURN: a source offset
      // past the data copies zeros
      {"calldatacopy from a huge offset",
       "60207fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff600037602060 00f3",
       nullptr, "0000000000000000000000000000000000000000000000000000000000000000", 24},
      // PUSH1 1 PUSH1 0 PUSH1 0 RETURNDATACOPY: nothing was returned yet
      {"returndatacopy out of bounds", "6001600060003e", &kErrReturnDataOutOfBounds, "", 0},
      // PUSH0 PUSH0 RETURNDATACOPY: an empty copy at offset 0 is fine
      {"empty returndatacopy", "5f5f5f3e", nullptr, "", 9},
      // PUSH1 2 PUSH1 0x0a EXP: 10 + 50 per exponent byte
      {"exp gas", "6002600a0a", nullptr, "", 66},
      // PUSH1 1 PUSH1 0 SSTORE PUSH1 0 SLOAD: cold set 22100, then a warm read 100
      {"sstore then sload", "6001600055600054", nullptr, "", 22100 + 100 + 9},
      // PUSH1 0 SLOAD PUSH1 0 SLOAD: cold 2100, warm 100
      {"cold then warm sload", "600054600054", nullptr, "", 2100 + 100 + 6},
      // PUSH1 32 PUSH0 KECCAK256 of one zero word: 30 + 6 + memory 3
      {"keccak of a word", "60205f20", nullptr, "", 3 + 2 + 30 + 6 + 3},
      // PUSH0 truncated: PUSH2 with one byte left reads as zero on the right
      {"truncated push", "6101", nullptr, "", 3},
      // ADDRESS BALANCE: the callee is warm; balances read zero
      {"balance of the callee", "3031", nullptr, "", 102},
      // PUSH1 0x77 BALANCE: a cold address costs 2600
      {"cold balance", "607731", nullptr, "", 2603},
  };
  for (const auto& c : cases) {
    MemoryHost host;
    std::string code = c.code;
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
    Outcome o = RunCode(host, code);
    if (c.error) {
      EXPECT_TRUE(o.result.status.Is(*c.error)) << c.name << ": " << o.result.status.ToString();
    } else {
      EXPECT_TRUE(o.result.status.ok()) << c.name << ": " << o.result.status.ToString();
    }
    EXPECT_EQ(utils::HexEncode(o.result.output), c.output) << c.name;
    uint64_t want = c.gas == 0 && c.error && c.error != &kErrRevert ? 1000000 : c.gas;
    EXPECT_EQ(o.gas_used, want) << c.name;
  }
}

TEST(Machine, WritesReachTheHostOnlyWhenTheRunSucceeds) {
  // PUSH1 1 PUSH1 0 SSTORE PUSH0 PUSH0 LOG0 PUSH0 PUSH0 REVERT
  MemoryHost host;
  Outcome o = RunCode(host, "60016000555f5fa05f5ffd");
  EXPECT_TRUE(o.result.status.Is(kErrRevert));
  EXPECT_EQ(host.set_storage_calls, 0);
  EXPECT_TRUE(host.logs.empty());
  // The same without the revert writes the word and the log.
  MemoryHost ok_host;
  Outcome ok = RunCode(ok_host, "60016000555f5fa000");
  ASSERT_TRUE(ok.result.status.ok()) << ok.result.status.ToString();
  EXPECT_EQ(ok_host.Read(Addr(0xee), 0), uint256(1));
  EXPECT_EQ(ok_host.logs.size(), 1u);
  // Writing back the original value leaves nothing to write.
  MemoryHost same;
  Outcome s = RunCode(same, "6001600055600060005500");
  ASSERT_TRUE(s.result.status.ok());
  EXPECT_EQ(same.set_storage_calls, 0);
}

TEST(Machine, RevertedInnerCallLeavesNoTrace) {
  MemoryHost host;
  // Inner contract 0x11: PUSH1 7 PUSH1 0 SSTORE PUSH0 PUSH0 LOG0 PUSH0 PUSH0 REVERT
  host.code[Addr(0x11)] = Hex("60076000555f5fa05f5ffd");
  // Outer: CALL(gas, 0x11, value 5, 0, 0, 0, 0), store the flag at slot 1, then
  // SSTORE slot 2 = 9, STOP.
  // PUSH0 PUSH0 PUSH0 PUSH0 PUSH1 5 PUSH1 0x11 GAS CALL PUSH1 1 SSTORE PUSH1 9 PUSH1 2 SSTORE STOP
  Outcome o = RunCode(host, "5f5f5f5f600560115af1600155600960025500");
  ASSERT_TRUE(o.result.status.ok()) << o.result.status.ToString();
  EXPECT_EQ(host.Read(Addr(0x11), 0), uint256());  // undone
  EXPECT_EQ(host.Read(Addr(0xee), 1), uint256());  // the call failed
  EXPECT_EQ(host.Read(Addr(0xee), 2), uint256(9));
  EXPECT_TRUE(host.logs.empty());
  EXPECT_TRUE(host.transfers.empty());  // the value went back with the revert
}

TEST(Machine, ValueCallsMoveThroughTheHost) {
  MemoryHost host;
  host.code[Addr(0x11)] = Hex("00");
  // CALL(gas, 0x11, value 5, 0, 0, 0, 0) then STOP
  Outcome o = RunCode(host, "5f5f5f5f600560115af100");
  ASSERT_TRUE(o.result.status.ok()) << o.result.status.ToString();
  ASSERT_EQ(host.transfers.size(), 1u);
  EXPECT_EQ(host.transfers[0].from, Addr(0xee));
  EXPECT_EQ(host.transfers[0].to, Addr(0x11));
  EXPECT_EQ(host.transfers[0].amount, uint256(5));
}

TEST(Machine, StaticCallForbidsWrites) {
  MemoryHost host;
  host.code[Addr(0x11)] = Hex("6001600055");  // SSTORE
  // STATICCALL(gas, 0x11, 0, 0, 0, 0) PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN
  Outcome o = RunCode(host, "5f5f5f5f60115afa60005260206000f3");
  ASSERT_TRUE(o.result.status.ok());
  EXPECT_EQ(uint256::FromBigEndian(o.result.output), uint256());  // the call failed
  EXPECT_EQ(host.set_storage_calls, 0);
}

TEST(Machine, DeepRecursionEndsCleanly) {
  MemoryHost host;
  // CALL(gas, ADDRESS, 0, 0, 0, 0, 0) forever: ends by gas or depth, never by a crash.
  Outcome o = RunCode(host, "5f5f5f5f5f305af100", {}, 4294967295ULL);
  EXPECT_TRUE(o.result.status.ok()) << o.result.status.ToString();
}

TEST(Machine, CreateRunsInitCodeAndKeepsTheCodeForTheRun) {
  MemoryHost host;
  // Init code returning the runtime code 0x602a60005260206000f3 (returns 42):
  // PUSH10 <runtime> PUSH1 0 MSTORE PUSH1 10 PUSH1 22 RETURN
  std::string init = "69602a60005260206000f3600052600a6016f3";
  // Outer: store the init code in memory, CREATE, then CALL the new address and return its
  // output. PUSH19 <init> PUSH1 0 MSTORE PUSH1 19 PUSH1 13 PUSH0 CREATE
  // (address on the stack) PUSH1 32 PUSH1 0 PUSH0 PUSH0 DUP5 GAS STATICCALL POP
  // PUSH1 32 PUSH1 0 RETURN
  std::string outer =
      "72" + init + "600052" + "6013600d5ff0" + "602060005f5f845afa50" + "60206000f3";
  Outcome o = RunCode(host, outer);
  ASSERT_TRUE(o.result.status.ok()) << o.result.status.ToString();
  EXPECT_EQ(uint256::FromBigEndian(o.result.output), uint256(42));
}

TEST(Machine, RevertReasonText) {
  // Error("no") as solc encodes it
  std::string data =
      Hex("08c379a0"
          "0000000000000000000000000000000000000000000000000000000000000020"
          "0000000000000000000000000000000000000000000000000000000000000002"
          "6e6f000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(RevertReason(data), "no");
  EXPECT_EQ(RevertReason(Hex("01ff")), "0x01ff");
  EXPECT_EQ(RevertReason(""), "");
  // A length past the end is shown as raw data, not read out of bounds.
  std::string bad = data;
  bad[4 + 32 + 31] = '\x7f';
  EXPECT_EQ(RevertReason(bad).substr(0, 10), "0x08c379a0");
}

}  // namespace
}  // namespace qchain::evm
