/*
 * Builds the contexts and managers of the three governance contracts on a chain, and answers reads
 * about them from the tip state. For each contract the caller first makes a context, which checks
 * the arguments and opens a logger, then passes it to the matching manager factory, which
 * registers the contract's kernel methods and returns the read side. The manager shares ownership
 * of that context and uses its ledger for later reads. Every read takes its own snapshot, so two
 * reads in a row may see different tips.
 */
#include "kernel/contract/proposal/managers.h"

#include "kernel/contract/proposal/govern_token/govern_token.h"
#include "kernel/contract/proposal/propose/propose.h"
#include "kernel/contract/proposal/timer/timer.h"
#include "kernel/contract/proposal/utils/utils.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"

namespace qchain::proposal {
namespace {

// Both failures carry the code `param`: bad arguments return it bare, a logger that cannot be made
// adds `logger_error` and the logger's own message. Callers therefore tell the two apart by text,
// not by code.
Result<std::shared_ptr<GovernCtx>> NewCtx(std::string_view bc_name,
                                          std::shared_ptr<LedgerRely> ledger,
                                          contract::Manager* contract, const ErrorCode& param,
                                          const char* logger_error, const char* sub_mod) {
  if (bc_name.empty() || !ledger || contract == nullptr) return Status(param);
  auto log = logs::NewLogger("", sub_mod);
  if (!log.ok()) return Status::Coded(param, logger_error + log.status().message());
  auto ctx = std::make_shared<GovernCtx>(nullptr, *log, qchain::timer::NewQTimer());
  ctx->bc_name = std::string(bc_name);
  ctx->ledger = std::move(ledger);
  ctx->contract = contract;
  return ctx;
}

// Repeats the argument checks of NewCtx, because GovernCtx is a struct with public fields and may
// reach a factory without having passed through there. The factories dereference `ledger` and
// `contract` straight after this test.
bool Usable(const std::shared_ptr<GovernCtx>& ctx) {
  return ctx && ctx->ledger && ctx->contract != nullptr && !ctx->bc_name.empty();
}

// A read of the tip state, outside any transaction; a key never written reads as empty.
Result<std::string> ReadTip(GovernCtx& ctx, std::string_view bucket, std::string_view key) {
  // Failing to get the reader and failing to read come back through the same Result, so each
  // manager wraps both under its one query code.
  QC_ASSIGN_OR_RETURN(auto reader, ctx.ledger->GetTipQMSnapshotReader());
  return reader->Get(bucket, key);
}

class GovManagerImpl : public state::GovManager {
 public:
  explicit GovManagerImpl(std::shared_ptr<GovernCtx> ctx) : ctx_(std::move(ctx)) {}

  Result<bool> DetermineGovTokenIfInitialized() override {
    auto v = ReadTip(*ctx_, govern_token::kBucket, govern_token::kDistributedKey);
    if (!v.ok()) {
      return Status::Coded(kErrQueryGovInit,
                           "query govern if initialized failed, err:" + v.status().message());
    }
    // Only the exact text "true" counts. A key never written reads as empty and so gives false,
    // not an error.
    return *v == "true";
  }

  Result<protos::GovernTokenBalance> GetGovTokenBalance(std::string_view account) override {
    auto v = ReadTip(*ctx_, govern_token::kBucket,
                     std::string(govern_token::kBalancePrefix) + std::string(account));
    if (!v.ok()) {
      return Status::Coded(kErrQueryGovBalance,
                           "query account balance failed.err:" + v.status().message());
    }
    auto b = utils::DecodeBalance(*v);
    // A value that does not decode gets kErrNoSender, while a failed read gets
    // kErrQueryGovBalance, so the caller can tell the two cases apart.
    if (!b.ok()) return Status(kErrNoSender);
    protos::GovernTokenBalance out;
    out.set_total_balance(b->total_balance.ToDecimal());
    return out;
  }

 private:
  std::shared_ptr<GovernCtx> ctx_;
};

class ProposeManagerImpl : public state::ProposeManager {
 public:
  explicit ProposeManagerImpl(std::shared_ptr<GovernCtx> ctx) : ctx_(std::move(ctx)) {}

