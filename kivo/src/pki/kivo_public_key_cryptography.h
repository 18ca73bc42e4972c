#pragma once
// Algorithm identifiers, the named object identifiers of the public-key code
// and the PKCS #8 private-key record (RFC 5208 with the RFC 5958 additions).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_asn1.h"
#include "kivo_fixed_buffer.h"
#include "kivo_protected_bytes.h"
#include "kivo_string.h"


namespace kivo::public_key_cryptography {

// A fixed arc array paired with a name text of the form "MODULE::name".
struct object_identifier_constant {
  const uint32_t* arc_data;
  int32_t arc_count;
  const char* name;

  array_const_ref<uint32_t> arcs() const noexcept { return array_const_ref<uint32_t>(arc_data, arc_count); }
  string_ref name_text() const noexcept { return string_ref(name); }
  // Same number of arcs and the same values.
  bool matches(array_const_ref<uint32_t> other) const noexcept { return arcs() == other; }
};

// X(identifier, "name text", arcs...)
#define KIVO_PKC_OBJECT_IDENTIFIERS(X)                                                        \
  X(id_sha1, "SECSIG::id-sha1", 1, 3, 14, 3, 2, 26)                                           \
  X(id_sha256, "NIST-SHA2::id-sha256", 2, 16, 840, 1, 101, 3, 4, 2, 1)                        \
  X(id_sha384, "NIST-SHA2::id-sha384", 2, 16, 840, 1, 101, 3, 4, 2, 2)                        \
  X(id_sha512, "NIST-SHA2::id-sha512", 2, 16, 840, 1, 101, 3, 4, 2, 3)                        \
  X(id_sha224, "NIST-SHA2::id-sha224", 2, 16, 840, 1, 101, 3, 4, 2, 4)                        \
  X(id_sha512_224, "NIST-SHA2::id-sha512-224", 2, 16, 840, 1, 101, 3, 4, 2, 5)                \
  X(id_sha512_256, "NIST-SHA2::id-sha512-256", 2, 16, 840, 1, 101, 3, 4, 2, 6)                \
  X(rsa_encryption, "PKCS-1::rsaEncryption", 1, 2, 840, 113549, 1, 1, 1)                      \
  X(id_rsaes_oaep, "PKCS-1::id-RSAES-OAEP", 1, 2, 840, 113549, 1, 1, 7)                       \
  X(id_p_specified, "PKCS-1::id-pSpecified", 1, 2, 840, 113549, 1, 1, 9)                      \
  X(id_rsassa_pss, "PKCS-1::id-RSASSA-PSS", 1, 2, 840, 113549, 1, 1, 10)                      \
  X(md2_with_rsa_encryption, "PKCS-1::md2WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 2)      \
  X(md5_with_rsa_encryption, "PKCS-1::md5WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 4)      \
  X(sha1_with_rsa_encryption, "PKCS-1::sha1WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 5)    \
  X(sha224_with_rsa_encryption, "PKCS-1::sha224WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 14) \
  X(sha256_with_rsa_encryption, "PKCS-1::sha256WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 11) \
  X(sha384_with_rsa_encryption, "PKCS-1::sha384WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 12) \
  X(sha512_with_rsa_encryption, "PKCS-1::sha512WithRSAEncryption", 1, 2, 840, 113549, 1, 1, 13) \
  X(id_md2, "PKCS-1::id-md2", 1, 2, 840, 113549, 2, 2)                                         \
  X(id_md5, "PKCS-1::id-md5", 1, 2, 840, 113549, 2, 5)                                         \
  X(id_mgf1, "PKCS-1::id-mgf1", 1, 2, 840, 113549, 1, 1, 8)                                    \
  X(prime_field, "SEC1::prime-field", 1, 2, 840, 10045, 1, 1)                                  \
  X(id_ec_public_key, "SEC1::id-ecPublicKey", 1, 2, 840, 10045, 2, 1)                          \
  X(id_ec_public_key_type_restricted, "SEC1::id-ecPublicKeyTypeRestricted", 1, 2, 840, 10045, 2, 2) \
  X(id_ec_public_key_type_supplemented, "SEC1::id-ecPublicKeyTypeSupplemented", 1, 3, 132, 1, 0) \
  X(ecdsa_with_sha1, "SEC1::ecdsa-with-SHA1", 1, 2, 840, 10045, 4, 1)                          \
  X(ecdsa_with_recommended, "SEC1::ecdsa-with-Recommended", 1, 2, 840, 10045, 4, 2)            \
  X(ecdsa_with_specified, "SEC1::ecdsa-with-Specified", 1, 2, 840, 10045, 4, 3)                \
  X(ecdsa_with_sha224, "SEC1::ecdsa-with-Sha224", 1, 2, 840, 10045, 4, 3, 1)                   \
  X(ecdsa_with_sha256, "SEC1::ecdsa-with-Sha256", 1, 2, 840, 10045, 4, 3, 2)                   \
  X(ecdsa_with_sha384, "SEC1::ecdsa-with-Sha384", 1, 2, 840, 10045, 4, 3, 3)                   \
  X(ecdsa_with_sha512, "SEC1::ecdsa-with-Sha512", 1, 2, 840, 10045, 4, 3, 4)                   \
  X(secp112r1, "SEC2::secp112r1", 1, 3, 132, 0, 6)                                             \
  X(secp112r2, "SEC2::secp112r2", 1, 3, 132, 0, 7)                                             \
  X(secp128r1, "SEC2::secp128r1", 1, 3, 132, 0, 28)                                            \
  X(secp128r2, "SEC2::secp128r2", 1, 3, 132, 0, 29)                                            \
  X(secp160k1, "SEC2::secp160k1", 1, 3, 132, 0, 9)                                             \
  X(secp160r1, "SEC2::secp160r1", 1, 3, 132, 0, 8)                                             \
  X(secp160r2, "SEC2::secp160r2", 1, 3, 132, 0, 30)                                            \
  X(secp192k1, "SEC2::secp192k1", 1, 3, 132, 0, 31)                                            \
  X(secp192r1, "SEC2::secp192r1", 1, 2, 840, 10045, 3, 1, 1)                                   \
  X(secp224k1, "SEC2::secp224k1", 1, 3, 132, 0, 32)                                            \
  X(secp224r1, "SEC2::secp224r1", 1, 3, 132, 0, 33)                                            \
  X(secp256k1, "SEC2::secp256k1", 1, 3, 132, 0, 10)                                            \
  X(secp256r1, "SEC2::secp256r1", 1, 2, 840, 10045, 3, 1, 7)                                   \
  X(secp384r1, "SEC2::secp384r1", 1, 3, 132, 0, 34)                                            \
  X(secp521r1, "SEC2::secp521r1", 1, 3, 132, 0, 35)                                            \
  X(brainpool_p160r1, "brainpoolP160r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 1)                        \
  X(brainpool_p192r1, "brainpoolP192r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 3)                        \
  X(brainpool_p224r1, "brainpoolP224r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 5)                        \
  X(brainpool_p256r1, "brainpoolP256r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 7)                        \
  X(brainpool_p320r1, "brainpoolP320r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 9)                        \
  X(brainpool_p384r1, "brainpoolP384r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 11)                       \
  X(brainpool_p512r1, "brainpoolP512r1", 1, 3, 36, 3, 3, 2, 8, 1, 1, 13)                       \
  X(id_at_name, "PKIX1::id-at-name", 2, 5, 4, 41)                                              \
  X(id_at_surname, "PKIX1::id-at-surname", 2, 5, 4, 4)                                         \
  X(id_at_given_name, "PKIX1::id-at-givenName", 2, 5, 4, 42)                                   \
  X(id_at_initials, "PKIX1::id-at-initials", 2, 5, 4, 43)                                      \
  X(id_at_generation_qualifier, "PKIX1::id-at-generationQualifier", 2, 5, 4, 44)               \
  X(id_at_common_name, "PKIX1::id-at-commonName", 2, 5, 4, 3)                                  \
  X(id_at_locality_name, "PKIX1::id-at-localityName", 2, 5, 4, 7)                              \
  X(id_at_state_or_province_name, "PKIX1::id-at-stateOrProvinceName", 2, 5, 4, 8)              \
  X(id_at_organization_name, "PKIX1::id-at-organizationName", 2, 5, 4, 10)                     \
  X(id_at_organizational_unit_name, "PKIX1::id-at-organizationalUnitName", 2, 5, 4, 11)        \
  X(id_at_title, "PKIX1::id-at-title", 2, 5, 4, 12)                                            \
  X(id_at_dn_qualifier, "PKIX1::id-at-dnQualifier", 2, 5, 4, 46)                               \
  X(id_at_country_name, "PKIX1::id-at-countryName", 2, 5, 4, 6)                                \
  X(id_at_serial_number, "PKIX1::id-at-serialNumber", 2, 5, 4, 5)                              \
  X(id_at_pseudonym, "PKIX1::id-at-pseudonym", 2, 5, 4, 65)                                    \
  X(id_at_domain_component, "PKIX1::id-at-domainComponent", 0, 9, 2342, 19200300, 100, 1, 25)  \
  X(id_at_email_address, "PKIX1::id-at-emailAddress", 1, 2, 840, 113549, 1, 9, 1)              \
  X(id_ce_authority_key_identifier, "PKIX1::id-ce-authorityKeyIdentifier", 2, 5, 29, 35)       \
  X(id_ce_subject_key_identifier, "PKIX1::id-ce-subjectKeyIdentifier", 2, 5, 29, 14)           \
  X(id_ce_key_usage, "PKIX1::id-ce-keyUsage", 2, 5, 29, 15)                                    \
  X(id_ce_subject_alt_name, "PKIX1::id-ce-subjectAltName", 2, 5, 29, 17)                       \
  X(id_ce_issuer_alt_name, "PKIX1::id-ce-issuerAltName", 2, 5, 29, 18)                         \
  X(id_ce_basic_constraints, "PKIX1::id-ce-basicConstraints", 2, 5, 29, 19)                    \
  X(id_ce_name_constraints, "PKIX1::id-ce-nameConstraints", 2, 5, 29, 30)                      \
  X(id_ce_policy_constraints, "PKIX1::id-ce-policyConstraints", 2, 5, 29, 36)                  \
  X(id_ce_ext_key_usage, "PKIX1::id-ce-extKeyUsage", 2, 5, 29, 37)                             \
  X(id_ce_inhibit_any_policy, "PKIX1::id-ce-inhibitAnyPolicy", 2, 5, 29, 54)                   \
  X(id_kp_server_auth, "PKIX1::id-kp-serverAuth", 1, 3, 6, 1, 5, 5, 7, 3, 1)                   \
  X(id_kp_client_auth, "PKIX1::id-kp-clientAuth", 1, 3, 6, 1, 5, 5, 7, 3, 2)                   \
  X(id_kp_code_signing, "PKIX1::id-kp-codeSigning", 1, 3, 6, 1, 5, 5, 7, 3, 3)                 \
  X(id_kp_email_protection, "PKIX1::id-kp-emailProtection", 1, 3, 6, 1, 5, 5, 7, 3, 4)         \
  X(id_kp_time_stamping, "PKIX1::id-kp-timeStamping", 1, 3, 6, 1, 5, 5, 7, 3, 8)               \
  X(id_kp_ocsp_signing, "PKIX1::id-kp-OCSPSigning", 1, 3, 6, 1, 5, 5, 7, 3, 9)                 \
  X(any_extended_key_usage, "PKIX1::anyExtendedKeyUsage", 2, 5, 29, 37, 0)

namespace object_identifiers {
#define KIVO_PKC_DECLARE_OID(id, text, ...) extern const object_identifier_constant id;
KIVO_PKC_OBJECT_IDENTIFIERS(KIVO_PKC_DECLARE_OID)
#undef KIVO_PKC_DECLARE_OID

// Every constant above, in table order.
array_const_ref<const object_identifier_constant*> all() noexcept;
// The constant with exactly these arcs, or null.
const object_identifier_constant* find(array_const_ref<uint32_t> arcs) noexcept;
}  // namespace object_identifiers

// The positions of `keys` in ascending arc order (arcs compared one by one as
// unsigned numbers, a proper prefix first), each key once: of equal keys the
// one read last. Maps keyed by arcs are filled in this order, so that a peer's
// long attribute list costs n log n rather than n squared.
array<int32_t> distinct_arc_order(array_const_ref<array<uint32_t>> keys);

// AlgorithmIdentifier: the object identifier and the raw DER that follows it
// inside the SEQUENCE (never parsed here; empty when nothing follows).
struct algorithm_identifier {
  array<uint32_t> object_identifier;
  fixed_buffer parameters;

