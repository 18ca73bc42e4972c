#include <gtest/gtest.h>

#include <thread>

#include "kivo_msg_loop.h"
#include "loop_support.h"
#include "platform/thread.h"

using loop_test::journal;
using loop_test::pump_one;
using loop_test::rec;
using strings = std::vector<std::string>;

class Loop : public loop_test::loop_fixture {};

TEST_F(Loop, ImmediateMessagesOnePerWindowMessageInOrder) {
  journal j;
  kivo::message_loop::post(rec(j, "a"));
  kivo::message_loop::post(rec(j, "b"));
  kivo::message_loop::post(rec(j, "c"));
  EXPECT_EQ(platform::pending_window_messages(), 1);  // one wake-up for the burst
  // Each window message delivers one and chains the next wake-up.
  struct step {
    strings handled;
    int queued_after;
  };
  std::vector<step> table = {{{"a"}, 1}, {{"a", "b"}, 1}, {{"a", "b", "c"}, 0}};
  for (auto& s : table) {
    ASSERT_TRUE(pump_one());
    EXPECT_EQ(j.handled, s.handled);
    EXPECT_EQ(platform::pending_window_messages(), s.queued_after);
  }
}

TEST_F(Loop, SpareWakeUpFindsTheQueueEmpty) {
  journal j;
  kivo::message_loop::post(rec(j, "first", [&] { kivo::message_loop::post(rec(j, "second")); }));
  ASSERT_TRUE(pump_one());
  // The post inside the handler (queue was empty) and the end of delivery
  // (queue not empty) each sent a wake-up.
  EXPECT_EQ(platform::pending_window_messages(), 2);
  ASSERT_TRUE(pump_one());
  EXPECT_EQ(j.handled, (strings{"first", "second"}));
  ASSERT_TRUE(pump_one());  // the spare one does nothing
  EXPECT_EQ(j.handled.size(), 2u);
  EXPECT_EQ(platform::pending_window_messages(), 0);
}

TEST_F(Loop, CancelAfterTimerFiredBeforeItsWindowMessage) {
  journal j;
  auto m = rec(j, "late");
  uint32_t id = kivo::message_loop::post(m, 40, kivo::mode_once, &j, nullptr);
  advance(40);
  EXPECT_EQ(platform::pending_window_messages(), 1);  // the timer's wake-up is queued
  EXPECT_EQ(kivo::message_loop::cancel_timer(id), 1);
  EXPECT_EQ(j.deleted_unhandled, 1);
  settle();
  EXPECT_TRUE(j.handled.empty());
  EXPECT_EQ(kivo::message_loop::cancel_timer(id), 0);
}

TEST_F(Loop, DelayedMessagesFireAtTheirDueTimeInDueOrder) {
  journal j;
  struct row {
    const char* name;
    uint32_t delay;
  };
  for (row r : {row{"c", 30}, row{"a", 10}, row{"b", 20}}) {
    auto m = rec(j, r.name);
    kivo::message_loop::post(m, r.delay, kivo::mode_once, &j, nullptr);
  }
  struct step {
    int64_t advance_ms;
    strings handled;
  };
  for (auto& s : std::vector<step>{{9, {}}, {1, {"a"}}, {15, {"a", "b"}}, {5, {"a", "b", "c"}}, {100, {"a", "b", "c"}}}) {
    advance(s.advance_ms);
    settle();
    EXPECT_EQ(j.handled, s.handled);
  }
  EXPECT_EQ(j.deleted, 3);
}

TEST_F(Loop, RepeatingEveryPeriodUntilCancelledFromItsOwnHandler) {
  journal j;
  uint32_t id = 0;
  int runs = 0;
  auto m = rec(j, "tick", [&] {
    if (++runs == 3) {
      EXPECT_EQ(kivo::message_loop::cancel_timer(id), 1);
    }
  });
  id = kivo::message_loop::post(m, 100, kivo::mode_repeating, &j, nullptr);
  std::vector<int> runs_after_each_100ms;
  for (int i = 0; i < 5; ++i) {
    advance(99);
    settle();
    int before = runs;
    advance(1);
    settle();
    EXPECT_EQ(runs, before + (i < 3 ? 1 : 0)) << "period " << i;
  }
  EXPECT_EQ(j.deleted, 1);  // deleted once, after its own handling finished
  EXPECT_EQ(runs, 3);
}

