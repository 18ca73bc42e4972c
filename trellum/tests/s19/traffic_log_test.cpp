// The traffic log and its handlers: entry text, the in-memory ring, the
// handler order, the delivery switch, the custom sink and the foundation's
// tap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MaskSecrets.h"
#include "SingletonHolder.h"
#include "TrafficLog.h"
#include "kivo_exception.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

using Logging::InMemoryLogHandler;

std::string s(kivo::string_ref t) { return std::string(t.data(), size_t(t.count())); }

// 2023-11-14T22:13:20Z, the virtual clock's start.
const std::string infoHead = "Info\n2023-11-14T22:13:20.000Z (1700000000000000)\n";

// Records the order in which handlers receive entries.
std::vector<std::string> received;

class Named : public Logging::LogHandler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  void write(const kivo::incident::entry& e) override { received.push_back(name_ + ":" + s(e.message)); }

 private:
  std::string name_;
};

class Sink : public Logging::CustomSink {
 public:
  void write(kivo::array_const_ref<char> text) override { texts.push_back(s(text)); }
  std::vector<std::string> texts;
};

class Throwing : public Logging::LogHandler {
 public:
  void write(const kivo::incident::entry&) override { kivo::raise_general("disk full", KIVO_HERE); }
};

class TrafficLogTest : public ::testing::Test {
 protected:
  void SetUp() override { received.clear(); }
  platform::scoped_virtual_time time_;
};

TEST_F(TrafficLogTest, ALineIsOneInfoEntryWrappedAndTrimmedInMemoryAndUntrimmedForTheSink) {
  TrafficLog log(TrafficLog::defaultHandlers());
  auto sink = kivo::make_shared<Sink>();
  log.installCustomSink(sink);
  log.logLine("abc\n");
  EXPECT_EQ(s(log.memory()->text(false)), "~> " + infoHead + "abc\n\n");
  ASSERT_EQ(sink->texts.size(), 1u);
  // The caller's line feed ends a line of the message: an empty last line.
  EXPECT_EQ(sink->texts[0], infoHead + "abc\n\n\n");

  // A multi-line message keeps its inner line feeds; trailing blanks go.
  log.memory()->clear();
  log.logLine("a\nb \t\r\n\n");
  EXPECT_EQ(s(log.memory()->text(false)), "~> " + infoHead + "a\nb\n\n");

  // The header: the device information, then 60 hyphens between blank lines.
  Logging::setDeviceInfoWriter([](kivo::string& out) { out.append("Device info"); });
  EXPECT_EQ(s(log.memory()->text(true)),
            "Device info\n\n" + std::string(60, '-') + "\n\n~> " + infoHead + "a\nb\n\n");
  Logging::setDeviceInfoWriter(nullptr);
}

TEST_F(TrafficLogTest, TheRingDropsItsHeadOnceWhenItWouldPassCapacityPlusTheDrop) {
  TrafficLog log(TrafficLog::defaultHandlers());
  auto memory = log.memory();
  ASSERT_EQ(memory->capacity(), 1048576);
  // Entries of varying length: the drop falls inside one of them.
  std::string all;
  int i = 0;
  while (all.size() <= 1310720) {
    const std::string message = "line " + std::to_string(i) + " " + std::string(size_t(100 + i % 37), 'x');
    log.logLine(message);
    all += "~> " + infoHead + message + "\n\n";
    ++i;
  }
  const std::string kept = s(memory->text(false));
  EXPECT_EQ(kept.size(), all.size() - 262144);
  EXPECT_TRUE(kept == all.substr(262144));

  // A single entry longer than the capacity is cut to exactly the capacity.
  memory->clear();
  memory->setCapacity(100);
  log.logLine(std::string(500, 'y'));
  const std::string cut = s(memory->text(false));
  EXPECT_EQ(cut, ("~> " + infoHead + std::string(500, 'y')).substr(0, 100));
  // Capacity 0 stores nothing.
  memory->setCapacity(0);
  log.logLine("nothing");
  EXPECT_EQ(s(memory->text(false)), cut);
}

