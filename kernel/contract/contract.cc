/*
 * Holds the arithmetic on resource limits, the check of contract names and the loading of the
 * contract configuration. Limits travel as a struct inside the program and as typed lists in
 * protobuf messages, and the conversions here go both ways. For the configuration, LoadConfig
 * starts from the defaults, parses the YAML text and decodes it over them, guided by the Bind
 * functions that tie file keys to struct fields.
 */
#include "kernel/contract/contract.h"

#include <regex>

#include "bcs/ledger/qledger/state/fee/gas.h"
#include "lib/config/config.h"

namespace qchain::contract {
namespace {

// One body serves both the vector and the protobuf repeated field. Types missing from the list
// stay zero, unknown types are skipped, and a repeated type keeps its last value: CPU 5 then CPU 7
// gives 7.
template <typename List>
Limits FromPb(const List& list) {
  Limits l;
  for (const auto& r : list) {
    switch (r.type()) {
      case protos::CPU:
        l.cpu = r.limit();
        break;
      case protos::MEMORY:
        l.memory = r.limit();
        break;
      case protos::DISK:
        l.disk = r.limit();
        break;
      case protos::QFEE:
        l.qfee = r.limit();
        break;
      default:
        break;
    }
  }
  return l;
}

}  // namespace

Result<int64_t> Limits::TotalGas(const protos::GasPrice* price) const {
  if (price == nullptr) return int64_t{0};
  // The amounts are passed by position, so this order has to match what GasOfAmounts expects.
  return state::GasOfAmounts({cpu, memory, disk, qfee}, *price);
}

// Signed overflow is undefined in C++, so the sums are made on unsigned values and wrap around:
// the largest int64 plus 1 becomes the smallest. Nothing reports the wrap.
Limits& Limits::Add(const Limits& o) {
  cpu = static_cast<int64_t>(static_cast<uint64_t>(cpu) + static_cast<uint64_t>(o.cpu));
  memory = static_cast<int64_t>(static_cast<uint64_t>(memory) + static_cast<uint64_t>(o.memory));
  disk = static_cast<int64_t>(static_cast<uint64_t>(disk) + static_cast<uint64_t>(o.disk));
  qfee = static_cast<int64_t>(static_cast<uint64_t>(qfee) + static_cast<uint64_t>(o.qfee));
  return *this;
}

// Wraps like Add and does not stop at zero: 3 minus 5 gives -2.
Limits& Limits::Sub(const Limits& o) {
  cpu = static_cast<int64_t>(static_cast<uint64_t>(cpu) - static_cast<uint64_t>(o.cpu));
  memory = static_cast<int64_t>(static_cast<uint64_t>(memory) - static_cast<uint64_t>(o.memory));
  disk = static_cast<int64_t>(static_cast<uint64_t>(disk) - static_cast<uint64_t>(o.disk));
  qfee = static_cast<int64_t>(static_cast<uint64_t>(qfee) - static_cast<uint64_t>(o.qfee));
  return *this;
}

bool Limits::Exceed(const Limits& limit) const {
  // One field above its bound is enough, and equality is allowed: a cpu of 10 against a limit of
  // 10 does not exceed, 11 does.
  return cpu > limit.cpu || memory > limit.memory || disk > limit.disk || qfee > limit.qfee;
}

Limits FromPbLimits(const std::vector<protos::ResourceLimit>& list) { return FromPb(list); }
Limits FromPbLimits(const google::protobuf::RepeatedPtrField<protos::ResourceLimit>& list) {
  return FromPb(list);
}

// Always gives four entries in this order, zero amounts included, so FromPbLimits restores the
// same Limits.
std::vector<protos::ResourceLimit> ToPbLimits(const Limits& l) {
  std::vector<protos::ResourceLimit> out(4);
  out[0].set_type(protos::CPU);
  out[0].set_limit(l.cpu);
  out[1].set_type(protos::MEMORY);
  out[1].set_limit(l.memory);
  out[2].set_type(protos::DISK);
  out[2].set_limit(l.disk);
  out[3].set_type(protos::QFEE);
  out[3].set_limit(l.qfee);
  return out;
}

Status ValidContractName(std::string_view name) {
  constexpr size_t kMin = 4, kMax = 16;
  // Length is checked first, so a name that is both too short and badly formed gets the length
  // error. The size is in bytes.
  if (name.size() < kMin || name.size() > kMax) {
    return Status::Coded(kErrContractNameLength,
                         "contract name length expect [" + std::to_string(kMin) + "~" +
                             std::to_string(kMax) + "], actual: " + std::to_string(name.size()));
  }
  // Static, so the pattern is compiled only once. A name may not start with a digit or a dot, nor
  // end with a dot: "a.bc" passes, "1abc" and "abc." fail.
  static const std::regex kRule("^[a-zA-Z_]{1}[0-9a-zA-Z_.]+[0-9a-zA-Z_]$");
  if (!std::regex_match(name.begin(), name.end(), kRule)) return kErrContractNameRule;
  return Status::OK();
}

// The strings are the keys of the configuration file, so changing one changes the file format.
void NativeDockerConfig::Bind(config::Binder<NativeDockerConfig>& b) {
  b.Field("Enable", &NativeDockerConfig::enable)
      .Field("ImageName", &NativeDockerConfig::image_name)
      .Field("Cpus", &NativeDockerConfig::cpus)
      .Field("Memory", &NativeDockerConfig::memory);
}

void NativeConfig::Bind(config::Binder<NativeConfig>& b) {
  b.Field("Driver", &NativeConfig::driver)
      .Field("StopTimeout", &NativeConfig::stop_timeout)
      .Field("CallTimeout", &NativeConfig::call_timeout)
      .Field("Docker", &NativeConfig::docker)
      .Field("Enable", &NativeConfig::enable);
}

// These keys begin with a lower-case letter, unlike those of the other sections.
void QVMConfig::Bind(config::Binder<QVMConfig>& b) {
  b.Field("optlevel", &QVMConfig::opt_level)
      .Field("compileTimeout", &QVMConfig::compile_timeout)
      .Field("compileCPU", &QVMConfig::compile_cpu)
      .Field("compileMemory", &QVMConfig::compile_memory)
      .Field("failureBackoff", &QVMConfig::failure_backoff)
      .Field("tierThreads", &QVMConfig::tier_threads);
}

void WasmConfig::Bind(config::Binder<WasmConfig>& b) {
  b.Field("Enable", &WasmConfig::enable)
      .Field("Driver", &WasmConfig::driver)
      .Field("QVM", &WasmConfig::qvm)
      .Field("MaxCodeSize", &WasmConfig::max_code_size);
}

// The registry is not bound, so code has to set it.
void QkernelConfig::Bind(config::Binder<QkernelConfig>& b) {
  b.Field("Enable", &QkernelConfig::enable).Field("Driver", &QkernelConfig::driver);
}

void EVMConfig::Bind(config::Binder<EVMConfig>& b) {
  b.Field("Enable", &EVMConfig::enable).Field("Driver", &EVMConfig::driver);
}

// The sections are decoded through their own Bind functions. The log driver is left out because it
// is a live object.
void ContractConfig::Bind(config::Binder<ContractConfig>& b) {
  b.Field("EnableDebugLog", &ContractConfig::enable_debug_log)
      .Field("EnableUpgrade", &ContractConfig::enable_upgrade)
      .Field("Native", &ContractConfig::native)
      .Field("Wasm", &ContractConfig::wasm)
      .Field("Qkernel", &ContractConfig::qkernel)
      .Field("EVM", &ContractConfig::evm);
}

// The default values are the member initializers of the structs.
ContractConfig DefaultContractConfig() { return ContractConfig{}; }

Result<ContractConfig> LoadConfig(const std::string& path) {
  ContractConfig cfg = DefaultContractConfig();
  auto text = config::internal::ReadFile(path);
  // Reading and parsing failures share this error code; a file that parses but does not fit the
  // structs gets kErrUnmarshalConfig below.
  auto fail_read = [&](const Status& st) {
    return Status::Coded(kErrReadConfig,
                         "read config failed.path:" + path + ",err:" + st.message());
  };
  if (!text.ok()) return fail_read(text.status());
  auto node = config::internal::ParseYaml(*text, path);
  if (!node.ok()) return fail_read(node.status());
  // An empty document is valid and means the defaults.
  if (node->IsNull()) return cfg;
  // Decodes onto a struct already filled with defaults; if decoding fails, the struct is discarded
  // and only the error is returned.
  Status st = config::Decode(*node, &cfg, path);
  if (!st.ok()) {
    return Status::Coded(kErrUnmarshalConfig,
                         "unmatshal config failed.path:" + path + ",err:" + st.message());
  }
  return cfg;
}

}  // namespace qchain::contract
