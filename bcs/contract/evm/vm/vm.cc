/*
 * Interprets contract bytecode and holds back its effects until the run succeeds. Machine::Run
 * builds one Execution, whose Execute loop runs a frame and recurses for nested calls and
 * creations, passing each child a Message. Accounts, storage words, logs and transfers are kept in
 * memory, and changes to accounts, words and warmth are journaled, so a failed child can be undone
 * back to a checkpoint. Only after the top frame succeeds does Commit pass the surviving writes to
 * the hosts; call notices reach the sink as each child ends, whatever its outcome.
 */
#include "bcs/contract/evm/vm/vm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "bcs/contract/evm/vm/keccak.h"
#include "bcs/contract/evm/vm/precompiles.h"
#include "lib/utils/hex.h"

namespace qchain::evm {

// Input shorter than 20 bytes fills the front and leaves zeros behind it; longer input is cut
// after the first 20.
Address AddressFromBytes(std::string_view twenty) {
  Address a{};
  std::memcpy(a.data(), twenty.data(), std::min<size_t>(20, twenty.size()));
  return a;
}

// Ignores the top 12 bytes, so words that differ only there name the same address.
Address AddressFromWord(const uint256& w) {
  uint8_t b[32];
  w.ToBigEndian(b);
  Address a;
  std::memcpy(a.data(), b + 12, 20);
  return a;
}

uint256 WordFromAddress(const Address& a) { return uint256::FromBigEndian(a.data(), 20); }

// Turns revert output into text: the message of a well-formed Error(string), nothing for empty
// output, and hex for the rest. The 68-byte minimum covers the selector and two words. The offset
// counts from after the selector, so with the usual 32 the length sits at byte 36 and the text
// starts at byte 68.
std::string RevertReason(std::string_view data) {
  // Error(string): selector 08c379a0, offset, length, bytes.
  if (data.size() >= 68 && static_cast<uint8_t>(data[0]) == 0x08 &&
      static_cast<uint8_t>(data[1]) == 0xc3 && static_cast<uint8_t>(data[2]) == 0x79 &&
      static_cast<uint8_t>(data[3]) == 0xa0) {
    uint256 off = uint256::FromBigEndian(data.substr(4, 32));
    // The size is at least 68, so the subtraction cannot wrap. The bound leaves a whole 32-byte
    // length word at the offset.
    if (off.FitsU64() && off.w[0] <= data.size() - 4 - 32) {
      uint64_t at = 4 + off.w[0];
      uint256 len = uint256::FromBigEndian(data.substr(at, 32));
      // The previous bound guarantees at + 32 <= data.size(), so this cannot wrap either, and a
      // length running past the end falls through to hex.
      if (len.FitsU64() && len.w[0] <= data.size() - at - 32) {
        return std::string(data.substr(at + 32, len.w[0]));
      }
    }
  }
  if (data.empty()) return {};
  return "0x" + utils::HexEncode(data);
}

namespace {

// Mixes bytes 0 to 7 and 12 to 19. The four between are left out, which can only cause collisions,
// since the maps still compare whole addresses.
struct AddressHash {
  size_t operator()(const Address& a) const {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 12, 8);
    return x * 0x9e3779b97f4a7c15ULL ^ y;
  }
};

struct SlotKey {
  Address address;
  Word key;
  bool operator==(const SlotKey&) const = default;
};

// Reads the low end of the key as well as the high end, because small slot numbers differ only in
// their last bytes.
struct SlotKeyHash {
  size_t operator()(const SlotKey& k) const {
    uint64_t a, b, c;
    std::memcpy(&a, k.key.data() + 24, 8);
    std::memcpy(&b, k.key.data(), 8);
    std::memcpy(&c, k.address.data() + 12, 8);
    return (a * 0x9e3779b97f4a7c15ULL) ^ (b * 0xc2b2ae3d27d4eb4fULL) ^ c;
  }
};

// Keeps the value from the start of the run beside the present one. SSTORE prices a write by
// comparing the two, and Commit skips words where they are equal.
struct Slot {
  uint256 original;
  uint256 current;
  bool warm = false;
};

// The run's own copy of an account, filled from the host on first use and changed only here until
// Commit.
struct AccountState {
  bool exists = false;
  std::string code;
  uint64_t nonce = 0;
  bool created = false;    // made by CREATE or CREATE2 in this run
  bool destroyed = false;  // SELFDESTRUCT
};

// One undoable change of the run's state.
struct JournalEntry {
  enum Kind { kStorage, kWarmSlot, kWarmAddress, kAccount };
  explicit JournalEntry(Kind k) : kind(k) {}
  Kind kind;
  // Entries about an address use only slot.address; the key matters for the storage and warm-slot
  // kinds.
  SlotKey slot{};
  uint256 prev_value;
  // A whole copy, code included, so undoing an account change is a single assignment.
  AccountState prev_account;
};

struct Transfer {
  Address from, to;
  uint256 amount;
};

enum class Halt { kStop, kReturn, kRevert, kFail };

// A frame that fails by anything but a revert reports zero gas left. A revert keeps its unspent
// gas and its output.
struct FrameResult {
  Status status;
  std::string output;
  int64_t gas_left = 0;
};

// What a frame is told about its call. The code itself is passed separately, since a delegated
// call runs one account's code on another's storage.
struct Message {
  CallKind kind = CallKind::kCall;
  int depth = 0;
  Address caller{};
  Address recipient{};  // whose storage and address the code sees
  uint256 value;
  // A view: the caller must keep the bytes alive until the frame returns.
  std::string_view input;
  int64_t gas = 0;
  bool is_static = false;
  bool is_create = false;
};

constexpr int kStackLimit = 1024;
constexpr uint64_t kMaxMemory = 1ULL << 32;  // beyond this no gas limit could pay

// The gas here is the fixed part, charged before the handler runs; zero often means that the
// handler works out the price itself. The item counts let the loop check the stack once, so
// handlers index it without further tests.
struct OpInfo {
  int16_t gas = 0;
  int8_t in = 0;
  int8_t out = 0;
  bool defined = false;
};

// Opcodes not set here keep defined == false and fail in the loop before reaching a handler.
constexpr std::array<OpInfo, 256> MakeOpTable() {
  std::array<OpInfo, 256> t{};
  auto set = [&t](int op, int gas, int in, int out) {
    t[op] = {static_cast<int16_t>(gas), static_cast<int8_t>(in), static_cast<int8_t>(out), true};
  };
  set(0x00, 0, 0, 0);                                                   // STOP
  set(0x01, 3, 2, 1);                                                   // ADD
  set(0x02, 5, 2, 1);                                                   // MUL
  set(0x03, 3, 2, 1);                                                   // SUB
  set(0x04, 5, 2, 1);                                                   // DIV
  set(0x05, 5, 2, 1);                                                   // SDIV
  set(0x06, 5, 2, 1);                                                   // MOD
  set(0x07, 5, 2, 1);                                                   // SMOD
  set(0x08, 8, 3, 1);                                                   // ADDMOD
  set(0x09, 8, 3, 1);                                                   // MULMOD
  set(0x0a, 10, 2, 1);                                                  // EXP
  set(0x0b, 5, 2, 1);                                                   // SIGNEXTEND
  for (int op = 0x10; op <= 0x14; ++op) set(op, 3, 2, 1);               // LT GT SLT SGT EQ
  set(0x15, 3, 1, 1);                                                   // ISZERO
  for (int op = 0x16; op <= 0x18; ++op) set(op, 3, 2, 1);               // AND OR XOR
  set(0x19, 3, 1, 1);                                                   // NOT
  for (int op = 0x1a; op <= 0x1d; ++op) set(op, 3, 2, 1);               // BYTE SHL SHR SAR
  set(0x20, 30, 2, 1);                                                  // KECCAK256
  set(0x30, 2, 0, 1);                                                   // ADDRESS
  set(0x31, 0, 1, 1);                                                   // BALANCE
  set(0x32, 2, 0, 1);                                                   // ORIGIN
  set(0x33, 2, 0, 1);                                                   // CALLER
  set(0x34, 2, 0, 1);                                                   // CALLVALUE
  set(0x35, 3, 1, 1);                                                   // CALLDATALOAD
  set(0x36, 2, 0, 1);                                                   // CALLDATASIZE
  set(0x37, 3, 3, 0);                                                   // CALLDATACOPY
  set(0x38, 2, 0, 1);                                                   // CODESIZE
  set(0x39, 3, 3, 0);                                                   // CODECOPY
  set(0x3a, 2, 0, 1);                                                   // GASPRICE
  set(0x3b, 0, 1, 1);                                                   // EXTCODESIZE
  set(0x3c, 0, 4, 0);                                                   // EXTCODECOPY
  set(0x3d, 2, 0, 1);                                                   // RETURNDATASIZE
  set(0x3e, 3, 3, 0);                                                   // RETURNDATACOPY
  set(0x3f, 0, 1, 1);                                                   // EXTCODEHASH
  set(0x40, 20, 1, 1);                                                  // BLOCKHASH
  for (int op = 0x41; op <= 0x46; ++op) set(op, 2, 0, 1);               // COINBASE .. CHAINID
  set(0x47, 5, 0, 1);                                                   // SELFBALANCE
  set(0x48, 2, 0, 1);                                                   // BASEFEE
  set(0x50, 2, 1, 0);                                                   // POP
  set(0x51, 3, 1, 1);                                                   // MLOAD
  set(0x52, 3, 2, 0);                                                   // MSTORE
  set(0x53, 3, 2, 0);                                                   // MSTORE8
  set(0x54, 0, 1, 1);                                                   // SLOAD
  set(0x55, 0, 2, 0);                                                   // SSTORE
  set(0x56, 8, 1, 0);                                                   // JUMP
  set(0x57, 10, 2, 0);                                                  // JUMPI
  set(0x58, 2, 0, 1);                                                   // PC
  set(0x59, 2, 0, 1);                                                   // MSIZE
  set(0x5a, 2, 0, 1);                                                   // GAS
  set(0x5b, 1, 0, 0);                                                   // JUMPDEST
  set(0x5f, 2, 0, 1);                                                   // PUSH0
  for (int op = 0x60; op <= 0x7f; ++op) set(op, 3, 0, 1);               // PUSH1 .. PUSH32
  // DUPn touches n items and leaves n + 1. Listing it that way makes the general underflow check
  // cover how deep it reads. SWAPn likewise needs n + 1 items and leaves as many.
  for (int n = 1; n <= 16; ++n) set(0x7f + n, 3, n, n + 1);             // DUP1 .. DUP16
  for (int n = 1; n <= 16; ++n) set(0x8f + n, 3, n + 1, n + 1);         // SWAP1 .. SWAP16
  // Besides its topics a log takes an offset and a size, so LOG2 takes four items and costs 1125
  // before its data.
  for (int n = 0; n <= 4; ++n) set(0xa0 + n, 375 + 375 * n, 2 + n, 0);  // LOG0 .. LOG4
  set(0xf0, 32000, 3, 1);                                               // CREATE
  set(0xf1, 0, 7, 1);                                                   // CALL
  set(0xf2, 0, 7, 1);                                                   // CALLCODE
  set(0xf3, 0, 2, 0);                                                   // RETURN
  set(0xf4, 0, 6, 1);                                                   // DELEGATECALL
  set(0xf5, 32000, 4, 1);                                               // CREATE2
  set(0xfa, 0, 6, 1);                                                   // STATICCALL
  set(0xfd, 0, 2, 0);                                                   // REVERT
  set(0xfe, 0, 0, 0);     // INVALID (defined, but always fails)
  set(0xff, 5000, 1, 0);  // SELFDESTRUCT
  return t;
}

constexpr std::array<OpInfo, 256> kOps = MakeOpTable();

// Rounds up without adding 31 first, which could overflow near the top of the range: 33 bytes are
// 2 words, 0 bytes are 0.
uint64_t Words(uint64_t n) { return n / 32 + (n % 32 != 0); }

// The price of the whole memory, not of a growth step; callers subtract the price of what they
// already have. 32 words cost 96 + 2 = 98. kMaxMemory limits words to 2^27, so the square fits 64
// bits.
uint64_t MemoryCost(uint64_t words) { return 3 * words + words * words / 512; }

// Marks the JUMPDEST bytes that are instructions, not push data.
std::vector<bool> AnalyzeJumpdests(std::string_view code) {
  std::vector<bool> dests(code.size());
  for (size_t pc = 0; pc < code.size(); ++pc) {
    uint8_t op = static_cast<uint8_t>(code[pc]);
    if (op == 0x5b) {
      dests[pc] = true;
    } else if (op >= 0x60 && op <= 0x7f) {
      // Skips the push data; the loop's own increment passes the opcode. In 60 5b 5b the byte at
      // index 1 is data, and only index 2 is a valid target.
      pc += op - 0x5f;
    }
  }
  return dests;
}

// The state of one run, shared by all its frames. It holds references to the hosts and the
// parameters, which must outlive it.
class Execution {
 public:
  Execution(StateHost& state, BlockHost& block, const RunParams& params)
      : state_(state), block_(block), params_(params) {}

