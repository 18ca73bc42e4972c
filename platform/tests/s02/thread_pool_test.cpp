#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/thread_pool.h"

namespace {
void count(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }
}  // namespace

TEST(PoolWork, EverySubmitRunsOnce) {
  std::atomic<int> runs{0};
  auto* w = platform::pool_work::create(count, &runs);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 100; ++i) w->submit();
  w->wait_callbacks(false);
  EXPECT_EQ(runs.load(), 100);
  w->close();
}

namespace {
struct blocker {
  platform::event started{true, false};
  platform::event go{true, false};
  std::atomic<int> runs{0};
};
void block(void* p) {
  auto* b = static_cast<blocker*>(p);
  b->runs.fetch_add(1);
  b->started.set();
  b->go.wait();
}
}  // namespace

TEST(PoolWork, CancelSkipsQueuedRunsAndWaitsForRunning) {
  blocker b;
  auto* w = platform::pool_work::create(block, &b);
  // Occupy the workers so further submissions stay queued.
  std::vector<platform::pool_work*> fillers;
  blocker hold;
  for (int i = 0; i < 8; ++i) {
    fillers.push_back(platform::pool_work::create(block, &hold));
    fillers.back()->submit();
  }
  w->submit();
  w->submit();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    hold.go.set();
    b.go.set();
  });
  w->wait_callbacks(true);
  int after_cancel = b.runs.load();
  release.join();
  for (auto* f : fillers) {
    f->wait_callbacks(false);
    f->close();
  }
  w->wait_callbacks(false);
  EXPECT_EQ(b.runs.load(), after_cancel);  // nothing ran after the cancel returned
  EXPECT_LE(after_cancel, 2);
  w->close();
}

TEST(PoolWork, InjectedCreationFailure) {
  platform::pool_work::fail_next_creations(1);
  EXPECT_EQ(platform::pool_work::create(count, nullptr), nullptr);
  auto* w = platform::pool_work::create(count, nullptr);
  ASSERT_NE(w, nullptr);
  w->close();
}

TEST(PoolTimer, FiresOnceWhenVirtualTimeReachesDue) {
  platform::scoped_virtual_time vt;
  std::atomic<int> fired{0};
  auto* t = platform::pool_timer::create(count, &fired);
  t->set(100);
  EXPECT_TRUE(t->armed());
  vt.time().advance_ms(99);
  EXPECT_EQ(fired.load(), 0);
  vt.time().advance_ms(1);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t->armed());
  vt.time().advance_ms(1000);
  EXPECT_EQ(fired.load(), 1);  // one-shot
  // Re-arming moves the due time; disarming stops it.
  t->set(50);
  t->set(200);
  vt.time().advance_ms(100);
  EXPECT_EQ(fired.load(), 1);
  t->set(-1);
  vt.time().advance_ms(500);
  EXPECT_EQ(fired.load(), 1);
  t->set(10);
  t->wait_callbacks(true);
  vt.time().advance_ms(500);
  EXPECT_EQ(fired.load(), 1);
  t->close();
}

namespace {
struct order_log {
  std::vector<int> ids;
};
struct tagged {
  order_log* log;
  int id;
};
void note(void* p) {
  auto* t = static_cast<tagged*>(p);
  t->log->ids.push_back(t->id);
}
}  // namespace

TEST(PoolTimer, FiresInDueOrderWithinOneAdvance) {
  platform::scoped_virtual_time vt;
  order_log log;
  tagged a{&log, 1}, b{&log, 2}, c{&log, 3};
  auto* ta = platform::pool_timer::create(note, &a);
  auto* tb = platform::pool_timer::create(note, &b);
  auto* tc = platform::pool_timer::create(note, &c);
  ta->set(30);
  tb->set(10);
  tc->set(10);
  vt.time().advance_ms(30);
  EXPECT_EQ(log.ids, (std::vector<int>{2, 3, 1}));
  ta->close();
  tb->close();
  tc->close();
}

TEST(PoolTimer, RealTimeTimerFires) {
  platform::event done(true, false);
  auto* t = platform::pool_timer::create([](void* p) { static_cast<platform::event*>(p)->set(); }, &done);
  auto start = std::chrono::steady_clock::now();
  t->set(20);
  EXPECT_TRUE(done.wait(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
  t->close();
}

TEST(Sync, SemaphoreCountsAndEventResets) {
  platform::semaphore s(0, 2);
  EXPECT_FALSE(s.wait(0));
  int32_t prev = -1;
  EXPECT_TRUE(s.release(1, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_TRUE(s.release(1));
  EXPECT_FALSE(s.release(1));  // past the maximum
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(5));

  platform::event manual(true, false), automatic(false, true);
  EXPECT_TRUE(automatic.wait(0));
  EXPECT_FALSE(automatic.wait(0));
  manual.set();
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));
  manual.reset();
  EXPECT_FALSE(manual.wait(0));
  std::thread t([&] { automatic.set(); });
  EXPECT_TRUE(automatic.wait(5000));
  t.join();
}
