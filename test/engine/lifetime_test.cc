// A parallel chain stopped and loaded again many times while API-style readers, block-event
// subscribers, a peer's sync requests and posts reach it without pause: every call succeeds or
// is told the chain does not exist, and nothing reads a closed database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernel/engines/qovaros/event/event.h"
#include "kernel/engines/qovaros/net/net_event.h"
#include "kernel/network/p2p/message.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {
namespace {

namespace common = qovaros::common;
using protos::QovarMessage;

constexpr int64_t kQuota = 1000000;

// QCHAIN_LIFETIME_ROUNDS overrides the number of stop/load rounds (default 100).
int Rounds() {
  const char* v = std::getenv("QCHAIN_LIFETIME_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 100;
}

TEST(ChainLifetimeTest, StopAndLoadUnderReadersSubscribersPeersAndPosts) {
  NodeDir node;
  ASSERT_TRUE(node.CreateChain("qovar", node.Genesis(kQuota)).ok());
  ASSERT_TRUE(node.CreateChain("c1", node.Genesis(kQuota)).ok());
  auto eng = node.NewEngine();
  ASSERT_TRUE(eng.ok()) << eng.status().ToString();
  std::shared_ptr<common::Engine> e = *eng;
  // The peer handlers of a second NetEvent over the same engine; the loop-back transport
  // takes its subscriptions without dispatching anything to them.
  auto ev = qovaros::net::NetEvent::New(e.get());
  ASSERT_TRUE(ev.ok());
  auto router = qovaros::event::NewRouter(e.get());

  std::atomic<bool> done{false};
  std::atomic<int64_t> served{0}, refused{0};
  std::atomic<int> wrong{0};
  std::mutex wrong_mu;
  std::string first_wrong;
  auto bad = [&](const std::string& what) {
    if (wrong.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> l(wrong_mu);
      first_wrong = what;
    }
  };
  auto outcome = [&](const Status& st, const char* what) {
    if (st.ok()) {
      ++served;
    } else if (st.Is(common::kErrChainNotExist)) {
      ++refused;
    } else {
      bad(std::string(what) + ": " + st.ToString());
    }
  };

  std::vector<std::thread> load;
  // API readers: the chain's tip block, through a use of the chain.
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      while (!done.load()) {
        auto c = e->Get("c1");
        if (!c.ok()) {
          outcome(c.status(), "get");
          continue;
        }
        auto use = (*c)->Use();
        if (!use.ok()) {
          outcome(use.status(), "use");
          continue;
        }
        auto meta = (*use)->ledger->GetMeta();
        auto tip = (*use)->ledger->QueryBlock(meta->tip_blockid());
        outcome(tip.status(), "tip block");
      }
    });
  }
  // A peer's sync requests.
  load.emplace_back([&] {
    while (!done.load()) {
      auto ctx = std::shared_ptr<qcontext::QContext>(Ctx());
      auto req = network::p2p::NewMessage(QovarMessage::GET_BLOCKCHAINSTATUS, nullptr,
                                          {network::p2p::WithBCName("c1")});
      auto r = (*ev)->HandleGetChainStatus(ctx, req);
      const auto type = r.reply->header().errortype();
      if (type == QovarMessage::SUCCESS) {
        ++served;
      } else if (type == QovarMessage::BLOCKCHAIN_NOTEXIST) {
        ++refused;
      } else {
        bad("chain status: " + QovarMessage::ErrorType_Name(type));
      }
    }
  });
  // Posts: a signed transfer admitted once per loaded chain, refused as a repeat after.
  load.emplace_back([&] {
    int n = 0;
    while (!done.load()) {
      auto c = e->Get("c1");
      if (!c.ok()) continue;
      auto use = (*c)->Use();
      if (!use.ok()) continue;
      auto genesis = (*use)->ledger->QueryBlockByHeight(0);
      if (!genesis.ok()) {
        bad("genesis: " + genesis.status().ToString());
        continue;
      }
      auto tx = node.Transfer(node.alice(), (*genesis)->transactions(0).txid(), 0, kQuota,
                              {{node.node().addr, kQuota}}, "n" + std::to_string(n++));
      auto ctx = Ctx();
      Status st = (*c)->SubmitTx(ctx.get(), tx);
      if (st.ok() || st.Is(common::kErrChainNotExist) || st.Is(common::kErrSubmitTxFailed) ||
          st.Is(common::kErrTxAlreadyExist)) {
        ++served;
      } else {
        bad("post: " + st.ToString());
      }
    }
  });
  // Block-event subscribers: each follows the chain until it stops.
  load.emplace_back([&] {
    while (!done.load()) {
      protos::BlockFilter f;
      f.set_bcname("c1");
      auto sub = router->Subscribe(protos::BLOCK, f.SerializeAsString());
      if (!sub.ok()) {
        // "chain c1 not found" too carries the engine's code.
        if (!sub.status().Is(common::kErrChainNotExist)) {
          bad("subscribe: " + sub.status().ToString());
        }
        continue;
      }
      int got = 0;
      while (got < 3 && sub->iter->Next()) ++got;
      sub->iter->Close();
      const Status& st = sub->iter->Error();
      if (!st.ok() && !st.Is(common::kErrChainNotExist) &&
          !st.Is(qovaros::event::kErrFetchClosed)) {
        bad("subscription: " + st.ToString());
      }
      ++served;
    }
  });

  const int rounds = Rounds();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(e->LoadChain("c1").ok()) << "round " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(e->Stop("c1").ok()) << "round " << i;
  }
  done = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(refused.load(), 0);
  ev->reset();
  e->Exit();
}

}  // namespace
}  // namespace qchain::enginetest
