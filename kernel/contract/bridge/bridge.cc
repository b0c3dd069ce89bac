/*
 * Runs contract calls: it picks a virtual machine by the contract's type, builds a context for the
 * call and hands back an object that executes methods and reports what they used. Drivers must be
 * registered before QBridge::New, which opens one creator for each enabled type. NewContext then
 * reads the code descriptor through the call's sandbox, chooses between sandbox and confirmed
 * code, and stores the new context in the ContextManager under an id, where it stays until
 * Release. Contract code, ABI and descriptor are read through StateReader adapters in the
 * "contract" bucket.
 */
#include "kernel/contract/bridge/bridge.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/utils/hex.h"
#include "lib/utils/mutex.h"

namespace qchain::contract::bridge {
namespace {

// Drivers by contract type, then by driver name; the mutex covers both levels.
struct Registry {
  utils::Mutex mu;
  std::map<std::string, std::map<std::string, NewInstanceCreatorFunc, std::less<>>, std::less<>>
      drivers GUARDED_BY(mu);
};

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// A deleted key is stored as a value of one zero byte; an empty value is not a deletion.
bool IsDelFlag(std::string_view v) { return v.size() == 1 && v[0] == '\0'; }

// Hides ledger entries that do not count as present, turning them into kErrStateNotFound. The
// ledger reader is borrowed and must outlive this object.
class QMStateReader : public StateReader {
 public:
  explicit QMStateReader(ledger::QMReader* r) : r_(r) {}
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    QC_ASSIGN_OR_RETURN(ledger::VersionedData v, GetUncommited(bucket, key));
    return v.pure_data->value;
  }
  Result<ledger::VersionedData> GetUncommited(std::string_view bucket,
                                              std::string_view key) override {
    QC_ASSIGN_OR_RETURN(ledger::VersionedData v, r_->Get(bucket, key));
    // An entry counts as written if either reference field is set: an empty txid with offset 3
    // passes, an empty txid with offset 0 does not.
    bool written = !v.ref_txid.empty() || v.ref_offset != 0;
    if (!written || !v.pure_data || IsDelFlag(v.pure_data->value)) return kErrStateNotFound;
    return v;
  }

 private:
  ledger::QMReader* r_;
};

// Adapts a plain lookup function to StateReader. It has no versioned data to give, so the
// FromCache methods of a CodeProvider built on it fail.
class StateReaderWrapper : public StateReader {
 public:
  explicit StateReaderWrapper(
      std::function<Result<std::string>(std::string_view, std::string_view)> get)
      : get_(std::move(get)) {}
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    return get_(bucket, key);
  }
  Result<ledger::VersionedData> GetUncommited(std::string_view, std::string_view) override {
    return kErrNotSupport;
  }

 private:
  std::function<Result<std::string>(std::string_view, std::string_view)> get_;
};

constexpr char kContractBucket[] = "contract";

// Reads a contract's parts under keys made of its name and a suffix: contract "pay" has pay.code,
// pay.abi and pay.desc. An empty stored value is an error rather than an empty result.
class CodeProvider : public ContractCodeProvider {
 public:
  explicit CodeProvider(std::unique_ptr<StateReader> r) : r_(std::move(r)) {}
  Result<std::string> GetContractAbi(std::string_view name) override {
    return Read(name, ".abi", "empty abi", "get contract abi for '");
  }
  Result<std::string> GetContractCode(std::string_view name) override {
    return Read(name, ".code", "empty wasm code", "get contract code for '");
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view name) override {
    QC_ASSIGN_OR_RETURN(std::string b,
                        Read(name, ".desc", "empty wasm code desc", "get contract desc for '"));
    protos::WasmCodeDesc d;
    if (!d.ParseFromString(b)) return Status::Error("proto: cannot parse invalid wire-format data");
    return d;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view name) override {
    return ReadCache(name, ".code", "from cache empty wasm code",
                     "from cache get contract code for '");
  }
  Result<std::string> GetContractAbiFromCache(std::string_view name) override {
    return ReadCache(name, ".abi", "from cache empty abi", "from cache get contract abi for '");
  }