TEST_F(Loop, RepeatingMessageCancelledAfterANestedRunOfItself) {
  // The handler pumps (as a modal dialog would), its own next period comes
  // round inside that pump, and afterwards it cancels itself: the message
  // must live until the outer handling returns.
  journal j;
  uint32_t id = 0;
  int runs = 0;
  auto m = rec(j, "tick", [&] {
    if (++runs != 1) return;
    advance(100);
    ASSERT_TRUE(pump_one());  // the nested run
    EXPECT_EQ(kivo::message_loop::cancel_timer(id), 1);
    EXPECT_EQ(j.deleted, 0);  // reached through this closure: still alive
    EXPECT_EQ(runs, 2);
  });
  id = kivo::message_loop::post(m, 100, kivo::mode_repeating, &j, nullptr);
  advance(100);
  settle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(j.deleted, 1);
  advance(300);
  settle();
  EXPECT_EQ(runs, 2);
}

TEST_F(Loop, RepeatingPeriodCountsFromEachRunStart) {
  // A late delivery (the window message waits 30 ms) moves the next run:
  // the timer is re-armed when the run starts.
  journal j;
  auto m = rec(j, "r");
  kivo::message_loop::post(m, 100, kivo::mode_repeating, &j, nullptr);
  advance(100);  // fired; its window message is queued but not pumped
  advance(30);
  settle();  // run 1 at t=130, next due at t=230
  advance(99);
  settle();
  EXPECT_EQ(j.handled.size(), 1u);
  advance(1);
  settle();
  EXPECT_EQ(j.handled.size(), 2u);
  kivo::message_loop::cancel_all(&j);
}

TEST_F(Loop, SeventeenthImmediateGrowsTheQueueAndKeepsOrder) {
  journal j;
  strings expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back(std::to_string(i));
    kivo::message_loop::post(rec(j, expected.back()));
  }
  settle();
  EXPECT_EQ(j.handled, expected);
}

TEST_F(Loop, OtherThreadsArriveAfterWhatWasQueuedAtTheDrain) {
  journal j;
  kivo::message_loop::post(rec(j, "local1"));
  kivo::message_loop::post(rec(j, "local2"));
  auto ctx = kivo::message_loop::get_multi_thread_context();
  std::thread t([&] {
    ctx->post(rec(j, "remote1"));
    ctx->post(rec(j, "remote2"));
  });
  t.join();
  kivo::message_loop::post(rec(j, "local3"));
  settle();
  // 0x7FFF (local1), 0x7FFD drains remote1..2 behind local2 and local3.
  EXPECT_EQ(j.handled, (strings{"local1", "local2", "local3", "remote1", "remote2"}));
  // Drained messages are queued under the context as target.
  ctx->post(rec(j, "withdrawn"));
  ASSERT_TRUE(pump_one());  // the drain delivers it at once...
  EXPECT_EQ(j.handled.back(), "withdrawn");
  settle();  // the drain's own wake-up finds nothing
  ctx->post(rec(j, "x"));
  ctx->post(rec(j, "y"));
  kivo::message_loop::post(rec(j, "z"));
  ASSERT_TRUE(pump_one());  // drain: x, y queued behind z; z delivered
  kivo::message_loop::cancel_all(ctx.get());
  settle();
  EXPECT_EQ(j.handled.back(), "z");
  EXPECT_EQ(j.deleted_unhandled, 2);
}

