#pragma once
// X.509 certificates (RFC 5280) as plain in-memory records: distinguished and
// general names, the extensions the library understands, the certificate and
// its TBSCertificate with DER readers and writers. Readers build their result
// aside and swap it in only when the whole element was read; they never raise
// on malformed input. The signed TBSCertificate bytes are kept as read.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_optional.h"
#include "kivo_public_key_cryptography.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace kivo::public_key_cryptography::x509 {

using view = array_const_ref<uint8_t>;
using arcs = array<uint32_t>;

// ------------------------------------------------------------------- names

// Attribute type arcs to the AttributeValue's complete DER (identifier,
// length and content), one entry per type, ordered by arcs.
using relative_distinguished_name = array_map<arcs, array<uint8_t>>;
using name = array<relative_distinguished_name>;

struct general_name {
  // The context tag number: 0 otherName, 1 rfc822Name, 2 dNSName,
  // 3 x400Address, 4 directoryName, 5 ediPartyName, 6 URI, 7 iPAddress,
  // 8 registeredID; any other number is kept as read.
  int32_t kind = 0;
  // The element's content octets.
  array<uint8_t> value;

  // "DNS Name", "IP Address", ... by kind; "Unknown (n)" for other numbers.
  string kind_text() const;
};

bool read_name(name& destination, view& input);
void write_name(array<uint8_t>& output, const name& n);
bool names_equal(const name& a, const name& b);
// Lower-bound position of the type (the entry count when every key is smaller).
int32_t find_attribute(const relative_distinguished_name& rdn, const array<uint32_t>& type);
int32_t find_attribute(const relative_distinguished_name& rdn, array_const_ref<uint32_t> type);
// UTF8String, PrintableString, UniversalString and BMPString values as UTF-8;
// `text` is replaced only on success.
bool attribute_value_text(string& text, uint32_t tag, view content);
// The content of a GeneralNames SEQUENCE (not empty).
bool read_general_names(array<general_name>& destination, view content);
void write_general_names(array<uint8_t>& output, const array<general_name>& names);
void write_general_name(array<uint8_t>& output, const general_name& n);
bool dns_name_text(const general_name& n, string& text);
bool ipv4_address(const general_name& n, uint32_t& address);
bool ipv6_address(const general_name& n, uint16_t groups[8]);

// -------------------------------------------------------------- extensions

struct extension {
  arcs identifier;
  bool critical = false;
  // The extnValue OCTET STRING's content: the extension's own DER.
  array<uint8_t> value;
};

struct authority_key_identifier {
  array<uint8_t> key_identifier;  // empty when absent
  array<uint8_t> serial_number;   // authorityCertSerialNumber content, empty when absent
  bool critical = false;
};

struct subject_key_identifier {
  array<uint8_t> key_identifier;
  bool critical = false;
};

struct key_usage {
  // The first BIT STRING octet in bits 31-24: bit n of RFC 5280 is 0x80000000 >> n.
  uint32_t bits = 0;
  bool critical = false;

  static constexpr uint32_t digital_signature = 0x80000000;
  static constexpr uint32_t non_repudiation = 0x40000000;
  static constexpr uint32_t key_encipherment = 0x20000000;
  static constexpr uint32_t data_encipherment = 0x10000000;
  static constexpr uint32_t key_agreement = 0x08000000;
  static constexpr uint32_t key_cert_sign = 0x04000000;
  static constexpr uint32_t crl_sign = 0x02000000;
  static constexpr uint32_t encipher_only = 0x01000000;
  static constexpr uint32_t decipher_only = 0x00800000;
};

struct alternative_names {
  array<general_name> names;
  bool critical = false;
};

struct basic_constraints {
  bool ca = false;
  uint32_t path_size_constraint = 4294967295u;  // absent
  bool critical = false;
};

struct general_subtree {
  general_name base;
  int32_t minimum = 0;
  int32_t maximum = -1;  // absent
};

