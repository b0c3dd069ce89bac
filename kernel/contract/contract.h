// Records and interfaces shared by every part of the contract framework and by the kernel
// contracts: resource limits and gas, the contract-name rule, call and sandbox arguments, the
// contract configuration ("contract.yaml") and the interfaces a chain runs contracts through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/state/utxo/sandbox.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "kernel/common/qconfig/qconfig.h"
#include "kernel/contract/bridge/pb/contract.pb.h"
#include "kernel/ledger/types.h"
#include "lib/bigint/bigint.h"
#include "lib/json/json.h"
#include "lib/logs/logs.h"
#include "lib/utils/status.h"
#include "protos/contract.pb.h"
#include "protos/ledger.pb.h"

namespace qchain::contract {

inline constexpr ErrorCode kErrContractNameLength{"contract name length expect"};
inline constexpr ErrorCode kErrContractNameRule{
    "contract name does not fit the rule of contract name"};
inline constexpr ErrorCode kErrReadConfig{"read config failed."};
inline constexpr ErrorCode kErrUnmarshalConfig{"unmatshal config failed."};

// The resources of one contract call.
struct Limits {
  int64_t cpu = 0;
  int64_t memory = 0;
  int64_t disk = 0;
  int64_t qfee = 0;

  // Gas under a gas price, by the rule verification charges (state::GasOfAmounts); an absent
  // price costs nothing.
  Result<int64_t> TotalGas(const protos::GasPrice* price) const;
  Limits& Add(const Limits& o);
  Limits& Sub(const Limits& o);
  // Whether any amount is strictly above the same field of `limit`.
  bool Exceed(const Limits& limit) const;
  friend bool operator==(const Limits&, const Limits&) = default;
};

inline constexpr Limits kMaxLimits{4294967295LL, 4294967295LL, 4294967295LL, 4294967295LL};

Limits FromPbLimits(const std::vector<protos::ResourceLimit>& list);
Limits FromPbLimits(const google::protobuf::RepeatedPtrField<protos::ResourceLimit>& list);
std::vector<protos::ResourceLimit> ToPbLimits(const Limits& l);

// No error for a legal contract name.
Status ValidContractName(std::string_view name);

// The result of a contract or kernel method; 200 is success, 400 and above a failed call.
struct Response {
  int64_t status = 0;
  std::string message;
  std::string body;
};

using Args = std::map<std::string, std::string>;

class StateSandbox;
class KContext;
class KernRegistry;

// A kernel method. A method that returns no error returns a response.
using KernMethod = std::function<Result<Response>(KContext&)>;

// A range of one bucket's keys as a contract sees it.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual void Close() = 0;
  virtual Status Error() const = 0;
  virtual std::string Key() const = 0;
  virtual bool Next() = 0;
  virtual std::string Value() const = 0;
};

struct RWSet {
  std::vector<ledger::VersionedData> rset;
  std::vector<ledger::PureData> wset;
};

// The UTXO side: what a sandbox consumed and made, and where transfers find their inputs.
using UTXORWSet = state::UTXORWSet;
using UtxoReader = state::UtxoReader;

// The buffered reads and writes of one execution.
class StateSandbox {
 public:
  virtual ~StateSandbox() = default;
  virtual void AddEvent(std::vector<protos::ContractEvent> events) = 0;
  virtual Status Del(std::string_view bucket, std::string_view key) = 0;
  virtual Status Flush() = 0;
  virtual Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  virtual Status Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual RWSet GetRWSet() const = 0;
  // Absent start or end keys are distinct from present empty ones.
  virtual Result<std::unique_ptr<Iterator>> Select(std::string_view bucket,
                                                   std::optional<std::string_view> start,
                                                   std::optional<std::string_view> end) = 0;
  virtual Status Transfer(std::string_view from, std::string_view to,
                          const bigint::BigInt& amount) = 0;
  virtual UTXORWSet GetUTXORWSet() const = 0;
};

