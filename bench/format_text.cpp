// link: fmt::fmt
// The formatter on a SIP-like log line, shortest double digits, and
// interning from 8 threads, each against a reference.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_report.h"
#include "kivo_format.h"
#include "kivo_stable_string.h"

namespace {

// Three integers and two strings, as a SIP transaction log line.
constexpr int status = 180, cseq = 4711, content_length = 348;
const char* const method = "INVITE";
const char* const call_id = "a84b4c76e66710@pc33.atlanta.example.com";

void log_line_ours(benchmark::State& state) {
  for (auto _ : state) {
    kivo::string line = kivo::format("SIP/2.0 %{} Ringing CSeq: %{} %{} Call-ID: %{} Content-Length: %{}", status, cseq,
                                     method, call_id, content_length);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(log_line_ours)->Name("log_line/ours");

void log_line_fmt(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = fmt::format("SIP/2.0 {} Ringing CSeq: {} {} Call-ID: {} Content-Length: {}", status, cseq, method,
                                   call_id, content_length);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(log_line_fmt)->Name("log_line/fmt");

void log_line_snprintf(benchmark::State& state) {
  for (auto _ : state) {
    char buffer[256];
    int n = snprintf(buffer, sizeof buffer, "SIP/2.0 %d Ringing CSeq: %d %s Call-ID: %s Content-Length: %d", status, cseq,
                     method, call_id, content_length);
    std::string line(buffer, size_t(n));
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(log_line_snprintf)->Name("log_line/snprintf");

const std::vector<double>& doubles() {
  static const std::vector<double> values = [] {
    std::vector<double> v;
    std::mt19937_64 rng(1);
    while (v.size() < 4096) {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) v.push_back(d);
    }
    return v;
  }();
  return values;
}

// A mix of magnitudes as they appear in practice (timings, rates, levels).
const std::vector<double>& everyday_doubles() {
  static const std::vector<double> values = [] {
    std::vector<double> v;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    for (int i = 0; i < 4096; ++i) v.push_back(d(rng) / double(1 << (i % 20)));
    return v;
  }();
  return values;
}

void shortest_ours(benchmark::State& state, const std::vector<double>& values) {
  size_t i = 0;
  kivo::string out;
  for (auto _ : state) {
    out.clear();
    kivo::formatter::append_double(out, values[i++ & 4095], kivo::string_ref());
    benchmark::DoNotOptimize(out.data());
  }
}

void shortest_to_chars(benchmark::State& state, const std::vector<double>& values) {
  size_t i = 0;
  char buffer[64];
  for (auto _ : state) {
    auto r = std::to_chars(buffer, buffer + sizeof buffer, values[i++ & 4095], std::chars_format::scientific);
    benchmark::DoNotOptimize(r.ptr);
  }
}

BENCHMARK_CAPTURE(shortest_ours, random_bits, doubles())->Name("shortest_double/ours/random_bits");
BENCHMARK_CAPTURE(shortest_to_chars, random_bits, doubles())->Name("shortest_double/to_chars/random_bits");
BENCHMARK_CAPTURE(shortest_ours, everyday, everyday_doubles())->Name("shortest_double/ours/everyday");
BENCHMARK_CAPTURE(shortest_to_chars, everyday, everyday_doubles())->Name("shortest_double/to_chars/everyday");

const std::vector<std::string>& field_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 2000; ++i) t.push_back("sip:user" + std::to_string(i) + "@example.org");
    return t;
  }();
  return texts;
}

void intern_ours(benchmark::State& state) {
  const auto& texts = field_texts();
  size_t i = size_t(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    kivo::stable_string s = kivo::intern(kivo::string_ref(t.data(), int32_t(t.size())));
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(intern_ours)->Name("intern/ours")->Threads(8)->UseRealTime();

std::mutex g_set_mutex;
std::unordered_set<std::string> g_set;

void intern_mutex_set(benchmark::State& state) {
  const auto& texts = field_texts();
  size_t i = size_t(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    const std::string* found;
    {
      std::lock_guard<std::mutex> lock(g_set_mutex);
      found = &*g_set.insert(t).first;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(intern_mutex_set)->Name("intern/mutex_set")->Threads(8)->UseRealTime();

}  // namespace

SOFTPHONE_BENCH_MAIN();
