// The TLS/DTLS server engine over scripted client flights, in virtual time:
// the checks of start, the handshake time-out, received alerts and
// close_notify, the application-data cut, closing, and the background work
// of the handshake abandoned by the end of the handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivo_protocol_tls_server2.h"
#include "tls_loop_dispatcher.h"
#include "tls_loop_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_server_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
namespace srv = kivo::protocol::tls::server2;
namespace pkc = kivo::public_key_cryptography;

namespace {

using vec = std::vector<uint8_t>;

hs::bytes B(const vec& v) { return hs::bytes(hs::byte_view(v.data(), static_cast<int32_t>(v.size()))); }

using tls_test::loop_dispatcher;

// A usable P-256 certificate made once by the openssl tool (null when the
// tool is missing).
kivo::shared_ptr<tls::private_certificate> usable_certificate() {
  static kivo::shared_ptr<tls::private_certificate> made = [] {
    kivo::shared_ptr<tls::private_certificate> none;
    const auto dir = std::filesystem::temp_directory_path() / ("tls_server_cert_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                            " -out " + cert + " -days 2 -subj /CN=server >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return none;
    std::string text;
    for (const std::string& p : {cert, key}) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      text += ss.str();
    }
    std::filesystem::remove_all(dir);
    kivo::shared_ptr<pkc::pem::binary_data> pem(new pkc::pem::binary_data);
    pkc::pem::reader::read(*pem, kivo::array_const_ref<char>(text.data(), static_cast<int32_t>(text.size())));
    return kivo::make_shared<tls::private_certificate>(pem);
  }();
  return made;
}

// The handshake steps replaced by a script: a ClientHello moves to `after_hello`,
// the client's key-exchange flight makes the null parameters pending, the
// Finished flight moves to "Received Client Finished".
class scripted_server : public srv::server {
 public:
  using srv::server::server;
  using srv::server::handshake;
  using srv::server::launch;
  using srv::server::set_state;
  using srv::server::set_state_error;

  int32_t after_hello = waiting_for_client_finished;
  int hellos = 0;

 protected:
  tls::alert handshake_client_hello(const hs::flight&) override {
    ++hellos;
    set_state(after_hello);
    return tls::alert::none();
  }
  tls::alert handshake_client_key_exchange_flight(const hs::flight&) override { return tls::alert::none(); }
  tls::alert handshake_client_finished(const hs::flight&) override {
    set_state(received_client_finished);
    return tls::alert::none();
  }
  tls::alert write_server_finished(hs::flight&) override { return tls::alert::none(); }
};

struct out_record {
  uint8_t type;
  vec body;
};

class TlsServerEngine : public tls_test::loop_fixture {
 protected:
  tls::record::byte_queue plaintext_out, network_out;
  int plaintext_calls = 0, network_calls = 0;
  std::unique_ptr<scripted_server> server;

