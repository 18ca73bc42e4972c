// The client handshake state machine against a scripted record layer and
// handshake transport: every alert the client raises, the DTLS cookie
// exchange, the 15-second timeouts in virtual time and the two generations'
// ways of ending.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../s02/loop_support.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "kivo_protocol_tls_client.h"
#include "tls_client_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_client_handshake_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using engine = tls::handshake_engine;

namespace {

using namespace tls_client_test;

constexpr tls::cipher_suite ecdhe_rsa_gcm{0xC0, 0x2F}, rsa_aes128{0x00, 0x2F}, dhe_rsa_gcm{0x00, 0x9E}, ecdhe_ecdsa{0xC0, 0x2B};

tls::client_options default_options(int32_t kind = hs::transport_tls) {
  tls::client_options o;
  o.min_version = kind == hs::transport_dtls ? tls::tls_1_1 : tls::tls_1_0;
  o.max_version = tls::tls_1_2;
  for (auto s : {ecdhe_rsa_gcm, rsa_aes128, dhe_rsa_gcm, ecdhe_ecdsa}) o.cipher_suites.push_back(s);
  o.elliptic_curves.push_back(tls::named_curve::secp256r1);
  return o;
}

// The parts of a server flight; each test row changes some of them.
struct server_script {
  tls::protocol_version version = tls::tls_1_2;
  tls::cipher_suite suite = ecdhe_rsa_gcm;
  bool certificate = true;
  std::vector<hs::bytes> chain{fake_certificate(1, 2048)};
  bool key_exchange = true;
  int dh_prime_bits = 1024;
  uint8_t curve_type = 3;
  uint16_t curve = 23;
  bool request = false;
  bool done = true;
  hs::bytes done_body;
  bool trailing_record = false;
  std::function<void(hs::flight&)> edit;

  hs::flight build() const {
    hs::flight f;
    hs::server_hello sh;
    sh.server_version = version;
    sh.suite = suite;
    hs::bytes body;
    sh.write(body);
    f.push_back(message(tls::hs_server_hello, body));
    if (certificate) {
      hs::certificate_list list;
      for (const auto& c : chain) list.certificates.push_back(c);
      body.clear();
      list.write(body);
      f.push_back(message(tls::hs_certificate, body));
    }
    if (key_exchange) {
      body.clear();
      tls::key_exchange_algorithm kx = suite == dhe_rsa_gcm ? tls::kx_dhe_rsa : tls::kx_ecdhe_rsa;
      if (kx == tls::kx_dhe_rsa) {
        hs::server_dh_params dh;
        dh.p.resize(dh_prime_bits / 8, 0xFF);
        dh.g = B({2});
        dh.ys = B({5});
        dh.write(body);
      } else {
        hs::server_ecdh_params ec;
        ec.parameters.curve_type = curve_type;
        ec.parameters.named_curve = curve;
        ec.point = B({4, 1, 2});
        ec.write(body);
      }
      hs::digitally_signed ds;
      ds.version = version;
      ds.algorithm = {4, 1};
      ds.signature = B({9, 9});
      ds.write(body);
      f.push_back(message(tls::hs_server_key_exchange, body));
    }
    if (request) {
      hs::certificate_request cr;
      cr.version = version;
      cr.certificate_types = B({1});
      cr.supported_signature_algorithms.push_back({4, 1});
      body.clear();
      cr.write(body);
      f.push_back(message(tls::hs_certificate_request, body));
    }
    if (done) f.push_back(message(tls::hs_server_hello_done, done_body));
    if (trailing_record) f.push_back(message(tls::hs_server_hello_done, {}));
    if (edit) edit(f);
    return f;
  }
};

hs::flight final_flight(bool good_length = true) {
  hs::flight f;
  hs::flight_entry ccs;
  ccs.content_type = tls::ct_change_cipher_spec;
  ccs.payload.push_back(1);
  f.push_back(std::move(ccs));
  hs::bytes verify;
  verify.resize(good_length ? 12 : 11, 0x77);
  f.push_back(message(tls::hs_finished, verify));
  return f;
}

class TlsClientHandshake : public loop_test::loop_fixture {
 protected:
  fake_ports ports;

