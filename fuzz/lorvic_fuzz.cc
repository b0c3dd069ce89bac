// The WebAssembly engine on outside modules: decode, link, instantiate and run every export
// under a gas limit, a page limit and a small slot budget. Nothing may crash, leak or let a
// C++ exception out; gas never passes its limit and memory never passes its page limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "lorvic/exec/vm.h"
#include "lorvic/wasm/module.h"

using namespace qchain;
using namespace qchain::lorvic;

namespace {

constexpr int64_t kGasLimit = 200'000;
constexpr uint32_t kPageLimit = 16;

class UnitPrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {1, name != "lorvic.checkGas"};
  }
};

// Every import resolves to a host function of the importer's declared type that returns
// zeros; other kinds of import stay unresolved.
std::unique_ptr<wasm::Module> HostsFor(const wasm::Module& importer, const std::string& name) {
  auto p = wasm::NewModule();
  static const wasm::FunctionBody kEmpty;
  if (!importer.import || !importer.types) return p;
  for (const wasm::ImportEntry& e : importer.import->entries) {
    if (e.module_name != name || e.kind != wasm::ExternalFunction) continue;
    if (e.func_type >= importer.types->entries.size()) continue;
    const wasm::FunctionSig& sig = importer.types->entries[e.func_type];
    wasm::Function f;
    f.sig = sig;
    f.body = &kEmpty;
    auto h = std::make_shared<wasm::HostFunction>();
    h->params.push_back(wasm::HostKind::kPtr);
    for (size_t i = 0; i < sig.param_types.size(); ++i) h->params.push_back(wasm::HostKind::kUint64);
    size_t results = sig.return_types.size();
    h->fn = [results](exec::Process*, const std::vector<wasm::HostValue>&) {
      return std::vector<wasm::HostValue>(results, uint64_t{0});
    };
    for (size_t i = 0; i < results; ++i) h->results.push_back(wasm::HostKind::kUint64);
    f.host = h;
    p->export_->entries[e.field_name] = {e.field_name, wasm::ExternalFunction,
                                         static_cast<uint32_t>(p->function_index_space.size())};
    p->function_index_space.push_back(std::move(f));
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  wasm::internal::readpos::BytesReader r(bytes);
  std::vector<std::unique_ptr<wasm::Module>> providers;
  auto resolver = [&](const std::string& name,
                      const wasm::Module* importer) -> Result<const wasm::Module*> {
    if (importer == nullptr) return Status::Error("no importer");
    providers.push_back(HostsFor(*importer, name));
    return providers.back().get();
  };
  auto m = wasm::LoadModule(r, resolver);
  if (!m.ok()) return 0;
  auto vm = exec::VM::NewVM(
      m->get(), {exec::WithGasMapper(std::make_shared<UnitPrices>()), exec::WithGasLimit(kGasLimit),
                 exec::WithLazyCompile(true), exec::WithMemoryPageLimit(kPageLimit),
                 exec::WithStackSlots(1 << 16)});
  if (!vm.ok()) return 0;
  exec::VM& v = **vm;
  v.RecoverPanic = true;
  const wasm::Module& mod = **m;
  if (mod.export_) {
    for (const auto& [name, e] : mod.export_->entries) {
      if (e.kind != wasm::ExternalFunction || e.index >= mod.function_index_space.size()) continue;
      std::vector<uint64_t> args(mod.function_index_space[e.index].sig.param_types.size(), 1);
      (void)v.ExecCode(e.index, args);
      if (v.GasUsed > kGasLimit) std::abort();
      if (v.Memory().size() > size_t{kPageLimit} * 65536) std::abort();
      v.GasUsed = 0;
    }
  }
  (void)v.Close();
  return 0;
}
