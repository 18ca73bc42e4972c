#include <gtest/gtest.h>

#include <thread>

#include "kivo_thread_instance_registry.h"
#include "kivo_time_uptime.h"
#include "platform/clock.h"

using kivo::hidden::shared_string_map;

TEST(ThreadInstanceRegistry, ReferenceCountedPerThread) {
  ASSERT_EQ(shared_string_map::current(), nullptr);
  shared_string_map* a = shared_string_map::create();
  shared_string_map* b = shared_string_map::create();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->references(), 2);
  EXPECT_EQ(shared_string_map::current(), a);

  int x = 1, y = 2;
  a->set("kivo::b", &x);
  a->set("kivo::a", &y);
  a->set("kivo::b", &y);  // replaces
  EXPECT_EQ(a->find("kivo::a"), &y);
  EXPECT_EQ(a->find("kivo::b"), &y);
  EXPECT_EQ(a->find("kivo::"), nullptr);
  EXPECT_EQ(a->find("kivo::bb"), nullptr);

  std::thread other([&] {
    // Another thread has a registry of its own.
    EXPECT_EQ(shared_string_map::current(), nullptr);
    shared_string_map* o = shared_string_map::create();
    EXPECT_NE(o, a);
    EXPECT_EQ(o->find("kivo::a"), nullptr);
    shared_string_map::release(o);
    EXPECT_EQ(shared_string_map::current(), nullptr);
  });
  other.join();

  a->set("kivo::a", nullptr);  // removes
  a->set("kivo::none", nullptr);
  EXPECT_EQ(a->find("kivo::a"), nullptr);
  shared_string_map::release(b);
  EXPECT_EQ(shared_string_map::current(), a);
  EXPECT_EQ(a->find("kivo::b"), &y);
  shared_string_map::release(a);
  EXPECT_EQ(shared_string_map::current(), nullptr);
  // A new registry starts empty.
  shared_string_map* c = shared_string_map::create();
  EXPECT_EQ(c->find("kivo::b"), nullptr);
  shared_string_map::release(c);
}

TEST(Uptime, FollowsTheMonotonicClock) {
  platform::scoped_virtual_time vt;
  const int64_t start = kivo::time::uptime_ms();
  vt.time().advance_ns(1500000);  // 1.5 ms
  const int64_t later = kivo::time::uptime_ms();
  EXPECT_GE(later - start, 1);
  EXPECT_LE(later - start, 2);
  vt.time().advance_ms(2999);
  EXPECT_EQ(kivo::time::uptime_ms() - later, 2999);
  vt.time().set_realtime_ns(0);  // the wall clock does not matter
  EXPECT_EQ(kivo::time::uptime_ms() - later, 2999);
}