 private:
  Result<std::string> Read(std::string_view name, const char* suffix, const char* empty,
                           const char* prefix) {
    auto v = r_->Get(kContractBucket, std::string(name) + suffix);
    if (!v.ok()) return Fail(v.status(), name, prefix);
    if (v->empty()) return Status::Coded(kErrCodeProvider, empty);
    return v;
  }
  Result<std::string> ReadCache(std::string_view name, const char* suffix, const char* empty,
                                const char* prefix) {
    auto v = r_->GetUncommited(kContractBucket, std::string(name) + suffix);
    if (!v.ok()) return Fail(v.status(), name, prefix);
    if (!v->pure_data || v->pure_data->value.empty()) {
      return Status::Coded(kErrCodeProvider, empty);
    }
    return v->pure_data->value;
  }
  static Status Fail(const Status& st, std::string_view name, const char* prefix) {
    // Keeps the reader's fixed error so callers can still tell what failed.
    const ErrorCode* code = st.code() ? st.code() : &kErrCodeProvider;
    return Status::Coded(*code,
                         std::string(prefix) + std::string(name) + "' error:" + st.message());
  }
  std::unique_ptr<StateReader> r_;
};

// Answers descriptor requests with a fixed copy and forwards the rest, so an instance sees the
// descriptor NewContext checked without a second read. The inner provider is borrowed and must
// outlive this object.
class DescProvider : public ContractCodeProvider {
 public:
  DescProvider(ContractCodeProvider* inner, protos::WasmCodeDesc desc)
      : inner_(inner), desc_(std::move(desc)) {}
  Result<std::string> GetContractAbi(std::string_view n) override {
    return inner_->GetContractAbi(n);
  }
  Result<std::string> GetContractAbiFromCache(std::string_view n) override {
    return inner_->GetContractAbiFromCache(n);
  }
  Result<std::string> GetContractCode(std::string_view n) override {
    return inner_->GetContractCode(n);
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view) override { return desc_; }
  Result<std::string> GetContractCodeFromCache(std::string_view n) override {
    return inner_->GetContractCodeFromCache(n);
  }

 private:
  ContractCodeProvider* inner_;
  protos::WasmCodeDesc desc_;
};

// The call interface handed to callers.
class VMContextImpl : public contract::Context {
 public:
  VMContextImpl(std::shared_ptr<bridge::Context> ctx, ContextManager* mgr)
      : ctx_(std::move(ctx)), mgr_(mgr) {}
  // Leaving scope without a Release call still frees the instance and the manager's entry; after
  // an explicit Release the flag makes this one do nothing.
  ~VMContextImpl() override { (void)Release(); }

  Result<Response> Invoke(std::string_view method, const Args& args) override {
    if (!ctx_->can_initialize && method == "initialize") {
      return Status::Coded(kErrInvalidMethod, "invalid contract method " + std::string(method));
    }
    ctx_->method = std::string(method);
    ctx_->args = args;
    // Clearing the output keeps a run that sets none from returning the previous call's response;
    // it then ends in the 500 error below.
    ctx_->output.reset();
    QC_RETURN_IF_ERROR(ctx_->instance->Exec());
    // Limits are checked after Exec succeeds, so a run over the limit gives an error even when it
    // set an output.
    if (ctx_->ResourceUsed().Exceed(ctx_->resource_limits)) return kErrResourceExceeds;
    if (!ctx_->output) return ContractError(500, "internal error");
    return Response{ctx_->output->status(), ctx_->output->message(), ctx_->output->body()};
  }
  Status Release() override {
    if (released_) return Status::OK();
    released_ = true;
    if (ctx_->instance) ctx_->instance->Release();
    mgr_->DestroyContext(*ctx_);
    return Status::OK();
  }
  Limits ResourceUsed() const override { return ctx_->ResourceUsed(); }

