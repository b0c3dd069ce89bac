// Block events and the task worker over a live one-node chain: kernel calls emit events, the
// miner confirms them, and subscriptions with ranges and patterns receive exactly what they
// ask for; a worker resumes from its cursor without running done events; a close ends a wait.
#include <gtest/gtest.h>

#include <thread>

#include "bcs/ledger/qledger/state/context/test_db.h"
#include "kernel/engines/qovaros/asyncworker/asyncworker.h"
#include "kernel/engines/qovaros/event/event.h"
#include "lib/utils/mutex.h"
#include "test/engine/engine_fixture.h"

namespace qchain::enginetest {
namespace {

namespace common = qovaros::common;
namespace event = qovaros::event;
namespace asyncworker = qovaros::asyncworker;

// Confirm carries the whole amount from one transaction to the next, so output 0 of each again
// holds kQuota and can be spent the same way.
constexpr int64_t kQuota = 1000000;
constexpr char kContract[] = "$evtest";

// The handler registered in SetUp turns `name` into the event's name and puts `id` into its JSON
// body, where Ids and the worker's handler read it back.
protos::InvokeRequest Emit(const std::string& name, const std::string& id) {
  protos::InvokeRequest r;
  r.set_module_name("qkernel");
  r.set_contract_name(kContract);
  r.set_method_name("emit");
  (*r.mutable_args())["name"] = name;
  (*r.mutable_args())["id"] = id;
  return r;
}

// The engine mines on run_ while the test's own thread submits transactions and polls for their
// effects, so results are awaited with Eventually and not read straight after a call.
class LiveChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.CreateChain("qovar", node_.Genesis(kQuota)).ok());
    auto e = node_.NewEngine();
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    engine_ = *e;
    chain_ = *engine_->Get("qovar");
    // Registered before the engine's thread starts, so the method is in place when the first block
    // is made or the first call pre-executed.
    chain_->Context()->contract->GetKernRegistry().RegisterKernMethod(
        kContract, "emit", [](contract::KContext& k) -> Result<contract::Response> {
          QC_RETURN_IF_ERROR(k.EmitAsyncTask(k.GetArgs().at("name"),
                                             nlohmann::json{{"id", k.GetArgs().at("id")}}));
          return contract::Response{200, "ok", ""};
        });
    // Started last: an assertion that fails earlier leaves run_ without a thread, which TearDown's
    // joinable() check allows for.
    run_ = std::thread([this] { (void)engine_->Run(); });
  }
  void TearDown() override {
    // Exit comes before the join because Run() has to return for the join to end; destroying a
    // thread that is still joinable would terminate the process.
    if (engine_) engine_->Exit();
    if (run_.joinable()) run_.join();
  }

  // Spends (ref, 0) of alice into one output to her, with the calls; returns the height of the
  // block that confirmed it and the transaction's id.
  std::pair<int64_t, std::string> Confirm(const std::string& ref,
                                          const std::vector<protos::InvokeRequest>& calls,
                                          const std::string& nonce) {
    auto ctx = Ctx();
    auto pre = chain_->PreExec(ctx.get(), calls, node_.alice().addr, {});
    EXPECT_TRUE(pre.ok()) << pre.status().ToString();
    // The transaction carries the pre-execution's result. It has a single output, so the returned
    // id can be passed as the next call's `ref`, whose offset is fixed at 0.
    auto tx =
        node_.Transfer(node_.alice(), ref, 0, kQuota, {{node_.alice().addr, kQuota}}, nonce, &*pre);
    Status st = chain_->SubmitTx(ctx.get(), tx);
    EXPECT_TRUE(st.ok()) << st.ToString();
    auto* cc = chain_->Context();
    // Submitting does not confirm: the miner still has to put the transaction in a block, and only
    // then does the ledger give the block id from which the height is read.
    EXPECT_TRUE(Eventually([&] { return cc->ledger->QueryTransaction(tx->txid()).ok(); }));
    auto confirmed = *cc->ledger->QueryTransaction(tx->txid());
    auto blk = *cc->ledger->QueryBlockHeader(confirmed->blockid());
    // Played by the state as well, so that the height signal reached it.
    EXPECT_TRUE(Eventually([&] { return cc->state->WaitBlockHeight(0) >= blk->height(); }));
    return {blk->height(), tx->txid()};
  }

  // Members are destroyed in reverse order, so the node directory declared first outlives the
  // engine and the chain that use it.
  NodeDir node_;
  std::shared_ptr<common::Engine> engine_;
  std::shared_ptr<common::Chain> chain_;
  std::thread run_;
};

// Flattens a block to "name:id" strings in transaction order, then event order: Emit("Other", "b")
// comes back as "Other:b". Each body must be JSON with a string "id", or the parse or lookup
// throws.
std::vector<std::string> Ids(const protos::FilteredBlock& b) {
  std::vector<std::string> ids;
  for (const auto& tx : b.txs()) {
    for (const auto& e : tx.events()) {
      ids.push_back(e.name() + ":" + nlohmann::json::parse(e.body())["id"].get<std::string>());
    }
  }
  return ids;
}

