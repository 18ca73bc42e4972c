// The XSI action layer against a python3 XSI server: the connection pool's
// bound and queue order, requests dropped while queued or running, failures
// without a response, authentication, redirects, headers and the paths the
// services build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "Broadsoft_Xsi_EventChannel.h"
#include "xsi_support.h"

namespace {

using Broadsoft::Xsi::Hidden::Action;
using Broadsoft::Xsi::Hidden::Shared;
using xsi_test::Answer;
using xsi_test::FakeXsi;

kivo::auto_ptr<Action> makeAction(const char* method, const std::string& path, const std::string& body = "") {
  kivo::auto_ptr<Action> a(new Action);
  a->method.assign(kivo::string_ref(method));
  a->path.assign(kivo::string_ref(path.data(), int32_t(path.size())));
  a->body.assign(kivo::as_bytes(kivo::string_ref(body.data(), int32_t(body.size()))));
  return a;
}

// Collects the actions that come back.
struct Completions {
  std::vector<kivo::auto_ptr<Action>> done;
  Shared::Completion callback() {
    return Shared::Completion([this](kivo::auto_ptr<Action> a) { done.push_back(std::move(a)); });
  }
};

TEST(XsiShared, TwentyTwoActionsRunOnAtMostFiveConnectionsAndAllComeBack) {
  FakeXsi server("", 150);
  REQUIRE_SERVER(server);
  for (int i = 0; i < 22; ++i) server.script("GET", "/doc" + std::to_string(i), {{200, "<d>" + std::to_string(i) + "</d>"}});
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor(server.url()));
  Completions c;
  std::vector<Shared::Request> requests;
  for (int i = 0; i < 22; ++i) requests.push_back(f.shared().queueAction(makeAction("GET", "/doc" + std::to_string(i)), c.callback()));
  EXPECT_TRUE(c.done.empty()) << "nothing completes inside queueAction";
  ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 22; }));
  EXPECT_EQ(f.shared().connectionCount(), 5);
  EXPECT_EQ(server.connectionsOpened(), 5);
  EXPECT_EQ(server.mostOpenAtOnce(), 5);
  for (const auto& a : c.done) {
    const std::string n = xsi_test::text(a->path.ref()).substr(4);
    EXPECT_EQ(xsi_test::text(a->responseStatusCode.ref()), "200");
    EXPECT_EQ(xsi_test::text(a->responseBody), "<d>" + n + "</d>");
    bool mine = false;
    for (const auto& r : requests) mine = mine || Broadsoft::Xsi::Hidden::belongsTo(*a, r);
    EXPECT_TRUE(mine);
  }
}

TEST(XsiShared, OneConnectionSendsTheQueueInOrderAndSkipsDroppedRequests) {
  FakeXsi server;
  REQUIRE_SERVER(server);
  xsi_test::Fixture f;
  auto s = xsi_test::settingsFor(server.url());
  s.maxConnections = 1;
  f.make(s);
  Completions c;
  std::vector<Shared::Request> requests;
  for (int i = 0; i < 6; ++i) requests.push_back(f.shared().queueAction(makeAction("GET", "/q" + std::to_string(i)), c.callback()));
  requests[2].reset();  // dropped while queued
  requests[4].reset();
  ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 4; }));
  xsi_test::waitFor([] { return false; }, 200);
  EXPECT_EQ(c.done.size(), 4u) << "a dropped request is never reported";
  std::vector<std::string> sent;
  for (const auto& r : server.requests()) sent.push_back(r.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"/q0", "/q1", "/q3", "/q5"}));
  EXPECT_EQ(server.connectionsOpened(), 1);
}

TEST(XsiShared, ARequestDroppedWhileRunningIsNotReportedAndTheConnectionServesTheNext) {
  FakeXsi server("", 300);
  REQUIRE_SERVER(server);
  xsi_test::Fixture f;
  auto s = xsi_test::settingsFor(server.url());
  s.maxConnections = 1;
  f.make(s);
  Completions c;
  Shared::Request first = f.shared().queueAction(makeAction("GET", "/slow"), c.callback());
  Shared::Request second = f.shared().queueAction(makeAction("GET", "/next"), c.callback());
  ASSERT_TRUE(xsi_test::waitFor([&] { return server.requests().size() == 1; }));
  first.reset();
  ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 1; }));
  EXPECT_TRUE(Broadsoft::Xsi::Hidden::belongsTo(*c.done[0], second));
  EXPECT_EQ(xsi_test::text(c.done[0]->responseStatusCode.ref()), "404");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connectionsOpened(), 1);
}

