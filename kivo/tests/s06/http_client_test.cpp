// Whole HTTP exchanges through the communicator's sockets: against nginx
// (files, gzip, redirects, Basic authentication, cookies, kept connections,
// TLS with a test CA) and against a scripted python3 server for the answers
// nginx never gives (chunked identity bodies, truncation, malformed headers,
// a kept connection the server has closed, silence until the time-out).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../s03/cert_trust_test_support.h"
#include "http_support.h"
#include "kivo_net_http_auth.h"
#include "kivo_net_http_cookies.h"
#include "kivo_stream.h"
#include "platform/clock.h"

#include <openssl/evp.h>
#include <zlib.h>

namespace {

namespace http = kivo::network::http;
using http_test::canned;

const char* const nginx_locations = R"(
    gzip on; gzip_types text/plain; gzip_min_length 1;
    location /plain/ { gzip off; }
    location = /host { return 200 "$http_host|$request_uri"; }
    location = /echo { return 200 "auth=[$http_authorization] cookie=[$http_cookie]"; }
    location = /set-cookie { add_header Set-Cookie "sid=abc123; Path=/"; return 200 "set"; }
    location = /r0 { return 302 /r1; }
    location = /r1 { return 302 /r2; }
    location = /r2 { return 302 /r3; }
    location = /r3 { return 302 /r4; }
    location = /r4 { return 302 /r5; }
    location = /r5 { return 302 /plain/small.txt; }
    location = /see-other { return 303 /method; }
    location = /temporary { return 307 /method; }
    location = /method { return 200 "$request_method $http_content_length"; }
    location /secret/ { auth_basic "area"; auth_basic_user_file @DIR@/htpasswd; }
)";

std::string big_text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "row " + std::to_string(i) + " of a text that compresses well\n";
  s.resize(n);
  return s;
}

struct nginx_fixture {
  http_test::nginx server{nginx_locations};
  std::string small = "a small file\n";
  std::string big = big_text(3 << 20);
  nginx_fixture() {
    if (!server.running()) return;
    std::system(("mkdir -p " + server.dir() + "/www/plain " + server.dir() + "/www/secret").c_str());
    http_test::write_file(server.dir() + "/www/plain/small.txt", small);
    http_test::write_file(server.dir() + "/www/plain/big.txt", big);
    http_test::write_file(server.dir() + "/www/big.txt", big);
    http_test::write_file(server.dir() + "/www/secret/page.txt", "secret page");
    http_test::write_file(server.dir() + "/htpasswd", "user:{PLAIN}secret\n");
  }
};

