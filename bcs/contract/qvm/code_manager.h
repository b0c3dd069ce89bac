// Turns a contract name into loaded code: from memory, else from the disk cache under the
// driver's base directory, else by building the stored code. Both caches are checked against the
// digest of the contract's current descriptor, so an upgraded contract is rebuilt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bcs/contract/qvm/exec/exec.h"
#include "kernel/contract/bridge/bridge.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "protos/contract.pb.h"

namespace qchain::qvm {

// The cache version written into "code.desc"; another version forces a rebuild.
inline constexpr char kCacheVersion[] = "2.0";

// One loaded contract. Shared by the cache and by every call that uses it: the code stays
// loaded while either holds it.
struct ContractCode {
  std::string contract_name;
  std::shared_ptr<exec::Code> exec_code;
  protos::WasmCodeDesc desc;
};

// Builds the artefact of `code` at `out_path`.
using CompileFunc = std::function<Status(std::string_view code, const std::string& out_path)>;
// Loads a built artefact.
using MakeExecCodeFunc = std::function<Result<std::shared_ptr<exec::Code>>(const std::string&)>;

class CodeManager {
 public:
  // Empties "<basedir>/var/run" and creates it and "<basedir>/var/cache".
  static Result<std::unique_ptr<CodeManager>> New(std::string basedir, CompileFunc compile,
                                                  MakeExecCodeFunc make_exec);

  // Reads the descriptor on every call; concurrent first calls of one name build once.
  Result<std::shared_ptr<const ContractCode>> GetExecCode(
      std::string_view name, contract::bridge::ContractCodeProvider& cp) EXCLUDES(mu_, flights_mu_);
  // Forgets a contract in both caches.
  void RemoveCode(std::string_view name) EXCLUDES(mu_);

  // How many builds ran the compile step and how many loads ran; for tests.
  int compiles() const { return compiles_.load(); }
  int loads() const { return loads_.load(); }

 private:
  struct Flight {
    utils::Mutex mu;
    utils::CondVar cv{&mu};
    bool done GUARDED_BY(mu) = false;
    Result<std::shared_ptr<const ContractCode>> result GUARDED_BY(mu) =
        Status::Error("build not finished");
  };

  CodeManager() = default;
  std::shared_ptr<const ContractCode> LookupMemCache(std::string_view name,
                                                     const protos::WasmCodeDesc& desc)
      EXCLUDES(mu_);
  Result<std::shared_ptr<const ContractCode>> Build(const std::string& name,
                                                    const protos::WasmCodeDesc& desc,
                                                    contract::bridge::ContractCodeProvider& cp);
  std::optional<std::string> LookupDiskCache(const std::string& name,
                                             const protos::WasmCodeDesc& desc);
  Result<std::string> MakeDiskCache(const std::string& name, const protos::WasmCodeDesc& desc,
                                    std::string_view code);
  Result<std::shared_ptr<const ContractCode>> MakeMemCache(const std::string& name,
                                                           const std::string& path,
                                                           const protos::WasmCodeDesc& desc)
      EXCLUDES(mu_);

  std::string basedir_, rundir_, cachedir_;
  CompileFunc compile_;
  MakeExecCodeFunc make_exec_;
  utils::Mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(flights_mu_);
  utils::Mutex mu_;
  std::map<std::string, std::shared_ptr<const ContractCode>, std::less<>> codes_ GUARDED_BY(mu_);
  std::atomic<int> compiles_{0}, loads_{0};
};

// The JSON form of a descriptor kept beside a cached build.
std::string DescToJson(const protos::WasmCodeDesc& desc);
std::optional<protos::WasmCodeDesc> DescFromJson(std::string_view json);

}  // namespace qchain::qvm
