#pragma once
// The public-key side of the TLS and DTLS handshakes: a private certificate
// (certificate chain and RSA or EC private key, loaded from PEM), signing
// and checking handshake data, the choice of the TLS 1.2 signature pair, and
// the client and server halves of the RSA, DHE and ECDHE key exchanges,
// which end in the master secret.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_protocol_tls_handshake.h"
#include "kivo_protocol_tls_registry.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_shared_ptr.h"

namespace kivo::protocol::tls::server2 {
struct ephemeral_private_key;
}

namespace kivo::protocol::tls {

namespace handshake {
class transcript;
}

// Version, algorithm pair and signature bytes, as carried in
// ServerKeyExchange and CertificateVerify.
using signature = handshake::digitally_signed;
using byte_views = array_const_ref<array_const_ref<uint8_t>>;

// 64 (ecdsa_sign), then 1 (rsa_sign).
array_const_ref<uint8_t> supported_certificate_types() noexcept;

class private_certificate {
 public:
  private_certificate() = default;
  explicit private_certificate(const shared_ptr<public_key_cryptography::pem::binary_data>& pem);
  explicit private_certificate(array_const_ref<public_key_cryptography::pem::block> blocks);
  ~private_certificate();
  private_certificate(const private_certificate&) = delete;
  private_certificate& operator=(const private_certificate&) = delete;
  void swap(private_certificate& other) noexcept;

  bool is_usable() const noexcept { return loaded && (has_rsa_key || has_ec_key); }
  bool can_sign_rsa() const noexcept { return has_rsa_key; }
  bool can_sign_ecdsa() const noexcept { return has_ec_key; }
  // The supported pairs for this key: the ECDSA five, the RSA five, or none.
  array_const_ref<signature_and_hash_algorithm> signature_algorithms() const noexcept;

  // CertificateVerify: over the transcript.
  signature sign(protocol_version version, array_const_ref<signature_and_hash_algorithm> peer,
                 const handshake::transcript& data) const;
  // ServerKeyExchange: over the views in order.
  signature sign(protocol_version version, array_const_ref<signature_and_hash_algorithm> peer,
                 byte_views data) const;
  // Legacy RSA: the 36-byte MD5 and SHA-1 pair, no DigestInfo.
  void sign_digest(signature& out, array_const_ref<uint8_t> md5, array_const_ref<uint8_t> sha1) const;
  // With the record's pair already set.
  void sign_digest(signature& out, array_const_ref<uint8_t> digest) const;

  array<array<uint8_t>> chain;
  public_key_cryptography::x509::certificate certificate;
  public_key_cryptography::rsa::private_key rsa_key;
  public_key_cryptography::ecc::key ec_key;
  bool loaded = false;
  bool has_rsa_key = false;
  bool has_ec_key = false;

 private:
  template <class Feed>
  signature sign_with(protocol_version version, array_const_ref<signature_and_hash_algorithm> peer, Feed&& feed) const;
};

class public_key {
 public:
  // The certificate's subject key as RSA, else as EC; false, unchanged,
  // when it is neither.
  bool assign_from_certificate(const public_key_cryptography::x509::certificate& c);
  bool verify(const signature& s, const handshake::transcript& data) const;
  bool verify(const signature& s, byte_views data) const;
  bool verify_md5_sha1(array_const_ref<uint8_t> signature_bytes, array_const_ref<uint8_t> md5,
                       array_const_ref<uint8_t> sha1) const;
  bool verify_digest(const signature& s, array_const_ref<uint8_t> digest) const;

  bool has_rsa = false;
  bool has_ec = false;
  public_key_cryptography::rsa::public_key rsa;
  public_key_cryptography::ecc::key ec;

 private:
  template <class Feed>
  bool verify_with(const signature& s, Feed&& feed) const;
};

// The index of the first entry of a occurring in b; a.count() when none.
int32_t first_common(array_const_ref<signature_and_hash_algorithm> a,
                     array_const_ref<signature_and_hash_algorithm> b) noexcept;
// The index in ours of the chosen pair; ours.count() when none is common.
int32_t select_signature_algorithm(array_const_ref<signature_and_hash_algorithm> ours,
                                   array_const_ref<signature_and_hash_algorithm> peer) noexcept;

// Key exchanges: on success the master secret of the parameters is filled.
// Only the client side can fail (fatal handshake_failure).
alert send_premaster_rsa(int32_t protocol, protocol_version offered, security_parameters& parameters,
                         array<uint8_t>& out, const public_key_cryptography::rsa::public_key& server_key);
alert send_premaster_dhe(array<uint8_t>& out, array_const_ref<uint8_t> p, array_const_ref<uint8_t> g,
                         array_const_ref<uint8_t> ys, security_parameters& parameters, int32_t iterations);
alert send_premaster_ecdhe(security_parameters& parameters, array<uint8_t>& out,
                           const public_key_cryptography::ecc::key& server_key);
alert receive_premaster_rsa(int32_t protocol, protocol_version client_version, security_parameters& parameters,
                            array_const_ref<uint8_t> encrypted, const private_certificate& certificate);
alert receive_premaster_dhe(security_parameters& parameters, array_const_ref<uint8_t> yc,
                            server2::ephemeral_private_key& server_key);
alert receive_premaster_ecdhe(security_parameters& parameters, array_const_ref<uint8_t> client_point,
                              const public_key_cryptography::ecc::key& server_key);

}  // namespace kivo::protocol::tls

// Filling the X.509 template of a certificate this program makes for itself
// (the media layer's self-signed DTLS certificate).
namespace kivo::public_key_cryptography::certificate_template {

// The value of a four-arc attribute type in a name whose entries stay sorted
// by type; an absent type is inserted, with an empty value, at its place.
array<uint8_t>& attribute(x509::relative_distinguished_name& name, const uint32_t (&type)[4]);
// The value becomes the DER UTF8String of the text.
void set_text(array<uint8_t>& value, string_ref text);
// Adds a nine-arc purpose at the end unless present, or removes every copy
// of it, keeping the order of the others.
void set_extended_key_usage(x509::extended_key_usage& usage, const uint32_t (&purpose)[9], bool present);

}  // namespace kivo::public_key_cryptography::certificate_template
