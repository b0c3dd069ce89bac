// Deployment and upgrade of contracts.
#include <nlohmann/json.hpp>

#include "kernel/contract/bridge/bridge.h"
#include "lib/crypto/hash/hash.h"
#include "lib/utils/base64.h"

namespace qchain::contract::bridge {
namespace {

constexpr char kContractBucket[] = "contract";

// Returns a pointer into the map, so nothing is copied and it stays valid only while that entry
// does. Null means the argument is absent; an argument present with an empty value gives a
// non-null pointer to an empty string, and callers treat the two differently.
const std::string* Arg(const Args& args, const char* name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

// init_args: a JSON object whose members hold Base64 bytes.
Result<Args> DecodeInitArgs(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, so
  // that test has to come before the object test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Status::Coded(kErrBadInitArgs, "init_args: invalid JSON");
  if (!j.is_object()) return Status::Coded(kErrBadInitArgs, "init_args: not a JSON object");
  Args out;
  // The object {"a":"MQ=="} gives out["a"] = "1", and {} gives empty Args. The first member that
  // is not a string or does not decode ends the loop, and the members decoded before it are
  // dropped with out.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) {
      return Status::Coded(kErrBadInitArgs, "init_args: member " + it.key() + " is not a string");
    }
    auto b = Base64Decode(it.value().get<std::string>());
    if (!b)
      return Status::Coded(kErrBadInitArgs, "init_args: member " + it.key() + " is not base64");
    out[it.key()] = std::move(*b);
  }
  return out;
}

// The reader keeps a raw pointer to ctx, so the provider must not be used after that context is
// gone. Lookups go through the same context that receives the deploy and upgrade Puts, which is
// why those Puts come before CheckCode.
std::shared_ptr<ContractCodeProvider> KContextProvider(KContext& ctx) {
  KContext* k = &ctx;
  return NewCodeProvider(NewStateReaderWrapper(
      [k](std::string_view b, std::string_view key) { return k->Get(b, key); }));
}

int64_t ModelCacheDiskUsed(KContext& ctx) {
  int64_t n = 0;
  // Counts key and value bytes but not the bucket name: a 6-byte key with a 10-byte value adds 16.
  // The sum covers the whole write set of the context, not just the entries the upgrade wrote.
  for (const auto& w : ctx.GetRWSet().wset)
    n += static_cast<int64_t>(w.key.size() + w.value.size());
  return n;
}

// Makes an instance once to prove the driver can load the code, then frees it.
Status CheckCode(InstanceCreator* creator, StateSandbox* state, const std::string& name,
                 const std::string& method, const Limits& limits, KContext& kctx) {
  Context bare;
  bare.state = state;
  bare.contract_name = name;
  bare.method = method;
  bare.resource_limits = limits;
  bare.sandbox_code = true;
  // If creation fails the macro returns here, with no instance to release. The instance is given a
  // pointer to the local bare, so it is released before bare goes out of scope.
  QC_ASSIGN_OR_RETURN(auto inst, creator->CreateInstance(&bare, KContextProvider(kctx)));
  inst->Release();
  return Status::OK();
}

}  // namespace

Result<std::pair<Response, Limits>> QBridge::InitContract(InstanceCreator*,
                                                          const ContextConfig& cfg,
                                                          const Args& args) {
  QC_ASSIGN_OR_RETURN(auto ctx, NewContext(cfg));
  auto resp = ctx->Invoke("initialize", args);
  // Usage is read while the context is still held, and the release comes before the test of resp
  // so that a failed call gives its context back too. On failure the usage figure is not returned.
  Limits used = ctx->ResourceUsed();
  (void)ctx->Release();
  if (!resp.ok()) return resp.status();
  return std::make_pair(std::move(*resp), used);
}

