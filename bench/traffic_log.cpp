// One log line through the traffic log from 1, 4 and 8 threads, into the
// in-memory ring alone and then also into a file on tmpfs, against spdlog's
// ring-buffer and file sinks with the same line text. The runs of ours also
// report each thread's 99th-percentile and worst line time (the worst one
// includes the head drop of the ring, a move of about 1 MiB).
// link: trellum spdlog::spdlog
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "TrafficLog.h"
#include "bench_report.h"

namespace {

const char* const line = "SipTransport::send - REGISTER sip:example.net SIP/2.0 to 192.0.2.10:5061 over TLS";

std::string tmpfs_path(const char* name) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/" + name + "." + std::to_string(getpid());
}

// The application log file's handler as the desktop writes it: the trimmed
// entry wrapped "~> %{}\n\n", appended to the file.
class FileHandler final : public Logging::LogHandler {
 public:
  explicit FileHandler(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~FileHandler() override {
    if (file_) std::fclose(file_);
  }
  void write(const kivo::incident::entry& e) override {
    const kivo::string_ref t = Logging::entryText(e).trimmed();
    std::fputs("~> ", file_);
    std::fwrite(t.data(), 1, size_t(t.count()), file_);
    std::fputs("\n\n", file_);
  }

 private:
  FILE* file_;
};

TrafficLog& memory_log() {
  static TrafficLog* log = new TrafficLog(TrafficLog::defaultHandlers());
  return *log;
}
TrafficLog& file_log() {
  static TrafficLog* log = [] {
    auto* made = new TrafficLog(TrafficLog::defaultHandlers());
    made->installHandler(Logging::fileHandlerName, kivo::shared_ptr<Logging::LogHandler>(new FileHandler(tmpfs_path("bench_traffic_log"))));
    return made;
  }();
  return *log;
}

// About the ring's 1 MiB in lines of this size.
constexpr size_t ring_lines = 8192;

spdlog::logger& spdlog_memory() {
  static auto* logger = new spdlog::logger("memory", std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(ring_lines));
  return *logger;
}
spdlog::logger& spdlog_file() {
  static auto* logger = [] {
    auto* l = new spdlog::logger("file", {std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(ring_lines),
                                          std::make_shared<spdlog::sinks::basic_file_sink_mt>(tmpfs_path("bench_spdlog"), true)});
    return l;
  }();
  return *logger;
}

void ours(benchmark::State& state, TrafficLog& log) {
  for (auto _ : state) log.logLine(line);
  state.SetItemsProcessed(state.iterations());
}

void BM_line_memory_ours(benchmark::State& state) { ours(state, memory_log()); }
void BM_line_file_ours(benchmark::State& state) { ours(state, file_log()); }

// Each line timed on its own (the clock readings are not part of the paired
// runs above): each thread's 99th percentile and worst line, averaged over
// the threads. The worst lines are those that drop the ring's head.
void latency(benchmark::State& state, TrafficLog& log) {
  std::vector<int64_t> ns;
  ns.reserve(1 << 22);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    log.logLine(line);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p99_us"] = benchmark::Counter(double(ns[ns.size() * 99 / 100]) / 1000.0, benchmark::Counter::kAvgThreads);
    state.counters["max_us"] = benchmark::Counter(double(ns.back()) / 1000.0, benchmark::Counter::kAvgThreads);
  }
}
void BM_latency_memory_ours(benchmark::State& state) { latency(state, memory_log()); }
void BM_latency_file_ours(benchmark::State& state) { latency(state, file_log()); }

void BM_line_memory_spdlog(benchmark::State& state) {
  spdlog::logger& l = spdlog_memory();
  for (auto _ : state) l.info(line);
  state.SetItemsProcessed(state.iterations());
}
void BM_line_file_spdlog(benchmark::State& state) {
  spdlog::logger& l = spdlog_file();
  for (auto _ : state) l.info(line);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_line_memory_ours)->Name("TrafficLogLine_memory/ours")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_line_memory_spdlog)->Name("TrafficLogLine_memory/spdlog_ringbuffer_sink_mt")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_line_file_ours)->Name("TrafficLogLine_file/ours")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_line_file_spdlog)->Name("TrafficLogLine_file/spdlog_basic_file_sink_mt")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_latency_memory_ours)->Name("TrafficLogLine_latency_memory/ours")->Threads(8)->UseRealTime();
BENCHMARK(BM_latency_file_ours)->Name("TrafficLogLine_latency_file/ours")->Threads(8)->UseRealTime();

SOFTPHONE_BENCH_MAIN()