  // Builds the depth-0 message. The addresses are warmed without journal entries, so no rollback
  // can make them cold again.
  FrameResult RunTop(std::string_view code, int64_t gas) {
    // Warm from the start: the origin, the caller, the callee, the coinbase (zero) and the
    // precompiles.
    warm_.insert(params_.origin);
    warm_.insert(params_.caller);
    warm_.insert(params_.callee);
    warm_.insert(Address{});
    for (uint8_t i = 2; i <= 5; ++i) {
      Address p{};
      p[19] = i;
      warm_.insert(p);
    }
    Message msg;
    msg.kind = params_.kind;
    msg.depth = 0;
    msg.caller = params_.caller;
    msg.recipient = params_.callee;
    // The code can read this value, but no transfer is recorded for it here; transfers_ receives
    // only those made by nested calls and creations.
    msg.value = params_.value;
    msg.input = params_.input;
    msg.gas = gas;
    return Execute(msg, code);
  }

  // Hands the run's surviving writes to the hosts.
  Status Commit(EventSink& sink) {
    // Logs go first, then transfers, storage words and accounts. The first host error ends the
    // commit, and what was already handed over is not taken back here.
    for (const Log& log : logs_) {
      Status st = sink.Log(log);
      if (!st.ok()) return st;
    }
    for (const Transfer& t : transfers_) {
      Status st = state_.Transfer(t.from, t.to, t.amount);
      if (!st.ok()) return st;
    }
    // Created accounts keep no code beyond the run, so their words are dropped with them.
    std::vector<std::pair<SlotKey, uint256>> dirty;
    for (const auto& [key, slot] : slots_) {
      // Compares the end points only: a word that went from 5 to 7 and back to 5 is not written.
      if (slot.current == slot.original) continue;
      auto it = accounts_.find(key.address);
      if (it != accounts_.end() && it->second.created) continue;
      dirty.emplace_back(key, slot.current);
    }
    // A fixed order: the same run writes the same way whatever the hash table did.
    std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) {
      if (a.first.address != b.first.address) return a.first.address < b.first.address;
      return a.first.key < b.first.key;
    });
    for (const auto& [key, value] : dirty) {
      Word w;
      value.ToBigEndian(w.data());
      Status st = state_.SetStorage(key.address, key.key, w);
      if (!st.ok()) return st;
    }
    for (const auto& [addr, acc] : accounts_) {
      // Tested before created, so an account both made and destroyed in the run is handed over as
      // a removal and not as an update.
      if (acc.destroyed) {
        Status st = state_.RemoveAccount(addr);
        if (!st.ok()) return st;
      } else if (acc.created) {
        Account a;
        a.address = addr;
        a.code = acc.code;
        a.nonce = acc.nonce;
        Status st = state_.UpdateAccount(a);
        if (!st.ok()) return st;
      }
    }
    return Status::OK();
  }

  void set_sink(EventSink* sink) { sink_ = sink; }

 private:
  // Just the lengths of three vectors that grow as the run proceeds, so taking a checkpoint copies
  // no state.
  struct Checkpoint {
    size_t journal, logs, transfers;
  };
  Checkpoint Snapshot() const { return {journal_.size(), logs_.size(), transfers_.size()}; }
  // Undoes journal entries newest first. If a word went 1, 2, 3, the entries hold 1 and then 2;
  // going backwards restores 2 and finally 1, while the other direction would stop at 2. Values
  // loaded from the hosts stay cached, since loading is not a change.
  void RevertTo(const Checkpoint& cp) {
    while (journal_.size() > cp.journal) {
      JournalEntry& e = journal_.back();
      switch (e.kind) {
        case JournalEntry::kStorage:
          slots_[e.slot].current = e.prev_value;
          break;
        case JournalEntry::kWarmSlot:
          slots_[e.slot].warm = false;
          break;
        case JournalEntry::kWarmAddress:
          warm_.erase(e.slot.address);
          break;
        case JournalEntry::kAccount:
          accounts_[e.slot.address] = std::move(e.prev_account);
          break;
      }
      journal_.pop_back();
    }
    // Logs and transfers are only appended, so cutting the tail removes exactly what came after
    // the checkpoint.
    logs_.resize(cp.logs);
    transfers_.resize(cp.transfers);
  }

  // Asks the host once per address and caches the answer, a missing account included. The returned
  // reference survives later insertions, because unordered_map does not move its elements.
  AccountState& LoadAccount(const Address& a) {
    auto it = accounts_.find(a);
    if (it != accounts_.end()) return it->second;
    AccountState st;
    Account acc;
    if (state_.GetAccount(a, &acc)) {
      st.exists = true;
      st.code = std::move(acc.code);
      st.nonce = acc.nonce;
    }
    return accounts_.emplace(a, std::move(st)).first->second;
  }

  // Must run before the change, since it copies the account as it stands. It also loads the
  // account, so a following accounts_[a] finds a filled entry and does not create a blank one.
  void SaveAccount(const Address& a) {
    JournalEntry e(JournalEntry::kAccount);
    e.slot.address = a;
    e.prev_account = LoadAccount(a);
    journal_.push_back(std::move(e));
  }

  // True when the address was cold; it is warm afterwards.
  bool WarmAddress(const Address& a) {
    if (!warm_.insert(a).second) return false;
    JournalEntry e(JournalEntry::kWarmAddress);
    e.slot.address = a;
    journal_.push_back(std::move(e));
    return true;
  }

  // The first use reads the host and fixes original for the rest of the run. Later writes and
  // rollbacks touch only current and the warm flag.
  Slot& LoadSlot(const SlotKey& k) {
    auto it = slots_.find(k);
    if (it != slots_.end()) return it->second;
    Slot s;
    s.original = uint256::FromBigEndian(state_.GetStorage(k.address, k.key));
    s.current = s.original;
    return slots_.emplace(k, s).first->second;
  }

  // Returns true if the slot was cold and journals the change, so a reverted child leaves cold
  // what it was first to touch.
  bool WarmSlot(Slot& s, const SlotKey& k) {
    if (s.warm) return false;
    s.warm = true;
    JournalEntry e(JournalEntry::kWarmSlot);
    e.slot = k;
    journal_.push_back(std::move(e));
    return true;
  }

  FrameResult Execute(const Message& msg, std::string_view code);
  FrameResult CallPrecompile(int id, const Message& msg);
  FrameResult Create(const Message& msg, std::string_view init, const Address& address);

  StateHost& state_;
  BlockHost& block_;
  const RunParams& params_;
  EventSink* sink_ = nullptr;
  std::unordered_map<Address, AccountState, AddressHash> accounts_;
  std::unordered_map<SlotKey, Slot, SlotKeyHash> slots_;
  std::unordered_set<Address, AddressHash> warm_;
  std::vector<JournalEntry> journal_;
  std::vector<Log> logs_;
  std::vector<Transfer> transfers_;
  std::vector<std::unique_ptr<uint256[]>> stacks_;  // one per depth, reused
};