TEST_F(LiveChainTest, FiltersRangesTheWorkerAndClosing) {
  auto genesis = *chain_->Context()->ledger->QueryBlockByHeight(0);
  auto [h1, tx1] = Confirm(genesis->transactions(0).txid(),
                           {Emit("CreateBlockChain", "a"), Emit("Other", "b")}, "t1");
  // Sent only after tx1's block is confirmed and played, and it spends tx1's output, so it lands
  // in a later block.
  auto [h2, tx2] = Confirm(tx1, {Emit("CreateBlockChain", "c")}, "t2");
  ASSERT_GT(h2, h1);

  auto router = event::NewRouter(engine_.get());
  struct Case {
    const char* what;
    std::string contract, event_name;
    std::map<int64_t, std::vector<std::string>> want;  // heights with events; others empty
  };
  // An empty pattern filters nothing. In the contract patterns the first dollar is escaped because
  // it belongs to the name, while the last one anchors the end, so "$evtest" does not match the
  // pattern for "$evtest2".
  const Case cases[] = {
      {"everything",
       "",
       "",
       {{h1, {"CreateBlockChain:a", "Other:b"}}, {h2, {"CreateBlockChain:c"}}}},
      {"events by an anchored pattern",
       "",
       "^Create",
       {{h1, {"CreateBlockChain:a"}}, {h2, {"CreateBlockChain:c"}}}},
      {"the whole contract name", "^\\$evtest$", "Other", {{h1, {"Other:b"}}}},
      {"a contract nothing calls", "^\\$evtest2$", "", {}},
  };
  for (const Case& c : cases) {
    protos::BlockFilter f;
    f.set_bcname("qovar");
    f.mutable_range()->set_start(std::to_string(h1));
    // The end is exclusive: with h1 = 3 and h2 = 5 the range is 3 to 6, blocks 3, 4 and 5 arrive,
    // and `next` finishes at 6.
    f.mutable_range()->set_end(std::to_string(h2 + 1));
    f.set_contract(c.contract);
    f.set_event_name(c.event_name);
    auto sub = router->Subscribe(protos::BLOCK, f.SerializeAsString());
    ASSERT_TRUE(sub.ok()) << sub.status().ToString();
    int64_t next = h1;
    while (sub->iter->Next()) {
      const auto& b = *static_cast<const protos::FilteredBlock*>(sub->iter->Data());
      EXPECT_EQ(b.block_height(), next++) << c.what;
      auto it = c.want.find(b.block_height());
      // A block without matching events is still delivered, only empty; the last case therefore
      // expects an empty list at every height.
      EXPECT_EQ(Ids(b), it == c.want.end() ? std::vector<std::string>{} : it->second) << c.what;
    }
    // Next() returns false for a failure as well as for the end of the range; Error() tells them
    // apart.
    EXPECT_TRUE(sub->iter->Error().ok()) << c.what;
    EXPECT_EQ(next, h2 + 1) << c.what << ": every height of the range, then the end";
  }

  // A worker stopped after the first task of tx1 resumes there: "Other" has no handler, so
  // only tx2's task runs; a restart runs nothing again.
  state::testing::TestDB db;
  ASSERT_TRUE(db.db()->Put("FT", asyncworker::EncodeCursor({h1, 0, 0})).ok());
  utils::Mutex mu;
  std::vector<std::string> ran;
  // Each call builds a new worker over the same database, so the stored cursor is all that one run
  // hands to the next.
  auto worker = [&] {
    auto w = std::make_unique<asyncworker::AsyncWorkerImpl>(
        "qovar", event::NewRouter(engine_.get()), asyncworker::DatabaseCursorStore(db.db()),
        std::make_shared<logs::LogFitter>(),
        std::chrono::milliseconds(0));
    w->RegisterHandler(kContract, "CreateBlockChain", [&](common::TaskContext& ctx) {
      nlohmann::json args;
      QC_RETURN_IF_ERROR(ctx.ParseArgs(&args));
      // The handler runs on the worker's side while `ran` belongs to the test, hence the lock.
      utils::MutexLock l(&mu);
      ran.push_back(args["id"].get<std::string>());
      return Status::OK();
    });
    return w;
  };
  // A missing or unreadable cursor counts as not there yet, so polling goes on. The comparison is
  // >= because mining continues and the cursor may already be past h.
  auto cursor_at = [&](int64_t h) {
    auto v = db.db()->Get("FT");
    return v.ok() && asyncworker::DecodeCursor(*v).ok() &&
           asyncworker::DecodeCursor(*v)->block_height >= h;
  };
  {
    auto w = worker();
    ASSERT_TRUE(w->Start().ok());
    // h2 is a structured binding, which a C++17 lambda cannot capture by name, so its value is
    // copied into h.
    ASSERT_TRUE(Eventually([&, h = h2] { return cursor_at(h); }));
    w->Stop();
  }
  {
    auto w = worker();
    ASSERT_TRUE(w->Start().ok());
    ASSERT_TRUE(Eventually([&, h = h2] { return cursor_at(h + 1); }));  // later blocks keep coming
    w->Stop();
  }
  {
    utils::MutexLock l(&mu);
    // "a" lies behind the starting cursor and "b" has no handler; a second "c" would mean that the
    // restart repeated a finished task.
    EXPECT_EQ(ran, std::vector<std::string>{"c"});
  }

  // A subscription far above the tip waits; closing it ends the wait at once.
  protos::BlockFilter far;
  far.set_bcname("qovar");
  far.mutable_range()->set_start(std::to_string(h2 + 100000));
  auto sub = router->Subscribe(protos::BLOCK, far.SerializeAsString());
  ASSERT_TRUE(sub.ok());
  // Starts as true so that the false expected below can only come from Next(). It is read after
  // the join, so the two threads never touch it at once.
  bool got = true;
  std::thread waiter([&] { got = sub->iter->Next(); });
  // Gives the waiter time to enter Next(), so that Close() meets a wait in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sub->iter->Close();
  waiter.join();
  EXPECT_FALSE(got);
  // A closed stream reports its own error, unlike one that reached the end of its range, where
  // Error() stays ok.
  EXPECT_TRUE(sub->iter->Error().Is(event::kErrFetchClosed));
}

