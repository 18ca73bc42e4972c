// Many threads post through the loop's multi-thread context at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kivo_msg_loop.h"
#include "loop_support.h"

namespace {

constexpr int producers = 8;
constexpr int per_producer = 100000;

// Loop-thread bookkeeping of the run (touched by messages only on the loop
// thread, or after every thread has been joined).
struct tally {
  int64_t handled = 0;
  int64_t cancelled = 0;
  int64_t order_errors = 0;
  int64_t after_cancel_errors = 0;
  int next_expected[producers] = {};  // strictly increasing per producer
  int cancelled_max[producers];       // highest seq withdrawn by a cancel
  int cancel_every = 0;               // cancel_all after every n handled; 0 = never
  const void* target = nullptr;
  tally() {
    for (int& c : cancelled_max) c = -1;
  }
};

class stress_message : public kivo::message {
 public:
  stress_message(tally& t, int producer, int seq) : kivo::message(KIVO_HERE), t_(t), producer_(producer), seq_(seq) {}
  ~stress_message() override {
    if (handled_) return;
    ++t_.cancelled;
    if (seq_ > t_.cancelled_max[producer_]) t_.cancelled_max[producer_] = seq_;
  }
  void handle() override {
    handled_ = true;
    ++t_.handled;
    if (seq_ < t_.next_expected[producer_]) ++t_.order_errors;
    t_.next_expected[producer_] = seq_ + 1;
    // Everything drained before a cancel was withdrawn by it; what a
    // producer posted later carries a higher number.
    if (seq_ <= t_.cancelled_max[producer_]) ++t_.after_cancel_errors;
    if (t_.cancel_every && t_.handled % t_.cancel_every == 0) kivo::message_loop::cancel_all(t_.target);
  }

 private:
  tally& t_;
  int producer_;
  int seq_;
  bool handled_ = false;
};

void run(tally& t) {
  auto ctx = kivo::message_loop::get_multi_thread_context();
  t.target = ctx.get();
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&t, &finished, ctx, p] {
      for (int i = 0; i < per_producer; ++i) ctx->post(kivo::auto_ptr<kivo::message>(new stress_message(t, p, i)));
      finished.fetch_add(1);
    });
  constexpr int64_t total = int64_t(producers) * per_producer;
  bool done = platform::pump_run_until(
      [&] { return finished.load() == producers && t.handled + t.cancelled == total; }, 120000);
  for (auto& th : threads) th.join();
  EXPECT_TRUE(done);
}

}  // namespace

class LoopStress : public loop_test::loop_fixture {};

TEST_F(LoopStress, EveryMessageArrivesOnceInProducerOrder) {
  tally t;
  run(t);
  EXPECT_EQ(t.handled, int64_t(producers) * per_producer);
  EXPECT_EQ(t.cancelled, 0);
  EXPECT_EQ(t.order_errors, 0);
  for (int p = 0; p < producers; ++p) EXPECT_EQ(t.next_expected[p], per_producer);
}

TEST_F(LoopStress, CancelAllWithdrawsWhatWasDrainedAndNothingIsLost) {
  tally t;
  t.cancel_every = 5000;
  run(t);
  EXPECT_EQ(t.handled + t.cancelled, int64_t(producers) * per_producer);
  EXPECT_GT(t.cancelled, 0);
  EXPECT_EQ(t.order_errors, 0);
  EXPECT_EQ(t.after_cancel_errors, 0);
}
