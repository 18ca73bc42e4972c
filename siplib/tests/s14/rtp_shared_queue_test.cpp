// The network layer's shared queue: order kept through growth, one wake-up
// per request however many writes, and a bound when nobody reads.
#include <gtest/gtest.h>

#include <thread>

#include "Rtp_NetworkCommon.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"

using Queue = Rtp::Private::ThreadSafeSharedQueue<int32_t>;

namespace {

struct Fixture {
  kivo::message_loop loop;
  kivo::shared_ptr<Queue::Shared> shared{new Queue::Shared};
  Queue::Sink sink{shared};
  int32_t wakeUps = 0;
  kivo::array<int32_t> taken;
  Fixture() {
    shared->target = kivo::message_loop::get_multi_thread_context();
    shared->drain = [this](Queue::Shared& s) {
      ++wakeUps;
      Queue::takeAll(s, taken);
    };
  }
  // The reader detaches when it goes: a wake-up still queued in the loop
  // holds the state, and the state must not hold the loop.
  ~Fixture() { Queue::detach(*shared); }
};

}  // namespace

TEST(RtpSharedQueue, ItemsComeOutInOrderAcrossGrowth) {
  Fixture f;
  Queue::takeAll(*f.shared, f.taken);  // ask to be woken
  for (int32_t i = 0; i < 3; ++i) f.sink.privateWrite(i);
  ASSERT_TRUE(platform::pump_run_until([&] { return f.wakeUps == 1; }, 10000));
  // The reader took three; the ring now wraps while it grows.
  for (int32_t i = 3; i < 20; ++i) f.sink.privateWrite(i);
  ASSERT_TRUE(platform::pump_run_until([&] { return f.wakeUps == 2; }, 10000));
  ASSERT_EQ(f.taken.size(), 20);
  for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(f.taken[i], i);
}

TEST(RtpSharedQueue, ManyWritesFromAnotherThreadCostOneWakeUp) {
  Fixture f;
  Queue::takeAll(*f.shared, f.taken);
  std::thread writer([&] {
    for (int32_t i = 0; i < 500; ++i) f.sink.privateWrite(i);
  });
  writer.join();
  ASSERT_TRUE(platform::pump_run_until([&] { return f.wakeUps >= 1; }, 10000));
  EXPECT_EQ(f.wakeUps, 1);
  EXPECT_EQ(f.taken.size(), 500);
}

TEST(RtpSharedQueue, WritesBeyondTheBoundAreDroppedAndCounted) {
  Fixture f;  // nobody reads and nobody asked to be woken
  for (int32_t i = 0; i < 10000; ++i) f.sink.privateWrite(i);
  EXPECT_EQ(f.shared->queued(), Queue::MaxQueued);
  EXPECT_EQ(f.shared->dropped, 10000u - Queue::MaxQueued);
  Queue::takeAll(*f.shared, f.taken);
  ASSERT_EQ(f.taken.size(), int32_t(Queue::MaxQueued));
  EXPECT_EQ(f.taken[0], 0);
  EXPECT_EQ(f.taken[int32_t(Queue::MaxQueued) - 1], int32_t(Queue::MaxQueued) - 1);
  // Room again once read.
  f.sink.privateWrite(1);
  EXPECT_EQ(f.shared->queued(), 1u);
}
