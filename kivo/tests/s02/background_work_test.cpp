#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kivo_background_work.h"
#include "loop_support.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/thread_pool.h"

using loop_test::journal;
using loop_test::rec;

class BackgroundWork : public loop_test::loop_fixture {
 protected:
  bool pump_until(const std::function<bool()>& f) { return platform::pump_run_until(f, 10000); }
};

TEST_F(BackgroundWork, ResultArrivesWithTheCompletionOnTheLoopThread) {
  journal j;
  std::atomic<uint32_t> work_thread{0};
  auto h = kivo::launch_background_work<int>(KIVO_HERE, [&] {
    work_thread = platform::thread_id();
    return 6 * 7;
  });
  h.set_completion(rec(j, "done"));
  ASSERT_TRUE(pump_until([&] { return !j.handled.empty(); }));
  EXPECT_TRUE(h.completed());
  ASSERT_TRUE(h.result()->has_value());
  EXPECT_EQ(h.result()->value(), 42);
  EXPECT_NE(work_thread.load(), platform::thread_id());
}

TEST_F(BackgroundWork, CompletionSetAfterCompletingIsPostedAtOnce) {
  journal j;
  auto h = kivo::launch_background_work<void>(KIVO_HERE, [] {});
  ASSERT_TRUE(pump_until([&] { return h.completed(); }));
  settle();
  EXPECT_TRUE(j.handled.empty());
  h.set_completion(rec(j, "late"));
  settle();
  EXPECT_EQ(j.handled, std::vector<std::string>{"late"});
}

namespace {
struct gate {
  platform::event open{true, false};
};
void wait_gate(void* g) { static_cast<gate*>(g)->open.wait(); }
}  // namespace

TEST_F(BackgroundWork, DroppedHandleSkipsWorkNotYetStarted) {
  // Occupy every pool thread so the work stays queued.
  gate g;
  std::vector<platform::pool_work*> blockers;
  for (int i = 0; i < 8; ++i) {
    blockers.push_back(platform::pool_work::create(wait_gate, &g));
    blockers.back()->submit();
  }
  journal j;
  std::atomic<bool> ran{false};
  {
    auto h = kivo::launch_background_work<int>(KIVO_HERE, [&] {
      ran = true;
      return 1;
    });
    h.set_completion(rec(j, "never"));
  }
  EXPECT_EQ(j.deleted_unhandled, 1);
  g.open.set();
  for (auto* b : blockers) {
    b->wait_callbacks(false);
    b->close();
  }
  // The completion message of the loop still arrives; the caller's does not.
  settle();
  platform::pump_run_for(20);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(j.handled.empty());
}

TEST_F(BackgroundWork, DroppedHandleWhileRunningDiscardsTheResult) {
  gate g;
  std::atomic<bool> started{false};
  journal j;
  {
    auto h = kivo::launch_background_work<int>(KIVO_HERE, [&] {
      started = true;
      g.open.wait();
      return 5;
    });
    h.set_completion(rec(j, "never"));
    while (!started.load()) platform::pump_run_for(1);
  }
  g.open.set();
  platform::pump_run_for(30);
  EXPECT_TRUE(j.handled.empty());
}

TEST_F(BackgroundWork, TwoWorksBothComplete) {
  journal j;
  auto a = kivo::launch_background_work<int>(KIVO_HERE, [] { return 1; });
  auto b = kivo::launch_background_work<int>(KIVO_HERE, [] { return 2; });
  a.set_completion(rec(j, "a"));
  b.set_completion(rec(j, "b"));
  ASSERT_TRUE(pump_until([&] { return j.handled.size() == 2; }));
  EXPECT_EQ(a.result()->value() + b.result()->value(), 3);
}

TEST_F(BackgroundWork, RaisingWorkCompletesWithoutResult) {
  journal j;
  auto h = kivo::launch_background_work<int>(KIVO_HERE, []() -> int { throw 7; });
  h.set_completion(rec(j, "done"));
  ASSERT_TRUE(pump_until([&] { return !j.handled.empty(); }));
  EXPECT_FALSE(h.result()->has_value());
}

TEST(BackgroundWorkWithoutPool, RunsOnTheLoopThreadBeforeItsCompletion) {
  loop_test::drain_thread_queue();
  platform::pool_work::fail_next_creations(1);
  kivo::message_loop loop;  // a fresh loop creates its work object on first use
  journal j;
  uint32_t work_thread = 0;
  auto h = kivo::launch_background_work<void>(KIVO_HERE, [&] {
    work_thread = platform::thread_id();
    j.handled.push_back("work");
  });
  h.set_completion(rec(j, "done"));
  platform::pump_run_until([&] { return j.handled.size() == 2; }, 1000);
  EXPECT_EQ(j.handled, (std::vector<std::string>{"work", "done"}));
  EXPECT_EQ(work_thread, platform::thread_id());
}