#define REQUIRE_NGINX(f)                                                        \
  if (!http_test::have_tool("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) \
    GTEST_SKIP() << "nginx is not installed";                                  \
  ASSERT_TRUE((f).server.running()) << "nginx did not start"

TEST(HttpClient, BodiesArriveWhateverTheirFramingAndTheConnectionIsKept) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  http_test::comm_fixture t;
  http::client_options o;
  int connects = 0;
  o.connecting_callback = kivo::callback<void(kivo::string_ref, uint16_t)>([&](kivo::string_ref, uint16_t) { ++connects; });
  http::client c(t.comm, o, "Test");
  struct row {
    const char* path;
    const std::string* body;
    const char* encoding;  // Content-Encoding of the answer
  };
  const row rows[] = {
      {"/plain/small.txt", &f.small, ""},
      {"/plain/big.txt", &f.big, ""},
      {"/big.txt", &f.big, "gzip"},  // gzip on: chunked framing, inflated here
      {"/plain/small.txt", &f.small, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(http_test::run(c, "GET", f.server.url(r.path)));
    ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
    EXPECT_EQ(c.status_code(), "200");
    EXPECT_TRUE(http_test::body_text(c) == *r.body) << http_test::body_text(c).size();
    const auto& fields = c.request().fields();
    const int32_t ce = http::headers::find(fields, "Content-Encoding");
    EXPECT_EQ(ce < fields.size() ? std::string(fields[ce].value.c_str()) : std::string(), r.encoding);
  }
  EXPECT_EQ(connects, 1);  // every exchange on the one kept connection

  // The Host field carries the port, the target the query without the fragment.
  ASSERT_TRUE(http_test::run(c, "GET", f.server.url("/host?a=1&b=2#frag")));
  EXPECT_EQ(http_test::body_text(c), "127.0.0.1:" + std::to_string(f.server.port()) + "|/host?a=1&b=2");
}

TEST(HttpClient, ABodyGoesToTheSinkOnlyFor200) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  http_test::comm_fixture t;
  http::client c(t.comm, "Test");
  struct collecting_sink final : kivo::serializer {
    std::string* out;
    explicit collecting_sink(std::string* o) : out(o) {}
    kivo::seekable* as_seekable() override { return nullptr; }
    int32_t write(kivo::array_const_ref<uint8_t> d) override {
      out->append(reinterpret_cast<const char*>(d.data()), size_t(d.count()));
      return d.count();
    }
    int64_t available() override { return kivo::unknown_length; }
  };
  std::string sunk;
  // Inflated from chunked framing, and straight from a length-framed body.
  for (const char* path : {"/big.txt", "/plain/big.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(http_test::run(c, "GET", f.server.url(path), {}, {},
                               http::response_destination(kivo::auto_ptr<kivo::serializer>(new collecting_sink(&sunk)))));
    EXPECT_TRUE(sunk == f.big) << sunk.size();
    EXPECT_EQ(c.response_body().size(), 0);
    sunk.clear();
  }
  ASSERT_TRUE(http_test::run(c, "GET", f.server.url("/missing"), {}, {},
                             http::response_destination(kivo::auto_ptr<kivo::serializer>(new collecting_sink(&sunk)))));
  EXPECT_EQ(c.status_code(), "404");
  EXPECT_EQ(sunk, "");
  EXPECT_NE(http_test::body_text(c).find("404"), std::string::npos);
}

TEST(HttpClient, RedirectsFollowTheLimitAndTheMethodRules) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  http_test::comm_fixture t;
  {
    http::client c(t.comm, "Test");
    ASSERT_TRUE(http_test::run(c, "GET", f.server.url("/r0")));
    EXPECT_EQ(c.status_code(), "302");  // not followed by default
  }
  http::client_options o;
  o.max_redirects = 5;
  http::client c(t.comm, o, "Test");
  ASSERT_TRUE(http_test::run(c, "GET", f.server.url("/r1")));
  EXPECT_EQ(c.status_code(), "200");
  EXPECT_EQ(http_test::body_text(c), f.small);
  ASSERT_TRUE(http_test::run(c, "GET", f.server.url("/r0")));
  EXPECT_EQ(c.status_code(), "302");
  EXPECT_EQ(c.redirect_count(), 5);

  struct row {
    const char* path;
    const char* answer;
  };
  const row rows[] = {{"/see-other", "GET 0"}, {"/temporary", "POST 9"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string body = "form=data";
    kivo::auto_ptr<kivo::deserializer> source(new kivo::hidden::blob_deserializer<>(http_test::bytes_of(body)));
    ASSERT_TRUE(http_test::run(c, "POST", f.server.url(r.path), {}, http::request_body(std::move(source))));
    EXPECT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
    EXPECT_EQ(http_test::body_text(c), r.answer);
  }
}

TEST(HttpClient, BasicCredentialsGoOnlyWhereTheSettingsAllow) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  http_test::comm_fixture t;
  struct row {
    const char* name;
    const char* url_credentials;
    const char* user;
    int32_t methods;
    const char* status;
  };
  const row rows[] = {
      {"no credentials", "", "", 6, "401"},
      {"Basic not allowed on a plain connection by default", "", "user", 6, "401"},
      {"allowed on plain connections", "", "user", 7, "200"},
      {"credentials in the URL", "user:secret@", "", 1, "200"},
      {"wrong password", "", "someone", 7, "401"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::client_options o;
    o.auth.methods = r.methods;
    o.auth.user = r.user;
    o.auth.password = "secret";
    http::client c(t.comm, o, "Test");
    const std::string url = "http://" + std::string(r.url_credentials) + "127.0.0.1:" + std::to_string(f.server.port()) +
                            "/secret/page.txt";
    ASSERT_TRUE(http_test::run(c, "GET", url));
    EXPECT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
    EXPECT_EQ(c.status_code(), r.status);
  }
}