// A block as contracts see it.
class BlockHandle {
 public:
  virtual ~BlockHandle() = default;
  virtual std::string GetBlockid() const = 0;
  virtual std::string GetPreHash() const = 0;
  virtual std::string GetProposer() const = 0;
  virtual std::string GetSign() const = 0;
  virtual std::string GetPublicKey() const = 0;
  virtual int64_t GetHeight() const = 0;
  virtual int64_t GetTimestamp() const = 0;
  virtual std::vector<std::string> GetTxIDs() const = 0;
  virtual bool GetInTrunk() const = 0;
  virtual std::string GetNextHash() const = 0;
};

// What the chain supplies to contracts.
class ChainCore {
 public:
  virtual ~ChainCore() = default;
  virtual Result<std::vector<std::string>> GetAccountAddresses(std::string_view account) = 0;
  virtual Result<std::shared_ptr<BlockHandle>> QueryBlock(std::string_view blockid) = 0;
  virtual Result<sdk::Transaction> QueryTransaction(std::string_view txid) = 0;
  virtual Status VerifyContractOwnerPermission(std::string_view contract,
                                               const std::vector<std::string>& auth_require) = 0;
  virtual Result<bool> VerifyContractPermission(std::string_view initiator,
                                                const std::vector<std::string>& auth_require,
                                                std::string_view contract,
                                                std::string_view method) = 0;
};

// Names of the contracts on the current chain of nested calls.
using ContractSet = std::map<std::string, bool>;

struct ContextConfig {
  StateSandbox* state = nullptr;
  std::string initiator;
  std::vector<std::string> auth_require;
  std::string caller;
  std::string module;
  std::string contract_name;
  Limits resource_limits;
  bool can_initialize = false;
  std::string transfer_amount;
  std::shared_ptr<ContractSet> contract_set;  // absent for a call made by a transaction
  bool contract_code_from_cache = false;
  bool tx_in_block = false;
  std::string chain_name;
  // A wall-clock bound on the call and the calls it makes, for pre-execution only (a result
  // that depends on time is never part of a chain); none when zero.
  std::chrono::steady_clock::time_point deadline{};
};

struct SandboxConfig {
  ledger::QMReader* qm_reader = nullptr;
  UtxoReader* utxo_reader = nullptr;
};

// The call interface of one contract call.
class Context {
 public:
  virtual ~Context() = default;
  virtual Result<Response> Invoke(std::string_view method, const Args& args) = 0;
  virtual Status Release() = 0;
  virtual Limits ResourceUsed() const = 0;
};

class KernRegistry {
 public:
  virtual ~KernRegistry() = default;
  virtual Result<KernMethod> GetKernMethod(std::string_view contract, std::string_view method) = 0;
  virtual void RegisterKernMethod(std::string_view contract, std::string_view method,
                                  KernMethod m) = 0;
  virtual void RegisterShortcut(std::string_view old_method, std::string_view contract,
                                std::string_view method) = 0;
  virtual void UnregisterKernMethod(std::string_view contract, std::string_view method) = 0;
};

// What a kernel method sees.
class KContext {
 public:
  virtual ~KContext() = default;
  virtual void AddEvent(std::vector<protos::ContractEvent> events) = 0;
  virtual void AddResourceUsed(const Limits& delta) = 0;
  virtual const Args& GetArgs() const = 0;
  virtual const std::vector<std::string>& AuthRequire() const = 0;
  virtual Result<Response> Call(std::string_view module, std::string_view contract,
                                std::string_view method, const Args& args) = 0;
  virtual const std::string& Caller() const = 0;
  virtual Status Del(std::string_view bucket, std::string_view key) = 0;
  // An event for the asynchronous task worker; its body is `value` as json::EncodeSortedDump
  // writes it.
  virtual Status EmitAsyncTask(std::string_view event, const json::Value& value) = 0;
  virtual Status Flush() = 0;
  virtual Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  virtual const std::string& Initiator() const = 0;
  virtual Status Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual RWSet GetRWSet() const = 0;
  virtual Limits ResourceLimit() const = 0;
  virtual Result<std::unique_ptr<Iterator>> Select(std::string_view bucket,
                                                   std::optional<std::string_view> start,
                                                   std::optional<std::string_view> end) = 0;
  virtual Status Transfer(std::string_view from, std::string_view to,
                          const bigint::BigInt& amount) = 0;
  virtual UTXORWSet GetUTXORWSet() const = 0;
  // The sandbox of the call, for code that opens further calls on it.
  virtual StateSandbox* State() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual KernRegistry& GetKernRegistry() = 0;
  virtual Result<std::unique_ptr<Context>> NewContext(const ContextConfig& cfg) = 0;
  virtual Result<std::unique_ptr<StateSandbox>> NewStateSandbox(const SandboxConfig& cfg) = 0;
};

