#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kivo_exception.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/thread_pool.h"

namespace {

namespace ll = kivo::network::low_latency;
namespace llp = kivo::network::low_latency::platform;
using dispatcher = llp::socket_group_manager_message_dispatcher;

kivo::auto_ptr<kivo::message> note(std::vector<std::string>& log, std::string name) {
  return kivo::make_fun_message(KIVO_HERE, [&log, name] { log.push_back(name); });
}

struct dispatcher_fixture : ::testing::Test {
  platform::scoped_virtual_time vt;
  dispatcher d{platform::create_auto_event()};
  std::vector<std::string> log;

  uint32_t post(const char* name, uint32_t delay = 0, int32_t mode = kivo::mode_immediate, const void* target = nullptr,
                const void* key = nullptr) {
    auto m = note(log, name);
    return d.post(m, delay, mode, target, key);
  }
  // Runs n passes; returns the names delivered by them.
  std::vector<std::string> passes(int n) {
    log.clear();
    for (int i = 0; i < n; ++i) d.dispatch();
    return log;
  }
};

using strings = std::vector<std::string>;

TEST_F(dispatcher_fixture, GroupDispatcherWaitTimes) {
  EXPECT_EQ(d.dispatch(), 1000) << "nothing at all: the idle wake";
  post("t", 250, kivo::mode_once);
  EXPECT_EQ(d.dispatch(), 250);
  vt.time().advance_ms(100);
  EXPECT_EQ(d.dispatch(), 150);
  post("q");
  post("r");
  EXPECT_EQ(d.dispatch(), 0) << "a message is still queued";
  vt.time().advance_ms(500);
  EXPECT_EQ(passes(4), (strings{"r", "t"})) << "queue and timers take turns";
  EXPECT_EQ(d.dispatch(), 1000);
}

TEST_F(dispatcher_fixture, GroupDispatcherAlternatesQueueAndTimersOneMessagePerPass) {
  post("tick", 0, kivo::mode_repeating);
  for (const char* n : {"a", "b", "c"}) post(n);
  // Queue and timer take turns; the zero-interval timer never runs twice in a
  // row while messages wait.
  EXPECT_EQ(passes(6), (strings{"a", "tick", "b", "tick", "c", "tick"}));
  EXPECT_EQ(passes(2), (strings{"tick", "tick"}));
}

TEST_F(dispatcher_fixture, GroupDispatcherTimersFireInDueThenPostingOrder) {
  post("late", 30, kivo::mode_once);
  post("early", 10, kivo::mode_once);
  post("early2", 10, kivo::mode_once);
  post("every20", 20, kivo::mode_repeating);
  vt.time().advance_ms(10);
  EXPECT_EQ(passes(3), (strings{"early", "early2"}));
  vt.time().advance_ms(30);
  EXPECT_EQ(passes(3), (strings{"every20", "late"})) << "every20 due at 20, late at 30; every20 next at 60";
  vt.time().advance_ms(20);
  EXPECT_EQ(passes(2), (strings{"every20"}));
}

TEST_F(dispatcher_fixture, GroupDispatcherCancels) {
  int target_a, target_b, key_x, key_y;
  struct row {
    const char* what;
    std::function<void()> cancel;
    strings left;
  };
  uint32_t id_q2 = 0, id_t1 = 0;
  auto fill = [&] {
    post("q1", 0, kivo::mode_immediate, &target_a, &key_x);
    id_q2 = post("q2", 0, kivo::mode_immediate, &target_b, &key_x);
    post("q3", 0, kivo::mode_immediate, &target_a, &key_y);
    id_t1 = post("t1", 5, kivo::mode_once, &target_a, &key_x);
    post("t2", 6, kivo::mode_once, &target_b, &key_y);
  };
  const row rows[] = {
      {"id of a queued message", [&] { EXPECT_EQ(d.cancel_timer(id_q2), 1); }, {"q1", "q3", "t1", "t2"}},
      {"id of a timer", [&] { EXPECT_EQ(d.cancel_timer(id_t1), 1); }, {"q1", "q2", "q3", "t2"}},
      {"unknown id", [&] { EXPECT_EQ(d.cancel_timer(99999), 0); }, {"q1", "q2", "q3", "t1", "t2"}},
      {"target", [&] { d.cancel_all(&target_a); }, {"q2", "t2"}},
      {"null target", [&] { d.cancel_all(nullptr); }, {"q1", "q2", "q3", "t1", "t2"}},
      {"key", [&] { d.cancel_key(&key_x); }, {"q3", "t2"}},
      {"null key", [&] { d.cancel_key(nullptr); }, {"q1", "q2", "q3", "t1", "t2"}},
      {"target and key", [&] { d.cancel_target_key(&target_a, &key_x); }, {"q2", "q3", "t2"}},
      {"target and null key", [&] { d.cancel_target_key(&target_a, nullptr); }, {"q1", "q2", "q3", "t1", "t2"}},
  };
  for (const row& r : rows) {
    fill();
    r.cancel();
    vt.time().advance_ms(10);
    strings got = passes(8);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, r.left) << r.what;
    EXPECT_EQ(d.timers(), 0) << r.what;
  }
}

