#pragma once
// RSA (RFC 8017): keys with their private numbers enciphered in memory, key
// generation, RSASSA-PKCS1-v1_5 signing and verification, the raw public and
// private operations, and the PKCS #1, PKCS #8 and SubjectPublicKeyInfo forms.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_callback.h"
#include "kivo_fixed_buffer.h"
#include "kivo_hash_computer.h"
#include "kivo_protected_bytes.h"
#include "kivo_public_key_cryptography.h"
#include "kivo_string.h"

namespace kivo::public_key_cryptography::x509 {
struct subject_public_key_info;
}

namespace kivo::public_key_cryptography::rsa {

// Plain numbers are unsigned big-endian magnitudes; numbers read from DER
// keep the INTEGER content as it stood (a leading zero byte may be there).
struct public_key {
  fixed_buffer modulus;
  fixed_buffer public_exponent;

  bool from_subject_public_key_info(const x509::subject_public_key_info& info);
  void to_subject_public_key_info(x509::subject_public_key_info& out) const;
  void swap(public_key& other) noexcept;
};

struct other_prime_info {
  protected_bytes prime;
  protected_bytes exponent;
  protected_bytes coefficient;
};

// Laid out so that the public part serves wherever a public key is expected.
struct private_key : public_key {
  protected_bytes private_exponent;
  protected_bytes prime1;       // p, the larger prime of a generated key
  protected_bytes prime2;       // q
  protected_bytes exponent1;    // d mod (p - 1)
  protected_bytes exponent2;    // d mod (q - 1)
  protected_bytes coefficient;  // q^-1 mod p
  array<other_prime_info> other_prime_infos;

  // The RSAPrivateKey contents (version 0 and the eight numbers); the caller
  // wraps them in a SEQUENCE.
  void write_der_content(string& out) const;
  // The contents of an RSAPrivateKey SEQUENCE whose header the caller read.
  bool read_der_content(array_const_ref<uint8_t>& in);
  bool from_private_key_info(const private_key_info& info);
  void swap(private_key& other) noexcept;
};

enum class verification_result : int32_t {
  verified = 0,
  not_verified = 1,
  unsupported_digest = 2,
  bad_encoding = 3,
};

// Replaces the key by a new two-prime key of exactly `bits` bits and public
// exponent e (odd); false, key untouched, for a refused size or on cancel.
bool generate_key(private_key& key, int bits, int e, const callback<bool()>& cancel = callback<bool()>());

array<uint8_t> sign_digest(const private_key& key, array_const_ref<uint8_t> digest, hash::algorithm algorithm);
array<uint8_t> sign_sha1(const private_key& key, array_const_ref<uint8_t> data);
array<uint8_t> sign_sha256(const private_key& key, array_const_ref<uint8_t> data);
// EMSA-PKCS1-v1_5 around prefix and digest, then the private operation;
// empty when the modulus is too short.
array<uint8_t> sign_digest_info(const private_key& key, array_const_ref<uint8_t> digest_info_prefix,
                                array_const_ref<uint8_t> digest);

// Over the concatenation of the pieces; `signature_algorithm` may be null.
verification_result verify(const public_key& key, const algorithm_identifier* signature_algorithm,
                           array_const_ref<uint8_t> signature, const array_const_ref<uint8_t>* data_pieces,
                           int piece_count, algorithm_identifier& digest_algorithm);
verification_result verify(const public_key& key, const algorithm_identifier* signature_algorithm,
                           array_const_ref<uint8_t> signature, const array_const_ref<uint8_t>* data_pieces,
                           int piece_count);
verification_result verify_digest(array_const_ref<uint8_t> signature, array_const_ref<uint8_t> digest,
                                  const public_key& key, hash::algorithm algorithm);

// In place, right-aligned and zero-padded to the input's length.
array_ref<uint8_t> public_operation(array_ref<uint8_t> bytes, const public_key& key);
array_ref<uint8_t> public_operation(array_ref<uint8_t> bytes, array_const_ref<uint8_t> modulus,
                                    array_const_ref<uint8_t> exponent);
array_ref<uint8_t> private_operation(array_ref<uint8_t> bytes, const private_key& key);
array_ref<uint8_t> private_operation_crt(array_ref<uint8_t> bytes, array_const_ref<uint8_t> p,
                                         array_const_ref<uint8_t> q, array_const_ref<uint8_t> dp,
                                         array_const_ref<uint8_t> dq, array_const_ref<uint8_t> qinv);

}  // namespace kivo::public_key_cryptography::rsa