 private:
  std::shared_ptr<bridge::Context> ctx_;
  ContextManager* mgr_;
  bool released_ = false;
};

}  // namespace

Status ContractError(int64_t status, std::string_view message) {
  return Status::Coded(kErrContract, "contract error status:" + std::to_string(status) +
                                         " message:" + std::string(message));
}

Result<ContractType> GetContractType(const protos::WasmCodeDesc& desc) {
  const std::string& t = desc.contract_type();
  if (t.empty() || t == kTypeWasm) return ContractType(kTypeWasm);
  if (t == kTypeEvm || t == kTypeNative || t == kTypeKernel) return ContractType(t);
  return Status::Coded(kErrUnknownContractType, "unknown contract type:" + t);
}

std::unique_ptr<StateReader> NewQMStateReader(ledger::QMReader* reader) {
  return std::make_unique<QMStateReader>(reader);
}
std::unique_ptr<StateReader> NewStateReaderWrapper(
    std::function<Result<std::string>(std::string_view, std::string_view)> get) {
  return std::make_unique<StateReaderWrapper>(std::move(get));
}
std::unique_ptr<ContractCodeProvider> NewCodeProvider(std::unique_ptr<StateReader> reader) {
  return std::make_unique<CodeProvider>(std::move(reader));
}
std::unique_ptr<ContractCodeProvider> NewDescProvider(ContractCodeProvider* inner,
                                                      protos::WasmCodeDesc desc) {
  return std::make_unique<DescProvider>(inner, std::move(desc));
}

// Takes one function per pair of type and name; the same name may appear under two types. A
// duplicate ends the process, and Stop runs after the lock's scope has closed.
void Register(std::string_view type, std::string_view name, NewInstanceCreatorFunc fn) {
  Registry& r = DefaultRegistry();
  std::string msg;
  {
    utils::MutexLock l(&r.mu);
    auto& byname = r.drivers[std::string(type)];
    if (byname.count(name) == 0) {
      byname.emplace(std::string(name), std::move(fn));
      return;
    }
    msg = "driver " + std::string(name) + " for " + std::string(type) + " exists";
  }
  Stop(msg);
}

Result<std::unique_ptr<InstanceCreator>> Open(std::string_view type, std::string_view name,
                                              const InstanceCreatorConfig& cfg) {
  Registry& r = DefaultRegistry();
  utils::MutexLock l(&r.mu);
  auto t = r.drivers.find(type);
  if (t == r.drivers.end()) {
    return Status::Coded(kErrDriverTypeNotFound,
                         "driver for contract type " + std::string(type) + " not found");
  }
  auto d = t->second.find(name);
  if (d == t->second.end()) {
    return Status::Coded(kErrDriverNotFound, "driver " + std::string(name) + " not found");
  }
  // The driver function runs while the registry lock is held, so other Register and Open calls
  // wait for it.
  return d->second(cfg);
}

// The manager and the caller share ownership, so a context stays registered until DestroyContext
// even if the caller drops its pointer.
std::shared_ptr<Context> ContextManager::MakeContext() {
  utils::MutexLock l(&mu_);
  auto ctx = std::make_shared<Context>();
  ctx->id = ++ctxid_;
  ctxs_[ctx->id] = ctx;
  return ctx;
}

std::shared_ptr<Context> ContextManager::GetContext(int64_t id) {
  utils::MutexLock l(&mu_);
  auto it = ctxs_.find(id);
  return it == ctxs_.end() ? nullptr : it->second;
}

// Only the map's reference goes; the object lives on while a holder such as VMContextImpl keeps
// it. An unknown id changes nothing.
void ContextManager::DestroyContext(const Context& ctx) {
  utils::MutexLock l(&mu_);
  ctxs_.erase(ctx.id);
}

