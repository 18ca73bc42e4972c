#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kivo_protocol_tls_registry.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_registry_test {

namespace tls = kivo::protocol::tls;

namespace {

std::string str(kivo::string_ref s) { return std::string(s.view()); }
template <int N>
std::string str(const kivo::fixed_string<N>& s) {
  return std::string(s.c_str(), size_t(s.length()));
}

}  // namespace

TEST(TlsRegistry, SuiteTableLookupsAndNames) {
  struct {
    uint16_t id;
    tls::protocol_version version;
    tls::cipher_suite_info info;
  } rows[] = {
      {0x002F, tls::tls_1_1, {tls::kx_rsa, tls::bulk_aes_128_cbc, tls::mac_hmac_sha1, tls::prf_legacy}},
      {0x002F, tls::tls_1_2, {tls::kx_rsa, tls::bulk_aes_128_cbc, tls::mac_hmac_sha1, tls::prf_sha256}},
      {0xC02C, tls::tls_1_0, {tls::kx_ecdhe_ecdsa, tls::bulk_aes_256_gcm, tls::mac_none, tls::prf_sha384}},
      {0xC02C, tls::tls_1_2, {tls::kx_ecdhe_ecdsa, tls::bulk_aes_256_gcm, tls::mac_none, tls::prf_sha384}},
      {0x0000, tls::tls_1_0, {tls::kx_null, tls::bulk_null, tls::mac_none, tls::prf_legacy}},
      {0x0004, tls::tls_1_0, {tls::kx_rsa, tls::bulk_rc4_128, tls::mac_hmac_md5, tls::prf_legacy}},
      {0xC028, tls::tls_1_2, {tls::kx_ecdhe_rsa, tls::bulk_aes_256_cbc, tls::mac_hmac_sha384, tls::prf_sha384}},
      {0x0016, tls::protocol_version{3, 4}, {tls::kx_dhe_rsa, tls::bulk_tdes_ede_cbc, tls::mac_hmac_sha1, tls::prf_sha256}},
      {0x0001, tls::tls_1_2, {0, 0, 0, 0}},
      {0xFFFF, tls::tls_1_2, {0, 0, 0, 0}},
  };
  for (const auto& r : rows)
    EXPECT_TRUE(tls::cipher_suite_info::lookup(tls::cipher_suite::from_value(r.id), r.version) == r.info) << r.id;

  EXPECT_FALSE(tls::is_known_cipher_suite(tls::cipher_suite{0x00, 0x01}));
  EXPECT_EQ(str(tls::cipher_suite_name(tls::cipher_suite{0x00, 0x01})), "");
  ASSERT_EQ(tls::cipher_suite_count(), 33);
  // Every row's name reads back to its identifier, in any letter case, and
  // names and identifiers are unique.
  std::set<uint16_t> ids;
  for (int32_t i = 0; i < tls::cipher_suite_count(); ++i) {
    const tls::cipher_suite s = tls::cipher_suite_at(i);
    EXPECT_TRUE(tls::is_known_cipher_suite(s));
    EXPECT_TRUE(ids.insert(s.value()).second);
    std::string name = str(tls::cipher_suite_name(s)), lower;
    for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
    tls::cipher_suite back;
    ASSERT_TRUE(tls::cipher_suite_from_name(kivo::string_ref(lower.c_str()), back)) << name;
    EXPECT_EQ(back, s);
    EXPECT_FALSE(tls::cipher_suite_from_name(kivo::string_ref((name + " ").c_str()), back)) << name;
    EXPECT_FALSE(tls::cipher_suite_from_name(kivo::string_ref(name.c_str()).first(int32_t(name.size()) - 1), back));
  }
  EXPECT_EQ(tls::cipher_suite_at(4), (tls::cipher_suite{0x00, 0x2F}));
  EXPECT_EQ(tls::cipher_suite_at(33), tls::cipher_suite());
}

