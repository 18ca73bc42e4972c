#pragma once
// Handshake transports: whole handshake flights between a handshake state
// machine and the record layer. Outgoing flights become plaintext record
// items (DTLS: fragmented, and retransmitted until the peer answers);
// incoming records are reassembled into messages (DTLS: from fragments in
// any order, duplicates included) and handed up as complete flights. Next
// to them: the handshake transcript with the Finished values, and the
// keying-material exporter.
//
// transport2 runs inside the change callbacks of its queues; transport (the
// first generation) owns all four queues and runs in messages.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_message.h"
#include "kivo_protocol_tls_chunk_queue.h"
#include "kivo_protocol_tls_handshake.h"
#include "kivo_protocol_tls_record.h"

namespace kivo::protocol::tls::handshake {

using message = flight_entry;
using flight_queue = chunk_queue<flight>;

// A handshake message claiming a longer body is malformed.
inline constexpr int32_t maximum_message_length = 128 * 1024;
// DTLS items are filled up to this size before a new one starts.
inline constexpr int32_t dtls_item_limit = 1200;

class abstract_transport;

class transport2 {
 public:
  // entity 0 client, 1 server; protocol 0 TLS, 1 DTLS. The owner attaches
  // `flights_received` and `records_to_send` (the record layer's send queue).
  transport2(int32_t entity, int32_t protocol, shared_ptr<kivo::message::dispatcher> route);
  virtual ~transport2();
  transport2(const transport2&) = delete;
  transport2& operator=(const transport2&) = delete;

  void start();
  void stop();
  // DTLS: forgets the stored last flight and cancels the timer.
  void stop_retransmission();

  // The handlers, run by the queue callbacks (or the first generation's
  // messages).
  void run_send();
  void run_input();

  flight_queue* flights_received = nullptr;  // owner's
  flight_queue flights_to_send;
  record::plaintext_queue records_received;
  record::plaintext_queue* records_to_send = nullptr;  // record layer's

  const int32_t entity;
  const int32_t protocol;
  // DTLS retransmission timeouts, milliseconds.
  int32_t initial_timeout = 1000;
  int32_t maximum_timeout = 60000;

 protected:
  friend class abstract_transport;
  // The first generation sets no end flags of its own.
  bool propagate_end_ = true;

 private:
  alignas(16) unsigned char storage_[2048];
  abstract_transport* impl_ = nullptr;
};

// The first generation: owns its four queues; `flights_ready` and
// `records_ready` are posted for the owner and the record layer, producers
// signal `flights_to_send` and `records_received`, which posts the runs.
class transport : public transport2 {
 public:
  transport(int32_t entity, int32_t protocol, shared_ptr<kivo::message::dispatcher> route);
  ~transport() override;
  void start();
  void stop();

  flight_queue received_flights;
  record::plaintext_queue send_records;
  kivo::message::holder flights_ready;
  kivo::message::holder records_ready;

 private:
  void arm_runs();
  kivo::message::holder send_run_;
  kivo::message::holder input_run_;
};

// The messages exchanged so far, in order, for the Finished values and the
// certificate-verify digests.
class transcript {
 public:
  explicit transcript(int32_t protocol_ = 0) : protocol(protocol_) {}
  void add(const message& m) { messages.push_back(m); }
  void clear() noexcept { messages.clear(); }
  // Feeds every message (DTLS: as if sent in one fragment) to a consumer of
  // byte views.
  template <class Sink>
  void feed(Sink&& put) const {
    for (const message& m : messages) feed_one(m, put);
  }
  void compute_client_finished(const security_parameters& parameters, array_ref<uint8_t> out) const;
  void compute_server_finished(const security_parameters& parameters, array_ref<uint8_t> out) const;
  bool verify_client_finished(const security_parameters& parameters, array_const_ref<uint8_t> received) const;
  bool verify_server_finished(const security_parameters& parameters, array_const_ref<uint8_t> received) const;

  int32_t protocol;
  array<message> messages;

 private:
  template <class Sink>
  void feed_one(const message& m, Sink& put) const {
    if (m.content_type != ct_handshake) return;
    if (protocol != 1 || m.payload.size() < 4) {
      put(m.payload.ref());
      return;
    }
    const uint8_t* p = m.payload.data();
    const uint8_t header[12] = {p[0], p[1], p[2], p[3], uint8_t(m.message_sequence >> 8), uint8_t(m.message_sequence),
                                0, 0, 0, p[1], p[2], p[3]};
    put(array_const_ref<uint8_t>(header, 12));
    put(m.payload.ref().skip(4));
  }
  void finished(const security_parameters& parameters, const char* label, array_ref<uint8_t>* out,
                array_const_ref<uint8_t>* check, bool* verified) const;
};

// RFC 5705 keying material from the randoms, master secret and PRF.
class keying_material_exporter {
 public:
  ~keying_material_exporter() { clear(); }
  void set(const security_parameters& parameters) noexcept;
  void set(array_const_ref<uint8_t> client_random, array_const_ref<uint8_t> server_random,
           array_const_ref<uint8_t> master_secret, int32_t prf_algorithm) noexcept;
  void clear() noexcept;
  // Fills the ranges in order from one stream of the label.
  array_const_ref<array_ref<uint8_t>> export_keying_material(array_const_ref<array_ref<uint8_t>> outputs,
                                                             array_const_ref<uint8_t> label) const;

  uint8_t randoms[64] = {};  // client random, then server random
  uint8_t master_secret[48] = {};
  int32_t prf_algorithm = 0;
};

}  // namespace kivo::protocol::tls::handshake
