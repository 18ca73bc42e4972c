// The clients' data path: application data records, dispatch of received
// records, alerts from the server and the two generations' closings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../s02/loop_support.h"
#include "kivo_protocol_tls_client.h"
#include "tls_client_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_client_data_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using engine = tls::handshake_engine;

namespace {

using namespace tls_client_test;
using data_ports = fake_ports;

tls::received_record rec(uint8_t ct, const vec& payload) { return tls::received_record{ct, 1, B(payload)}; }

class TlsClientData : public loop_test::loop_fixture {
 protected:
  data_ports ports;
  tls::client_pipe app_out, net_out;
  int app_out_calls = 0, net_out_calls = 0;

  // A client brought to connected through an RSA handshake (the null key
  // exchange of the stand-in completes at once).
  std::unique_ptr<engine> connected(int generation, int32_t kind = hs::transport_tls,
                                    std::function<void(engine&)> before_finished = nullptr) {
    auto c = std::make_unique<engine>(generation, kind, ports, kivo::shared_ptr<kivo::message::dispatcher>());
    if (generation == 2) {
      app_out.changed = [this] { ++app_out_calls; };
      net_out.changed = [this] { ++net_out_calls; };
      c->connect_pipes(&app_out, &net_out);
    }
    tls::client_options o;
    o.min_version = tls::tls_1_1;
    o.cipher_suites.push_back(tls::cipher_suite{0x00, 0x2F});
    o.elliptic_curves.push_back(tls::named_curve::secp256r1);
    c->start(o);
    hs::flight f;
    hs::server_hello sh;
    sh.transport_kind = kind;
    sh.suite = tls::cipher_suite{0x00, 0x2F};
    hs::bytes body;
    sh.write(body);
    f.push_back(message(tls::hs_server_hello, body));
    hs::certificate_list certs;
    certs.certificates.push_back(fake_certificate(1, 2048));
    body.clear();
    certs.write(body);
    f.push_back(message(tls::hs_certificate, body));
    f.push_back(message(tls::hs_server_hello_done, {}));
    c->flight_arrived(std::move(f));
    EXPECT_EQ(c->state_internal(), engine::received_server_hello_done);
    c->continue_handshake();
    tls::key_exchange_result r;
    r.parameters.key_exchange = tls::kx_rsa;
    hs::client_key_exchange::write_rsa(r.client_key_exchange, B({1, 2}));
    c->key_exchange_complete(std::move(r));
    if (before_finished) before_finished(*c);
    hs::flight fin;
    hs::flight_entry ccs;
    ccs.content_type = tls::ct_change_cipher_spec;
    ccs.payload.push_back(1);
    fin.push_back(std::move(ccs));
    fin.push_back(message(tls::hs_finished, B(vec(12, 0))));
    c->flight_arrived(std::move(fin));
    EXPECT_EQ(c->state_internal(), engine::connected);
    return c;
  }
  std::vector<size_t> sent_sizes(uint8_t ct) const {
    std::vector<size_t> out;
    for (const auto& s : ports.records)
      if (s.content_type == ct) out.push_back(s.payload.size());
    return out;
  }
};

}  // namespace

TEST_F(TlsClientData, ApplicationDataIsSplitIntoRecords) {
  auto c = connected(2);
  c->application_input().data.push_back(B(vec(40000, 0x61)));
  c->application_input().data.push_back({});
  c->application_input().changed();
  EXPECT_EQ(sent_sizes(tls::ct_application_data), (std::vector<size_t>{16384, 16384, 7232, 0}));
}

TEST_F(TlsClientData, DataWrittenDuringTheHandshake) {
  // First generation: sent as soon as the server's Finished verified.
  auto c = connected(1, hs::transport_tls, [this](engine& e) {
    e.application_input().data.push_back(B({1, 2, 3}));
    e.post_application_input();
    settle();
    EXPECT_TRUE(ports.records.empty()) << "nothing before connected";
  });
  EXPECT_EQ(sent_sizes(tls::ct_application_data), (std::vector<size_t>{3}));
  EXPECT_TRUE(c->application_input().data.empty());
  ports.records.clear();
  // Second generation: waits for the owner's next call of the callback.
  auto e = connected(2, hs::transport_tls, [](engine& x) { x.application_input().data.push_back(B({4, 5})); });
  EXPECT_TRUE(sent_sizes(tls::ct_application_data).empty());
  EXPECT_EQ(e->application_input().data.size(), 1);
  e->application_input().changed();
  EXPECT_EQ(sent_sizes(tls::ct_application_data), (std::vector<size_t>{2}));
}

