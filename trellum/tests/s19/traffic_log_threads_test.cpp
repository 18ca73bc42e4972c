// Many threads log while the handler table and the delivery switch change
// under them: no delivery ever sees a torn table or a released handler.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TrafficLog.h"

namespace {

class CountingSink : public Logging::CustomSink {
 public:
  void write(kivo::array_const_ref<char> text) override {
    if (text.count() > 0) ++lines;
  }
  std::atomic<int64_t> lines{0};
};

TEST(TrafficLogThreads, LoggingRacesSinkAndSwitchChanges) {
  TrafficLog log(TrafficLog::defaultHandlers());
  log.memory()->setCapacity(65536);
  constexpr int threads = 8;
  constexpr int perThread = 100000 / threads;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      const std::string text = "thread " + std::to_string(t) + " line";
      for (int i = 0; i < perThread; ++i) log.logLine(text);
      ++done;
    });
  auto sink = kivo::make_shared<CountingSink>();
  int64_t changes = 0;
  while (done.load() < threads) {
    log.installCustomSink(changes % 2 ? kivo::shared_ptr<Logging::CustomSink>() : kivo::shared_ptr<Logging::CustomSink>(sink));
    log.enable(changes % 3 != 0);
    ++changes;
    std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  log.enable(true);
  log.installCustomSink(sink);
  const int64_t before = sink->lines.load();
  log.logLine("last");
  EXPECT_EQ(sink->lines.load(), before + 1);
  EXPECT_GT(changes, 0);
  const kivo::string kept = log.memory()->text(false);
  EXPECT_LE(kept.length(), 65536 + Logging::InMemoryLogHandler::headDrop);
  EXPECT_TRUE(kept.ends_with("last\n\n"));
}

}  // namespace