TEST(XsiShared, FailuresWithoutAResponseComeBackWithAnEmptyStatusCodeAndLater) {
  const uint16_t closed = http_test::free_port();
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(closed)},
      {"no host", ""},
      {"unsupported scheme", "ftp://127.0.0.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    xsi_test::Fixture f;
    f.make(xsi_test::settingsFor(k.url));
    Completions c;
    Shared::Request r1 = f.shared().queueAction(makeAction("GET", "/a"), c.callback());
    Shared::Request r2 = f.shared().queueAction(makeAction("PUT", "/b", "<x/>"), c.callback());
    EXPECT_TRUE(c.done.empty());
    ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 2; })) << c.done.size();
    for (const auto& a : c.done) {
      EXPECT_TRUE(a->responseStatusCode.empty());
      EXPECT_FALSE(a->succeeded());
    }
  }
}

TEST(XsiShared, DigestIsAnsweredOnHttpAndBasicIsNot) {
  struct Case {
    const char* auth;
    const char* password;
    const char* status;
  };
  const Case cases[] = {
      {"digest", "s3cret", "200"},
      {"digest", "wrong", "401"},
      {"basic", "s3cret", "401"},  // Basic would send the password in the clear
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.auth) + "/" + k.password);
    FakeXsi server(k.auth);
    REQUIRE_SERVER(server);
    server.script("GET", "/doc", {{200, "<ok/>"}});
    server.script("PUT", "/doc", {{204, ""}});
    xsi_test::Fixture f;
    f.make(xsi_test::settingsFor(server.url(), "alice", k.password));
    Completions c;
    auto r1 = f.shared().queueAction(makeAction("GET", "/doc"), c.callback());
    auto r2 = f.shared().queueAction(makeAction("PUT", "/doc", "<put/>"), c.callback());
    ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 2; }));
    for (const auto& a : c.done) {
      const bool isPut = xsi_test::text(a->method.ref()) == "PUT";
      EXPECT_EQ(xsi_test::text(a->responseStatusCode.ref()), std::string(k.status) == "200" && isPut ? "204" : k.status);
    }
    if (std::string(k.auth) == "basic")
      for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "");
    if (std::string(k.status) == "200") {
      bool putBody = false;
      for (const auto& r : server.requests()) putBody = putBody || (r.method == "PUT" && r.body == "<put/>" && !r.header("Authorization").empty());
      EXPECT_TRUE(putBody) << "the authorized PUT carries its body";
    }
  }
}

TEST(XsiShared, A302KeepsPutAndItsBodyAnd303TurnsItIntoGet) {
  FakeXsi server;
  REQUIRE_SERVER(server);
  server.script("PUT", "/moved", {{302, "", {{"Location", "/target"}}}});
  server.script("PUT", "/other", {{303, "", {{"Location", "/target"}}}});
  server.script("PUT", "/target", {{204, ""}});
  server.script("GET", "/target", {{200, "<got/>"}});
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor(server.url()));
  Completions c;
  auto r1 = f.shared().queueAction(makeAction("PUT", "/moved", "<body/>"), c.callback());
  ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 1; }));
  EXPECT_EQ(xsi_test::text(c.done[0]->responseStatusCode.ref()), "204");
  auto r2 = f.shared().queueAction(makeAction("PUT", "/other", "<body/>"), c.callback());
  ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 2; }));
  EXPECT_EQ(xsi_test::text(c.done[1]->responseStatusCode.ref()), "200");
  EXPECT_EQ(xsi_test::text(c.done[1]->responseBody), "<got/>");
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].method + " " + sent[1].path + " " + sent[1].body, "PUT /target <body/>");
  EXPECT_EQ(sent[3].method + " " + sent[3].path + " " + sent[3].body, "GET /target ");
}

TEST(XsiShared, TheUserAgentHeaderIsSentOnlyWhenSet) {
  for (const char* agent : {"", "Phone/1.0"}) {
    SCOPED_TRACE(agent);
    FakeXsi server;
    REQUIRE_SERVER(server);
    xsi_test::Fixture f;
    auto s = xsi_test::settingsFor(server.url());
    s.userAgent.assign(kivo::string_ref(agent));
    f.make(s);
    Completions c;
    auto r = f.shared().queueAction(makeAction("GET", "/ua"), c.callback());
    ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 1; }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), agent);
  }
}