// gas_left stays at its default of zero, so the caller gets back none of the gas it passed down.
FrameResult Failure(const ErrorCode& code) {
  FrameResult r;
  r.status = Status(code);
  return r;
}

// The gas of the message is the limit for the precompile. Failure costs all of it; success returns
// the difference.
FrameResult Execution::CallPrecompile(int id, const Message& msg) {
  PrecompileResult p = RunPrecompile(id, msg.input, static_cast<uint64_t>(msg.gas));
  FrameResult r;
  if (!p.ok) return Failure(kErrOutOfGas);
  r.gas_left = msg.gas - static_cast<int64_t>(p.gas_used);
  r.output = std::move(p.output);
  return r;
}

// Runs the init code and stores its output as the new account's code. It undoes nothing on
// failure: the caller takes a checkpoint first and rolls back when the status is not OK.
FrameResult Execution::Create(const Message& msg, std::string_view init, const Address& address) {
  AccountState& target = LoadAccount(address);
  // An address with code or a used nonce is taken. This is tested before anything changes.
  if (!target.code.empty() || target.nonce != 0) return Failure(kErrAddressCollision);
  SaveAccount(address);
  AccountState& acc = accounts_[address];
  acc.exists = true;
  acc.created = true;
  // With the nonce at 1 the address counts as taken even while its code is still empty, so a
  // creation nested in the init code cannot claim it again.
  acc.nonce = 1;
  acc.code.clear();
  // Recorded before the init code runs, so it comes before any transfer that code makes, and it
  // falls to the same rollback.
  if (!msg.value.IsZero()) transfers_.push_back({msg.caller, address, msg.value});
  FrameResult r = Execute(msg, init);
  if (!r.status.ok()) return r;
  if (r.output.size() > kMaxCodeSize) return Failure(kErrCodeSizeExceeded);
  if (!r.output.empty() && static_cast<uint8_t>(r.output[0]) == 0xef) {
    return Failure(kErrInvalidCode);
  }
  // Storing code costs 200 per byte: 100 bytes take 20000 from what the init code left. If that is
  // not enough, the creation fails with no gas returned.
  int64_t deposit = 200 * static_cast<int64_t>(r.output.size());
  if (r.gas_left < deposit) return Failure(kErrOutOfGas);
  r.gas_left -= deposit;
  // Journals the code as a separate change. An outer rollback first returns to the account without
  // it, then to the state before the creation.
  SaveAccount(address);
  accounts_[address].code = std::move(r.output);
  // On success the output has become code, so it is not passed on as return data.
  r.output.clear();
  return r;
}

