#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/message_window.h"
#include "platform/thread.h"

namespace {

struct log_entry {
  platform::window_handle window;
  uint32_t message;
  uintptr_t wparam;
};
thread_local std::vector<log_entry>* t_log = nullptr;

intptr_t record(platform::window_handle w, uint32_t m, uintptr_t wp, intptr_t) {
  if (t_log) t_log->push_back({w, m, wp});
  return 0;
}

}  // namespace

TEST(MessageWindow, DeliversInPostingOrderAcrossWindows) {
  std::vector<log_entry> log;
  t_log = &log;
  auto a = platform::create_message_window(record);
  auto b = platform::create_message_window(record);
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::post_window_message(a, 1, 10, 0));
  EXPECT_TRUE(platform::post_window_message(b, 2, 20, 0));
  EXPECT_TRUE(platform::post_window_message(a, 3, 30, 0));
  EXPECT_EQ(platform::pending_window_messages(), 3);
  EXPECT_EQ(platform::pump_pending(), 3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].window, a);
  EXPECT_EQ(log[1].window, b);
  EXPECT_EQ(log[2].wparam, 30u);
  platform::destroy_message_window(a);
  platform::destroy_message_window(b);
  t_log = nullptr;
}

TEST(MessageWindow, DestroyedWindowDropsQueuedAndLaterPosts) {
  std::vector<log_entry> log;
  t_log = &log;
  auto a = platform::create_message_window(record);
  EXPECT_TRUE(platform::post_window_message(a, 1, 0, 0));
  EXPECT_TRUE(platform::destroy_message_window(a));
  EXPECT_FALSE(platform::post_window_message(a, 2, 0, 0));
  EXPECT_FALSE(platform::destroy_message_window(a));
  EXPECT_EQ(platform::window_user_data(a), nullptr);
  platform::pump_pending();
  EXPECT_TRUE(log.empty());
  // A new window never reuses the handle.
  auto b = platform::create_message_window(record);
  EXPECT_NE(a, b);
  platform::destroy_message_window(b);
  t_log = nullptr;
}

namespace {
platform::window_handle g_self;
intptr_t repost(platform::window_handle w, uint32_t m, uintptr_t wp, intptr_t) {
  if (t_log) t_log->push_back({w, m, wp});
  if (wp < 5) platform::post_window_message(g_self, m, wp + 1, 0);
  return 0;
}
}  // namespace

TEST(MessageWindow, PumpPendingLeavesMessagesPostedDuringIt) {
  std::vector<log_entry> log;
  t_log = &log;
  g_self = platform::create_message_window(repost);
  platform::post_window_message(g_self, 7, 0, 0);
  EXPECT_EQ(platform::pump_pending(), 1);
  EXPECT_EQ(platform::pending_window_messages(), 1);
  EXPECT_EQ(platform::pump_pending(), 1);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_TRUE(platform::pump_run_until([&] { return log.size() == 6; }, 1000));
  EXPECT_EQ(platform::pending_window_messages(), 0);
  platform::destroy_message_window(g_self);
  t_log = nullptr;
}

TEST(MessageWindow, OtherThreadsPostAndQuitThePump) {
  std::vector<log_entry> log;
  t_log = &log;
  auto a = platform::create_message_window(record);
  int dummy = 5;
  platform::set_window_user_data(a, &dummy);
  EXPECT_EQ(platform::window_user_data(a), &dummy);
  EXPECT_EQ(platform::window_thread_id(a), platform::thread_id());
  uint32_t me = platform::thread_id();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([a, p] {
      for (uintptr_t i = 0; i < 1000; ++i) platform::post_window_message(a, 100 + p, i, 0);
    });
  for (auto& t : producers) t.join();
  std::thread quitter([me] { platform::quit_pump(me); });
  quitter.join();
  platform::pump_run();
  ASSERT_EQ(log.size(), 4000u);
  uintptr_t next[4] = {0, 0, 0, 0};
  for (auto& e : log) {
    EXPECT_EQ(e.wparam, next[e.message - 100]);
    ++next[e.message - 100];
  }
  platform::destroy_message_window(a);
  t_log = nullptr;
}