TEST_F(dispatcher_fixture, GroupDispatcherRepeatingTimerCancelledFromItsOwnRun) {
  uint32_t id = 0;
  int runs = 0;
  auto m = kivo::make_fun_message(KIVO_HERE, [&] {
    if (++runs == 2) d.cancel_timer(id);
  });
  id = d.post(m, 10, kivo::mode_repeating, nullptr, nullptr);
  for (int i = 0; i < 5; ++i) {
    vt.time().advance_ms(10);
    d.dispatch();
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(d.timers(), 0);
}

TEST_F(dispatcher_fixture, GroupDispatcherRunsBackgroundWorkInItsQueueWhenThePoolRefuses) {
  platform::pool_work::fail_next_creations(1);
  post("before");
  d.post_work(note(log, "work"), note(log, "completion"));
  EXPECT_EQ(d.queued(), 3);
  EXPECT_EQ(passes(3), (strings{"before", "work", "completion"}));
}

TEST_F(dispatcher_fixture, GroupDispatcherQueueGrowsInOrder) {
  strings want;
  for (int i = 0; i < 100; ++i) {
    want.push_back(std::to_string(i));
    post(want.back().c_str());
  }
  EXPECT_EQ(passes(100), want);
}

TEST_F(dispatcher_fixture, GroupDispatcherSwallowsExceptionsOfMessages) {
  ll_test::log_recorder rec;
  auto boom = kivo::make_fun_message(KIVO_HERE, [] { kivo::raise_general("boom", KIVO_HERE); });
  d.post(boom, 0, kivo::mode_immediate, nullptr, nullptr);
  auto odd = kivo::make_fun_message(KIVO_HERE, [] { throw 42; });
  d.post(odd, 0, kivo::mode_immediate, nullptr, nullptr);
  post("after");
  EXPECT_EQ(passes(3), (strings{"after"}));
  EXPECT_EQ(rec.count({"\nIgnoring unhandled exception.", "boom"}), 1);
  EXPECT_EQ(rec.count({"\nIgnoring unknown unhandled exception."}), 1);
}

// A clock the test can move backwards.
struct settable_time : platform::time_source {
  std::atomic<int64_t> ns{5000000000LL};
  int64_t realtime_ns() override { return ns; }
  int64_t monotonic_ns() override { return ns; }
  bool runs_by_itself() const override { return false; }
};

TEST(GroupDispatcher, ClockGoingBackwardsDeliversNothingOnThatPass) {
  settable_time t;
  platform::install_time_source(&t);
  {
    ll_test::log_recorder rec;
    dispatcher d(platform::create_auto_event());
    std::vector<std::string> log;
    auto m = note(log, "q");
    d.post(m, 0, kivo::mode_immediate, nullptr, nullptr);
    t.ns = t.ns - 1000000000LL;  // a second back
    d.dispatch();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(rec.count({"\nIgnoring unhandled exception.", "current_monotonic_time < _last_monotonic_time"}), 1);
    t.ns = t.ns + 2000000000LL;
    d.dispatch();
    EXPECT_EQ(log, (std::vector<std::string>{"q"})) << "time going on again delivers";
    log.clear();
  }
  platform::install_time_source(nullptr);
}

TEST(GroupDispatcher, CrossThreadPostsArriveInOrderBehindTheQueue) {
  platform::scoped_virtual_time vt;
  dispatcher d(platform::create_auto_event());
  std::vector<std::string> log;
  auto m = note(log, "local");
  d.post(m, 0, kivo::mode_immediate, nullptr, nullptr);
  auto ctx = d.get_multi_thread_context();
  std::thread t([&] {
    ctx->post(note(log, "x"));
    ctx->post(note(log, "y"));
  });
  t.join();
  d.drain_cross_thread();
  for (int i = 0; i < 3; ++i) d.dispatch();
  EXPECT_EQ(log, (std::vector<std::string>{"local", "x", "y"}));
}

}  // namespace
