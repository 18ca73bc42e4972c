// JSON text to values: a document of about 1 MB and 100000 small message
// envelopes of the web-page channel, against RapidJSON's DOM and
// nlohmann-json (both header-only).
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_json_serializer.h"
#include "kivo_json_text.h"

namespace {

std::string big_document() {
  std::string s = "{\"contacts\":[";
  int i = 0;
  while (s.size() < 1024 * 1024) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"Contact " + std::to_string(i) +
         " \\u00e9\",\"favorite\":" + (i % 3 ? "false" : "true") + ",\"score\":" + std::to_string(i * 0.37) +
         ",\"numbers\":[{\"type\":\"mobile\",\"value\":\"+4917" + std::to_string(1000000 + i) +
         "\"},{\"type\":\"work\",\"value\":\"+4930" + std::to_string(2000000 + i) +
         "\"}],\"note\":\"Line one\\nline two with \\\"quotes\\\" and / slashes\",\"extra\":null}";
    ++i;
  }
  s += "],\"version\":7}";
  return s;
}

std::vector<std::string> envelopes() {
  std::vector<std::string> v;
  v.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    v.push_back("{\"type\":\"request\",\"id\":" + std::to_string(i) +
                ",\"name\":\"settings.get\",\"payload\":{\"key\":\"audio.ringtone\",\"scope\":\"account\",\"index\":" +
                std::to_string(i % 7) + "}}");
  return v;
}

const std::string& big() {
  static const std::string d = big_document();
  return d;
}
const std::vector<std::string>& small() {
  static const auto v = envelopes();
  return v;
}
int64_t small_bytes() {
  int64_t n = 0;
  for (const auto& s : small()) n += int64_t(s.size());
  return n;
}

void ours_big(benchmark::State& state) {
  const std::string& d = big();
  for (auto _ : state) {
    kivo::json::object v;
    if (!kivo::json::parse(kivo::string_ref(d.data(), int32_t(d.size())), v)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void ours2_big(benchmark::State& state) {
  const std::string& d = big();
  for (auto _ : state) {
    kivo::json::object v;
    kivo::string_ref rest;
    if (!kivo::json2::parse(v, kivo::string_ref(d.data(), int32_t(d.size())), rest)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void rapidjson_big(benchmark::State& state) {
  const std::string& d = big();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(d.data(), d.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void nlohmann_big(benchmark::State& state) {
  const std::string& d = big();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(d);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void ours_small(benchmark::State& state) {
  small();  // built before the timing starts
  for (auto _ : state)
    for (const auto& s : small()) {
      kivo::json::object v;
      kivo::json::parse(kivo::string_ref(s.data(), int32_t(s.size())), v);
      benchmark::DoNotOptimize(v);
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * small_bytes());
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * 1e5, benchmark::Counter::kIsRate);
}

void ours2_small(benchmark::State& state) {
  small();
  for (auto _ : state)
    for (const auto& s : small()) {
      kivo::json::object v;
      kivo::string_ref rest;
      kivo::json2::parse(v, kivo::string_ref(s.data(), int32_t(s.size())), rest);
      benchmark::DoNotOptimize(v);
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * small_bytes());
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * 1e5, benchmark::Counter::kIsRate);
}

void rapidjson_small(benchmark::State& state) {
  small();
  for (auto _ : state)
    for (const auto& s : small()) {
      rapidjson::Document doc;
      doc.Parse(s.data(), s.size());
      benchmark::DoNotOptimize(doc);
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * small_bytes());
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * 1e5, benchmark::Counter::kIsRate);
}

void nlohmann_small(benchmark::State& state) {
  small();
  for (auto _ : state)
    for (const auto& s : small()) {
      auto j = nlohmann::json::parse(s);
      benchmark::DoNotOptimize(j);
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * small_bytes());
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * 1e5, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(ours_big)->Name("json_1mb/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ours2_big)->Name("json_1mb/ours_bytewise")->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_big)->Name("json_1mb/rapidjson")->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_big)->Name("json_1mb/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(ours_small)->Name("json_envelopes/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ours2_small)->Name("json_envelopes/ours_bytewise")->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_small)->Name("json_envelopes/rapidjson")->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_small)->Name("json_envelopes/nlohmann")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
