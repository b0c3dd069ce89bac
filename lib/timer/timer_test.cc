/*
 * Drives a timer with a hand-moved clock, so printed durations are exact and no test sleeps. Each
 * table case advances the clock and sets marks, then the text of Print is compared whole. The
 * second test checks that printing leaves the timer's state alone.
 */
#include "lib/timer/timer.h"

#include <gtest/gtest.h>

#include <functional>

namespace qchain::timer {
namespace {

using std::chrono::microseconds;

TEST(QTimerTest, PrintsMarksThenTheTotal) {
  struct Case {
    const char* name;
    std::function<void(QTimer&, logvane::ManualClock&)> run;
    std::string want;
  } cases[] = {
      {"no marks", [](QTimer&, logvane::ManualClock& c) { c.Advance(microseconds(4560)); },
       "total:4.56ms"},
      {"one mark, printed later",
       [](QTimer& t, logvane::ManualClock& c) {
         c.Advance(microseconds(1500));
         t.Mark("a");
         c.Advance(microseconds(1000));
       },
       "a:1.50ms,total:2.50ms"},
      {"deltas run from the previous mark",
       [](QTimer& t, logvane::ManualClock& c) {
         c.Advance(microseconds(1230));
         t.Mark("verify");
         c.Advance(microseconds(500));
         t.Mark("apply");
         // Time after the last mark shows only in the total: 1.23 + 0.50 + 2.83 = 4.56.
         c.Advance(microseconds(2830));
       },
       "verify:1.23ms,apply:0.50ms,total:4.56ms"},
      {"repeated tags are kept, rounding to two decimals",
       [](QTimer& t, logvane::ManualClock& c) {
         // The clock has not moved since creation, so this mark's delta is zero, yet it is still
         // listed.
         t.Mark("x");
         c.Advance(std::chrono::nanoseconds(1234567));
         t.Mark("x");
       },
       "x:0.00ms,x:1.23ms,total:1.23ms"},
      // Rounded as printf's "%.2f" rounds the double's exact value: 2.675 and 1.005 are held
      // a little below, 0.005 a little above.
      {"rounding of the double's exact value",
       [](QTimer& t, logvane::ManualClock& c) {
         c.Advance(std::chrono::nanoseconds(2675000));
         t.Mark("a");
         c.Advance(std::chrono::nanoseconds(1005000));
         t.Mark("b");
         c.Advance(std::chrono::nanoseconds(5000));
         t.Mark("c");
         // Thirty days are 2592000000 ms; the marks add 3.685, whose nearest double at this size
         // prints as .68.
         c.Advance(std::chrono::hours(30 * 24));
       },
       "a:2.67ms,b:1.00ms,c:0.01ms,total:2592000003.68ms"},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<logvane::ManualClock>(
        logvane::TimePoint(std::chrono::seconds(1608431405)));
    // The timer reads its birth time here, so the clock must hold its start value before and
    // advance only afterwards.
    auto t = NewQTimer(clock);
    c.run(*t, *clock);
    EXPECT_EQ(t->Print(), c.want) << c.name;
  }
}

TEST(QTimerTest, PrintingChangesNothing) {
  auto clock = std::make_shared<logvane::ManualClock>(logvane::TimePoint(std::chrono::seconds(7)));
  QTimer t(clock);
  EXPECT_EQ(t.born_time(), 7000000000);
  clock->Advance(microseconds(1000));
  t.Mark("a");
  EXPECT_EQ(t.latest_time(), 7001000000);
  clock->Advance(microseconds(1000));
  EXPECT_EQ(t.Print(), "a:1.00ms,total:2.00ms");
  EXPECT_EQ(t.Print(), "a:1.00ms,total:2.00ms");
  clock->Advance(microseconds(1000));
  // The delta spans both advances since "a", 2 ms; had Print moved the latest time, it would be 1
  // ms.
  t.Mark("b");
  EXPECT_EQ(t.Print(), "a:1.00ms,b:2.00ms,total:3.00ms");
  ASSERT_EQ(t.points().size(), 2u);
  EXPECT_EQ(t.points()[1].delta, 2e6);
}

}  // namespace
}  // namespace qchain::timer
