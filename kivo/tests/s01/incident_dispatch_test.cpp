#include <gtest/gtest.h>
#include <filesystem>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_charset.h"
#include "kivo_filesystem2.h"
#include "kivo_incident_dispatch.h"
#include "kivo_incident_file.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace ki = kivo::incident;

namespace {

// Keeps what it receives, in order.
class recorder : public ki::consumer {
 public:
  recorder(const char* name, kivo::shared_ptr<const ki::filter> f) : ki::consumer(kivo::string(name), std::move(f)) {}
  void consume(const kivo::shared_ptr<const ki::entry>& e) override {
    received.push_back(e);
    if (on_consume) on_consume();
  }
  std::vector<kivo::shared_ptr<const ki::entry>> received;
  std::function<void()> on_consume;
};

// The loop itself reports handling that took too long ("Busy Code"), which a
// slow run (sanitizers, a loaded machine) can trigger at any time: the tests'
// filters turn those away so that they count only their own entries.
bool is_busy_report(const ki::filter_input& in) {
  return in.code.value == ki::general::busy_code && in.code.domain == &ki::general::domain();
}

kivo::shared_ptr<const ki::filter> answering(ki::filter_result bits, std::atomic<int>* asked = nullptr) {
  return kivo::make_shared<const ki::filter>([bits, asked](const ki::filter_input& in) -> ki::filter_result {
    if (is_busy_report(in)) return 0;
    if (asked) ++*asked;
    return bits;
  });
}

std::string message_of(const kivo::shared_ptr<const ki::entry>& e) { return std::string(e->message.view()); }

// Runs the loop until nothing is left to dispatch.
// A batch that runs long under load continues from a delayed message, which
// is not a pending window message until it is due: wait until nothing is left
// undelivered, not only until the queue of window messages is empty.
void drain() {
  platform::pump_run_until([] { return platform::pending_window_messages() == 0 && ki::hidden::undelivered() == 0; }, 30000);
  platform::pump_run_for(20);
}

void log_info(const char* text, int line = __LINE__) {
  if (auto r = ki::report::info(kivo::location("origin_file", line)); r.entry) r.append_message(text).add_field("N", 1);
}

TEST(IncidentDispatch, ConsumersGetWhatTheirFiltersAccept) {
  kivo::message_loop loop;
  {
    recorder all("all", answering(ki::wants_dispatch));
    recorder none("none", answering(0));
    log_info("one");
    log_info("two");
    EXPECT_EQ(ki::hidden::waiting(), 2);
    drain();
    ASSERT_EQ(all.received.size(), 2u);
    EXPECT_EQ(message_of(all.received[0]), "one");
    EXPECT_EQ(message_of(all.received[1]), "two");
    EXPECT_EQ(std::string(all.received[0]->find_field("N")->view()), "1");
    EXPECT_TRUE(none.received.empty());

    // Other values go through the formatter.
    if (auto r = ki::report::warning(KIVO_HERE); r.entry) {
      r << "ratio " << 0.5 << ' ' << 7u;
      r.add_field("Ratio", 1.25).add_field("Flag", true).add_field("Count", int64_t(-3));
      r.append_attachment(2.5);
    }
    drain();
    ASSERT_EQ(all.received.size(), 3u);
    EXPECT_EQ(message_of(all.received[2]), "ratio " + std::string(kivo::format("%{}", 0.5).view()) + " 7");
    EXPECT_EQ(std::string(all.received[2]->find_field("Ratio")->view()), std::string(kivo::format("%{}", 1.25).view()));
    EXPECT_EQ(std::string(all.received[2]->find_field("Count")->view()), "-3");
    EXPECT_EQ(std::string(all.received[2]->attachment.view()), std::string(kivo::format("%{}", 2.5).view()));
    all.received.pop_back();

    // A consumer that logs while consuming: its entries are dropped.
    all.on_consume = [] { log_info("from inside"); };
    log_info("three");
    drain();
    ASSERT_EQ(all.received.size(), 3u);
    EXPECT_EQ(message_of(all.received[2]), "three");
  }
  // Last consumer gone: reports are empty again.
  auto r = ki::report::info(KIVO_HERE);
  EXPECT_FALSE(r.entry);
}

TEST(IncidentDispatch, TapOnlyEntriesAreNotQueued) {
  kivo::message_loop loop;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo_tap_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  kivo::wstring file;
  kivo::str::to_wide(file, kivo::string_ref((dir + "/ring.log").c_str()));
  ki::persistent_file::set_path(kivo::filesystem2::path(file));
  {
    recorder tap("tap", answering(ki::wants_tap | ki::wants_persistent));
    log_info("tap only");
    EXPECT_EQ(ki::hidden::waiting(), 0);
    drain();
    EXPECT_TRUE(tap.received.empty());
    std::ifstream in(dir + "/ring.log");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("tap only"), std::string::npos);
  }
  {
    recorder file_only("file", answering(ki::wants_persistent));
    log_info("persisted and queued");
    EXPECT_EQ(ki::hidden::waiting(), 1);
    drain();
    ASSERT_EQ(file_only.received.size(), 1u);
  }
  ki::persistent_file::set_path(kivo::filesystem2::path());
  std::system(("rm -rf " + dir).c_str());
}

