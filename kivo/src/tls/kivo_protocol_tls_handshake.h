#pragma once
// TLS and DTLS handshake messages: the in-memory records of the messages the
// client and the server exchange, their writers (appending to a byte array)
// and readers (decoding from a byte view), and the flight in which handshake
// records travel to and from the handshake transports.
//
// Writers never fail: a field whose length is outside its range is left out
// entirely. Readers never raise on input: they return false and leave the
// target record unchanged (each builds a fresh record and swaps it in only on
// success). All byte arrays are wiped when released, which matters for
// cookies, randoms and key material.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_fixed_array.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::handshake {

using bytes = array<uint8_t>;
using byte_view = array_const_ref<uint8_t>;

enum transport_kind : int32_t { transport_tls = 0, transport_dtls = 1 };

// 4-byte big-endian current time in seconds since 1970, then 28 bytes from
// the process-wide Fortuna generator.
void make_random(uint8_t (&out)[32]);

// One record of a flight. A ChangeCipherSpec entry has content type 20 and
// the single payload byte 1; a handshake entry (22) holds one message: type,
// 24-bit body length, body.
struct flight_entry {
  uint32_t message_sequence = 0;
  uint32_t epoch = 0;
  uint8_t content_type = 255;
  bytes payload;
};

// At most five records; a sixth append raises the array's capacity error.
class flight : public fixed_array<flight_entry, 5> {
 public:
  // The content type of entry i; 255 outside the flight.
  uint8_t content_type(int32_t i) const noexcept;
  // The first payload byte of a non-empty handshake entry i; 255 otherwise.
  uint8_t handshake_type(int32_t i) const noexcept;

  // Set by a handshake transport when the peer's flight went on past the
  // five records it can hold: the entries are its first records and the
  // receiver ends the handshake instead of taking them.
  bool overflowed = false;
  // Set, on an empty flight, by a TLS handshake transport when the peer
  // announced a message longer than any handshake message may be.
  bool too_long = false;
};

// Message framing: begin_message appends the type and a length placeholder
// and returns where the header starts; end_message stores the body length.
int32_t begin_message(bytes& out, uint8_t type);
void end_message(bytes& out, int32_t header_at);
// Splits a handshake payload into type and body; false unless the 24-bit
// length equals the bytes that follow the header exactly.
bool split_message(byte_view payload, uint8_t& type, byte_view& body) noexcept;
// An alert record body: exactly level and description.
bool read_alert(byte_view body, alert& out) noexcept;

// The DTLS mapping of the version field: with transport kind DTLS, TLS 1.1
// is 254,255 and TLS 1.2 254,253 on the wire; nothing is mapped for TLS.
protocol_version version_to_wire(protocol_version v, int32_t kind) noexcept;
protocol_version version_from_wire(protocol_version v, int32_t kind) noexcept;

struct server_name {
  uint8_t type = 0;  // 0 host_name
  bytes name;
};
struct raw_extension {
  uint16_t type = 0;
  bytes body;
};

struct hello_extensions {
  array<server_name> server_names;
  array<uint16_t> supported_groups;
  bytes ec_point_formats;
  array<signature_and_hash_algorithm> signature_algorithms;
  array<uint16_t> srtp_profiles;
  bytes srtp_mki;
  array<bytes> application_protocols;
  array<raw_extension> other_extensions;

  // The extensions block; omitted when its content would be 0 or above
  // 65,535 bytes.
  void write(bytes& out) const;
  // Reads the block from the rest of a hello body (empty: no extensions);
  // bytes after the block are not examined.
  bool read(byte_view rest);
};

struct client_hello {
  int32_t transport_kind = transport_tls;
  protocol_version client_version = tls_1_2;
  uint8_t random[32] = {};
  int32_t session_id_count = 0;
  uint8_t session_id[32] = {};
  bytes cookie;  // DTLS only
  array<cipher_suite> cipher_suites;
  bytes compression_methods;
  hello_extensions extensions;

  void write(bytes& out) const;
  bool read(byte_view body);
};

struct server_hello {
  int32_t transport_kind = transport_tls;
  protocol_version server_version = tls_1_2;
  uint8_t random[32] = {};
  int32_t session_id_count = 0;
  uint8_t session_id[32] = {};
  cipher_suite suite;
  uint8_t compression_method = 0;
  hello_extensions extensions;

  void write(bytes& out) const;
  bool read(byte_view body);
};

struct hello_verify_request {
  protocol_version server_version;  // as received, not mapped
  bytes cookie;
  // The whole body must be used.
  bool read(byte_view body);
};

struct certificate_list {
  array<bytes> certificates;  // DER, the sender's own first
  void write(bytes& out) const;
  // Consumes the list from the front of the view.
  bool read(byte_view& in);
};

struct server_dh_params {
  bytes p, g, ys;
  void write(bytes& out) const;
  bool read(byte_view& in);
};

struct ec_parameters {
  uint8_t curve_type = 255;
  bytes prime_p;
  uint16_t m = 0;
  uint8_t basis = 255;
  bytes k1, k2, k3;  // k1 holds k of a trinomial
  bytes a, b, base, order, cofactor;
  uint16_t named_curve = 0;
  void write(bytes& out) const;
  bool read(byte_view& in);
};

struct server_ecdh_params {
  ec_parameters parameters;
  bytes point;
  void write(bytes& out) const;
  bool read(byte_view& in);
};

struct digitally_signed {
  protocol_version version = tls_1_0;  // not on the wire: decides the pair
  signature_and_hash_algorithm algorithm;
  bytes signature;
  void write(bytes& out) const;
  bool read(byte_view& in);
};

// ServerKeyExchange as a client reads it: the parameters, a copy of their
// exact bytes (the signed content) and the signature; the body is used
// exactly.
struct server_key_exchange {
  server_dh_params dh;
  server_ecdh_params ecdh;
  bytes params_bytes;
  digitally_signed signature;
  bool read_dhe(byte_view body, protocol_version version);
  bool read_ecdhe(byte_view body, protocol_version version);
};

struct certificate_request {
  protocol_version version = tls_1_0;  // not on the wire
  bytes certificate_types;
  array<signature_and_hash_algorithm> supported_signature_algorithms;
  array<bytes> certificate_authorities;
  void write(bytes& out) const;
  // The whole body must be used.
  bool read(byte_view body);
};

struct client_key_exchange {
  // Whole messages with their 4-byte header.
  static void write_rsa(bytes& out, byte_view encrypted_pre_master_secret);
  static void write_dh(bytes& out, byte_view yc);
  static void write_ecdh(bytes& out, byte_view point);
  // Server side: an empty body is an empty value; otherwise the body must
  // be exactly one vector with a 2-byte (RSA, DHE) or 1-byte (ECDHE) length.
  static bool read_opaque16(byte_view body, bytes& out);
  static bool read_opaque8(byte_view body, bytes& out);
};

}  // namespace kivo::protocol::tls::handshake
