/*
 * Runs a contract's code on the virtual machine for one deployment or call and puts the result
 * into the bridge context. Exec loads code and ABI, then either deploys, storing the run's output
 * as the contract's code, or calls the method with raw or JSON arguments. Both paths go through
 * Run, which sets the starting gas, collects the events that Log decodes and publishes them after
 * success. Instances share the creator's machine but hold their own state managers, code and
 * pending events.
 */
#include <mutex>
#include <nlohmann/json.hpp>

#include "bcs/contract/evm/abi/abi.h"
#include "bcs/contract/evm/adaptor.h"
#include "bcs/contract/evm/address.h"
#include "bcs/contract/evm/evm.h"
#include "bcs/contract/evm/vm/vm.h"
#include "lib/utils/hex.h"

namespace qchain::evm {
namespace {

namespace bridge = contract::bridge;
using nlohmann::json;

constexpr char kContractBucket[] = "contract";

// Lives for one context and is also the event sink of its own run: Run passes *this to the
// machine, which reports logs through Log.
class EvmInstance : public bridge::Instance, public EventSink {
 public:
  EvmInstance(const Machine* vm, bridge::Context* ctx,
              std::shared_ptr<bridge::ContractCodeProvider> cp)
      : vm_(vm),
        ctx_(ctx),
        state_(ctx),
        block_state_(ctx),
        cp_(std::move(cp)),
        from_cache_(ctx->read_from_cache) {}

  void Abort(std::string_view) override {}
  void Release() override {}
  // Gas is reported as CPU and stays 0 until a run has succeeded.
  contract::Limits ResourceUsed() const override {
    contract::Limits l;
    l.cpu = static_cast<int64_t>(gas_used_);
    return l;
  }

  Status Exec() override {
    // Loaded before the method is looked at, since a deployment needs both too: there the code is
    // the init code.
    QC_ASSIGN_OR_RETURN(code_, from_cache_ ? cp_->GetContractCodeFromCache(ctx_->contract_name)
                                           : cp_->GetContractCode(ctx_->contract_name));
    QC_ASSIGN_OR_RETURN(abi_, from_cache_ ? cp_->GetContractAbiFromCache(ctx_->contract_name)
                                          : cp_->GetContractAbi(ctx_->contract_name));
    if (ctx_->method == "initialize") return DeployContract();
    QC_ASSIGN_OR_RETURN(Address caller, CallerAddress());
    QC_ASSIGN_OR_RETURN(Address callee, ContractNameToEVMAddress(ctx_->contract_name));
    bool json_mode = JsonEncoded();
    std::string input;
    if (json_mode) {
      QC_ASSIGN_OR_RETURN(input, EncodeInvokeInput());
    } else if (auto it = ctx_->args.find("input"); it != ctx_->args.end()) {
      // Raw call data goes to the machine unchanged; without an "input" argument it is empty.
      input = it->second;
    }
    uint256 value;
    if (!ctx_->transfer_amount.empty()) {
      QC_ASSIGN_OR_RETURN(value, ParseValue(ctx_->transfer_amount));
    }
    RunParams p;
    p.kind = CallKind::kCallCode;
    // A call gets the zero address as its origin, while DeployContract passes the caller.
    p.origin = Address{};
    p.caller = caller;
    p.callee = callee;
    p.input = std::move(input);
    p.value = value;
    QC_ASSIGN_OR_RETURN(std::string output, Run(p, code_));
    if (json_mode) {
      QC_ASSIGN_OR_RETURN(output, DecodeResponse(output));
    }
    // Set last, so an error in any earlier step returns with the output untouched.
    ctx_->output = Ok(std::move(output));
    return Status::OK();
  }

