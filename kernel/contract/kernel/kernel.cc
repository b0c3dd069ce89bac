/*
 * Runs kernel methods as contract calls behind the bridge. NewKernvm checks the configuration and
 * builds a creator, which makes one instance for each call. The instance looks its method up in
 * the registry, runs it on the calling thread with a kernel context, and puts the response into
 * the call's bridge context. That kernel context hands state work to the call's sandbox and nested
 * calls to the syscall service. RegisterDriver has to run before a bridge can find the driver by
 * name.
 */
#include "kernel/contract/kernel/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qchain::contract::kernel {
namespace {

// Holds plain pointers to the call's context, its sandbox and the syscall service, and owns none
// of them, so all three must outlive it. Usage is counted here and stays separate from the limit.
class KContextImpl : public KContext {
 public:
  KContextImpl(bridge::Context* ctx, bridge::SyscallService* syscall)
      : ctx_(ctx), syscall_(syscall), state_(ctx->state), limit_(ctx->resource_limits) {}

  void AddEvent(std::vector<protos::ContractEvent> events) override {
    state_->AddEvent(std::move(events));
  }
  // Adds to the running total without comparing it with limit_; a method that passes its limit
  // still runs on to its end.
  void AddResourceUsed(const Limits& delta) override { used_.Add(delta); }
  const Args& GetArgs() const override { return ctx_->args; }
  const std::vector<std::string>& AuthRequire() const override { return ctx_->auth_require; }
  Result<Response> Call(std::string_view module, std::string_view contract, std::string_view method,
                        const Args& args) override {
    sdk::ContractCallRequest req;
    // The id ties the nested call to this running context.
    req.mutable_header()->set_ctxid(ctx_->id);
    req.set_module(std::string(module));
    req.set_contract(std::string(contract));
    req.set_method(std::string(method));
    for (const auto& [k, v] : args) {
      auto* p = req.add_args();
      p->set_key(k);
      p->set_value(v);
    }
    QC_ASSIGN_OR_RETURN(sdk::ContractCallResponse resp, syscall_->ContractCall(req));
    // A reply without a response becomes a default Response, not an error; only a failed syscall
    // is returned as one.
    if (!resp.has_response()) return Response{};
    return Response{resp.response().status(), resp.response().message(), resp.response().body()};
  }
  const std::string& Caller() const override { return ctx_->caller; }
  Status Del(std::string_view bucket, std::string_view key) override {
    return state_->Del(bucket, key);
  }
  Status EmitAsyncTask(std::string_view event, const json::Value& value) override {
    // Encoding comes first, so a value that JSON cannot hold returns an error before an event
    // reaches the sandbox.
    Result<std::string> dumped = json::EncodeSortedDump(value);
    if (!dumped.ok()) return Status::Error("json: unsupported value: " + dumped.status().message());
    std::string body = std::move(dumped).value();
    protos::ContractEvent e;
    e.set_contract(ctx_->contract_name);
    e.set_name(std::string(event));
    e.set_body(std::move(body));
    state_->AddEvent({std::move(e)});
    return Status::OK();
  }
  Status Flush() override { return state_->Flush(); }
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    return state_->Get(bucket, key);
  }
  const std::string& Initiator() const override { return ctx_->initiator; }
  Status Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    return state_->Put(bucket, key, value);
  }
  RWSet GetRWSet() const override { return state_->GetRWSet(); }
  Limits ResourceLimit() const override { return limit_; }
  Result<std::unique_ptr<Iterator>> Select(std::string_view bucket,
                                           std::optional<std::string_view> start,
                                           std::optional<std::string_view> end) override {
    return state_->Select(bucket, start, end);
  }
  Status Transfer(std::string_view from, std::string_view to,
                  const bigint::BigInt& amount) override {
    return state_->Transfer(from, to, amount);
  }
  UTXORWSet GetUTXORWSet() const override { return state_->GetUTXORWSet(); }
  StateSandbox* State() override { return state_; }

  const Limits& used() const { return used_; }

 private:
  bridge::Context* ctx_;
  bridge::SyscallService* syscall_;
  StateSandbox* state_;
  Limits used_;
  Limits limit_;
};

class KernInstance : public bridge::Instance {
 public:
  KernInstance(bridge::Context* ctx, bridge::SyscallService* syscall, KernRegistry* registry)
      : ctx_(ctx), kctx_(ctx, syscall), registry_(registry) {}
  void Abort(std::string_view) override {}
  // An unknown method or a method that returns an error leaves ctx_->output untouched, since both
  // macros return before it is assigned.
  Status Exec() override {
    QC_ASSIGN_OR_RETURN(KernMethod m, registry_->GetKernMethod(ctx_->contract_name, ctx_->method));
    QC_ASSIGN_OR_RETURN(Response r, m(kctx_));
    sdk::Response out;
    // Keeps the low 32 bits: a 64-bit status of 4294967497 would go out as 201.
    out.set_status(static_cast<int32_t>(static_cast<uint32_t>(r.status)));
    out.set_message(r.message);
    out.set_body(r.body);
    ctx_->output = std::move(out);
    return Status::OK();
  }
  void Release() override {}
  // The total lives in the instance's own kernel context, so it can still be read after Exec, also
  // when the method failed.
  Limits ResourceUsed() const override { return kctx_.used(); }

 private:
  bridge::Context* ctx_;
  KContextImpl kctx_;
  KernRegistry* registry_;
};

// Keeps no state between calls. The code provider is ignored because the method comes from the
// registry, which also leaves RemoveCache nothing to drop.
class Kernvm : public bridge::InstanceCreator {
 public:
  Kernvm(KernRegistry* registry, bridge::InstanceCreatorConfig cfg)
      : registry_(registry), config_(std::move(cfg)) {}
  Result<std::unique_ptr<bridge::Instance>> CreateInstance(
      bridge::Context* ctx, std::shared_ptr<bridge::ContractCodeProvider>) override {
    return std::unique_ptr<bridge::Instance>(
        new KernInstance(ctx, config_.syscall_service, registry_));
  }
  void RemoveCache(std::string_view) override {}

 private:
  KernRegistry* registry_;
  bridge::InstanceCreatorConfig config_;
};

}  // namespace

Result<std::unique_ptr<bridge::InstanceCreator>> NewKernvm(
    const bridge::InstanceCreatorConfig& cfg) {
  // The cast gives null for a missing configuration as well as for one of another type. Either
  // case, or a null registry, ends the process, so a caller gets no Status to handle.
  auto* qk = dynamic_cast<QkernelConfig*>(cfg.vm_config);
  if (qk == nullptr || qk->registry == nullptr) {
    std::fprintf(stderr, "kernel driver opened without the kernel configuration\n");
    std::abort();
  }
  return std::unique_ptr<bridge::InstanceCreator>(new Kernvm(qk->registry, cfg));
}

void RegisterDriver() {
  static std::once_flag once;
  // call_once makes repeated and concurrent calls register the driver a single time.
  std::call_once(once, [] { bridge::Register(bridge::kTypeKernel, kDriverName, NewKernvm); });
}

}  // namespace qchain::contract::kernel
