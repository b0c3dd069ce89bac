// Random blocks played and walked back: each input grows a small tree of blocks over a funded
// root (awards, transfers that spend real, spent, made-up or over-stated coins, fees), then
// plays and walks among them in the order it picks. A failed play leaves the stored state as it
// was, and a walk back to the root always succeeds and restores the root's stored state exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "fuzz/fuzz_common.h"

using namespace qchain;
using state::testing::Coin;
using state::testing::StateHarness;
using state::testing::Wallet;

namespace {

struct OwnedCoin {
  Coin coin;
  int owner;  // index into World::wallets
};

// Ledger, wallets and root block that successive inputs share. Each input has to end back at the
// root, because the next one starts from that state and is compared with the same root_dump.
struct World {
  std::unique_ptr<StateHarness> h;
  std::vector<Wallet> wallets;
  std::vector<OwnedCoin> root_coins;
  std::string root;
  std::map<std::string, std::string> root_dump;
  int inputs = 0;

  void Reset() {
    h = std::make_unique<StateHarness>(R"({"maxblocksize":"1","award":"1"})");
    if (!h->status().ok()) std::abort();
    wallets = {h->NewWallet("alice"), h->NewWallet("bob"), h->NewWallet("carol")};
    auto cb = h->Coinbase({{wallets[0].addr, 100}, {wallets[0].addr, 50}, {wallets[1].addr, 30}});
    root = h->AddBlock("", {cb});
    if (!h->state().Play(root).ok()) std::abort();
    // Restates the coinbase outputs above by hand: output 1 pays 50 to wallets[0], hence {{txid,
    // 1, 50}, 0}. Change both together, or transfers meant to be valid would cite wrong amounts or
    // indices.
    root_coins = {{{cb.txid(), 0, 100}, 0}, {{cb.txid(), 1, 50}, 0}, {{cb.txid(), 2, 30}, 1}};
    root_dump = h->Dump();
    inputs = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = fuzz::TheWorld<World>();
  if (++w.inputs > 200) w.Reset();  // keeps the ledger and the database small
  StateHarness& h = *w.h;
  FuzzedDataProvider in(data, size);

  // Copied for each input, so coins and blocks that earlier inputs made are not picked again.
  std::vector<OwnedCoin> coins = w.root_coins;
  std::vector<std::string> blocks = {w.root};
  const int nblocks = in.ConsumeIntegralInRange(1, 4);
  for (int b = 0; b < nblocks && in.remaining_bytes() > 0; ++b) {
    std::vector<qldgpb::Transaction> txs;
    if (in.ConsumeBool()) {
      txs.push_back(h.Coinbase({{w.wallets[in.ConsumeIntegralInRange(0, 2)].addr,
                                 in.ConsumeIntegralInRange<int64_t>(0, 2)}}));
    }
    const int ntx = in.ConsumeIntegralInRange(0, 3);
    for (int t = 0; t < ntx; ++t) {
      const int from = in.ConsumeIntegralInRange(0, 2);
      std::vector<Coin> spend;
      int64_t sum = 0;
      for (int i = in.ConsumeIntegralInRange(1, 2); i > 0; --i) {
        // The list holds coins from every branch built so far, and from was drawn apart from it. A
        // pick may belong to another wallet, be spent already, be absent from the chosen parent's
        // branch, or be the same coin twice.
        Coin c = coins[in.ConsumeIntegralInRange<size_t>(0, coins.size() - 1)].coin;
        if (in.ConsumeIntegralInRange(0, 7) == 0) c.amount += in.ConsumeIntegralInRange(1, 5);
        if (in.ConsumeIntegralInRange(0, 7) == 0) c.index = in.ConsumeIntegralInRange(0, 9);
        sum += c.amount;
        spend.push_back(c);
      }
      const int64_t fee = in.ConsumeIntegralInRange<int64_t>(0, 3);
      const int64_t to_other = in.ConsumeIntegralInRange<int64_t>(0, sum);
      // With sum 100, to_other 60 and fee 3 the change is 37 and the transfer balances. With
      // to_other 100 the change is -3, no change output is added, and outputs of 103 exceed the
      // inputs.
      int64_t change = sum - to_other - fee;
      if (in.ConsumeIntegralInRange(0, 7) == 0) change += in.ConsumeIntegralInRange(-3, 3);
      const int to = in.ConsumeIntegralInRange(0, 2);
      std::vector<std::pair<std::string, int64_t>> outs = {{w.wallets[to].addr, to_other}};
      if (fee > 0) outs.push_back({"$", fee});
      if (change > 0) outs.push_back({w.wallets[from].addr, change});
      auto tx = h.Transfer(w.wallets[from], spend, outs);
      coins.push_back({{tx->txid(), 0, to_other}, to});
      if (change > 0) {
        // Change is the last output: index 2 when a fee output precedes it, 1 when the fee is 0.
        coins.push_back({{tx->txid(), static_cast<int32_t>(outs.size() - 1), change}, from});
      }
      txs.push_back(*tx);
    }
    const std::string& parent = blocks[in.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1)];
    // AddBlock is done with parent before push_back can reallocate blocks; after this line the
    // reference may dangle.
    blocks.push_back(h.AddBlock(parent, txs, "miner"));
  }

  for (int step = in.ConsumeIntegralInRange(1, 6); step > 0 && in.remaining_bytes() > 0; --step) {
    const std::string& target = blocks[in.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1)];
    // Only a play is checked for leaving the state alone on failure. A walk may fail here, since
    // its target can hold invalid transfers.
    if (in.ConsumeBool()) {
      const auto before = h.Dump();
      const std::string tip = h.state().GetLatestBlockid();
      if (!h.state().PlayAndRepost(target, false, false).ok()) {
        if (h.Dump() != before || h.state().GetLatestBlockid() != tip) std::abort();
      }
    } else {
      (void)h.state().Walk(target, false);
    }
  }
  // Runs from wherever the steps ended, even after a failed walk, and puts the shared harness back
  // at the root for the next input.
  if (!h.state().Walk(w.root, false).ok()) std::abort();
  if (h.state().GetLatestBlockid() != w.root || h.Dump() != w.root_dump) std::abort();
  return 0;
}
