#pragma once
// Stand-ins of the TLS client tests: a record layer, handshake transport,
// transcript and key-exchange runner that record what the client hands
// them, and small byte helpers.
#include <cstring>
#include <vector>

#include "kivo_protocol_tls_client.h"

namespace tls_client_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;

using vec = std::vector<uint8_t>;

inline hs::bytes B(const vec& v) { return hs::bytes(hs::byte_view(v.data(), static_cast<int32_t>(v.size()))); }

struct sent_record {
  uint8_t content_type;
  uint32_t epoch;
  vec payload;
};

// Certificates of the fake are DER-looking blobs whose second byte picks the
// key: 1 RSA (bits in bytes 2-3), 2 EC (curve number in bytes 2-3), 3 other,
// 0 unparsable.
inline hs::bytes fake_certificate(uint8_t kind, uint16_t value) { return B({0x30, kind, uint8_t(value >> 8), uint8_t(value)}); }

class fake_ports : public tls::client_ports {
 public:
  int32_t record = 0;
  bool output_ended = false;
  uint32_t epoch = 0;
  tls::protocol_version version = tls::tls_1_2;
  std::vector<sent_record> records;
  std::vector<hs::flight> flights;
  std::vector<vec> transcript;
  std::vector<tls::key_exchange_request> key_exchanges;
  int cancels = 0, transport_starts = 0, resets = 0;
  bool finished_ok = true;

  int32_t record_state() const override { return record; }
  void record_open(tls::protocol_version, tls::protocol_version) override { record = 1; }
  void record_reset() override {
    record = 0;
    ++resets;
  }
  uint32_t write_epoch() const override { return epoch; }
  tls::protocol_version connection_version() const override { return version; }
  void set_pending_security_parameters(const tls::security_parameters&) override {}
  void send_record(uint8_t ct, uint32_t e, hs::bytes payload) override {
    records.push_back({ct, e, vec(payload.begin(), payload.end())});
  }
  bool record_output_ended() const override { return output_ended; }
  void append_record_errors(kivo::error_stack&) const override {}
  void transport_start() override { ++transport_starts; }
  void transport_reset() override {}
  void transport_send(hs::flight f) override { flights.push_back(std::move(f)); }
  void transcript_append(const hs::flight_entry& m) override { transcript.emplace_back(m.payload.begin(), m.payload.end()); }
  void transcript_clear() override { transcript.clear(); }
  void client_verify_data(const tls::security_parameters&, uint8_t (&out)[12]) override {
    for (int i = 0; i < 12; ++i) out[i] = 0xC0 + i;
  }
  bool verify_server_finished(const tls::security_parameters&, hs::byte_view) override { return finished_ok; }
  bool inspect_server_certificate(hs::byte_view der, tls::server_key_info& out) override {
    if (der.count() < 4 || der[1] == 0) return false;
    out.kind = der[1];
    const int v = (der[2] << 8) | der[3];
    if (der[1] == 1) out.rsa_modulus_bits = v;
    if (der[1] == 2) out.named_curve = static_cast<uint16_t>(v);
    return true;
  }
  void start_key_exchange(tls::key_exchange_request r) override { key_exchanges.push_back(std::move(r)); }
  void cancel_key_exchange() override { ++cancels; }
  std::vector<sent_record> to_transport;
  int application_data_reports = 0;
  std::vector<vec> record_inputs;
  bool network_ended = false, plaintext_ended = false;
  void transport_receive(uint8_t ct, uint32_t e, hs::bytes payload) override {
    to_transport.push_back({ct, e, vec(payload.begin(), payload.end())});
  }
  void transport_application_data_arrived() override { ++application_data_reports; }
  void record_input(hs::bytes data, bool finished) override {
    if (!data.empty()) record_inputs.emplace_back(data.begin(), data.end());
    network_ended |= finished;
  }
  void record_end_plaintext_input() override { plaintext_ended = true; }
};

inline hs::flight_entry message(uint8_t type, const hs::bytes& body) {
  hs::flight_entry e;
  e.content_type = tls::ct_handshake;
  const int32_t at = hs::begin_message(e.payload, type);
  e.payload.append(body);
  hs::end_message(e.payload, at);
  return e;
}

}  // namespace tls_client_test
