#pragma once
// The constant tables of the TLS and DTLS client and server: protocol
// versions, the cipher suites the library implements with the algorithms
// they select, named curves, alerts, signature and hash algorithms and the
// record, handshake and extension type numbers, with the conversions
// between identifiers and names. Identifiers are the IANA registry values.
// Everything here is immutable and may be used from any thread.
#include <cstdint>

#include "kivo_convert.h"
#include "kivo_error.h"
#include "kivo_hash_computer.h"
#include "kivo_string.h"

namespace kivo::protocol::tls {

// Major then minor, as on the wire; compared major first. The library
// works with TLS numbers: DTLS 1.0 is handled as TLS 1.1 and DTLS 1.2 as
// TLS 1.2, the DTLS numbers exist only on the wire.
struct protocol_version {
  uint8_t major = 3;
  uint8_t minor = 1;
  constexpr int32_t key() const noexcept { return (int32_t(major) << 8) | minor; }
  friend constexpr bool operator==(protocol_version a, protocol_version b) noexcept { return a.key() == b.key(); }
  friend constexpr bool operator!=(protocol_version a, protocol_version b) noexcept { return a.key() != b.key(); }
  friend constexpr bool operator<(protocol_version a, protocol_version b) noexcept { return a.key() < b.key(); }
  friend constexpr bool operator<=(protocol_version a, protocol_version b) noexcept { return a.key() <= b.key(); }
  friend constexpr bool operator>(protocol_version a, protocol_version b) noexcept { return a.key() > b.key(); }
  friend constexpr bool operator>=(protocol_version a, protocol_version b) noexcept { return a.key() >= b.key(); }
};
inline constexpr protocol_version tls_1_0{3, 1};
inline constexpr protocol_version tls_1_1{3, 2};
inline constexpr protocol_version tls_1_2{3, 3};
inline constexpr protocol_version dtls_1_0_wire{254, 255};
inline constexpr protocol_version dtls_1_2_wire{254, 253};

// The settings form "1.0", "1.1", "1.2": major minus 2, ".", minor minus 1
// (signed, so out-of-range versions print negative numbers).
string version_text(protocol_version v);
// The display form "TLS 1.0", "TLS 1.1", "TLS 1.2"; "!!!" otherwise.
string_ref version_name(protocol_version v) noexcept;

// The two-byte suite identifier, first byte first.
struct cipher_suite {
  uint8_t first = 0;
  uint8_t second = 0;
  constexpr uint16_t value() const noexcept { return uint16_t((first << 8) | second); }
  static constexpr cipher_suite from_value(uint16_t v) noexcept { return cipher_suite{uint8_t(v >> 8), uint8_t(v)}; }
  friend constexpr bool operator==(cipher_suite a, cipher_suite b) noexcept { return a.value() == b.value(); }
  friend constexpr bool operator!=(cipher_suite a, cipher_suite b) noexcept { return a.value() != b.value(); }
};

// 0 in every enumeration means "not in the table".
enum key_exchange_algorithm : int32_t { kx_null = 1, kx_rsa = 2, kx_dhe_rsa = 3, kx_ecdhe_rsa = 4, kx_ecdhe_ecdsa = 5 };
enum bulk_cipher_algorithm : int32_t {
  bulk_null = 1,
  bulk_rc4_128 = 2,
  bulk_tdes_ede_cbc = 3,
  bulk_aes_128_cbc = 4,
  bulk_aes_128_gcm = 5,
  bulk_aes_256_cbc = 6,
  bulk_aes_256_gcm = 7,
};
enum mac_algorithm : int32_t { mac_none = 1, mac_hmac_md5 = 2, mac_hmac_sha1 = 3, mac_hmac_sha256 = 4, mac_hmac_sha384 = 5 };
// legacy: the MD5/SHA-1 function of TLS 1.0 and 1.1.
enum prf_algorithm : int32_t { prf_legacy = 1, prf_sha256 = 2, prf_sha384 = 3 };

struct cipher_suite_info {
  int32_t key_exchange = 0;
  int32_t bulk_cipher = 0;
  int32_t mac = 0;
  int32_t prf = 0;
  // The row of a suite; all zero when the suite is not in the table. From
  // TLS 1.2 on, a legacy PRF becomes SHA-256.
  static cipher_suite_info lookup(cipher_suite suite, protocol_version version) noexcept;
  bool uses_ecdhe() const noexcept { return key_exchange == kx_ecdhe_rsa || key_exchange == kx_ecdhe_ecdsa; }
  friend bool operator==(const cipher_suite_info& a, const cipher_suite_info& b) noexcept {
    return a.key_exchange == b.key_exchange && a.bulk_cipher == b.bulk_cipher && a.mac == b.mac && a.prf == b.prf;
  }
};

// The full registry name, letters compared ignoring case; false when none.
bool cipher_suite_from_name(string_ref name, cipher_suite& suite) noexcept;
// The registry name; empty for a suite outside the table.
string_ref cipher_suite_name(cipher_suite suite) noexcept;
bool is_known_cipher_suite(cipher_suite suite) noexcept;
// The table's suites in table order (33, the null suite first).
int32_t cipher_suite_count() noexcept;
cipher_suite cipher_suite_at(int32_t index) noexcept;

// The two-byte named-curve identifier.
enum class named_curve : uint16_t {
  secp160k1 = 15,
  secp160r1 = 16,
  secp160r2 = 17,
  secp192k1 = 18,
  secp192r1 = 19,
  secp224k1 = 20,
  secp224r1 = 21,
  secp256k1 = 22,
  secp256r1 = 23,
  secp384r1 = 24,
  secp521r1 = 25,
  brainpoolP256r1 = 26,
  brainpoolP384r1 = 27,
  brainpoolP512r1 = 28,
};

// Elliptic-curve kind numbers of the cryptography library for the curves
// that have a TLS identifier; 0 is no curve.
namespace ecc_kind {
enum : int32_t {
  none = 0,
  secp160k1 = 5,
  secp160r1 = 6,
  secp160r2 = 7,
  secp192k1 = 8,
  secp192r1 = 9,
  secp224k1 = 10,
  secp224r1 = 11,
  secp256k1 = 12,
  secp256r1 = 13,
  secp384r1 = 14,
  secp521r1 = 15,
  brainpoolP256r1 = 19,
  brainpoolP384r1 = 21,
  brainpoolP512r1 = 22,
};
}  // namespace ecc_kind

// The curve names in identifier order, each in full and ignoring case.
bool named_curve_from_name(string_ref name, named_curve& curve) noexcept;
// The curve name; "bug" outside the table.
string_ref named_curve_name(named_curve curve) noexcept;
bool named_curve_from_ecc_curve(int32_t kind, named_curve& curve) noexcept;
int32_t ecc_curve_from_named_curve(named_curve curve) noexcept;

enum ec_point_format : uint8_t { ec_point_uncompressed = 0, ec_point_ansiX962_compressed_prime = 1 };
enum ec_curve_type : uint8_t { ec_explicit_prime = 1, ec_explicit_char2 = 2, ec_named_curve = 3 };
enum ec_basis_type : uint8_t { ec_basis_trinomial = 1, ec_basis_pentanomial = 2 };

enum alert_level : uint8_t { alert_warning = 1, alert_fatal = 2 };

// Alert descriptions; also the codes of the "TLS-ALERT" error family.
struct alert_description {
  enum type : uint8_t {
    close_notify = 0,
    unexpected_message = 10,
    bad_record_mac = 20,
    decryption_failed = 21,
    record_overflow = 22,
    decompression_failure = 30,
    handshake_failure = 40,
    no_certificate = 41,
    bad_certificate = 42,
    unsupported_certificate = 43,
    certificate_revoked = 44,
    certificate_expired = 45,
    certificate_unknown = 46,
    illegal_parameter = 47,
    unknown_ca = 48,
    access_denied = 49,
    decode_error = 50,
    decrypt_error = 51,
    export_restriction = 60,
    protocol_version = 70,
    insufficient_security = 71,
    internal_error = 80,
    user_canceled = 90,
    no_renegotiation = 100,
    unsupported_extension = 110,
    no_application_protocol = 120,
  };
  class _domain final : public error_domain {
   public:
    constexpr _domain() = default;
    string_ref name() const override;  // "TLS-ALERT"
    // The alert text of the description.
    void describe(int32_t code, string& out) const override;
  };
  static const _domain& domain() noexcept;
};

// Level then description; both 0xFF is "no alert", what a handshake step
// returns on success.
struct alert {
  uint8_t level = 0xFF;
  uint8_t description = 0xFF;
  static constexpr alert none() noexcept { return alert{}; }
  static constexpr alert fatal(uint8_t d) noexcept { return alert{alert_fatal, d}; }
  constexpr bool is_none() const noexcept { return level == 0xFF && description == 0xFF; }
  friend constexpr bool operator==(alert a, alert b) noexcept { return a.level == b.level && a.description == b.description; }
};

using alert_text = fixed_string<32>;
using signature_algorithm_text_type = fixed_string<24>;
// "Handshake Failure (40)"; only "(86)" for a description not in the table.
alert_text alert_description_text(uint8_t description);

enum signature_algorithm : uint8_t { sig_anonymous = 0, sig_rsa = 1, sig_dsa = 2, sig_ecdsa = 3 };
enum hash_algorithm : uint8_t {
  hash_none = 0,
  hash_md5 = 1,
  hash_sha1 = 2,
  hash_sha224 = 3,
  hash_sha256 = 4,
  hash_sha384 = 5,
  hash_sha512 = 6,
};
// "ECDSA (3)"; only "(9)" for other values.
signature_algorithm_text_type signature_algorithm_text(uint8_t signature);
// The hash function of a TLS hash byte; unspecified for none and others.
hash::algorithm hash_kind_from_hash_algorithm(uint8_t hash) noexcept;

// Hash first, then signature (TLS 1.2).
struct signature_and_hash_algorithm {
  uint8_t hash = 0;
  uint8_t signature = 0;
  friend constexpr bool operator==(signature_and_hash_algorithm a, signature_and_hash_algorithm b) noexcept {
    return a.hash == b.hash && a.signature == b.signature;
  }
};
// The ten pairs a TLS 1.2 client offers and accepts, in preference order:
// ECDSA with SHA-512 down to SHA-1, then RSA the same way.
array_const_ref<signature_and_hash_algorithm> supported_signature_algorithms() noexcept;

enum content_type : uint8_t { ct_change_cipher_spec = 20, ct_alert = 21, ct_handshake = 22, ct_application_data = 23 };
// 20 to 23, and 255.
bool is_record_content_type(uint8_t type) noexcept;

enum handshake_type : uint8_t {
  hs_hello_request = 0,
  hs_client_hello = 1,
  hs_server_hello = 2,
  hs_hello_verify_request = 3,
  hs_certificate = 11,
  hs_server_key_exchange = 12,
  hs_certificate_request = 13,
  hs_server_hello_done = 14,
  hs_certificate_verify = 15,
  hs_client_key_exchange = 16,
  hs_finished = 20,
  hs_none = 255,
};

enum extension_type : uint16_t {
  ext_server_name = 0,
  ext_supported_groups = 10,
  ext_ec_point_formats = 11,
  ext_signature_algorithms = 13,
  ext_use_srtp = 14,
  ext_application_layer_protocol_negotiation = 16,
  ext_none = 0xFFFF,
};

// The pending parameters of a connection. The randoms and the master
// secret are wiped when the record goes.
struct security_parameters {
  int32_t key_exchange = kx_null;
  int32_t bulk_cipher = bulk_null;
  int32_t mac = mac_none;
  int32_t prf = prf_legacy;
  uint8_t compression_method = 0;
  uint8_t client_random[32] = {};
  uint8_t server_random[32] = {};
  uint8_t master_secret[48] = {};

  security_parameters() = default;
  security_parameters(const security_parameters&) = default;
  security_parameters& operator=(const security_parameters&) = default;
  ~security_parameters();
  // Takes the negotiated suite's algorithms.
  void set_cipher_suite(cipher_suite suite, protocol_version version) noexcept;
  // Client random then server random (master secret, signatures).
  void client_server_randoms(uint8_t (&out)[64]) const noexcept;
  // Server random then client random (key expansion).
  void server_client_randoms(uint8_t (&out)[64]) const noexcept;
};

}  // namespace kivo::protocol::tls
