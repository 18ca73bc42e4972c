// The SRTP suite table against libsrtp2's policies and profiles.
#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include "kivo_srtp_suites.h"
#include "sdp_support.h"

namespace srtp = kivo::srtp;
using sdp_test::s;

TEST(SrtpSuites, EveryRowMatchesTheReferencePolicy) {
  struct row {
    const char* name;
    void (*policy)(srtp_crypto_policy_t*);
    srtp_profile_t profile;  // reserved: no profile of its own
  } rows[] = {
      {"AES_CM_128_HMAC_SHA1_80", [](srtp_crypto_policy_t* p) { srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p); }, srtp_profile_aes128_cm_sha1_80},
      {"AES_CM_128_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, srtp_profile_aes128_cm_sha1_32},
      {"AES_192_CM_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80, srtp_profile_reserved},
      {"AES_192_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32, srtp_profile_reserved},
      {"AES_256_CM_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, srtp_profile_reserved},
      {"AES_256_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32, srtp_profile_reserved},
      {"AEAD_AES_128_GCM", srtp_crypto_policy_set_aes_gcm_128_16_auth, srtp_profile_aead_aes_128_gcm},
      {"AEAD_AES_256_GCM", srtp_crypto_policy_set_aes_gcm_256_16_auth, srtp_profile_aead_aes_256_gcm},
  };
  int id = 0;
  for (const row& r : rows) {
    ++id;
    SCOPED_TRACE(r.name);
    srtp::crypto_suite suite = srtp::crypto_suite::none;
    ASSERT_TRUE(srtp::parse_crypto_suite(suite, r.name));
    EXPECT_EQ(id, int(suite));
    EXPECT_EQ(r.name, s(srtp::crypto_suite_name(suite)));
    const srtp::suite_parameters p = srtp::suite_parameters_of(suite);
    srtp_crypto_policy_t policy{};
    r.policy(&policy);
    EXPECT_EQ(policy.cipher_key_len, int(p.master_key_length + p.master_salt_length));
    EXPECT_EQ(policy.auth_key_len, int(p.session_auth_key_length));
    EXPECT_EQ(policy.auth_tag_len, srtp::tag_length(p.authentication));
    EXPECT_EQ(int(p.master_key_length), srtp::key_length(p.cipher));
    if (r.profile != srtp_profile_reserved) {
      EXPECT_EQ(srtp_profile_get_master_key_length(r.profile), p.master_key_length);
      EXPECT_EQ(srtp_profile_get_master_salt_length(r.profile), p.master_salt_length);
    }
    EXPECT_EQ(uint64_t(1) << 48, p.srtp_lifetime);
    EXPECT_EQ(uint64_t(1) << 31, p.srtcp_lifetime);
    EXPECT_EQ(0, p.mki_length);
    EXPECT_EQ(0, p.keystream_prefix_length);
  }
}

TEST(SrtpSuites, NamesAndLookups) {
  srtp::crypto_suite suite = srtp::crypto_suite::none;
  EXPECT_TRUE(srtp::parse_crypto_suite(suite, "aes_cm_128_hmac_sha1_80"));
  EXPECT_EQ(srtp::crypto_suite::aes_cm_128_hmac_sha1_80, suite);
  suite = srtp::crypto_suite::aead_aes_256_gcm;
  EXPECT_TRUE(srtp::parse_crypto_suite(suite, "Aes_Cm_128_Hmac_Sha1_80"));
  EXPECT_EQ(srtp::crypto_suite::aes_cm_128_hmac_sha1_80, suite);
  suite = srtp::crypto_suite::aead_aes_256_gcm;
  EXPECT_FALSE(srtp::parse_crypto_suite(suite, "AES_CM_128_HMAC_SHA1_8"));
  EXPECT_EQ(srtp::crypto_suite::aead_aes_256_gcm, suite);

  const srtp::suite_parameters none = srtp::suite_parameters_of(srtp::crypto_suite(9));
  EXPECT_EQ("", s(srtp::crypto_suite_name(srtp::crypto_suite(9))));
  EXPECT_EQ(0u, none.master_key_length);
  EXPECT_EQ(0u, none.srtp_lifetime);
  EXPECT_EQ(0u, none.srtcp_lifetime);
  EXPECT_EQ(srtp::cipher::none, none.cipher);

  const srtp::suite_parameters gcm = srtp::suite_parameters_of(srtp::crypto_suite::aead_aes_128_gcm);
  EXPECT_EQ(srtp::cipher::aes_128_gcm, gcm.cipher);
  EXPECT_EQ(srtp::authentication::gcm_128, gcm.authentication);
  EXPECT_EQ(12u, gcm.master_salt_length);
  EXPECT_EQ(0u, gcm.session_auth_key_length);
  EXPECT_EQ(12u, gcm.session_salt_length);
  EXPECT_EQ(16, srtp::tag_length(gcm.authentication));

  struct cipher_row {
    const char* name;
    int value;
    int key;
  } ciphers[] = {{"AES_128_CM", 1, 16}, {"aes_192_cm", 2, 24}, {"AES_256_CM", 3, 32}, {"AES_128_GCM", 4, 16}, {"AES_256_GCM", 5, 32}};
  for (const cipher_row& r : ciphers) {
    srtp::cipher c = srtp::cipher::none;
    ASSERT_TRUE(srtp::parse_cipher(c, r.name));
    EXPECT_EQ(r.value, int(c));
    EXPECT_EQ(r.key, srtp::key_length(c));
  }
  srtp::cipher c = srtp::cipher::aes_128_cm;
  EXPECT_FALSE(srtp::parse_cipher(c, "AES_128"));
  EXPECT_EQ(srtp::cipher::aes_128_cm, c);
  EXPECT_EQ("AES_192_CM", s(srtp::cipher_name(srtp::cipher::aes_192_cm)));
  EXPECT_EQ("", s(srtp::cipher_name(srtp::cipher(6))));
  EXPECT_EQ(0, srtp::key_length(srtp::cipher::none));

  srtp::authentication a = srtp::authentication::none;
  EXPECT_TRUE(srtp::parse_authentication(a, "hmac_sha1_32"));
  EXPECT_EQ(4, srtp::tag_length(a));
  EXPECT_EQ(10, srtp::tag_length(srtp::authentication::hmac_sha1_80));
  EXPECT_EQ("GCM_128", s(srtp::authentication_name(srtp::authentication::gcm_128)));
  EXPECT_EQ("", s(srtp::authentication_name(srtp::authentication::none)));
  EXPECT_EQ(0, srtp::tag_length(srtp::authentication(4)));
}
