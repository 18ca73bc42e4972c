#include "platform/event_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

struct events {
  std::vector<platform::event_handle> h;
  explicit events(int n) {
    for (int i = 0; i < n; ++i) h.push_back(platform::create_auto_event());
  }
  ~events() {
    for (auto e : h) platform::close_event(e);
  }
};

}  // namespace

TEST(EventWait, ReturnsTheLowestSignalledIndexAndResetsOnlyIt) {
  struct row {
    std::vector<int> set;
    std::vector<uint32_t> results;  // successive waits with timeout 0
  };
  const std::vector<row> rows = {
      {{}, {platform::wait_timeout}},
      {{5}, {5, platform::wait_timeout}},
      {{63, 2, 40}, {2, 40, 63, platform::wait_timeout}},
      {{0, 0, 0}, {0, platform::wait_timeout}},  // auto-reset: several sets are one signal
  };
  for (const auto& r : rows) {
    events ev(64);
    for (int i : r.set) ASSERT_TRUE(platform::set_event(ev.h[i]));
    for (uint32_t want : r.results) EXPECT_EQ(platform::wait_for_any(ev.h.data(), 64, 0), want);
  }
}

TEST(EventWait, DuplicateSignalsTheSameEvent) {
  events ev(1);
  platform::event_handle dup = platform::duplicate_event(ev.h[0]);
  ASSERT_NE(dup, nullptr);
  ASSERT_TRUE(platform::set_event(dup));
  platform::close_event(dup);  // the original lives on
  EXPECT_EQ(platform::wait_for_any(ev.h.data(), 1, 0), 0u);
  EXPECT_EQ(platform::wait_for_any(ev.h.data(), 1, 0), platform::wait_timeout);
}

TEST(EventWait, RefusesBadCountsAndHandles) {
  events ev(1);
  EXPECT_EQ(platform::wait_for_any(ev.h.data(), 0, 0), platform::wait_failed);
  EXPECT_EQ(platform::wait_for_any(ev.h.data(), 65, 0), platform::wait_failed);
  platform::event_handle none[1] = {nullptr};
  EXPECT_EQ(platform::wait_for_any(none, 1, 0), platform::wait_failed);
  EXPECT_FALSE(platform::set_event(nullptr));
}

TEST(EventWait, SignalFromAnotherThreadEndsAnUnlimitedWait) {
  events ev(3);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::set_event(ev.h[1]);
  });
  EXPECT_EQ(platform::wait_for_any(ev.h.data(), 3, platform::infinite_wait), 1u);
  t.join();
}

TEST(EventWait, TimeoutRunsInVirtualTime) {
  platform::scoped_virtual_time vt;
  events ev(2);
  std::atomic<uint32_t> result{12345};
  std::atomic<bool> waiting{false};
  std::thread t([&] {
    waiting = true;
    result = platform::wait_for_any(ev.h.data(), 2, 1000);
  });
  while (!waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the wait by now
  EXPECT_EQ(result.load(), 12345u) << "no real time passes in a virtual wait";
  vt.time().advance_ms(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 12345u) << "999 ms are not enough";
  vt.time().advance_ms(1);
  t.join();
  EXPECT_EQ(result.load(), platform::wait_timeout);
}

TEST(EventWait, VirtualWaitStillEndsOnASignal) {
  platform::scoped_virtual_time vt;
  events ev(2);
  std::atomic<uint32_t> result{12345};
  std::thread t([&] { result = platform::wait_for_any(ev.h.data(), 2, 1000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  platform::set_event(ev.h[1]);
  t.join();
  EXPECT_EQ(result.load(), 1u);
}
