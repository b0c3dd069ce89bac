// Records shared by the governance contracts: the governance-token balance, the trigger of a
// scheduled call and the proposal, with their stored JSON forms; and the small argument and
// decimal helpers the kernel methods use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/contract/contract.h"
#include "lib/bigint/bigint.h"
#include "lib/json/json.h"
#include "lib/utils/status.h"

namespace qchain::proposal::utils {

inline constexpr char kLockOrdinary[] = "ordinary";
inline constexpr char kLockVdpos[] = "vdpos";
inline constexpr char kModule[] = "qkernel";

// An account's governance tokens: the total and the part held back per lock type. The locks
// are independent holds on the same total.
struct GovernTokenBalance {
  bigint::BigInt total_balance;
  std::map<std::string, bigint::BigInt> locked_balances;
};

// Total 0, both lock types at 0.
GovernTokenBalance NewGovernTokenBalance();
// {"total_balance":N,"locked_balances":{"ordinary":N,"vdpos":N}}, bare integers.
std::string EncodeBalance(const GovernTokenBalance& b);
// Decodes over a fresh record, so both lock types are present.
Result<GovernTokenBalance> DecodeBalance(std::string_view text);

// A contract call scheduled for a height.
struct TriggerDesc {
  int64_t height = 0;
  std::string module;
  std::string contract;
  std::string method;
  json::Value args;  // an object, or null
};
Result<std::string> EncodeTrigger(const TriggerDesc& t);
Result<TriggerDesc> DecodeTrigger(const json::Value& v);
Result<TriggerDesc> DecodeTrigger(std::string_view text);
// Args as generic JSON: keys ascending, numbers through a double.
// Fails only for a number no double holds.
Result<std::string> EncodeArgs(const json::Value& args);

struct Proposal {
  json::Value args;  // an object, or null
  std::optional<TriggerDesc> trigger;
  bigint::BigInt vote_amount;
  std::string status;
  std::string proposer;
};
Result<std::string> EncodeProposal(const Proposal& p);
Result<Proposal> Parse(std::string_view text);

// A plain non-negative decimal: one or more ASCII digits, nothing else.
std::optional<bigint::BigInt> PlainDecimal(std::string_view text);
// A height as the state writes it: "0" or digits without a leading zero.
bool CanonicalHeight(std::string_view text);

// The argument, or nullptr when absent.
const std::string* Arg(const contract::KContext& k, const char* name);
contract::Response Success(std::string body = "");

}  // namespace qchain::proposal::utils