// Counts key and value bytes of the write set, not bucket names: key "ab" with value "xyz" adds 5.
int64_t Context::DiskUsed() const {
  if (state == nullptr) return 0;
  int64_t n = 0;
  for (const auto& w : state->GetRWSet().wset) {
    n += static_cast<int64_t>(w.key.size() + w.value.size());
  }
  return n;
}

// Sums the instance's own use, that of sub calls, event bytes and sandbox writes. An event with
// contract "c", name "ev" and body "1234" adds 1 + 2 + 4 = 7 to disk. Kernel contexts report the
// instance's own use alone.
Limits Context::ResourceUsed() const {
  Limits own = instance ? instance->ResourceUsed() : Limits{};
  if (module == kTypeKernel) return own;
  Limits ev;
  for (const auto& e : events) {
    ev.disk += static_cast<int64_t>(e.contract().size() + e.name().size() + e.body().size());
  }
  own.Add(sub_resource_used).Add(ev);
  own.disk += DiskUsed();
  return own;
}

// The bridge is allocated before InitVM because drivers receive the address of its syscall_
// member, which must not move. If a driver fails to open, no bridge is returned. The qmodel
// pointer is borrowed.
Result<std::unique_ptr<QBridge>> QBridge::New(QBridgeConfig cfg) {
  std::unique_ptr<QBridge> b(new QBridge());
  b->basedir_ = std::move(cfg.basedir);
  b->vmconfigs_ = std::move(cfg.vm_configs);
  b->qmodel_ = cfg.qmodel;
  b->config_ = std::move(cfg.config);
  b->core_ = cfg.core;
  b->debug_logger_ = std::move(cfg.log_driver);
  b->code_provider_ = NewCodeProvider(NewQMStateReader(b->qmodel_));
  QC_RETURN_IF_ERROR(b->InitVM());
  return b;
}

Status QBridge::InitVM() {
  for (const char* type : {kTypeWasm, kTypeNative, kTypeEvm, kTypeKernel}) {
    auto it = vmconfigs_.find(type);
    // A type with no config, a null one or a disabled one gets no creator; contracts of that type
    // later fail in NewContext with kErrVMNotSupported.
    if (it == vmconfigs_.end() || it->second == nullptr || !it->second->IsEnable()) continue;
    VMConfig* vc = it->second;
    InstanceCreatorConfig icc;
    icc.basedir = (std::filesystem::path(basedir_) / vc->DriverName()).string();
    icc.syscall_service = &syscall_;
    icc.vm_config = vc;
    QC_ASSIGN_OR_RETURN(auto creator, Open(type, vc->DriverName(), icc));
    creators_[type] = std::move(creator);
  }
  return Status::OK();
}

InstanceCreator* QBridge::creator(std::string_view type) const {
  auto it = creators_.find(type);
  return it == creators_.end() ? nullptr : it->second.get();
}