  // Called for every log of a run that succeeded, before any of its writes; the events join the
  // call only when every log has been read.
  Status Log(const evm::Log& log) override {
    QC_ASSIGN_OR_RETURN(auto who, DetermineEVMAddress(log.address));
    // The ABI is looked up by the address that emitted the log, which need not be the contract
    // this context names.
    QC_ASSIGN_OR_RETURN(std::string abi_text, cp_->GetContractAbi(who.first));
    QC_ASSIGN_OR_RETURN(abi::ABI spec, abi::ABI::New(abi_text));
    // The first topic selects the event. A log without topics is looked up under 32 zero bytes,
    // and a log that matches no event is an error.
    std::string id(32, '\0');
    std::vector<std::string> topics;
    for (const auto& t : log.topics)
      topics.emplace_back(reinterpret_cast<const char*>(t.data()), 32);
    if (!topics.empty()) id = topics[0];
    const abi::Event* ev = spec.EventByTopic(id);
    if (!ev) return Status(abi::kErrEventNotFound);
    QC_ASSIGN_OR_RETURN(std::string values, spec.DecodeEvent(*ev, topics, log.data));
    protos::ContractEvent event;
    event.set_contract(who.first);
    event.set_name(ev->name);
    event.set_body(std::move(values));
    pending_.push_back(std::move(event));
    return Status::OK();
  }

 private:
  static contract::sdk::Response Ok(std::string body) {
    contract::sdk::Response r;
    r.set_status(200);
    r.set_body(std::move(body));
    return r;
  }

  bool JsonEncoded() const {
    auto it = ctx_->args.find("jsonEncoded");
    // The match is exact: "True" or "1" leaves the call in raw mode.
    return it != ctx_->args.end() && it->second == "true";
  }

  Result<Address> CallerAddress() const {
    // The account form is tested first; anything else must decode as a Base58 address.
    if (DetermineContractAccount(ctx_->initiator))
      return ContractAccountToEVMAddress(ctx_->initiator);
    return QchainToEVMAddress(ctx_->initiator);
  }

  // One run on this call's hosts; the gas it spent becomes the call's CPU use only when it
  // succeeds.
  Result<std::string> Run(const RunParams& p, std::string_view code) {
    // The machine counts gas down from here: a limit of 100000 with 40000 left over is 60000 used.
    const uint64_t start = StartGas(ctx_->resource_limits.cpu);
    uint64_t gas = start;
    pending_.clear();
    RunResult r = vm_->Run(state_, block_state_, *this, p, code, &gas);
    if (!r.status.ok()) {
      pending_.clear();
      return r.status;
    }
    gas_used_ = start - gas;
    for (auto& e : pending_) {
      // The copy has to come before the next line, which moves the event away.
      ctx_->events.push_back(e);
      ctx_->state->AddEvent({std::move(e)});
    }
    pending_.clear();
    return std::move(r.output);
  }

  Status DeployContract() {
    QC_ASSIGN_OR_RETURN(Address caller, CallerAddress());
    QC_ASSIGN_OR_RETURN(Address callee, ContractNameToEVMAddress(ctx_->contract_name));
    std::string input;
    if (JsonEncoded()) {
      QC_ASSIGN_OR_RETURN(input, EncodeDeployInput());
    } else {
      input = code_;
    }
    RunParams p;
    p.kind = CallKind::kCallCode;
    p.origin = caller;
    p.caller = caller;
    p.callee = callee;
    // Copied, not moved: the same string is also passed to Run as the code and must stay intact.
    p.input = input;
    QC_ASSIGN_OR_RETURN(std::string runtime, Run(p, input));
    // Reached after a successful run, so a failed deployment stores no code. What is stored is the
    // run's output, not the init code.
    QC_RETURN_IF_ERROR(ctx_->state->Put(kContractBucket, ctx_->contract_name + ".code", runtime));
    ctx_->output = Ok("");
    return Status::OK();
  }

  // The "input" argument, checked to be a JSON object.
  Result<std::string_view> InputObject() const {
    // at() throws when the key is missing, so callers must check for "input" first, as both
    // encoders do.
    const std::string& text = ctx_->args.at("input");
    // With exceptions turned off, bad JSON comes back as a discarded value. The parse is just a
    // check: the view returned below points into the context's arguments and is valid as long as
    // they are unchanged.
    json args = json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      return Status::Error(abi::kErrBadValue, "input is not a JSON object");
    }
    return std::string_view(text);
  }