TEST(MessageWindow, RunForWaitsForLatePosts) {
  std::vector<log_entry> log;
  t_log = &log;
  auto a = platform::create_message_window(record);
  std::thread late([a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::post_window_message(a, 9, 0, 0);
  });
  EXPECT_TRUE(platform::pump_run_until([&] { return !log.empty(); }, 5000));
  late.join();
  EXPECT_EQ(platform::pump_run_for(10), 0);
  platform::destroy_message_window(a);
  t_log = nullptr;
}

TEST(Thread, StartJoinAndInjectedFailure) {
  std::atomic<uint32_t> seen{0};
  platform::thread t;
  ASSERT_TRUE(t.start([](void* p) { static_cast<std::atomic<uint32_t>*>(p)->store(platform::thread_id()); }, &seen));
  t.join();
  EXPECT_NE(seen.load(), 0u);
  EXPECT_NE(seen.load(), platform::thread_id());
  platform::thread::fail_next_starts(1);
  platform::thread u;
  EXPECT_FALSE(u.start([](void*) {}, nullptr));
  EXPECT_FALSE(u.started());
  EXPECT_TRUE(u.start([](void*) {}, nullptr));
  u.join();
}

namespace {
platform::window_handle g_doomed;
bool g_repost_after_destroy = true;
intptr_t destroy_self(platform::window_handle w, uint32_t m, uintptr_t wp, intptr_t) {
  if (t_log) t_log->push_back({w, m, wp});
  if (m == 1) {
    platform::destroy_message_window(g_doomed);
    g_repost_after_destroy = platform::post_window_message(g_doomed, 3, 0, 0);
  }
  return 0;
}
}  // namespace

// The owner thread remembers its last window for posting and delivery; a
// window destroyed by its own procedure must still drop what waits for it
// and refuse later posts, also a window made afterwards must be found.
TEST(MessageWindow, WindowDestroyedByItsProcedureDropsTheRest) {
  std::vector<log_entry> log;
  t_log = &log;
  g_doomed = platform::create_message_window(destroy_self);
  EXPECT_TRUE(platform::post_window_message(g_doomed, 1, 0, 0));
  EXPECT_TRUE(platform::post_window_message(g_doomed, 2, 0, 0));
  platform::pump_pending();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, 1u);
  EXPECT_FALSE(g_repost_after_destroy);
  auto b = platform::create_message_window(record);
  EXPECT_TRUE(platform::post_window_message(b, 4, 0, 0));
  EXPECT_EQ(platform::pump_pending(), 1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].window, b);
  platform::destroy_message_window(b);
  t_log = nullptr;
}

// One message at a time from another thread, each waited for: a wake-up
// lost between the pump's emptying of its event fd and its wait would hang
// here. Afterwards the fd is quiet again.
TEST(MessageWindow, EveryCrossThreadPostWakesTheWaitingPump) {
  std::vector<log_entry> log;
  t_log = &log;
  auto a = platform::create_message_window(record);
  std::atomic<size_t> handled{0};
  std::thread producer([&] {
    for (uintptr_t i = 0; i < 3000; ++i) {
      platform::post_window_message(a, 5, i, 0);
      while (handled.load() <= i) std::this_thread::yield();
    }
  });
  bool all = true;
  for (size_t i = 0; i < 3000 && all; ++i) {
    all = platform::pump_run_until([&] { return log.size() > i; }, 5000);
    handled.store(log.size());
  }
  producer.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(log.size(), 3000u);
  platform::pump_pending();
  pollfd p{platform::message_queue_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the fd stays readable with nothing queued";
  platform::destroy_message_window(a);
  t_log = nullptr;
}
