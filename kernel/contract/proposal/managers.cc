#include "kernel/contract/proposal/managers.h"

#include <nlohmann/json.hpp>

#include "lib/bigint/bigint.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"

namespace qchain::proposal {
namespace {

Result<std::shared_ptr<GovernCtx>> NewCtx(std::string_view bc_name,
                                          std::shared_ptr<LedgerRely> ledger,
                                          contract::Manager* contract, const ErrorCode& param,
                                          const char* sub_mod) {
  if (bc_name.empty() || !ledger || contract == nullptr) return Status(param);
  auto log = logs::NewLogger("", sub_mod);
  if (!log.ok()) return Status::Error(std::string(param.text) + ": " + log.status().message());
  auto ctx = std::make_shared<GovernCtx>(nullptr, *log, timer::NewQTimer());
  ctx->bc_name = std::string(bc_name);
  ctx->ledger = std::move(ledger);
  ctx->contract = contract;
  return ctx;
}

bool Usable(const std::shared_ptr<GovernCtx>& ctx) {
  return ctx && ctx->ledger && ctx->contract != nullptr && !ctx->bc_name.empty();
}

class GovManagerImpl : public state::GovManager {};
class ProposeManagerImpl : public state::ProposeManager {};

class TimerManagerImpl : public state::TimerManager {
 public:
  explicit TimerManagerImpl(std::shared_ptr<GovernCtx> ctx) : ctx_(std::move(ctx)) {}
  Result<uint64_t> GetTimerTasks(int64_t height) override {
    auto reader = ctx_->ledger->GetTipQMSnapshotReader();
    if (!reader.ok()) {
      return Status::Coded(kErrQueryTimerTasks,
                           "query timer tasks failed.err:" + reader.status().message());
    }
    auto v = (*reader)->Get(kTimerBucket, std::to_string(height));
    if (!v.ok()) {
      return Status::Coded(kErrQueryTimerTasks,
                           "query timer tasks failed.err:" + v.status().message());
    }
    return uint64_t{0};
  }

 private:
  std::shared_ptr<GovernCtx> ctx_;
};

const std::string* Arg(const contract::Args& args, const char* name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

contract::Response Success() { return contract::Response{200, "success", ""}; }

Result<contract::Response> AddTask(contract::KContext& k) {
  const std::string* height = Arg(k.GetArgs(), "block_height");
  const std::string* trigger = Arg(k.GetArgs(), "trigger");
  if (height == nullptr || trigger == nullptr) return Status(kErrAddTimerTask);
  bigint::BigInt id(1);
  if (auto last = k.Get(kTimerBucket, "id"); last.ok()) {
    auto parsed = bigint::BigInt::FromDecimal(*last);
    if (parsed.ok()) id = *parsed + bigint::BigInt(1);
  }
  const std::string id_text = id.ToDecimal();
  QC_RETURN_IF_ERROR(k.Put(kTimerBucket, "id", id_text));
  QC_RETURN_IF_ERROR(k.Put(kTimerBucket, *height + "_" + id_text, *trigger));
  return Success();
}

// Runs one stored trigger; anything wrong with it only skips it.
void RunTask(contract::KContext& k, const std::string& value) {
  nlohmann::json t = nlohmann::json::parse(value, nullptr, false);
  if (t.is_discarded() || !t.is_object()) return;
  auto text = [&](const char* key) {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  nlohmann::json args = nlohmann::json::object();
  if (auto it = t.find("args"); it != t.end() && !it->is_null()) args = *it;
  std::string args_json;
  try {
    args_json = args.dump();
  } catch (...) {
    return;  // text that is not UTF-8
  }
  (void)k.Call(text("module"), text("contract"), text("method"), {{"args", args_json}});
}

Result<contract::Response> DoTasks(contract::KContext& k) {
  const std::string* height = Arg(k.GetArgs(), "block_height");
  if (height == nullptr) return Status(kErrDoTimerTask);
  const std::string start = *height + "_";
  const std::string end = *height + "\x60";
  auto it = k.Select(kTimerBucket, start, end);
  if (!it.ok()) return Status(kErrTimerIterator);
  std::vector<std::string> tasks;
  while ((*it)->Next()) tasks.push_back((*it)->Value());
  (*it)->Close();
  for (const auto& v : tasks) RunTask(k, v);
  return Success();
}

}  // namespace

Result<std::shared_ptr<GovernCtx>> NewGovCtx(std::string_view bc_name,
                                             std::shared_ptr<LedgerRely> ledger,
                                             contract::Manager* contract) {
  return NewCtx(bc_name, std::move(ledger), contract, kErrNewGovCtx, "$govern_token");
}

Result<std::shared_ptr<state::GovManager>> NewGovManager(std::shared_ptr<GovernCtx> ctx) {
  if (!Usable(ctx)) return Status(kErrNewGovCtx);
  return std::shared_ptr<state::GovManager>(std::make_shared<GovManagerImpl>());
}

Result<std::shared_ptr<GovernCtx>> NewProposeCtx(std::string_view bc_name,
                                                 std::shared_ptr<LedgerRely> ledger,
                                                 contract::Manager* contract) {
  return NewCtx(bc_name, std::move(ledger), contract, kErrNewProposeCtx, "$proposal");
}

Result<std::shared_ptr<state::ProposeManager>> NewProposeManager(std::shared_ptr<GovernCtx> ctx) {
  if (!Usable(ctx)) return Status(kErrProposeCtxSet);
  return std::shared_ptr<state::ProposeManager>(std::make_shared<ProposeManagerImpl>());
}

Result<std::shared_ptr<GovernCtx>> NewTimerTaskCtx(std::string_view bc_name,
                                                   std::shared_ptr<LedgerRely> ledger,
                                                   contract::Manager* contract) {
  return NewCtx(bc_name, std::move(ledger), contract, kErrNewTimerCtx, "$timer_task");
}

Result<std::shared_ptr<state::TimerManager>> NewTimerTaskManager(std::shared_ptr<GovernCtx> ctx) {
  if (!Usable(ctx)) return Status(kErrTimerCtxSet);
  contract::KernRegistry& reg = ctx->contract->GetKernRegistry();
  reg.RegisterKernMethod(kTimerContract, "Add", &AddTask);
  reg.RegisterKernMethod(kTimerContract, "Do", &DoTasks);
  return std::shared_ptr<state::TimerManager>(std::make_shared<TimerManagerImpl>(std::move(ctx)));
}

}  // namespace qchain::proposal
