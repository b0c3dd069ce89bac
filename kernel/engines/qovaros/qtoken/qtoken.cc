/*
 * Loads the token contract's administrators and fees, builds the contract from them and registers
 * it on a chain. NewQTokenCtx runs first and gathers the chain's parts into a Context; NewManager
 * takes that context, reads the genesis tables, lets BuildContract choose between them and
 * engine.yaml, and registers the result. Failures come back as a Status, so registration is
 * reached only after the tables are loaded and the sign of each fee is checked.
 */
#include "kernel/engines/qovaros/qtoken/qtoken.h"

#include <utility>

#include "kernel/engines/qovaros/common/context.h"
#include "lib/config/config.h"
#include "lib/logs/logs.h"
#include "lib/timer/timer.h"

namespace qchain::qtoken {
namespace {

struct ConfigFile {
  static void Bind(config::Binder<ConfigFile>& b) {
    b.Field("QTokenAdmins", &ConfigFile::admins)
        .Field("QTokenFee", &ConfigFile::fees)
        .Field("QTokenContractName", &ConfigFile::name);
  }
  AdminTable admins;
  std::map<std::string, int64_t> fees;
  std::string name;
};

}  // namespace

Result<QTokenConfig> LoadConfig(const std::string& path) {
  ConfigFile f;
  Status st = config::LoadFile(path, &f);
  if (!st.ok()) {
    // A value of the wrong type, such as a fee of "lots", gets its own code; a file that cannot be
    // opened ends in kErrReadConfig below.
    if (st.Is(config::kErrConvert)) {
      return Status::Coded(kErrUnmarshalConfig,
                           "unmatshal config failed.path:" + path + ",err:" + st.message());
    }
    return Status::Coded(kErrReadConfig,
                         "read config failed.path:" + path + ",err:" + st.message());
  }
  return QTokenConfig{std::move(f.admins), std::move(f.fees), std::move(f.name)};
}

Result<std::shared_ptr<Context>> NewQTokenCtx(qovaros::common::ChainCtx* chain_ctx) {
  if (chain_ctx == nullptr) return Status(kErrQTokenCtx);
  auto log = logs::NewLogger("", kContractName);
  if (!log.ok()) return Status::Error(kErrQTokenLogger, log.status().message());
  auto ctx = std::make_shared<Context>(nullptr, *log, timer::NewQTimer());
  ctx->bc_name = chain_ctx->bc_name;
  ctx->contract = chain_ctx->contract.get();
  ctx->chain.ledger = chain_ctx->ledger.get();
  // Without an engine context env_cfg stays null here, and NewManager then answers kErrCtxSet.
  if (chain_ctx->eng_ctx != nullptr) ctx->chain.env_cfg = chain_ctx->eng_ctx->env_cfg.get();
  ctx->chain.crypto = chain_ctx->crypto;
  return ctx;
}

Result<std::shared_ptr<const Contract>> BuildContract(const ContractSetup& setup,
                                                      std::shared_ptr<logs::Logger> log) {
  AdminTable admins = setup.genesis_admins;
  std::map<std::string, int64_t> fees = setup.genesis_fees;
  // One non-empty genesis table is enough to skip the file for both: genesis fees of Transfer 1
  // and no genesis administrators give a contract with no configured administrators.
  if (admins.empty() && fees.empty()) {
    QC_ASSIGN_OR_RETURN(QTokenConfig c, LoadConfig(setup.engine_conf_path));
    admins = std::move(c.qtoken_admins);
    fees = std::move(c.qtoken_fee);
  }
  // A negative fee would lower what a call is charged; the chain does not load with one.
  for (const auto& [method, fee] : fees) {
    if (fee < 0) {
      return Status::Error(kErrNegativeFee, "method " + method + ": " + std::to_string(fee));
    }
  }
  return std::shared_ptr<const Contract>(std::make_shared<const Contract>(
      std::move(admins), std::move(fees), std::move(log), setup.is_address));
}

Result<std::shared_ptr<QTokenManager>> NewManager(std::shared_ptr<Context> ctx) {
  if (!ctx || ctx->contract == nullptr) return Status(kErrCtxSet);
  const ChainView& chain = ctx->chain;
  if (chain.ledger == nullptr || chain.env_cfg == nullptr) return Status(kErrCtxSet);
  const auto& genesis = chain.ledger->GetGenesisBlock()->GetConfig();
  ContractSetup setup;
  setup.genesis_admins = genesis.qtoken_admins;
  setup.genesis_fees = genesis.qtoken_fee;
  setup.engine_conf_path = chain.env_cfg->GenConfFilePath("engine.yaml");
  std::shared_ptr<crypto::base::CryptoClient> crypt = chain.crypto;
  if (!crypt) return Status(kErrCtxSet);
  // The lambda keeps its own shared_ptr to the crypto client, so the address check stays usable
  // for as long as the contract holds it, independent of the context's lifetime.
  setup.is_address = [crypt](std::string_view a) { return crypt->CheckAddressFormat(a).ok; };
  QC_ASSIGN_OR_RETURN(std::shared_ptr<const Contract> c, BuildContract(setup, ctx->GetLog()));
  RegisterMethods(ctx->contract->GetKernRegistry(), std::move(c));
  return std::shared_ptr<QTokenManager>(std::make_shared<Manager>(std::move(ctx)));
}

}  // namespace qchain::qtoken
