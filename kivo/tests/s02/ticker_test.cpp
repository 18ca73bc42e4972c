#include <gtest/gtest.h>

#include <vector>

#include "kivo_thread_instance_registry.h"
#include "kivo_ticker.h"
#include "loop_support.h"

class Ticker : public loop_test::loop_fixture {
 protected:
  // Advances in steps of 100 ms, handling what became due after each.
  void run_ticks(int n) {
    for (int i = 0; i < n; ++i) {
      advance(100);
      settle();
    }
  }
  static bool ticker_registered() {
    auto* r = kivo::hidden::shared_string_map::current();
    return r && r->find("kivo::ticker");
  }
};

TEST(TickerMath, PeriodsAndDueCounts) {
  struct period_row {
    uint32_t ms;
    int32_t ticks;
  };
  for (auto r : {period_row{0, 1}, period_row{1, 1}, period_row{2, 1}, period_row{100, 1}, period_row{101, 2},
                 period_row{150, 2}, period_row{1000, 10}})
    EXPECT_EQ(kivo::ticker::period_in_ticks(r.ms), r.ticks) << r.ms;
  struct due_row {
    int32_t phase, period;
    uint32_t last, current;
    int32_t due;
  };
  for (auto r : {due_row{2, 10, 0, 7, 0}, due_row{2, 10, 7, 8, 1}, due_row{2, 10, 8, 17, 0}, due_row{2, 10, 0, 28, 3},
                 due_row{0, 1, 4, 4, 0}, due_row{0, 1, 4, 8, 4}, due_row{1, 3, 0, 2, 1}, due_row{0, 3, 0, 3, 1}})
    EXPECT_EQ(kivo::ticker::due_count(r.phase, r.period, r.last, r.current), r.due)
        << r.phase << " " << r.period << " " << r.last << " " << r.current;
}

TEST_F(Ticker, ThirdSubscriptionOfOneSecondIsDueAtTicks8And18) {
  std::vector<int> fired_at;
  int tick = 0;
  auto a = kivo::ticker::subscribe(KIVO_HERE, [](int) {}, 100);
  auto b = kivo::ticker::subscribe(KIVO_HERE, [](int) {}, 100);
  auto c = kivo::ticker::subscribe(KIVO_HERE, [&](int due) {
    EXPECT_EQ(due, 1);
    fired_at.push_back(tick);
  }, 1000);
  for (tick = 1; tick <= 30; ++tick) run_ticks(1);
  EXPECT_EQ(fired_at, (std::vector<int>{8, 18, 28}));
}

TEST_F(Ticker, LateRunCallsOnceWithThePeriodsMissed) {
  std::vector<int> dues;
  auto h = kivo::ticker::subscribe(KIVO_HERE, [&](int due) { dues.push_back(due); }, 100);
  run_ticks(2);
  EXPECT_EQ(dues, (std::vector<int>{1, 1}));
  advance(100);  // the timer fires; its window message waits 350 ms
  advance(350);
  settle();
  ASSERT_EQ(dues.size(), 3u);
  EXPECT_GE(dues[2], 3);
  EXPECT_LE(dues[2], 4);
}

TEST_F(Ticker, DroppingTheHandleInsideItsCallbackStopsIt) {
  int calls = 0, other = 0;
  kivo::handle2 h;
  h = kivo::ticker::subscribe(KIVO_HERE, [&](int) {
    ++calls;
    h.reset();
  }, 100);
  auto keep = kivo::ticker::subscribe(KIVO_HERE, [&](int) { ++other; }, 100);
  kivo::ticker* t = kivo::ticker::acquire();
  run_ticks(3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other, 3);
  EXPECT_EQ(t->subscription_slots(), 1);  // the dead slot was cleaned
  kivo::ticker::release(t);
}

TEST_F(Ticker, SubscriptionsMadeInACallbackStartNextRun) {
  std::vector<std::string> log;
  kivo::handle2 later;
  auto first = kivo::ticker::subscribe(KIVO_HERE, [&](int) {
    log.push_back("first");
    if (!later)
      later = kivo::ticker::subscribe(KIVO_HERE, [&](int) { log.push_back("later"); }, 100);
  }, 100);
  run_ticks(2);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "first", "later"}));
}

TEST_F(Ticker, LastReleaseWithdrawsTheRepeatingMessage) {
  int calls = 0;
  {
    kivo::ticker* t1 = kivo::ticker::acquire();
    kivo::ticker* t2 = kivo::ticker::acquire();
    EXPECT_EQ(t1, t2);  // one per thread
    auto h = kivo::ticker::subscribe(KIVO_HERE, [&](int) { ++calls; }, 100);
    kivo::ticker::release(t1);
    kivo::ticker::release(t2);
    run_ticks(1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ticker_registered());
  }
  EXPECT_FALSE(ticker_registered());
  advance(1000);
  EXPECT_EQ(platform::pending_window_messages(), 0);  // no timer is armed any more
  EXPECT_EQ(calls, 1);
}

TEST_F(Ticker, LastSubscriptionDroppedDuringTheRunEndsTheTicker) {
  int calls = 0;
  kivo::handle2 h;
  h = kivo::ticker::subscribe(KIVO_HERE, [&](int) {
    ++calls;
    h.reset();  // the run still holds the ticker; it goes when the run ends
  }, 100);
  run_ticks(1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ticker_registered());
  advance(1000);
  settle();
  EXPECT_EQ(calls, 1);
}