TEST_F(Loop, LastReleaseDeletesPendingMessagesAndStopsTimers) {
  journal j;
  kivo::message_loop::post(rec(j, "now"));
  auto a = rec(j, "later");
  kivo::message_loop::post(a, 50, kivo::mode_once, nullptr, nullptr);
  auto b = rec(j, "every");
  kivo::message_loop::post(b, 20, kivo::mode_repeating, nullptr, nullptr);
  auto ctx = kivo::message_loop::get_multi_thread_context();
  // Posted by another thread and never drained; it holds the context, as a
  // reply route does, so it must not wait for the context's last holder.
  auto keeper = ctx;
  std::thread t([&] { ctx->post(rec(j, "remote", [keeper] {})); });
  t.join();
  keeper.reset();
  delete loop_;
  loop_ = nullptr;
  EXPECT_FALSE(kivo::message_loop::exists());
  EXPECT_EQ(j.deleted_unhandled, 4);
  advance(1000);  // no armed timer is left to fire
  EXPECT_EQ(platform::pending_window_messages(), 2);  // only the stale 0x7FFF and 0x7FFD
  // The context outlives the loop; what is posted to it now dies at once.
  ctx->post(rec(j, "too late"));
  EXPECT_EQ(j.deleted_unhandled, 5);
  settle();
  ctx.reset();
  EXPECT_TRUE(j.handled.empty());
}

namespace {
struct busy_report {
  int count = 0;
  int64_t duration_us = 0;
  int64_t unix_us = 0;
  int line = 0;
};
busy_report g_busy;
void note_busy(const kivo::location& at, int64_t unix_us, int64_t, int64_t duration_us) {
  ++g_busy.count;
  g_busy.duration_us = duration_us;
  g_busy.unix_us = unix_us;
  g_busy.line = at.line;
}
class slow_message : public kivo::message {
 public:
  slow_message(platform::virtual_time& vt, int64_t ms) : kivo::message(kivo::location("slow.cpp", 77)), vt_(vt), ms_(ms) {}
  void handle() override { vt_.advance_ms(ms_); }

 private:
  platform::virtual_time& vt_;
  int64_t ms_;
};
}  // namespace

TEST_F(Loop, SlowHandlingIsReportedOnce) {
  g_busy = {};
  kivo::message_loop::set_busy_reporter(note_busy);
  int64_t start_unix_us = platform::realtime_ns() / 1000;
  struct row {
    int64_t ms;
    int reports;
  };
  for (row r : {row{149, 0}, row{150, 1}, row{200, 1}}) {
    g_busy = {};
    kivo::message_loop::post(kivo::auto_ptr<kivo::message>(new slow_message(vt_.time(), r.ms)));
    settle();
    EXPECT_EQ(g_busy.count, r.reports) << r.ms;
    if (r.reports) {
      EXPECT_EQ(g_busy.duration_us, r.ms * 1000);
      EXPECT_EQ(g_busy.line, 77);
      EXPECT_GE(g_busy.unix_us, start_unix_us);
    }
  }
  kivo::message_loop::set_busy_reporter(nullptr);
}

TEST_F(Loop, CancelByKeyAndTargetKey) {
  journal j;
  int t1, t2, k1, k2;
  struct post_row {
    const char* name;
    const void* target;
    const void* key;
  };
  for (auto r : {post_row{"t1k1", &t1, &k1}, post_row{"t1k2", &t1, &k2}, post_row{"t2k1", &t2, &k1},
                 post_row{"t2k2", &t2, &k2}})
    kivo::message_loop::post(rec(j, r.name), r.target, r.key);
  kivo::message_loop::cancel_target_key(&t1, &k1);
  kivo::message_loop::cancel_key(&k2);
  kivo::message_loop::cancel_key(nullptr);
  kivo::message_loop::cancel_all(nullptr);
  kivo::message_loop::cancel_target_key(&t2, nullptr);
  settle();
  EXPECT_EQ(j.handled, strings{"t2k1"});
}

TEST_F(Loop, WorkRunsOnThePoolAndCompletesOnTheLoop) {
  journal j;
  uint32_t me = platform::thread_id();
  std::atomic<uint32_t> work_thread{0};
  uint32_t done_thread = 0;
  kivo::message_loop::post_work(rec(j, "w", [&] { work_thread = platform::thread_id(); }),
                                rec(j, "done", [&] { done_thread = platform::thread_id(); }));
  ASSERT_TRUE(platform::pump_run_until([&] { return done_thread != 0; }, 5000));
  EXPECT_NE(work_thread.load(), me);
  EXPECT_EQ(done_thread, me);
}
