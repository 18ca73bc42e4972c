// The message loop against a queue guarded by a mutex and a condition
// variable: a burst of immediate posts handled on the built-in pump, and the
// latency from a post on another thread to its handling on the loop thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"

namespace {

constexpr int burst = 1000000;
constexpr int round_trips = 20000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The reference: a mutex, a condition variable and a deque of callables.
class cv_queue {
 public:
  void post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Runs one callable, waiting for it; false when stopped.
  bool run_one() {
    std::function<void()> f;
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [this] { return !q_.empty() || stop_; });
      if (q_.empty()) return false;
      f = std::move(q_.front());
      q_.pop_front();
    }
    f();
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
};

// Each burst variant runs one untimed burst first: the first burst grows the
// queues and touches fresh memory, which the steady state does not repeat.
void BM_burst_ours(benchmark::State& state) {
  kivo::message_loop loop;
  int64_t handled = 0;
  auto one_burst = [&] {
    handled = 0;
    for (int i = 0; i < burst; ++i) kivo::message_loop::post([&handled] { ++handled; });
    platform::pump_run_until([&] { return handled == burst; }, 600000);
  };
  one_burst();
  for (auto _ : state) one_burst();
  state.SetItemsProcessed(state.iterations() * burst);
}

void BM_burst_cv(benchmark::State& state) {
  cv_queue q;
  int64_t handled = 0;
  auto one_burst = [&] {
    handled = 0;
    for (int i = 0; i < burst; ++i) q.post([&handled] { ++handled; });
    while (handled < burst) q.run_one();
  };
  one_burst();
  for (auto _ : state) one_burst();
  state.SetItemsProcessed(state.iterations() * burst);
}

// The reference with one heap object per task, as every loop message is.
void BM_burst_cv_heap(benchmark::State& state) {
  struct task {
    int64_t* handled;
    char pad[40];
    void run() { ++*handled; }
  };
  cv_queue q;
  int64_t handled = 0;
  auto one_burst = [&] {
    handled = 0;
    for (int i = 0; i < burst; ++i) {
      auto t = std::make_shared<task>();
      t->handled = &handled;
      q.post([t] { t->run(); });
    }
    while (handled < burst) q.run_one();
  };
  one_burst();
  for (auto _ : state) one_burst();
  state.SetItemsProcessed(state.iterations() * burst);
}

void report_latencies(benchmark::State& state, std::vector<int64_t>& lat) {
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = double(lat[lat.size() / 2]) / 1000.0;
  state.counters["p99_us"] = double(lat[lat.size() * 99 / 100]) / 1000.0;
}

// One message at a time: the producer posts, the loop handles, then the next.
void BM_latency_ours(benchmark::State& state) {
  kivo::message_loop loop;
  auto ctx = kivo::message_loop::get_multi_thread_context();
  std::vector<int64_t> lat;
  for (auto _ : state) {
    lat.assign(round_trips, 0);
    std::atomic<int> done{0};
    std::thread producer([&] {
      for (int i = 0; i < round_trips; ++i) {
        int64_t sent = now_ns();
        ctx->post(kivo::make_fun_message(KIVO_HERE, [&lat, &done, sent, i] {
          lat[i] = now_ns() - sent;
          done.store(i + 1, std::memory_order_release);
        }));
        while (done.load(std::memory_order_acquire) != i + 1) {
        }
      }
    });
    platform::pump_run_until([&] { return done.load() == round_trips; }, 600000);
    producer.join();
  }
  report_latencies(state, lat);
}

void BM_latency_cv(benchmark::State& state) {
  std::vector<int64_t> lat;
  for (auto _ : state) {
    lat.assign(round_trips, 0);
    cv_queue q;
    std::atomic<int> done{0};
    std::thread producer([&] {
      for (int i = 0; i < round_trips; ++i) {
        int64_t sent = now_ns();
        q.post([&lat, &done, sent, i] {
          lat[i] = now_ns() - sent;
          done.store(i + 1, std::memory_order_release);
        });
        while (done.load(std::memory_order_acquire) != i + 1) {
        }
      }
      q.stop();
    });
    while (q.run_one()) {
    }
    producer.join();
  }
  report_latencies(state, lat);
}

}  // namespace

BENCHMARK(BM_burst_ours)->Name("burst/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_burst_cv)->Name("burst/mutex_cv")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_burst_cv_heap)->Name("burst/mutex_cv_heap")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_latency_ours)->Name("latency/ours")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_latency_cv)->Name("latency/mutex_cv")->Unit(benchmark::kMillisecond)->Iterations(1);

SOFTPHONE_BENCH_MAIN()