Result<std::pair<Response, Limits>> QBridge::DeployContract(KContext& kctx) {
  const Args& args = kctx.GetArgs();
  const std::string* name = Arg(args, "contract_name");
  if (name == nullptr) return kErrBadContractName;
  const std::string& n = *name;
  if (code_provider_->GetContractCodeDesc(n).ok()) {
    return Status::Coded(kErrContractExists, "contract " + n + " already exists");
  }
  const std::string* code = Arg(args, "contract_code");
  if (code == nullptr) return kErrMissingCode;
  const std::string* init = Arg(args, "init_args");
  if (init == nullptr) return kErrMissingInitArgs;
  // Decoding comes before the first Put, so bad init_args end the deployment with nothing written.
  QC_ASSIGN_OR_RETURN(Args init_args, DecodeInitArgs(*init));
  protos::WasmCodeDesc desc;
  // The description is optional: without it desc keeps its default values, and GetContractType
  // later works from those.
  if (const std::string* d = Arg(args, "contract_desc"); d != nullptr) {
    if (!desc.ParseFromString(*d)) {
      return Status::Coded(kErrBadDesc, "proto: cannot parse invalid wire-format data");
    }
  }
  // Set after parsing, so a digest supplied inside contract_desc is replaced by the one computed
  // from the code itself.
  desc.set_digest(hash::DoubleSha256(*code));
  std::string desc_bytes;
  desc.SerializeToString(&desc_bytes);
  QC_RETURN_IF_ERROR(kctx.Put(kContractBucket, n + ".desc", desc_bytes));
  QC_RETURN_IF_ERROR(kctx.Put(kContractBucket, n + ".code", *code));
  if (desc.contract_type() == kTypeEvm) {
    // An absent ABI is stored as an empty string, so the .abi key gets written for this type
    // either way.
    const std::string* abi = Arg(args, "contract_abi");
    QC_RETURN_IF_ERROR(kctx.Put(kContractBucket, n + ".abi", abi ? *abi : std::string()));
  }
  QC_ASSIGN_OR_RETURN(ContractType type, GetContractType(desc));
  InstanceCreator* vm = creator(type);
  if (vm == nullptr) {
    return Status::Coded(kErrContractTypeNotFound, "contract type " + type + " not found");
  }
  Status checked = CheckCode(vm, kctx.State(), n, "initialize", kctx.ResourceLimit(), kctx);
  if (!checked.ok()) {
    // The failed check may have left something cached under this name, and it must not outlast the
    // refused deployment.
    vm->RemoveCache(n);
    return checked;
  }
  ContextConfig cfg;
  cfg.state = kctx.State();
  cfg.initiator = kctx.Initiator();
  cfg.auth_require = kctx.AuthRequire();
  cfg.contract_name = n;
  cfg.resource_limits = kctx.ResourceLimit();
  cfg.can_initialize = true;
  // Set only now that CheckCode has created an instance from this code under the same name.
  cfg.contract_code_from_cache = true;
  auto r = InitContract(vm, cfg, init_args);
  if (!r.ok()) {
    // An error of kind kErrContract keeps the cache entry; other errors drop it, as a failed check
    // does.
    if (!r.status().Is(kErrContract)) vm->RemoveCache(n);
    return r.status();
  }
  return r;
}

Result<std::pair<Response, Limits>> QBridge::UpgradeContract(KContext& kctx) {
  if (!config_.enable_upgrade) return kErrUpgradeDisabled;
  const Args& args = kctx.GetArgs();
  const std::string* name = Arg(args, "contract_name");
  if (name == nullptr) return kErrBadContractName;
  const std::string& n = *name;
  auto stored = code_provider_->GetContractCodeDesc(n);
  if (!stored.ok()) return Status::Coded(kErrContractNotExists, "contract " + n + " not exists");
  const std::string* code = Arg(args, "contract_code");
  if (code == nullptr) return kErrMissingCode;
  // Starts from the stored description and changes just the digest, so the contract type survives
  // an upgrade. Arguments named contract_desc or contract_abi are not read here.
  protos::WasmCodeDesc desc = std::move(*stored);
  desc.set_digest(hash::DoubleSha256(*code));
  std::string desc_bytes;
  desc.SerializeToString(&desc_bytes);
  QC_RETURN_IF_ERROR(kctx.Put(kContractBucket, n + ".desc", desc_bytes));
  QC_RETURN_IF_ERROR(kctx.Put(kContractBucket, n + ".code", *code));
  QC_ASSIGN_OR_RETURN(ContractType type, GetContractType(desc));
  InstanceCreator* vm = creator(type);
  if (vm == nullptr) {
    return Status::Coded(kErrContractTypeNotFound, "contract type " + type + " not found");
  }
  // Proves that the new code loads, with no state and no method name, because an upgrade does not
  // run initialize.
  QC_RETURN_IF_ERROR(CheckCode(vm, nullptr, n, "", kMaxLimits, kctx));
  Limits used;
  // Measured after the Puts so that the new description and code are included; disk is the one
  // figure filled in for an upgrade.
  used.disk = ModelCacheDiskUsed(kctx);
  return std::make_pair(Response{200, "", "upgrade success"}, used);
}

}  // namespace qchain::contract::bridge
