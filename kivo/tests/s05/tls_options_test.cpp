#include <gtest/gtest.h>

#include <string>

#include "kivo_net_tls_options.h"
#include "kivo_xml_tree.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_options_test {

namespace tls = kivo::protocol::tls;
namespace net = kivo::network;

namespace {

std::string str(kivo::string_ref s) { return std::string(s.view()); }

int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void disable_all(kivo::array<net::tls_options::entry>& entries) {
  for (auto& e : entries) e.enabled = false;
}

tls::client_options options_with(std::initializer_list<uint16_t> suites, bool curves,
                                 tls::protocol_version min = tls::tls_1_2, tls::protocol_version max = tls::tls_1_2) {
  tls::client_options o;
  o.min_version = min;
  o.max_version = max;
  for (uint16_t s : suites) o.cipher_suites.push_back(tls::cipher_suite::from_value(s));
  if (curves) o.elliptic_curves.push_back(tls::named_curve::secp256r1);
  return o;
}

}  // namespace

TEST(TlsOptions, DefaultsWrittenAsXml) {
  const net::tls_options options;
  ASSERT_EQ(options.cipher_suites.size(), 32);
  ASSERT_EQ(options.elliptic_curves.size(), 14);
  EXPECT_EQ(str(options.cipher_suites[0].name), "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(str(options.cipher_suites[31].name), "TLS_RSA_WITH_RC4_128_MD5");
  EXPECT_EQ(str(options.elliptic_curves[0].name), "brainpoolP384r1");
  for (const auto& e : options.cipher_suites) {
    // RC4 and 3DES are listed but never enabled by default.
    const bool weak = str(e.name).find("RC4") != std::string::npos || str(e.name).find("3DES") != std::string::npos;
    EXPECT_EQ(e.enabled, !weak) << str(e.name);
    EXPECT_EQ(e.enabled_by_default, e.enabled);
  }

  kivo::xml::tree element("Tls");
  element.attributes.set("MinVersion", kivo::string_ref("stale"));
  element.add("EllipticCurves", "stale");
  options.to_xml(element);
  EXPECT_EQ(str(element.attributes["MinVersion"].value.ref()), "1.0");
  EXPECT_EQ(str(element.attributes["MaxVersion"].value.ref()), "1.2");
  EXPECT_EQ(str(element.attributes["MinRsaModulusSizeInBits"].value.ref()), "1024");
  EXPECT_EQ(str(element.attributes["MinDhModulusSizeInBits"].value.ref()), "1024");
  EXPECT_EQ(element.attributes.size(), 4);
  EXPECT_EQ(element.child_count(), 2);
  const std::string suites = str(element["CipherSuites"].data.ref());
  const std::string curves = str(element["EllipticCurves"].data.ref());
  EXPECT_EQ(count_lines(suites), 24);
  EXPECT_EQ(suites.rfind("\nTLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\nTLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n", 0), 0u);
  EXPECT_EQ(curves, "\nbrainpoolP384r1\nbrainpoolP512r1\nbrainpoolP256r1\nsecp384r1\nsecp521r1\nsecp256r1\nsecp224r1");

  net::tls_options none;
  disable_all(none.cipher_suites);
  disable_all(none.elliptic_curves);
  none.elliptic_curves[0].enabled = true;
  none.elliptic_curves[0].name = "";
  kivo::xml::tree empty("Tls");
  none.to_xml(empty);
  EXPECT_EQ(str(empty["CipherSuites"].data.ref()), "");
  EXPECT_EQ(str(empty["EllipticCurves"].data.ref()), "\n");
}

TEST(TlsOptions, ConversionToClientOptions) {
  net::tls_options options;
  tls::client_options c = net::make_client_options(options);
  EXPECT_EQ(c.cipher_suites.size(), 24);
  EXPECT_EQ(c.elliptic_curves.size(), 7);
  EXPECT_EQ(c.min_version, tls::tls_1_0);
  EXPECT_EQ(c.cipher_suites[0], (tls::cipher_suite{0xC0, 0x2C}));
  EXPECT_EQ(c.elliptic_curves[0], tls::named_curve::brainpoolP384r1);

  // Without curves only the enabled DHE_RSA and RSA suites stay, in order.
  disable_all(options.elliptic_curves);
  tls::client2_options c2 = net::make_client2_options(options);
  ASSERT_EQ(c2.cipher_suites.size(), 12);
  EXPECT_EQ(c2.cipher_suites[0], (tls::cipher_suite{0x00, 0x9F}));
  EXPECT_EQ(c2.cipher_suites[11], (tls::cipher_suite{0x00, 0x2F}));
  EXPECT_TRUE(c2.elliptic_curves.empty());
  EXPECT_TRUE(c2.application_protocols.empty());

  // Curves but no ECDHE suite: the curves go too. Unknown and disabled names
  // are skipped; names resolve ignoring case.
  net::tls_options rsa_only;
  disable_all(rsa_only.cipher_suites);
  rsa_only.cipher_suites.push_back({kivo::string("tls_rsa_with_aes_128_cbc_sha"), true, true});
  rsa_only.cipher_suites.push_back({kivo::string("TLS_NO_SUCH_SUITE"), true, true});
  rsa_only.min_dh_modulus_size_in_bits = 2048;
  rsa_only.dh_modulus_is_prime_test_iteration_count = 5;
  c = net::make_client_options(rsa_only);
  ASSERT_EQ(c.cipher_suites.size(), 1);
  EXPECT_TRUE(c.elliptic_curves.empty());
  EXPECT_EQ(c.min_dh_modulus_size_in_bits, 2048);
  EXPECT_EQ(c.dh_modulus_is_prime_test_iteration_count, 5);

  // All enabled suites ECDHE, all curves disabled: nothing is left, and a
  // client refuses to start without suites.
  net::tls_options ecdhe_only;
  for (auto& e : ecdhe_only.cipher_suites) e.enabled = str(e.name).find("ECDHE") != std::string::npos;
  disable_all(ecdhe_only.elliptic_curves);
  c = net::make_client_options(ecdhe_only);
  EXPECT_TRUE(c.cipher_suites.empty());
  kivo::string_ref message;
  EXPECT_FALSE(tls::check_client_options(c, false, message));
  EXPECT_EQ(str(message), "No cipher suites specified");

  tls::client_options a = options_with({0x002F}, false), b = options_with({0xC02F, 0xC02B}, true, tls::tls_1_1);
  a.swap(b);
  EXPECT_EQ(a.cipher_suites.size(), 2);
  EXPECT_EQ(a.min_version, tls::tls_1_1);
  EXPECT_EQ(b.elliptic_curves.size(), 0);
}

TEST(TlsOptions, StartChecks) {
  struct {
    tls::client_options options;
    bool dtls;
    const char* message;  // null: passes
  } cases[] = {
      {options_with({0x002F}, false, tls::tls_1_0), true, "Bad version range"},
      {options_with({0x002F}, false, tls::tls_1_0), false, nullptr},
      {options_with({0x0005}, false, tls::tls_1_1), true, "Forbidden cipher suite(s) specified"},
      {options_with({0x0005}, false, tls::tls_1_1), false, nullptr},
      {options_with({}, false, tls::tls_1_2, tls::tls_1_0), false, "Bad version range"},
      {options_with({0xC02F}, false), false, "No elliptic curves specified"},
      {options_with({0xC02F}, true), true, nullptr},
      {options_with({}, true), false, "No cipher suites specified"},
      {options_with({0x0001, 0xFFFF}, false), true, nullptr},  // unknown suites pass
      {options_with({0xC011}, false, tls::tls_1_1), true, "Forbidden cipher suite(s) specified"},
  };
  for (const auto& c : cases) {
    kivo::string_ref message;
    const bool ok = tls::check_client_options(c.options, c.dtls, message);
    EXPECT_EQ(ok, c.message == nullptr) << (c.message ? c.message : "pass");
    if (c.message) {
      EXPECT_EQ(str(message), c.message);
    }
  }
}

TEST(TlsOptions, EqualityOverEveryField) {
  const net::tls_options base;
  EXPECT_TRUE(base == net::tls_options());
  struct {
    const char* what;
    void (*change)(net::tls_options&);
  } changes[] = {
      {"min version", [](net::tls_options& o) { o.min_version = tls::tls_1_1; }},
      {"carried max version", [](net::tls_options& o) { o.max_version_default = tls::tls_1_1; }},
      {"suite flag", [](net::tls_options& o) { o.cipher_suites[3].enabled = false; }},
      {"carried suite flag", [](net::tls_options& o) { o.cipher_suites[3].enabled_by_default = false; }},
      {"suite order", [](net::tls_options& o) { o.cipher_suites[0].name.swap(o.cipher_suites[1].name); }},
      {"curve name", [](net::tls_options& o) { o.elliptic_curves[13].name = "secp160R2"; }},
      {"one curve fewer", [](net::tls_options& o) { o.elliptic_curves.pop_back(); }},
      {"rsa size", [](net::tls_options& o) { o.min_rsa_modulus_size_in_bits = 2048; }},
      {"carried dh size", [](net::tls_options& o) { o.min_dh_modulus_size_in_bits_default = 2048; }},
      {"prime test rounds", [](net::tls_options& o) { o.dh_modulus_is_prime_test_iteration_count = 1; }},
  };
  for (const auto& c : changes) {
    net::tls_options changed;
    c.change(changed);
    EXPECT_FALSE(changed == base) << c.what;
    EXPECT_TRUE(changed != base) << c.what;
    net::tls_options other;
    other.swap(changed);
    EXPECT_TRUE(changed == base) << c.what << " after swap";
  }
}

}  // namespace tls_options_test
