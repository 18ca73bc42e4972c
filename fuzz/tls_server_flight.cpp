// fuzz-label: s05
// Arbitrary server flights into a second-generation client whose record
// layer and transport are stand-ins: whatever arrives, the client ends in a
// defined state, raises at most one fatal alert and never answers with a
// flight of more than five records.
//
// Input: records of (3-byte length, content type byte, payload); records
// are grouped into flights of at most five, and a key exchange that starts
// is answered at once so later flights reach the final-flight checks.
#include <cstdint>
#include <cstdlib>

#include "kivo_protocol_tls_client.h"

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;

namespace {

class ports final : public tls::client_ports {
 public:
  int32_t record = 0;
  int fatal_alerts = 0;
  bool started_key_exchange = false;
  tls::security_parameters pending;
  int32_t record_state() const override { return record; }
  void record_open(tls::protocol_version, tls::protocol_version) override { record = 1; }
  void record_reset() override { record = 0; }
  uint32_t write_epoch() const override { return 0; }
  tls::protocol_version connection_version() const override { return tls::tls_1_2; }
  void set_pending_security_parameters(const tls::security_parameters&) override {}
  void send_record(uint8_t ct, uint32_t, hs::bytes payload) override {
    if (ct == tls::ct_alert && payload.size() == 2 && payload[0] == tls::alert_fatal) ++fatal_alerts;
  }
  bool record_output_ended() const override { return false; }
  void append_record_errors(kivo::error_stack&) const override {}
  void transport_start() override {}
  void transport_reset() override {}
  void transport_send(hs::flight f) override {
    if (f.size() > 5 || f.empty()) abort();
  }
  void transcript_append(const hs::flight_entry&) override {}
  void transcript_clear() override {}
  void client_verify_data(const tls::security_parameters&, uint8_t (&out)[12]) override {
    for (auto& b : out) b = 0;
  }
  bool verify_server_finished(const tls::security_parameters&, hs::byte_view v) override { return v.count() == 12 && v[0] == 0; }
  bool inspect_server_certificate(hs::byte_view der, tls::server_key_info& out) override {
    if (der.count() < 2) return false;
    out.kind = der[1] % 4;
    out.rsa_modulus_bits = 2048;
    out.named_curve = 23;
    return out.kind != 0;
  }
  void start_key_exchange(tls::key_exchange_request r) override {
    started_key_exchange = true;
    pending = r.parameters;
  }
  void cancel_key_exchange() override {}
  void transport_receive(uint8_t, uint32_t, hs::bytes) override {}
  void transport_application_data_arrived() override {}
  void record_input(hs::bytes, bool) override {}
  void record_end_plaintext_input() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  ports p;
  tls::handshake_engine client(2, (size & 1) ? hs::transport_dtls : hs::transport_tls, p,
                               kivo::shared_ptr<kivo::message::dispatcher>());
  tls::client_options o;
  o.min_version = tls::tls_1_1;
  o.max_version = tls::tls_1_2;
  for (uint16_t s : {0xC02F, 0x002F, 0x009E, 0xC02B, 0x0035}) o.cipher_suites.push_back(tls::cipher_suite::from_value(s));
  o.elliptic_curves.push_back(tls::named_curve::secp256r1);
  client.start(o);
  if (client.state() != tls::handshake_engine::waiting_for_server_hello_done) abort();

  size_t at = 0;
  while (at < size && client.state() >= 2 && client.state() <= 5) {
    hs::flight f;
    while (at + 4 <= size && f.size() < 5) {
      const size_t len = (size_t(data[at]) << 16) | (size_t(data[at + 1]) << 8) | data[at + 2];
      const uint8_t ct = data[at + 3];
      at += 4;
      const size_t take = len < size - at ? len : size - at;
      hs::flight_entry& e = f.emplace_back();
      e.content_type = ct;
      e.payload.assign(hs::byte_view(data + at, static_cast<int32_t>(take)));
      at += take;
      if (ct == 0xFF) break;  // a flight boundary
    }
    if (f.empty()) break;
    client.flight_arrived(std::move(f));
    if (client.state() == tls::handshake_engine::received_server_hello_done) {
      client.continue_handshake();
      if (p.started_key_exchange) {
        tls::key_exchange_result r;
        r.parameters = p.pending;
        hs::client_key_exchange::write_ecdh(r.client_key_exchange, hs::byte_view());
        client.key_exchange_complete(std::move(r));
      }
    }
  }
  if (p.fatal_alerts > 1) abort();
  if (p.fatal_alerts == 1 && client.state() != 7) abort();
  return 0;
}
