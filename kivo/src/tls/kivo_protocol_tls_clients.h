#pragma once
// The TLS and DTLS clients: the handshake engine wired to a record layer, a
// handshake transport and the transcript.
//   client2 - record2 and transport2, run inside their queue callbacks. The
//             owner connects its application-output and network-output
//             pipes, writes into the client's application-input and
//             network-input pipes and invokes their callbacks.
//   client  - record::layer and transport, run in messages on the owner's
//             loop; the owner writes into the input rings and posts, and is
//             notified through posted messages when the output rings change.
//
// The key-exchange work is run by a key_exchange_runner (which computes off
// the loop thread and answers on it); without one, a handshake that needs a
// key exchange ends at the connecting timeout.
#include <cstdint>

#include "kivo_background_work.h"
#include "kivo_protocol_tls_client.h"
#include "kivo_protocol_tls_handshake_transport.h"
#include "kivo_protocol_tls_record.h"

namespace kivo::protocol::tls {

class key_exchange_runner {
 public:
  virtual ~key_exchange_runner();
  // Runs the work; `done` is called on the loop thread unless cancelled.
  virtual void start(key_exchange_request request, callback<void(key_exchange_result)> done) = 0;
  virtual void cancel() = 0;
};

// Reads the server's end-entity certificate: an RSA key with its modulus
// size, or an EC key with its TLS curve number (0 when the curve has none).
bool inspect_certificate_key(handshake::byte_view der, server_key_info& out);

template <class Record, class Transport, int Generation>
class basic_client final : private client_ports {
 public:
  basic_client(int32_t transport_kind, shared_ptr<message::dispatcher> route, key_exchange_runner* runner = nullptr);
  ~basic_client() override;

  handshake_engine& engine() noexcept { return engine_; }
  void connect_pipes(client_pipe* application_output, client_pipe* network_output) {
    engine_.connect_pipes(application_output, network_output);
  }
  void start(const client2_options& options) { engine_.start(options, &options.application_protocols); }
  void start(const client_options& options) { engine_.start(options); }
  // False only when every received byte has gone all the way through: the
  // network input, the record layer's input and decoded records, the
  // transport's records and the received flights are all consumed.
  bool is_processing_input() noexcept {
    return !engine_.network_input().data.empty() || !record_.input.empty() || !received_.empty() ||
           !pending_records_.empty() || !transport_.records_received.empty() || !flights_.empty();
  }

 private:
  int32_t record_state() const override;
  void record_open(protocol_version min_version, protocol_version max_version) override;
  void record_reset() override;
  uint32_t write_epoch() const override;
  protocol_version connection_version() const override;
  void set_pending_security_parameters(const security_parameters& parameters) override;
  void send_record(uint8_t content_type, uint32_t epoch, handshake::bytes payload) override;
  bool record_output_ended() const override;
  void append_record_errors(error_stack& out) const override;
  void transport_start() override;
  void transport_reset() override;
  void transport_send(handshake::flight f) override;
  void transcript_append(const handshake::flight_entry& message) override;
  void transcript_clear() override;
  void client_verify_data(const security_parameters& parameters, uint8_t (&out)[12]) override;
  bool verify_server_finished(const security_parameters& parameters, handshake::byte_view verify_data) override;
  bool inspect_server_certificate(handshake::byte_view der, server_key_info& out) override;
  void start_key_exchange(key_exchange_request request) override;
  void cancel_key_exchange() override;
  void start_signature(shared_ptr<private_certificate> certificate, protocol_version version,
                       array<signature_and_hash_algorithm> peer_algorithms) override;
  void cancel_signature() override;
  void transport_receive(uint8_t content_type, uint32_t epoch, handshake::bytes payload) override;
  void transport_application_data_arrived() override;
  void record_input(handshake::bytes data, bool finished) override;
  void record_end_plaintext_input() override;

  void arm_record_state();
  void arm_notifications();
  void records_ready();
  void encoded_ready();
  void flights_ready();
  void transport_records_ready();
  void record_state_ready();

  int32_t transport_kind_;
  key_exchange_runner* runner_;
  Record record_;
  Transport transport_;
  handshake::transcript transcript_;
  // The owner-side queues: this object's for client2, the components' own
  // for client.
  record::plaintext_queue own_received_;
  record::byte_queue own_encoded_;
  handshake::flight_queue own_flights_;
  record::plaintext_queue& received_;
  record::byte_queue& encoded_;
  handshake::flight_queue& flights_;
  ring<received_record> pending_records_;
  bool encoded_end_passed_ = false;
  // The signature's answer comes back on the client's own route, which is
  // not always the calling thread's message loop (a socket group's worker).
  message::source work_route_;
  background_work_handle<signature> signature_work_;
  handshake_engine engine_;
};

using client2 = basic_client<record2, handshake::transport2, 2>;
using client = basic_client<record::layer, handshake::transport, 1>;

}  // namespace kivo::protocol::tls