TEST(TlsRegistry, CurvesAlertsSignaturesAndTypes) {
  tls::named_curve c{};
  ASSERT_TRUE(tls::named_curve_from_name("SECP256R1", c));
  EXPECT_EQ(uint16_t(c), 23);
  EXPECT_FALSE(tls::named_curve_from_name("secp256r1 ", c));
  EXPECT_EQ(str(tls::named_curve_name(tls::named_curve(29))), "bug");
  EXPECT_EQ(tls::ecc_curve_from_named_curve(tls::named_curve(29)), 0);
  EXPECT_EQ(tls::ecc_curve_from_named_curve(tls::named_curve(14)), 0);
  // One to one over the fourteen curves.
  const int32_t kinds[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 21, 22};
  for (uint16_t id = 15; id <= 28; ++id) {
    const tls::named_curve curve = tls::named_curve(id);
    EXPECT_EQ(tls::ecc_curve_from_named_curve(curve), kinds[id - 15]) << id;
    tls::named_curve back{};
    EXPECT_TRUE(tls::named_curve_from_ecc_curve(kinds[id - 15], back));
    EXPECT_EQ(back, curve);
    EXPECT_TRUE(tls::named_curve_from_name(tls::named_curve_name(curve), back));
    EXPECT_EQ(back, curve);
  }
  for (int32_t kind : {0, 1, 16, 20, 23})
    EXPECT_FALSE(tls::named_curve_from_ecc_curve(kind, c)) << kind;

  struct {
    uint8_t code;
    const char* text;
  } alerts[] = {{0, "Close Notify (0)"},   {40, "Handshake Failure (40)"}, {120, "No Application Protocol (120)"},
                {255, "(255)"},            {86, "(86)"},                   {112, "(112)"},
                {43, "Unsupported Certificate (43)"}};
  for (const auto& a : alerts) EXPECT_EQ(str(tls::alert_description_text(a.code)), a.text);
  const auto& domain = tls::alert_description::domain();
  EXPECT_EQ(str(domain.name()), "TLS-ALERT");
  EXPECT_EQ(str(domain.format(40)), "TLS-ALERT(40): Handshake Failure (40)");
  EXPECT_EQ(str(domain.format(256)), "TLS-ALERT(256): !!!");
  EXPECT_TRUE(tls::alert::none().is_none());
  EXPECT_FALSE(tls::alert::fatal(tls::alert_description::handshake_failure).is_none());

  const char* sigs[] = {"Anonymous (0)", "RSA (1)", "DSA (2)", "ECDSA (3)", "(4)", "(255)"};
  const uint8_t sig_codes[] = {0, 1, 2, 3, 4, 255};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(str(tls::signature_algorithm_text(sig_codes[i])), sigs[i]);

  const kivo::hash::algorithm hashes[] = {kivo::hash::algorithm::unspecified, kivo::hash::algorithm::md5,
                                          kivo::hash::algorithm::sha1,        kivo::hash::algorithm::sha224,
                                          kivo::hash::algorithm::sha256,      kivo::hash::algorithm::sha384,
                                          kivo::hash::algorithm::sha512,      kivo::hash::algorithm::unspecified};
  for (uint8_t h = 0; h < 8; ++h) EXPECT_EQ(tls::hash_kind_from_hash_algorithm(h), hashes[h]) << int(h);

  const auto pairs = tls::supported_signature_algorithms();
  ASSERT_EQ(pairs.count(), 10);
  EXPECT_EQ(pairs[0], (tls::signature_and_hash_algorithm{6, 3}));
  EXPECT_EQ(pairs[4], (tls::signature_and_hash_algorithm{2, 3}));
  EXPECT_EQ(pairs[5], (tls::signature_and_hash_algorithm{6, 1}));
  EXPECT_EQ(pairs[9], (tls::signature_and_hash_algorithm{2, 1}));

  for (int t = 0; t < 256; ++t)
    EXPECT_EQ(tls::is_record_content_type(uint8_t(t)), (t >= 20 && t <= 23) || t == 255) << t;
}

TEST(TlsRegistry, VersionsAndSecurityParameters) {
  struct {
    tls::protocol_version v;
    const char* text;
    const char* name;
  } versions[] = {{tls::tls_1_0, "1.0", "TLS 1.0"}, {tls::tls_1_1, "1.1", "TLS 1.1"}, {tls::tls_1_2, "1.2", "TLS 1.2"},
                  {tls::dtls_1_2_wire, "252.252", "!!!"}, {tls::protocol_version{1, 0}, "-1.-1", "!!!"},
                  {tls::protocol_version{3, 0}, "1.-1", "!!!"}};
  for (const auto& v : versions) {
    EXPECT_EQ(str(tls::version_text(v.v)), v.text);
    EXPECT_EQ(str(tls::version_name(v.v)), v.name);
  }
  EXPECT_TRUE(tls::tls_1_0 < tls::tls_1_1);
  EXPECT_TRUE((tls::protocol_version{2, 9}) < tls::tls_1_0);
  EXPECT_TRUE(tls::dtls_1_0_wire > tls::tls_1_2);

  tls::security_parameters p;
  EXPECT_EQ(p.key_exchange, tls::kx_null);
  EXPECT_EQ(p.prf, tls::prf_legacy);
  p.set_cipher_suite(tls::cipher_suite{0x00, 0x9C}, tls::tls_1_2);
  EXPECT_EQ(p.bulk_cipher, tls::bulk_aes_128_gcm);
  EXPECT_EQ(p.prf, tls::prf_sha256);
  for (int i = 0; i < 32; ++i) {
    p.client_random[i] = uint8_t(i);
    p.server_random[i] = uint8_t(100 + i);
  }
  uint8_t cs[64], sc[64];
  p.client_server_randoms(cs);
  p.server_client_randoms(sc);
  EXPECT_EQ(cs[0], 0);
  EXPECT_EQ(cs[32], 100);
  EXPECT_EQ(sc[0], 100);
  EXPECT_EQ(sc[63], 31);
}

}  // namespace tls_registry_test