TEST_F(TlsClientData, ReceivedApplicationDataKeepsDatagramBoundaries) {
  for (int32_t kind : {hs::transport_tls, hs::transport_dtls}) {
    ports = data_ports();
    app_out = tls::client_pipe();
    auto c = connected(2, kind);
    kivo::ring<tls::received_record> in;
    in.push_back(rec(tls::ct_application_data, {1}));
    in.push_back(rec(tls::ct_application_data, {2, 2}));
    in.push_back(rec(tls::ct_handshake, {0, 0, 0, 0}));
    in.push_back(rec(tls::ct_application_data, {3, 3, 3}));
    c->records_received(in, false);
    EXPECT_EQ(app_out.data.size(), kind == hs::transport_dtls ? 3 : 1);
    int32_t total = 0;
    for (int32_t i = 0; i < app_out.data.size(); ++i) total += app_out.data[i].size();
    EXPECT_EQ(total, 6);
    EXPECT_EQ(ports.application_data_reports, 3);
    ASSERT_EQ(ports.to_transport.size(), 1u);
    EXPECT_EQ(ports.to_transport[0].content_type, tls::ct_handshake);
    EXPECT_EQ(c->state(), engine::connected);
  }
}

// Alerts from the server, for both generations and transports.
TEST_F(TlsClientData, AlertsFromTheServer) {
  struct row {
    const char* what;
    int generation;
    int32_t kind;
    vec alert_body;
    int32_t state;      // in the generation's numbering
    int32_t error_code; // -1: no entry
  };
  const row rows[] = {
      {"warning user_canceled ignored", 2, hs::transport_tls, {1, 90}, engine::connected, -1},
      {"fatal handshake_failure", 2, hs::transport_tls, {2, 40}, 7, 40},
      {"fatal handshake_failure, first generation", 1, hs::transport_tls, {2, 40}, engine::error, 40},
      {"one-byte alert over TLS", 2, hs::transport_tls, {2}, 7, 80},
      {"one-byte alert over DTLS", 2, hs::transport_dtls, {2}, engine::connected, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ports = data_ports();
    auto c = connected(r.generation, r.kind);
    kivo::ring<tls::received_record> in;
    in.push_back(rec(tls::ct_alert, r.alert_body));
    c->records_received(in, false);
    EXPECT_EQ(c->state(), r.state);
    EXPECT_TRUE(ports.records.empty()) << "no alert is sent back";
    if (r.error_code < 0) {
      EXPECT_TRUE(c->errors().empty());
    } else {
      ASSERT_EQ(c->errors().size(), 1);
      EXPECT_EQ(c->errors()[0].code, r.error_code);
      EXPECT_EQ(c->errors()[0].domain, &tls::alert_description::domain());
    }
  }
}

TEST_F(TlsClientData, FirstGenerationClosings) {
  // close_notify from the server: answered, disconnecting, then disconnected.
  auto c = connected(1);
  kivo::ring<tls::received_record> in;
  in.push_back(rec(tls::ct_alert, {1, 0}));
  c->records_received(in, false);
  EXPECT_EQ(c->state(), engine::disconnecting);
  ASSERT_EQ(ports.records.size(), 1u);
  EXPECT_EQ(ports.records[0].payload, (vec{1, 0}));
  c->record_output_drained();
  EXPECT_EQ(c->state(), engine::disconnected);
  EXPECT_TRUE(c->errors().empty());
  // Buffers written after the end are discarded.
  c->application_input().data.push_back(B({1}));
  c->post_application_input();
  settle();
  EXPECT_TRUE(c->application_input().data.empty());
  EXPECT_EQ(ports.records.size(), 1u);

  // The owner's close.
  ports = data_ports();
  auto d = connected(1);
  d->close();
  EXPECT_EQ(d->state(), engine::disconnecting);
  d->record_output_drained();
  EXPECT_EQ(d->state(), engine::disconnected);
}

TEST_F(TlsClientData, SecondGenerationClosings) {
  // Network input ends without close_notify.
  auto c = connected(2);
  kivo::ring<tls::received_record> none;
  c->records_received(none, true);
  EXPECT_EQ(c->state(), 7);
  ASSERT_EQ(c->errors().size(), 1);
  EXPECT_EQ(c->errors()[0].code, tls::alert_description::decode_error);
  EXPECT_EQ(kivo::string(c->errors()[0].note), "Incoming data finished without close notify alert.");
  EXPECT_EQ(ports.records.back().payload, (vec{2, 50}));

  // Application data after close_notify in the same batch.
  ports = data_ports();
  auto d = connected(2);
  kivo::ring<tls::received_record> in;
  in.push_back(rec(tls::ct_alert, {1, 0}));
  in.push_back(rec(tls::ct_application_data, {7}));
  d->records_received(in, false);
  EXPECT_EQ(d->state(), 7);
  ASSERT_EQ(d->errors().size(), 1);
  EXPECT_EQ(d->errors()[0].code, tls::alert_description::unexpected_message);
  EXPECT_EQ(kivo::string(d->errors()[0].note), "Unexpected incoming data after close notify alert.");

  // The orderly close: the server's close_notify and the end of its input
  // finish the application output; the owner's finished input queues
  // close_notify; the record layer's ended output finishes the network
  // output; with both finished the client is disconnected.
  ports = data_ports();
  app_out = tls::client_pipe();
  net_out = tls::client_pipe();
  auto e = connected(2);
  kivo::ring<tls::received_record> close;
  close.push_back(rec(tls::ct_alert, {1, 0}));
  e->records_received(close, false);
  EXPECT_FALSE(app_out.finished);
  e->records_received(close, true);
  EXPECT_TRUE(app_out.finished);
  EXPECT_EQ(e->state(), engine::connected);
  e->application_input().finished = true;
  e->application_input().changed();
  EXPECT_EQ(ports.records.back().payload, (vec{1, 0}));
  EXPECT_TRUE(ports.plaintext_ended);
  e->application_input().changed();
  EXPECT_EQ(ports.records.size(), 1u) << "close_notify is queued once";
  e->encoded_output(B({0x15, 3, 3}), true);
  EXPECT_TRUE(net_out.finished);
  EXPECT_EQ(net_out.data.size(), 1);
  EXPECT_EQ(e->state(), 6);
  EXPECT_TRUE(e->errors().empty());

  // Both owner pipes finished during the handshake is an error.
  ports = data_ports();
  app_out = tls::client_pipe();
  net_out = tls::client_pipe();
  auto f = std::make_unique<engine>(2, hs::transport_tls, ports, kivo::shared_ptr<kivo::message::dispatcher>());
  f->connect_pipes(&app_out, &net_out);
  tls::client_options o;
  o.cipher_suites.push_back(tls::cipher_suite{0x00, 0x2F});
  o.elliptic_curves.push_back(tls::named_curve::secp256r1);
  f->start(o);
  app_out.finished = true;
  f->encoded_output({}, true);
  EXPECT_EQ(f->state(), 7);
  EXPECT_EQ(kivo::string(f->errors()[0].note), "Disconnected condition in unexpected state.");
}

TEST_F(TlsClientData, NetworkInputAndInactivePassThrough) {
  // Second generation: buffers and the end of input reach the record layer.
  auto c = connected(2);
  c->network_input().data.push_back(B({1, 2}));
  c->network_input().finished = true;
  c->network_input().changed();
  EXPECT_EQ(ports.record_inputs, (std::vector<vec>{{1, 2}}));
  EXPECT_TRUE(ports.network_ended);

  // First generation, inactive: both directions pass through unchanged,
  // announced by posted notifications.
  ports = data_ports();
  engine p(1, hs::transport_tls, ports, kivo::shared_ptr<kivo::message::dispatcher>());
  int app_notes = 0, net_notes = 0;
  p.set_output_notifications([&] { ++app_notes; }, [&] { ++net_notes; });
  p.start_inactive();
  p.application_input().data.push_back(B({'G', 'E', 'T'}));
  p.post_application_input();
  p.network_input().data.push_back(B({'O', 'K'}));
  p.post_network_input();
  EXPECT_EQ(net_notes, 0) << "hand-overs are posted, not called";
  settle();
  EXPECT_EQ(net_notes, 1);
  EXPECT_EQ(app_notes, 1);
  ASSERT_EQ(p.network_output_ring().size(), 1);
  EXPECT_EQ(p.network_output_ring()[0], B({'G', 'E', 'T'}));
  ASSERT_EQ(p.application_output_ring().size(), 1);
  EXPECT_EQ(p.application_output_ring()[0], B({'O', 'K'}));
  EXPECT_TRUE(ports.records.empty());
}

}  // namespace tls_client_data_test
