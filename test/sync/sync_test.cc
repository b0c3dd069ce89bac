// Several engines in one process, each with its own gRPC stream transport on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "test/sync/cluster.h"

namespace qchain::synctest {
namespace {

using qovaros::common::Engine;

struct Running {
  std::shared_ptr<Engine> engine;
  std::thread thread;
  void Stop() {
    if (!engine) return;
    engine->Exit();
    if (thread.joinable()) thread.join();
    engine.reset();
  }
  ~Running() { Stop(); }
  int64_t Height() { return (*engine->Get("qovar"))->Context()->ledger->GetMeta()->trunk_height(); }
  std::string Tip() { return (*engine->Get("qovar"))->Context()->ledger->GetMeta()->tip_blockid(); }
};

std::unique_ptr<Running> Start(Node& n) {
  auto r = std::make_unique<Running>();
  auto e = n.dir->NewEngine();
  EXPECT_TRUE(e.ok()) << e.status().ToString();
  if (!e.ok()) return r;
  r->engine = *e;
  r->thread = std::thread([eng = r->engine] { eng->Run(); });
  return r;
}

TEST(SyncTest, FollowersPullWhatTheMinerMines) {
  Cluster c(3);
  auto a = Start(c[0]);
  auto b = Start(c[1]);
  auto d = Start(c[2]);
  ASSERT_TRUE(enginetest::Eventually([&] { return a->Height() >= 10; }));
  ASSERT_TRUE(enginetest::Eventually([&] { return b->Height() >= 10 && d->Height() >= 10; }))
      << b->Height() << " " << d->Height();
  const int64_t h = b->Height();
  auto ours = (*b->engine->Get("qovar"))->Context()->ledger->QueryBlockHeaderByHeight(h);
  auto theirs = (*a->engine->Get("qovar"))->Context()->ledger->QueryBlockHeaderByHeight(h);
  ASSERT_TRUE(ours.ok() && theirs.ok());
  EXPECT_EQ((*ours)->blockid(), (*theirs)->blockid());
}

}  // namespace
}  // namespace qchain::synctest
