// The contract code manager on outside sequences of deploys, upgrades, claimed digests and
// sandbox-only loads, with a small size cap. A call is always handed the build of the code its
// own descriptor names, whatever builds (shared or sandbox-only) the caches met before; code
// above the cap is never built.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bcs/contract/qvm/code_manager.h"
#include "lib/crypto/hash/hash.h"

using namespace qchain;
using namespace qchain::qvm;

namespace {

constexpr int64_t kCap = 48;
constexpr const char* kNames[] = {"a", "b", "c"};

// Code that keeps the bytes its build was made from.
class BuiltCode : public exec::Code {
 public:
  explicit BuiltCode(std::string source) : source_(std::move(source)) {}
  Result<std::unique_ptr<exec::Context>> NewContext(const exec::ContextConfig&) override {
    return Status::Error("not runnable");
  }
  void Release() override {}
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

class Provider : public contract::bridge::ContractCodeProvider {
 public:
  Result<std::string> GetContractAbi(std::string_view) override { return Status::Error("no"); }
  Result<std::string> GetContractAbiFromCache(std::string_view) override {
    return Status::Error("no");
  }
  Result<std::string> GetContractCode(std::string_view n) override {
    auto it = code.find(std::string(n));
    if (it == code.end()) return Status::Error("no code");
    return it->second;
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view n) override {
    auto it = digest.find(std::string(n));
    if (it == digest.end()) return Status::Error("empty wasm code desc");
    protos::WasmCodeDesc d;
    d.set_runtime("c");
    d.set_digest(it->second);
    return d;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view n) override {
    return GetContractCode(n);
  }
  std::map<std::string, std::string> code, digest;
};

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

CodeManager& Manager() {
  static CodeManager* m = [] {
    char dir[] = "/tmp/qvm-loader-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    auto made = CodeManager::New(
        dir,
        [](std::string_view code, const std::string& out) -> Status {
          if (static_cast<int64_t>(code.size()) > kCap) std::abort();  // built above the cap
          if (!code.empty() && code[0] == '!') return Status::Error("compile failed");
          FILE* f = std::fopen(out.c_str(), "wb");
          if (f == nullptr) return Status::Error("cannot write");
          std::fwrite(code.data(), 1, code.size(), f);
          std::fclose(f);
          ::chmod(out.c_str(), 0600);
          return Status::OK();
        },
        [](const std::string& path) -> Result<std::shared_ptr<exec::Code>> {
          return std::shared_ptr<exec::Code>(std::make_shared<BuiltCode>(ReadAll(path)));
        },
        kCap);
    if (!made.ok()) std::abort();
    return made->release();
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CodeManager& cm = Manager();
  Provider p;
  int steps = 0;
  while (in.remaining_bytes() > 0 && ++steps <= 16) {
    const std::string name = kNames[in.ConsumeIntegralInRange<int>(0, 2)];
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // deploy or upgrade: code and the descriptor naming it
        std::string code = in.ConsumeRandomLengthString(2 * kCap);
        p.digest[name] = hash::DoubleSha256(code);
        p.code[name] = std::move(code);
        break;
      }
      case 1:  // a descriptor naming other code than the stored one
        p.digest[name] = hash::DoubleSha256(in.ConsumeRandomLengthString(kCap));
        break;
      case 2:
      case 3: {
        const CodeUse use = in.ConsumeBool() ? CodeUse::kShared : CodeUse::kCallOnly;
        auto got = cm.GetExecCode(name, p, use);
        if (!got.ok()) break;
        const auto& built = static_cast<const BuiltCode&>(*(*got)->exec_code);
        // Whatever the caches hold, the answer is the build of the code this call's descriptor
        // names, and nothing above the cap.
        if (hash::DoubleSha256(built.source()) != p.digest[name]) std::abort();
        if (static_cast<int64_t>(built.source().size()) > kCap) std::abort();
        break;
      }
    }
  }
  // Every input starts from empty caches, so that a finding replays alone.
  for (const char* n : kNames) cm.RemoveCode(n);
  return 0;
}