  std::unique_ptr<engine> make(int generation, int32_t kind = hs::transport_tls) {
    return std::make_unique<engine>(generation, kind, ports, kivo::shared_ptr<kivo::message::dispatcher>());
  }
  // Starts, answers with the script and reports the client's alert (none
  // when the flight was accepted).
  tls::alert run_server_flight(engine& c, const server_script& s, const tls::client_options& o = default_options()) {
    c.start(o);
    ports.records.clear();
    c.flight_arrived(s.build());
    for (const auto& r : ports.records)
      if (r.content_type == tls::ct_alert && r.payload.size() == 2) return tls::alert{r.payload[0], r.payload[1]};
    return tls::alert::none();
  }
  void finish_key_exchange(engine& c) {
    tls::key_exchange_result r;
    r.parameters = ports.key_exchanges.back().parameters;
    hs::client_key_exchange::write_ecdh(r.client_key_exchange, B({4, 7, 7}));
    c.key_exchange_complete(std::move(r));
  }
  // Runs a whole handshake to connected.
  void connect(engine& c) {
    ASSERT_EQ(run_server_flight(c, server_script{}), tls::alert::none());
    c.continue_handshake();
    finish_key_exchange(c);
    c.flight_arrived(final_flight());
    ASSERT_EQ(c.state(), engine::connected);
  }
};

}  // namespace

TEST_F(TlsClientHandshake, FullHandshakeAndClientHelloContents) {
  auto c = make(2);
  std::vector<int32_t> seen;
  c->set_state_changed([&] { seen.push_back(c->state()); });
  ASSERT_EQ(run_server_flight(*c, server_script{}), tls::alert::none());
  // The ClientHello: one record, sequence 0, with the extensions the client offers.
  ASSERT_EQ(ports.flights.size(), 1u);
  const hs::flight& hello = ports.flights[0];
  ASSERT_EQ(hello.size(), 1);
  EXPECT_EQ(hello[0].message_sequence, 0u);
  uint8_t type;
  hs::byte_view body;
  ASSERT_TRUE(hs::split_message(hello[0].payload, type, body));
  hs::client_hello ch;
  ASSERT_TRUE(ch.read(body));
  EXPECT_EQ(ch.session_id_count, 0);
  EXPECT_EQ(ch.compression_methods, B({0}));
  EXPECT_EQ(ch.extensions.ec_point_formats, B({0, 1}));
  EXPECT_EQ(ch.extensions.signature_algorithms.size(), 10);
  EXPECT_EQ(ch.cipher_suites.size(), 4);
  EXPECT_EQ(c->state(), engine::received_server_hello_done);
  ASSERT_EQ(ports.key_exchanges.size(), 1u);
  EXPECT_TRUE(ports.key_exchanges[0].has_server_key_exchange);
  EXPECT_EQ(ports.key_exchanges[0].parameters.key_exchange, tls::kx_ecdhe_rsa);

  c->continue_handshake();
  EXPECT_EQ(c->state(), engine::connecting);
  finish_key_exchange(*c);
  ASSERT_EQ(ports.flights.size(), 2u);
  const hs::flight& mine = ports.flights[1];
  ASSERT_EQ(mine.size(), 3);
  EXPECT_EQ(mine.handshake_type(0), tls::hs_client_key_exchange);
  EXPECT_EQ(mine[0].message_sequence, 1u);
  EXPECT_EQ(mine.content_type(1), tls::ct_change_cipher_spec);
  EXPECT_EQ(mine[1].message_sequence, 0u);
  EXPECT_EQ(mine.handshake_type(2), tls::hs_finished);
  EXPECT_EQ(mine[2].message_sequence, 2u);
  EXPECT_EQ(mine[2].epoch, 1u);
  // ClientHello, four server messages, ClientKeyExchange and Finished.
  EXPECT_EQ(ports.transcript.size(), 7u);

  c->flight_arrived(final_flight());
  EXPECT_EQ(c->state(), engine::connected);
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(c->server_certificates(), nullptr) << "the context goes at connected";
}