TEST(HttpClient, CookiesTravelBetweenClientsThroughTheJar) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  http_test::comm_fixture t;
  http::cookies jar;
  http::client a(t.comm, &jar, http::client_options(), "A");
  http::client b(t.comm, &jar, http::client_options(), "B");
  ASSERT_TRUE(http_test::run(b, "GET", f.server.url("/echo")));
  EXPECT_EQ(http_test::body_text(b), "auth=[] cookie=[]");
  ASSERT_TRUE(http_test::run(a, "GET", f.server.url("/set-cookie")));
  EXPECT_EQ(jar.domains().size(), 1);
  // Set through one client, sent by the other.
  ASSERT_TRUE(http_test::run(b, "GET", f.server.url("/echo")));
  EXPECT_EQ(http_test::body_text(b), "auth=[] cookie=[sid=abc123]");
}

TEST(HttpClient, ARedirectToAnotherOriginDropsCredentialsAndCookies) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  const std::string target = f.server.url("/echo");
  http_test::scripted_server first({{"HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"},
                                    {"HTTP/1.1 302 Found\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n"},
                                    {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  if (!first.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  http::client_options o;
  o.max_redirects = 3;
  http::client c(t.comm, o, "Test");
  const kivo::array<kivo::string_pair> fields{{"Authorization", "Bearer abc"}, {"Cookie", "k=v"}};
  ASSERT_TRUE(http_test::run(c, "GET", first.url("/start"), fields));
  EXPECT_EQ(http_test::body_text(c), "auth=[] cookie=[]");
  // Within the origin the fields stay.
  ASSERT_TRUE(http_test::run(c, "GET", first.url("/start"), fields));
  EXPECT_EQ(http_test::body_text(c), "ok");
  const auto reqs = first.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].find("Authorization: Bearer abc"), std::string::npos);
}

TEST(HttpClient, ScriptedAnswers) {
  http_test::comm_fixture t;
  struct row {
    const char* name;
    std::vector<canned> answers;
    bool done;
    const char* status;
    const char* body;
    const char* error;  // part of the error text when not done
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n3\r\nefg\r\n0\r\nT: 1\r\n\r\n";
  const row rows[] = {
      {"chunked identity body", {{chunked}}, true, "200", "abcdefg", ""},
      {"body until the close", {{"HTTP/1.0 200 OK\r\n\r\nuntil close", true}}, true, "200", "until close", ""},
      {"truncated Content-Length body", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}}, false, "", "",
       "GENERIC(2)"},
      {"chunked body cut between chunks", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true}},
       false, "", "", "Unexpected end of stream."},
      {"malformed header", {{"HTTP/1.1 200 OK\r\nA: b\rC: d\r\n\r\n", true}}, false, "", "", "Ill-formed server response."},
      {"unsupported encoding", {{"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 0\r\n\r\n"}}, false, "", "",
       "Content-Encoding: br"},
      {"closed before any header", {{"", true}}, false, "", "", "GENERIC(3)"},
      {"two different Content-Length values",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", true}}, false, "", "",
       "Ill-formed server response."},
      {"the same Content-Length twice", {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"}},
       true, "200", "abc", ""},
      {"interim answers before the final one",
       {{"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
       true, "200", "ok", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http_test::scripted_server s(r.answers);
    if (!s.running()) GTEST_SKIP() << "python3 is not available";
    http::client c(t.comm, "Test");
    ASSERT_TRUE(http_test::run(c, "GET", s.url("/x")));
    if (r.done) {
      ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
      EXPECT_EQ(c.status_code(), r.status);
      EXPECT_EQ(http_test::body_text(c), r.body);
    } else {
      EXPECT_EQ(c.current_state(), http::client::state::error);
      EXPECT_NE(http_test::error_text(c).find(r.error), std::string::npos) << http_test::error_text(c);
    }
  }
}

TEST(HttpClient, AKeptConnectionClosedByTheServerIsReplacedOnce) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  http_test::scripted_server s({{ok, true}, {ok}, {ok, true}, {"", true}, {"", true}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  http::client c(t.comm, "Test");
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/1")));
  ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
  http_test::pump_for(100);  // the server's close arrives while the connection is idle
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/2")));
  ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
  EXPECT_EQ(http_test::body_text(c), "ok");
  EXPECT_EQ(s.connections(), 2);
  // The answer after that is followed by a close, and the next connection
  // closes without an answer: the retry's failure is the result.
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/3")));
  http_test::pump_for(100);
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/4")));
  EXPECT_EQ(c.current_state(), http::client::state::error);
}

// A response followed by bytes beyond its Content-Length: they are no
// answer to the next request, which goes out on a new connection.
TEST(HttpClient, BytesBeyondTheBodyAreNotTheNextResponse) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
  http_test::scripted_server s({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + smuggled},
                                {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngenuine"}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  http::client c(t.comm, "Test");
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/1")));
  ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
  EXPECT_EQ(http_test::body_text(c), "ok");
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/2")));
  ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
  EXPECT_EQ(http_test::body_text(c), "genuine");
  EXPECT_EQ(s.connections(), 2);
  EXPECT_EQ(s.requests().size(), 2u);
}

// Interim answers show the server is alive but do not extend the wait for
// the final one: the inactivity time-out still counts from the request.
TEST(HttpClient, InterimAnswersDoNotPostponeTheTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  platform::scoped_virtual_time clock;
  http_test::comm_fixture t;
  http::client c(t.comm, "Test");
  bool ended = false;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow";
  ASSERT_TRUE(c.start_request("GET", kivo::string(url.c_str()).ref(), {}, {}, {},
                              kivo::callback<void(http::client&)>([&](http::client&) { ended = true; })));
  int peer = -1;
  ASSERT_TRUE(http_test::pump_until([&] { return (peer = ::accept(listener, nullptr, nullptr)) >= 0; }, 10000));
  std::string request;
  ASSERT_TRUE(http_test::pump_until([&] {
    char b[4096];
    const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) request.append(b, size_t(n));
    return request.find("\r\n\r\n") != std::string::npos;
  }, 10000));
  http_test::pump_for(50);
  const char interim[] = "HTTP/1.1 102 Processing\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    clock.time().advance_ms(20000);
    ASSERT_EQ(::send(peer, interim, sizeof interim - 1, MSG_NOSIGNAL), ssize_t(sizeof interim - 1));
    http_test::pump_for(200);
  }
  // 40 s after the request, 20 s after the last interim answer.
  http_test::pump_until([&] { return ended; }, 5000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(c.current_state(), http::client::state::error);
  EXPECT_NE(http_test::error_text(c).find("HTTP(3)"), std::string::npos) << http_test::error_text(c);
  ::close(peer);
  ::close(listener);
}

TEST(HttpClient, ExpectContinueWaitsForTheInterimAnswer) {
  http_test::comm_fixture t;
  // The server that refuses with 417 gets no body.
  canned refused{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"};
  refused.no_continue = true;
  http_test::scripted_server s({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"}, refused,
                                {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  http::client c(t.comm, "Test");
  ASSERT_TRUE(http_test::run(c, "POST", s.url("/up"), {}, http::request_body(http_test::bytes_of("payload"))));
  EXPECT_EQ(http_test::body_text(c), "good");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("Expect: 100-continue\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 7), "payload");
  ASSERT_TRUE(http_test::run(c, "POST", s.url("/up"), {}, http::request_body(http_test::bytes_of("payload"))));
  EXPECT_EQ(c.status_code(), "417");
  EXPECT_EQ(c.current_state(), http::client::state::done);
  // The refused body was never sent, and the connection is not used again.
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/after")));
  EXPECT_EQ(http_test::body_text(c), "next");
  reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].substr(reqs[1].size() - 4), "\r\n\r\n");
  EXPECT_EQ(s.connections(), 2);
}

TEST(HttpClient, UnsafeUrlsAndFieldsAreNeverSent) {
  http_test::scripted_server s({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  struct row {
    const char* name;
    std::string url;
    kivo::array<kivo::string_pair> fields;
    const char* error;
  };
  const row rows[] = {
      {"space in the path", s.url("/a b"), {}, "Invalid characters in URL."},
      {"CR LF in the query", s.url("/a?x=1\r\nX-Injected: 1"), {}, "Invalid characters in URL."},
      {"LF in a field value", s.url("/a"), {{"X-Note", "a\nX-Injected: 1"}}, "Invalid header field."},
      {"ftp scheme", "ftp://127.0.0.1/a", {}, "Unsupported scheme."},
      {"no host", "http:///a", {}, "Missing host part."},
      {"bad port", "http://127.0.0.1:70000/a", {}, "Invalid port number."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::client c(t.comm, "Test");
    ASSERT_TRUE(http_test::run(c, "GET", r.url, r.fields));
    EXPECT_EQ(c.current_state(), http::client::state::error);
    EXPECT_NE(http_test::error_text(c).find(r.error), std::string::npos) << http_test::error_text(c);
  }
  http_test::pump_for(50);
  EXPECT_TRUE(s.requests().empty());
}

TEST(HttpClient, ASilentServerTimesOutInVirtualTime) {
  http_test::scripted_server s({{"", false, true}, {"", false, true}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  platform::scoped_virtual_time clock;
  http_test::comm_fixture t;
  size_t round = 0;
  for (uint32_t timeout : {30000u, 0u}) {
    ++round;
    SCOPED_TRACE(timeout);
    http::client_options o;
    o.timeout = timeout;
    http::client c(t.comm, o, "Test");
    bool ended = false;
    ASSERT_TRUE(c.start_request("GET", kivo::string(s.url("/").c_str()).ref(), {}, {}, {},
                                kivo::callback<void(http::client&)>([&](http::client&) { ended = true; })));
    // The header goes out; then nothing comes back.
    ASSERT_TRUE(http_test::pump_until([&] { return s.requests().size() >= round; }, 10000));
    http_test::pump_for(50);
    clock.time().advance_ms(29999);
    http_test::pump_for(50);
    EXPECT_FALSE(ended);
    clock.time().advance_ms(100000);
    http_test::pump_until([&] { return ended; }, 2000);
    if (timeout == 0) {
      EXPECT_FALSE(ended);
      break;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.current_state(), http::client::state::error);
    EXPECT_NE(http_test::error_text(c).find("HTTP(3)"), std::string::npos) << http_test::error_text(c);
  }
}

TEST(HttpClient, HttpsThroughTheCommunicatorsTlsSocket) {
  if (!http_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  const std::string leaf_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost\n";
  ASSERT_TRUE(pki.ready() && pki.root("http_ca", "http_ca_key", "/CN=HTTP Test CA") &&
              pki.issue("http_leaf", "http_leaf_key", "/CN=localhost", "http_ca", "http_ca_key", leaf_ext));
  http_test::nginx server(std::string(nginx_locations), pki.pem("http_leaf"),
                          http_test::read_file(pki.file("http_leaf_key.key")));
  if (!http_test::have_tool("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(server.running());
  const std::string big = big_text(1 << 20);
  std::system(("mkdir -p " + server.dir() + "/www/plain").c_str());
  http_test::write_file(server.dir() + "/www/plain/big.txt", big);
  http_test::write_file(server.dir() + "/www/big.txt", big);

  http_test::comm_fixture t;
  const std::string ca = pki.pem("http_ca");
  t.comm.set_certificate_store(kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
  http::client_options o;
  int connects = 0;
  o.connecting_callback = kivo::callback<void(kivo::string_ref, uint16_t)>([&](kivo::string_ref, uint16_t) { ++connects; });
  http::client c(t.comm, o, "Test");
  const std::string base = "https://localhost:" + std::to_string(server.tls_port());
  for (const char* path : {"/plain/big.txt", "/big.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(http_test::run(c, "GET", base + path, {}, {}, {}, 30000));
    ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
    EXPECT_TRUE(http_test::body_text(c) == big);
  }
  EXPECT_EQ(connects, 1);
  ASSERT_TRUE(http_test::run(c, "GET", base + "/host"));
  EXPECT_EQ(http_test::body_text(c), "localhost:" + std::to_string(server.tls_port()) + "|/host");

  // Without the CA in the store the chain check fails the connection.
  http_test::comm_fixture u;
  http::client d(u.comm, "Test");
  ASSERT_TRUE(http_test::run(d, "GET", base + "/host"));
  EXPECT_EQ(d.current_state(), http::client::state::error);
}

}  // namespace

namespace {

std::string md5_hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

TEST(HttpClient, DigestChallengesAreAnsweredOnceWithAVerifiableResponse) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n0nce\", qop=\"auth\", opaque=\"op\"\r\nContent-Length: 0\r\n\r\n";
  http_test::scripted_server s({{challenge}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {challenge}, {challenge}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  http::client_options o;
  o.auth.user = "user";
  o.auth.password = "pw";
  http::client c(t.comm, o, "Test");
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/d?x=1")));
  EXPECT_EQ(c.status_code(), "200");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(http_test::field_of(reqs[0], "Authorization"), "");
  kivo::string u, realm, domain, alg, uri, nonce, opaque, qop, cnonce, nc, response;
  kivo::network::http::auth::digest::header::authorization_string h(http_test::field_of(reqs[1], "Authorization").c_str());
  h.get(u, realm, domain, alg, uri, nonce, opaque, qop, cnonce, nc, response);
  namespace auth = kivo::network::http::auth;
  const auto text = [](const kivo::string& v) {
    const kivo::string_ref r = auth::unquote(v.ref());
    return std::string(r.data(), size_t(r.count()));
  };
  EXPECT_EQ(text(uri), "/d?x=1");
  const std::string ha1 = md5_hex("user:r:pw"), ha2 = md5_hex("GET:/d?x=1");
  EXPECT_EQ(text(response), md5_hex(ha1 + ":n0nce:" + text(nc) + ":" + text(cnonce) + ":auth:" + ha2));

  // A stale nonce is answered again with the new one.
  const std::string stale =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"fresh\", qop=\"auth\", "
      "stale=true\r\nContent-Length: 0\r\n\r\n";
  http_test::scripted_server t2({{challenge}, {stale}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  http::client e(t.comm, o, "Test");
  ASSERT_TRUE(http_test::run(e, "GET", t2.url("/s")));
  EXPECT_EQ(e.status_code(), "200");
  reqs = t2.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(http_test::field_of(reqs[1], "Authorization").find("nonce=\"n0nce\""), std::string::npos);
  EXPECT_NE(http_test::field_of(reqs[2], "Authorization").find("nonce=\"fresh\""), std::string::npos);

  // A server that repeats the same challenge gets one more try, not a loop.
  http::client d(t.comm, o, "Test");
  ASSERT_TRUE(http_test::run(d, "GET", s.url("/d")));
  EXPECT_EQ(d.current_state(), http::client::state::done);
  EXPECT_EQ(d.status_code(), "401");
  EXPECT_EQ(s.requests().size(), 4u);
}

TEST(HttpClient, ThroughAProxyAndFallingBackToDirect) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  http_test::scripted_server proxy({{ok}, {ok}, {ok}});
  if (!proxy.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  http::client_options o;
  o.proxy_address = kivo::network::address::from_string("127.0.0.1", proxy.port());
  std::vector<std::string> connects;
  o.connecting_callback = kivo::callback<void(kivo::string_ref, uint16_t)>(
      [&](kivo::string_ref h, uint16_t p) { connects.push_back(std::string(h.data(), size_t(h.count())) + ":" + std::to_string(p)); });
  http::client c(t.comm, o, "Test");
  ASSERT_TRUE(http_test::run(c, "GET", "http://origin.example.test:8080/p?q=1#f"));
  ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
  ASSERT_TRUE(http_test::run(c, "GET", "http://other.example.test/z"));
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "GET http://origin.example.test:8080/p?q=1 HTTP/1.1");
  EXPECT_EQ(http_test::field_of(reqs[0], "Host"), "origin.example.test:8080");
  EXPECT_EQ(reqs[1].substr(0, reqs[1].find("\r\n")), "GET http://other.example.test:80/z HTTP/1.1");
  EXPECT_EQ(connects, std::vector<std::string>{"127.0.0.1:" + std::to_string(proxy.port())});
  EXPECT_EQ(proxy.connections(), 1);

  // A proxy that cannot be reached: with the fallback the origin is asked directly.
  http_test::scripted_server origin({{ok}});
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    http::client_options p;
    p.proxy_address = kivo::network::address::from_string("127.0.0.1", http_test::free_port());
    p.proxy_fallback = fallback;
    http::client d(t.comm, p, "Test");
    ASSERT_TRUE(http_test::run(d, "GET", origin.url("/direct")));
    EXPECT_EQ(d.current_state(), fallback ? http::client::state::done : http::client::state::error);
  }
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].substr(0, 16), "GET /direct HTTP");
}

}  // namespace

namespace {

// A gzip body that inflates beyond what a client keeps in memory stops the
// exchange instead of growing without bound.
TEST(HttpClient, AnInflatingBodyBeyondTheMemoryBoundFails) {
  const std::string packed = http_test::compress(std::string(size_t(http::client::max_body_in_memory) + 4096, '\0'), 31);
  http_test::scripted_server s({{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(packed.size()) + "\r\n\r\n" + packed}});
  if (!s.running()) GTEST_SKIP() << "python3 is not available";
  http_test::comm_fixture t;
  http::client c(t.comm, "Test");
  ASSERT_TRUE(http_test::run(c, "GET", s.url("/bomb"), {}, {}, {}, 120000));
  EXPECT_EQ(c.current_state(), http::client::state::error);
  EXPECT_NE(http_test::error_text(c).find("Response body too large."), std::string::npos) << http_test::error_text(c);
  EXPECT_LE(c.response_body().size(), http::client::max_body_in_memory + 1);
  // The buffer never grew past the bound either (it once reached half as much again).
  EXPECT_LE(c.response_body().capacity(), http::client::max_body_in_memory + 1);
}

}  // namespace

namespace {

namespace ki = kivo::incident;

// Every entry logged while it lives: message, fields and attachment as one text.
struct http_log_recorder : ki::consumer {
  http_log_recorder()
      : ki::consumer(kivo::string("http_test"),
                     kivo::make_shared<const ki::filter>([](const ki::filter_input& in) -> ki::filter_result {
                       return in.severity >= ki::debug_severity ? ki::wants_tap | ki::wants_dispatch : 0;
                     })) {}
  void consume(const kivo::shared_ptr<const ki::entry>& e) override {
    std::string text(e->message.c_str());
    for (const auto& f : e->fields) text += std::string("\n") + f.name.c_str() + "=" + f.value.c_str();
    text += std::string("\n") + e->attachment.c_str();
    std::lock_guard<std::mutex> g(mutex);
    entries.push_back(text);
  }
  int count(const std::string& part) {
    http_test::pump_for(200);
    std::lock_guard<std::mutex> g(mutex);
    int n = 0;
    for (const auto& t : entries) n += t.find(part) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

TEST(HttpClient, LoggedHeadersHideCredentialsAndCookies) {
  nginx_fixture f;
  REQUIRE_NGINX(f);
  http_log_recorder log;
  http_test::comm_fixture t;
  http::client_options o;
  o.auth.methods = 7;
  o.auth.user = "user";
  o.auth.password = "secret";
  http::client c(t.comm, o, "Test");
  const kivo::array<kivo::string_pair> fields{{"Cookie", "session=s3cr3t"}, {"X-Api-Token", "t0ken"}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(http_test::run(c, "GET", f.server.url("/secret/page.txt?password=p4ss"), fields));
    EXPECT_EQ(c.status_code(), "200");
  }
  EXPECT_GE(log.count("Authorization: Basic ********"), 1);
  EXPECT_GE(log.count("Cookie: ********"), 1);
  EXPECT_GE(log.count("X-Api-Token: ********"), 1);
  EXPECT_EQ(log.count("dXNlcjpzZWNyZXQ="), 0);  // base64 of user:secret
  EXPECT_EQ(log.count("s3cr3t"), 0);
  EXPECT_EQ(log.count("t0ken"), 0);
  EXPECT_EQ(log.count("p4ss"), 0);
  EXPECT_EQ(log.count("Sending Basic credentials over a plain connection."), 1);
}

}  // namespace