TEST_F(TrafficLogTest, TakeTextAndClear) {
  TrafficLog log(TrafficLog::defaultHandlers());
  auto memory = log.memory();
  log.logLine("one");
  log.logLine("two");
  const std::string both = s(memory->text(false));
  EXPECT_EQ(s(memory->text(false)), both);
  EXPECT_EQ(s(memory->take()), both);
  EXPECT_EQ(s(memory->text(false)), "");
  EXPECT_EQ(s(memory->take()), "");
  log.logLine("three");
  memory->clear();
  EXPECT_EQ(s(memory->text(false)), "");
}

TEST_F(TrafficLogTest, HandlersGetEachEntryInNameOrderWhileDeliveryIsOn) {
  TrafficLog::Handlers table;
  table.insert_or_assign(kivo::string("in_memory"), kivo::shared_ptr<Logging::LogHandler>(new Named("in_memory")));
  table.insert_or_assign(kivo::string("Windows_to_stdout"),
                         kivo::shared_ptr<Logging::LogHandler>(new Named("Windows_to_stdout")));
  TrafficLog log(std::move(table));
  log.installHandler("Windows_to_file", kivo::shared_ptr<Logging::LogHandler>(new Named("Windows_to_file")));
  log.installHandler("custom_sink", kivo::shared_ptr<Logging::LogHandler>(new Named("custom_sink")));
  std::vector<std::string> names;
  for (const auto& n : log.handlerNames()) names.push_back(s(n));
  EXPECT_EQ(names, (std::vector<std::string>{"Windows_to_file", "Windows_to_stdout", "custom_sink", "in_memory"}));

  struct step {
    const char* name;
    int enable;  // -1: leave, 0: off, 1: on
    int32_t severity;
    bool delivered;
  };
  const step steps[] = {
      {"before any decision", -1, kivo::incident::info_severity, true},
      {"request-only entries never", -1, kivo::incident::request_only, false},
      {"debug entries too", -1, kivo::incident::debug_severity, true},
      {"switched off", 0, kivo::incident::info_severity, false},
      {"switched off, an error", 0, kivo::incident::error_severity, false},
      {"switched on again", 1, kivo::incident::warning_severity, true},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    received.clear();
    if (st.enable >= 0) log.enable(st.enable == 1);
    if (st.severity == kivo::incident::info_severity) {
      log.logLine("m");
    } else {
      kivo::incident::entry e;
      e.severity = st.severity;
      e.message = "m";
      log.deliver(e);
    }
    const std::vector<std::string> all{"Windows_to_file:m", "Windows_to_stdout:m", "custom_sink:m", "in_memory:m"};
    EXPECT_EQ(received, st.delivered ? all : std::vector<std::string>());
  }
}

TEST_F(TrafficLogTest, TheCustomSinkIsReplacedAndRemovedAndAFailingHandlerStopsTheEntry) {
  TrafficLog log(TrafficLog::defaultHandlers());
  auto first = kivo::make_shared<Sink>();
  auto second = kivo::make_shared<Sink>();
  log.installCustomSink(first);
  log.installCustomSink(second);
  EXPECT_EQ(first.use_count(), 1);
  log.logLine("x");
  EXPECT_TRUE(first->texts.empty());
  EXPECT_EQ(second->texts.size(), 1u);
  const int handlers = log.handlerNames().size();
  log.installCustomSink(kivo::shared_ptr<Logging::CustomSink>());
  log.installCustomSink(kivo::shared_ptr<Logging::CustomSink>());
  EXPECT_EQ(log.handlerNames().size(), handlers - 1);
  EXPECT_EQ(second.use_count(), 1);

  // "Windows_to_file" comes first: when it raises, no later handler sees
  // the entry, the caller gets the exception, and the next entry goes on.
  log.installHandler("Windows_to_file", kivo::shared_ptr<Logging::LogHandler>(new Throwing));
  log.memory()->clear();
  EXPECT_THROW(log.logLine("lost"), kivo::general_exception);
  EXPECT_EQ(s(log.memory()->text(false)), "");
  log.installHandler("Windows_to_file", kivo::shared_ptr<Logging::LogHandler>());
  log.logLine("kept");
  EXPECT_NE(s(log.memory()->text(false)).find("kept"), std::string::npos);
  EXPECT_THROW(TrafficLog(TrafficLog::Handlers()).memory(), kivo::general_exception);
}