  void make(int32_t mode, kivo::shared_ptr<kivo::message::dispatcher> route = {}) {
    server = std::make_unique<scripted_server>(mode, route);
    server->plaintext_out = &plaintext_out;
    server->network_out = &network_out;
    plaintext_out.changed = [this] { ++plaintext_calls; };
    network_out.changed = [this] { ++network_calls; };
  }
  srv::options base_options(int32_t mode) {
    srv::options o;
    o.min_version = mode == 1 ? tls::tls_1_1 : tls::tls_1_0;
    o.max_version = tls::tls_1_2;
    o.cipher_suites.push_back(tls::cipher_suite{0x00, 0x2F});  // RSA AES-128-CBC-SHA
    o.certificates[kivo::string("*")] = usable_certificate();
    o.handshake_timeout = 15000;
    return o;
  }
  void started(int32_t mode, int32_t after_hello = scripted_server::waiting_for_client_finished) {
    if (!usable_certificate()) GTEST_SKIP() << "openssl tool not found to make a certificate";
    make(mode);
    server->after_hello = after_hello;
    server->start(base_options(mode));
    ASSERT_EQ(server->state(), scripted_server::waiting_for_client_hello);
  }
  // One record from the client, epoch 0.
  void feed(uint8_t type, const vec& body, bool end = false) {
    vec r;
    const bool dtls = server->state() >= 0 && mode_ == 1;
    r.push_back(type);
    if (dtls) {
      r.insert(r.end(), {254, 255, 0, 0, 0, 0, 0, 0, 0, uint8_t(seq_++)});
    } else {
      r.insert(r.end(), {3, 1});
    }
    r.push_back(uint8_t(body.size() >> 8));
    r.push_back(uint8_t(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    server->network_in.push(B(r));
    if (end) server->network_in.set_ended(true);
    server->network_in.signal();
    settle();
  }
  void end_input() {
    server->network_in.set_ended(true);
    server->network_in.signal();
    settle();
  }
  void client_hello() {
    vec body(38, 0);
    body[0] = 3;
    body[1] = 3;
    vec m = {1, 0, 0, uint8_t(body.size())};
    if (mode_ == 1) m = {1, 0, 0, uint8_t(body.size()), 0, 0, 0, 0, 0, 0, 0, uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    feed(tls::ct_handshake, m);
  }
  void connect(int32_t mode) {
    mode_ = mode;
    started(mode, scripted_server::received_client_finished);
    if (HasFatalFailure() || IsSkipped()) return;
    client_hello();
    ASSERT_EQ(server->state(), scripted_server::received_client_finished);
    server->finish_handshake();
    settle();
    ASSERT_EQ(server->state(), scripted_server::connected);
  }
  // The records the server wrote (TLS framing, or DTLS with its 13 bytes).
  std::vector<out_record> sent() {
    std::vector<out_record> out;
    const size_t header = mode_ == 1 ? 13 : 5;
    while (!network_out.empty()) {
      hs::bytes item = network_out.take();
      size_t at = 0;
      while (at + header <= size_t(item.size())) {
        const size_t n = (size_t(item[at + header - 2]) << 8) | item[at + header - 1];
        out.push_back({item[at], vec(item.begin() + at + header, item.begin() + at + header + n)});
        at += header + n;
      }
    }
    return out;
  }
  const kivo::error_entry& top() { return server->errors().top(); }

  int32_t mode_ = 0;
  int seq_ = 0;
};

TEST_F(TlsServerEngine, StartChecksInOrder) {
  if (!usable_certificate()) GTEST_SKIP() << "openssl tool not found to make a certificate";
  const tls::cipher_suite rc4{0x00, 0x05}, ecdhe{0xC0, 0x2B}, rsa{0x00, 0x2F};
  struct row {
    const char* name;
    int32_t mode;
    tls::protocol_version min, max;
    std::vector<tls::cipher_suite> suites;
    bool curves;
    int usable, unusable;
    const char* note;  // null: start succeeds
  } rows[] = {
      {"reversed range", 0, tls::tls_1_2, tls::tls_1_0, {rsa}, false, 1, 0, "Bad version range"},
      {"DTLS from 1.0", 1, tls::tls_1_0, tls::tls_1_2, {rsa}, false, 1, 0, "Bad version range"},
      {"DTLS from 1.1", 1, tls::tls_1_1, tls::tls_1_2, {rsa}, false, 1, 0, nullptr},
      {"no suites", 0, tls::tls_1_0, tls::tls_1_2, {}, false, 1, 0, "No cipher suites specified"},
      {"DTLS with RC4 last", 1, tls::tls_1_1, tls::tls_1_2, {rsa, rc4}, false, 1, 0, "Forbidden cipher suite(s) specified"},
      {"TLS with RC4", 0, tls::tls_1_0, tls::tls_1_2, {rsa, rc4}, false, 1, 0, nullptr},
      {"ECDHE without curves", 0, tls::tls_1_0, tls::tls_1_2, {rsa, ecdhe}, false, 1, 0, "No elliptic curves specified"},
      {"ECDHE with curves", 0, tls::tls_1_0, tls::tls_1_2, {rsa, ecdhe}, true, 1, 0, nullptr},
      {"no certificates", 0, tls::tls_1_0, tls::tls_1_2, {rsa}, false, 0, 0, "Bad certificate"},
      {"only unusable", 0, tls::tls_1_0, tls::tls_1_2, {rsa}, false, 0, 2, "Bad certificate"},
      {"one of two unusable", 0, tls::tls_1_0, tls::tls_1_2, {rsa}, false, 1, 1, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mode_ = r.mode;
    make(r.mode);
    srv::options o;
    o.min_version = r.min;
    o.max_version = r.max;
    for (auto s : r.suites) o.cipher_suites.push_back(s);
    if (r.curves) o.elliptic_curves.push_back(23);
    if (r.usable) o.certificates[kivo::string("a.example.test")] = usable_certificate();
    for (int i = 0; i < r.unusable; ++i)
      o.certificates[kivo::string(i ? "B.example.test" : "c.example.test")] = kivo::make_shared<tls::private_certificate>();
    server->start(o);
    settle();
    if (!r.note) {
      EXPECT_EQ(server->state(), scripted_server::waiting_for_client_hello);
      EXPECT_EQ(server->errors().size(), 0);
      // A second start changes nothing.
      server->start(o);
      EXPECT_EQ(server->state(), scripted_server::waiting_for_client_hello);
      continue;
    }
    EXPECT_EQ(server->state(), scripted_server::error);
    ASSERT_EQ(server->errors().size(), 1);
    EXPECT_EQ(top().code, kivo::generic_error::precondition_violation);
    EXPECT_EQ(top().domain, &kivo::generic_error::domain());
    EXPECT_EQ(std::string(top().note.data(), top().note.size()), r.note);
    EXPECT_EQ(server->server_hello(), nullptr);
    EXPECT_TRUE(network_out.empty());
  }
}

TEST_F(TlsServerEngine, HostNamesCompareWithoutCase) {
  srv::certificate_map m;
  m[kivo::string("A.Example.Test")] = {};
  m[kivo::string("a.example.test")] = {};
  m[kivo::string("*")] = {};
  EXPECT_EQ(m.size(), 2u);
}

TEST_F(TlsServerEngine, HandshakeTimeOutPerWaitingState) {
  for (bool after_hello : {false, true}) {
    SCOPED_TRACE(after_hello ? "waiting for Finished" : "waiting for ClientHello");
    started(0);
    if (IsSkipped()) return;
    if (after_hello) {
      advance(10000);
      client_hello();
      ASSERT_EQ(server->state(), scripted_server::waiting_for_client_finished);
    }
    // Each waiting state has its own full time-out.
    advance(14999);
    EXPECT_NE(server->state(), scripted_server::error);
    advance(1);
    ASSERT_EQ(server->state(), scripted_server::error);
    const auto r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, tls::ct_alert);
    EXPECT_EQ(r[0].body, (vec{1, 90}));
    EXPECT_EQ(r[1].body, (vec{1, 0}));
    EXPECT_EQ(top().code, 90);
    EXPECT_EQ(top().domain, &tls::alert_description::domain());
    EXPECT_EQ(std::string(top().note.data(), top().note.size()), "The client took too long to respond.");
  }
}

// The owner's state-change message is posted once per arming.
TEST_F(TlsServerEngine, StateChangeNotifiesOncePerArming) {
  if (!usable_certificate()) GTEST_SKIP() << "openssl tool not found to make a certificate";
  make(0);
  int notified = 0;
  server->set_state_changed(kivo::make_fun_message(KIVO_HERE, [&notified] { ++notified; }));
  server->start(base_options(0));
  settle();
  EXPECT_EQ(notified, 1);
  advance(15000);  // time-out: a second change, not armed again
  EXPECT_EQ(server->state(), scripted_server::error);
  EXPECT_EQ(notified, 1);
}

TEST_F(TlsServerEngine, NoTimeOutWhileTheOwnerDecides) {
  mode_ = 0;
  started(0, scripted_server::received_client_finished);
  if (IsSkipped()) return;
  client_hello();
  ASSERT_EQ(server->state(), scripted_server::received_client_finished);
  advance(10 * 15000);
  EXPECT_EQ(server->state(), scripted_server::received_client_finished);
  EXPECT_TRUE(sent().empty());
}

// Alerts and the end of the input while connected: what the server records
// and what it answers.
TEST_F(TlsServerEngine, ReceivedAlertsAndEndOfInput) {
  struct row {
    const char* name;
    int32_t mode;
    std::vector<vec> alerts;  // alert record bodies, in order
    bool extra_record;        // one more application-data record after them
    bool end;                 // network input ends
    int32_t state;
    int code;       // -1: no error
    vec answer;     // the alert the server sends, empty: none
  } rows[] = {
      {"warning ignored", 0, {{1, 90}}, false, false, scripted_server::connected, -1, {}},
      {"fatal ends without answer", 0, {{2, 40}}, false, false, scripted_server::error, 40, {}},
      {"malformed in TLS", 0, {{2, 40, 1}}, false, false, scripted_server::error, 80, {}},
      {"malformed in DTLS ignored", 1, {{2, 40, 1}}, false, false, scripted_server::connected, -1, {}},
      {"data after close_notify", 0, {{1, 0}}, true, false, scripted_server::error, 10, {2, 10}},
      {"end without close_notify", 0, {}, false, true, scripted_server::error, 50, {2, 50}},
      {"close_notify then end", 0, {{1, 0}}, false, true, scripted_server::connected, -1, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    seq_ = 0;
    connect(r.mode);
    if (IsSkipped() || HasFatalFailure()) return;
    sent();
    for (const vec& a : r.alerts) feed(tls::ct_alert, a);
    if (r.extra_record) feed(tls::ct_application_data, {1, 2, 3});
    if (r.end) end_input();
    EXPECT_EQ(server->state(), r.state);
    if (r.code < 0) {
      EXPECT_EQ(server->errors().size(), 0);
    } else {
      ASSERT_EQ(server->errors().size(), 1);
      EXPECT_EQ(top().code, r.code);
      EXPECT_EQ(top().domain, &tls::alert_description::domain());
    }
    const auto out = sent();
    if (r.answer.empty()) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].type, tls::ct_alert);
      EXPECT_EQ(out[0].body, r.answer);
    }
    if (r.state == scripted_server::connected && r.end) {
      EXPECT_TRUE(plaintext_out.ended());
    }
    server.reset();
    plaintext_out.clear();
    plaintext_out.set_ended(false);
    network_out.set_ended(false);
  }
}

TEST_F(TlsServerEngine, OutgoingDataIsCutAt16384) {
  connect(0);
  if (IsSkipped() || HasFatalFailure()) return;
  sent();
  struct row {
    int32_t size;
    std::vector<size_t> records;
  } rows[] = {{40000, {16384, 16384, 7232}}, {32768, {16384, 16384}}, {0, {0}}, {16385, {16384, 1}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    hs::bytes item;
    for (int32_t i = 0; i < r.size; ++i) item.push_back(uint8_t(i * 7));
    server->plaintext_in.push(std::move(item));
    server->plaintext_in.signal();
    settle();
    const auto out = sent();
    ASSERT_EQ(out.size(), r.records.size());
    size_t at = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].type, tls::ct_application_data);
      ASSERT_EQ(out[i].body.size(), r.records[i]);
      for (size_t k = 0; k < out[i].body.size(); ++k, ++at)
        if (out[i].body[k] != uint8_t(at * 7)) {
          ADD_FAILURE() << "byte " << at;
          break;
        }
    }
  }
}

