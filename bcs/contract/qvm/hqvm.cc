// The tiered driver: a contract runs at once on the interpreter (tier 0) while its code is
// compiled in the background, first without optimisation (tier 1), then with it (tier 2). The
// tiers' disk caches alone say which tier serves a call; every tier gives the same results and
// gas, so a call's outcome never depends on how far a node has come.
#include <filesystem>
#include <set>
#include <tuple>

#include "bcs/contract/qvm/creators.h"
#include "bcs/contract/qvm/qvm.h"
#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

namespace qchain::qvm {
namespace {

namespace bridge = contract::bridge;

thread_local int last_served_tier = -1;

// How many promotions may wait for a worker; past that a call starts none (a later one will).
constexpr size_t kMaxQueuedPromotions = 256;

// One contract version's descriptor and code, copied on the call's thread: a promotion reads
// nothing of the call that started it.
class FixedProvider : public bridge::ContractCodeProvider {
 public:
  FixedProvider(std::string name, protos::WasmCodeDesc desc, std::string code)
      : name_(std::move(name)), desc_(std::move(desc)), code_(std::move(code)) {}
  Result<std::string> GetContractAbi(std::string_view) override { return NotKept(); }
  Result<std::string> GetContractAbiFromCache(std::string_view) override { return NotKept(); }
  Result<std::string> GetContractCode(std::string_view n) override {
    if (n != name_) return NotKept();
    return code_;
  }
  Result<protos::WasmCodeDesc> GetContractCodeDesc(std::string_view n) override {
    if (n != name_) return NotKept();
    return desc_;
  }
  Result<std::string> GetContractCodeFromCache(std::string_view n) override {
    return GetContractCode(n);
  }

 private:
  static Status NotKept() { return Status::Error("not kept for a promotion"); }
  std::string name_;
  protos::WasmCodeDesc desc_;
  std::string code_;
};

class HqvmCreator : public bridge::InstanceCreator {
 public:
  static Result<std::unique_ptr<bridge::InstanceCreator>> New(
      const bridge::InstanceCreatorConfig& config) {
    std::unique_ptr<HqvmCreator> c(new HqvmCreator());
    const contract::WasmConfig* w = internal::WasmSettings(config);
    contract::WasmConfig base;
    if (w != nullptr) base = *w;
    // The compiled tiers keep the node's bounds on code size and on the translator and the
    // compiler; only the optimisation level is the tier's own.
    c->tier1_cfg_ = base;
    c->tier1_cfg_.qvm.opt_level = 0;
    c->tier2_cfg_ = base;
    c->tier2_cfg_.qvm.opt_level = 2;
    const std::filesystem::path dir(config.basedir);
    bridge::InstanceCreatorConfig t0 = config, t1 = config, t2 = config;
    t0.basedir = (dir / "tier0").string();
    t1.basedir = (dir / "tier1").string();
    t1.vm_config = &c->tier1_cfg_;
    t2.basedir = (dir / "tier2").string();
    t2.vm_config = &c->tier2_cfg_;
    QC_ASSIGN_OR_RETURN(c->tiers_[0], internal::NewInterpCreator(t0));
    QC_ASSIGN_OR_RETURN(c->tiers_[1],
                        internal::NewCompiledCreator(t1, &c->tier1_cfg_, &c->stopping_));
    QC_ASSIGN_OR_RETURN(c->tiers_[2],
                        internal::NewCompiledCreator(t2, &c->tier2_cfg_, &c->stopping_));
    const int64_t threads = std::max<int64_t>(1, base.qvm.tier_threads);
    c->pool_ = std::make_unique<workpool::Pool>("hqvm", static_cast<size_t>(threads),
                                                kMaxQueuedPromotions);
    return std::unique_ptr<bridge::InstanceCreator>(std::move(c));
  }

  // Promotions still queued are dropped and the one running has its translator or compiler
  // killed; the workers are joined before the tiers go.
  ~HqvmCreator() override {
    stopping_.store(true);
    pool_.reset();
  }

  Result<std::unique_ptr<bridge::Instance>> CreateInstance(
      bridge::Context* ctx, std::shared_ptr<bridge::ContractCodeProvider> cp) override {
    last_served_tier = -1;
    // Code only a sandbox holds is interpreted for that call and never promoted.
    if (ctx->sandbox_code) return Serve(0, ctx, cp);
    const std::string& name = ctx->contract_name;
    QC_ASSIGN_OR_RETURN(protos::WasmCodeDesc desc, cp->GetContractCodeDesc(name));
    bool tier1 = false;
    if (Cm(2).HasBuild(name, desc)) {
      auto inst = Serve(2, ctx, cp);
      if (inst.ok()) return inst;
    } else if ((tier1 = Cm(1).HasBuild(name, desc))) {
      Promote(2, name, desc, *cp);
      auto inst = Serve(1, ctx, cp);
      if (inst.ok()) return inst;
    }
    // Whatever a compiled tier could not serve the interpreter answers, so every failure is
    // the interpreter's.
    auto inst = Serve(0, ctx, cp);
    if (inst.ok() && !tier1) Promote(1, name, desc, *cp);
    return inst;
  }

  void RemoveCache(std::string_view name) override {
    for (auto& t : tiers_) t->RemoveCache(name);
  }

 private:
  using Key = std::tuple<std::string, std::string, int>;  // name, digest, tier

  HqvmCreator() = default;

  CodeManager& Cm(int tier) { return tiers_[tier]->code_manager(); }

  Result<std::unique_ptr<bridge::Instance>> Serve(
      int tier, bridge::Context* ctx, const std::shared_ptr<bridge::ContractCodeProvider>& cp) {
    auto inst = tiers_[tier]->CreateInstance(ctx, cp);
    if (inst.ok()) last_served_tier = tier;
    return inst;
  }

  // Starts the build of `tier`'s code for `desc` unless one is in flight or the last one failed
  // within the back-off. The code is read here, on the call's thread.
  void Promote(int tier, const std::string& name, const protos::WasmCodeDesc& desc,
               bridge::ContractCodeProvider& cp) EXCLUDES(mu_) {
    Key key(name, desc.digest(), tier);
    {
      utils::MutexLock l(&mu_);
      if (stopping_.load() || in_flight_.count(key) != 0) return;
      if (Cm(tier).FailedRecently(name, desc.digest())) return;
      in_flight_.insert(key);
    }
    auto code = cp.GetContractCode(name);
    if (code.ok()) {
      auto provider = std::make_shared<FixedProvider>(name, desc, std::move(*code));
      if (pool_->TrySubmit([this, key, provider] {
            const auto& [n, digest, t] = key;
            if (!stopping_.load()) (void)Cm(t).GetExecCode(n, *provider);
            Landed(key);
          })) {
        return;
      }
    }
    Landed(key);
  }

  void Landed(const Key& key) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    in_flight_.erase(key);
  }

  // Member order is a lifetime statement: the settings outlive the tiers that point at them,
  // the stop flag outlives the compilers that watch it, and the pool goes first.
  contract::WasmConfig tier1_cfg_, tier2_cfg_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<internal::WasmCreator> tiers_[3];
  utils::Mutex mu_;
  std::set<Key> in_flight_ GUARDED_BY(mu_);
  std::unique_ptr<workpool::Pool> pool_;
};

}  // namespace

int LastServedTier() { return last_served_tier; }

Result<std::unique_ptr<bridge::InstanceCreator>> NewHQVMCreator(
    const bridge::InstanceCreatorConfig& config) {
  return HqvmCreator::New(config);
}

}  // namespace qchain::qvm