TEST_F(TrafficLogTest, TheConsoleHandlerWritesOnlyWhileRoutedToTheConsole) {
  TrafficLog log(TrafficLog::defaultHandlers());
  testing::internal::CaptureStdout();
  log.logLine("quiet");
  Logging::setRouteToConsole(true);
  log.logLine("loud\n");
  Logging::setRouteToConsole(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "~> " + infoHead + "loud\n");
}

// Entries of the log interface reach the program's traffic log through the
// foundation's tap, and follow the same switch.
class Wanting : public kivo::incident::consumer {
 public:
  Wanting()
      : kivo::incident::consumer(kivo::string("s19"), kivo::make_shared<const kivo::incident::filter>(
                                                         [](const kivo::incident::filter_input&) { return 2u; })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>&) override {}
};

TEST_F(TrafficLogTest, EntriesOfTheLogInterfaceComeThroughTheTap) {
  kivo::message_loop loop;
  Wanting wanting;
  Softphone::SingletonHolder::instance();
  auto memory = TrafficLog::inMemoryHandler();
  memory->clear();
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) r.append_message("tapped");
  EXPECT_NE(s(memory->text(false)).find("~> Warning\n"), std::string::npos);
  EXPECT_NE(s(memory->text(false)).find("tapped"), std::string::npos);
  TrafficLog::setEnabled(false);
  memory->clear();
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) r.append_message("silent");
  TrafficLog::log("silent too");
  EXPECT_EQ(s(memory->text(false)), "");
  TrafficLog::setEnabled(true);
  TrafficLog::logFormatted("%{} and %{}", "formatted", 2);
  TrafficLog::logConcat("con", kivo::string("cat"));
  EXPECT_NE(s(memory->text(false)).find("formatted and 2\n\n~> "), std::string::npos);
  EXPECT_NE(s(memory->text(false)).find("concat\n\n"), std::string::npos);
  EXPECT_EQ(Logging::findLogHandler("in_memory").get(), static_cast<Logging::LogHandler*>(memory.get()));
  EXPECT_FALSE(Logging::findLogHandler("nothing"));
}

TEST_F(TrafficLogTest, SecretsMaskedAtTheCallNeverReachTheLog) {
  TrafficLog log(TrafficLog::defaultHandlers());
  const char* texts[] = {
      "GET /api HTTP/1.1\r\nHost: example.net\r\nAuthorization: Bearer eyJhbGciOi.secret-bearer\r\n"
      "Cookie: session=cookie-value\r\n\r\n",
      "<account><username>alice</username><password>hunter2-pass</password></account>",
      "https://example.net/cb?user=alice&access_token=query-token-value&x=1",
      "{\"user\":\"alice\",\"client_secret\":\"json-secret-value\",\"n\":1}",
  };
  for (const char* t : texts) log.logLine(Softphone::maskSecrets(t));
  const std::string kept = s(log.memory()->text(false));
  for (const char* secret : {"eyJhbGciOi", "secret-bearer", "cookie-value", "hunter2-pass", "query-token-value",
                             "json-secret-value"})
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  for (const char* shown : {"Authorization: Bearer ***", "alice", "example.net", "<password>***</password>"})
    EXPECT_NE(kept.find(shown), std::string::npos) << shown;
}

}  // namespace
