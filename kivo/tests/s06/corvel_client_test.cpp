// The push-connection client end to end against the scripted push server in
// data/corvel_server.py (plain TCP, and TLS with a test CA), with the
// keep-alive timers in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../s03/cert_trust_test_support.h"
#include "http_support.h"
#include "kivo_incident_dispatch.h"
#include "kivo_net_corvel.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace corvel = kivo::network::corvel;
using corvel_client = corvel::client;

std::string corvel_text(kivo::string_ref s) { return std::string(s.data(), size_t(s.size())); }

// The scripted server on a free loopback port, with its log of received
// documents.
struct corvel_test_server {
  std::string dir = http_test::temp_dir();
  uint16_t port = http_test::free_port();
  std::unique_ptr<http_test::child> process;
  bool running = false;

  explicit corvel_test_server(const std::string& cert_pem = "", const std::string& key_pem = "") {
    if (!http_test::have_tool("python3")) return;
    std::string args = std::to_string(port) + " " + dir + "/log";
    if (!cert_pem.empty()) {
      http_test::write_file(dir + "/cert.pem", cert_pem);
      http_test::write_file(dir + "/key.pem", key_pem);
      args += " " + dir + "/cert.pem " + dir + "/key.pem";
    }
    process = std::make_unique<http_test::child>("exec python3 " SOFTPHONE_TEST_DATA_DIR "/corvel_server.py " + args);
    running = http_test::wait_for_port(port, 10000);
  }
  ~corvel_test_server() { std::system(("rm -rf " + dir).c_str()); }

  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(http_test::read_file(dir + "/log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lines of the log that contain every one of the pieces.
  size_t count(std::initializer_list<const char*> pieces) const {
    size_t n = 0;
    for (const std::string& line : log()) {
      bool all = true;
      for (const char* p : pieces) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

// A client on the test thread's loop that records its state changes.
struct corvel_harness {
  http_test::comm_fixture t;
  std::unique_ptr<corvel_client> c;
  std::vector<int32_t> states;
  int notified = 0;

  void make(uint16_t port, int32_t protocol = kivo::network::stream_protocol::tcp, const char* host = "127.0.0.1") {
    corvel_client::settings s;
    s.server_address.host = kivo::string(host);
    s.server_address.port = port;
    s.device_uuid = kivo::uuid::generate();
    s.protocol = protocol;
    c = std::make_unique<corvel_client>(t.comm, s, "Test");
    arm();
    c->set_notifications_message(kivo::make_fun_message(KIVO_HERE, [this] { ++notified; }));
  }
  void arm() {
    c->state_changed.set(kivo::make_fun_message(KIVO_HERE, [this] {
      states.push_back(c->state);
      arm();
    }));
  }
  bool wait_state(int32_t s, int64_t ms = 15000) {
    return http_test::pump_until([&] { return c->state == s || c->state == corvel_client::error; }, ms) && c->state == s;
  }
  std::string error_text() const { return corvel_text(c->errors.to_string().ref()); }
  // Reads notifications as they arrive until `count` were read (each read
  // acknowledges what it returns). The server sends each Notify in a record
  // of its own, and they need not arrive in one read of the socket.
  std::vector<corvel_client::notification> read_until(size_t count, int64_t ms = 15000) {
    std::vector<corvel_client::notification> got;
    http_test::pump_until(
        [&] {
          for (corvel_client::notification& n : c->read_notifications()) got.push_back(std::move(n));
          return got.size() >= count;
        },
        ms);
    return got;
  }
};

std::string corvel_attr(const std::string& line, const std::string& name) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(" " + name + "=\"([^\"]*)\""))) return m[1];
  return "";
}

TEST(CorvelClient, RegistersAnswersRequestsAndAcknowledgesNotificationsWhenRead) {
  corvel_test_server server;
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  corvel_harness h;
  h.make(server.port);
  h.c->start(kivo::intern(kivo::string_ref("notify")));
  ASSERT_TRUE(h.wait_state(corvel_client::registered)) << h.error_text();
  EXPECT_EQ(corvel_text(h.c->device_token.ref()), "dev-notify");
  http_test::pump_until([&] { return h.states.size() >= 3; });
  EXPECT_EQ(h.states, (std::vector<int32_t>{corvel_client::connecting, corvel_client::registering, corvel_client::registered}));

  // The Register request: attributes in order, the UUID's text form, a
  // fresh Base32 Id, and the token.
  std::vector<std::string> log = server.log();
  std::string reg;
  for (const std::string& l : log)
    if (reg.empty() && l.find("Register") != std::string::npos) reg = l;
  ASSERT_TRUE(std::regex_search(reg, std::regex(R"(^c[0-9]+ <Request Method="Register" DeviceUuid="[0-9a-f-]{36}" Id="[a-z2-7]{8}" SsoToken="notify"/>$)")))
      << reg;
  const std::string first_id = corvel_attr(reg, "Id");

  // The server's Ping is answered with 200 and an unknown method with 501;
  // the Notify requests wait for the owner.
  ASSERT_TRUE(http_test::pump_until([&] { return h.notified > 0 && server.count({"Response", "srvfoo1"}) == 1; }));
  EXPECT_EQ(server.count({"<Response Code=\"200\" Phrase=\"OK\" Id=\"srvping1\"/>"}), 1u);
  EXPECT_EQ(server.count({"<Response Code=\"501\" Phrase=\"Not Implemented\" Id=\"srvfoo1\"/>"}), 1u);
  http_test::pump_until([&] { return false; }, 200);
  EXPECT_EQ(server.count({"Id=\"n1\""}), 0u);

  std::vector<corvel_client::notification> n = h.read_until(2);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n[0].content.data()), size_t(n[0].content.size())), "{\"call\":\"1\"}");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n[1].content.data()), size_t(n[1].content.size())),
            std::string("\0second\xff", 8));
  kivo::string type_text;
  n[0].content_type.format_media_type(type_text);
  EXPECT_EQ(corvel_text(type_text.ref()), "application/json");
  EXPECT_EQ(corvel_text(n[1].content_type.subtype.ref()), "plain");
  ASSERT_TRUE(http_test::pump_until([&] { return server.count({"Id=\"n2\""}) == 1; }));
  log = server.log();
  std::vector<std::string> acks;
  for (const std::string& l : log)
    if (l.find("Id=\"n1\"") != std::string::npos || l.find("Id=\"n2\"") != std::string::npos) acks.push_back(l);
  EXPECT_EQ(acks, (std::vector<std::string>{"c2 <Response Code=\"200\" Phrase=\"OK\" Id=\"n1\"/>",
                                            "c2 <Response Code=\"200\" Phrase=\"OK\" Id=\"n2\"/>"}));
  EXPECT_EQ(h.c->read_notifications().size(), 0);

  // A new token while Registered registers again at once, with a new Id.
  h.c->start(kivo::intern(kivo::string_ref("second")));
  ASSERT_TRUE(http_test::pump_until([&] { return server.count({"SsoToken=\"second\""}) == 1; }));
  ASSERT_TRUE(http_test::pump_until([&] { return corvel_text(h.c->device_token.ref()) == "dev-second"; }));
  const std::string second_id = corvel_attr(server.log()[server.log().size() - 1], "Id");
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(h.c->state, corvel_client::registered);
}