TEST_F(TlsServerEngine, ReceivedDataKeepsOrJoinsItems) {
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    seq_ = 0;
    connect(mode);
    if (IsSkipped() || HasFatalFailure()) return;
    const int calls = plaintext_calls;
    feed(tls::ct_application_data, {1, 2});
    feed(tls::ct_application_data, {3});
    EXPECT_EQ(plaintext_calls, calls + 2);
    if (mode == 0) {
      ASSERT_EQ(plaintext_out.size(), 1);
      EXPECT_EQ(vec(plaintext_out[0].begin(), plaintext_out[0].end()), (vec{1, 2, 3}));
    } else {
      ASSERT_EQ(plaintext_out.size(), 2);
      EXPECT_EQ(vec(plaintext_out[1].begin(), plaintext_out[1].end()), (vec{3}));
    }
    server.reset();
    plaintext_out.clear();
  }
}

// Application data ahead of the client's Finished carries no proof of origin:
// in TLS it ends the connection with a fatal unexpected_message, in any state
// of the handshake; a DTLS datagram is only dropped.
TEST_F(TlsServerEngine, DataBeforeTheClientFinishedIsRefused) {
  struct row {
    const char* name;
    int32_t mode;
    int32_t after_hello;
    bool send_hello;
  };
  const row rows[] = {
      {"TLS, before ClientHello", 0, scripted_server::waiting_for_client_finished, false},
      {"TLS, waiting for Finished", 0, scripted_server::waiting_for_client_finished, true},
      {"TLS, owner deciding", 0, scripted_server::received_client_finished, true},
      {"DTLS, owner deciding", 1, scripted_server::received_client_finished, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mode_ = r.mode;
    seq_ = 0;
    plaintext_calls = 0;
    started(r.mode, r.after_hello);
    if (IsSkipped()) return;
    if (r.send_hello) client_hello();
    sent();
    feed(tls::ct_application_data, {9, 9});
    EXPECT_TRUE(plaintext_out.empty());
    EXPECT_EQ(plaintext_calls, 0);
    if (r.mode == 0) {
      ASSERT_EQ(server->state(), scripted_server::error);
      EXPECT_EQ(top().code, tls::alert_description::unexpected_message);
      const auto out = sent();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].body, (vec{2, 10}));
    } else {
      EXPECT_EQ(server->state(), scripted_server::received_client_finished);
      server->finish_handshake();
      settle();
      EXPECT_EQ(server->state(), scripted_server::connected);
      EXPECT_TRUE(plaintext_out.empty());
    }
    server.reset();
    network_out.clear();
  }
}