// One row per alert the client raises on a server flight, for both
// generations: the alert record sent and the error entry left.
TEST_F(TlsClientHandshake, ServerFlightAlertTable) {
  struct row {
    const char* what;
    std::function<void(server_script&, tls::client_options&)> change;
    tls::alert expected;
  };
  const auto A = [](uint8_t d) { return tls::alert::fatal(d); };
  const row rows[] = {
      {"accepted", [](server_script&, tls::client_options&) {}, tls::alert::none()},
      {"RSA suite without Certificate", [](server_script& s, tls::client_options&) {
         s.suite = rsa_aes128;
         s.certificate = false;
         s.key_exchange = false;
       }, A(40)},
      {"ServerHelloDone with a body", [](server_script& s, tls::client_options&) { s.done_body = B({0}); }, A(50)},
      {"ServerHelloDone not last", [](server_script& s, tls::client_options&) { s.trailing_record = true; }, A(80)},
      {"ServerHelloDone missing", [](server_script& s, tls::client_options&) { s.done = false; }, A(80)},
      {"RSA modulus 1023 bits", [](server_script& s, tls::client_options&) { s.chain = {fake_certificate(1, 1023)}; }, A(71)},
      {"RSA modulus 1024 bits", [](server_script& s, tls::client_options&) { s.chain = {fake_certificate(1, 1024)}; },
       tls::alert::none()},
      {"DHE prime 1024 bits", [](server_script& s, tls::client_options&) { s.suite = dhe_rsa_gcm; }, tls::alert::none()},
      {"DHE prime 1024 bits, minimum 2048", [](server_script& s, tls::client_options& o) {
         s.suite = dhe_rsa_gcm;
         o.min_dh_modulus_size_in_bits = 2048;
       }, A(71)},
      {"ECDHE on secp256k1 not offered", [](server_script& s, tls::client_options&) { s.curve = 22; }, A(47)},
      {"ECDHE explicit curve", [](server_script& s, tls::client_options&) {
         s.edit = [](hs::flight& f) {
           hs::bytes body{1, 1, 9, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 4, 4, 1, 0, 0};
           f[2] = message(tls::hs_server_key_exchange, body);
         };
       }, A(47)},
      {"suite not offered", [](server_script& s, tls::client_options&) { s.suite = tls::cipher_suite{0x00, 0x35}; }, A(47)},
      {"TLS 1.1 below minimum 1.2", [](server_script& s, tls::client_options& o) {
         s.version = tls::tls_1_1;
         o.min_version = tls::tls_1_2;
       }, A(70)},
      {"hello version differs from the record", [](server_script& s, tls::client_options&) { s.version = tls::tls_1_1; }, A(70)},
      {"ECDHE without ServerKeyExchange", [](server_script& s, tls::client_options&) { s.key_exchange = false; }, A(10)},
      {"RSA with ServerKeyExchange", [](server_script& s, tls::client_options&) { s.suite = rsa_aes128; }, A(10)},
      {"empty certificate list", [](server_script& s, tls::client_options&) { s.chain.clear(); }, A(42)},
      {"unparsable certificate", [](server_script& s, tls::client_options&) { s.chain = {fake_certificate(0, 0)}; }, A(42)},
      {"EC certificate on a curve not offered", [](server_script& s, tls::client_options&) { s.chain = {fake_certificate(2, 24)}; },
       A(42)},
      {"certificate key neither RSA nor EC", [](server_script& s, tls::client_options&) { s.chain = {fake_certificate(3, 0)}; }, A(80)},
      {"malformed ServerHello", [](server_script& s, tls::client_options&) {
         s.edit = [](hs::flight& f) { f[0] = message(tls::hs_server_hello, B({3, 3, 0})); };
       }, A(50)},
      {"ServerHello length beyond its body", [](server_script& s, tls::client_options&) {
         s.edit = [](hs::flight& f) { f[0].payload.push_back(0); };
       }, A(50)},
      {"malformed CertificateRequest", [](server_script& s, tls::client_options&) {
         s.request = true;
         s.edit = [](hs::flight& f) { f[3] = message(tls::hs_certificate_request, B({1, 1})); };
       }, A(50)},
      {"flight starting with a Certificate", [](server_script& s, tls::client_options&) {
         s.edit = [](hs::flight& f) { f[0] = message(tls::hs_certificate, B({0, 0, 0})); };
       }, A(10)},
  };
  for (int generation : {1, 2}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (generation == 1 ? " (client)" : " (client2)"));
      ports = fake_ports();
      auto c = make(generation);
      server_script s;
      tls::client_options o = default_options();
      r.change(s, o);
      const tls::alert got = run_server_flight(*c, s, o);
      EXPECT_EQ(got.level, r.expected.level);
      EXPECT_EQ(got.description, r.expected.description);
      if (r.expected.is_none()) {
        EXPECT_EQ(c->state(), engine::received_server_hello_done);
        continue;
      }
      ASSERT_EQ(c->errors().size(), 1);
      EXPECT_EQ(c->errors()[0].code, r.expected.description);
      EXPECT_EQ(c->errors()[0].domain, &tls::alert_description::domain());
      if (generation == 1) {
        EXPECT_EQ(c->state(), engine::disconnecting);
        c->record_output_drained();
        EXPECT_EQ(c->state(), engine::error);
      } else {
        EXPECT_EQ(c->state(), 7);
      }
    }
  }
}

