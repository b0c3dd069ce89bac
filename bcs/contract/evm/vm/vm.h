// The Ethereum virtual machine at the Shanghai rules: the opcodes, their gas, memory expansion,
// warm and cold access, LOG0-LOG4, the four call kinds, CREATE and CREATE2, RETURN and REVERT
// data and a call depth of 1024. Precompiled contracts live at addresses 2 to 5 only (SHA-256,
// RIPEMD-160, identity, modular exponentiation); address 1 and 6 onward are plain accounts.
//
// The machine reads accounts and storage through a StateHost and block fields through a
// BlockHost. It keeps every write of a run in its own journal (storage words, transfers, logs,
// created code) so that a reverted frame leaves nothing behind, and hands the survivors to the
// hosts only when the whole run succeeds: logs first, then transfers, then storage. Value is
// never checked against a balance: the host's Transfer decides. Balances read as zero.
//
// Fixed environment: gas price 0, coinbase the zero address, prevrandao 0, base fee 0, chain id
// 1, block gas limit 4294967295; number and timestamp come from the BlockHost.
//
// A Machine holds no state between runs: one object may serve many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/contract/evm/vm/uint256.h"
#include "lib/utils/status.h"

namespace qchain::evm {

// Failures of a run. A revert carries the reverted data in RunResult::output.
inline constexpr ErrorCode kErrOutOfGas{"out of gas"};
inline constexpr ErrorCode kErrRevert{"execution reverted"};
inline constexpr ErrorCode kErrInvalidOpcode{"invalid opcode"};
inline constexpr ErrorCode kErrStackUnderflow{"stack underflow"};
inline constexpr ErrorCode kErrStackOverflow{"stack limit reached 1024"};
inline constexpr ErrorCode kErrBadJump{"invalid jump destination"};
inline constexpr ErrorCode kErrWriteProtection{"write protection"};
inline constexpr ErrorCode kErrReturnDataOutOfBounds{"return data out of bounds"};
inline constexpr ErrorCode kErrCodeSizeExceeded{"max code size exceeded"};
inline constexpr ErrorCode kErrInitcodeSizeExceeded{"max initcode size exceeded"};
inline constexpr ErrorCode kErrInvalidCode{"invalid code: must not begin with 0xef"};
inline constexpr ErrorCode kErrAddressCollision{"contract address collision"};
inline constexpr ErrorCode kErrCallDepth{"max call depth exceeded"};

inline constexpr int kMaxCallDepth = 1024;
inline constexpr size_t kMaxCodeSize = 24576;
inline constexpr size_t kMaxInitcodeSize = 2 * kMaxCodeSize;
inline constexpr uint64_t kChainId = 1;
inline constexpr uint64_t kBlockGasLimit = 4294967295ULL;

using Address = std::array<uint8_t, 20>;
using Word = std::array<uint8_t, 32>;

inline std::string_view AsText(const Address& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}
Address AddressFromBytes(std::string_view twenty);  // first 20 bytes, zero-padded
Address AddressFromWord(const uint256& w);          // the low 20 bytes
uint256 WordFromAddress(const Address& a);

struct Account {
  Address address{};
  std::string code;
  uint64_t nonce = 0;
};

// Account state as the machine sees it. GetAccount answers false for no account.
class StateHost {
 public:
  virtual ~StateHost() = default;
  virtual bool GetAccount(const Address& address, Account* out) = 0;
  // Big-endian bytes of the word (empty or short reads as zero-padded on the left).
  virtual std::string GetStorage(const Address& address, const Word& key) = 0;
  virtual Status SetStorage(const Address& address, const Word& key, const Word& value) = 0;
  virtual Status UpdateAccount(const Account& account) = 0;
  virtual Status RemoveAccount(const Address& address) = 0;
  virtual Status Transfer(const Address& from, const Address& to, const uint256& amount) = 0;
};

class BlockHost {
 public:
  virtual ~BlockHost() = default;
  virtual uint64_t LastBlockHeight() = 0;
  virtual int64_t LastBlockTime() = 0;  // seconds
  virtual std::string BlockHash(uint64_t height) = 0;
};

struct Log {
  Address address{};
  std::vector<Word> topics;
  std::string data;
};

enum class CallKind { kCall = 0, kCallCode = 1, kDelegateCall = 2, kStaticCall = 3 };

struct CallEvent {
  CallKind kind = CallKind::kCall;
  Address caller{};
  Address callee{};
  uint256 value;
  int depth = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Every inner call frame as it ends, with its outcome; for observers only.
  virtual void Call(const CallEvent& event, const Status& outcome) {}
  // Every log of a successful run, in order; an error fails the run.
  virtual Status Log(const evm::Log& log) = 0;
};

// One top-level run. With kCallCode (the chain's call kind) or kCall the callee's code runs on
// the callee's storage; no value moves for the top-level frame itself.
struct RunParams {
  CallKind kind = CallKind::kCallCode;
  Address origin{};
  Address caller{};
  Address callee{};
  std::string input;
  uint256 value;
};

struct RunResult {
  Status status;       // ok, or why the run failed (kErrRevert for REVERT)
  std::string output;  // the returned or reverted data
};

class Machine {
 public:
  // Runs `code` as the callee's and decrements *gas by what the run spends; a failure other
  // than a revert spends all of it. Never throws.
  RunResult Run(StateHost& state, BlockHost& block, EventSink& sink, const RunParams& params,
                std::string_view code, uint64_t* gas) const;
};

// The revert reason of Error(string) data, or "0x" + hex of other non-empty data.
std::string RevertReason(std::string_view data);

}  // namespace qchain::evm
