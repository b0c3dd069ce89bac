// Turns a contract name into loaded code: from memory, else from the disk cache under the
// driver's base directory, else by building the stored code. A call gets only code whose digest
// its own descriptor names: builds in flight, the memory cache and the disk cache are all matched
// by name and digest, and code whose bytes do not hash to the digest is refused. Code only a
// sandbox holds (a deploy or upgrade not yet confirmed) is built for that call alone and never
// enters or evicts the shared caches.
#pragma once

#include <chrono>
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

inline constexpr ErrorCode kErrCodeTooLarge{"contract code too large"};
inline constexpr ErrorCode kErrCodeDigest{"contract code does not match its descriptor digest"};

// The default cap on the bytes of one contract's code.
inline constexpr int64_t kDefaultMaxCodeSize = int64_t{32} << 20;

// Where a build may be kept.
enum class CodeUse {
  kShared,    // confirmed code: built once and kept in both caches for every later call
  kCallOnly,  // code only a sandbox holds: built for this call, never cached
};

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
  // Empties "<basedir>/var/run" and creates it and "<basedir>/var/cache". Code above
  // `max_code_size` bytes is refused before it is built.
  // A failed build of one (name, digest) is answered with its error for `failure_backoff`
  // before it is tried again (zero: every call tries again).
  static Result<std::unique_ptr<CodeManager>> New(
      std::string basedir, CompileFunc compile, MakeExecCodeFunc make_exec,
      int64_t max_code_size = kDefaultMaxCodeSize,
      std::chrono::milliseconds failure_backoff = std::chrono::milliseconds(0));

  // Reads the descriptor on every call. Concurrent first calls of one (name, digest) build once;
  // a caller waits only on the build of its own code, and the lookup lock is never held while
  // code is read, copied, compiled or loaded. Thread-safe.
  Result<std::shared_ptr<const ContractCode>> GetExecCode(
      std::string_view name, contract::bridge::ContractCodeProvider& cp,
      CodeUse use = CodeUse::kShared) EXCLUDES(mu_, flights_mu_, disk_locks_mu_);
  // Builds of call-only code use this pair instead of the driver's own (a compiled driver
  // interprets code only a sandbox holds, which gives the same results and gas, rather than
  // run a compiler for every pre-execution). Call before the first GetExecCode.
  void SetCallOnlyBuild(CompileFunc compile, MakeExecCodeFunc make_exec) {
    call_only_compile_ = std::move(compile);
    call_only_make_exec_ = std::move(make_exec);
  }
  // Forgets a contract in both caches.
  void RemoveCode(std::string_view name) EXCLUDES(mu_, disk_locks_mu_);

  // Whether a build of `desc`'s code is loaded or in the disk cache; reads no code. Thread-safe.
  bool HasBuild(std::string_view name, const protos::WasmCodeDesc& desc)
      EXCLUDES(mu_, disk_locks_mu_);
  // Whether the last build of (name, digest) failed less than the back-off ago, so that a call
  // now would only get that failure back.
  bool FailedRecently(std::string_view name, std::string_view digest) EXCLUDES(flights_mu_);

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

  // A build in flight is known by contract name and digest.
  using FlightKey = std::pair<std::string, std::string>;

  CodeManager() = default;
  std::shared_ptr<const ContractCode> LookupMemCache(std::string_view name,
                                                     const protos::WasmCodeDesc& desc)
      EXCLUDES(mu_);
  // The build of confirmed code: disk cache, else compile; loaded and kept in memory.
  Result<std::shared_ptr<const ContractCode>> BuildShared(
      const std::string& name, const protos::WasmCodeDesc& desc,
      contract::bridge::ContractCodeProvider& cp) EXCLUDES(mu_, disk_locks_mu_);
  // The build of code one call alone may see: compiled into a file of its own, loaded, the
  // file removed; no cache is written.
  Result<std::shared_ptr<const ContractCode>> BuildForCall(
      const std::string& name, const protos::WasmCodeDesc& desc,
      contract::bridge::ContractCodeProvider& cp) EXCLUDES(disk_locks_mu_);
  // The code of `name`, refused when above the cap or not hashing to `desc`'s digest.
  Result<std::string> ReadCode(const std::string& name, const protos::WasmCodeDesc& desc,
                               contract::bridge::ContractCodeProvider& cp);
  // Holds the disk lock of one contract name for its scope: the pair "code.so", "code.desc" and
  // the copies taken from it change only under it; other names never wait on it. A lock no one
  // holds leaves the map.
  class DiskGuard {
   public:
    DiskGuard(CodeManager* m, const std::string& name);
    ~DiskGuard();
    DiskGuard(const DiskGuard&) = delete;
    DiskGuard& operator=(const DiskGuard&) = delete;

   private:
    CodeManager* m_;
    std::string name_;
    std::shared_ptr<utils::Mutex> mu_;
  };
  std::optional<std::string> LookupDiskCache(const std::string& name,
                                             const protos::WasmCodeDesc& desc);
  // Compiles `code` and installs it as the name's pair of files; the built bytes.
  Result<std::string> MakeDiskCache(const std::string& name, const protos::WasmCodeDesc& desc,
                                    std::string_view code) EXCLUDES(disk_locks_mu_);
  // A fresh path in the run directory for one load of `name`.
  std::string RunCopyPath(const std::string& name) const;
  Result<std::shared_ptr<exec::Code>> Load(const std::string& path);
  std::shared_ptr<const ContractCode> MakeEntry(const std::string& name,
                                                std::shared_ptr<exec::Code> code,
                                                const protos::WasmCodeDesc& desc);

  std::string basedir_, rundir_, cachedir_;
  CompileFunc compile_, call_only_compile_;
  MakeExecCodeFunc make_exec_, call_only_make_exec_;
  int64_t max_code_size_ = kDefaultMaxCodeSize;
  std::chrono::milliseconds failure_backoff_{0};
  struct Failure {
    std::chrono::steady_clock::time_point at;
    Status error;
  };
  std::map<FlightKey, Failure, std::less<>> failures_ GUARDED_BY(flights_mu_);
  utils::Mutex flights_mu_;
  std::map<FlightKey, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(flights_mu_);
  utils::Mutex disk_locks_mu_;
  std::map<std::string, std::shared_ptr<utils::Mutex>, std::less<>> disk_locks_
      GUARDED_BY(disk_locks_mu_);
  // The lookup lock: held only to read or change `codes_`.
  utils::Mutex mu_;
  std::map<std::string, std::shared_ptr<const ContractCode>, std::less<>> codes_ GUARDED_BY(mu_);
  std::atomic<int> compiles_{0}, loads_{0};
};

// The JSON form of a descriptor kept beside a cached build.
std::string DescToJson(const protos::WasmCodeDesc& desc);
std::optional<protos::WasmCodeDesc> DescFromJson(std::string_view json);

}  // namespace qchain::qvm