TEST_F(TlsClientHandshake, HelloRequestAndFinalFlightChecks) {
  struct row {
    const char* what;
    hs::flight flight;
    tls::alert expected;
    int32_t state;
  };
  auto hello_request = [] {
    hs::flight f;
    f.push_back(message(tls::hs_hello_request, {}));
    return f;
  };
  auto three = [] {
    hs::flight f = final_flight();
    f.push_back(message(tls::hs_finished, B(vec(12, 0))));
    return f;
  };
  auto finished_first = [] {
    hs::flight f;
    f.push_back(message(tls::hs_finished, B(vec(12, 0))));
    f.push_back(message(tls::hs_finished, B(vec(12, 0))));
    return f;
  };
  row rows[] = {
      {"HelloRequest while connecting", hello_request(), {1, 100}, engine::connecting},
      {"Finished of 11 bytes", final_flight(false), tls::alert::fatal(50), 7},
      {"three records", three(), tls::alert::fatal(80), 7},
      {"no ChangeCipherSpec", finished_first(), tls::alert::fatal(80), 7},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.what);
    ports = fake_ports();
    auto c = make(2);
    ASSERT_EQ(run_server_flight(*c, server_script{}), tls::alert::none());
    c->continue_handshake();
    finish_key_exchange(*c);
    ports.records.clear();
    c->flight_arrived(std::move(r.flight));
    ASSERT_EQ(ports.records.size(), 1u);
    EXPECT_EQ(ports.records[0].payload, (vec{r.expected.level, r.expected.description}));
    EXPECT_EQ(c->state(), r.state);
  }
  // A Finished that does not verify; then HelloRequest in connected.
  ports = fake_ports();
  auto c = make(2);
  ASSERT_EQ(run_server_flight(*c, server_script{}), tls::alert::none());
  c->continue_handshake();
  finish_key_exchange(*c);
  ports.finished_ok = false;
  c->flight_arrived(final_flight());
  EXPECT_EQ(c->state(), 7);
  EXPECT_EQ(ports.records.back().payload, (vec{2, 50}));

  ports = fake_ports();
  auto d = make(1);
  connect(*d);
  d->flight_arrived(hello_request());
  EXPECT_EQ(d->state(), engine::connected);
  EXPECT_EQ(ports.records.back().payload, (vec{1, 100}));
  EXPECT_TRUE(d->errors().empty());
}

