#pragma once
// The server side of TLS 1.0-1.2 and DTLS 1.0/1.2 as a protocol engine: one
// full handshake per object, then protected application data both ways
// until either side closes. It owns no socket: the owner feeds network bytes
// (datagrams in DTLS) and plaintext into its queues and takes protected
// bytes and decrypted plaintext from its own. Everything runs on the owner's
// loop; public-key work runs as background work and comes back as messages.
//
// `server2` is a namespace (the ephemeral key lives there too); the engine
// is server2::server.
#include <cstdint>
#include <map>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_background_work.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"
#include "kivo_protocol_tls_handshake.h"
#include "kivo_protocol_tls_handshake_transport.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_protocol_tls_record.h"
#include "kivo_protocol_tls_registry.h"
#include "kivo_string.h"

namespace kivo::protocol::tls::server2 {

// Host names compared without regard to ASCII case.
struct host_name_less {
  bool operator()(const string& a, const string& b) const noexcept;
};
using certificate_map = std::map<string, shared_ptr<private_certificate>, host_name_less>;

// The index into ours of the element chosen from two preference lists of
// 16-bit codes (cipher suites, SRTP profiles, curves): the first common
// element of each list is a candidate, scored by the sum of its positions in
// both lists; theirs wins only with a strictly smaller sum. ours.count()
// when the lists share nothing.
int32_t select_common(array_const_ref<uint16_t> ours, array_const_ref<uint16_t> theirs) noexcept;

struct options {
  protocol_version min_version = tls_1_0;
  protocol_version max_version = tls_1_2;
  array<cipher_suite> cipher_suites;  // preference order
  array<uint16_t> elliptic_curves;    // preference order
  certificate_map certificates;       // "*" is the wildcard entry
  bool request_client_certificate = false;
  array<handshake::bytes> certificate_authorities;  // DER names
  array<cipher_suite> srtp_profiles;  // wire byte order; empty: no DTLS-SRTP
  int32_t min_rsa_modulus_size_in_bits = 0;
  int32_t min_dh_modulus_size_in_bits = 0;
  int32_t handshake_timeout = 15000;  // milliseconds per client flight
};

// A key exchange's outcome: the parameters with the master secret, and the
// alert (none on success).
struct final_security_parameters {
  security_parameters parameters;
  alert result;
};

struct handshake_state {
  explicit handshake_state(const options& o, int32_t mode, shared_ptr<message::dispatcher> route);
  ~handshake_state();
  handshake_state(const handshake_state&) = delete;
  handshake_state& operator=(const handshake_state&) = delete;
  // Withdraws the three jobs: completed ones lose their pending completion,
  // running ones their handle, so their results are dropped.
  void abandon_jobs() noexcept;

  options settings;
  uint32_t next_message_seq = 0;
  handshake::transcript transcript;
  shared_ptr<private_certificate> selected_certificate;
  handshake::bytes client_certificate;  // DER of the first certificate
  public_key client_public_key;
  background_work_handle<auto_ptr<ephemeral_private_key>> ephemeral_keys;
  background_work_handle<bool> certificate_verify;
  background_work_handle<final_security_parameters> key_exchange;
  handshake::client_hello client_hello;
  handshake::server_hello server_hello;
  array<handshake::bytes> client_certificate_chain;
  message::source timer;
  protocol_version version;  // negotiated
  uint16_t curve = 0;        // ECDHE: the chosen named curve
};

class server {
 public:
  enum state_type : int32_t {
    not_started = 0,
    inactive = 1,
    waiting_for_client_hello = 2,
    waiting_for_client_finished = 3,
    received_client_finished = 4,
    connected = 5,
    disconnected = 6,
    error = 7,
  };