// How the server's answers and faults end a connection.
// Keeps every log entry.
class corvel_log_recorder : public kivo::incident::consumer {
 public:
  corvel_log_recorder()
      : kivo::incident::consumer(kivo::string("push client test"),
                                 kivo::make_shared<const kivo::incident::filter>(
                                     [](const kivo::incident::filter_input&) -> kivo::incident::filter_result {
                                       return kivo::incident::filter_result(kivo::incident::wants_dispatch);
                                     })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  void drain() {
    platform::pump_run_until([] { return platform::pending_window_messages() == 0 && kivo::incident::hidden::waiting() == 0; }, 2000);
    platform::pump_run_for(20);
  }
  // Every text of every entry, one after the other.
  std::string all_text() {
    drain();
    std::string out;
    for (const auto& e : entries) {
      out += corvel_text(e->message.ref()) + "\n" + corvel_text(e->attachment.ref()) + "\n";
      for (const auto& f : e->fields) out += corvel_text(f.name.ref()) + "=" + corvel_text(f.value.ref()) + "\n";
    }
    return out;
  }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

// The tokens are credentials: they travel on the wire but never reach a log.
TEST(CorvelClient, LogsMaskTheTokens) {
  corvel_test_server server;
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  corvel_log_recorder recorder;
  corvel_harness h;
  h.make(server.port);
  h.c->start(kivo::intern(kivo::string_ref("sso-secret-42")));
  ASSERT_TRUE(h.wait_state(corvel_client::registered)) << h.error_text();
  EXPECT_EQ(corvel_text(h.c->device_token.ref()), "dev-sso-secret-42");
  const std::string text = recorder.all_text();
  EXPECT_EQ(text.find("secret-42"), std::string::npos);
  EXPECT_NE(text.find("Sending Register request."), std::string::npos);
  EXPECT_NE(text.find("SsoToken=\"********\""), std::string::npos);
  EXPECT_NE(text.find("DeviceToken=\"********\""), std::string::npos);
  EXPECT_NE(text.find("Device Token=********"), std::string::npos);
}

TEST(CorvelClient, RegisterOutcomesAndServerFaults) {
  corvel_test_server server;
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  struct row {
    const char* token;
    int32_t final_state;
    const char* error_piece;  // in the error text when the client ends in Error
  };
  const row rows[] = {
      {"202", corvel_client::registered, ""},
      {"", corvel_client::registered, ""},
      {"notoken", corvel_client::error, "Protocol Error"},
      {"refuse", corvel_client::error, "Protocol Error"},
      {"close", corvel_client::error, "Protocol Error"},      // the server's close ends our side too
      {"badroot", corvel_client::error, "Protocol Error"},    // an unknown root ends the sending side
      {"malformed", corvel_client::error, "Protocol Error"},  // a framing error as well
      {"flood", corvel_client::error, "Protocol Error"},      // more unread notifications than allowed
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.token);
    corvel_harness h;
    h.make(server.port);
    h.c->start(kivo::intern(kivo::string_ref(r.token)));
    const bool reached = http_test::pump_until([&] { return h.c->state == r.final_state; }, 15000);
    ASSERT_TRUE(reached) << corvel_client::state_text(h.c->state).data() << " " << h.error_text();
    if (r.final_state == corvel_client::error) {
      EXPECT_NE(h.error_text().find(r.error_piece), std::string::npos) << h.error_text();
      EXPECT_EQ(h.c->errors.size(), 1) << h.error_text();
      // The stream closes: the server sees the client's end.
      // (connection 1 was the test's probe of the port)
      const std::string conn = "c" + std::to_string(1 + server.count({"Method=\"Register\""}));
      EXPECT_TRUE(http_test::pump_until([&] { return server.count({(conn + " closed").c_str()}) == 1; }));
    } else {
      http_test::pump_until([&] { return false; }, 100);
      EXPECT_EQ(h.c->state, corvel_client::registered);
    }
  }
  // After the bad root, the Ping that followed was dropped, not answered.
  EXPECT_EQ(server.count({"Id=\"after\""}), 0u);
  // The owner's recovery: a new client on the same server registers again.
  corvel_harness again;
  again.make(server.port);
  again.c->start(kivo::stable_string());
  ASSERT_TRUE(again.wait_state(corvel_client::registered)) << again.error_text();
}

// A token given while a Register is outstanding goes out as soon as that
// one succeeds.
TEST(CorvelClient, TokenGivenWhileRegisteringIsSentAfterTheFirstSucceeds) {
  corvel_test_server server;
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  corvel_harness h;
  h.make(server.port);
  h.c->start(kivo::intern(kivo::string_ref("slow")));
  ASSERT_TRUE(http_test::pump_until([&] { return server.count({"SsoToken=\"slow\""}) == 1; }));
  h.c->start(kivo::intern(kivo::string_ref("later")));
  http_test::pump_until([&] { return false; }, 100);
  EXPECT_EQ(server.count({"SsoToken=\"later\""}), 0u);  // still waiting for the first answer
  ASSERT_TRUE(http_test::pump_until([&] { return server.count({"SsoToken=\"later\""}) == 1; }));
  ASSERT_TRUE(http_test::pump_until([&] { return corvel_text(h.c->device_token.ref()) == "dev-later"; }));
  EXPECT_EQ(h.c->state, corvel_client::registered);
}

TEST(CorvelClient, KeepAliveAndPingTimeOutInVirtualTime) {
  corvel_test_server server;
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  platform::scoped_virtual_time clock;
  auto advance = [&](int64_t ms) {
    for (int64_t done = 0; done < ms; done += 1000) {
      clock.time().advance_ms(1000);
      http_test::pump_for(20);
    }
  };
  {
    // Answered Pings keep the connection; one goes out only after 30 s idle.
    corvel_harness h;
    h.make(server.port);
    h.c->start(kivo::intern(kivo::string_ref("pings")));
    ASSERT_TRUE(h.wait_state(corvel_client::registered)) << h.error_text();
    advance(25000);
    EXPECT_EQ(server.count({"Method=\"Ping\""}), 0u);
    advance(10000);
    ASSERT_TRUE(http_test::pump_until([&] { return server.count({"Method=\"Ping\""}) == 1; }));
    advance(60000);
    EXPECT_EQ(h.c->state, corvel_client::registered) << h.error_text();
    EXPECT_GE(server.count({"Method=\"Ping\""}), 2u);
  }
  {
    // A silent server: Register stays unanswered, a Ping goes out after 30 s,
    // and 10 to 15 s later the client gives up.
    corvel_harness h;
    h.make(server.port);
    h.c->start(kivo::intern(kivo::string_ref("silent")));
    ASSERT_TRUE(h.wait_state(corvel_client::registering));
    http_test::pump_until([&] { return server.count({"SsoToken=\"silent\""}) == 1; });
    const size_t pings = server.count({"Method=\"Ping\""});
    advance(30000);
    ASSERT_TRUE(http_test::pump_until([&] { return server.count({"Method=\"Ping\""}) == pings + 1; }));
    advance(10000);
    EXPECT_EQ(h.c->state, corvel_client::registering);
    advance(5000);
    EXPECT_EQ(h.c->state, corvel_client::error);
    EXPECT_NE(h.error_text().find("Didn't receive Ping response."), std::string::npos) << h.error_text();
  }
}

TEST(CorvelClient, TlsWithTrustedAndUntrustedCertificate) {
  if (!http_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  const std::string leaf_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost\n";
  ASSERT_TRUE(pki.ready() && pki.root("corvel_ca", "corvel_ca_key", "/CN=Push Test CA") &&
              pki.issue("corvel_leaf", "corvel_leaf_key", "/CN=localhost", "corvel_ca", "corvel_ca_key", leaf_ext));
  corvel_test_server server(pki.pem("corvel_leaf"), http_test::read_file(pki.file("corvel_leaf_key.key")));
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  {
    corvel_harness h;
    const std::string ca = pki.pem("corvel_ca");
    h.t.comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
    h.make(server.port, kivo::network::stream_protocol::tls, "localhost");
    h.c->start(kivo::intern(kivo::string_ref("notify")));
    ASSERT_TRUE(h.wait_state(corvel_client::registered)) << h.error_text();
    // Both notifications come through the TLS stream, however its records
    // are split, and both are acknowledged.
    const std::vector<corvel_client::notification> n = h.read_until(2);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n[1].content.data()), size_t(n[1].content.size())),
              std::string("\0second\xff", 8));
    ASSERT_TRUE(http_test::pump_until([&] { return server.count({"Id=\"n1\""}) == 1 && server.count({"Id=\"n2\""}) == 1; }));
  }
  {
    // Without the CA the chain check fails: the client never registers.
    corvel_harness h;
    h.make(server.port, kivo::network::stream_protocol::tls, "localhost");
    h.c->start(kivo::stable_string());
    ASSERT_TRUE(http_test::pump_until([&] { return h.c->state == corvel_client::error; }));
    EXPECT_EQ(std::count(h.states.begin(), h.states.end(), corvel_client::registering), 0);
    http_test::pump_until([&] { return false; }, 200);
    EXPECT_EQ(server.count({"Method=\"Register\""}), 1u);
  }
  {
    // The server resets the connection right after the answer, without a
    // TLS close_notify: the client ends in error at once, not at its next
    // ping's time-out.
    corvel_harness h;
    const std::string ca = pki.pem("corvel_ca");
    h.t.comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
    h.make(server.port, kivo::network::stream_protocol::tls, "localhost");
    h.c->start(kivo::intern(kivo::string_ref("abort")));
    ASSERT_TRUE(http_test::pump_until([&] { return server.count({" aborted"}) == 1; }));
    ASSERT_TRUE(http_test::pump_until([&] { return h.c->state == corvel_client::error; }, 15000))
        << corvel_client::state_text(h.c->state).data();
    EXPECT_GE(h.c->errors.size(), 1);
    EXPECT_TRUE(h.c->read_notifications().empty());
  }
}

}  // namespace
