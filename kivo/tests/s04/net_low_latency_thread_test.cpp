// The socket group's worker thread: wakes, stops, cross-thread posts,
// background work and background objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

namespace ll = kivo::network::low_latency;
namespace llp = kivo::network::low_latency::platform;

using ll_test::pump_until;

// Runs f on the group's worker and waits for it.
void on_worker(llp::socket_group_manager& g, std::function<void()> f) {
  std::atomic<bool> done{false};
  g.get()->post_procedure(kivo::callback<void()>([&] {
    f();
    done = true;
  }));
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool eventually(const std::function<bool()>& f, int64_t ms = 5000) {
  for (int64_t i = 0; i < ms; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

TEST(LowLatencyGroupThread, IdleGroupWakesOncePerVirtualSecond) {
  platform::scoped_virtual_time vt;
  llp::socket_group_manager g;
  ASSERT_TRUE(eventually([&] { return g.get()->worker_thread_id() != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its first wait
  uint64_t base = g.get()->passes();
  for (int second = 1; second <= 3; ++second) {
    vt.time().advance_ms(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g.get()->passes(), base + second - 1) << "no wake before the second is over";
    vt.time().advance_ms(1);
    EXPECT_TRUE(eventually([&] { return g.get()->passes() == base + second; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g.get()->passes(), base + second) << "exactly one wake";
  }
}

TEST(LowLatencyGroupThread, LogsItsLifeAndTheSocketsItCloses) {
  ll_test::log_recorder rec;
  {
    llp::socket_group_manager g;
    kivo::network::datagram_socket_options o;
    ll::datagram_socket s = g.listen_datagram(ll_test::loopback4(0), o, nullptr);
    std::atomic<bool> seen{false};
    s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { seen = true; }));
    s.post_flags_changed();
    ASSERT_TRUE(eventually([&] { return seen.load(); }));
    s.reset();
    ASSERT_TRUE(eventually([&] { return rec.count({"\nClosed some sockets.", "Closed Socket Count=1", "Active Socket Count=0"}) == 1; }));
  }
  const char* group = "kivo::network::low_latency::platform::socket_group_manager::shared::";
  struct row {
    const char* where;
    const char* text;
  };
  for (const row& r : {row{"shared", "\nStarting thread."}, row{"run", "\nThread started."},
                       row{"~shared", "\nStopping thread."}, row{"run", "\nExiting thread as requested."},
                       row{"~shared", "\nThread stopped."}}) {
    std::string where = std::string(group) + r.where + r.text;
    EXPECT_EQ(rec.count({where.c_str()}), 1) << where;
  }
}

TEST(LowLatencyGroupThread, StopWithATimerDueLaterEndsOnTheWake) {
  platform::scoped_virtual_time vt;
  auto* g = new llp::socket_group_manager;
  std::atomic<bool> ran{false};
  on_worker(*g, [&] {
    auto m = kivo::make_fun_message(KIVO_HERE, [&] { ran = true; });
    g->get()->dispatcher()->post(m, 3600000, kivo::mode_once, nullptr, nullptr);
  });
  auto t0 = std::chrono::steady_clock::now();
  delete g;  // signals the wake event and joins
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(ran.load());
}

TEST(LowLatencyGroupThread, CrossThreadPostsRunOnTheWorkerBehindQueuedMessages) {
  llp::socket_group_manager g;
  std::vector<int> order;
  uint32_t worker = 0;
  kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> ctx;
  std::atomic<bool> wrong_thread{false};
  on_worker(g, [&] {
    worker = platform::thread_id();
    ctx = g.get()->dispatcher()->get_multi_thread_context();
    // Queued on the worker itself: runs before what other threads post next.
    auto m = kivo::make_fun_message(KIVO_HERE, [&] { order.push_back(0); });
    g.get()->dispatcher()->post(m, 0, kivo::mode_immediate, nullptr, nullptr);
  });
  std::atomic<int> done{0};
  for (int i = 1; i <= 3; ++i)
    ctx->post(kivo::make_fun_message(KIVO_HERE, [&, i] {
      if (platform::thread_id() != worker) wrong_thread = true;
      order.push_back(i);
      ++done;
    }));
  ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
  EXPECT_FALSE(wrong_thread.load());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(LowLatencyGroupThread, EightThreadsPostingConcurrently) {
  llp::socket_group_manager g;
  kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> ctx;
  on_worker(g, [&] { ctx = g.get()->dispatcher()->get_multi_thread_context(); });
  constexpr int threads = 8, per_thread = 100000;
  std::atomic<int64_t> received{0};
  std::vector<int> last_seen(threads, -1);  // worker only
  std::atomic<bool> out_of_order{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        ctx->post(kivo::make_fun_message(KIVO_HERE, [&, t, i] {
          if (last_seen[t] + 1 != i) out_of_order = true;
          last_seen[t] = i;
          ++received;
        }));
    });
  for (auto& p : posters) p.join();
  EXPECT_TRUE(eventually([&] { return received.load() == int64_t(threads) * per_thread; }, 120000));
  EXPECT_FALSE(out_of_order.load()) << "each thread's posts arrive in their order";
}

TEST(LowLatencyGroupThread, BackgroundWorkRunsOnThePoolAndCompletesOnTheWorker) {
  llp::socket_group_manager g;
  std::atomic<uint32_t> worker{0}, work_thread{0}, completion_thread{0};
  on_worker(g, [&] {
    worker = platform::thread_id();
    g.get()->dispatcher()->post_work(kivo::make_fun_message(KIVO_HERE, [&] { work_thread = platform::thread_id(); }),
                                     kivo::make_fun_message(KIVO_HERE, [&] { completion_thread = platform::thread_id(); }));
  });
  ASSERT_TRUE(eventually([&] { return completion_thread.load() != 0; }));
  EXPECT_NE(work_thread.load(), 0u);
  EXPECT_NE(work_thread.load(), worker.load());
  EXPECT_EQ(completion_thread.load(), worker.load());
}

// An object that must live on the worker thread.
struct engine {
  static std::atomic<uint32_t> built_on, destroyed_on;
  explicit engine(const kivo::shared_ptr<kivo::message::dispatcher>& d) : has_dispatcher(bool(d)) {
    built_on = platform::thread_id();
  }
  ~engine() { destroyed_on = platform::thread_id(); }
  bool has_dispatcher;
};
std::atomic<uint32_t> engine::built_on{0};
std::atomic<uint32_t> engine::destroyed_on{0};

TEST(LowLatencyBackgroundObject, BuiltAndDestroyedOnTheSocketsWorker) {
  llp::communicator comm;
  kivo::network::datagram_socket_options o;
  ll::datagram_socket s = comm.listen_datagram(ll_test::loopback4(0), o, kivo::string("g"));
  ll_test::log_recorder rec;
  uint32_t worker = 0;
  {
    ll::background_object::ptr<engine> obj;
    bool built = obj.construct([&](ll::background_object::holder& h) { s.construct_background_object(h); },
                               [](void* where, const kivo::shared_ptr<kivo::message::dispatcher>& d) {
                                 return new (where) engine(d);
                               });
    ASSERT_TRUE(built);
    worker = comm.group(kivo::string("g")).get()->worker_thread_id();
    EXPECT_NE(worker, platform::thread_id());
    EXPECT_TRUE(obj->has_dispatcher);
    EXPECT_EQ(engine::built_on.load(), worker);
  }
  EXPECT_EQ(engine::destroyed_on.load(), worker);
  for (const char* step : {"\nWaiting for ctor.", "\nCalling ctor.", "\nSignaling ctor finished.", "\nSignaled ctor finished.",
                           "\nFinished waiting for ctor.", "\nWaiting for dtor.", "\nCalling dtor.",
                           "\nSignaling dtor finished.", "\nSignaled dtor finished.", "\nFinished waiting for dtor."})
    EXPECT_EQ(rec.count({"kivo::network::low_latency::background_object", step, "Thread Id="}), 1) << step;
}

TEST(LowLatencyBackgroundObject, ThrowingFactoryLeavesNoObjectAndDestructionDoesNotBlock) {
  llp::communicator comm;
  ll::background_object::ptr<engine> obj;
  bool built = obj.construct([&](ll::background_object::holder& h) { comm.construct_background_object(h, kivo::string("g")); },
                             [](void*, const kivo::shared_ptr<kivo::message::dispatcher>&) -> engine* {
                               throw std::runtime_error("no engine");
                             });
  EXPECT_FALSE(built);
  EXPECT_EQ(obj.get(), nullptr);
  obj.reset();  // returns: the worker releases at once
}

TEST(LowLatencyBackgroundObject, ConstructionAskedOnTheWorkerItselfIsBuiltBeforeTheWait) {
  llp::socket_group_manager g;
  std::atomic<bool> built{false};
  ll::background_object::ptr<engine> obj;
  uint32_t worker = 0;
  on_worker(g, [&] {
    worker = platform::thread_id();
    built = obj.construct(
        [&](ll::background_object::holder& h) { llp::socket_group_manager::shared::construct_object(g.get(), h); },
        [](void* where, const kivo::shared_ptr<kivo::message::dispatcher>& d) { return new (where) engine(d); });
  });
  EXPECT_TRUE(built.load());
  EXPECT_EQ(engine::built_on.load(), worker);
  obj.reset();  // from this (other) thread
  EXPECT_EQ(engine::destroyed_on.load(), worker);
}

}  // namespace
