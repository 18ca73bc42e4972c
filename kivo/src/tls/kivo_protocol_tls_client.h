#pragma once
// The client half of the TLS 1.0-1.2 and DTLS handshake as a state machine
// on its owner's message loop, in two generations that share the handshake
// logic (handshake_engine) and differ in how they raise alerts and number
// their states:
//   client  - nine states with disconnecting; a raised alert drains first.
//   client2 - eight states; a raised alert is queued and the state is error.
//
// The engine talks to its record layer, handshake transport, transcript and
// key-exchange work through client_ports, so it runs against the real
// components and against test doubles alike. Everything runs on one thread;
// the 15-second handshake timeouts are posted through the owner's message
// route and withdrawn when the client leaves the timed states.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_tls_options.h"
#include "kivo_protocol_tls_handshake.h"
#include "kivo_protocol_tls_handshake_transport.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_protocol_tls_registry.h"
#include "kivo_ring.h"

namespace kivo::protocol::tls {

// What the server certificate's public key turned out to be.
struct server_key_info {
  enum kind_type : int32_t { none = 0, rsa = 1, ec = 2, other = 3 };
  int32_t kind = none;
  int32_t rsa_modulus_bits = 0;
  uint16_t named_curve = 0;  // 0: the curve has no TLS number
};

// What the key-exchange work is given: the pending parameters and the
// server's key-exchange material as the server flight left it.
struct key_exchange_request {
  security_parameters parameters;
  int32_t transport_kind = 0;
  protocol_version client_version;
  int32_t dh_prime_test_rounds = 0;
  server_key_info certificate_key;
  handshake::bytes server_certificate;  // DER of the end-entity certificate
  handshake::server_key_exchange server_key_exchange;
  bool has_server_key_exchange = false;
};

// The key-exchange work's answer: the ClientKeyExchange message (with its
// header) and the final parameters, or the alert that ends the handshake.
struct key_exchange_result {
  alert failure;
  security_parameters parameters;
  handshake::bytes client_key_exchange;
};

// The components a client drives. Record states: 0 not open, 1 open,
// 2 failed.
class client_ports {
 public:
  virtual ~client_ports();
  // Record layer.
  virtual int32_t record_state() const = 0;
  virtual void record_open(protocol_version min_version, protocol_version max_version) = 0;
  virtual void record_reset() = 0;
  virtual uint32_t write_epoch() const = 0;
  // The version of the record that carried the first ServerHello.
  virtual protocol_version connection_version() const = 0;
  virtual void set_pending_security_parameters(const security_parameters& parameters) = 0;
  // Queues a plaintext record (content type, epoch, payload) and notifies.
  virtual void send_record(uint8_t content_type, uint32_t epoch, handshake::bytes payload) = 0;
  virtual bool record_output_ended() const = 0;
  virtual void append_record_errors(error_stack& out) const = 0;
  // Handshake transport.
  virtual void transport_start() = 0;
  virtual void transport_reset() = 0;
  virtual void transport_send(handshake::flight f) = 0;
  // Transcript and Finished (the finished-hash computer).
  virtual void transcript_append(const handshake::flight_entry& message) = 0;
  virtual void transcript_clear() = 0;
  virtual void client_verify_data(const security_parameters& parameters, uint8_t (&out)[12]) = 0;
  virtual bool verify_server_finished(const security_parameters& parameters, handshake::byte_view verify_data) = 0;
  // Parses the DER certificate and reports its key; false when it does not
  // parse or its key is unusable.
  virtual bool inspect_server_certificate(handshake::byte_view der, server_key_info& out) = 0;
  // Starts the key-exchange work off the loop thread; its answer comes back
  // through handshake_engine::key_exchange_complete on the loop thread.
  // cancel withdraws an unfinished work's answer.
  virtual void start_key_exchange(key_exchange_request request) = 0;
  virtual void cancel_key_exchange() = 0;
  // Starts the CertificateVerify signature over a copy of the transcript
  // off the loop thread; the answer comes through
  // handshake_engine::signature_complete. cancel withdraws it.
  virtual void start_signature(shared_ptr<private_certificate> certificate, protocol_version version,
                               array<signature_and_hash_algorithm> peer_algorithms) = 0;
  virtual void cancel_signature() = 0;
  // Data path: received ChangeCipherSpec and handshake records go to the
  // transport; application data arriving is reported to it (DTLS drops its
  // retained flight then); network bytes go to the record layer's input,
  // with the end of the network input; the end of the plaintext input makes
  // the record layer end its output.
  virtual void transport_receive(uint8_t content_type, uint32_t epoch, handshake::bytes payload) = 0;
  virtual void transport_application_data_arrived() = 0;
  virtual void record_input(handshake::bytes data, bool finished) = 0;
  virtual void record_end_plaintext_input() = 0;
};

// A record the record layer decoded.
struct received_record {
  uint8_t content_type = 0;
  uint32_t epoch = 0;
  handshake::bytes payload;
};

// The second generation's hand-over: buffers, the writer's change callback
// and the end flag of the direction.
struct client_pipe {
  ring<handshake::bytes> data;
  callback<void()> changed;
  bool finished = false;
};

class handshake_engine {
 public:
  // States in the first generation's numbering.
  enum state_type : int32_t {
    not_started = 0,
    inactive = 1,
    waiting_for_server_hello_done = 2,
    received_server_hello_done = 3,
    connecting = 4,
    connected = 5,
    disconnecting = 6,
    disconnected = 7,
    error = 8,
  };
  static constexpr uint32_t handshake_timeout_ms = 15000;