  Result<protos::Proposal> GetProposalByID(std::string_view id) override {
    // The id is the whole key, just as Propose stores the record, with no prefix added.
    auto v = ReadTip(*ctx_, propose::kBucket, id);
    if (!v.ok()) {
      return Status::Coded(kErrQueryProposal, "query proposal failed.err:" + v.status().message());
    }
    auto p = utils::Parse(*v);
    if (!p.ok()) {
      return Status::Coded(kErrUnmarshalProposal,
                           "json unmarshal proposal failed. err:" + p.status().message());
    }
    return propose::ToProto(*p);
  }

 private:
  std::shared_ptr<GovernCtx> ctx_;
};

class TimerManagerImpl : public state::TimerManager {
 public:
  explicit TimerManagerImpl(std::shared_ptr<GovernCtx> ctx) : ctx_(std::move(ctx)) {}
  Result<uint64_t> GetTimerTasks(int64_t height) override {
    auto v = ReadTip(*ctx_, timer::kBucket, std::to_string(height));
    if (!v.ok()) {
      return Status::Coded(kErrQueryTimerTasks,
                           "query timer tasks failed.err:" + v.status().message());
    }
    return uint64_t{0};
  }

 private:
  std::shared_ptr<GovernCtx> ctx_;
};

}  // namespace

Result<std::shared_ptr<GovernCtx>> NewGovCtx(std::string_view bc_name,
                                             std::shared_ptr<LedgerRely> ledger,
                                             contract::Manager* contract) {
  return NewCtx(bc_name, std::move(ledger), contract, kErrNewGovCtx,
                "new gov ctx failed because new logger error. err:", govern_token::kContract);
}

Result<std::shared_ptr<state::GovManager>> NewGovManager(std::shared_ptr<GovernCtx> ctx) {
  if (!Usable(ctx)) return Status(kErrNewGovManager);
  // Gas and the genesis distribution are read from the ledger once, here, and handed to the method
  // object. A ledger that later reports another gas value does not change the one already passed.
  const int64_t gas = ctx->ledger->GetNewGovGas();
  auto m = std::make_shared<const govern_token::KernMethod>(
      ctx->bc_name, gas, ctx->ledger->GetGenesisPreDistribution());
  govern_token::Register(ctx->contract->GetKernRegistry(), std::move(m));
  // `ctx` is moved only in this last step, since the lines above still read through it.
  return std::shared_ptr<state::GovManager>(std::make_shared<GovManagerImpl>(std::move(ctx)));
}

Result<std::shared_ptr<GovernCtx>> NewProposeCtx(std::string_view bc_name,
                                                 std::shared_ptr<LedgerRely> ledger,
                                                 contract::Manager* contract) {
  return NewCtx(bc_name, std::move(ledger), contract, kErrNewProposeCtx,
                "new propose ctx failed because new logger error. err:", propose::kContract);
}

Result<std::shared_ptr<state::ProposeManager>> NewProposeManager(std::shared_ptr<GovernCtx> ctx) {
  // A refused context gets kErrProposeCtxSet, distinct from the kErrNewProposeCtx given when
  // making the context failed.
  if (!Usable(ctx)) return Status(kErrProposeCtxSet);
  // The registered handlers share ownership of this KernMethod, so it lives on in the registry
  // whatever happens to the returned manager.
  propose::Register(ctx->contract->GetKernRegistry(),
                    std::make_shared<const propose::KernMethod>(ctx->bc_name));
  return std::shared_ptr<state::ProposeManager>(
      std::make_shared<ProposeManagerImpl>(std::move(ctx)));
}

Result<std::shared_ptr<GovernCtx>> NewTimerTaskCtx(std::string_view bc_name,
                                                   std::shared_ptr<LedgerRely> ledger,
                                                   contract::Manager* contract) {
  return NewCtx(bc_name, std::move(ledger), contract, kErrNewTimerCtx,
                "new timer ctx failed because new logger error. err:", timer::kContract);
}

Result<std::shared_ptr<state::TimerManager>> NewTimerTaskManager(std::shared_ptr<GovernCtx> ctx) {
  // The check comes before registration, so a refused context leaves the registry untouched.
  if (!Usable(ctx)) return Status(kErrTimerCtxSet);
  timer::Register(ctx->contract->GetKernRegistry(),
                  std::make_shared<const timer::KernMethod>(ctx->bc_name));
  return std::shared_ptr<state::TimerManager>(std::make_shared<TimerManagerImpl>(std::move(ctx)));
}

}  // namespace qchain::proposal