  algorithm_identifier() = default;
  algorithm_identifier(const algorithm_identifier& other);
  algorithm_identifier& operator=(const algorithm_identifier& other);
  algorithm_identifier(algorithm_identifier&&) noexcept = default;
  algorithm_identifier& operator=(algorithm_identifier&&) noexcept = default;

  // One AlgorithmIdentifier SEQUENCE element; `in` advances behind it.
  bool read(asn1::bytes_view& in);
  // The contents of a SEQUENCE whose header the caller has read.
  bool read_content(asn1::bytes_view content);
  // The OBJECT IDENTIFIER element and the stored parameters; the caller
  // writes the SEQUENCE header around them.
  void write_content(string& out) const;
  bool is(const object_identifier_constant& constant) const noexcept { return constant.matches(object_identifier); }
  void swap(algorithm_identifier& other) noexcept;
};

// PKCS #8 OneAsymmetricKey. The version is read but not kept.
struct private_key_info {
  using arcs = array<uint32_t>;

  algorithm_identifier algorithm;
  protected_bytes private_key;
  // Empty unless the [1] publicKey element was read.
  asn1::bit_string public_key;
  // Attribute type arcs to the attribute's values SET, raw DER.
  array_map<arcs, fixed_buffer> attributes;

  // Reads the contents of a PrivateKeyInfo SEQUENCE whose header the caller
  // has read; `in` is left behind the last element read. The record changes
  // only on success.
  bool read_content(asn1::bytes_view& in);
  void swap(private_key_info& other) noexcept;
};

}  // namespace kivo::public_key_cryptography