// The descriptor, type and creator checks come before a context exists. After MakeContext each
// error path must call DestroyContext, or the manager's map would keep the entry.
Result<std::unique_ptr<contract::Context>> QBridge::NewContext(const ContextConfig& cfg) {
  protos::WasmCodeDesc desc;
  if (cfg.module == kTypeKernel) {
    desc.set_contract_type(kTypeKernel);
  } else {
    StateSandbox* st = cfg.state;
    auto sandbox_provider = NewCodeProvider(
        NewStateReaderWrapper([st](std::string_view b, std::string_view k) -> Result<std::string> {
          if (st == nullptr) return Status::Error("no state sandbox");
          return st->Get(b, k);
        }));
    QC_ASSIGN_OR_RETURN(desc, sandbox_provider->GetContractCodeDesc(cfg.contract_name));
  }
  QC_ASSIGN_OR_RETURN(ContractType type, GetContractType(desc));
  InstanceCreator* vm = creator(type);
  if (vm == nullptr) {
    return Status::Coded(kErrVMNotSupported, "vm for contract type " + type + " not supported");
  }
  // Code the sandbox wrote (a deploy's initialisation, or a call after an upgrade in the same
  // sandbox) is read from the sandbox beside its descriptor and never shared with other calls;
  // only a descriptor equal to the confirmed one takes the confirmed code.
  bool sandbox_code = cfg.contract_code_from_cache;
  if (!sandbox_code && cfg.module != kTypeKernel) {
    auto confirmed = code_provider_->GetContractCodeDesc(cfg.contract_name);
    // A missing confirmed descriptor counts as a difference, so a first deploy, known only to the
    // sandbox, runs the sandbox's code.
    sandbox_code = !confirmed.ok() || confirmed->digest() != desc.digest();
  }
  std::shared_ptr<Context> ctx = ctxmgr_.MakeContext();
  ctx->read_from_cache = cfg.tx_in_block;
  ctx->sandbox_code = sandbox_code;
  std::shared_ptr<ContractCodeProvider> provider;
  if (sandbox_code) {
    // The sandbox provider's reader does not support GetUncommited, so reads from cache are
    // switched off.
    ctx->read_from_cache = false;
    StateSandbox* st = cfg.state;
    provider = NewCodeProvider(
        NewStateReaderWrapper([st](std::string_view b, std::string_view k) -> Result<std::string> {
          if (st == nullptr) return Status::Error("no state sandbox");
          return st->Get(b, k);
        }));
  } else {
    provider = NewDescProvider(code_provider_.get(), desc);
  }
  ctx->state = cfg.state;
  ctx->core = core_;
  ctx->module = cfg.module;
  ctx->contract_name = cfg.contract_name;
  ctx->initiator = cfg.initiator;
  ctx->caller = cfg.caller;
  ctx->auth_require = cfg.auth_require;
  ctx->resource_limits = cfg.resource_limits;
  ctx->deadline = cfg.deadline;
  ctx->can_initialize = cfg.can_initialize;
  ctx->transfer_amount = cfg.transfer_amount;
  ctx->contract_set = cfg.contract_set;
  if (!ctx->contract_set) {
    ctx->contract_set = std::make_shared<ContractSet>();
    (*ctx->contract_set)[cfg.contract_name] = true;
  }
  if (debug_logger_) {
    ctx->logger = debug_logger_;
  } else {
    char id[32];
    // Id 42 becomes 0000000000000042; the largest 64-bit id has 19 digits and still fits the
    // buffer.
    std::snprintf(id, sizeof id, "%016lld", static_cast<long long>(ctx->id));
    auto lg = logs::NewLogger(id, "contract");
    if (!lg.ok()) {
      ctxmgr_.DestroyContext(*ctx);
      return lg.status();
    }
    ctx->logger = *lg;
  }
  ctx->chain_name = cfg.chain_name;
  // The driver gets a raw pointer to the context, so the fields above are filled first; the
  // manager's entry keeps it alive meanwhile.
  auto inst = vm->CreateInstance(ctx.get(), provider);
  if (!inst.ok()) {
    ctxmgr_.DestroyContext(*ctx);
    return inst.status();
  }
  ctx->instance = std::move(*inst);
  // The returned object keeps a pointer to ctxmgr_, so it must be released before the bridge is
  // destroyed.
  return std::unique_ptr<contract::Context>(new VMContextImpl(ctx, &ctxmgr_));
}

std::string HexEncode(std::string_view bytes) { return utils::HexEncode(bytes); }

// Takes upper and lower case digits. Pairs are checked before the length, so "zz1" reports the
// byte z and "abc" reports the odd length. Empty text gives an empty result.
Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int h = val(text[i]), l = val(text[i + 1]);
    if (h < 0 || l < 0) {
      char c = h < 0 ? text[i] : text[i + 1];
      char buf[64];
      // The mask stops a negative char from sign-extending: byte E9 prints as U+00E9.
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", c & 0xFF);
      return Status::Coded(kErrHexDecode, buf);
    }
    // The text "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(h * 16 + l));
  }
  if (text.size() % 2 != 0) {
    return Status::Coded(kErrHexDecode, "encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace qchain::contract::bridge