TEST_F(TlsClientHandshake, DtlsCookieExchange) {
  auto c = make(2, hs::transport_dtls);
  c->start(default_options(hs::transport_dtls));
  ASSERT_EQ(ports.flights.size(), 1u);
  hs::flight hvr;
  hvr.push_back(message(tls::hs_hello_verify_request, B({254, 255, 3, 0xA, 0xB, 0xC})));
  c->flight_arrived(std::move(hvr));
  ASSERT_EQ(ports.flights.size(), 2u);
  const hs::flight& second = ports.flights[1];
  EXPECT_EQ(second[0].message_sequence, 1u);
  uint8_t type;
  hs::byte_view body;
  ASSERT_TRUE(hs::split_message(second[0].payload, type, body));
  hs::client_hello ch;
  ch.transport_kind = hs::transport_dtls;
  ASSERT_TRUE(ch.read(body));
  EXPECT_EQ(ch.cookie, B({0xA, 0xB, 0xC}));
  EXPECT_EQ(ch.client_version, tls::tls_1_2);
  EXPECT_EQ(body[0], 254) << "DTLS 1.2 on the wire";
  // The transcript restarts with the second ClientHello.
  ASSERT_EQ(ports.transcript.size(), 1u);
  EXPECT_EQ(ports.transcript[0], vec(second[0].payload.begin(), second[0].payload.end()));
  EXPECT_EQ(c->state(), engine::waiting_for_server_hello_done);

  // A HelloVerifyRequest flight of two records, and a malformed one.
  for (int variant = 0; variant < 2; ++variant) {
    ports = fake_ports();
    auto d = make(2, hs::transport_dtls);
    d->start(default_options(hs::transport_dtls));
    hs::flight f;
    f.push_back(message(tls::hs_hello_verify_request, B({254, 255, variant ? uint8_t(9) : uint8_t(0)})));
    if (!variant) f.push_back(message(tls::hs_hello_verify_request, B({254, 255, 0})));
    d->flight_arrived(std::move(f));
    EXPECT_EQ(ports.records.back().payload, (vec{2, variant ? uint8_t(50) : uint8_t(80)}));
  }
}

TEST_F(TlsClientHandshake, TimeoutsInVirtualTime) {
  auto c = make(2);
  c->start(default_options());
  advance(14999);
  settle();
  EXPECT_EQ(c->state(), engine::waiting_for_server_hello_done);
  advance(1);
  settle();
  ASSERT_EQ(c->state(), 7);
  ASSERT_EQ(c->errors().size(), 1);
  EXPECT_EQ(c->errors()[0].code, kivo::generic_error::protocol_error);
  EXPECT_EQ(kivo::string(c->errors()[0].note), "TLS handshake timed out.");

  // No timeout while the owner looks at the certificates; 15 s again after
  // continue_handshake.
  ports = fake_ports();
  auto d = make(1);
  ASSERT_EQ(run_server_flight(*d, server_script{}), tls::alert::none());
  advance(60000);
  settle();
  EXPECT_EQ(d->state(), engine::received_server_hello_done);
  d->continue_handshake();
  advance(14999);
  settle();
  EXPECT_EQ(d->state(), engine::connecting);
  advance(1);
  settle();
  EXPECT_EQ(d->state(), engine::error);
  EXPECT_EQ(ports.cancels, 1) << "the unfinished key exchange is withdrawn";

  // A connected client has no timer left.
  ports = fake_ports();
  auto e = make(2);
  connect(*e);
  advance(30000);
  settle();
  EXPECT_EQ(e->state(), engine::connected);
}

