#pragma once
// kivo::protocol::tls::client2: the second-generation TLS and DTLS client,
// the handshake engine wired to a record2 record layer, a transport2
// handshake transport and the transcript. The owner connects its
// application-output and network-output pipes, writes into the client's
// application-input and network-input pipes and invokes their callbacks.
//
// The key-exchange work is run by a key_exchange_runner (which computes off
// the loop thread and answers on it); without one, a handshake that needs a
// key exchange ends at the connecting timeout.
#include <cstdint>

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

class client2 final : private client_ports {
 public:
  client2(int32_t transport_kind, shared_ptr<message::dispatcher> route, key_exchange_runner* runner = nullptr);
  ~client2() override;

  handshake_engine& engine() noexcept { return engine_; }
  void connect_pipes(client_pipe* application_output, client_pipe* network_output) {
    engine_.connect_pipes(application_output, network_output);
  }
  void start(const client2_options& options) { engine_.start(options, &options.application_protocols); }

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
  void transport_receive(uint8_t content_type, uint32_t epoch, handshake::bytes payload) override;
  void transport_application_data_arrived() override;
  void record_input(handshake::bytes data, bool finished) override;
  void record_end_plaintext_input() override;

  void arm_record_state();
  void records_ready();
  void encoded_ready();

  int32_t transport_kind_;
  key_exchange_runner* runner_;
  record2 record_;
  handshake::transport2 transport_;
  handshake::transcript transcript_;
  record::plaintext_queue received_;
  record::byte_queue encoded_;
  handshake::flight_queue flights_;
  ring<received_record> pending_records_;
  bool encoded_end_passed_ = false;
  handshake_engine engine_;
};

}  // namespace kivo::protocol::tls
