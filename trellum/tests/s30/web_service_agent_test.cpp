// The web-service agent against real servers on loopback: a JSON echo
// server (Flask, plain and TLS) that reports what arrived, and nginx for
// kept connections, authentication and large downloads. Covers the
// template passes and where secrets may go, header and body building,
// multipart and file bodies, the streaming form, client reuse and the
// autoreset in virtual time, and the start failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "WebServiceAgent.h"
#include "http_support.h"
#include "kivo_json_text.h"
#include "kivo_net_http_cookies.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_stream_file.h"
#include "net_namespace_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "s03/cert_trust_test_support.h"
#include "web_service_support.h"

namespace {

namespace ws = Softphone::WebService;
namespace http = kivo::network::http;

kivo::string k(const std::string& s) { return kivo::string(kivo::string_ref(s.data(), int32_t(s.size()))); }
std::string s(kivo::string_ref r) { return std::string(r.data(), size_t(r.count())); }

// What a completion received.
struct outcome {
  bool arrived = false;
  std::string code, body, message;
  bool successful = false;
  std::string errors;
};

bool start(ws::AgentContextFree& agent, outcome& out, const ws::Parameters* parameters = nullptr,
           const ws::Files* files = nullptr, http::cookies* jar = nullptr) {
  out = outcome();
  return agent.doStart(kivo::callback<void(const ws::Response&)>([&out](const ws::Response& r) {
                         out.arrived = true;
                         out.code = s(r.statusCode());
                         out.body = s(r.body);
                         out.message = s(r.message);
                         out.successful = r.isSuccessful();
                         out.errors = s(r.errors.to_string());
                       }),
                       parameters, jar, files);
}

bool run(ws::AgentContextFree& agent, outcome& out, const ws::Parameters* parameters = nullptr,
         const ws::Files* files = nullptr) {
  return start(agent, out, parameters, files) && http_test::pump_until([&] { return out.arrived; }, 120000);
}

// Handles what the loop holds now (delivered messages, fired timers).
void drain() { platform::pump_run_until([] { return platform::pending_window_messages() == 0; }, 5000); }

ws::RequestSettings request(const std::string& url, const std::string& body = "", const std::string& type = "",
                            const std::string& headers = "") {
  ws::RequestSettings r;
  r.Url = k(url);
  r.PostData = k(body);
  r.ContentType = k(type);
  r.CustomHeaders = k(headers);
  r.Logging = ws::RequestSettings::Full;
  r.normalize();
  return r;
}

kivo::xml::tree account_tree() {
  kivo::xml::tree a(kivo::string_ref("account"));
  a.add("username", "alice smith");
  a.add("password", "acc pw");
  a.add("host", "example.test");
  return a;
}

#define PRIVATE_LOOPBACK()                                             \
  NET_NAMESPACE_TEST_PROLOGUE();                                       \
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip is not installed"; \
  ASSERT_TRUE(web_test::loopback_up())

#define REQUIRE_FLASK(server)                                                    \
  if (!web_test::have_flask()) GTEST_SKIP() << "python3 with Flask is not installed"; \
  ASSERT_TRUE((server).running()) << "the echo server did not start"

#define REQUIRE_NGINX(server)                                                   \
  if (!http_test::have_tool("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) \
    GTEST_SKIP() << "nginx is not installed";                                  \
  ASSERT_TRUE((server).running()) << "nginx did not start"

// A TLS certificate for "localhost" and 127.0.0.1 from a test CA, and the
// CA in the communicator's store.
struct test_tls {
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  bool ready = false;
  test_tls() {
    const std::string leaf_ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
    ready = pki.ready() && pki.root("ws_ca", "ws_ca_key", "/CN=Web Service Test CA") &&
            pki.issue("ws_leaf", "ws_leaf_key", "/CN=localhost", "ws_ca", "ws_ca_key", leaf_ext);
  }
  void trust(kivo::network::communicator2& comm) const {
    const std::string ca = pki.pem("ws_ca");
    comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
  }
};

// The template table: where each value lands, encoded for its place, over
// plain HTTP and over TLS; tokens never leave over plain HTTP, provider
// passwords do (with one warning per start), logs never show either.
TEST(WebServiceAgent, TemplatesFillUrlHeadersAndBodiesByContentType) {
  PRIVATE_LOOPBACK();
  test_tls tls;
  ASSERT_TRUE(tls.ready);
  web_test::echo_server plain;
  web_test::echo_server secure(tls.pki.file("ws_leaf.pem"), tls.pki.file("ws_leaf_key.key"));
  REQUIRE_FLASK(plain);
  ASSERT_TRUE(secure.running());

  const std::string query = "a b&c\"<'>";
  ws::Parameters parameters;
  parameters[kivo::string("query")] = k(query);
  parameters[kivo::string("authToken")] = "tok-123";
  parameters[kivo::string("password")] = "pw!";
  const kivo::xml::tree acct = account_tree();

  struct row {
    const char* type;
    std::string body;  // PostData "%query%|%authToken%|%password%" with query encoded
  } rows[] = {
      {"application/x-www-form-urlencoded", "a%20b%26c%22%3C'%3E|@TOK@|pw!"},
      {"application/json", "a b&c\\\"<'>|@TOK@|pw!"},
      {"application/json; charset=utf-8", query + "|@TOK@|pw!"},
      {"application/xml", "a b&amp;c&quot;&lt;&apos;&gt;|@TOK@|pw!"},
      {"text/plain", query + "|@TOK@|pw!"},
      {"Multipart/form-data", query + "|@TOK@|pw!"},
  };
  for (bool over_tls : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(over_tls ? "https " : "http ") + r.type);
      web_test::log_recorder log;
      http_test::comm_fixture t;
      tls.trust(t.comm);
      web_test::echo_server& server = over_tls ? secure : plain;
      ws::Agent agent(t.comm,
                      request(server.url("/echo/%account[username]%?pw=%password%&tok=%authToken%&q=%query%"),
                              "%query%|%authToken%|%password%", r.type,
                              "X-Token: %authToken%\nX-Pw: %account[password]%\n  no colon here  \nX-Raw: *query*"),
                      acct);
      agent.settings.Method = ws::RequestSettings::Post;
      // The echo in a response body holds the secrets: Basic logs no 200 body.
      agent.settings.Logging = ws::RequestSettings::Basic;
      outcome o;
      ASSERT_TRUE(run(agent, o, &parameters)) << o.errors;
      ASSERT_EQ(o.code, "200") << o.errors;
      const kivo::json::dict echo = web_test::parse_dict(o.body);
      const std::string tok = over_tls ? "tok-123" : "*****";
      auto expected_body = [&](std::string b) { return b.replace(b.find("@TOK@"), 5, tok); };
      EXPECT_EQ(s(echo.find("path")->get_string()), "/echo/alice smith");
      EXPECT_EQ(s(echo.find("query")->get_string()), "pw=pw!&tok=" + tok + "&q=a%20b%26c%22%3C'%3E");
      EXPECT_EQ(web_test::echoed_header(echo, "X-Token"), tok);
      EXPECT_EQ(web_test::echoed_header(echo, "X-Pw"), "acc%20pw");
      EXPECT_EQ(web_test::echoed_header(echo, "X-Raw"), query);
      EXPECT_EQ(web_test::echoed_header(echo, "Content-Type"), r.type);
      EXPECT_EQ(web_test::echoed_header(echo, "User-Agent"), "Vantrel Web Service Request");
      EXPECT_EQ(web_test::echoed_header(echo, "Expect"), "(absent)");
      EXPECT_EQ(web_test::echoed_header(echo, "Accept-Language"), "(absent)");
      EXPECT_EQ(s(echo.find("body")->get_string()), expected_body(r.body));

      const std::string logs = log.all_text();
      for (const char* secret : {"tok-123", "pw!", "acc pw", "acc%20pw"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
      EXPECT_NE(logs.find("url=" + server.url("/echo/alice%20smith?pw=*****&tok=*****&q=a%20b%26c%22%3C'%3E")),
                std::string::npos)
          << logs;
      EXPECT_EQ(log.count("a password goes to the server over a plain", kivo::incident::warning_severity),
                over_tls ? 0 : 1);
    }
  }
}

// An account server value that begins with https turns a plain template
// into a TLS URL: the second pass reveals the password there.
TEST(WebServiceAgent, AnHttpsAccountServerRevealsSecretsInTheSecondPass) {
  PRIVATE_LOOPBACK();
  test_tls tls;
  ASSERT_TRUE(tls.ready);
  web_test::echo_server secure(tls.pki.file("ws_leaf.pem"), tls.pki.file("ws_leaf_key.key"));
  REQUIRE_FLASK(secure);
  http_test::comm_fixture t;
  tls.trust(t.comm);
  kivo::xml::tree acct = account_tree();
  acct.add("server", secure.url("").c_str());
  acct.add("token", "t0k");
  ws::Agent agent(t.comm, request("*account[server]*/echo?u=%account[username]%&p=%account[password]%&t=%authToken%"),
                  acct);
  ws::Parameters parameters;
  parameters[kivo::string("authToken")] = "sso";
  outcome o;
  ASSERT_TRUE(run(agent, o, &parameters)) << o.errors;
  ASSERT_EQ(o.code, "200") << o.errors;
  EXPECT_EQ(s(web_test::parse_dict(o.body).find("query")->get_string()), "u=alice%20smith&p=acc%20pw&t=sso");
}

TEST(WebServiceAgent, CustomLinesOverrideDefaultsAndTheEngineAddsItsOwn) {
  PRIVATE_LOOPBACK();
  web_test::echo_server server;
  REQUIRE_FLASK(server);

  struct environment : ws::Agent::Environment {
    ws::Agent::ContextState current = ws::Agent::SoftphoneContextInitialized;
    std::string initial_template;
    ws::Agent::ContextState state() const override { return current; }
    kivo::string replaceUrlParameters(ws::AgentContextFree::Reveal reveal, Softphone::ParameterEncoding::Type encoding,
                                      kivo::string_ref text, const kivo::xml::tree& tree, const ws::Parameters& p,
                                      Softphone::UrlProcessor::Outcome* o) override {
      ws::Parameters own;
      p.for_each([&](const kivo::string& key, const kivo::string& value) { own[key] = value; });
      own[kivo::string("appname")] = "Trellum Test";
      kivo::small_string_map store;
      return Softphone::UrlProcessor::process(reveal, encoding, text, tree, &own, store, nullptr, o);
    }
    const kivo::xml::tree* findAccount(kivo::string_ref id) override {
      return id == kivo::string_ref("acc1") ? &stored : nullptr;
    }
    kivo::string localeName() override { return "de-DE"; }
    kivo::string userAgent(const kivo::xml::tree* a) override {
      return kivo::string("Engine/1 (") + (a ? a->find("username")->data.ref() : kivo::string_ref()) + ")";
    }
    kivo::string initialUserAgentTemplate() override { return k(initial_template); }
    kivo::string defaultUserAgent() override { return "Default/2"; }
    kivo::xml::tree stored = account_tree();
  } env;

  http_test::comm_fixture t;
  struct row {
    ws::Agent::ContextState state;
    const char* initial_template;
    const char* headers;
    const char* user_agent;
  } rows[] = {
      {ws::Agent::SoftphoneContextInitialized, "", "", "Engine/1 (alice smith)"},
      {ws::Agent::InitialContextCreated, "%appname% %query%", "", "Trellum%20Test q%201"},
      {ws::Agent::InitialContextCreated, "", "", "Default/2"},
      {ws::Agent::SoftphoneContextDestroyed, "", "", "Vantrel Web Service Request"},
      {ws::Agent::SoftphoneContextInitialized, "", "User-Agent: custom/1\nX-App: %appname%", "custom/1"},
  };
  ws::Agent::setEnvironment(&env);
  for (const row& r : rows) {
    SCOPED_TRACE(r.user_agent);
    env.current = r.state;
    env.initial_template = r.initial_template;
    ws::Agent agent(t.comm, request(server.url("/echo?a=%account[username]%"), "", "", r.headers), "acc1");
    ws::Parameters parameters;
    parameters[kivo::string("query")] = "q 1";
    outcome o;
    ASSERT_TRUE(run(agent, o, &parameters)) << o.errors;
    const kivo::json::dict echo = web_test::parse_dict(o.body);
    EXPECT_EQ(web_test::echoed_header(echo, "User-Agent"), r.user_agent);
    EXPECT_EQ(web_test::echoed_header(echo, "Accept-Language"), "de-DE");
    EXPECT_EQ(s(echo.find("query")->get_string()), "a=alice%20smith");
    if (*r.headers) {
      EXPECT_EQ(web_test::echoed_header(echo, "X-App"), "Trellum%20Test");
    }
  }
  ws::Agent::setEnvironment(nullptr);
}

TEST(WebServiceAgent, MultipartFormsAndFileBodies) {
  PRIVATE_LOOPBACK();
  web_test::echo_server server;
  REQUIRE_FLASK(server);
  http_test::comm_fixture t;
  const std::string dir = http_test::temp_dir();
  http_test::write_file(dir + "/doc.txt", "document text");
  http_test::write_file(dir + "/pic.bin", std::string("\x89PNG\r\n", 6));

  ws::Files files;
  ws::FileInfo doc;
  doc.contentType.parse("text/plain; charset=utf-8");
  doc.path = k(dir + "/doc.txt");
  doc.fileName = "doc.txt";
  files.insert_or_assign(kivo::string("doc"), doc);
  ws::FileInfo gone;
  gone.path = k(dir + "/missing.txt");
  files.insert_or_assign(kivo::string("gone"), gone);  // cannot be opened: an empty part
  ws::Parameters parameters;
  parameters[kivo::string("query")] = "a b&c";

  ws::Agent form(t.comm, request(server.url("/echo"), "plain = %query% & doc=%doc% & none=%nofile% & gone=%gone% & bare",
                                 "multipart/form-data; boundary=old; x=1"));
  outcome o;
  ASSERT_TRUE(run(form, o, &parameters, &files)) << o.errors;
  ASSERT_EQ(o.code, "200") << o.errors;
  kivo::json::dict echo = web_test::parse_dict(o.body);
  const std::string type = web_test::echoed_header(echo, "Content-Type");
  EXPECT_EQ(type.rfind("multipart/form-data;boundary=", 0), 0u) << type;
  EXPECT_EQ(type.find("old"), std::string::npos);
  EXPECT_NE(type.find(";x=1"), std::string::npos) << type;
  EXPECT_EQ(s(kivo::json::write(*echo.find("form")).ref()),
            R"([["plain","a b&c"],["none","%nofile%"],["gone",""],["bare",""]])");
  const kivo::json::array& parsed_files = echo.find("files")->get_array();
  ASSERT_EQ(parsed_files.size(), 1);
  EXPECT_EQ(s(kivo::json::write(parsed_files[0]).ref()),
            R"({"content_type":"text/plain;charset=utf-8","data":"document text","field":"doc","filename":"doc.txt"})");
  const std::string raw(echo.find("body")->get_string().view());
  size_t last = 0;
  for (const char* name : {"name=plain", "name=doc", "name=none", "name=gone", "name=bare"}) {
    const size_t at = raw.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }

  // A capital M is not the multipart type: the body goes as text.
  ws::Agent text(t.comm, request(server.url("/echo"), "doc=%doc%", "Multipart/form-data"));
  ASSERT_TRUE(run(text, o, &parameters, &files));
  EXPECT_EQ(s(web_test::parse_dict(o.body).find("body")->get_string()), "doc=%doc%");

  // No PostData and one file: the file is the body, its type the request's.
  ws::Files one;
  ws::FileInfo pic;
  pic.contentType.parse("image/png");
  pic.path = k(dir + "/pic.bin");
  one.insert_or_assign(kivo::string("pic"), pic);
  ws::Agent upload(t.comm, request(server.url("/upload"), "", "application/octet-stream"));
  upload.settings.Method = ws::RequestSettings::Put;
  ASSERT_TRUE(run(upload, o, nullptr, &one));
  echo = web_test::parse_dict(o.body);
  EXPECT_EQ(echo.find("size")->get_int(), 6);
  EXPECT_EQ(s(echo.find("type")->get_string()), "image/png");
  // The same with a file that is not there: an empty body, the request runs.
  one.find(kivo::string("pic"))->path = k(dir + "/nothing.bin");
  ASSERT_TRUE(run(upload, o, nullptr, &one));
  EXPECT_EQ(web_test::parse_dict(o.body).find("size")->get_int(), 0);
  std::system(("rm -rf " + dir).c_str());
}

// Files go out as they are read: a 200 MB body does not grow the process,
// and a large download streams into its sink.
TEST(WebServiceAgent, LargeBodiesAreStreamedBothWays) {
  PRIVATE_LOOPBACK();
  web_test::echo_server server;
  REQUIRE_FLASK(server);
  http_test::nginx files("location /files/ { root @DIR@/www; }");
  REQUIRE_NGINX(files);
  const std::string dir = http_test::temp_dir();
  const long big = 200L << 20;
  ASSERT_EQ(std::system(("head -c 1048576 /dev/urandom > " + dir + "/seed && for i in $(seq 200); do cat " + dir +
                         "/seed; done > " + dir + "/big.bin")
                            .c_str()),
            0);
  std::string sha1;
  {
    FILE* f = ::popen(("sha1sum " + dir + "/big.bin").c_str(), "r");
    char buf[64] = {};
    ASSERT_TRUE(f && std::fgets(buf, 41, f));
    sha1 = buf;
    ::pclose(f);
  }
  http_test::comm_fixture t;
  const long before = web_test::peak_rss_kb();
  ws::Files one;
  ws::FileInfo f;
  f.path = k(dir + "/big.bin");
  one.insert_or_assign(kivo::string("f"), f);
  ws::Agent upload(t.comm, request(server.url("/upload"), "", "application/octet-stream"));
  upload.settings.Method = ws::RequestSettings::Post;
  upload.settings.Logging = ws::RequestSettings::None;
  int64_t sent = 0;
  upload.progressCallback = kivo::callback<void(int64_t, int64_t)>([&](int64_t done, int64_t total) {
    if (total == big) sent = done;
  });
  outcome o;
  ASSERT_TRUE(run(upload, o, nullptr, &one)) << o.errors;
  ASSERT_EQ(o.code, "200") << o.errors;
  const kivo::json::dict echo = web_test::parse_dict(o.body);
  EXPECT_EQ(echo.find("size")->get_int(), big);
  EXPECT_EQ(s(echo.find("sha1")->get_string()), sha1);
  EXPECT_EQ(sent, big);

  // Download into a file sink.
  ASSERT_EQ(std::system(("mkdir -p " + files.dir() + "/www/files && cp " + dir + "/big.bin " + files.dir() +
                         "/www/files/big.bin").c_str()),
            0);
  const std::string target = dir + "/download.bin";
  using namespace kivo::filesystem2::file;
  {
    serializer_<handle> sink(open(path_text(k(target)), mode_create_always | mode_write));
    ws::Agent download(t.comm, request(files.url("/files/big.bin")));
    download.settings.Logging = ws::RequestSettings::None;
    bool done = false;
    std::string status;
    ASSERT_TRUE(download.doStart(kivo::callback<void(http::client*)>([&](http::client* c) {
                                   status = s(c->status_code());
                                   done = true;
                                 }),
                                 sink));
    ASSERT_TRUE(http_test::pump_until([&] { return done; }, 60000));
    EXPECT_EQ(status, "200");
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, big);
  // Both transfers together stay far below the size of one body.
  EXPECT_LT(web_test::peak_rss_kb() - before, 64L * 1024) << "peak grew from " << before << " KiB";
  std::system(("rm -rf " + dir).c_str());
}

// Reuse: with an autoreset window the client and its TLS connection serve a
// whole burst; without it every request connects anew.
TEST(WebServiceAgent, AutoresetKeepsTheConnectionForABurst) {
  PRIVATE_LOOPBACK();
  test_tls tls;
  ASSERT_TRUE(tls.ready);
  http_test::nginx server("location = /conn { return 200 \"$connection\"; }", tls.pki.pem("ws_leaf"),
                          http_test::read_file(tls.pki.file("ws_leaf_key.key")));
  REQUIRE_NGINX(server);
  http_test::comm_fixture t;
  tls.trust(t.comm);
  for (int autoreset : {30, 0}) {
    SCOPED_TRACE(autoreset);
    ws::Agent agent(t.comm, request("https://localhost:" + std::to_string(server.tls_port()) + "/conn"));
    agent.autoresetSeconds = autoreset;
    agent.settings.Logging = ws::RequestSettings::None;
    std::set<std::string> connections;
    for (int i = 0; i < 100; ++i) {
      outcome o;
      ASSERT_TRUE(run(agent, o)) << i;
      ASSERT_EQ(o.code, "200") << o.errors;
      connections.insert(o.body);
    }
    EXPECT_EQ(connections.size(), autoreset ? 1u : 100u);
  }
}

TEST(WebServiceAgent, AutoresetRunsInVirtualTime) {
  PRIVATE_LOOPBACK();
  http_test::nginx server("location = /conn { return 200 \"$connection\"; }");
  REQUIRE_NGINX(server);
  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  web_test::log_recorder log;
  ws::Agent agent(t.comm, request(server.url("/conn")));
  agent.autoresetSeconds = 30;
  outcome first, second;
  ASSERT_TRUE(run(agent, first));
  const http::client* kept = agent.client();
  ASSERT_NE(kept, nullptr);
  vt.time().advance_ms(10000);
  ASSERT_TRUE(run(agent, second));
  EXPECT_EQ(agent.client(), kept);
  EXPECT_EQ(first.body, second.body);  // one connection
  EXPECT_EQ(log.count("Cancelling autoreset because of a new request"), 1);
  EXPECT_EQ(log.count("Armed autoreset"), 2);
  vt.time().advance_ms(29999);
  drain();
  EXPECT_NE(agent.client(), nullptr);
  vt.time().advance_ms(1);
  ASSERT_TRUE(http_test::pump_until([&] { return agent.client() == nullptr; }, 10000));
  EXPECT_EQ(log.count("Autoresetting http_client because of a timeout"), 1);
}

TEST(WebServiceAgent, StartFailuresAndAbandonedRequests) {
  PRIVATE_LOOPBACK();
  web_test::echo_server server;
  REQUIRE_FLASK(server);
  http_test::comm_fixture t;
  web_test::log_recorder log;
  outcome o;

  // An invalid method: not started, the failure entry names it.
  ws::RequestSettings invalid = request(server.url("/echo"));
  invalid.Method = ws::RequestSettings::Invalid;
  ws::Agent a(t.comm, invalid);
  EXPECT_FALSE(start(a, o));
  // Account placeholders without an account, and an empty URL.
  ws::Agent b(t.comm, request(server.url("/echo?u=%account[username]%")));
  EXPECT_FALSE(start(b, o));
  ws::Agent c(t.comm, request("%nothing%"));
  ws::Parameters empty_value;
  empty_value[kivo::string("nothing")] = "";
  EXPECT_FALSE(start(c, o, &empty_value));
  // The streaming form takes no HEAD.
  ws::RequestSettings head = request(server.url("/echo"));
  head.Method = ws::RequestSettings::Head;
  ws::Agent d(t.comm, head);
  struct null_sink : kivo::serializer {
    kivo::seekable* as_seekable() override { return nullptr; }
    int32_t write(kivo::array_const_ref<uint8_t> b) override { return b.count(); }
    int64_t available() override { return kivo::unknown_length; }
  } sink;
  EXPECT_FALSE(d.doStart(kivo::callback<void(http::client*)>([](http::client*) {}), sink));
  EXPECT_EQ(log.count("Failed synchronously in commonStart."), 2);
  EXPECT_EQ(log.count("Failed to initiate web request."), 2);
  EXPECT_EQ(log.count("Returned success 0"), 1);
  bool invalid_named = false;
  for (const auto& l : log.lines())
    if (l.message.find("Failed to initiate") != std::string::npos)
      for (const auto& f : l.fields) invalid_named |= f.first == "Method" && f.second == "invalid";
  EXPECT_TRUE(invalid_named);

  // Destroyed after the client finished, before the posted delivery ran.
  bool delivered = false;
  {
    ws::Agent agent(t.comm, request(server.url("/echo")));
    agent.resetAfterRequest = false;
    ASSERT_TRUE(agent.doStart(kivo::callback<void(const ws::Response&)>([&](const ws::Response&) { delivered = true; })));
    ASSERT_TRUE(http_test::pump_until(
        [&] { return agent.client()->current_state() == http::client::state::done; }, 30000));
  }
  drain();
  EXPECT_FALSE(delivered);

  // Stopped while running: nothing arrives; a new start replaces the old.
  ws::Agent e(t.comm, request(server.url("/echo?n=1")));
  outcome stopped, replaced, last;
  ASSERT_TRUE(start(e, stopped));
  e.stop();
  ASSERT_TRUE(start(e, replaced));
  e.settings.Url = k(server.url("/echo?n=3"));
  ASSERT_TRUE(start(e, last));
  ASSERT_TRUE(http_test::pump_until([&] { return last.arrived; }, 30000));
  drain();
  EXPECT_FALSE(stopped.arrived);
  EXPECT_FALSE(replaced.arrived);
  EXPECT_EQ(s(web_test::parse_dict(last.body).find("query")->get_string()), "n=3");

  // No server: the response carries the client's errors.
  ws::Agent f(t.comm, request("http://127.0.0.1:" + std::to_string(http_test::free_port()) + "/x"));
  ASSERT_TRUE(run(f, o));
  EXPECT_TRUE(o.code.empty());
  EXPECT_FALSE(o.errors.empty());
  EXPECT_GE(log.count("Request failed: "), 1);
}

// A URL a server handed out goes as it is: its placeholders stay.
TEST(WebServiceAgent, LiteralUrlsAreNotExpanded) {
  PRIVATE_LOOPBACK();
  web_test::echo_server server;
  REQUIRE_FLASK(server);
  http_test::comm_fixture t;
  ws::Agent agent(t.comm, request(server.url("/echo?u=%account[username]%")), account_tree());
  agent.setLiteralUrl(k(server.url("/echo/next?x=%account[password]%&y=*query*")));
  ws::Parameters parameters;
  parameters[kivo::string("query")] = "q";
  outcome o;
  ASSERT_TRUE(run(agent, o, &parameters)) << o.errors;
  EXPECT_EQ(s(web_test::parse_dict(o.body).find("query")->get_string()), "x=%account[password]%&y=*query*");
  agent.setLiteralUrl("");
  ASSERT_TRUE(run(agent, o, &parameters));
  EXPECT_EQ(s(web_test::parse_dict(o.body).find("query")->get_string()), "u=alice%20smith");
}

TEST(WebServiceAgent, OptionsFollowTheDescription) {
  PRIVATE_LOOPBACK();
  http_test::nginx server(
      "location /auth/ { auth_basic \"area\"; auth_basic_user_file @DIR@/htpasswd; }\n"
      "location = /nf { return 404 \"not here\"; }\n"
      "location = /ok { return 200 \"fine body\"; }\n"
      "location = /since { return 200 \"$http_if_modified_since|$http_if_none_match\"; }");
  REQUIRE_NGINX(server);
  http_test::write_file(server.dir() + "/htpasswd", "user:{PLAIN}secret\n");
  ASSERT_EQ(std::system(("mkdir -p " + server.dir() + "/www/auth").c_str()), 0);
  http_test::write_file(server.dir() + "/www/auth/page.txt", "in");
  http_test::comm_fixture t;

  // Time-out and the adjusting callbacks.
  struct timeout_row {
    uint32_t seconds;
    uint32_t ms;
  } timeouts[] = {{0, 30000}, {5, 5000}};
  for (const timeout_row& r : timeouts) {
    ws::Agent agent(t.comm, request(server.url("/ok")));
    agent.settings.Timeout = r.seconds;
    uint32_t seen = 0;
    int redirects = -1;
    bool expect = true;
    agent.optionsCallback = kivo::callback<void(http::client_options&)>([&](http::client_options& o) {
      seen = o.timeout;
      redirects = o.max_redirects;
      expect = o.expect_continue;
    });
    outcome o;
    ASSERT_TRUE(run(agent, o));
    EXPECT_EQ(seen, r.ms);
    EXPECT_EQ(redirects, 5);
    EXPECT_FALSE(expect);
  }

  // Credentials only when both are set; Basic works over plain HTTP.
  struct auth_row {
    const char* user;
    const char* password;
    const char* code;
  } auth[] = {{"user", "secret", "200"}, {"user", "", "401"}, {"", "secret", "401"}};
  for (const auth_row& r : auth) {
    SCOPED_TRACE(std::string(r.user) + "/" + r.password);
    ws::RequestSettings settings = request(server.url("/auth/page.txt"));
    settings.AuthUsername = r.user;
    settings.AuthPassword = r.password;
    ws::Agent agent(t.comm, settings);
    outcome o;
    ASSERT_TRUE(run(agent, o));
    EXPECT_EQ(o.code, r.code);
  }

  // Conditional fields, URL and body hooks.
  ws::Agent since(t.comm, request(server.url("/since")));
  since.ifModifiedSince = 784111777;
  since.ifNoneMatch = "\"v1\"";
  outcome o;
  ASSERT_TRUE(run(since, o));
  EXPECT_EQ(o.body, "Sun, 06 Nov 1994 08:49:37 GMT|\"v1\"");
  ws::Agent hooked(t.comm, request(server.url("/nothing")));
  hooked.urlCallback = kivo::callback<void(kivo::string&)>([&](kivo::string& u) { u = k(server.url("/ok")); });
  ASSERT_TRUE(run(hooked, o));
  EXPECT_EQ(o.body, "fine body");

  // Logging: None writes no agent lines (the failure entries still come);
  // Basic shows a failed response's body but not a successful one's.
  struct log_row {
    enum Softphone::WebService::RequestSettings::Logging level;
    const char* path;
    int body_lines;
    int agent_lines;
  } levels[] = {{ws::RequestSettings::None, "/nf", 0, 0},
                {ws::RequestSettings::Basic, "/nf", 1, 1},
                {ws::RequestSettings::Basic, "/ok", 0, 1},
                {ws::RequestSettings::IncludeResponse, "/ok", 1, 1}};
  for (const log_row& r : levels) {
    SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.level));
    web_test::log_recorder log;
    {
      ws::Agent agent(t.comm, request(server.url(r.path)));
      agent.settings.Logging = r.level;
      ASSERT_TRUE(run(agent, o));
      ws::RequestSettings none = request("");
      none.Logging = r.level;
      ws::Agent failing(t.comm, none);
      EXPECT_FALSE(start(failing, o));
    }
    EXPECT_EQ(log.count("Request response body: "), r.body_lines);
    EXPECT_EQ(log.count("RequestFinished") > 0 ? 1 : 0, r.agent_lines);
    EXPECT_EQ(log.count("Destructed") > 0 ? 1 : 0, r.agent_lines);
    EXPECT_EQ(log.count("Failed synchronously in commonStart."), 1);
  }
}

}  // namespace
