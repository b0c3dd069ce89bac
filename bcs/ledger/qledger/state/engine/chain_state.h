// A chain's state opened from its state context, and the root-block player chain creation
// calls once the ledger holds the root block.
#pragma once

#include <memory>
#include <string>

#include "bcs/ledger/qledger/state/context/ledger_adapter.h"
#include "bcs/ledger/qledger/state/context/state_ctx.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/utils/create.h"
#include "kernel/common/qconfig/qconfig.h"

namespace qchain::state {

// The state's configuration from the context: the database under the chain's directory, the
// key-value engine, storage layout, cache and lock sizes and pool capacity of the ledger
// configuration, the context's crypto client and logger. `ledger` is borrowed.
StateConfig StateConfigFromCtx(const StateCtx& ctx, LedgerReader* ledger);

// A chain's State together with the view of the ledger it reads through. Borrows the
// context's ledger, which must outlive it.
class ChainState {
 public:
  static Result<std::unique_ptr<ChainState>> Open(const StateCtx& ctx);
  ~ChainState() { Close(); }
  ChainState(const ChainState&) = delete;
  ChainState& operator=(const ChainState&) = delete;

  State& state() { return *state_; }
  State* operator->() { return state_.get(); }
  // Waits for recovery tasks and closes the database; further closes do nothing.
  void Close();

 private:
  ChainState() = default;
  // Declared first: the state reads through it until it is gone.
  std::unique_ptr<LedgerAdapter> adapter_;
  std::unique_ptr<State> state_;
  bool closed_ = false;
};

// Creation's view of the new chain's state: opened over the new ledger and the crypto client,
// the root block played without reposting, closed on every way out.
class StateRootPlayer final : public ledger_utils::RootStatePlayer {
 public:
  // `env` is borrowed and must outlive the player.
  explicit StateRootPlayer(const qconfig::EnvConf* env) : env_(env) {}
  Status CreateState(ledger::Ledger* ledger,
                     std::shared_ptr<crypto::base::CryptoClient> crypto) override;
  Status PlayRootAndClose(const std::string& root_blockid) override;

 private:
  const qconfig::EnvConf* env_;
  std::shared_ptr<StateCtx> ctx_;
  std::unique_ptr<ChainState> state_;
};

}  // namespace qchain::state