  Result<std::string> EncodeInvokeInput() const {
    // A call without arguments sends empty data, with no method packed; a deployment without them
    // is refused.
    if (!ctx_->args.count("input")) return std::string();
    QC_ASSIGN_OR_RETURN(std::string_view args, InputObject());
    QC_ASSIGN_OR_RETURN(abi::ABI spec, abi::ABI::New(abi_));
    return spec.Encode(ctx_->method, args);
  }

  Result<std::string> EncodeDeployInput() const {
    if (!ctx_->args.count("input")) return Status(kErrMissingInput);
    QC_ASSIGN_OR_RETURN(std::string_view args, InputObject());
    QC_ASSIGN_OR_RETURN(abi::ABI spec, abi::ABI::New(abi_));
    QC_ASSIGN_OR_RETURN(std::string packed, spec.Encode("", args));
    // The stored code is the init code as hex text; the packed arguments follow it.
    std::string code = code_;
    // Prefix and trailing blanks are cut so that the argument digits join the code directly:
    // "0x6001" with a line break, then the byte 2a, gives "60012a".
    if (code.starts_with("0x") || code.starts_with("0X")) code.erase(0, 2);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' '))
      code.pop_back();
    return utils::HexDecode(code + utils::HexEncode(packed));
  }

  Result<std::string> DecodeResponse(std::string_view output) const {
    QC_ASSIGN_OR_RETURN(abi::ABI spec, abi::ABI::New(abi_));
    return spec.DecodeOutputs(ctx_->method, output);
  }

  // Points into the creator, which must outlive its instances.
  const Machine* vm_;
  bridge::Context* ctx_;
  StateManager state_;
  BlockStateManager block_state_;
  std::shared_ptr<bridge::ContractCodeProvider> cp_;
  std::string code_;
  std::string abi_;
  uint64_t gas_used_ = 0;
  bool from_cache_;
  // Events of the current run, held back until it has succeeded.
  std::vector<protos::ContractEvent> pending_;
};

class EvmCreator : public bridge::InstanceCreator {
 public:
  Result<std::unique_ptr<bridge::Instance>> CreateInstance(
      bridge::Context* ctx, std::shared_ptr<bridge::ContractCodeProvider> cp) override {
    return std::unique_ptr<bridge::Instance>(
        std::make_unique<EvmInstance>(&vm_, ctx, std::move(cp)));
  }
  void RemoveCache(std::string_view) override {}

 private:
  const Machine vm_{};  // keeps nothing between runs: shared by every instance and thread
};

}  // namespace

uint64_t StartGas(int64_t cpu_limit) {
  // Tested before the cast, which would turn a negative limit into a huge unsigned one and so into
  // kMaxGas.
  if (cpu_limit <= 0) return 0;
  return static_cast<uint64_t>(cpu_limit) > kMaxGas ? kMaxGas : static_cast<uint64_t>(cpu_limit);
}

// "0x10" is 16, "0b11" is 3, "010" and "0o10" are 8. A lone "0" is too short for a prefix and
// stays decimal.
Result<uint256> ParseValue(std::string_view text) {
  unsigned base = 10;
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // Catches the empty text and a bare prefix such as "0x".
  if (digits.empty()) return Status(kErrValue);
  uint256 v;
  const uint256 b(base);
  // The largest v for which v * b still fits in 256 bits.
  const uint256 limit = uint256::Max() / b;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Status(kErrValue);
    }
    // Letters pass the character test in any base, so this is what refuses "1a" in decimal and
    // "08" in octal.
    if (d >= base || v > limit) return Status(kErrValue);
    uint256 next = v * b + uint256(d);
    // The product fits, but adding the digit can still wrap. In decimal the maximum ends in 5, so
    // at v = limit a digit of 6 wraps to 0, which is below the product.
    if (next < v * b) return Status(kErrValue);
    v = next;
  }
  return v;
}

Result<std::unique_ptr<bridge::InstanceCreator>> NewEvmCreator(
    const bridge::InstanceCreatorConfig&) {
  return std::unique_ptr<bridge::InstanceCreator>(std::make_unique<EvmCreator>());
}

void RegisterDrivers() {
  static std::once_flag once;
  // Threads that arrive during the first registration wait until it is done.
  std::call_once(once, [] { bridge::Register(bridge::kTypeEvm, kDriverName, NewEvmCreator); });
}

}  // namespace qchain::evm
