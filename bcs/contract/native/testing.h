// Helpers for the native driver's tests: contract code held in memory, the test contract
// program and scripts that start it with flags.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>

#include "kernel/contract/bridge/bridge.h"
#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "lib/utils/mutex.h"

namespace qchain::native::testing {

// The bytes of the C++ test contract program.
inline std::string TestProgram() { return qchain::testing::ReadFile(QCHAIN_NATIVE_TESTPROG); }

// A script run as a contract: `body` runs, then the test program with `flags`.
inline std::string Script(const std::string& body, const std::string& flags = "") {
  return "#!/bin/sh\n" + body + "\nexec '" + std::string(QCHAIN_NATIVE_TESTPROG) + "' " + flags +
         "\n";
}

// The Python test contract with its import path filled in.
inline std::string PythonContract() {
  std::string s = qchain::testing::ReadFile(std::string(QCHAIN_NATIVE_TESTDATA) + "/contract.py");
  const std::string mark = "@PYTHON_PROTO_DIR@";
  s.replace(s.find(mark), mark.size(), QCHAIN_PYTHON_PROTO_DIR);
  return s;
}

inline protos::WasmCodeDesc Desc(const std::string& code, const std::string& runtime = "go") {
  protos::WasmCodeDesc d;
  d.set_runtime(runtime);
  d.set_contract_type("native");
  d.set_digest(hash::DoubleSha256(code));
  return d;
}

// Contract descriptors and code by name; counts the code reads.
class FakeCode : public contract::bridge::ContractCodeProvider {
 public:
  void Set(const std::string& name, const std::string& code, const std::string& runtime = "go") {
    utils::MutexLock l(&mu_);
    entries_[name] = {Desc(code, runtime), code};
  }
  // A descriptor that does not match the code.
  void SetDesc(const std::string& name, protos::WasmCodeDesc d) {
    utils::MutexLock l(&mu_);
    entries_[name].first = std::move(d);
  }
  Result<std::string> GetContractAbi(std::string_view) override { return std::string(); }
  Result<std::string> GetContractAbiFromCache(std::string_view) override { return std::string(); }
  Result<std::string> GetContractCode(std::string_view name) override {
    code_reads.fetch_add(1);
    utils::MutexLock l(&mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return Status::Error("no code");
    return it->second.second;
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view name) override {
    utils::MutexLock l(&mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return Status::Error("empty wasm code desc");
    return it->second.first;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view name) override {
    return GetContractCode(name);
  }

  std::atomic<int> code_reads{0};

 private:
  utils::Mutex mu_;
  std::map<std::string, std::pair<protos::WasmCodeDesc, std::string>> entries_ GUARDED_BY(mu_);
};

// Whether a process with this id exists (a reaped one does not).
inline bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

}  // namespace qchain::native::testing
