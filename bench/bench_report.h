#pragma once
// Shared main for the paired benchmarks.
//
// Name each benchmark "<family>/<impl>" (Google Benchmark appends the
// arguments, e.g. "append/ours/64"). "ours" is our code; any other <impl>
// (std, openssl, zlib, ...) is a reference run on the same input. After the
// normal console output a table gives, for each reference run, our speed as a
// multiple of the reference: reference time / our time (above 1 = faster).
//
// Use: SOFTPHONE_BENCH_MAIN() at the end of the file instead of BENCHMARK_MAIN().

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct collected {
  std::string family, impl, args;
  double ns = 0;
};

class pairing_reporter : public benchmark::ConsoleReporter {
 public:
  std::vector<collected> runs;
  std::vector<std::string> failed;  // rows that reported an error

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const auto& r : reports) {
      if (r.error_occurred) failed.push_back(r.benchmark_name());
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      collected c;
      auto p1 = name.find('/');
      if (p1 == std::string::npos) continue;
      auto p2 = name.find('/', p1 + 1);
      c.family = name.substr(0, p1);
      c.impl = name.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1);
      c.args = p2 == std::string::npos ? "" : name.substr(p2 + 1);
      c.ns = r.GetAdjustedRealTime();
      runs.push_back(c);
    }
  }

  void print_ratios() const {
    std::printf("\n%-40s %-16s %14s %14s %8s\n", "benchmark", "reference", "ours", "reference", "ratio");
    for (const auto& ours : runs) {
      if (ours.impl != "ours") continue;
      const std::string label = ours.family + (ours.args.empty() ? "" : "/" + ours.args);
      bool paired = false;
      for (const auto& ref : runs) {
        if (ref.impl == "ours" || ref.family != ours.family || ref.args != ours.args) continue;
        paired = true;
        std::printf("%-40s %-16s %14.1f %14.1f %7.2fx\n", label.c_str(), ref.impl.c_str(), ours.ns, ref.ns,
                    ours.ns > 0 ? ref.ns / ours.ns : 0.0);
      }
      // A row whose reference did not run (filtered out, or failed) shows
      // as such instead of leaving the table silently short.
      if (!paired) std::printf("%-40s %-16s %14.1f %14s %8s\n", label.c_str(), "(none ran)", ours.ns, "-", "-");
    }
  }
};

inline int run_main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pairing_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  // A row that could not do its work has no time worth reading: the run fails.
  for (const auto& name : reporter.failed) std::fprintf(stderr, "failed: %s\n", name.c_str());
  return reporter.failed.empty() ? 0 : 1;
}

}  // namespace bench

#define SOFTPHONE_BENCH_MAIN() \
  int main(int argc, char** argv) { return bench::run_main(argc, argv); }
