#pragma once
// The TLS and DTLS record layers. Plaintext items queued by the upper side
// are framed, protected and handed down as bytes; bytes from below are cut
// into records, checked, unprotected and handed up as plaintext items tagged
// with their content type and epoch. The layer keeps the epochs and their
// connection states, switches them on ChangeCipherSpec and turns every
// failure into a fatal alert to the peer and an entry in its error list.
//
// record2 runs inside the change callbacks of the queues it is attached to;
// record::layer (the first generation) owns all four queues and runs the
// same processing in messages on the owner's loop.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_protocol_tls_chunk_queue.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::record {

class connection_state;

// One record's worth of plaintext between a record layer and its users.
struct plaintext {
  int32_t epoch = 0;
  int32_t content_type = 0;
  array<uint8_t> fragment;
};

using plaintext_queue = chunk_queue<plaintext>;
using byte_queue = chunk_queue<array<uint8_t>>;

}  // namespace kivo::protocol::tls::record

namespace kivo::protocol::tls {

class record2 {
 public:
  enum state_type : int32_t { stopped = 0, running = 1, failed = 2 };

  // entity 0 client, 1 server; protocol 0 TLS, 1 DTLS. The owner attaches
  // `received` and `output` before starting.
  record2(int32_t entity, int32_t protocol, shared_ptr<message::dispatcher> route);
  virtual ~record2();
  record2(const record2&) = delete;
  record2& operator=(const record2&) = delete;

  // Only when stopped: epoch 0 with the null parameters, running.
  void start(protocol_version record_version, protocol_version maximum_version);
  // Back to stopped without notification, everything cleared.
  void stop();
  // Only while running: the state of epoch + 1 becomes pending.
  void set_pending_security_parameters(const security_parameters& parameters);
  int32_t write_epoch() const noexcept;
  void lock_version(protocol_version version);
  // Fails the layer with an alert of the owner's (ignored when failed).
  void fail(alert a, const location& at, string text = string());

  // The processing, run by the queue callbacks (or the first generation's
  // messages).
  void run_send();
  void run_receive();

  record::plaintext_queue* received = nullptr;  // owner's
  record::plaintext_queue send;
  record::byte_queue input;
  record::byte_queue* output = nullptr;  // owner's

  int32_t entity;
  int32_t protocol;
  protocol_version maximum_version{3, 3};
  protocol_version record_version{3, 1};
  bool version_locked = false;
  int32_t epoch = 0;
  int32_t state = stopped;
  // Posted on every change of state except stop's; the owner sets the
  // message and re-arms it when it runs.
  message::holder state_changed;
  error_stack errors;

 private:
  void run_receive_tls();
  void run_receive_dtls();
  void receive_dtls_record(array<uint8_t>& record, int32_t record_epoch, bool& added);
  void replay_early_records();
  record::connection_state* state_for_epoch(int32_t e) noexcept;
  void hand_up(array<uint8_t>& record, int32_t record_epoch, bool& added);
  void changed_cipher_spec_in();
  void advance_epoch();
  void set_state(int32_t s);
  void clear_states() noexcept;

  array<uint8_t> receive_buffer_;
  // DTLS: records of the next epoch that came before its keys (the peer's
  // Finished overtakes our own key computation); read once the keys exist.
  array<array<uint8_t>> early_records_;
  int32_t early_bytes_ = 0;
  record::connection_state* previous_ = nullptr;
  record::connection_state* current_ = nullptr;
  record::connection_state* pending_ = nullptr;
  record::connection_state* write_state_ = nullptr;
  record::connection_state* read_state_ = nullptr;
};

}  // namespace kivo::protocol::tls

namespace kivo::protocol::tls::record {

// The first generation: owns all four queues and runs the send and receive
// processing as messages on the owner's loop. `received_ready` and
// `output_ready` are posted when items or bytes are ready for the owner;
// producers push to `send` or `input` and signal the queue, which posts the
// run.
class layer : public record2 {
 public:
  layer(int32_t entity, int32_t protocol, shared_ptr<message::dispatcher> route);
  ~layer() override;

  void start(protocol_version record_version, protocol_version maximum_version);
  void stop();

  plaintext_queue received_items;
  byte_queue output_bytes;
  message::holder received_ready;
  message::holder output_ready;

 private:
  void arm_runs();
  message::holder send_run_;
  message::holder receive_run_;
};

}  // namespace kivo::protocol::tls::record
