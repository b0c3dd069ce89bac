// The bridge between a chain's contract manager and the VM drivers: the driver registry, the
// live call records and their ids, the call interface, the code providers, deployment and
// upgrade, and the syscall service running contracts reach the chain through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/contract/bridge/pb/contract.pb.h"
#include "kernel/contract/contract.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::contract::bridge {

inline constexpr ErrorCode kErrNotImplementation{"not implementation"};
inline constexpr ErrorCode kErrContract{"contract error"};
inline constexpr ErrorCode kErrUnknownContractType{"unknown contract type"};
inline constexpr ErrorCode kErrDriverTypeNotFound{"driver for contract type not found",
                                                  ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrDriverNotFound{"driver not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrVMNotSupported{"vm for contract type not supported"};
inline constexpr ErrorCode kErrInvalidMethod{"invalid contract method"};
inline constexpr ErrorCode kErrResourceExceeds{"resource exceeds"};
inline constexpr ErrorCode kErrStateNotFound{"not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrNotSupport{"not support"};
inline constexpr ErrorCode kErrCodeProvider{"contract code provider"};
// Deployment and upgrade.
inline constexpr ErrorCode kErrBadContractName{"bad contract name"};
inline constexpr ErrorCode kErrContractExists{"contract already exists"};
inline constexpr ErrorCode kErrMissingCode{"missing contract code"};
inline constexpr ErrorCode kErrMissingInitArgs{"missing args field in args"};
inline constexpr ErrorCode kErrBadInitArgs{"bad init_args"};
inline constexpr ErrorCode kErrBadDesc{"bad contract_desc"};
inline constexpr ErrorCode kErrContractTypeNotFound{"contract type not found",
                                                    ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrUpgradeDisabled{"contract upgrade disabled"};
inline constexpr ErrorCode kErrContractNotExists{"contract not exists"};
// Syscalls.
inline constexpr ErrorCode kErrBadCtxId{"bad ctx id"};
inline constexpr ErrorCode kErrPutNil{"put nil value"};
inline constexpr ErrorCode kErrParseAmount{"parse amount error"};
inline constexpr ErrorCode kErrNegativeAmount{"amount should not be negative"};
inline constexpr ErrorCode kErrEmptyTo{"empty to address"};
inline constexpr ErrorCode kErrRecursiveCall{"recursive contract call not permitted"};
inline constexpr ErrorCode kErrMaxDepth{"max contract call depth exceeds"};
inline constexpr ErrorCode kErrPermission{"verify contract permission failed"};
inline constexpr ErrorCode kErrHexDecode{"encoding/hex: invalid byte"};
inline constexpr ErrorCode kErrIteratorReplyTooLarge{"iterator reply too large"};

inline constexpr int kMaxContractCallDepth = 10;
inline constexpr int kDefaultCap = 1000;
// The most bytes of keys and values one iterator reply carries: a range past it fails with
// kErrIteratorReplyTooLarge (the same on every node), and the caller asks with a smaller cap.
inline constexpr size_t kMaxIteratorReplyBytes = 4 << 20;
inline constexpr char kTimerTask[] = "$timer_task";

using ContractType = std::string;
inline constexpr char kTypeWasm[] = "wasm";
inline constexpr char kTypeNative[] = "native";
inline constexpr char kTypeEvm[] = "evm";
inline constexpr char kTypeKernel[] = "qkernel";

// The ContractError of a call that ended without output.
Status ContractError(int64_t status, std::string_view message);
// The contract type a descriptor names.
Result<ContractType> GetContractType(const protos::WasmCodeDesc& desc);

// Where a driver reads a contract's code, ABI and descriptor.
class ContractCodeProvider {
 public:
  virtual ~ContractCodeProvider() = default;
  virtual Result<std::string> GetContractAbi(std::string_view name) = 0;
  virtual Result<std::string> GetContractAbiFromCache(std::string_view name) = 0;
  virtual Result<std::string> GetContractCode(std::string_view name) = 0;
  virtual Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view name) = 0;
  virtual Result<std::string> GetContractCodeFromCache(std::string_view name) = 0;
};

class StateReader {
 public:
  virtual ~StateReader() = default;
  virtual Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  virtual Result<ledger::VersionedData> GetUncommited(std::string_view bucket,
                                                      std::string_view key) = 0;
};

// Over the chain's versioned state: a key is present when a transaction wrote it and its value
// is not the deletion marker.
std::unique_ptr<StateReader> NewQMStateReader(ledger::QMReader* reader);
// Over anything with Get (a sandbox or a kernel context); GetUncommited is not supported.
std::unique_ptr<StateReader> NewStateReaderWrapper(
    std::function<Result<std::string>(std::string_view, std::string_view)> get);
std::unique_ptr<ContractCodeProvider> NewCodeProvider(std::unique_ptr<StateReader> reader);
// Answers `desc` for every descriptor read and passes the rest to `inner`.
std::unique_ptr<ContractCodeProvider> NewDescProvider(ContractCodeProvider* inner,
                                                      protos::WasmCodeDesc desc);

class Instance;

// The record of one live call, found by id while the contract runs.
struct Context {
  int64_t id = 0;
  std::string module;
  std::string contract_name;
  Limits resource_limits;
  StateSandbox* state = nullptr;
  Args args;
  std::string method;
  std::string initiator;
  std::string caller;
  std::vector<std::string> auth_require;
  bool can_initialize = false;
  ChainCore* core = nullptr;
  std::string transfer_amount;
  std::unique_ptr<Instance> instance;
  std::shared_ptr<logs::Logger> logger;
  Limits sub_resource_used;
  std::shared_ptr<ContractSet> contract_set;
  std::vector<protos::ContractEvent> events;
  std::optional<sdk::Response> output;
  bool read_from_cache = false;
  std::string chain_name;
  std::chrono::steady_clock::time_point deadline{};  // see ContextConfig
  // The call's code is held only by its sandbox (a deploy or upgrade not yet confirmed): a
  // driver builds it for this call alone and keeps it in no cache shared with other calls.
  bool sandbox_code = false;

  Limits ResourceUsed() const;
  // Bytes of keys and values in the whole sandbox's write set.
  int64_t DiskUsed() const;
  bool ExceedDiskLimit() const { return DiskUsed() > resource_limits.disk; }
};

// One call inside a driver.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual void Abort(std::string_view msg) = 0;
  virtual Status Exec() = 0;
  virtual void Release() = 0;
  virtual Limits ResourceUsed() const = 0;
};

class SyscallService;

struct InstanceCreatorConfig {
  std::string basedir;
  SyscallService* syscall_service = nullptr;
  VMConfig* vm_config = nullptr;
};

// A driver opened for one chain.
class InstanceCreator {
 public:
  virtual ~InstanceCreator() = default;
  virtual Result<std::unique_ptr<Instance>> CreateInstance(
      Context* ctx, std::shared_ptr<ContractCodeProvider> provider) = 0;
  virtual void RemoveCache(std::string_view name) = 0;
};

using NewInstanceCreatorFunc =
    std::function<Result<std::unique_ptr<InstanceCreator>>(const InstanceCreatorConfig&)>;

// The process-wide driver registry. A second driver of one type and name stops the process.
void Register(std::string_view type, std::string_view name, NewInstanceCreatorFunc fn);
Result<std::unique_ptr<InstanceCreator>> Open(std::string_view type, std::string_view name,
                                              const InstanceCreatorConfig& cfg);

class ContextManager {
 public:
  std::shared_ptr<Context> MakeContext() EXCLUDES(mu_);
  std::shared_ptr<Context> GetContext(int64_t id) EXCLUDES(mu_);
  void DestroyContext(const Context& ctx) EXCLUDES(mu_);

 private:
  utils::Mutex mu_;
  int64_t ctxid_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<Context>> ctxs_ GUARDED_BY(mu_);
};

struct QBridgeConfig {
  std::string basedir;
  std::map<ContractType, VMConfig*> vm_configs;
  ledger::QMReader* qmodel = nullptr;
  ContractConfig config;
  std::shared_ptr<logs::Logger> log_driver;
  ChainCore* core = nullptr;
};

class QBridge;

// The chain's side of every system call a running contract makes.
class SyscallService {
 public:
  SyscallService(ContextManager* ctxmgr, QBridge* bridge) : ctxmgr_(ctxmgr), bridge_(bridge) {}

  Result<sdk::PingResponse> Ping(const sdk::PingRequest& req);
  Result<sdk::PutResponse> PutObject(const sdk::PutRequest& req);
  Result<sdk::GetResponse> GetObject(const sdk::GetRequest& req);
  Result<sdk::DeleteResponse> DeleteObject(const sdk::DeleteRequest& req);
  Result<sdk::IteratorResponse> NewIterator(const sdk::IteratorRequest& req);
  Result<sdk::QueryTxResponse> QueryTx(const sdk::QueryTxRequest& req);
  Result<sdk::QueryBlockResponse> QueryBlock(const sdk::QueryBlockRequest& req);
  Result<sdk::TransferResponse> Transfer(const sdk::TransferRequest& req);
  Result<sdk::ContractCallResponse> ContractCall(const sdk::ContractCallRequest& req);
  Result<sdk::CrossContractQueryResponse> CrossContractQuery(
      const sdk::CrossContractQueryRequest& req);
  Result<sdk::GetAccountAddressesResponse> GetAccountAddresses(
      const sdk::GetAccountAddressesRequest& req);
  Result<sdk::PostLogResponse> PostLog(const sdk::PostLogRequest& req);
  Result<sdk::CallArgs> GetCallArgs(const sdk::GetCallArgsRequest& req);
  Result<sdk::SetOutputResponse> SetOutput(const sdk::SetOutputRequest& req);
  Result<sdk::EmitEventResponse> EmitEvent(const sdk::EmitEventRequest& req);

 private:
  template <typename Req>
  Result<std::shared_ptr<Context>> Lookup(const Req& req);

  ContextManager* ctxmgr_;
  QBridge* bridge_;
};

class QBridge {
 public:
  static Result<std::unique_ptr<QBridge>> New(QBridgeConfig cfg);

  Result<std::unique_ptr<contract::Context>> NewContext(const ContextConfig& cfg);
  // Kernel-method bodies of "$contract": the response and the resources to charge.
  Result<std::pair<Response, Limits>> DeployContract(KContext& ctx);
  Result<std::pair<Response, Limits>> UpgradeContract(KContext& ctx);

  ContextManager& context_manager() { return ctxmgr_; }
  SyscallService& syscall_service() { return syscall_; }
  ContractCodeProvider& code_provider() { return *code_provider_; }
  const ContractConfig& config() const { return config_; }
  InstanceCreator* creator(std::string_view type) const;

 private:
  QBridge() : syscall_(&ctxmgr_, this) {}
  Status InitVM();
  Result<std::pair<Response, Limits>> InitContract(InstanceCreator* creator,
                                                   const ContextConfig& cfg, const Args& args);

  ContextManager ctxmgr_;
  SyscallService syscall_;
  std::string basedir_;
  std::map<ContractType, VMConfig*> vmconfigs_;
  std::map<ContractType, std::unique_ptr<InstanceCreator>, std::less<>> creators_;
  ledger::QMReader* qmodel_ = nullptr;
  ContractConfig config_;
  ChainCore* core_ = nullptr;
  std::shared_ptr<logs::Logger> debug_logger_;
  std::unique_ptr<ContractCodeProvider> code_provider_;
};

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

}  // namespace qchain::contract::bridge
