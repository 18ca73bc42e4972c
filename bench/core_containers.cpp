// Strings and arrays against std::string and std::vector: appending text
// one character at a time and in chunks, and growing arrays of ints and of
// strings by push_back. Our containers zero-fill every released buffer, which
// std does not; these runs show what that and the growth rule cost.
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_array.h"
#include "kivo_string.h"

namespace {

const char chunk[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";  // 64 characters

void string_append_char_ours(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    kivo::string s;
    for (int i = 0; i < n; ++i) s.append(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}
void string_append_char_std(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}

void string_append_chunk_ours(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const int len = static_cast<int>(st.range(1));
  for (auto _ : st) {
    kivo::string s;
    for (int i = 0; i < n; ++i) s.append(kivo::string_ref(chunk, len));
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(st.iterations() * n * len);
}
void string_append_chunk_std(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const int len = static_cast<int>(st.range(1));
  for (auto _ : st) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(chunk, static_cast<size_t>(len));
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(st.iterations() * n * len);
}

void array_push_int_ours(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    kivo::array<int> a;
    for (int i = 0; i < n; ++i) a.push_back(i);
    benchmark::DoNotOptimize(a.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}
void array_push_int_std(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    std::vector<int> a;
    for (int i = 0; i < n; ++i) a.push_back(i);
    benchmark::DoNotOptimize(a.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}

// Strings of 24 characters: on the heap in both libraries (std's inline
// buffer holds 15).
void array_push_string_ours(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const kivo::string proto(kivo::string_ref(chunk, 24));
  for (auto _ : st) {
    kivo::array<kivo::string> a;
    for (int i = 0; i < n; ++i) a.push_back(proto);
    benchmark::DoNotOptimize(a.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}
void array_push_string_std(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const std::string proto(chunk, 24);
  for (auto _ : st) {
    std::vector<std::string> a;
    for (int i = 0; i < n; ++i) a.push_back(proto);
    benchmark::DoNotOptimize(a.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}

}  // namespace

BENCHMARK(string_append_char_ours)->Name("string_append_char/ours")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(string_append_char_std)->Name("string_append_char/std")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(string_append_chunk_ours)->Name("string_append_chunk/ours")->Args({100, 16})->Args({1000, 64});
BENCHMARK(string_append_chunk_std)->Name("string_append_chunk/std")->Args({100, 16})->Args({1000, 64});
BENCHMARK(array_push_int_ours)->Name("array_push_int/ours")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(array_push_int_std)->Name("array_push_int/std")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(array_push_string_ours)->Name("array_push_string/ours")->Arg(16)->Arg(1000);
BENCHMARK(array_push_string_std)->Name("array_push_string/std")->Arg(16)->Arg(1000);

SOFTPHONE_BENCH_MAIN()
