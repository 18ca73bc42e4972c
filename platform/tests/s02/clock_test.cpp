#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/entropy.h"

TEST(Clock, SystemFiletimeMatchesRealtime) {
  int64_t ft = platform::system_time_as_filetime();
  int64_t ns = platform::realtime_ns();
  // Within a second of each other, on the 1601 epoch.
  EXPECT_NEAR(double(ft - platform::filetime_unix_epoch) / 1e7, double(ns) / 1e9, 1.0);
  EXPECT_EQ(platform::performance_frequency(), 1000000000LL);
}

TEST(Clock, VirtualTimeMovesOnlyWhenAdvanced) {
  platform::scoped_virtual_time vt;
  int64_t m0 = platform::monotonic_ms();
  int64_t r0 = platform::realtime_ns();
  int fired = 0;
  int id = vt.time().add_listener([&] { ++fired; });
  vt.time().advance_ms(150);
  EXPECT_EQ(platform::monotonic_ms() - m0, 150);
  EXPECT_EQ(platform::realtime_ns() - r0, 150000000);
  EXPECT_EQ(fired, 1);
  vt.time().remove_listener(id);
  vt.time().set_realtime_ns(0);
  vt.time().advance_ms(1);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(platform::system_time_as_filetime(), platform::filetime_unix_epoch + 10000);
  EXPECT_EQ(platform::monotonic_ms() - m0, 151);
}

TEST(Clock, FiletimeBeforeUnixEpochRoundsDown) {
  platform::scoped_virtual_time vt;
  vt.time().set_realtime_ns(-150);
  EXPECT_EQ(platform::system_time_as_filetime(), platform::filetime_unix_epoch - 2);
}

namespace {
struct counting_source : platform::entropy_source {
  int calls = 0;
  bool fill(void* buf, size_t size) override {
    ++calls;
    std::memset(buf, 0xAB, size);
    return true;
  }
};
}  // namespace

TEST(Entropy, SystemSourceAndInjection) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::fill_random(a, sizeof a));
  ASSERT_TRUE(platform::fill_random(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  counting_source src;
  platform::install_entropy_source(&src);
  ASSERT_TRUE(platform::fill_random(a, 5));
  platform::install_entropy_source(nullptr);
  EXPECT_EQ(src.calls, 1);
  EXPECT_EQ(a[4], 0xAB);
}
