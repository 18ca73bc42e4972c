// The crash-report client against a scripted collector: DSN parsing and
// store address, the event's JSON and auth field, retries and the
// per-minute allowance in virtual time, and the summary of missed entries.
#include <gtest/gtest.h>

#include <string>

#include "http_support.h"
#include "kivo_json_text.h"
#include "kivo_net_sentry_client.h"
#include "kivo_time.h"
#include "platform/clock.h"

namespace {

using kivo::network::sentry_client;
using http_test::canned;

TEST(SentryClient, DsnPartsAndTheStoreAddress) {
  struct row {
    const char* dsn;
    bool parsed;
    const char* store;
  };
  const row rows[] = {
      {"https://pub:sec@collector.example.test/1", true, "https://collector.example.test/api/1/store/"},
      {"HTTP://pub:sec@collector.example.test/a/b/7", true, "http://collector.example.test/a/b/api/7/store/"},
      {"https://pub@collector.example.test/1", false, ""},
      {"https://pub:@collector.example.test/1", false, ""},
      {"https://pub:sec@collector.example.test/", false, ""},
      {"ftp://pub:sec@collector.example.test/1", true, ""},
      {"pub:sec@collector.example.test/1", false, ""},
  };
  http_test::comm_fixture t;
  for (const row& r : rows) {
    SCOPED_TRACE(r.dsn);
    sentry_client::options o;
    EXPECT_EQ(sentry_client::options::parse_dsn(o, r.dsn), r.parsed);
    if (!r.parsed) {
      EXPECT_TRUE(o.host.empty());
    }
    sentry_client c(t.comm, o, "Sentry", kivo::shared_ptr<const kivo::incident::filter>());
    EXPECT_EQ(std::string(c.store_url().c_str()), r.store);
    // An inactive client ignores entries.
    if (!*r.store) {
      c.consume(kivo::make_shared<kivo::incident::entry>());
      EXPECT_EQ(c.queued(), 0);
    }
  }
}

kivo::shared_ptr<const kivo::incident::entry> make_entry(int32_t severity, const char* message, const char* origin) {
  auto e = kivo::make_shared<kivo::incident::entry>();
  e->severity = severity;
  e->message = message;
  e->origin = origin;
  kivo::time::parts p;
  p.year = 2024, p.month = 1, p.day = 2, p.hour = 3, p.minute = 4, p.second = 5;
  e->time = kivo::time::unix_from_parts(p) * 1000000 + 678000;
  e->set_field("Name", "value");
  return e;
}

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

struct collector_fixture {
  http_test::scripted_server server;
  explicit collector_fixture(const std::vector<canned>& answers) : server(answers) {}
  sentry_client::options options(const std::string& path = "/7") const {
    sentry_client::options o;
    sentry_client::options::parse_dsn(o, kivo::string(("http://pub:sec@127.0.0.1:" + std::to_string(server.port()) + path).c_str()).ref());
    return o;
  }
};

const char* const ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST(SentryClient, AnEventCarriesTheEntryAndTheAuthField) {
  collector_fixture f({{ok}});
  if (!f.server.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  sentry_client::options o = f.options("/a/7");
  o.platform = "Linux";
  o.release = "1.2";
  o.tags.push_back(kivo::string_pair("k", "v"));
  sentry_client c(t.comm, o, "Sentry", kivo::shared_ptr<const kivo::incident::filter>());
  c.consume(make_entry(kivo::incident::bug_severity, "boom", "file.cpp:12"));
  ASSERT_TRUE(http_test::pump_until([&] { return c.request_state() == kivo::network::http::client::state::done; }));
  const auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "POST /a/api/7/store/ HTTP/1.1");
  const std::string auth = http_test::field_of(reqs[0], "X-Sentry-Auth");
  EXPECT_EQ(auth.rfind("Sentry sentry_version=4, sentry_client=vantrel-sentry-client/1.0, sentry_timestamp=", 0), 0u) << auth;
  EXPECT_NE(auth.find(", sentry_key=pub, sentry_secret=sec"), std::string::npos) << auth;

  const std::string body = body_of(reqs[0]);
  kivo::json::object event;
  ASSERT_TRUE(kivo::json::parse(kivo::string_ref(body.data(), int32_t(body.size())), event)) << body;
  const kivo::json::dict& d = event.get_dict();
  const auto text = [&](const char* key) {
    const kivo::json::object* v = d.find(key);
    return v ? std::string(const_cast<kivo::json::object*>(v)->as_string().c_str()) : std::string("<none>");
  };
  EXPECT_EQ(text("level"), "fatal");
  EXPECT_EQ(text("timestamp"), "2024-01-02T03:04:05.678");
  EXPECT_EQ(text("message"), "boom");
  EXPECT_EQ(text("culprit"), "file.cpp:12");
  EXPECT_EQ(text("logger"), "vantrel-sentry-client");
  EXPECT_EQ(text("platform"), "Linux");
  EXPECT_EQ(text("server_name"), "<none>");
  EXPECT_EQ(text("event_id").size(), 32u);
  EXPECT_NE(body.find("\n   \"extra\" : {\n      \""), std::string::npos) << body;
  EXPECT_LT(body.find("\"culprit\""), body.find("\"timestamp\""));
  EXPECT_NE(body.find("\"Name\" : \"value\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"k\" : \"v\""), std::string::npos) << body;
  EXPECT_EQ(c.queued(), 0);
}

// A flush request posts the completion message at once with nothing
// queued, else when the collector has taken the last queued event.
TEST(SentryClient, AFlushCompletesOnceTheQueueIsEmpty) {
  collector_fixture f({{ok}, {ok}});
  if (!f.server.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  sentry_client c(t.comm, f.options(), "Sentry", kivo::shared_ptr<const kivo::incident::filter>());
  struct completion {
    int runs = 0;
    int32_t queued = -1;
    size_t requests = 0;
  } done;
  const auto arm = [&] {
    c.set_completion_message(kivo::make_fun_message(KIVO_HERE, [&] {
      ++done.runs;
      done.queued = c.queued();
      done.requests = f.server.requests().size();
    }));
  };
  arm();
  c.notify();
  ASSERT_TRUE(http_test::pump_until([&] { return done.runs == 1; }));
  EXPECT_EQ(done.requests, 0u) << "nothing was queued";

  c.consume(make_entry(kivo::incident::error_severity, "first", "a.cpp:1"));
  c.consume(make_entry(kivo::incident::error_severity, "second", "a.cpp:2"));
  arm();
  c.notify();
  EXPECT_EQ(done.runs, 1) << "events are still queued";
  ASSERT_TRUE(http_test::pump_until([&] { return done.runs == 2; }));
  EXPECT_EQ(done.queued, 0);
  EXPECT_EQ(done.requests, 2u) << "the completion follows the last event";
  http_test::pump_for(100);
  EXPECT_EQ(done.runs, 2) << "posted once";
}

TEST(SentryClient, FailuresAreRetriedWithADoublingDelayAnd4xxDropsTheEvent) {
  const char* unavailable = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
  collector_fixture f({{unavailable}, {unavailable}, {ok}, {"HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n"}, {ok}});
  if (!f.server.running()) GTEST_SKIP() << "python3 is not available";
  platform::scoped_virtual_time clock;
  http_test::comm_fixture t;
  sentry_client c(t.comm, f.options(), "Sentry", kivo::shared_ptr<const kivo::incident::filter>());
  const auto requests_after = [&](size_t n) {
    return http_test::pump_until([&] { return f.server.requests().size() >= n && c.request_state() != 1; }, 10000);
  };
  c.consume(make_entry(kivo::incident::error_severity, "first", "a.cpp:1"));
  ASSERT_TRUE(requests_after(1));
  EXPECT_EQ(c.retry_delay(), 10000u);
  // Each 503 is retried after the delay, which then doubles.
  for (const auto& [delay, next_delay] : {std::pair<int64_t, uint32_t>{5000, 20000}, {10000, 5000}}) {
    SCOPED_TRACE(delay);
    const size_t before = f.server.requests().size();
    clock.time().advance_ms(delay - 1);
    http_test::pump_for(100);
    EXPECT_EQ(f.server.requests().size(), before);
    clock.time().advance_ms(1);
    ASSERT_TRUE(requests_after(before + 1));
    EXPECT_EQ(c.retry_delay(), next_delay);
  }
  EXPECT_EQ(c.queued(), 0);
  // A 400 answer drops its event; the next one follows at once.
  c.consume(make_entry(kivo::incident::info_severity, "second", "a.cpp:2"));
  c.consume(make_entry(kivo::incident::info_severity, "third", "a.cpp:3"));
  ASSERT_TRUE(requests_after(5));
  EXPECT_EQ(c.queued(), 0);
  const auto reqs = f.server.requests();
  EXPECT_NE(body_of(reqs[3]).find("second"), std::string::npos);
  EXPECT_NE(body_of(reqs[4]).find("third"), std::string::npos);
}

TEST(SentryClient, AFullQueueCountsMissesAndTheAllowanceWaitsForTheMinute) {
  collector_fixture f({{ok}, {ok}, {ok}, {ok}});
  if (!f.server.running()) GTEST_SKIP() << "python3 is not available";
  platform::scoped_virtual_time clock;
  http_test::comm_fixture t;
  sentry_client::options o = f.options();
  o.queue_capacity = 2;
  o.events_per_minute = 2;
  sentry_client c(t.comm, o, "Sentry", kivo::shared_ptr<const kivo::incident::filter>());
  c.consume(make_entry(kivo::incident::error_severity, "one", "f.cpp:1"));
  c.consume(make_entry(kivo::incident::error_severity, "two", "f.cpp:2"));
  c.consume(make_entry(kivo::incident::error_severity, "three", "f.cpp:3"));  // queue full: counted
  c.consume(make_entry(kivo::incident::error_severity, "three", "f.cpp:3"));
  EXPECT_EQ(c.queued(), 2);
  ASSERT_TRUE(http_test::pump_until([&] { return f.server.requests().size() >= 2 && c.request_state() == 2; }, 10000));
  EXPECT_EQ(c.allowance(), 0);
  EXPECT_EQ(c.queued(), 1);  // the summary waits for the next minute
  http_test::pump_for(100);
  EXPECT_EQ(f.server.requests().size(), 2u);
  clock.time().advance_ms(sentry_client::minute_ms);
  ASSERT_TRUE(http_test::pump_until([&] { return f.server.requests().size() >= 3 && c.request_state() == 2; }, 10000));
  const std::string summary = body_of(f.server.requests()[2]);
  EXPECT_NE(summary.find("\"message\" : \"Missed incident counts.\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"Error:"), std::string::npos) << summary;
  EXPECT_NE(summary.find("@f.cpp:3\" : \"2\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"level\" : \"warning\""), std::string::npos) << summary;
  EXPECT_EQ(c.queued(), 0);
}

}  // namespace
