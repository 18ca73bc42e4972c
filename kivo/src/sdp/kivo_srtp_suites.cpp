#include "kivo_srtp_suites.h"

namespace kivo::srtp {

namespace {

constexpr const char* cipher_names[] = {"AES_128_CM", "AES_192_CM", "AES_256_CM", "AES_128_GCM", "AES_256_GCM"};
constexpr int32_t cipher_key_lengths[] = {16, 24, 32, 16, 32};

struct authentication_row {
  const char* name;
  int32_t tag_length;
};
constexpr authentication_row authentications[] = {{"HMAC_SHA1_32", 4}, {"HMAC_SHA1_80", 10}, {"GCM_128", 16}};

struct suite_row {
  const char* name;
  cipher c;
  authentication a;
  uint32_t master_key, master_salt, session_auth_key, session_salt;
};
constexpr suite_row suites[] = {
    {"AES_CM_128_HMAC_SHA1_80", cipher::aes_128_cm, authentication::hmac_sha1_80, 16, 14, 20, 14},
    {"AES_CM_128_HMAC_SHA1_32", cipher::aes_128_cm, authentication::hmac_sha1_32, 16, 14, 20, 14},
    {"AES_192_CM_HMAC_SHA1_80", cipher::aes_192_cm, authentication::hmac_sha1_80, 24, 14, 20, 14},
    {"AES_192_CM_HMAC_SHA1_32", cipher::aes_192_cm, authentication::hmac_sha1_32, 24, 14, 20, 14},
    {"AES_256_CM_HMAC_SHA1_80", cipher::aes_256_cm, authentication::hmac_sha1_80, 32, 14, 20, 14},
    {"AES_256_CM_HMAC_SHA1_32", cipher::aes_256_cm, authentication::hmac_sha1_32, 32, 14, 20, 14},
    {"AEAD_AES_128_GCM", cipher::aes_128_gcm, authentication::gcm_128, 16, 12, 0, 12},
    {"AEAD_AES_256_GCM", cipher::aes_256_gcm, authentication::gcm_128, 32, 12, 0, 12},
};

constexpr int32_t cipher_count = 5, authentication_count = 3, suite_count = 8;

// Index 0..count-1 of a 1-based value, -1 outside.
int32_t row_of(int32_t value, int32_t count) noexcept { return value >= 1 && value <= count ? value - 1 : -1; }

}  // namespace

bool parse_cipher(cipher& out, string_ref name) noexcept {
  for (int32_t i = 0; i < cipher_count; ++i)
    if (equals_ignore_case(name, string_ref(cipher_names[i]))) {
      out = cipher(i + 1);
      return true;
    }
  return false;
}

bool parse_authentication(authentication& out, string_ref name) noexcept {
  for (int32_t i = 0; i < authentication_count; ++i)
    if (equals_ignore_case(name, string_ref(authentications[i].name))) {
      out = authentication(i + 1);
      return true;
    }
  return false;
}

bool parse_crypto_suite(crypto_suite& out, string_ref name) noexcept {
  for (int32_t i = 0; i < suite_count; ++i)
    if (equals_ignore_case(name, string_ref(suites[i].name))) {
      out = crypto_suite(i + 1);
      return true;
    }
  return false;
}

string_ref cipher_name(cipher c) noexcept {
  const int32_t i = row_of(int32_t(c), cipher_count);
  return i < 0 ? string_ref() : string_ref(cipher_names[i]);
}

string_ref authentication_name(authentication a) noexcept {
  const int32_t i = row_of(int32_t(a), authentication_count);
  return i < 0 ? string_ref() : string_ref(authentications[i].name);
}

string_ref crypto_suite_name(crypto_suite s) noexcept {
  const int32_t i = row_of(int32_t(s), suite_count);
  return i < 0 ? string_ref() : string_ref(suites[i].name);
}

int32_t key_length(cipher c) noexcept {
  const int32_t i = row_of(int32_t(c), cipher_count);
  return i < 0 ? 0 : cipher_key_lengths[i];
}

int32_t tag_length(authentication a) noexcept {
  const int32_t i = row_of(int32_t(a), authentication_count);
  return i < 0 ? 0 : authentications[i].tag_length;
}

suite_parameters suite_parameters_of(crypto_suite s) noexcept {
  suite_parameters p;
  const int32_t i = row_of(int32_t(s), suite_count);
  if (i < 0) return p;
  const suite_row& r = suites[i];
  p.cipher = r.c;
  p.authentication = r.a;
  p.master_key_length = r.master_key;
  p.master_salt_length = r.master_salt;
  p.srtp_lifetime = uint64_t(1) << 48;
  p.srtcp_lifetime = uint64_t(1) << 31;
  p.session_auth_key_length = r.session_auth_key;
  p.session_salt_length = r.session_salt;
  return p;
}

}  // namespace kivo::srtp
