// Helpers for tests and benchmarks of the WebAssembly drivers: the built test contracts, an
// in-memory chain state, and a contract manager with the interpreting driver.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/contract/qvm/qvm.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"
#include "lib/utils/base64.h"

#ifndef QCHAIN_BINARY_DIR
#define QCHAIN_BINARY_DIR "."
#endif

namespace qchain::qvm::testing {

// The bytes of a test contract built with this tree ("counter", "kvstore", ...).
inline std::string ContractCode(const std::string& name) {
  std::ifstream f(std::string(QCHAIN_BINARY_DIR) + "/bcs/contract/qvm/testdata/" + name + ".wasm",
                  std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A descriptor of a contract of `runtime` ("c" or "go").
inline std::string Desc(const std::string& runtime) {
  protos::WasmCodeDesc d;
  d.set_runtime(runtime);
  d.set_contract_type("wasm");
  std::string b;
  d.SerializeToString(&b);
  return b;
}
inline std::string CDesc() { return Desc("c"); }

// The versioned state as a map; every value carries the transaction that wrote it.
class MemChain : public contract::sandbox::FakeModel {
 public:
  MemChain() : FakeModel("genesis", 0) {}
};

// Every permission check passes.
using contract::testing::OpenCore;

// The contract configuration with only WebAssembly (interpreted) and kernel contracts.
inline contract::ContractConfig InterpConfig(std::shared_ptr<logs::Logger> log = nullptr) {
  RegisterDrivers();
  contract::ContractConfig cfg = contract::DefaultContractConfig();
  cfg.wasm.driver = kDriverInterp;
  cfg.native.enable = false;
  cfg.evm.enable = false;
  cfg.log_driver = log ? std::move(log) : std::make_shared<logs::LogFitter>();
  return cfg;
}

// The arguments of "$contract" Deploy for a C contract.
inline contract::Args DeployArgs(const std::string& account, const std::string& name,
                                 const std::string& code,
                                 const std::map<std::string, std::string>& init = {},
                                 const std::string& desc = CDesc()) {
  std::string j = "{";
  for (const auto& [k, v] : init) {
    if (j.size() > 1) j += ",";
    j += "\"" + k + "\":\"" + Base64Encode(v) + "\"";
  }
  j += "}";
  return contract::Args{{"account_name", account},
                        {"contract_name", name},
                        {"contract_code", code},
                        {"contract_desc", desc},
                        {"init_args", j}};
}

// One chain whose WebAssembly contracts run on `driver`; calls are applied to its state one by
// one, so chains given the same calls can be compared call by call.
struct DriverChain : contract::testing::ManagerChain {
  explicit DriverChain(const char* driver,
                       std::function<void(contract::ContractConfig&)> edit = {})
      : ManagerChain("qvm-chain") {
    cfg = InterpConfig(std::make_shared<logs::testing::RecordingLogger>());
    cfg.wasm.driver = driver;
    // No address-space bound on the translator here: its sanitizer builds reserve far more
    // address space than any bound a node would set.
    cfg.wasm.qvm.compile_memory = 0;
    if (edit) edit(cfg);
    (void)Open();
  }

  // The call's answer, resources and read and write sets (events included), as one text.
  std::string Run(const std::string& module, const std::string& contract, const std::string& method,
                  const contract::Args& args, contract::Limits limits = contract::kMaxLimits) {
    auto sb = Sandbox();
    auto ctx = NewContext(sb.get(), module, contract, limits);
    last_tier = LastServedTier();
    if (!ctx.ok()) return "context: " + ctx.status().message();
    auto r = (*ctx)->Invoke(method, args);
    contract::Limits used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    // A contract's own error has one text; a trap's text is each path's own.
    std::string out = r.ok() ? std::to_string(r->status) + " " + r->message + " " + r->body
                      : r.status().Is(contract::bridge::kErrContract) ? r.status().message()
                                                                      : "trapped";
    out += " cpu=" + std::to_string(used.cpu) + " mem=" + std::to_string(used.memory) +
           " disk=" + std::to_string(used.disk);
    if (!r.ok()) return out;
    contract::RWSet rw;
    if (!Commit(sb.get(), &rw).ok()) return out + " flush failed";
    for (const auto& v : rw.rset) out += " r:" + v.pure_data->bucket + "/" + v.pure_data->key;
    for (const auto& w : rw.wset) out += " w:" + w.bucket + "/" + w.key + "=" + w.value;
    return out;
  }

  int last_tier = -1;  // the tier of the last call's instance under the tiered driver
};

}  // namespace qchain::qvm::testing
