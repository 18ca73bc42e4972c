#pragma once
// The protection state of one epoch of a TLS or DTLS connection, both
// directions: sequence numbers, MAC computers, encryptor and decryptor,
// keyed from the master secret by the key expansion.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_protocol_tls_mac.h"
#include "kivo_protocol_tls_record_decryptor.h"
#include "kivo_protocol_tls_record_encryptor.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::record {

class connection_state {
 public:
  // entity 0 client, 1 server; protocol 0 TLS, 1 DTLS; version in TLS
  // numbering; epoch used for DTLS only.
  connection_state(int32_t entity, int32_t protocol, protocol_version version, uint16_t epoch,
                   const security_parameters& parameters);
  connection_state(const connection_state&) = delete;
  connection_state& operator=(const connection_state&) = delete;

  // A plaintext record in TLS form (header carrying the plaintext length)
  // becomes the protected record on the wire (13-byte header in DTLS).
  alert protect(array<uint8_t>& record) noexcept;
  // A received record becomes the plaintext in TLS form; emptied on alert.
  alert unprotect(array<uint8_t>& record) noexcept;

  int32_t protocol;
  bool write_exhausted = false;
  bool read_exhausted = false;
  uint64_t write_sequence_number;
  uint64_t read_sequence_number;
  mac::computer_holder write_mac;
  mac::computer_holder read_mac;
  encryptor_holder encryptor;
  decryptor_holder decryptor;
  uint16_t epoch;
};

}  // namespace kivo::protocol::tls::record