struct name_constraints {
  array<general_subtree> permitted_subtrees;
  array<general_subtree> excluded_subtrees;
  bool critical = false;
};

struct policy_constraints {
  uint32_t require_explicit_policy = 4294967295u;  // absent
  uint32_t inhibit_policy_mapping = 4294967295u;   // absent
  bool critical = false;
};

struct extended_key_usage {
  array<arcs> purposes;
  bool critical = false;
};

struct inhibit_any_policy {
  uint32_t skip_certs = 0;
  bool critical = false;
};

struct extensions {
  optional<x509::authority_key_identifier> authority_key_identifier;
  optional<x509::subject_key_identifier> subject_key_identifier;
  optional<x509::key_usage> key_usage;
  optional<alternative_names> subject_alt_name;
  optional<alternative_names> issuer_alt_name;
  optional<x509::basic_constraints> basic_constraints;
  optional<x509::name_constraints> name_constraints;
  optional<x509::policy_constraints> policy_constraints;
  optional<x509::extended_key_usage> extended_key_usage;
  optional<x509::inhibit_any_policy> inhibit_any_policy;
  // Every extension not decoded into a field above, in the order read.
  array<extension> other_extensions;

  void swap(extensions& other) noexcept;
};

// The content of the Extensions SEQUENCE (at least one extension).
bool read_extensions(extensions& destination, view content);
// The content of one Extension SEQUENCE.
bool read_extension(extension& destination, view content);
// Offers an undecoded extension to the ten decoders; true when one took it.
bool decode_extension(extensions& record, const extension& e);
// Every extension of the record (the caller writes the enclosing SEQUENCE).
void write_extensions(array<uint8_t>& output, const extensions& record);
bool is_empty(const extensions& record);

// ------------------------------------------------------------- certificate

struct bit_string {
  uint32_t padding_bit_count = 0;
  array<uint8_t> data;
};

struct validity {
  time::parts not_before;
  time::parts not_after;
};

struct subject_public_key_info {
  algorithm_identifier algorithm;
  bit_string public_key;

  void swap(subject_public_key_info& other) noexcept;
};

struct tbs_certificate {
  // 0 for version 1 (also when absent), 1 version 2, 2 version 3.
  uint32_t version = 0;
  // The INTEGER's content octets as read (two's complement, sign octet kept).
  array<uint8_t> serial_number;
  algorithm_identifier signature_algorithm;
  name issuer;
  x509::validity validity;
  name subject;
  x509::subject_public_key_info subject_public_key_info;
  bit_string issuer_unique_identifier;
  bit_string subject_unique_identifier;
  x509::extensions extensions;

  void swap(tbs_certificate& other) noexcept;
};

struct certificate {
  x509::tbs_certificate tbs_certificate;
  // The TBSCertificate element exactly as read: the signed bytes.
  array<uint8_t> tbs_certificate_blob;
  algorithm_identifier signature_algorithm;
  bit_string signature;

  void swap(certificate& other) noexcept;
};

// From the content of a Certificate SEQUENCE (the caller has read its
// identifier and length); `content` must be used up exactly.
bool read_certificate(certificate& destination, view& content);
// The content of a TBSCertificate SEQUENCE.
bool read_tbs_certificate(tbs_certificate& destination, view& content);
// The TBSCertificate content, without its SEQUENCE header.
void write_tbs_certificate(array<uint8_t>& output, const tbs_certificate& tbs);
// The stored TBSCertificate blob, the signature algorithm and the signature.
void write_certificate_content(array<uint8_t>& output, const certificate& c);
// The whole Certificate SEQUENCE.
void write_certificate(array<uint8_t>& output, const certificate& c);

// Both bounds inclusive; false when any of the three times is not a valid
// calendar time.
bool is_valid_at(const validity& v, const time::parts& t);
// -1, 0 or 1.
int compare_times(const time::parts& a, const time::parts& b);
// Whether a critical extension is one that chain validation does not process.
bool has_unsupported_critical_extensions(const certificate& c);

}  // namespace kivo::public_key_cryptography::x509
