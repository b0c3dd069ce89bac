// Signed transfers for the end-to-end benchmarks: accounts funded by a genesis with one output
// for each transfer, the PostTx requests that spend those outputs, and the submission times the
// client processes (bench/node_procs.h) write back.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/common/convert.h"
#include "service/pb/qchain.pb.h"
#include "test/engine/engine_fixture.h"

namespace qchain::bench {

// `accounts` wallets seeded "<seed>0", "<seed>1", ... and the genesis "predistribution" members
// paying them `outputs` outputs of `amount` in turn (output i to account i % accounts).
struct FundedAccounts {
  std::vector<enginetest::Wallet> wallets;
  std::string predistribution;  // the JSON array's members, comma-separated
};

inline FundedAccounts FundAccounts(enginetest::NodeDir& dir, const std::string& seed, int accounts,
                                   int outputs, int64_t amount) {
  FundedAccounts f;
  std::vector<std::string> owners;
  for (int a = 0; a < accounts; ++a) {
    f.wallets.push_back(dir.NewWallet(seed + std::to_string(a)));
    owners.push_back(f.wallets.back().addr);
  }
  f.predistribution = enginetest::Predistribution(owners, outputs, amount);
  return f;
}

// The id of the chain's genesis transaction (the outputs' owner), read through an engine.
inline std::string GenesisTxId(enginetest::NodeDir& dir, const std::string& chain_name) {
  auto engine = *dir.NewEngine();
  auto chain = *engine->Get(chain_name);
  std::string id = (*chain->Context()->ledger->QueryBlockByHeight(0))->transactions(0).txid();
  engine->Exit();
  return id;
}

// posts[i]: the PostTx request of a transfer spending output i of `root_tx` whole to the node's
// account, signed on `threads` threads. False when one could not be converted.
inline bool SignTransfers(enginetest::NodeDir& dir, const FundedAccounts& funded,
                          const std::string& root_tx, int outputs, int64_t amount,
                          const std::string& nonce_prefix, int threads,
                          std::vector<pb::TxStatus>* posts) {
  posts->assign(static_cast<size_t>(outputs), pb::TxStatus());
  std::atomic<int> bad{0};
  std::vector<std::thread> signers;
  const size_t n = funded.wallets.size();
  for (int t = 0; t < threads; ++t) {
    signers.emplace_back([&, t] {
      for (int i = t; i < outputs; i += threads) {
        auto tx = dir.Transfer(funded.wallets[static_cast<size_t>(i) % n], root_tx, i, amount,
                               {{dir.node().addr, amount}}, nonce_prefix + std::to_string(i));
        auto conv = service::TxToQchain(tx.get());
        if (!conv) {
          ++bad;
          continue;
        }
        pb::TxStatus& post = (*posts)[static_cast<size_t>(i)];
        post.set_bcname("qovar");
        post.set_txid(tx->txid());
        *post.mutable_tx() = std::move(*conv);
      }
    });
  }
  for (auto& s : signers) s.join();
  return bad == 0;
}

// What the client processes wrote: the submission time of each transfer (client c posted
// transfers c, c + clients, ...), how many posts failed, and the clients' CPU seconds.
struct ClientTimes {
  std::vector<int64_t> sent;
  int failed = 0;
  double cpu_s = 0;
};

inline ClientTimes ReadClientTimes(const std::vector<std::string>& outs, int txs) {
  ClientTimes t;
  t.sent.assign(static_cast<size_t>(txs), 0);
  const int64_t clients = static_cast<int64_t>(outs.size());
  for (int64_t c = 0; c < clients; ++c) {
    std::ifstream f(outs[static_cast<size_t>(c)]);
    std::string word;
    int64_t k = 0, ns = 0;
    int good = 0;
    while (f >> word) {
      if (word == "cpu") {
        double s = 0;
        f >> s;
        t.cpu_s += s;
        continue;
      }
      k = std::atoll(word.c_str());
      f >> ns >> good;
      const int64_t i = c + k * clients;
      if (i < txs) t.sent[static_cast<size_t>(i)] = ns;
      if (!good) ++t.failed;
    }
  }
  return t;
}

}  // namespace qchain::bench
