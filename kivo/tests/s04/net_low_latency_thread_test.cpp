// The socket group's worker thread: wakes, stops, cross-thread posts,
// background work and background objects.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "kivo_win_platform.h"
#include "platform/clock.h"
#include "platform/system_error.h"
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

// Lowers the process's descriptor limit and fills every descriptor below it
// but `spare`, so that the next few creations succeed and the ones after
// fail with EMFILE; the descriptors and the limit are restored on
// destruction. Used in a child process only, so that no other test's thread
// sees the squeeze.
class descriptor_squeeze {
 public:
  explicit descriptor_squeeze(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = rlim_t(highest + 64);
    if (low.rlim_cur > saved_.rlim_cur) low.rlim_cur = saved_.rlim_cur;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    ok_ = ok_ && errno == EMFILE && int(held_.size()) >= spare;
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~descriptor_squeeze() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool ok_ = false;
};

const char* const k_exiting =
    "kivo::network::low_latency::platform::socket_group_manager::shared::run\nExiting thread because of "
    "unrecoverable error condition.";

// Runs in a child process, with the descriptor limit lowered: a group whose
// thread finds no descriptors for its events. Exits with the number of
// failed checks (named on stderr).
[[noreturn]] void run_squeezed_group() {
  int failed = 0;
  auto check = [&](bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    ++failed;
  };
  ll_test::log_recorder rec;
  kivo::network::datagram_socket_options o;
  {
    // Two descriptors: the group's wait set and its wake event. The thread
    // then finds none for its socket events.
    descriptor_squeeze squeeze(2);
    check(squeeze.ok(), "the descriptors are squeezed");
    llp::socket_group_manager g;
    bool logged = pump_until([&] { return rec.count({"Severity=Error\n", k_exiting, "Reason="}) == 1; }, 30000);
    squeeze.release();
    check(logged, "the thread's end is logged as an error");
    check(rec.count({"Severity=Debug\n", k_exiting}) == 0, "not as a debug line");

    // A socket started on the failed group fails at once: its owner sees the
    // error in the flags and replaces the socket.
    ll::datagram_socket s = g.listen_datagram(ll_test::loopback4(0), o, nullptr);
    check(bool(s), "the socket is made");
    if (s) {
      uint32_t f = s.set_flags_changed_callback(ll::flags_changed_callback([](const ll::flags_changed_parameters&) {}));
      check((f & ll::datagram_socket_flags::error) != 0, "the start reports the error");
      check((s.flags() & ll::datagram_socket_flags::error) != 0, "the socket stays in error");
    }
  }
  std::fflush(stderr);
  std::_Exit(failed);
}

TEST(LowLatencyGroupThread, AThreadThatCannotCreateItsEventsFailsItsSocketsLoudly) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime needs descriptors of its own while they are squeezed";
#endif
  ll_test::log_recorder rec;
  kivo::network::datagram_socket_options o;
  {
    // A group made with descriptors to spare serves its sockets. (This also
    // runs the code below once before descriptors run out: the sanitizer's
    // type checks need a pipe on their first sight of a type.)
    llp::socket_group_manager g;
    ll::datagram_socket s = g.listen_datagram(ll_test::loopback4(0), o, nullptr);
    std::atomic<bool> seen{false};
    uint32_t f =
        s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { seen = true; }));
    EXPECT_EQ(f & ll::datagram_socket_flags::error, 0u);
    s.post_flags_changed();
    ASSERT_TRUE(eventually([&] { return seen.load(); }));
    EXPECT_EQ(s.flags() & ll::datagram_socket_flags::error, 0u);
    EXPECT_EQ(rec.count({k_exiting}), 0);
  }
  try {  // the same for the error the thread will raise
    errno = EMFILE;
    platform::set_last_error_from_errno();
    kivo::win::raise_last_error(KIVO_HERE, "h.is_null()");
  } catch (const kivo::exception& e) {
    EXPECT_FALSE(std::string(e.what_text().data(), size_t(e.what_text().size())).empty());
  }
  // The lowered limit lives only in a child process (a fresh run of this
  // test up to here), so that no other thread of this one sees it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_squeezed_group(), ::testing::ExitedWithCode(0), "");
}

// The worker's descriptors: one wait set for the wake event and the 63 slot
// events, not an epoll per event.
TEST(LowLatencyGroupThread, AGroupCostsOneEpollAndAnEventfdPerEvent) {
  auto open_fds = [] {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  };
  int before = open_fds();
  {
    llp::socket_group_manager g;
    std::atomic<bool> ran{false};
    on_worker(g, [&] { ran = true; });  // past its start and in its loop
    ASSERT_TRUE(ran.load());
    int used = open_fds() - before;
    // The set, 64 eventfds, and the worker thread's own epoll and clock.
    EXPECT_LE(used, 1 + 64 + 2);
    EXPECT_GE(used, 64);
  }
}

}  // namespace

