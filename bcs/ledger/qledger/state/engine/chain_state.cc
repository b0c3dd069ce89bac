/*
 * Opens a chain's State from its context and plays a new chain's root block through such a State.
 * The State reads the ledger through an adapter, so the adapter is built first and outlives it.
 * The root player needs CreateState to succeed before each PlayRootAndClose, which drops the state
 * whether or not the play worked.
 */
#include "bcs/ledger/qledger/state/engine/chain_state.h"

namespace qchain::state {

StateConfig StateConfigFromCtx(const StateCtx& ctx, LedgerReader* ledger) {
  const ledger_config::QLedgerConf& lc = ctx.ledger_cfg;
  StateConfig c;
  c.bc_name = ctx.bc_name;
  // Beside its ledger, wherever that lives (a chain being created is built elsewhere first).
  c.db_path = StateDBPath(ctx.ledger != nullptr ? ctx.ledger->ctx().chain_root
                                                : ctx.env_cfg.GenDataAbsPath(ctx.env_cfg.chain_dir),
                          ctx.bc_name);
  c.kv_engine_type = lc.kv_engine_type;
  c.storage_type = lc.storage_type;
  c.other_paths = lc.other_paths;
  c.cloud = lc.cloud;
  c.utxo_cache_size = lc.utxo.cache_size;
  c.utxo_tmp_lock_seconds = lc.utxo.tmp_lock_seconds;
  c.mempool_tx_limit = lc.mempool_tx_limit;
  c.mem_cache_size = lc.DBMemCacheSize();
  c.ledger = ledger;
  c.crypt = ctx.crypt;
  c.log = ctx.GetLog();
  return c;
}

Result<std::unique_ptr<ChainState>> ChainState::Open(const StateCtx& ctx) {
  if (ctx.ledger == nullptr) return kErrCreateStateConfig;
  std::unique_ptr<ChainState> cs(new ChainState());
  cs->adapter_ = std::make_unique<LedgerAdapter>(ctx.ledger);
  // If opening fails, cs is destroyed on return with state_ still null, and its Close does
  // nothing.
  QC_ASSIGN_OR_RETURN(cs->state_, State::NewState(StateConfigFromCtx(ctx, cs->adapter_.get())));
  return cs;
}

void ChainState::Close() {
  if (closed_ || !state_) return;
  closed_ = true;
  state_->Close();
}

Status StateRootPlayer::CreateState(ledger::Ledger* ledger,
                                    std::shared_ptr<crypto::base::CryptoClient> crypto) {
  if (ledger == nullptr) return kErrCreateStateConfig;
  // A state from an earlier call closes while the context it was opened from still exists.
  state_.reset();
  QC_ASSIGN_OR_RETURN(
      ctx_, StateCtx::NewStateCtx(env_, ledger->ctx().bc_name, ledger, std::move(crypto)));
  QC_ASSIGN_OR_RETURN(state_, ChainState::Open(*ctx_));
  return Status::OK();
}

Status StateRootPlayer::PlayRootAndClose(const std::string& root_blockid) {
  if (!state_) return kErrCreateStateConfig;
  Status st = state_->state().PlayAndRepost(root_blockid, false, true);
  // The result is held in st, so the state can close before its context goes.
  state_.reset();
  ctx_.reset();
  return st;
}

}  // namespace qchain::state