TEST_F(TlsServerEngine, PlaintextFromTheOwnerWaitsForConnected) {
  mode_ = 0;
  started(0, scripted_server::received_client_finished);
  if (IsSkipped()) return;
  client_hello();
  ASSERT_EQ(server->state(), scripted_server::received_client_finished);
  server->plaintext_in.push(B({5}));
  server->plaintext_in.signal();
  settle();
  EXPECT_TRUE(sent().empty());
  server->finish_handshake();
  settle();
  EXPECT_EQ(server->state(), scripted_server::connected);
  server->plaintext_in.signal();
  settle();
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, vec{5});
}

TEST_F(TlsServerEngine, RenegotiationIsRefused) {
  connect(0);
  if (IsSkipped() || HasFatalFailure()) return;
  sent();
  client_hello();
  EXPECT_EQ(server->state(), scripted_server::error);
  EXPECT_EQ(top().code, tls::alert_description::unexpected_message);
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, (vec{2, 10}));
}

TEST_F(TlsServerEngine, ClosingBothWaysDisconnects) {
  connect(0);
  if (IsSkipped() || HasFatalFailure()) return;
  sent();
  server->plaintext_in.set_ended(true);
  server->plaintext_in.signal();
  settle();
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, (vec{1, 0}));
  EXPECT_TRUE(network_out.ended());
  EXPECT_EQ(server->state(), scripted_server::connected);
  feed(tls::ct_alert, {1, 0}, true);
  EXPECT_TRUE(plaintext_out.ended());
  EXPECT_EQ(server->state(), scripted_server::disconnected);
  EXPECT_EQ(server->errors().size(), 0);
}

