// A chain held in memory for tests of block subscriptions.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/state/context/height_notifier.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/event/event.h"
#include "lib/utils/mutex.h"

namespace qchain::qovaros::event::testing {

// A chain's trunk in memory; the state's height moves separately from the stored blocks.
class MemStore final : public BlockStore {
 public:
  // Stores the block at `height` and moves the state there.
  void Add(int64_t height) {
    {
      utils::MutexLock l(&mu_);
      auto b = std::make_shared<qldgpb::InternalBlock>();
      b->set_blockid(std::string(1, static_cast<char>(height)));
      b->set_height(height);
      blocks_[height] = b;
    }
    notifier_.UpdateHeight(height);
  }
  // Stores a block made by the test at its height and moves the state there.
  void Put(qldgpb::InternalBlock b) {
    const int64_t height = b.height();
    {
      utils::MutexLock l(&mu_);
      blocks_[height] = std::make_shared<qldgpb::InternalBlock>(std::move(b));
    }
    notifier_.UpdateHeight(height);
  }
  void SetStateHeight(int64_t h) { notifier_.UpdateHeight(h); }
  void SetTip(int64_t h) {
    utils::MutexLock l(&mu_);
    tip_ = h;
  }
  int Queries() {
    utils::MutexLock l(&mu_);
    return queries_;
  }

  // The chain stops: waits end and reads fail with the engine's kErrChainNotExist.
  void StopChain() { chain_stop_.request_stop(); }

  Result<ledger::BlockPtr> QueryBlockByHeight(int64_t height) override {
    if (Stopped()) return Status(common::kErrChainNotExist);
    utils::MutexLock l(&mu_);
    ++queries_;
    auto it = blocks_.find(height);
    if (it == blocks_.end()) return Status(ledger::kErrBlockNotExist);
    return ledger::BlockPtr(it->second);
  }
  Result<int64_t> TipBlockHeight() override {
    utils::MutexLock l(&mu_);
    return tip_;
  }
  std::optional<int64_t> WaitBlockHeight(int64_t height, std::stop_token stop) override {
    std::stop_source both;
    std::stop_callback on_caller(stop, [&] { both.request_stop(); });
    std::stop_callback on_chain(chain_stop_.get_token(), [&] { both.request_stop(); });
    return notifier_.WaitHeight(height, both.get_token());
  }
  bool Stopped() override { return chain_stop_.stop_requested(); }
  bool ReachedHeight(int64_t height) override {
    std::stop_source now;
    now.request_stop();
    return notifier_.WaitHeight(height, now.get_token()).has_value();
  }
  std::unique_ptr<Watch> OnHeight(int64_t height, std::function<void()> wake) override {
    struct W final : Watch {
      W(MemStore* s, std::function<void()> once)
          : store(s), on_stop(s->chain_stop_.get_token(), once) {}
      ~W() override { store->notifier_.CancelWatch(id); }
      MemStore* store;
      std::stop_callback<std::function<void()>> on_stop;
      uint64_t id = 0;
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> once = [done, wake = std::move(wake)] {
      if (!done->exchange(true)) wake();
    };
    auto w = std::make_unique<W>(this, once);
    w->id = notifier_.Watch(height, once);
    return w;
  }

 private:
  utils::Mutex mu_;
  std::map<int64_t, ledger::BlockPtr> blocks_ GUARDED_BY(mu_);
  int64_t tip_ GUARDED_BY(mu_) = 0;
  int queries_ GUARDED_BY(mu_) = 0;
  state::BlockHeightNotifier notifier_;
  std::stop_source chain_stop_;
};

class MemChains final : public ChainManager {
 public:
  // The one chain `name`.
  explicit MemChains(std::shared_ptr<MemStore> s, std::string name = "qovar")
      : store_(std::move(s)), name_(std::move(name)) {}
  Result<std::shared_ptr<BlockStore>> GetBlockStore(std::string_view name) override {
    if (name != name_)
      return Status::Coded(common::kErrChainNotExist, "chain " + std::string(name) + " not found");
    return std::shared_ptr<BlockStore>(store_);
  }

 private:
  std::shared_ptr<MemStore> store_;
  std::string name_;
};

// One event a transaction carries.
struct Ev {
  std::string contract, name, body;
};

// A block at `height` whose transaction i invokes the contracts of its events (or none) and
// carries them in its write set.
inline qldgpb::InternalBlock EventBlock(int64_t height, const std::vector<std::vector<Ev>>& txs) {
  qldgpb::InternalBlock b;
  b.set_blockid("b" + std::to_string(height));
  b.set_height(height);
  for (size_t i = 0; i < txs.size(); ++i) {
    auto* tx = b.add_transactions();
    tx->set_txid("t" + std::to_string(height) + "." + std::to_string(i));
    std::vector<protos::ContractEvent> evs;
    for (const Ev& e : txs[i]) {
      tx->add_contract_requests()->set_contract_name(e.contract);
      protos::ContractEvent ce;
      ce.set_contract(e.contract);
      ce.set_name(e.name);
      ce.set_body(e.body);
      evs.push_back(std::move(ce));
    }
    if (evs.empty()) continue;
    auto* out = tx->add_tx_outputs_ext();
    out->set_bucket(contract::sandbox::kTransientBucket);
    out->set_key(contract::sandbox::kContractEventKey);
    out->set_value(*contract::sandbox::MarshalMessages(evs));
  }
  return b;
}

}  // namespace qchain::qovaros::event::testing
