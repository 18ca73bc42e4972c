// Both client generations with their real record layer and handshake
// transport, fed a scripted server flight as network bytes: a flight that
// goes on past five records ends the handshake at once with a fatal
// unexpected_message alert, not at the handshake timeout.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "kivo_protocol_tls_clients.h"
#include "tls_loop_support.h"
#include "tls_openssl_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_client_scripted_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using engine = tls::handshake_engine;

namespace {

using scripted_bytes = std::vector<uint8_t>;

hs::bytes scripted_array(const scripted_bytes& v) { return hs::bytes(hs::byte_view(v.data(), int32_t(v.size()))); }

// One handshake message: type, 24-bit length, body.
scripted_bytes scripted_message(uint8_t type, const hs::bytes& body) {
  const uint32_t n = uint32_t(body.size());
  scripted_bytes m = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// ServerHello, Certificate, ServerKeyExchange and CertificateRequest of an
// ECDHE-RSA server, then the given extra types (empty bodies).
std::vector<scripted_bytes> scripted_flight(int32_t kind, const hs::bytes& certificate, std::vector<uint8_t> tail) {
  std::vector<scripted_bytes> out;
  hs::bytes body;
  hs::server_hello sh;
  sh.transport_kind = kind;
  sh.server_version = tls::tls_1_2;
  sh.suite = tls::cipher_suite{0xC0, 0x2F};
  sh.write(body);
  out.push_back(scripted_message(tls::hs_server_hello, body));
  hs::certificate_list list;
  list.certificates.push_back(certificate);
  body.clear();
  list.write(body);
  out.push_back(scripted_message(tls::hs_certificate, body));
  hs::server_ecdh_params ec;
  ec.parameters.curve_type = 3;
  ec.parameters.named_curve = 23;
  ec.point = scripted_array({4, 1, 2});
  body.clear();
  ec.write(body);
  hs::digitally_signed ds;
  ds.version = tls::tls_1_2;
  ds.algorithm = {4, 1};
  ds.signature = scripted_array({9, 9});
  ds.write(body);
  out.push_back(scripted_message(tls::hs_server_key_exchange, body));
  hs::certificate_request cr;
  cr.version = tls::tls_1_2;
  cr.certificate_types = scripted_array({1});
  cr.supported_signature_algorithms.push_back({4, 1});
  body.clear();
  cr.write(body);
  out.push_back(scripted_message(tls::hs_certificate_request, body));
  for (uint8_t t : tail) out.push_back(scripted_message(t, hs::bytes()));
  return out;
}

// All messages in one plaintext handshake record (DTLS: each message one
// whole fragment, sequence numbers from 0).
hs::bytes scripted_record(int32_t kind, const std::vector<scripted_bytes>& messages) {
  scripted_bytes payload;
  for (size_t i = 0; i < messages.size(); ++i) {
    const scripted_bytes& m = messages[i];
    if (kind == hs::transport_tls) {
      payload.insert(payload.end(), m.begin(), m.end());
      continue;
    }
    const scripted_bytes header = {m[0], m[1], m[2], m[3], 0, uint8_t(i), 0, 0, 0, m[1], m[2], m[3]};
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), m.begin() + 4, m.end());
  }
  const size_t n = payload.size();
  scripted_bytes record = kind == hs::transport_tls
                              ? scripted_bytes{22, 3, 3}
                              : scripted_bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
  record.push_back(uint8_t(n >> 8));
  record.push_back(uint8_t(n));
  record.insert(record.end(), payload.begin(), payload.end());
  return scripted_array(record);
}

class TlsClientScripted : public tls_test::loop_fixture {};

}  // namespace

