// The cost of a log statement, disabled and enabled, from 1, 4 and 8
// threads. References: a mutex-guarded flag test for the disabled case and
// a mutex-guarded fprintf to /dev/null of the same text for the enabled one.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench_report.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "platform/thread.h"

namespace ki = kivo::incident;

namespace {

class null_consumer : public ki::consumer {
 public:
  explicit null_consumer(ki::filter_result bits)
      : ki::consumer(kivo::string("bench"), kivo::make_shared<const ki::filter>([bits](const ki::filter_input&) { return bits; })) {}
  void consume(const kivo::shared_ptr<const ki::entry>&) override { ++consumed; }
  std::atomic<int64_t> consumed{0};
};

// One consumer on its own thread, which runs the loop that dispatches.
class dispatcher_thread {
 public:
  explicit dispatcher_thread(ki::filter_result bits) {
    thread_ = std::thread([this, bits] {
      kivo::message_loop loop;
      null_consumer c(bits);
      consumer_ = &c;
      id_ = platform::thread_id();
      ready_ = true;
      while (!stop_) platform::pump_run_for(5);
      platform::pump_run_for(20);
      consumed_ = c.consumed;
    });
    while (!ready_) std::this_thread::yield();
  }
  ~dispatcher_thread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  null_consumer* consumer_ = nullptr;
  uint32_t id_ = 0;
  int64_t consumed_ = 0;
};

// Whether the entry was built (false: nobody wanted it, or skipped).
bool statement(int64_t i) {
  if (auto r = ki::report::info(KIVO_HERE); r.entry) {
    r.append_message("bench::statement\nSomething happened");
    r.add_field("Count", i);
    r.add_field("Name", "value");
    return true;
  }
  return false;
}

std::mutex g_mutex;
bool g_enabled = false;
FILE* g_null = std::fopen("/dev/null", "w");

void reference_statement(int64_t i) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_enabled) std::fprintf(g_null, "bench::statement\nSomething happened\nCount: %lld\nName: %s\n", (long long)i, "value");
}

dispatcher_thread* g_dispatcher = nullptr;

void with_consumer(const benchmark::State& state, ki::filter_result bits) {
  if (state.thread_index() == 0) g_dispatcher = new dispatcher_thread(bits);
}
void without_consumer(const benchmark::State& state) {
  if (state.thread_index() == 0) {
    delete g_dispatcher;
    g_dispatcher = nullptr;
  }
}

// Nobody listens at all: one lock and a null test.
void BM_no_consumer_ours(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) statement(++i);
}

// A consumer whose filter refuses the entry.
void BM_disabled_ours(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) statement(++i);
}

void BM_disabled_mutex_flag(benchmark::State& state) {
  g_enabled = false;
  int64_t i = 0;
  for (auto _ : state) reference_statement(++i);
}

// Built, interned and handed to the tap, not queued.
void BM_enabled_ours(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) statement(++i);
}

void BM_enabled_mutex_fprintf(benchmark::State& state) {
  g_enabled = true;
  int64_t i = 0;
  for (auto _ : state) reference_statement(++i);
}

// Built and queued for a consumer on another thread. The flood guard skips
// entries while 500 to 1000 wait, and a skipped statement costs less than a
// queued one: "skipped" counts them (summed over the threads) and
// "skipped_share" gives their share of the statements.
void BM_queued_ours(benchmark::State& state) {
  int64_t i = 0, built = 0;
  for (auto _ : state) built += statement(++i);
  state.counters["skipped"] = benchmark::Counter(double(i - built));
  state.counters["skipped_share"] = benchmark::Counter(double(i - built), benchmark::Counter::kAvgIterations);
}

void BM_queued_mutex_fprintf(benchmark::State& state) {
  g_enabled = true;
  int64_t i = 0;
  for (auto _ : state) reference_statement(++i);
}

}  // namespace

BENCHMARK(BM_no_consumer_ours)->Name("no_consumer/ours")->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_disabled_ours)
    ->Name("disabled/ours")
    ->Setup([](const benchmark::State& s) { with_consumer(s, 0); })
    ->Teardown(without_consumer)
    ->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_disabled_mutex_flag)->Name("disabled/mutex_flag")->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_enabled_ours)
    ->Name("enabled/ours")
    ->Setup([](const benchmark::State& s) { with_consumer(s, ki::wants_tap); })
    ->Teardown(without_consumer)
    ->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_enabled_mutex_fprintf)->Name("enabled/mutex_fprintf")->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_queued_ours)
    ->Name("queued/ours")
    ->Setup([](const benchmark::State& s) { with_consumer(s, ki::wants_dispatch); })
    ->Teardown(without_consumer)
    ->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_queued_mutex_fprintf)->Name("queued/mutex_fprintf")->Threads(1)->Threads(4)->Threads(8);

SOFTPHONE_BENCH_MAIN()