// Every block the state plays is announced as "connected", in height order, with the trunk's
// id; a stream waiting above the tip is woken by the next one.
TEST_F(LiveChainTest, ConnectedAnnouncesEachPlayedBlockAndWakesAWaitingStream) {
  struct Heard final : common::ChainListener {
    void OnConnected(const std::string& bc, std::string_view id, int64_t h) override {
      utils::MutexLock l(&mu);
      // The id arrives as a view, which owns no memory, so a string copy is kept.
      got.emplace_back(bc + "/" + std::to_string(h), std::string(id));
    }
    std::vector<std::pair<std::string, std::string>> Got() {
      utils::MutexLock l(&mu);
      return got;
    }
    utils::Mutex mu;
    std::vector<std::pair<std::string, std::string>> got GUARDED_BY(mu);
  } heard;
  auto* events = engine_->Context()->events.get();
  // Added before the transaction is sent, so that the block confirming it is among those heard.
  events->Add(&heard);
  auto genesis = *chain_->Context()->ledger->QueryBlockByHeight(0);
  auto [h1, tx1] = Confirm(genesis->transactions(0).txid(), {Emit("Other", "x")}, "c1");

  auto router = event::NewRouter(engine_.get());
  protos::BlockFilter f;
  f.set_bcname("qovar");
  f.mutable_range()->set_start(std::to_string(chain_->Context()->state->WaitBlockHeight(0) + 1));
  auto sub = router->Subscribe(protos::BLOCK, f.SerializeAsString());
  ASSERT_TRUE(sub.ok()) << sub.status().ToString();
  // TryNext() does not block. The stream starts one above the state's height, so it normally has
  // to wait, but a block may be mined between reading that height and this call; both outcomes are
  // accepted.
  event::Iterator::Step step = sub->iter->TryNext();
  if (step == event::Iterator::Step::kWait) {
    std::atomic<bool> woken{false};
    // The callback only signals and carries no block; the item is still fetched with TryNext().
    // The flag is atomic because another thread may set it.
    sub->iter->OnReady([&] { woken = true; });
    EXPECT_TRUE(Eventually([&] { return woken.load(); }));
    EXPECT_TRUE(Eventually([&] { return sub->iter->TryNext() == event::Iterator::Step::kItem; }));
  } else {
    EXPECT_EQ(step, event::Iterator::Step::kItem);  // the next block came first
  }
  sub->iter->Close();
  events->Remove(&heard);

  const auto got = heard.Got();
  ASSERT_FALSE(got.empty());
  auto* ledger = chain_->Context()->ledger.get();
  // Drops the six characters of "qovar/", so "qovar/12" gives 12.
  const int64_t first = std::stoll(got.front().first.substr(6));
  bool saw_h1 = false;
  for (size_t i = 0; i < got.size(); ++i) {
    // Heights are counted from the first one heard: if that is 3, entry 2 must be block 5, so a
    // skipped, repeated or reordered announcement fails here.
    const int64_t h = first + static_cast<int64_t>(i);
    EXPECT_EQ(got[i].first, "qovar/" + std::to_string(h)) << "heights rise by one";
    auto b = ledger->QueryBlockByHeight(h);
    ASSERT_TRUE(b.ok()) << h;
    EXPECT_EQ(got[i].second, (*b)->blockid()) << h;
    saw_h1 = saw_h1 || h == h1;
  }
  EXPECT_TRUE(saw_h1) << "the block that confirmed the transaction";
  // Removed: no announcement reaches it any more.
  const size_t n = got.size();
  // Leaves time for further blocks to be mined, which must not add to the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heard.Got().size(), n);
}

}  // namespace
}  // namespace qchain::enginetest
