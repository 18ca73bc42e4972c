#pragma once
// TLS options at two levels. `tls_options` is what account, SIP and RTP
// settings keep: versions, suites and curves by registry name with an
// enabled flag, and the minimum key sizes; it writes itself into an XML
// element for settings dumps. The client options carry identifiers and are
// what a TLS client checks and offers; the sockets build them from a
// `tls_options` (the server names, SRTP settings and application protocols
// are the owner's to fill).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_protocol_tls_registry.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace kivo::protocol::tls {

struct server_name {
  uint8_t type = 0;  // 0: host name
  array<uint8_t> name;
};

// The options of the first-generation client (the client names them
// client::options).
struct client_options {
  protocol_version min_version = tls_1_2;
  protocol_version max_version = tls_1_2;
  array<cipher_suite> cipher_suites;      // offered, in preference order
  array<named_curve> elliptic_curves;     // offered, in preference order
  array<server_name> server_names;        // the server_name extension
  array<uint16_t> srtp_protection_profiles;
  array<uint8_t> srtp_mki;
  int32_t min_rsa_modulus_size_in_bits = 1024;
  int32_t min_dh_modulus_size_in_bits = 1024;
  int32_t dh_modulus_is_prime_test_iteration_count = 0;

  void swap(client_options& o) noexcept;
};

// The second generation adds the protocols of the application-layer
// protocol negotiation extension (client2::options).
struct client2_options : client_options {
  array<string> application_protocols;

  void swap(client2_options& o) noexcept;
};

// The checks a client makes at start, in order; false with the message of
// the first that fails ("Bad version range", "No cipher suites specified",
// "Forbidden cipher suite(s) specified", "No elliptic curves specified").
// Suites outside the table pass.
bool check_client_options(const client_options& options, bool dtls, string_ref& message) noexcept;

}  // namespace kivo::protocol::tls

namespace kivo::network {

struct tls_options {
  struct entry {
    string name;                  // the registry name
    bool enabled_by_default = false;  // carried for the settings code
    bool enabled = false;
    friend bool operator==(const entry& a, const entry& b) noexcept {
      return a.name == b.name && a.enabled_by_default == b.enabled_by_default && a.enabled == b.enabled;
    }
  };

  // The fields named *_default are carried for the settings code; the TLS
  // code reads the others.
  protocol::tls::protocol_version min_version_default = protocol::tls::tls_1_0;
  protocol::tls::protocol_version min_version = protocol::tls::tls_1_0;
  protocol::tls::protocol_version max_version_default = protocol::tls::tls_1_2;
  protocol::tls::protocol_version max_version = protocol::tls::tls_1_2;
  array<entry> cipher_suites;
  array<entry> elliptic_curves;
  int32_t min_rsa_modulus_size_in_bits_default = 1024;
  int32_t min_rsa_modulus_size_in_bits = 1024;
  int32_t min_dh_modulus_size_in_bits_default = 1024;
  int32_t min_dh_modulus_size_in_bits = 1024;
  int32_t dh_modulus_is_prime_test_iteration_count_default = 0;
  int32_t dh_modulus_is_prime_test_iteration_count = 0;

  // The default suite list (32 suites, 24 enabled: no RC4, no 3DES) and
  // curve list (14 curves, 7 enabled).
  tls_options();

  // Writes "MinVersion", "MaxVersion", "MinRsaModulusSizeInBits",
  // "MinDhModulusSizeInBits" and the children "CipherSuites" and
  // "EllipticCurves" (a line feed before each enabled name).
  xml::tree& to_xml(xml::tree& element) const;

  void swap(tls_options& o) noexcept;

  // Every field equal: the four versions, both lists item by item in order
  // and the six numbers (settings records are compared this way).
  friend bool operator==(const tls_options& a, const tls_options& b) noexcept;
  friend bool operator!=(const tls_options& a, const tls_options& b) noexcept { return !(a == b); }
};

// Client options from settings: enabled names that resolve, in order;
// without a curve no ECDHE suite, and without an ECDHE suite no curve.
protocol::tls::client_options make_client_options(const tls_options& options);
protocol::tls::client2_options make_client2_options(const tls_options& options);

}  // namespace kivo::network