TEST_F(TlsClientScripted, ServerFlightPastFiveRecordsIsUnexpected) {
  tls_test::openssl_credentials credentials(true);
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(credentials.cert, &der);
  ASSERT_GT(der_size, 0);
  const hs::bytes certificate(hs::byte_view(der, der_size));
  OPENSSL_free(der);

  struct row {
    const char* what;
    std::vector<uint8_t> tail;  // after ServerHello .. CertificateRequest
    bool accepted;
  } rows[] = {
      {"five records", {tls::hs_server_hello_done}, true},
      {"done, then a sixth record", {tls::hs_server_hello_done, tls::hs_server_hello_done}, false},
      {"a sixth record before done", {tls::hs_hello_request, tls::hs_server_hello_done}, false},
  };
  tls::client_options o;
  o.min_version = tls::tls_1_1;
  o.max_version = tls::tls_1_2;
  o.cipher_suites.push_back(tls::cipher_suite{0xC0, 0x2F});
  o.elliptic_curves.push_back(tls::named_curve::secp256r1);

  for (int32_t kind : {hs::transport_tls, hs::transport_dtls}) {
    for (int generation : {1, 2}) {
      for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + (kind == hs::transport_dtls ? ", DTLS" : ", TLS") +
                     (generation == 1 ? ", client" : ", client2"));
        std::vector<hs::bytes> sent;
        const hs::bytes flight = scripted_record(kind, scripted_flight(kind, certificate, r.tail));
        std::unique_ptr<tls::client> first;
        std::unique_ptr<tls::client2> second;
        tls::client_pipe app_out, net_out;
        engine* e = nullptr;
        if (generation == 1) {
          first = std::make_unique<tls::client>(kind, kivo::shared_ptr<kivo::message::dispatcher>());
          e = &first->engine();
          e->set_output_notifications([] {}, [&] {
            while (!e->network_output_ring().empty()) sent.push_back(e->network_output_ring().take_front());
          });
          first->start(o);
          settle();
          e->network_input().data.push_back(flight);
          e->post_network_input();
        } else {
          second = std::make_unique<tls::client2>(kind, kivo::shared_ptr<kivo::message::dispatcher>());
          e = &second->engine();
          net_out.changed = [&] {
            while (!net_out.data.empty()) sent.push_back(net_out.data.take_front());
          };
          second->connect_pipes(&app_out, &net_out);
          second->start(o);
          e->network_input().data.push_back(flight);
          e->network_input().changed();
        }
        settle();  // no virtual time passes: nothing waits for the timeout
        ASSERT_FALSE(sent.empty()) << "the ClientHello";
        if (r.accepted) {
          EXPECT_EQ(e->state(), engine::received_server_hello_done);
          EXPECT_TRUE(e->errors().empty());
          continue;
        }
        ASSERT_EQ(e->errors().size(), 1);
        EXPECT_EQ(e->errors()[0].code, tls::alert_description::unexpected_message);
        EXPECT_EQ(e->state(), generation == 1 ? int32_t(engine::error) : 7);
        const hs::bytes& last = sent.back();
        ASSERT_GE(last.size(), 2);
        EXPECT_EQ(last[0], tls::ct_alert);
        EXPECT_EQ(last[last.size() - 2], tls::alert_fatal);
        EXPECT_EQ(last[last.size() - 1], tls::alert_description::unexpected_message);
      }
    }
  }
}

// ServerHellos the client must refuse at once, in both generations: an ALPN
// answer to an offer never made (the first generation never offers), an
// extension repeated, and a handshake message announced longer than any may
// be (no virtual time passes: nothing waits for the handshake time-out).
TEST_F(TlsClientScripted, ServerHelloRefusedAtOnce) {
  auto hello = [](const std::function<void(hs::server_hello&)>& change) {
    hs::server_hello sh;
    sh.transport_kind = hs::transport_tls;
    sh.server_version = tls::tls_1_2;
    sh.suite = tls::cipher_suite{0xC0, 0x2F};
    change(sh);
    hs::bytes body;
    sh.write(body);
    return scripted_record(hs::transport_tls, {scripted_message(tls::hs_server_hello, body),
                                               scripted_message(tls::hs_server_hello_done, hs::bytes())});
  };
  struct row {
    const char* what;
    hs::bytes flight;
    uint8_t alert;
  };
  const row rows[] = {
      {"ALPN never offered",
       hello([](hs::server_hello& sh) { sh.extensions.application_protocols.push_back(scripted_array({'h', '2'})); }),
       tls::alert_description::unsupported_extension},
      {"an extension twice",
       hello([](hs::server_hello& sh) {
         sh.extensions.other_extensions.push_back(hs::raw_extension{0x1234, hs::bytes()});
         sh.extensions.other_extensions.push_back(hs::raw_extension{0x1234, hs::bytes()});
       }),
       tls::alert_description::decode_error},
      // One record with only the header of a 200,000-byte certificate.
      {"a message over the size cap", scripted_array({22, 3, 3, 0, 4, tls::hs_certificate, 0x03, 0x0D, 0x40}),
       tls::alert_description::decode_error},
  };
  tls::client_options o;
  o.min_version = tls::tls_1_1;
  o.max_version = tls::tls_1_2;
  o.cipher_suites.push_back(tls::cipher_suite{0xC0, 0x2F});
  o.elliptic_curves.push_back(tls::named_curve::secp256r1);
  for (int generation : {1, 2}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (generation == 1 ? ", client" : ", client2"));
      std::vector<hs::bytes> sent;
      std::unique_ptr<tls::client> first;
      std::unique_ptr<tls::client2> second;
      tls::client_pipe app_out, net_out;
      engine* e = nullptr;
      if (generation == 1) {
        first = std::make_unique<tls::client>(hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>());
        e = &first->engine();
        e->set_output_notifications([] {}, [&] {
          while (!e->network_output_ring().empty()) sent.push_back(e->network_output_ring().take_front());
        });
        first->start(o);
        settle();
        e->network_input().data.push_back(r.flight);
        e->post_network_input();
      } else {
        second = std::make_unique<tls::client2>(hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>());
        e = &second->engine();
        net_out.changed = [&] {
          while (!net_out.data.empty()) sent.push_back(net_out.data.take_front());
        };
        second->connect_pipes(&app_out, &net_out);
        second->start(o);
        e->network_input().data.push_back(r.flight);
        e->network_input().changed();
      }
      settle();
      ASSERT_EQ(e->errors().size(), 1);
      EXPECT_EQ(e->errors()[0].code, r.alert);
      EXPECT_EQ(e->state(), generation == 1 ? int32_t(engine::error) : 7);
      ASSERT_FALSE(sent.empty());
      const hs::bytes& last = sent.back();
      ASSERT_GE(last.size(), 2);
      EXPECT_EQ(last[0], tls::ct_alert);
      EXPECT_EQ(last[last.size() - 1], r.alert);
    }
  }
}

}  // namespace tls_client_scripted_test