TEST_F(TlsClientHandshake, StartRulesAndErrorStack) {
  // start in connected is ignored.
  auto c = make(1);
  connect(*c);
  const size_t flights = ports.flights.size();
  c->start(default_options());
  EXPECT_EQ(c->state(), engine::connected);
  EXPECT_EQ(ports.flights.size(), flights);

  // Bad options from inactive end in error with the check's message.
  ports = fake_ports();
  auto d = make(1);
  d->start_inactive();
  EXPECT_EQ(d->state(), engine::inactive);
  tls::client_options bad = default_options();
  bad.min_version = tls::tls_1_2;
  bad.max_version = tls::tls_1_1;
  d->start(bad);
  EXPECT_EQ(d->state(), engine::error);
  ASSERT_EQ(d->errors().size(), 1);
  EXPECT_EQ(d->errors()[0].code, kivo::generic_error::precondition_violation);
  EXPECT_EQ(kivo::string(d->errors()[0].note), "Bad version range");
  // set_state_error in error appends nothing.
  d->set_state_error(kivo::generic_error::protocol_error, kivo::generic_error::domain(), KIVO_HERE, "again");
  EXPECT_EQ(d->errors().size(), 1);
  // The second generation has no inactive state.
  auto e = make(2);
  e->start_inactive();
  EXPECT_EQ(e->state(), engine::not_started);

  // Record layer failing during the handshake: GENERIC 3.
  ports = fake_ports();
  auto f = make(2);
  f->start(default_options());
  ports.record = 2;
  f->record_state_changed();
  ASSERT_EQ(f->errors().size(), 1);
  EXPECT_EQ(f->errors()[0].code, kivo::generic_error::subcomponent_failure);

  // abort_with_alert: only in received_server_hello_done or connected.
  ports = fake_ports();
  auto g = make(2);
  g->start(default_options());
  g->abort_with_alert(tls::alert::fatal(42), KIVO_HERE, "");
  EXPECT_EQ(g->state(), engine::waiting_for_server_hello_done);
  g->flight_arrived(server_script{}.build());
  g->abort_with_alert(tls::alert::fatal(42), KIVO_HERE, "rejected");
  EXPECT_EQ(g->state(), 7);
  EXPECT_EQ(ports.records.back().payload, (vec{2, 42}));
}

