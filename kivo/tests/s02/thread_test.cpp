#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kivo_exception.h"
#include "kivo_string.h"
#include "kivo_thread.h"
#include "kivo_win_platform.h"
#include "loop_support.h"
#include "platform/thread.h"

TEST(Thread, BeginRunsTheProcedureAndReportsFailure) {
  std::atomic<uint32_t> ran_on{0};
  auto h = kivo::thread::try_begin([&] { ran_on = kivo::thread::current_id(); });
  h.wait();
  EXPECT_NE(ran_on.load(), 0u);
  EXPECT_NE(ran_on.load(), kivo::thread::current_id());
  EXPECT_TRUE(kivo::thread::is_main_thread());

  platform::thread::fail_next_starts(1);
  int line = __LINE__ + 2;
  try {
    kivo::thread::try_begin([] {});
    FAIL() << "no exception";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(std::string(e.what_text().c_str()), "kivo::thread::try_begin failed");
    EXPECT_EQ(e.where().line, line);
  }
}

namespace {

using square_server = kivo::thread::server<int, int>;

// Squares numbers; request 100 waits for the gate first.
struct gated_worker : square_server::worker_base {
  platform::event* gate;
  std::atomic<int>* processed;
  platform::event* finished;
  void process(square_server::node* n) override {
    if (*n->request == 100) gate->wait();
    n->response.reset(new int(*n->request * *n->request));
    ++*processed;
    server->complete(n);
    finished->set();
  }
};

struct server_rig {
  platform::event gate{true, false};
  platform::event finished{false, false};
  std::atomic<int> processed{0};
  std::vector<std::pair<int, int>> results;
  square_server server{[this] {
    auto* w = new gated_worker;
    w->gate = &gate;
    w->processed = &processed;
    w->finished = &finished;
    return kivo::auto_ptr<square_server::worker_base>(w);
  }};
  square_server::completion collect() {
    return [this](kivo::auto_ptr<int> req, kivo::auto_ptr<int> resp) { results.emplace_back(*req, *resp); };
  }
  kivo::shared_ptr<square_server::request_handle> submit(int x) {
    return server.submit(kivo::auto_ptr<int>(new int(x)), collect());
  }
  bool pump_until_results(size_t n) {
    return platform::pump_run_until([&] { return results.size() >= n; }, 10000);
  }
};

}  // namespace

TEST(ThreadServer, ResponsesComeBackInOrderOnTheOwnerThread) {
  server_rig r;
  std::vector<kivo::shared_ptr<square_server::request_handle>> hs;
  for (int x : {2, 3, 4}) hs.push_back(r.submit(x));
  ASSERT_TRUE(r.pump_until_results(3));
  EXPECT_EQ(r.results, (std::vector<std::pair<int, int>>{{2, 4}, {3, 9}, {4, 16}}));
}

TEST(ThreadServer, HandleDroppedBeforeTheWorkerTakesTheRequest) {
  server_rig r;
  auto a = r.submit(100);  // holds the worker at the gate
  auto b = r.submit(5);
  b.reset();
  r.gate.set();
  ASSERT_TRUE(r.pump_until_results(1));
  platform::pump_run_for(30);
  EXPECT_EQ(r.processed.load(), 1);  // 5 was skipped
  EXPECT_EQ(r.results, (std::vector<std::pair<int, int>>{{100, 10000}}));
}

TEST(ThreadServer, HandleDroppedAfterTheWorkerFinished) {
  server_rig r;
  auto a = r.submit(7);
  r.finished.wait();
  a.reset();  // the response is queued for the owner, the handle is gone
  platform::pump_run_for(30);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.processed.load(), 1);
  // The server keeps working afterwards.
  auto b = r.submit(8);
  ASSERT_TRUE(r.pump_until_results(1));
  EXPECT_EQ(r.results[0].second, 64);
}

TEST(ThreadServer, TwoServersWorkSideBySide) {
  server_rig r1, r2;
  auto a = r1.submit(2);
  auto b = r2.submit(3);
  ASSERT_TRUE(r1.pump_until_results(1));
  ASSERT_TRUE(r2.pump_until_results(1));
  EXPECT_EQ(r1.results[0].second, 4);
  EXPECT_EQ(r2.results[0].second, 9);
}

TEST(ThreadServer, StopWithQueuedRequestsDeliversNothingMore) {
  server_rig r;
  auto a = r.submit(100);
  auto b = r.submit(2);
  auto c = r.submit(3);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.gate.set();
  });
  r.server.get()->stop();  // the worker finishes 100 and leaves
  opener.join();
  platform::pump_run_for(30);
  EXPECT_TRUE(r.results.empty());
  EXPECT_LE(r.processed.load(), 2);
}

TEST(Lazy, BuildsOnceAcrossThreadsAndFailsWithoutFactory) {
  std::atomic<int> built{0};
  kivo::lazy<int> l([&] {
    ++built;
    return kivo::auto_ptr<int>(new int(9));
  });
  std::vector<std::thread> ts;
  std::atomic<int> sum{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { sum += l.get(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(sum.load(), 36);

  kivo::lazy<int> none;
  try {
    none.get();
    FAIL() << "no exception";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(std::string(e.what_text().c_str()), "Lazy constructor failed.");
  }
}

TEST(SyncWrappers, EventKindsAndSemaphore) {
  kivo::win::event manual(1, 1), automatic(0, 0);  // state 0: initially signalled
  EXPECT_FALSE(manual.wait(0));
  manual.set();
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(automatic.wait(0));
  EXPECT_FALSE(automatic.wait(0));
  kivo::semaphore s(1);
  s.wait();
  s.release();
  s.wait();

  // A release past the maximum count is a failed system call.
  kivo::semaphore full(0x7fffffff);
  try {
    full.release();
    FAIL() << "no exception";
  } catch (const kivo::win::platform_exception& e) {
    EXPECT_EQ(std::string(e.call_text().view()), "::ReleaseSemaphore( _h, 1, &prevCount)");
    EXPECT_EQ(e.code(), 298u);
  }
}