// The settings of one kind of contract.
class VMConfig {
 public:
  virtual ~VMConfig() = default;
  virtual std::string DriverName() const = 0;
  virtual bool IsEnable() const = 0;
};

struct NativeDockerConfig {
  bool enable = false;
  std::string image_name;
  float cpus = 0;
  std::string memory;
  static void Bind(config::Binder<NativeDockerConfig>& b);
};

struct NativeConfig : VMConfig {
  std::string driver = "native";
  int64_t stop_timeout = 0;
  // The longest one NativeCode call may run, in seconds; then it fails (0: no bound).
  int64_t call_timeout = 30;
  NativeDockerConfig docker;
  bool enable = true;
  std::string DriverName() const override { return driver.empty() ? "native" : driver; }
  bool IsEnable() const override { return enable; }
  static void Bind(config::Binder<NativeConfig>& b);
};

struct QVMConfig {
  int64_t opt_level = 0;
  // Bounds of each translator and C compiler run of the compiled driver, and how long a failed
  // build of one contract version is answered from memory before it is tried again.
  int64_t compile_timeout = 120;              // seconds of wall time
  int64_t compile_cpu = 120;                  // seconds of CPU time
  int64_t compile_memory = int64_t{4} << 30;  // bytes of address space
  int64_t failure_backoff = 60;               // seconds
  // Workers of the tiered driver that build compiled code in the background, per chain.
  int64_t tier_threads = 2;
  static void Bind(config::Binder<QVMConfig>& b);
};

struct WasmConfig : VMConfig {
  bool enable = true;
  std::string driver = "qvm";
  QVMConfig qvm;
  // The most bytes of one contract's code a driver builds.
  int64_t max_code_size = int64_t{32} << 20;
  std::string DriverName() const override { return driver; }
  bool IsEnable() const override { return enable; }
  static void Bind(config::Binder<WasmConfig>& b);
};

struct QkernelConfig : VMConfig {
  bool enable = true;
  std::string driver = "default";
  KernRegistry* registry = nullptr;  // never from the file
  std::string DriverName() const override { return driver; }
  bool IsEnable() const override { return enable; }
  static void Bind(config::Binder<QkernelConfig>& b);
};

struct EVMConfig : VMConfig {
  bool enable = true;
  std::string driver = "evm";
  std::string DriverName() const override { return driver; }
  bool IsEnable() const override { return enable; }
  static void Bind(config::Binder<EVMConfig>& b);
};

struct ContractConfig {
  bool enable_debug_log = true;
  bool enable_upgrade = true;
  std::shared_ptr<logs::Logger> log_driver;  // never from the file
  NativeConfig native;
  WasmConfig wasm;
  QkernelConfig qkernel;
  EVMConfig evm;
  static void Bind(config::Binder<ContractConfig>& b);
};

ContractConfig DefaultContractConfig();
// The configuration of the file at `path` over the defaults.
Result<ContractConfig> LoadConfig(const std::string& path);

struct ManagerConfig {
  std::string basedir;
  std::string bcname;
  const qconfig::EnvConf* env_conf = nullptr;
  ChainCore* core = nullptr;
  ledger::QMReader* qm_reader = nullptr;
  const ContractConfig* config = nullptr;
};

using NewManagerFunc = std::function<Result<std::unique_ptr<Manager>>(const ManagerConfig&)>;

}  // namespace qchain::contract