TEST(XsiShared, TheUserIdIsOnePathSegment) {
  struct Case {
    const char* userId;
    const char* path;
  };
  const Case cases[] = {
      {"alice@example.com", "/com.broadsoft.xsi-actions/v2.0/user/alice@example.com/services"},
      {"+4930123:x", "/com.broadsoft.xsi-actions/v2.0/user/+4930123:x/services"},
      {"a/../b?x", "/com.broadsoft.xsi-actions/v2.0/user/a%2F..%2Fb%3Fx/services"},
      {"\r\nX: 1", "/com.broadsoft.xsi-actions/v2.0/user/%0D%0AX:%201/services"},
      {"a b#c%", "/com.broadsoft.xsi-actions/v2.0/user/a%20b%23c%25/services"},
  };
  http_test::comm_fixture comm;
  for (const Case& k : cases) {
    auto s = xsi_test::settingsFor("http://127.0.0.1:1", k.userId);
    Broadsoft::Xsi::Client client(comm.comm, s, "");
    EXPECT_EQ(xsi_test::text(client.shared().userPath("/services").ref()), k.path) << k.userId;
  }
}

TEST(XsiShared, OnlyPlainAbsoluteLocationPathsAreUsed) {
  struct Case {
    const char* location;
    bool usable;
  };
  const Case cases[] = {
      {"/v2.0/user/alice/services/BroadWorksAnywhere/Location/%2B4930", true},
      {"/a/..b/c..", true},
      {"a/../b?x", false},
      {"/a/../b", false},
      {"/a/..", false},
      {"/a?x", false},
      {"/a#x", false},
      {"/a b", false},
      {"/\r\nX: 1", false},
      {"\r\nX: 1", false},
      {"", false},
  };
  for (const Case& k : cases) {
    kivo::string out;
    EXPECT_EQ(Shared::actionsPath(out, kivo::string_ref(k.location)), k.usable) << k.location;
    if (k.usable) EXPECT_EQ(xsi_test::text(out.ref()), std::string("/com.broadsoft.xsi-actions") + k.location);
  }
  kivo::string nul;
  EXPECT_FALSE(Shared::actionsPath(nul, kivo::string_ref("/a\0b", 4)));
}

TEST(XsiSettings, APasswordReplacedOrReleasedLeavesNoCopyInTheStorage) {
  Broadsoft::Xsi::Settings a, b;
  a.password.assign(kivo::string_ref("a long secret password"));
  b.password.assign(kivo::string_ref("pw"));
  const char* storage = a.password.data();
  const int32_t capacity = a.password.capacity();
  a = b;
  ASSERT_EQ(a.password.data(), storage) << "the storage is reused";
  EXPECT_EQ(std::string(storage, size_t(capacity)).find("secret"), std::string::npos);
  EXPECT_EQ(xsi_test::text(a.password.ref()), "pw");
}

TEST(XsiShared, ClientsUseDigestEverywhereBasicOnlyOverTlsAndFollowRedirectsKeepingPut) {
  auto s = xsi_test::settingsFor("http://x", "bob", "pw");
  s.userAgent.assign(kivo::string_ref("UA/2"));
  using Broadsoft::Xsi::Hidden::EventChannel;
  const auto action = Shared::baseClientOptions(s);
  EXPECT_EQ(action.max_redirects, 5);
  EXPECT_FALSE(action.post_to_get_on_302);
  EXPECT_EQ(action.auth.methods, kivo::network::http::auth_settings::basic_tls | kivo::network::http::auth_settings::digest);
  EXPECT_EQ(xsi_test::text(action.auth.user.ref()), "bob");
  const auto stream = EventChannel::makeClientOptions(s, EventChannel::ClientKind::Stream);
  const auto request = EventChannel::makeClientOptions(s, EventChannel::ClientKind::Request);
  EXPECT_EQ(stream.timeout, 0u);
  EXPECT_EQ(request.timeout, 30000u);
  EXPECT_TRUE(stream.headers.empty()) << "no User-Agent on the event channel";
  ASSERT_EQ(request.headers.size(), 1);
  EXPECT_EQ(xsi_test::text(request.headers[0].name.ref()) + ": " + xsi_test::text(request.headers[0].value.ref()),
            "Connection: Keep-Alive");
  EXPECT_FALSE(stream.post_to_get_on_302);
  EXPECT_EQ(stream.max_redirects, 5);
}

}  // namespace