TEST_F(TlsServerEngine, AbortHandshakeOnlyWhenTheOwnerDecides) {
  mode_ = 0;
  started(0, scripted_server::received_client_finished);
  if (IsSkipped()) return;
  server->abort_handshake(tls::alert::fatal(tls::alert_description::bad_certificate), KIVO_HERE, "x");
  EXPECT_EQ(server->state(), scripted_server::waiting_for_client_hello);
  client_hello();
  server->abort_handshake(tls::alert::fatal(tls::alert_description::bad_certificate), KIVO_HERE, "fingerprint");
  settle();
  EXPECT_EQ(server->state(), scripted_server::error);
  EXPECT_EQ(top().code, tls::alert_description::bad_certificate);
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, (vec{2, 42}));
}

// Background work: the result arrives on the loop, an exception completes
// the job empty, and a job abandoned by the end of the handshake never calls
// back, whether it finished before or after, with and without a dispatcher.
TEST_F(TlsServerEngine, BackgroundWorkCompletesOrIsAbandoned) {
  if (!usable_certificate()) GTEST_SKIP() << "openssl tool not found to make a certificate";
  enum ending { none, error_before_done, error_while_running, destroyed_while_running };
  struct row {
    const char* name;
    bool dispatcher;
    bool throws;
    ending end;
  } rows[] = {
      {"pool, completes", false, false, none},
      {"pool, throws", false, true, none},
      {"pool, error after the work ran", false, false, error_before_done},
      {"pool, error while running", false, false, error_while_running},
      {"pool, destroyed while running", false, false, destroyed_while_running},
      {"dispatcher, completes", true, false, none},
      {"dispatcher, throws", true, true, none},
      {"dispatcher, error before completion", true, false, error_before_done},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mode_ = 0;
    kivo::shared_ptr<kivo::message::dispatcher> route;
    if (r.dispatcher) route = kivo::shared_ptr<kivo::message::dispatcher>(new loop_dispatcher);
    make(0, route);
    server->start(base_options(0));
    ASSERT_EQ(server->state(), scripted_server::waiting_for_client_hello);
    auto gate = std::make_shared<std::atomic<int>>(0);  // 1 started, 2 may finish
    const bool hold = r.end == error_while_running || r.end == destroyed_while_running;
    const bool throws = r.throws;
    srv::handshake_state& h = *server->handshake();
    h.certificate_verify = server->launch<bool>(KIVO_HERE, [gate, hold, throws] {
      gate->store(1);
      if (hold)
        while (gate->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (throws) throw std::runtime_error("no answer");
      return true;
    });
    int completions = 0;
    h.certificate_verify.set_completion(kivo::make_fun_message(KIVO_HERE, [&completions] { ++completions; }));
    const auto wait_for = [&](auto done) {
      for (int i = 0; i < 5000 && !done(); ++i) {
        platform::pump_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    if (r.end == none) {
      wait_for([&] { return completions > 0; });
      ASSERT_EQ(completions, 1);
      const auto* result = server->handshake()->certificate_verify.result();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->has_value(), !r.throws);
      server.reset();
      continue;
    }
    if (r.end == error_before_done) {
      // The work ran (on the dispatcher it needs the loop; on the pool it runs
      // by itself) but its completion has not been handled yet.
      if (r.dispatcher) platform::pump_pending();
      wait_for([&] { return gate->load() == 1; });
      server->set_state_error(tls::alert::fatal(tls::alert_description::internal_error), KIVO_HERE, "test");
    } else {
      wait_for([&] { return gate->load() == 1; });
      if (r.end == error_while_running)
        server->set_state_error(tls::alert::fatal(tls::alert_description::internal_error), KIVO_HERE, "test");
      else
        server.reset();
      gate->store(2);
    }
    for (int i = 0; i < 200; ++i) {
      platform::pump_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(completions, 0);
    server.reset();
  }
}

}  // namespace

}  // namespace tls_server_test
