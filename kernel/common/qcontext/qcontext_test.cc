/*
 * Exercises cancellation, values and deadlines on plain contexts, then the wrapper that adds a
 * logger and a timer. Deadlines and timings run on a manual clock that the tests move by hand, so
 * no result depends on real time.
 */
#include "kernel/common/qcontext/qcontext.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qchain::qcontext {
namespace {

// Keys are compared by address, so these two differ although both hold 0.
const int kPeersKey = 0;
const int kOtherKey = 0;

using logvane::ManualClock;
using logvane::TimePoint;
using std::chrono::seconds;

TEST(ContextTest, CancelEndsTheContextAndEveryDescendant) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto with_value = WithValue(parent, &kPeersKey, std::string("peer-a"));
  auto [child, cancel_child] = WithCancel(with_value);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();  // a child's end does not reach its parent
  EXPECT_TRUE(parent->Err().ok());
  EXPECT_TRUE(sibling->Err().Is(kErrCanceled));

  // The order of waiting and cancelling is left to chance: Wait returns either way, because a
  // raised signal stays raised. A cancel that failed to reach the child would hang the join.
  std::thread waiter([c = child] { c->Done()->Wait(); });
  cancel_parent();
  waiter.join();
  for (const auto& c : {parent, with_value, child}) {
    EXPECT_TRUE(c->Done()->Raised());
    EXPECT_EQ(c->Err().message(), "context canceled");
  }
  cancel_parent();  // a second cancel changes nothing
  // The child already ended through its parent, so its own cancel must leave the recorded reason
  // alone.
  cancel_child();
  EXPECT_TRUE(child->Err().Is(kErrCanceled));

  auto [late, cancel_late] = WithCancel(parent);  // made from an ended parent: ended at once
  EXPECT_TRUE(late->Done()->Raised());
}

TEST(ContextTest, ValuesAreFoundUpTheChain) {
  auto a = WithValue(Background(), &kPeersKey, std::vector<std::string>{"p1", "p2"});
  auto [b, cancel] = WithCancel(a);
  auto c = WithValue(b, &kOtherKey, 7);
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(c->Value(&kPeersKey)).size(), 2u);
  EXPECT_EQ(std::any_cast<int>(c->Value(&kOtherKey)), 7);
  // Lookup goes only towards the parents; b does not see what its child c stores.
  EXPECT_FALSE(b->Value(&kOtherKey).has_value());
  EXPECT_FALSE(Background()->Value(&kPeersKey).has_value());
}

TEST(ContextTest, DeadlineEndsTheContextOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>(TimePoint(seconds(100)));
  auto d = WithDeadline(Background(), TimePoint(seconds(160)), clock);
  // Has no deadline of its own, so it must report the parent's 160.
  auto [child, cancel] = WithCancel(d.ctx);
  auto [dl, has] = child->Deadline();
  EXPECT_TRUE(has);
  EXPECT_EQ(dl, TimePoint(seconds(160)));
  EXPECT_TRUE(child->Err().ok());
  clock->Set(TimePoint(seconds(160)));
  // Asking the child is enough: it asks its parent for Done, which compares the clock (160) with
  // the deadline (160), ends the parent and thereby the child.
  EXPECT_EQ(child->Err().message(), "context deadline exceeded");
  EXPECT_TRUE(d.ctx->Done()->Raised());
  EXPECT_TRUE(d.ctx->Err().Is(kErrDeadlineExceeded));

  // The earlier of two deadlines is reported.
  auto inner = WithDeadline(d.ctx, TimePoint(seconds(200)), clock);
  EXPECT_EQ(inner.ctx->Deadline().first, TimePoint(seconds(160)));
  EXPECT_FALSE(Background()->Deadline().second);
}

TEST(BaseCtxTest, WithoutAnInnerContextNothingEnds) {
  BaseCtx ctx(nullptr, nullptr, timer::NewQTimer());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().second);
  // Without a deadline the time is the default value and carries no meaning; the flag decides.
  EXPECT_EQ(ctx.Deadline().first, TimePoint{});
  EXPECT_FALSE(ctx.Done()->Raised());
  EXPECT_FALSE(ctx.Value(&kPeersKey).has_value());
}

TEST(BaseCtxTest, ReportsTheInnerContext) {
  // Two layers lie under the wrapper, so the value must pass through the cancellable context as
  // well.
  auto [inner, cancel] = WithCancel(WithValue(Background(), &kPeersKey, 3));
  BaseCtx ctx(inner, nullptr, timer::NewQTimer());
  EXPECT_EQ(std::any_cast<int>(ctx.Value(&kPeersKey)), 3);
  cancel();
  EXPECT_TRUE(ctx.Err().Is(kErrCanceled));
  EXPECT_TRUE(ctx.Done()->Raised());
}

TEST(BaseCtxTest, NewContextsShareTheLoggerAndTheTimer) {
  auto clock = std::make_shared<ManualClock>(TimePoint(seconds(1)));
  auto log = std::make_shared<logs::LogFitter>();
  BaseCtx parent(nullptr, log, timer::NewQTimer(clock));
  auto a = WithNewContext(parent, WithValue(Background(), &kPeersKey, 1));
  // No inner context here, yet the logger and timer must still come from the parent.
  auto b = WithNewContext(parent, nullptr);
  clock->Advance(std::chrono::milliseconds(2));
  a->GetTimer()->Mark("sync");
  clock->Advance(std::chrono::milliseconds(1));
  b->GetTimer()->Mark("check");
  // Marks made through a and b land in one timer: 2 ms up to "sync", 1 ms more up to "check", 3 ms
  // in total.
  EXPECT_EQ(parent.GetTimer()->Print(), "sync:2.00ms,check:1.00ms,total:3.00ms");
  EXPECT_EQ(a->GetLog(), log);
  EXPECT_EQ(b->GetLog(), log);
  EXPECT_EQ(std::any_cast<int>(a->Value(&kPeersKey)), 1);
  EXPECT_FALSE(b->Value(&kPeersKey).has_value());
}

}  // namespace
}  // namespace qchain::qcontext