// Ends the whole frame and gives up its gas. It works only where `result` is in scope and `return`
// leaves Execute.
#define EVM_FAIL(code)            \
  do {                            \
    result.status = Status(code); \
    result.gas_left = 0;          \
    return result;                \
  } while (0)
// Evaluates the amount once, into charge_. That matters because callers pass expressions such as
// WarmAddress(a), which change state. gas is never negative, so the casts keep its value.
#define EVM_CHARGE(amount)                                            \
  do {                                                                \
    uint64_t charge_ = (amount);                                      \
    if (charge_ > static_cast<uint64_t>(gas)) EVM_FAIL(kErrOutOfGas); \
    gas -= static_cast<int64_t>(charge_);                             \
  } while (0)

// Inside the lambdas a `return` would leave only the lambda. These forms hand back a pointer to
// the error code instead, and the switch case then turns it into EVM_FAIL; null means the frame
// goes on.
#define LAMBDA_FAIL(code) return &(code)
#define LAMBDA_CHARGE(amount)                                       \
  do {                                                              \
    uint64_t charge_ = (amount);                                    \
    if (charge_ > static_cast<uint64_t>(gas)) return &kErrOutOfGas; \
    gas -= static_cast<int64_t>(charge_);                           \
  } while (0)

// Runs one frame to its end. Gas, memory, stack height and return data are local, while accounts,
// storage, logs and warmth are shared through the Execution. Every exit sets the status and gas
// left; rolling back shared state is left to whoever started the frame, so this must not be called
// for a child without a checkpoint.
FrameResult Execution::Execute(const Message& msg, std::string_view code) {
  FrameResult result;
  // Growing the vector moves the owning pointers but not the arrays, so the `stack` pointers of
  // outer frames stay valid. A reused array keeps old values, which the underflow check hides
  // because sp starts at 0.
  if (static_cast<size_t>(msg.depth) >= stacks_.size()) stacks_.resize(msg.depth + 1);
  if (!stacks_[msg.depth]) stacks_[msg.depth] = std::make_unique<uint256[]>(kStackLimit);
  uint256* const stack = stacks_[msg.depth].get();
  int sp = 0;  // number of items
  int64_t gas = msg.gas;
  std::string memory;
  std::string return_data;
  std::vector<bool> jumpdests;
  bool analyzed = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
  const size_t code_size = code.size();

  // Grows memory to cover [off, off + size) and charges for it; off and size are stack words.
  auto expand = [&](const uint256& off, const uint256& size, uint64_t* off_out,
                    uint64_t* size_out) -> bool {
    *off_out = 0;
    *size_out = 0;
    // An empty range costs nothing whatever its offset. off_out stays 0, so callers can still add
    // it to the memory pointer.
    if (size.IsZero()) return true;
    if (!off.FitsU64() || !size.FitsU64()) return false;
    uint64_t end;
    // Rejects ranges whose end wraps or goes beyond kMaxMemory. Callers report every false from
    // here as out of gas.
    if (__builtin_add_overflow(off.w[0], size.w[0], &end) || end > kMaxMemory) return false;
    *off_out = off.w[0];
    *size_out = size.w[0];
    uint64_t words = Words(end);
    uint64_t have = memory.size() / 32;
    if (words > have) {
      // Pays only for the growth: from 1 word to 3 the price is 9 - 3 = 6. The test comes before
      // the resize, so memory that is not paid for is never allocated.
      uint64_t cost = MemoryCost(words) - MemoryCost(have);
      if (cost > static_cast<uint64_t>(gas)) return false;
      gas -= static_cast<int64_t>(cost);
      memory.resize(words * 32, '\0');
    }
    return true;
  };
  // Copies [src, src + n) of `from`, zero-padded past its end, to memory at dst.
  auto copy_padded = [&](uint64_t dst, std::string_view from, const uint256& src, uint64_t n) {
    if (n == 0) return;
    uint64_t have = 0;
    // A source offset past the end is allowed and copies nothing, leaving zeros only. With a
    // 10-byte source, src 4 and n 32, six bytes are copied and 26 zeroed. The destination must
    // already have been covered by expand.
    if (src.FitsU64() && src.w[0] < from.size()) {
      have = std::min<uint64_t>(n, from.size() - src.w[0]);
      std::memcpy(memory.data() + dst, from.data() + src.w[0], have);
    }
    std::memset(memory.data() + dst + have, 0, n - have);
  };

  size_t pc = 0;
  while (true) {
    if (pc >= code_size) break;  // an implicit STOP
    const uint8_t op = bytes[pc];
    const OpInfo& info = kOps[op];
    if (!info.defined) EVM_FAIL(kErrInvalidOpcode);
    if (sp < info.in) EVM_FAIL(kErrStackUnderflow);
    // Counts the items after the instruction, so one that takes as many as it adds still works on
    // a full stack.
    if (sp - info.in + info.out > kStackLimit) EVM_FAIL(kErrStackOverflow);
    if (info.gas > gas) EVM_FAIL(kErrOutOfGas);
    gas -= info.gas;
    // top is not moved when a handler changes sp, so A, B and C keep naming the operands of this
    // instruction.
    uint256* top = stack + sp - 1;  // top[0] is the top item, top[-1] the next
#define A top[0]
#define B top[-1]
#define C top[-2]
    switch (op) {
      case 0x00:
        result.gas_left = gas;
        return result;
      case 0x01:
        // The result replaces the deepest operand, which becomes the top once sp drops. The other
        // binary operations work the same way, and three-operand ones write to C and drop two.
        B = A + B;
        --sp;
        break;
      case 0x02:
        B = A * B;
        --sp;
        break;
      case 0x03:
        // The top item is the left operand: pushing 2 and then 5 gives 5 - 2 = 3.
        B = A - B;
        --sp;
        break;
      case 0x04:
        B = A / B;
        --sp;
        break;
      case 0x05:
        B = SDiv(A, B);
        --sp;
        break;
      case 0x06:
        B = A % B;
        --sp;
        break;
      case 0x07:
        B = SMod(A, B);
        --sp;
        break;
      case 0x08:
        C = AddMod(A, B, C);
        sp -= 2;
        break;
      case 0x09:
        C = MulMod(A, B, C);
        sp -= 2;
        break;
      case 0x0a:
        // Each significant byte of the exponent costs 50 on top of the fixed 10, so an exponent of
        // 256, two bytes long, costs 110.
        EVM_CHARGE(50ULL * B.ByteLength());
        B = Exp(A, B);
        --sp;
        break;
      case 0x0b:
        B = SignExtend(A, B);
        --sp;
        break;
      case 0x10:
        B = uint256(A < B);
        --sp;
        break;
      case 0x11:
        B = uint256(A > B);
        --sp;
        break;
      case 0x12:
        B = uint256(SLt(A, B));
        --sp;
        break;
      case 0x13:
        // Greater-than is less-than with the operands swapped.
        B = uint256(SLt(B, A));
        --sp;
        break;
      case 0x14:
        B = uint256(A == B);
        --sp;
        break;
      case 0x15:
        A = uint256(A.IsZero());
        break;
      case 0x16:
        B = A & B;
        --sp;
        break;
      case 0x17:
        B = A | B;
        --sp;
        break;
      case 0x18:
        B = A ^ B;
        --sp;
        break;
      case 0x19:
        A = ~A;
        break;
      case 0x1a:
        B = Byte(A, B);
        --sp;
        break;
      case 0x1b:
        // A is the count. One beyond 64 bits is settled here, since w[0] alone would make 2^64
        // look like a shift by 0.
        B = A.FitsU64() ? Shl(B, A.w[0]) : uint256();
        --sp;
        break;
      case 0x1c:
        B = A.FitsU64() ? Shr(B, A.w[0]) : uint256();
        --sp;
        break;
      case 0x1d:
        // An oversized count becomes 256, which Sar answers with zero or all ones according to the
        // sign.
        B = Sar(B, A.FitsU64() ? A.w[0] : 256);
        --sp;
        break;
      case 0x20: {
        uint64_t off, size;
        if (!expand(A, B, &off, &size)) EVM_FAIL(kErrOutOfGas);
        // Hashing costs 6 per started word besides any memory growth, and it is paid before the
        // hash is computed.
        EVM_CHARGE(6 * Words(size));
        Hash256 h = Keccak256(reinterpret_cast<const uint8_t*>(memory.data()) + off, size);
        B = uint256::FromBigEndian(h.data(), 32);
        --sp;
        break;
      }
      case 0x30:
        stack[sp++] = WordFromAddress(msg.recipient);
        break;
      case 0x31: {
        Address a = AddressFromWord(A);
        // The first touch of an address costs 2600 and later ones 100. WarmAddress both answers
        // the question and marks the address, so it must be called just once per instruction.
        EVM_CHARGE(WarmAddress(a) ? 2600 : 100);
        A = uint256();  // balances are the chain's, not the machine's
        break;
      }
      case 0x32:
        stack[sp++] = WordFromAddress(params_.origin);
        break;
      case 0x33:
        stack[sp++] = WordFromAddress(msg.caller);
        break;
      case 0x34:
        stack[sp++] = msg.value;
        break;
      case 0x35: {
        uint8_t w[32] = {};
        // Bytes past the end of the input read as zero. With four input bytes and offset 0 they
        // fill the top of the word, not its low end.
        if (A.FitsU64() && A.w[0] < msg.input.size()) {
          size_t n = std::min<size_t>(32, msg.input.size() - A.w[0]);
          std::memcpy(w, msg.input.data() + A.w[0], n);
        }
        A = uint256::FromBigEndian(w, 32);
        break;
      }
      case 0x36:
        stack[sp++] = uint256(msg.input.size());
        break;
      case 0x37:
      case 0x39: {
        uint64_t off, size;
        // The operands are destination, source offset and size. Only the destination is priced as
        // memory; the source may lie past its end and is padded.
        if (!expand(A, C, &off, &size)) EVM_FAIL(kErrOutOfGas);
        EVM_CHARGE(3 * Words(size));
        copy_padded(off, op == 0x37 ? msg.input : code, B, size);
        sp -= 3;
        break;
      }
      case 0x38:
        stack[sp++] = uint256(code_size);
        break;
      case 0x3a:
        stack[sp++] = uint256();
        break;
      case 0x3b: {
        Address a = AddressFromWord(A);
        EVM_CHARGE(WarmAddress(a) ? 2600 : 100);
        A = uint256(LoadAccount(a).code.size());
        break;
      }
      case 0x3c: {
        Address a = AddressFromWord(A);
        uint64_t off, size;
        // The address on top pushes the other operands one deeper: destination B, source C, size
        // top[-3].
        if (!expand(B, top[-3], &off, &size)) EVM_FAIL(kErrOutOfGas);
        EVM_CHARGE(3 * Words(size) + (WarmAddress(a) ? 2600 : 100));
        copy_padded(off, LoadAccount(a).code, C, size);
        sp -= 4;
        break;
      }
      case 0x3d:
        stack[sp++] = uint256(return_data.size());
        break;
      case 0x3e: {
        uint64_t off, size;
        if (!expand(A, C, &off, &size)) EVM_FAIL(kErrOutOfGas);
        EVM_CHARGE(3 * Words(size));
        uint64_t end;
        // Unlike the other copies this one does not pad: with 32 bytes of return data, offset 1
        // and size 32 end at 33 and fail the frame. The offset is checked even for size 0.
        if (!B.FitsU64() || __builtin_add_overflow(B.w[0], C.IsZero() ? 0 : size, &end) ||
            end > return_data.size()) {
          EVM_FAIL(kErrReturnDataOutOfBounds);
        }
        if (size) std::memcpy(memory.data() + off, return_data.data() + B.w[0], size);
        sp -= 3;
        break;
      }
      case 0x3f: {
        Address a = AddressFromWord(A);
        EVM_CHARGE(WarmAddress(a) ? 2600 : 100);
        const AccountState& acc = LoadAccount(a);
        // An absent account and one with neither code nor nonce both give zero, not the hash of
        // empty code.
        if (!acc.exists || (acc.code.empty() && acc.nonce == 0)) {
          A = uint256();
        } else {
          Hash256 h = Keccak256(acc.code);
          A = uint256::FromBigEndian(h.data(), 32);
        }
        break;
      }
      case 0x40: {
        uint64_t number = block_.LastBlockHeight();
        // Answers for the 256 blocks before the current one: at height 1000 that is 744 to 999.
        // Testing A < number first keeps the subtraction from wrapping.
        if (A.FitsU64() && A.w[0] < number && number - A.w[0] <= 256) {
          A = uint256::FromBigEndian(block_.BlockHash(A.w[0]));
        } else {
          A = uint256();
        }
        break;
      }
      case 0x41:
        stack[sp++] = uint256();
        break;
      case 0x42: {
        int64_t t = block_.LastBlockTime();
        // A negative time becomes 0, since the plain cast would make it a huge number.
        stack[sp++] = uint256(t < 0 ? 0 : static_cast<uint64_t>(t));
        break;
      }
      case 0x43:
        stack[sp++] = uint256(block_.LastBlockHeight());
        break;
      case 0x44:
        stack[sp++] = uint256();
        break;
      case 0x45:
        stack[sp++] = uint256(kBlockGasLimit);
        break;
      case 0x46:
        stack[sp++] = uint256(kChainId);
        break;
      case 0x47:
        stack[sp++] = uint256();
        break;
      case 0x48:
        stack[sp++] = uint256();
        break;
      case 0x50:
        --sp;
        break;
      case 0x51: {
        uint64_t off, size;
        // Reading also grows memory and pays for it, so a load beyond the end gives zeros and
        // changes what MSIZE reports.
        if (!expand(A, uint256(32), &off, &size)) EVM_FAIL(kErrOutOfGas);
        A = uint256::FromBigEndian(reinterpret_cast<const uint8_t*>(memory.data()) + off, 32);
        break;
      }
      case 0x52: {
        uint64_t off, size;
        if (!expand(A, uint256(32), &off, &size)) EVM_FAIL(kErrOutOfGas);
        B.ToBigEndian(reinterpret_cast<uint8_t*>(memory.data()) + off);
        sp -= 2;
        break;
      }
      case 0x53: {
        uint64_t off, size;
        if (!expand(A, uint256(1), &off, &size)) EVM_FAIL(kErrOutOfGas);
        memory[off] = static_cast<char>(B.w[0] & 0xff);
        sp -= 2;
        break;
      }
      case 0x54: {
        SlotKey k;
        k.address = msg.recipient;
        A.ToBigEndian(k.key.data());
        Slot& s = LoadSlot(k);
        // A cold slot costs 2100, a warm one 100. The warm flag is kept per slot, apart from the
        // warmth of the address.
        EVM_CHARGE(WarmSlot(s, k) ? 2100 : 100);
        A = s.current;
        break;
      }
      case 0x55: {
        if (msg.is_static) EVM_FAIL(kErrWriteProtection);
        // Writes need more than 2300 gas in hand, the amount a call with value adds for its child.
        // A callee holding only that sum can therefore not change storage.
        if (gas <= 2300) EVM_FAIL(kErrOutOfGas);
        SlotKey k;
        k.address = msg.recipient;
        A.ToBigEndian(k.key.data());
        Slot& s = LoadSlot(k);
        uint64_t cost = WarmSlot(s, k) ? 2100 : 0;
        const uint256& v = B;
        // Rewriting the same value, or a word already changed in this run, costs 100. The first
        // change costs 20000 if the word began as zero and 2900 otherwise. A cold write of 5 over
        // 0 thus costs 22100, and a later change to 6 costs 100.
        if (s.current == v) {
          cost += 100;
        } else if (s.original == s.current) {
          cost += s.original.IsZero() ? 20000 : 2900;
        } else {
          cost += 100;
        }
        EVM_CHARGE(cost);
        // The old value is journaled before the write. Without that entry a rollback would keep
        // the new one.
        if (s.current != v) {
          JournalEntry e(JournalEntry::kStorage);
          e.slot = k;
          e.prev_value = s.current;
          journal_.push_back(std::move(e));
          s.current = v;
        }
        sp -= 2;
        break;
      }
      case 0x56:
      case 0x57: {
        // For JUMPI the target is A and the condition B. The target is checked only if the jump is
        // taken, so a bad one does no harm when the condition is zero.
        bool jump = op == 0x56 || !B.IsZero();
        if (jump) {
          // The scan for valid targets waits for the first taken jump and is then kept for the
          // frame, so straight-line code does not pay for it.
          if (!analyzed) {
            jumpdests = AnalyzeJumpdests(code);
            analyzed = true;
          }
          if (!A.FitsU64() || A.w[0] >= code_size || !jumpdests[A.w[0]]) EVM_FAIL(kErrBadJump);
          pc = A.w[0];
          sp -= op == 0x56 ? 1 : 2;
          // Skips the increment at the bottom of the loop, so the JUMPDEST itself runs next and is
          // charged.
          continue;
        }
        sp -= 2;
        break;
      }
      case 0x58:
        stack[sp++] = uint256(pc);
        break;
      case 0x59:
        stack[sp++] = uint256(memory.size());
        break;
      case 0x5a:
        // The fixed cost of this instruction is already gone from the figure.
        stack[sp++] = uint256(static_cast<uint64_t>(gas));
        break;
      case 0x5b:
        break;
      case 0x5f:
        stack[sp++] = uint256();
        break;
      case 0xa0:
      case 0xa1:
      case 0xa2:
      case 0xa3:
      case 0xa4: {
        if (msg.is_static) EVM_FAIL(kErrWriteProtection);
        int n = op - 0xa0;
        uint64_t off, size;
        if (!expand(A, B, &off, &size)) EVM_FAIL(kErrOutOfGas);
        uint64_t data_cost;
        if (__builtin_mul_overflow(size, 8ULL, &data_cost)) EVM_FAIL(kErrOutOfGas);
        // Data costs 8 per byte. LOG1 with 32 bytes pays 750 + 256 = 1006, plus any memory growth.
        EVM_CHARGE(data_cost);
        Log log;
        log.address = msg.recipient;
        for (int i = 0; i < n; ++i) {
          Word t;
          // A and B hold the offset and size, so the first topic is the third item.
          top[-2 - i].ToBigEndian(t.data());
          log.topics.push_back(t);
        }
        log.data.assign(memory.data() + off, size);
        logs_.push_back(std::move(log));
        sp -= 2 + n;
        break;
      }
      case 0xf0:
      case 0xf5: {
        // Out of line: the frame of a nested call holds only what this needs.
        const ErrorCode* failed = [&]() __attribute__((noinline))->const ErrorCode* {
          if (msg.is_static) LAMBDA_FAIL(kErrWriteProtection);
          const bool is2 = op == 0xf5;
          uint64_t off, size;
          // The operands are value, offset and size from the top down, and CREATE2 has its salt
          // below them. The size limit is tested before the per-word charge.
          if (!expand(B, C, &off, &size)) LAMBDA_FAIL(kErrOutOfGas);
          if (size > kMaxInitcodeSize) LAMBDA_FAIL(kErrInitcodeSizeExceeded);
          LAMBDA_CHARGE((is2 ? 8 : 2) * Words(size));  // initcode words, and hashing for CREATE2
          // Copied out, because sp drops here and later pushes reuse these cells.
          uint256 value = A;
          uint256 salt = is2 ? top[-3] : uint256();
          sp -= is2 ? 4 : 3;
          return_data.clear();
          // A copy of the init code that lives until the lambda ends; the child frame sees only a
          // view of it.
          std::string init(memory.data() + off, size);
          AccountState& self = LoadAccount(msg.recipient);
          // Too deep a call or an exhausted nonce is not a failure of this frame: it pushes 0 and
          // goes on with its gas, and no address is derived.
          if (msg.depth + 1 > kMaxCallDepth || self.nonce == UINT64_MAX) {
            stack[sp++] = uint256();
            return nullptr;
          }
          Address created;
          if (is2) {
            // Hashes 85 bytes: 0xff, the 20-byte creator, the 32-byte salt and the 32-byte hash of
            // the init code. The last 20 bytes of the result are the address, which does not
            // depend on the nonce.
            std::string pre(1, '\xff');
            pre += AsText(msg.recipient);
            pre += salt.ToBytes32();
            pre += Keccak256Bytes(init);
            Hash256 h = Keccak256(pre);
            std::memcpy(created.data(), h.data() + 12, 20);
          } else {
            // keccak(rlp([sender, nonce]))
            std::string nonce_rlp;
            uint64_t nonce = self.nonce;
            // RLP writes zero as the empty string 0x80 and a value below 0x80 as itself. Larger
            // ones get a length byte before their big-endian bytes, so 0x400 becomes 82 04 00.
            if (nonce == 0) {
              nonce_rlp = "\x80";
            } else if (nonce < 0x80) {
              nonce_rlp = std::string(1, static_cast<char>(nonce));
            } else {
              std::string be;
              for (uint64_t v = nonce; v; v >>= 8)
                be.insert(be.begin(), static_cast<char>(v & 0xff));
              nonce_rlp = std::string(1, static_cast<char>(0x80 + be.size())) + be;
            }
            std::string list =
                std::string(1, '\x94') + std::string(AsText(msg.recipient)) + nonce_rlp;
            // The payload is 21 address bytes plus 1 to 9 for the nonce, at most 30, so the
            // one-byte list header is enough. For nonce 1 it is 0xc0 + 22 = 0xd6.
            std::string rlp = std::string(1, static_cast<char>(0xc0 + list.size())) + list;
            Hash256 h = Keccak256(rlp);
            std::memcpy(created.data(), h.data() + 12, 20);
          }
          // The nonce and the warm mark change before the checkpoint, so both stay even if the
          // creation fails. The address was already derived from the old nonce.
          SaveAccount(msg.recipient);
          accounts_[msg.recipient].nonce++;
          WarmAddress(created);
          Message child;
          child.kind = CallKind::kCall;
          child.depth = msg.depth + 1;
          child.caller = msg.recipient;
          child.recipient = created;
          child.value = value;
          // One part in 64 stays with this frame: of 6400 gas the child gets 6300.
          child.gas = gas - gas / 64;
          child.is_create = true;
          gas -= child.gas;
          Checkpoint cp = Snapshot();
          FrameResult r = Create(child, init, created);
          // Told after the child has finished, for failures too, so inner calls are reported
          // before the call that contains them.
          if (sink_)
            sink_->Call({CallKind::kCall, msg.recipient, created, value, child.depth}, r.status);
          if (r.status.ok()) {
            gas += r.gas_left;
            stack[sp++] = WordFromAddress(created);
          } else {
            RevertTo(cp);
            // Only a revert returns gas and data. After any other failure the child's share is
            // lost and return_data stays empty.
            if (r.status.Is(kErrRevert)) {
              gas += r.gas_left;
              return_data = std::move(r.output);
            }
            stack[sp++] = uint256();
          }
          return nullptr;
        }
        ();
        if (failed) EVM_FAIL(*failed);
        break;
      }
      case 0xf1:
      case 0xf2:
      case 0xf4:
      case 0xfa: {
        // Out of line: the frame of a nested call holds only what this needs.
        const ErrorCode* failed = [&]() __attribute__((noinline))->const ErrorCode* {
          const bool has_value = op == 0xf1 || op == 0xf2;
          uint256 gas_req = A;
          Address to = AddressFromWord(B);
          uint256 value = has_value ? C : uint256();
          // CALL and CALLCODE have a value as third operand, so their memory ranges start one item
          // deeper. args[0] and args[-1] are the input range, args[-2] and args[-3] the output
          // range.
          const uint256* args =
              has_value ? top - 3 : top - 2;  // in_off, in_size, out_off, out_size
          // Only CALL can move value to another account. CALLCODE keeps this frame's account as
          // recipient and is not stopped here.
          if (op == 0xf1 && msg.is_static && !value.IsZero()) LAMBDA_FAIL(kErrWriteProtection);
          uint64_t in_off, in_size, out_off, out_size;
          if (!expand(args[0], args[-1], &in_off, &in_size)) LAMBDA_FAIL(kErrOutOfGas);
          // Both ranges are grown before any byte is copied. They are held as offsets, because
          // growing may move the buffer.
          if (!expand(args[-2], args[-3], &out_off, &out_size)) LAMBDA_FAIL(kErrOutOfGas);
          uint64_t cost = WarmAddress(to) ? 2600 : 100;
          // A cold CALL that sends value to an account with no code and no nonce costs 2600 + 9000
          // + 25000 = 36600. CALLCODE never pays the last part, since it runs on this frame's own
          // account.
          if (!value.IsZero()) {
            cost += 9000;
            if (op == 0xf1) {
              const AccountState& acc = LoadAccount(to);
              if (!acc.exists || (acc.code.empty() && acc.nonce == 0)) cost += 25000;
            }
          }
          LAMBDA_CHARGE(cost);
          int64_t avail = gas - gas / 64;
          // A request above the limit is cut to it, not refused: with 6400 gas a request for 10000
          // gives the child 6300, and one for 1000 gives 1000.
          int64_t child_gas = gas_req.FitsU64() && gas_req.w[0] < static_cast<uint64_t>(avail)
                                  ? static_cast<int64_t>(gas_req.w[0])
                                  : avail;
          gas -= child_gas;
          // The extra 2300 goes to the child without being taken from this frame, so it must be
          // added after the subtraction above.
          if (!value.IsZero()) child_gas += 2300;
          sp -= has_value ? 7 : 6;
          return_data.clear();
          // At the depth limit the call fails without starting: its gas comes back, 0 is pushed
          // and this frame continues.
          if (msg.depth + 1 > kMaxCallDepth) {
            gas += child_gas;
            stack[sp++] = uint256();
            return nullptr;
          }
          Message child;
          child.depth = msg.depth + 1;
          child.gas = child_gas;
          // The static flag is inherited, so no call further down can become writable again.
          child.is_static = msg.is_static || op == 0xfa;
          // child.input is a view of this copy, so it has to stay alive until the child returns.
          std::string input(memory.data() + in_off, in_size);
          child.input = input;
          switch (op) {
            case 0xf1:
              child.kind = CallKind::kCall;
              child.caller = msg.recipient;
              child.recipient = to;
              child.value = value;
              break;
            case 0xf2:
              child.kind = CallKind::kCallCode;
              child.caller = msg.recipient;
              child.recipient = msg.recipient;
              child.value = value;
              break;
            case 0xf4:
              // Runs the code of `to` as this frame: caller, value and storage are all the current
              // ones. CALLCODE differs in making this account the caller and passing its own
              // value.
              child.kind = CallKind::kDelegateCall;
              child.caller = msg.caller;
              child.recipient = msg.recipient;
              child.value = msg.value;
              break;
            default:
              child.kind = CallKind::kStaticCall;
              child.caller = msg.recipient;
              child.recipient = to;
              break;
          }
          // Taken before the transfer is recorded, so a failed call takes the transfer back. The
          // warm mark on `to` came earlier and stays.
          Checkpoint cp = Snapshot();
          if (op == 0xf1 && !value.IsZero() && msg.recipient != to) {
            transfers_.push_back({msg.recipient, to, value});
          }
          FrameResult r;
          int pre = PrecompileOf(to.data());
          if (pre) {
            r = CallPrecompile(pre, child);
          } else {
            // Copy: a nested CREATE may replace the account's entry while the code runs.
            std::string callee_code = LoadAccount(to).code;
            // An account without code succeeds at once and returns all the gas it was given.
            r = callee_code.empty() ? FrameResult{Status(), {}, child.gas}
                                    : Execute(child, callee_code);
          }
          if (sink_)
            sink_->Call({child.kind, child.caller, to, child.value, child.depth}, r.status);
          bool ok = r.status.ok();
          if (!ok) RevertTo(cp);
          if (ok || r.status.Is(kErrRevert)) {
            gas += r.gas_left;
            return_data = std::move(r.output);
          }
          // Copies no more than fits the output range and leaves the rest of it as it was: 4 bytes
          // returned into a range of 32 change only the first 4. A revert's data is written too.
          if (out_size && !return_data.empty()) {
            std::memcpy(memory.data() + out_off, return_data.data(),
                        std::min<uint64_t>(out_size, return_data.size()));
          }
          stack[sp++] = uint256(ok ? 1 : 0);
          return nullptr;
        }
        ();
        if (failed) EVM_FAIL(*failed);
        break;
      }
      case 0xf3:
      case 0xfd: {
        uint64_t off, size;
        // Both endings pay for the memory they name and keep their remaining gas; only the status
        // tells the caller to roll back.
        if (!expand(A, B, &off, &size)) EVM_FAIL(kErrOutOfGas);
        result.output.assign(memory.data() + off, size);
        result.gas_left = gas;
        if (op == 0xfd) result.status = Status(kErrRevert);
        return result;
      }
      case 0xfe:
        EVM_FAIL(kErrInvalidOpcode);
      case 0xff: {
        if (msg.is_static) EVM_FAIL(kErrWriteProtection);
        Address beneficiary = AddressFromWord(A);
        EVM_CHARGE(WarmAddress(beneficiary) ? 2600 : 0);
        // Only marks the account. Its code stays in the cache, so later calls in the same run can
        // still execute it; removal happens in Commit.
        SaveAccount(msg.recipient);
        accounts_[msg.recipient].destroyed = true;
        result.gas_left = gas;
        return result;
      }
      default:
        if (op >= 0x60 && op <= 0x7f) {
          size_t n = op - 0x5f;
          size_t avail = pc + 1 < code_size ? std::min(n, code_size - pc - 1) : 0;
          if (n <= 8 && avail == n) {
            uint64_t v = 0;
            for (size_t k = 1; k <= n; ++k) v = (v << 8) | bytes[pc + k];
            stack[sp++] = uint256(v);
          } else {
            // Push data cut off by the end of the code reads as zero bytes on the right.
            uint8_t w[32] = {};
            // The data starts n bytes from the end of the word. PUSH2 with only the byte 0x12 left
            // puts it at w[30] and gives 0x1200.
            std::memcpy(w + (32 - n), bytes + pc + 1, avail);
            stack[sp++] = uint256::FromBigEndian(w, 32);
          }
          // Steps over the data even when it is cut off; pc then lies past the end, and the loop
          // stops there.
          pc += n;
        } else if (op >= 0x80 && op <= 0x8f) {
          // The table entry for DUP has already ensured both a source item and room for the copy.
          stack[sp] = stack[sp - 1 - (op - 0x80)];
          ++sp;
        } else if (op >= 0x90 && op <= 0x9f) {
          std::swap(stack[sp - 1], stack[sp - 2 - (op - 0x90)]);
        } else {
          EVM_FAIL(kErrInvalidOpcode);
        }
        break;
    }
#undef A
#undef B
#undef C
    ++pc;
  }
  result.gas_left = gas;
  return result;
}

}  // namespace

// Runs the code and takes what it used from *gas. The hosts receive state writes only if the top
// frame succeeds.
RunResult Machine::Run(StateHost& state, BlockHost& block, EventSink& sink, const RunParams& params,
                       std::string_view code, uint64_t* gas) const {
  // Frames count gas in signed 64 bits, so a larger supply is capped. The surplus stays with the
  // caller, as only start - gas_left is deducted.
  int64_t start = *gas > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*gas);
  Execution ex(state, block, params);
  ex.set_sink(&sink);
  FrameResult r = ex.RunTop(code, start);
  RunResult out;
  *gas -= static_cast<uint64_t>(start - r.gas_left);
  out.output = std::move(r.output);
  if (!r.status.ok()) {
    if (r.status.Is(kErrRevert)) {
      std::string reason = RevertReason(out.output);
      // With a readable reason the status carries it; an empty one leaves the bare revert code.
      // The raw output is returned in either case.
      out.status = reason.empty() ? Status(kErrRevert) : Status::Error(kErrRevert, reason);
    } else {
      out.status = r.status;
    }
    return out;
  }
  // A host error here becomes the status of the run, although its code succeeded and its gas has
  // been deducted.
  out.status = ex.Commit(sink);
  return out;
}

}  // namespace qchain::evm