TEST_F(TlsClientHandshake, ClientCertificateOnRequest) {
  // Without a usable certificate the client answers a CertificateRequest
  // with an empty list and sends no CertificateVerify.
  auto c = make(2);
  server_script s;
  s.request = true;
  ASSERT_EQ(run_server_flight(*c, s), tls::alert::none());
  ASSERT_NE(c->certificate_request(), nullptr);
  EXPECT_TRUE(c->set_client_certificate_allowed());
  c->set_client_certificate(kivo::make_shared<tls::private_certificate>());  // empty: not usable
  c->continue_handshake();
  finish_key_exchange(*c);
  EXPECT_TRUE(ports.signatures.empty());
  const hs::flight& mine = ports.flights.back();
  ASSERT_EQ(mine.size(), 4);
  EXPECT_EQ(mine.handshake_type(0), tls::hs_certificate);
  EXPECT_EQ(mine[0].payload, B({11, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(mine.handshake_type(1), tls::hs_client_key_exchange);
  EXPECT_EQ(mine.content_type(2), tls::ct_change_cipher_spec);
  EXPECT_EQ(mine.handshake_type(3), tls::hs_finished);
  // Without a request, setting a certificate is refused.
  ports = fake_ports();
  auto d = make(2);
  ASSERT_EQ(run_server_flight(*d, server_script{}), tls::alert::none());
  EXPECT_FALSE(d->set_client_certificate_allowed());
}

// A flight that the transport cut at five records ends the handshake with
// unexpected_message whatever its records say (here a flight that would
// otherwise be accepted), in both generations.
TEST_F(TlsClientHandshake, OverflowedFlightIsUnexpected) {
  for (int generation : {1, 2}) {
    SCOPED_TRACE(generation);
    ports = fake_ports();
    auto c = make(generation);
    c->start(default_options());
    hs::flight f = server_script{}.build();
    f.overflowed = true;
    c->flight_arrived(std::move(f));
    ASSERT_EQ(c->errors().size(), 1);
    EXPECT_EQ(c->errors()[0].code, tls::alert_description::unexpected_message);
    ASSERT_FALSE(ports.records.empty());
    EXPECT_EQ(ports.records.back().payload, (vec{2, 10}));
    EXPECT_TRUE(ports.key_exchanges.empty()) << "nothing of the cut flight was taken";
  }
}

namespace {
class client_log_recorder : public kivo::incident::consumer {
 public:
  client_log_recorder()
      : consumer(kivo::string("tls-client"), kivo::make_shared<const kivo::incident::filter>(
                                                 [](const kivo::incident::filter_input& in) -> kivo::incident::filter_result {
                                                   return in.severity == kivo::incident::debug_severity
                                                              ? kivo::incident::filter_result(kivo::incident::wants_dispatch)
                                                              : kivo::incident::filter_result(0);
                                                 })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    std::string m(e->message.view());
    if (m.rfind("kivo::protocol::tls::client", 0) != 0) return;
    for (const auto& f : e->fields) {
      std::string value(f.value.view());
      // The reporting place: this client's source file and a line number.
      if (std::string(f.name.view()) == "Location") {
        const size_t colon = value.rfind(':');
        const size_t slash = value.find_last_of("/\\");
        const bool line = colon != std::string::npos && colon + 1 < value.size() &&
                          value.find_first_not_of("0123456789", colon + 1) == std::string::npos;
        value = line ? value.substr(slash == std::string::npos ? 0 : slash + 1, colon - (slash == std::string::npos ? 0 : slash + 1))
                     : "?" + value;
      }
      m += "|" + std::string(f.name.view()) + "=" + value;
    }
    texts.push_back(m);
  }
  std::vector<std::string> texts;
};
}  // namespace

// The client's debug entries, with their exact names and parameters, for
// both generations: state changes, the error form (start refusing its
// options), the key-exchange completion and, second generation, the alert
// form.
TEST(TlsClientLog, EntriesOfBothGenerations) {
  for (int generation : {1, 2}) {
    SCOPED_TRACE(generation);
    const std::string p = generation == 1 ? "kivo::protocol::tls::client::" : "kivo::protocol::tls::client2::";
    kivo::message_loop loop;
    client_log_recorder log;
    fake_ports ports;
    {
      engine refused(generation, hs::transport_tls, ports, kivo::shared_ptr<kivo::message::dispatcher>());
      tls::client_options o = default_options();
      o.cipher_suites.clear();
      refused.start(o);
      engine c(generation, hs::transport_tls, ports, kivo::shared_ptr<kivo::message::dispatcher>());
      c.start(default_options());
      c.flight_arrived(server_script{}.build());
      c.continue_handshake();
      tls::key_exchange_result r;
      r.parameters = ports.key_exchanges.back().parameters;
      hs::client_key_exchange::write_ecdh(r.client_key_exchange, B({4, 7, 7}));
      c.key_exchange_complete(std::move(r));
      ports.finished_ok = false;
      c.flight_arrived(final_flight());
    }
    platform::pump_run_until([] { return kivo::incident::hidden::waiting() == 0; }, 2000);
    platform::pump_run_for(20);
    std::vector<std::string> expected = {
        p + "set_state_error|State=Not Started|Location=kivo_protocol_tls_client.cpp|Code=GENERIC(2): Precondition Violation|Note=No cipher suites specified",
        p + "set_state|State=Not Started|Next State=Error",
        p + "set_state|State=Not Started|Next State=Waiting for Server Hello Done",
        p + "set_state|State=Waiting for Server Hello Done|Next State=Received Server Hello Done",
        p + "set_state|State=Received Server Hello Done|Next State=Connecting",
        p + "generate_final_security_parameters_complete|State=Connecting",
    };
    if (generation == 2) {
      expected.push_back(p + "set_state_error|State=Connecting|Location=kivo_protocol_tls_client.cpp|Alert=Decode Error (50)|Note=");
      expected.push_back(p + "set_state|State=Connecting|Next State=Error");
    } else {
      expected.push_back(p + "set_state|State=Connecting|Next State=Disconnecting");
    }
    EXPECT_EQ(log.texts, expected);
  }
}

}  // namespace tls_client_handshake_test