  handshake_engine(int32_t generation, int32_t transport_kind, client_ports& ports,
                   shared_ptr<message::dispatcher> route);
  ~handshake_engine();
  handshake_engine(const handshake_engine&) = delete;
  handshake_engine& operator=(const handshake_engine&) = delete;

  int32_t generation() const noexcept { return generation_; }
  int32_t transport_kind() const noexcept { return transport_kind_; }
  // The state in this engine's generation numbering.
  int32_t state() const noexcept;
  state_type state_internal() const noexcept { return state_; }
  const error_stack& errors() const noexcept { return errors_; }
  void get_errors(error_stack& out) const;
  const security_parameters& parameters() const noexcept { return parameters_; }
  // Called after every state change (the owner's notification).
  void set_state_changed(callback<void()> f) { state_changed_ = std::move(f); }

  void start(const client_options& options, const array<string>* application_protocols = nullptr);
  void start_inactive();
  void continue_handshake();
  // False unless a CertificateRequest arrived and the state allows it.
  bool set_client_certificate_allowed() const noexcept;
  // Only in received_server_hello_done after a CertificateRequest, and only
  // a usable certificate (a chain with an RSA or EC private key).
  void set_client_certificate(shared_ptr<private_certificate> certificate);

  // Accessors; null when there is no handshake context.
  const handshake::certificate_request* certificate_request() const noexcept;
  const array<handshake::bytes>* server_certificates() const noexcept;
  const handshake::server_hello* server_hello() const noexcept;
  const handshake::client_hello* sent_client_hello() const noexcept;

  // Inputs from the components.
  void record_state_changed();
  void flight_arrived(handshake::flight f);
  void key_exchange_complete(key_exchange_result result);
  // The CertificateVerify signature (empty signature bytes: none).
  void signature_complete(signature result);

  // Raising an alert: the first generation's send_alert, the second's alert
  // form of set_state_error.
  void raise_alert(alert a, const location& at, string_ref note);
  void set_state_error(int32_t code, const error_domain& domain, const location& at, string_ref note);
  // The second generation's abort_with_alert.
  void abort_with_alert(alert a, const location& at, string_ref note);
  // The first generation's drain end: disconnecting became empty.
  void record_output_drained();
  void set_state(state_type next);
  // Withdraws a pending handshake time-out (an owner that has given up on
  // the handshake, or starts it over).
  void cancel_handshake_timer() { timer_.cancel_all(); }

  // ---- data path ----
  // Application data in connected: records of content type 23 of at most
  // 16,384 bytes each, the buffer's storage moving into the last one.
  void send_application_data(handshake::bytes buffer);
  // Decoded records from the record layer, taken in order while no alert
  // has been received; input_ended: the decoded input has ended.
  void records_received(ring<received_record>& records, bool input_ended);
  // Bytes the record layer encoded (and the end of its output).
  void encoded_output(handshake::bytes data, bool finished);

  // Second generation: the owner's pipes and the client's own.
  void connect_pipes(client_pipe* application_output, client_pipe* network_output);
  client_pipe& application_input() noexcept { return application_input_; }
  client_pipe& network_input() noexcept { return network_input_; }
  // First generation: the owner's notifications, posted when the
  // application-output or network-output ring changed.
  void set_output_notifications(callback<void()> application_data, callback<void()> network_data);
  ring<handshake::bytes>& application_output_ring() noexcept { return own_application_output_.data; }
  ring<handshake::bytes>& network_output_ring() noexcept { return own_network_output_.data; }
  // First generation: the owner wrote into an input ring (the posted holder).
  void post_application_input();
  void post_network_input();
  // The owner's close (first generation): warning close_notify.
  void close();
  // The randoms, master secret and PRF kind of the connection (DTLS-SRTP
  // derives its keys from them).
  void keying_material_exporter(handshake::keying_material_exporter& out) const { out.set(parameters_); }

 private:
  struct context;

  void send_client_hello();
  alert take_server_flight(const handshake::flight& f);
  alert take_final_flight(const handshake::flight& f);
  alert take_hello_verify_request(const handshake::flight& f);
  void finish_client_flight(const signature* certificate_verify);
  void timed_out();
  void application_input_handler();
  void network_input_handler();
  void output_changed(client_pipe& p);
  void disconnection_check();
  bool take_application_data(received_record& r, client_pipe& out);
  void deliver_held_application_data();
  client_pipe& application_output() noexcept { return application_output_ ? *application_output_ : own_application_output_; }
  client_pipe& network_output() noexcept { return network_output_ ? *network_output_ : own_network_output_; }

  int32_t generation_;
  int32_t transport_kind_;
  client_ports& ports_;
  state_type state_ = not_started;
  error_stack errors_;
  security_parameters parameters_;
  alert received_alert_;
  context* context_ = nullptr;
  message::source timer_;
  callback<void()> state_changed_;
  client_pipe application_input_, network_input_;
  client_pipe own_application_output_, own_network_output_;
  client_pipe* application_output_ = nullptr;
  client_pipe* network_output_ = nullptr;
  bool close_notify_queued_ = false;
  bool open_handled_ = false;
  // Application data may only follow the server's Finished: the first
  // protected handshake record. What follows it waits here until that
  // Finished is verified.
  bool protected_handshake_received_ = false;
  ring<handshake::bytes> held_application_data_;
  message::holder application_input_holder_, network_input_holder_;
  message::holder application_data_holder_, network_data_holder_;
  callback<void()> application_data_notification_, network_data_notification_;
};

// Log text of a state in the first generation's numbering ("!!!" outside).
string_ref client_state_text(int32_t state) noexcept;
// The same for the second generation's numbering.
string_ref client2_state_text(int32_t state) noexcept;

}  // namespace kivo::protocol::tls
