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

// A descriptor of a C contract.
inline std::string CDesc() {
  protos::WasmCodeDesc d;
  d.set_runtime("c");
  d.set_contract_type("wasm");
  std::string b;
  d.SerializeToString(&b);
  return b;
}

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
                                 const std::map<std::string, std::string>& init = {}) {
  std::string j = "{";
  for (const auto& [k, v] : init) {
    if (j.size() > 1) j += ",";
    j += "\"" + k + "\":\"" + Base64Encode(v) + "\"";
  }
  j += "}";
  return contract::Args{{"account_name", account},
                        {"contract_name", name},
                        {"contract_code", code},
                        {"contract_desc", CDesc()},
                        {"init_args", j}};
}

}  // namespace qchain::qvm::testing
