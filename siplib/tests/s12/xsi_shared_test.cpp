// The XSI action layer against a python3 XSI server: the connection pool's
// bound and queue order, requests dropped while queued or running, failures
// without a response, authentication, redirects, headers and the paths the
// services build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "Broadsoft_Xsi_Client.h"
#include "Broadsoft_Xsi_EventChannel.h"
#include "kivo_public_key_cryptography_certificate_store.h"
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

namespace {

// Over https the password travels inside TLS: a Basic-only server (nginx,
// its certificate from a test CA the certificate store trusts) is answered.
TEST(XsiShared, BasicIsAnsweredOverHttps) {
  if (!http_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  if (!http_test::have_tool("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  const std::string leafExtensions =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost\n";
  ASSERT_TRUE(pki.ready() && pki.root("xsi_ca", "xsi_ca_key", "/CN=XSI Test CA") &&
              pki.issue("xsi_leaf", "xsi_leaf_key", "/CN=localhost", "xsi_ca", "xsi_ca_key", leafExtensions));
  http_test::nginx server("    location /secret/ { auth_basic \"xsi\"; auth_basic_user_file @DIR@/htpasswd; }\n",
                          pki.pem("xsi_leaf"), http_test::read_file(pki.file("xsi_leaf_key.key")));
  ASSERT_TRUE(server.running());
  std::system(("mkdir -p " + server.dir() + "/www/secret").c_str());
  http_test::write_file(server.dir() + "/www/secret/doc", "<doc/>");
  http_test::write_file(server.dir() + "/htpasswd", "alice:{PLAIN}s3cret\n");

  struct Case {
    std::string url;
    const char* status;
  };
  const Case cases[] = {
      {"https://localhost:" + std::to_string(server.tls_port()), "200"},
      {"http://127.0.0.1:" + std::to_string(server.port()), "401"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    xsi_test::Fixture f;
    const std::string ca = pki.pem("xsi_ca");
    f.comm.comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
    f.make(xsi_test::settingsFor(k.url));
    Completions c;
    auto r = f.shared().queueAction(makeAction("GET", "/secret/doc"), c.callback());
    ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 1; }, 30000));
    EXPECT_EQ(xsi_test::text(c.done[0]->responseStatusCode.ref()), k.status);
    if (std::string(k.status) == "200") EXPECT_EQ(xsi_test::text(c.done[0]->responseBody), "<doc/>");
  }
}

}  // namespace

namespace {

std::vector<kivo::shared_ptr<const kivo::incident::entry>> entriesOf(cert_trust_test::log_capture& log, const std::string& op) {
  log.with("");  // drains the queue
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> out;
  for (const auto& e : log.entries)
    if (std::string(e->message.view()).rfind(op, 0) == 0) out.push_back(e);
  return out;
}

// The log tells a dropped request's completion and a failed exchange apart,
// and never shows the password or the Authorization value.
TEST(XsiShared, TheLogNamesCanceledRequestsAndClientErrorsButNoCredentials) {
  FakeXsi server("digest", 300);
  REQUIRE_SERVER(server);
  server.script("GET", "/doc", {{200, "<ok/>"}});
  cert_trust_test::log_capture log;
  xsi_test::Fixture f;
  auto s = xsi_test::settingsFor(server.url());
  s.maxConnections = 1;
  f.make(s);
  Completions c;
  Shared::Request dropped = f.shared().queueAction(makeAction("GET", "/doc"), c.callback());
  Shared::Request kept = f.shared().queueAction(makeAction("GET", "/doc"), c.callback());
  ASSERT_TRUE(xsi_test::waitFor([&] { return !server.requests().empty(); }));
  dropped.reset();
  ASSERT_TRUE(xsi_test::waitFor([&] { return c.done.size() == 1; }));

  const auto done = entriesOf(log, "Broadsoft::Xsi::Hidden::Shared::actionDone");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(cert_trust_test::field(*done[0], "Request Status"), "Canceled");
  EXPECT_EQ(cert_trust_test::field(*done[1], "Request Status"), "Active");
  EXPECT_EQ(cert_trust_test::field(*done[1], "Http Client State"), "Done");
  EXPECT_NE(std::string(done[1]->message.view()).find("\nHTTP/1.1 200 OK\n"), std::string::npos) << done[1]->message.view();
  const auto started = entriesOf(log, "Broadsoft::Xsi::Hidden::Shared::startAction");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(std::string(started[0]->message.view()).find("\nGET /doc\n"), std::string::npos) << started[0]->message.view();
  for (const auto& e : log.entries) {
    std::string all(e->message.view());
    for (const auto& field : e->fields) all += std::string(field.value.view());
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_EQ(all.find("Digest username"), std::string::npos) << all;
  }

  // A refused connection: state Error and the client's errors.
  log.clear();
  xsi_test::Fixture g;
  g.make(xsi_test::settingsFor("http://127.0.0.1:" + std::to_string(http_test::free_port())));
  Completions d;
  auto r = g.shared().queueAction(makeAction("GET", "/doc"), d.callback());
  ASSERT_TRUE(xsi_test::waitFor([&] { return d.done.size() == 1; }));
  const auto failed = entriesOf(log, "Broadsoft::Xsi::Hidden::Shared::actionDone");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(cert_trust_test::field(*failed[0], "Http Client State"), "Error");
  EXPECT_NE(cert_trust_test::field(*failed[0], "Http Client Error"), "(absent)");
  EXPECT_NE(cert_trust_test::field(*failed[0], "Http Client Error"), "");
}

}  // namespace

namespace {

// Destroying the client abandons running exchanges: requests the services
// still hold stay valid but are never completed.
TEST(XsiShared, RequestsOutlivingTheClientAreNeverCompleted) {
  FakeXsi server("", 300);
  REQUIRE_SERVER(server);
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor(server.url()));
  Completions c;
  std::vector<Shared::Request> requests;
  for (int i = 0; i < 7; ++i) requests.push_back(f.shared().queueAction(makeAction("GET", "/doc"), c.callback()));
  ASSERT_TRUE(xsi_test::waitFor([&] { return server.requests().size() >= 1; }));
  f.client.reset();
  xsi_test::waitFor([] { return false; }, 600);
  EXPECT_TRUE(c.done.empty());
  for (const auto& r : requests) EXPECT_TRUE(r->action) << "the action stays with its request";
}

}  // namespace