  // mode 0 TLS, 1 DTLS. An empty route: the current thread's loop, and
  // background work on the process's worker pool.
  server(int32_t mode, shared_ptr<message::dispatcher> route);
  virtual ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  void start(const options& o);
  int32_t state() const noexcept { return state_; }
  static string_ref state_name(int32_t state) noexcept;
  const error_stack& errors() const noexcept { return errors_; }
  // Null without a handshake state.
  const array<handshake::bytes>* client_certificate_chain() const noexcept;
  const handshake::server_hello* server_hello() const noexcept;
  void finish_handshake();
  void abort_handshake(alert a, const location& at, string_ref note);
  const security_parameters& parameters() const noexcept { return security_parameters_; }
  void keying_material_exporter(handshake::keying_material_exporter& out) const { out.set(security_parameters_); }
  // The owner's message, posted on every change of state (re-arm it after).
  void set_state_changed(auto_ptr<message> m) { state_changed_.set(std::move(m)); }

  // Owner's queues, set after construction.
  record::byte_queue* plaintext_out = nullptr;
  record::byte_queue plaintext_in;
  record::byte_queue network_in;
  record::byte_queue* network_out = nullptr;

  static constexpr int32_t maximum_fragment = 16384;

 protected:
  // The handshake steps, called from flights_received and finish_handshake.
  // Each returns the alert that ends the handshake (none: went on).
  virtual alert handshake_client_hello(const handshake::flight& f);
  virtual alert handshake_client_key_exchange_flight(const handshake::flight& f);
  virtual alert handshake_client_finished(const handshake::flight& f);
  // The server's ChangeCipherSpec and Finished.
  virtual alert write_server_finished(handshake::flight& out);

  // The pieces of the handshake steps.
  bool choose_certificate(const handshake::client_hello& hello);
  void generate_ephemeral_keys();
  void ephemeral_keys_complete();
  void send_server_flight();
  alert handshake_client_certificate(const handshake::flight& f, int32_t& index);
  alert handshake_client_key_exchange(const handshake::flight& f, int32_t& index);
  alert handshake_client_certificate_verify(const handshake::flight& f, int32_t& index);
  void certificate_verify_complete();
  void key_exchange_complete();
  // Records the failure (fatal alert to the peer) and returns the alert.
  alert fail(uint8_t description, const location& at, string_ref note = string_ref());
  // A handshake message of ours: the next message_seq, the write epoch.
  handshake::message outgoing(handshake::bytes payload);

  void set_state(int32_t next);
  void set_state_error(alert a, const location& at, string_ref note);
  void set_state_error(int32_t code, const error_domain& domain, const location& at, string_ref note);
  void send_alert(alert a);
  void let_output_flow();
  handshake_state* handshake() noexcept { return handshake_.get(); }
  const shared_ptr<message::dispatcher>& route() const noexcept { return route_; }

  // Launches work with result T off the loop (on the dispatcher when the
  // server has one). An exception in the work completes it empty instead
  // of reaching the pool.
  template <class T, class F>
  background_work_handle<T> launch(const location& at, F work) {
    message::source* via = route_ ? &handshake_->timer : nullptr;
    return launch_background_work<T>(
        at,
        [w = std::move(work)]() mutable -> optional<T> {
          try {
            return optional<T>(w());
          } catch (...) {
            return optional<T>();
          }
        },
        via);
  }

 private:
  void network_in_changed();
  void plaintext_in_changed();
  void records_received();
  void append_plaintext(handshake::bytes b);
  void records_to_send();
  void flights_received();
  void record_layer_state_changed();
  void check_disconnected();
  void handshake_timed_out();
  void arm_record_state();

  // In this order (destroyed from the bottom up).
  const int32_t mode_;
  int32_t state_ = not_started;
  shared_ptr<message::dispatcher> route_;
  message::holder state_changed_;
  error_stack errors_;
  security_parameters security_parameters_;
  handshake::flight_queue flights_in_;
  handshake::transport2 transport_;
  record::plaintext_queue records_in_;
  record::byte_queue records_out_;
  record2 record_layer_;
  alert received_alert_;
  // Application data may only follow the client's Finished: the first
  // protected handshake record. What follows it waits here until the
  // handshake completes.
  bool protected_handshake_received_ = false;
  array<handshake::bytes> held_plaintext_;
  auto_ptr<handshake_state> handshake_;
};

}  // namespace kivo::protocol::tls::server2
