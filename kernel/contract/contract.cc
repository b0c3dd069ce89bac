#include "kernel/contract/contract.h"

#include <regex>

#include "lib/config/config.h"

namespace qchain::contract {
namespace {

// (amount + rate - 1) / rate with two's-complement wrapping.
int64_t RoundUp(int64_t amount, int64_t rate) {
  uint64_t sum = static_cast<uint64_t>(amount) + static_cast<uint64_t>(rate) - 1u;
  int64_t n = static_cast<int64_t>(sum);
  if (rate == -1) return static_cast<int64_t>(0u - static_cast<uint64_t>(n));
  return n / rate;
}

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

int64_t Limits::TotalGas(const protos::GasPrice* price) const {
  if (price == nullptr) return 0;
  const int64_t amounts[4] = {cpu, memory, disk, qfee};
  const int64_t rates[4] = {price->cpu_rate(), price->mem_rate(), price->disk_rate(),
                            price->qfee_rate()};
  uint64_t gas = 0;
  for (int i = 0; i < 4; ++i) {
    if (rates[i] == 0) continue;
    gas += static_cast<uint64_t>(RoundUp(amounts[i], rates[i]));
  }
  return static_cast<int64_t>(gas);
}

Limits& Limits::Add(const Limits& o) {
  cpu = static_cast<int64_t>(static_cast<uint64_t>(cpu) + static_cast<uint64_t>(o.cpu));
  memory = static_cast<int64_t>(static_cast<uint64_t>(memory) + static_cast<uint64_t>(o.memory));
  disk = static_cast<int64_t>(static_cast<uint64_t>(disk) + static_cast<uint64_t>(o.disk));
  qfee = static_cast<int64_t>(static_cast<uint64_t>(qfee) + static_cast<uint64_t>(o.qfee));
  return *this;
}

Limits& Limits::Sub(const Limits& o) {
  cpu = static_cast<int64_t>(static_cast<uint64_t>(cpu) - static_cast<uint64_t>(o.cpu));
  memory = static_cast<int64_t>(static_cast<uint64_t>(memory) - static_cast<uint64_t>(o.memory));
  disk = static_cast<int64_t>(static_cast<uint64_t>(disk) - static_cast<uint64_t>(o.disk));
  qfee = static_cast<int64_t>(static_cast<uint64_t>(qfee) - static_cast<uint64_t>(o.qfee));
  return *this;
}

bool Limits::Exceed(const Limits& limit) const {
  return cpu > limit.cpu || memory > limit.memory || disk > limit.disk || qfee > limit.qfee;
}

Limits FromPbLimits(const std::vector<protos::ResourceLimit>& list) { return FromPb(list); }
Limits FromPbLimits(const google::protobuf::RepeatedPtrField<protos::ResourceLimit>& list) {
  return FromPb(list);
}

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
  if (name.size() < kMin || name.size() > kMax) {
    return Status::Coded(kErrContractNameLength,
                         "contract name length expect [" + std::to_string(kMin) + "~" +
                             std::to_string(kMax) + "], actual: " + std::to_string(name.size()));
  }
  static const std::regex kRule("^[a-zA-Z_]{1}[0-9a-zA-Z_.]+[0-9a-zA-Z_]$");
  if (!std::regex_match(name.begin(), name.end(), kRule)) return kErrContractNameRule;
  return Status::OK();
}

void NativeDockerConfig::Bind(config::Binder<NativeDockerConfig>& b) {
  b.Field("Enable", &NativeDockerConfig::enable)
      .Field("ImageName", &NativeDockerConfig::image_name)
      .Field("Cpus", &NativeDockerConfig::cpus)
      .Field("Memory", &NativeDockerConfig::memory);
}

void NativeConfig::Bind(config::Binder<NativeConfig>& b) {
  b.Field("Driver", &NativeConfig::driver)
      .Field("StopTimeout", &NativeConfig::stop_timeout)
      .Field("Docker", &NativeConfig::docker)
      .Field("Enable", &NativeConfig::enable);
}

void QVMConfig::Bind(config::Binder<QVMConfig>& b) { b.Field("optlevel", &QVMConfig::opt_level); }

void WasmConfig::Bind(config::Binder<WasmConfig>& b) {
  b.Field("Enable", &WasmConfig::enable)
      .Field("Driver", &WasmConfig::driver)
      .Field("QVM", &WasmConfig::qvm);
}

void QkernelConfig::Bind(config::Binder<QkernelConfig>& b) {
  b.Field("Enable", &QkernelConfig::enable).Field("Driver", &QkernelConfig::driver);
}

void EVMConfig::Bind(config::Binder<EVMConfig>& b) {
  b.Field("Enable", &EVMConfig::enable).Field("Driver", &EVMConfig::driver);
}

void ContractConfig::Bind(config::Binder<ContractConfig>& b) {
  b.Field("EnableDebugLog", &ContractConfig::enable_debug_log)
      .Field("EnableUpgrade", &ContractConfig::enable_upgrade)
      .Field("Native", &ContractConfig::native)
      .Field("Wasm", &ContractConfig::wasm)
      .Field("Qkernel", &ContractConfig::qkernel)
      .Field("EVM", &ContractConfig::evm);
}

ContractConfig DefaultContractConfig() { return ContractConfig{}; }

Result<ContractConfig> LoadConfig(const std::string& path) {
  ContractConfig cfg = DefaultContractConfig();
  auto text = config::internal::ReadFile(path);
  auto fail_read = [&](const Status& st) {
    return Status::Coded(kErrReadConfig,
                         "read config failed.path:" + path + ",err:" + st.message());
  };
  if (!text.ok()) return fail_read(text.status());
  auto node = config::internal::ParseYaml(*text, path);
  if (!node.ok()) return fail_read(node.status());
  if (node->IsNull()) return cfg;
  Status st = config::Decode(*node, &cfg, path);
  if (!st.ok()) {
    return Status::Coded(kErrUnmarshalConfig,
                         "unmatshal config failed.path:" + path + ",err:" + st.message());
  }
  return cfg;
}

}  // namespace qchain::contract