TEST(IncidentDispatch, SharedFiltersAreAskedOnce) {
  kivo::message_loop loop;
  std::atomic<int> asked{0};
  auto shared = answering(ki::wants_dispatch, &asked);
  recorder a("a", shared);
  {
    recorder b("b", shared);
    log_info("x");
    EXPECT_EQ(asked.load(), 1);  // once at the report's start
    drain();
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_EQ(b.received.size(), 1u);
  }
  asked = 0;
  log_info("y");
  EXPECT_EQ(asked.load(), 1);  // still registered through a
  drain();
  EXPECT_EQ(a.received.size(), 2u);

  // Re-filtering to "nothing": reports are empty.
  a.set_filter(answering(0));
  EXPECT_FALSE(ki::report::info(KIVO_HERE).entry);
}

TEST(IncidentDispatch, FloodsAreSkippedAndCounted) {
  kivo::message_loop loop;
  recorder all("all", answering(ki::wants_dispatch));
  for (int i = 0; i < 1000; ++i) log_info("queued");
  EXPECT_EQ(ki::hidden::waiting(), 1000);
  log_info("prepares the warning, skipped", 111);
  EXPECT_EQ(ki::hidden::waiting(), 1000);
  for (int i = 0; i < 4; ++i) log_info("skipped", 111);
  for (int i = 0; i < 2; ++i) log_info("skipped", 222);
  EXPECT_EQ(ki::hidden::waiting(), 1000);
  drain();
  ASSERT_EQ(all.received.size(), 1000u);
  log_info("after the flood");
  drain();
  ASSERT_EQ(all.received.size(), 1002u);
  const auto& warning = all.received[1000];
  EXPECT_EQ(warning->severity, ki::warning_severity);
  EXPECT_EQ(message_of(warning),
            "kivo::incident::hidden::log::retain_if_exists\nSkipping incident entries due to excessive reporting activity");
  ASSERT_EQ(warning->fields.size(), 2);
  EXPECT_EQ(std::string(warning->find_field("origin_file:111")->view()), "5");
  EXPECT_EQ(std::string(warning->find_field("origin_file:222")->view()), "2");
  EXPECT_EQ(message_of(all.received[1001]), "after the flood");
}

TEST(IncidentDispatch, ConsumersMayBeDestroyedWhileConsuming) {
  kivo::message_loop loop;
  // The later registered consumer is called first; it destroys the other
  // one, then itself (the last consumer, which ends the dispatcher).
  auto* first = new recorder("first", answering(ki::wants_dispatch));
  auto* second = new recorder("second", answering(ki::wants_dispatch));
  int consumed = 0;
  second->on_consume = [&] {
    ++consumed;
    delete first;
    first = nullptr;
    delete second;
  };
  log_info("one");
  log_info("two");
  platform::pump_run_until([&] { return consumed > 0; }, 2000);
  platform::pump_run_for(20);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(first, nullptr);
  EXPECT_FALSE(ki::report::info(KIVO_HERE).entry);

  // A new consumer afterwards starts over and gets entries again.
  recorder again("again", answering(ki::wants_dispatch));
  log_info("three");
  drain();
  ASSERT_EQ(again.received.size(), 1u);
  EXPECT_EQ(message_of(again.received[0]), "three");
}

TEST(IncidentDispatch, ReportsFromOtherThreadsReachTheLoop) {
  kivo::message_loop loop;
  recorder all("all", answering(ki::wants_dispatch));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) log_info("threaded");
    });
  for (auto& t : threads) t.join();
  platform::pump_run_until([&] { return all.received.size() == 400; }, 5000);
  EXPECT_EQ(all.received.size(), 400u);
}

TEST(IncidentDispatch, BusyDispatchPausesAsLongAsItWorked) {
  platform::scoped_virtual_time vt;
  kivo::message_loop loop;
  recorder slow("slow", answering(ki::wants_dispatch));
  slow.on_consume = [&] { vt.time().advance_ms(30); };  // each entry takes 30 ms
  for (int i = 0; i < 5; ++i) log_info("work");
  auto settle = [] {
    for (int i = 0; i < 1000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
  };
  settle();
  // 60 ms of work after two entries: the batch stops and waits 60 ms.
  EXPECT_EQ(slow.received.size(), 2u);
  slow.on_consume = nullptr;
  vt.time().advance_ms(59);
  settle();
  EXPECT_EQ(slow.received.size(), 2u);
  vt.time().advance_ms(1);
  settle();
  EXPECT_EQ(slow.received.size(), 5u);
}

}  // namespace
