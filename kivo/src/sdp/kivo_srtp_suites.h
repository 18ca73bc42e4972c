#pragma once
// The SRTP protection schemes: cipher and authentication names, the SDES
// crypto-suite names with their key, salt and tag lengths, and the
// parameters handed to the SRTP transforms.
#include <cstdint>

#include "kivo_string.h"

namespace kivo::srtp {

enum class cipher : int32_t { none = 0, aes_128_cm = 1, aes_192_cm = 2, aes_256_cm = 3, aes_128_gcm = 4, aes_256_gcm = 5 };
enum class authentication : int32_t { none = 0, hmac_sha1_32 = 1, hmac_sha1_80 = 2, gcm_128 = 3 };
enum class crypto_suite : int32_t {
  none = 0,
  aes_cm_128_hmac_sha1_80 = 1,
  aes_cm_128_hmac_sha1_32 = 2,
  aes_192_cm_hmac_sha1_80 = 3,
  aes_192_cm_hmac_sha1_32 = 4,
  aes_256_cm_hmac_sha1_80 = 5,
  aes_256_cm_hmac_sha1_32 = 6,
  aead_aes_128_gcm = 7,
  aead_aes_256_gcm = 8,
};

struct suite_parameters {
  srtp::cipher cipher = srtp::cipher::none;
  srtp::authentication authentication = srtp::authentication::none;
  uint32_t master_key_length = 0;   // bytes
  uint32_t master_salt_length = 0;  // bytes
  int32_t mki_length = 0;           // bytes of key identifier in each packet
  uint64_t srtp_lifetime = 0;       // packets one master key may protect
  uint64_t srtcp_lifetime = 0;
  uint64_t reserved = 0;  // owned by the SRTP transforms
  uint32_t session_auth_key_length = 0;
  uint32_t session_salt_length = 0;
  int32_t keystream_prefix_length = 0;
};

// The value whose name equals the text (ASCII case ignored); false, `out`
// untouched, when none does.
bool parse_cipher(cipher& out, string_ref name) noexcept;
bool parse_authentication(authentication& out, string_ref name) noexcept;
bool parse_crypto_suite(crypto_suite& out, string_ref name) noexcept;

// The names in their upper-case spelling; empty for none and unknown values.
string_ref cipher_name(cipher c) noexcept;
string_ref authentication_name(authentication a) noexcept;
string_ref crypto_suite_name(crypto_suite s) noexcept;

// Master key length of a cipher in bytes, 0 for unknown ones.
int32_t key_length(cipher c) noexcept;
// Authentication tag length in bytes, 0 for unknown ones.
int32_t tag_length(authentication a) noexcept;
// The parameters of a suite; all 0 for an unknown one.
suite_parameters suite_parameters_of(crypto_suite s) noexcept;

}  // namespace kivo::srtp
