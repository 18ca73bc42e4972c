#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_trust_test_support.h"
#include "kivo_asn1.h"
#include "kivo_base64.h"
#include "kivo_net_address.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_public_key_cryptography_x509_validation.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace x509_validation_test {

namespace pkc = kivo::public_key_cryptography;
namespace x509 = kivo::public_key_cryptography::x509;
using cert_trust_test::field;
using cert_trust_test::field_names;
using cert_trust_test::log_capture;
using cert_trust_test::test_pki;
using pki_test::bytes;
using vr = x509::validation_result;

namespace {

constexpr const char* message = "Cannot validate certificate chain";

kivo::time::parts days_from_now(int days) {
  return kivo::time::parts_from_unix(kivo::time::unix_from_parts(kivo::time::now_parts()) + int64_t(days) * 86400);
}

kivo::network::address host(const std::string& name) {
  kivo::network::address a;
  a.host.assign(kivo::string_ref(name.data(), int32_t(name.size())));
  return a;
}

// The shared PKI: a root, an intermediate and a leaf for sip.example.test,
// made once; variants are issued by the tests that need them.
class X509Validation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_pki& p = test_pki::shared();
    if (!p.ready()) return;
    made_ = p.root("root", "root", "/O=Kivo Test/CN=Test Root CA") &&
            p.issue("inter", "inter", "/O=Kivo Test/CN=Test Intermediate CA", "root", "root",
                    test_pki::default_ca_extensions, 3000) &&
            p.issue("leaf", "leaf", "/O=Kivo Test/CN=sip.example.test", "inter", "inter",
                    test_pki::default_leaf_extensions, 365);
  }
  void SetUp() override {
    if (!test_pki::shared().ready()) GTEST_SKIP() << "the openssl tool is not installed";
    ASSERT_TRUE(made_) << pki().dir().log();
  }
  static test_pki& pki() { return test_pki::shared(); }

  // Validates records of the named certificates (leaf first).
  vr validate(const std::vector<std::string>& names, const kivo::time::parts& t) {
    std::vector<x509::certificate> records;
    records.reserve(names.size());
    for (const std::string& n : names) records.push_back(cert_trust_test::read(pki().der(n)));
    kivo::array<const x509::certificate*> chain;
    for (const auto& r : records) chain.push_back(&r);
    return x509::validate_chain(chain.ref(), t);
  }

  // verify_server_chain with the named certificates sent by the peer and a
  // store whose trusted set holds the `trusted` ones.
  bool verify(const std::vector<std::string>& sent, const std::vector<std::string>& trusted,
              const kivo::optional<kivo::network::address>& peer, const kivo::time::parts& t) {
    auto holder = kivo::make_shared<pkc::guarded_certificate_store>();
    kivo::critical_section_lock lock(holder->section());
    pkc::certificate_store& store = holder->value();
    pkc::certificate_set* set = store.get_or_create_set(pkc::certificate_store::set_name(0));
    for (const std::string& n : trusted) EXPECT_TRUE(set->add_der(pki_test::view(pki().der(n))));
    kivo::array<kivo::array<uint8_t>> chain;
    for (const std::string& n : sent) chain.push_back(kivo::array<uint8_t>(pki_test::view(pki().der(n))));
    pkc::certificate_set* sets[2] = {set, store.find_set(1)};
    return x509::verify_server_chain(peer, chain.ref(), store, kivo::array_const_ref<pkc::certificate_set*>(sets, 2), t);
  }

  static bool made_;
};
bool X509Validation::made_ = false;

TEST_F(X509Validation, ValidChainAgreesWithOpenssl) {
  EXPECT_EQ(validate({"leaf", "inter", "root"}, kivo::time::now_parts()), vr::valid);
  EXPECT_TRUE(pki().openssl_accepts("leaf", {"root"}, {"inter"}));
  EXPECT_TRUE(verify({"leaf", "inter"}, {"root"}, host("sip.example.test"), kivo::time::now_parts()));
  EXPECT_TRUE(verify({"leaf", "inter", "root"}, {"root"}, host("sip.example.test"), kivo::time::now_parts()));
  // The intermediate alone can be the trust anchor too.
  EXPECT_TRUE(verify({"leaf"}, {"inter"}, host("sip.example.test"), kivo::time::now_parts()));
  EXPECT_TRUE(pki().openssl_accepts("leaf", {"inter"}, {}));
  // Nothing trusted anchors the chain.
  EXPECT_FALSE(verify({"leaf", "inter", "root"}, {}, host("sip.example.test"), kivo::time::now_parts()));
}

// Each variant: what validate_chain answers, the reason it logs, and whether
// openssl verify (with the same trust and time) accepts the same chain.
TEST_F(X509Validation, VariantsAgainstOpenssl) {
  test_pki& p = pki();
  const std::string ca = test_pki::default_ca_extensions;
  ASSERT_TRUE(p.issue("pl0", "pl0", "/CN=Path Length Zero CA", "root", "root", ca + "basicConstraints=critical,CA:TRUE,pathlen:0\n", 3000));
  ASSERT_TRUE(p.issue("pl0_sub", "pl0_sub", "/CN=Below Path Length Zero", "pl0", "pl0", ca, 3000));
  ASSERT_TRUE(p.issue("pl0_sub_leaf", "leaf", "/CN=sip.example.test", "pl0_sub", "pl0_sub", test_pki::default_leaf_extensions));
  // Self-issued: the same name as its issuer, a new key (a key roll-over).
  ASSERT_TRUE(p.issue("pl0_self", "pl0_self", "/CN=Path Length Zero CA", "pl0", "pl0", ca, 3000));
  ASSERT_TRUE(p.issue("pl0_self_leaf", "leaf", "/CN=sip.example.test", "pl0_self", "pl0_self", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.issue("no_cert_sign", "ku", "/CN=No Cert Sign CA", "root", "root",
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n", 3000));
  ASSERT_TRUE(p.issue("no_cert_sign_leaf", "leaf", "/CN=sip.example.test", "no_cert_sign", "ku", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.issue("no_usage", "nu", "/CN=No Key Usage CA", "root", "root",
                      "basicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n", 3000));
  ASSERT_TRUE(p.issue("no_usage_leaf", "leaf", "/CN=sip.example.test", "no_usage", "nu", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.issue("not_ca", "nc", "/CN=Not A CA", "root", "root", "basicConstraints=CA:FALSE\nkeyUsage=keyCertSign\n", 3000));
  ASSERT_TRUE(p.issue("not_ca_leaf", "leaf", "/CN=sip.example.test", "not_ca", "nc", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.issue("critical_other", "co", "/CN=Critical Policy CA", "root", "root",
                      ca + "certificatePolicies=critical,1.2.3.4\n", 3000));
  ASSERT_TRUE(p.issue("critical_other_leaf", "leaf", "/CN=sip.example.test", "critical_other", "co", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.issue("unknown_critical", "uc", "/CN=Unknown Critical CA", "root", "root",
                      ca + "1.3.6.1.4.1.99999.2=critical,ASN1:UTF8String:x\n", 3000));
  ASSERT_TRUE(p.issue("unknown_critical_leaf", "leaf", "/CN=sip.example.test", "unknown_critical", "uc", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.issue("leaf_policies", "leaf", "/CN=sip.example.test", "inter", "inter",
                      std::string(test_pki::default_leaf_extensions) + "certificatePolicies=critical,1.2.3.4\n"));
  ASSERT_TRUE(p.issue("md5_inter", "md5", "/CN=MD5 Signed CA", "root", "root", ca, 3000, "md5"));
  ASSERT_TRUE(p.issue("md5_leaf", "leaf", "/CN=sip.example.test", "md5_inter", "md5", test_pki::default_leaf_extensions));
  ASSERT_TRUE(p.root("root_critical", "root", "/CN=Root With Critical Extension", ca + "1.3.6.1.4.1.99999.1=critical,ASN1:UTF8String:x\n"));
  ASSERT_TRUE(p.issue("root_critical_leaf", "leaf", "/CN=sip.example.test", "root_critical", "root", test_pki::default_leaf_extensions));

  const kivo::time::parts now = kivo::time::now_parts();
  struct variant {
    const char* what;
    std::vector<std::string> chain;  // leaf first, trust anchor last
    kivo::time::parts at;
    vr result;
    const char* reason;  // null for valid
    std::string openssl_options;
    bool openssl_agrees = true;
  };
  const variant variants[] = {
      {"expired leaf", {"leaf", "inter", "root"}, days_from_now(400), vr::invalid_certificate,
       "A certificate is expired (or is not valid yet)", "-attime " + std::to_string(kivo::time::unix_from_parts(days_from_now(400)))},
      {"not yet valid", {"leaf", "inter", "root"}, days_from_now(-2), vr::invalid_certificate,
       "The trusted root certificate is expired (or is not valid yet)", "-attime " + std::to_string(kivo::time::unix_from_parts(days_from_now(-2)))},
      {"path length 0 with a CA below", {"pl0_sub_leaf", "pl0_sub", "pl0", "root"}, now, vr::bad_chain,
       "The certificate chain violates chain size constraint", ""},
      {"path length 0 with a self-issued CA below", {"pl0_self_leaf", "pl0_self", "pl0", "root"}, now, vr::valid, nullptr, ""},
      {"intermediate without keyCertSign", {"no_cert_sign_leaf", "no_cert_sign", "root"}, now, vr::invalid_certificate,
       "An issuer certificate is not intended for signing other certificates", ""},
      {"intermediate without key usage", {"no_usage_leaf", "no_usage", "root"}, now, vr::valid, nullptr, ""},
      {"intermediate with cA false", {"not_ca_leaf", "not_ca", "root"}, now, vr::invalid_certificate,
       "An issuer certificate uses unsupported version or is not intended for signing other certificates", ""},
      {"critical certificatePolicies on an intermediate", {"critical_other_leaf", "critical_other", "root"}, now,
       vr::unsupported_critical_extension, "A certificate has unsupported critical extensions", "", false},
      {"unknown critical extension on an intermediate", {"unknown_critical_leaf", "unknown_critical", "root"}, now,
       vr::unsupported_critical_extension, "A certificate has unsupported critical extensions", ""},
      {"critical certificatePolicies on the leaf", {"leaf_policies", "inter", "root"}, now, vr::valid, nullptr, "", false},
      {"MD5-signed intermediate", {"md5_leaf", "md5_inter", "root"}, now, vr::unsupported_signature_algorithm,
       "A certificate uses unsupported signature algorithm", "", false},
      {"root with an unknown critical extension", {"root_critical_leaf", "root_critical"}, now,
       vr::unsupported_critical_extension, "The trusted root certificate has unsupported critical extensions", ""},
      {"leaf under the wrong issuer", {"leaf", "root"}, now, vr::invalid_certificate, "A certificate's signature is not valid", ""},
  };
  log_capture log;
  for (const variant& v : variants) {
    SCOPED_TRACE(v.what);
    log.clear();
    EXPECT_EQ(validate(v.chain, v.at), v.result);
    const std::vector<std::string> untrusted(v.chain.begin() + 1, v.chain.end() - 1);
    if (v.openssl_agrees)
      EXPECT_EQ(p.openssl_accepts(v.chain.front(), {v.chain.back()}, untrusted, v.openssl_options), v.result == vr::valid)
          << p.dir().log();
    const auto entries = log.with(message);
    if (!v.reason) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(*entries[0], "Reason"), v.reason);
    EXPECT_EQ(entries[0]->severity, kivo::incident::warning_severity);
  }
}

// The parameters of each kind of entry, in order, with their values.
TEST_F(X509Validation, RefusalEntriesCarryTheirParametersInOrder) {
  test_pki& p = pki();
  ASSERT_TRUE(p.issue("v1_inter", "v1", "/CN=Version One CA", "root", "root", ""));  // no extensions: version 1
  ASSERT_TRUE(p.issue("v1_leaf", "leaf", "/CN=sip.example.test", "v1_inter", "v1", "subjectAltName=DNS:sip.example.test\n"));
  ASSERT_TRUE(p.issue("no_bc_inter", "nb", "/CN=No Basic Constraints CA", "root", "root", "subjectKeyIdentifier=hash\n"));
  ASSERT_TRUE(p.issue("no_bc_leaf", "leaf", "/CN=sip.example.test", "no_bc_inter", "nb", "subjectAltName=DNS:sip.example.test\n"));
  log_capture log;

  const kivo::time::parts late = days_from_now(400);
  EXPECT_EQ(validate({"leaf", "inter", "root"}, late), vr::invalid_certificate);
  auto e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(field_names(*e[0]), (std::vector<std::string>{"Reason", "Time", "Not Valid Before", "Not Valid After",
                                                          "Certificate XML", "Certificate"}));
  EXPECT_EQ(field(*e[0], "Time"), std::string(kivo::time::format(late).view()));
  const x509::certificate leaf = cert_trust_test::read(p.der("leaf"));
  EXPECT_EQ(field(*e[0], "Not Valid After"), std::string(kivo::time::format(leaf.tbs_certificate.validity.not_after).view()));
  // The certificate's DER in Base64 lines of 70 characters, no line feed after the last.
  kivo::string b64;
  kivo::base64::encode_append(b64, pki_test::view(p.der("leaf")), 0, 70, kivo::string_ref("\n"));
  EXPECT_EQ(field(*e[0], "Certificate"), std::string(b64.view()));
  EXPECT_EQ(field(*e[0], "Certificate").find("\n"), 70u);
  EXPECT_NE(field(*e[0], "Certificate XML").find("<TbsCertificate"), std::string::npos);

  log.clear();
  EXPECT_EQ(validate({"v1_leaf", "v1_inter", "root"}, kivo::time::now_parts()), vr::invalid_certificate);
  e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(field_names(*e[0]), (std::vector<std::string>{"Reason", "Version", "Basic Constraints CA", "Certificate XML", "Certificate"}));
  EXPECT_EQ(field(*e[0], "Version"), "0");
  EXPECT_EQ(field(*e[0], "Basic Constraints CA"), "Null");

  log.clear();
  EXPECT_EQ(validate({"no_bc_leaf", "no_bc_inter", "root"}, kivo::time::now_parts()), vr::invalid_certificate);
  e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(field(*e[0], "Version"), "2");
  EXPECT_EQ(field(*e[0], "Basic Constraints CA"), "Null");

  log.clear();
  ASSERT_TRUE(p.issue("ku_inter", "ku2", "/CN=Signing Only CA", "root", "root",
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,nonRepudiation\nsubjectKeyIdentifier=hash\n"));
  ASSERT_TRUE(p.issue("ku_leaf", "leaf", "/CN=sip.example.test", "ku_inter", "ku2", test_pki::default_leaf_extensions));
  EXPECT_EQ(validate({"ku_leaf", "ku_inter", "root"}, kivo::time::now_parts()), vr::invalid_certificate);
  e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(field_names(*e[0]), (std::vector<std::string>{"Reason", "Key Usage", "Certificate XML", "Certificate"}));
  const std::string usage = field(*e[0], "Key Usage");
  EXPECT_NE(usage.find("<DigitalSignature"), std::string::npos) << usage;
  EXPECT_NE(usage.find("<ContentCommitment"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("KeyCertSign"), std::string::npos) << usage;

  log.clear();
  EXPECT_EQ(validate({"leaf", "root"}, kivo::time::now_parts()), vr::invalid_certificate);
  e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(field_names(*e[0]), (std::vector<std::string>{"Reason", "Subject Certificate XML", "Issuer Certificate XML",
                                                          "Subject Certificate", "Issuer Certificate"}));

  // One certificate is no chain: a Debug entry with the reason alone.
  log.clear();
  EXPECT_EQ(validate({"root"}, kivo::time::now_parts()), vr::bad_chain);
  e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->severity, kivo::incident::debug_severity);
  EXPECT_EQ(field_names(*e[0]), (std::vector<std::string>{"Reason"}));
  EXPECT_EQ(field(*e[0], "Reason"), "The chain is empty");
}

TEST_F(X509Validation, ValidityBoundsIncludeTheirMillisecond) {
  const x509::certificate leaf = cert_trust_test::read(pki().der("leaf"));
  kivo::time::parts at = leaf.tbs_certificate.validity.not_after;
  EXPECT_EQ(validate({"leaf", "inter", "root"}, at), vr::valid);
  at.millisecond = 1;
  EXPECT_EQ(validate({"leaf", "inter", "root"}, at), vr::invalid_certificate);
  // The leaf was made last, so its notBefore is the latest of the chain.
  at = leaf.tbs_certificate.validity.not_before;
  EXPECT_EQ(validate({"leaf", "inter", "root"}, at), vr::valid);
}

TEST_F(X509Validation, MismatchedSignatureAlgorithmParameters) {
  // The outer signatureAlgorithm without the NULL its TBS twin carries.
  x509::certificate c = cert_trust_test::read(pki().der("leaf"));
  c.signature_algorithm.parameters = kivo::array_const_ref<uint8_t>();
  kivo::array<uint8_t> der;
  x509::write_certificate(der, c);
  const bytes tampered(der.begin(), der.end());
  pki().dir().write("tampered.der", tampered);
  ASSERT_TRUE(pki().dir().run("openssl x509 -inform DER -in tampered.der -out tampered.pem"));
  EXPECT_FALSE(pki().openssl_accepts("tampered", {"root"}, {"inter"}));

  log_capture log;
  const x509::certificate inter = cert_trust_test::read(pki().der("inter"));
  const x509::certificate root = cert_trust_test::read(pki().der("root"));
  const x509::certificate* chain[] = {&c, &inter, &root};
  EXPECT_EQ(x509::validate_chain(kivo::array_const_ref<const x509::certificate*>(chain, 3), kivo::time::now_parts()),
            vr::invalid_certificate);
  const auto e = log.with(message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(field(*e[0], "Reason"), "A certificate signature algorithm identifiers don't match");
}

// Links signed by elliptic-curve keys: ecdsa-with-SHA256 by P-256 and
// ecdsa-with-SHA384 by P-384 verify (an RSA root over an EC intermediate is
// what public servers send); other pairs of curve and hash stay refused.
TEST_F(X509Validation, EllipticCurveLinksAgainstOpenssl) {
  test_pki& p = pki();
  const std::string ca = test_pki::default_ca_extensions;
  const std::string leaf = test_pki::default_leaf_extensions;
  ASSERT_TRUE(p.root("ec_root", "ec_root", "/CN=EC Root"));
  ASSERT_TRUE(p.issue("ec_leaf", "leaf", "/CN=sip.example.test", "ec_root", "ec_root", leaf));
  ASSERT_TRUE(p.issue("ec_inter", "ec_inter", "/CN=EC Intermediate CA", "root", "root", ca, 3000));
  ASSERT_TRUE(p.issue("ec_inter_leaf", "leaf", "/CN=sip.example.test", "ec_inter", "ec_inter", leaf));
  ASSERT_TRUE(p.issue("ec_inter_ec_leaf", "ec_leafkey", "/CN=sip.example.test", "ec_inter", "ec_inter", leaf));
  ASSERT_TRUE(p.root("ec384_root", "ec384_root", "/CN=EC P-384 Root", ca, 3650, "sha384"));
  ASSERT_TRUE(p.issue("ec384_inter", "ec_inter2", "/CN=EC P-256 Intermediate CA", "ec384_root", "ec384_root", ca, 3000, "sha384"));
  ASSERT_TRUE(p.issue("ec384_inter_leaf", "leaf", "/CN=sip.example.test", "ec384_inter", "ec_inter2", leaf));
  ASSERT_TRUE(p.issue("ec384_sha256_leaf", "leaf", "/CN=sip.example.test", "ec384_root", "ec384_root", leaf, 365, "sha256"));
  ASSERT_TRUE(p.issue("ec_sha384_leaf", "leaf", "/CN=sip.example.test", "ec_root", "ec_root", leaf, 365, "sha384"));
  ASSERT_TRUE(p.root("ecbp_root", "ecbp_root", "/CN=EC Brainpool Root"));
  ASSERT_TRUE(p.issue("ecbp_leaf", "leaf", "/CN=sip.example.test", "ecbp_root", "ecbp_root", leaf));
  // Another P-256 root under the same name: its key did not sign ec_leaf.
  ASSERT_TRUE(p.root("ec_root_other", "ec_other", "/CN=EC Root"));

  const struct {
    const char* what;
    std::vector<std::string> chain;
    vr result;
    const char* reason;
    bool openssl_agrees;
  } cases[] = {
      {"P-256 root, SHA-256", {"ec_leaf", "ec_root"}, vr::valid, nullptr, true},
      {"RSA root, P-256 intermediate", {"ec_inter_leaf", "ec_inter", "root"}, vr::valid, nullptr, true},
      {"P-256 leaf key under a P-256 intermediate", {"ec_inter_ec_leaf", "ec_inter", "root"}, vr::valid, nullptr, true},
      {"P-384 root, SHA-384, P-256 intermediate", {"ec384_inter_leaf", "ec384_inter", "ec384_root"}, vr::valid, nullptr, true},
      {"P-384 key with SHA-256", {"ec384_sha256_leaf", "ec384_root"}, vr::unsupported_signature_algorithm,
       "A certificate uses unsupported signature algorithm", false},
      {"P-256 key with SHA-384", {"ec_sha384_leaf", "ec_root"}, vr::unsupported_signature_algorithm,
       "A certificate uses unsupported signature algorithm", false},
      {"brainpool key", {"ecbp_leaf", "ecbp_root"}, vr::unsupported_signature_algorithm,
       "A certificate uses unsupported signature algorithm", false},
      {"signed by another P-256 key", {"ec_leaf", "ec_root_other"}, vr::invalid_certificate,
       "A certificate's signature is not valid", true},
  };
  log_capture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_EQ(validate(c.chain, kivo::time::now_parts()), c.result);
    const std::vector<std::string> untrusted(c.chain.begin() + 1, c.chain.end() - 1);
    const bool accepted = p.openssl_accepts(c.chain.front(), {c.chain.back()}, untrusted);
    if (c.openssl_agrees) EXPECT_EQ(accepted, c.result == vr::valid) << p.dir().log();
    const auto e = log.with(message);
    if (!c.reason) {
      EXPECT_TRUE(e.empty());
      continue;
    }
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(field(*e[0], "Reason"), c.reason);
    EXPECT_EQ(field_names(*e[0]).size(), 5u);
  }
  // The whole path through the store, as a server presents it.
  EXPECT_TRUE(verify({"ec_inter_leaf", "ec_inter"}, {"root"}, host("sip.example.test"), kivo::time::now_parts()));
}

TEST_F(X509Validation, PeerNamesAgainstOpenssl) {
  const kivo::time::parts now = kivo::time::now_parts();
  struct name_case {
    const char* host;
    bool accepted;
  };
  const name_case cases[] = {
      {"sip.example.test", true}, {"SIP.Example.TEST", true}, {"other.example.test", false},
      {"a.wild.example.test", true}, {"x.a.wild.example.test", false}, {"wild.example.test", false},
      {"example.test", false},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(verify({"leaf", "inter"}, {"root"}, host(c.host), now), c.accepted);
    EXPECT_EQ(pki().openssl_accepts("leaf", {"root"}, {"inter"}, std::string("-verify_hostname '") + c.host + "'"), c.accepted);
  }
  // The second text names the peer for certificates when it is set.
  kivo::network::address a = host("10.0.0.7");
  a.server_name.assign(kivo::string_ref("sip.example.test"));
  EXPECT_TRUE(verify({"leaf", "inter"}, {"root"}, a, now));
  // Addresses compare as numbers; a host text that spells one does not count.
  kivo::network::address v4 = host("");
  v4.ipv4 = 0x7F000001;
  EXPECT_TRUE(verify({"leaf", "inter"}, {"root"}, v4, now));
  EXPECT_TRUE(pki().openssl_accepts("leaf", {"root"}, {"inter"}, "-verify_ip 127.0.0.1"));
  kivo::network::address v6 = host("");
  v6.ipv6.groups[7] = 1;
  EXPECT_TRUE(verify({"leaf", "inter"}, {"root"}, v6, now));
  EXPECT_TRUE(pki().openssl_accepts("leaf", {"root"}, {"inter"}, "-verify_ip ::1"));
  v4.ipv4 = 0x7F000002;
  EXPECT_FALSE(verify({"leaf", "inter"}, {"root"}, v4, now));
  EXPECT_FALSE(verify({"leaf", "inter"}, {"root"}, host("127.0.0.1"), now));
  EXPECT_FALSE(verify({"leaf", "inter"}, {"root"}, kivo::optional<kivo::network::address>(), now));
}

TEST_F(X509Validation, CommonNameCountsOnlyWithoutSubjectAltName) {
  test_pki& p = pki();
  ASSERT_TRUE(p.issue("cn_leaf", "leaf", "/O=Kivo Test/CN=*.cn.example.test", "inter", "inter", "basicConstraints=CA:FALSE\n"));
  ASSERT_TRUE(p.issue("ip_only_leaf", "leaf", "/CN=sip.example.test", "inter", "inter", "subjectAltName=IP:192.0.2.1\n"));
  const kivo::time::parts now = kivo::time::now_parts();
  EXPECT_TRUE(verify({"cn_leaf", "inter"}, {"root"}, host("a.cn.example.test"), now));
  EXPECT_FALSE(verify({"cn_leaf", "inter"}, {"root"}, host("cn.example.test"), now));
  // An address-only subjectAltName: a peer known by name only is refused
  // even though the common name spells it.
  EXPECT_FALSE(verify({"ip_only_leaf", "inter"}, {"root"}, host("sip.example.test"), now));
  kivo::network::address a = host("sip.example.test");
  a.ipv4 = 0xC0000201;
  EXPECT_TRUE(verify({"ip_only_leaf", "inter"}, {"root"}, a, now));
}

TEST(X509HostNames, WildcardRules) {
  struct host_case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  const host_case cases[] = {
      {"*.b.c", "a.B.c", true},     {"*.b.c", "x.a.b.c", false}, {"*.b.c", "b.c", false},
      {"*.b.c", ".b.c", false},     {"w*.b.c", "wa.b.c", false}, {"*a.b.c", "aa.b.c", false},
      {"*.*.c", "a.b.c", false},    {"", "", false},             {"a.b.c", "A.B.C", true},
      {"a.b.c", "a.b.c.", false},   {"*.2.3.4", "1.2.3.4", false}, {"*.0.2.1", "192.0.2.1", false},
      {"*", "a", false},            {"*.", "a.", true},           {"*.b.c", "[::1].b.c", false},
  };
  for (const host_case& c : cases)
    EXPECT_EQ(x509::host_name_matches(kivo::string_ref(c.pattern), kivo::string_ref(c.host)), c.matches)
        << c.pattern << " " << c.host;
}

TEST_F(X509Validation, TrustedLeafIsPinned) {
  const kivo::time::parts late = days_from_now(400);
  // In the trusted set itself: accepted even after it expired...
  EXPECT_TRUE(verify({"leaf"}, {"leaf"}, host("sip.example.test"), late));
  // ...but only for the peer it names.
  EXPECT_FALSE(verify({"leaf"}, {"leaf"}, host("other.example.test"), late));
  // Without the pin the expired leaf is refused.
  EXPECT_FALSE(verify({"leaf", "inter"}, {"root"}, host("sip.example.test"), late));
}

// A self-made certificate that copies a trusted root's subject key
// identifier is not the root.
TEST_F(X509Validation, KeyIdentifierCopyIsNotTrusted) {
  test_pki& p = pki();
  const x509::certificate root = cert_trust_test::read(p.der("root"));
  ASSERT_TRUE(root.tbs_certificate.extensions.subject_key_identifier);
  std::string ski;
  for (uint8_t b : root.tbs_certificate.extensions.subject_key_identifier->key_identifier) {
    char h[4];
    std::snprintf(h, sizeof(h), "%02X", b);
    ski += (ski.empty() ? "" : ":") + std::string(h);
  }
  // A leaf for the victim's name, and a CA, both carrying the root's identifier.
  ASSERT_TRUE(p.root("forged_leaf", "forger", "/O=Kivo Test/CN=Test Root CA",
                     "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=" + ski +
                         "\nsubjectAltName=DNS:sip.example.test\n"));
  ASSERT_TRUE(p.root("forged_ca", "forger", "/O=Kivo Test/CN=Test Root CA",
                     "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nsubjectKeyIdentifier=" + ski +
                         "\nauthorityKeyIdentifier=keyid:always\n"));
  ASSERT_TRUE(p.issue("forged_ca_leaf", "leaf", "/CN=sip.example.test", "forged_ca", "forger", test_pki::default_leaf_extensions));
  // One the store cannot link to the root by name or authority key: only its
  // copied identifier could make it an anchor.
  ASSERT_TRUE(p.root("forged_lone_ca", "forger", "/CN=Forger CA",
                     "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nsubjectKeyIdentifier=" + ski +
                         "\nauthorityKeyIdentifier=none\n"));
  ASSERT_TRUE(p.issue("forged_lone_leaf", "leaf", "/CN=sip.example.test", "forged_lone_ca", "forger",
                      "subjectAltName=DNS:sip.example.test\nauthorityKeyIdentifier=none\n"));
  const x509::certificate forged = cert_trust_test::read(p.der("forged_ca"));
  ASSERT_EQ(pkc::certificate_store::make_key(forged), pkc::certificate_store::make_key(root));

  const kivo::time::parts now = kivo::time::now_parts();
  EXPECT_FALSE(verify({"forged_leaf"}, {"root"}, host("sip.example.test"), now));
  EXPECT_FALSE(verify({"forged_ca_leaf", "forged_ca"}, {"root"}, host("sip.example.test"), now));
  EXPECT_FALSE(verify({"forged_lone_leaf", "forged_lone_ca"}, {"root"}, host("sip.example.test"), now));
  EXPECT_FALSE(p.openssl_accepts("forged_lone_leaf", {"root"}, {"forged_lone_ca"}));
  EXPECT_FALSE(p.openssl_accepts("forged_leaf", {"root"}, {}, "-verify_hostname sip.example.test"));
  EXPECT_FALSE(p.openssl_accepts("forged_ca_leaf", {"root"}, {"forged_ca"}));

  // The same key re-issued as another root certificate (same identifier,
  // other bytes) still anchors: the chain is validated from the store's record.
  // (Checked at the time after issuing: the copy is not valid before then.)
  ASSERT_TRUE(p.root("root_reissued", "root", "/O=Kivo Test/CN=Test Root CA", test_pki::default_ca_extensions, 4000));
  EXPECT_TRUE(verify({"leaf", "inter", "root_reissued"}, {"root"}, host("sip.example.test"), kivo::time::now_parts()));
  EXPECT_TRUE(p.openssl_accepts("leaf", {"root"}, {"inter", "root_reissued"}));
  // The root's key cross-signed by an older root the store does not hold:
  // the peer's copy is neither byte-identical nor linkable, yet the chain
  // anchors on the store's own root.
  ASSERT_TRUE(p.root("old_root", "old_root", "/CN=Old Root"));
  ASSERT_TRUE(p.issue("root_cross", "root", "/O=Kivo Test/CN=Test Root CA", "old_root", "old_root",
                      test_pki::default_ca_extensions, 3000));
  EXPECT_TRUE(verify({"leaf", "inter", "root_cross"}, {"root"}, host("sip.example.test"), kivo::time::now_parts()));
  EXPECT_TRUE(p.openssl_accepts("leaf", {"root"}, {"inter", "root_cross"}));
}

TEST_F(X509Validation, MalformedChainsAreRefusedWithoutEntries) {
  log_capture log;
  const kivo::time::parts now = kivo::time::now_parts();
  const bytes leaf = pki().der("leaf"), inter = pki().der("inter");
  auto run = [&](const std::vector<bytes>& blobs) {
    auto holder = kivo::make_shared<pkc::guarded_certificate_store>();
    kivo::critical_section_lock lock(holder->section());
    pkc::certificate_set* set = holder->value().get_or_create_set(pkc::certificate_store::set_name(0));
    EXPECT_TRUE(set->add_der(pki_test::view(pki().der("root"))));
    kivo::array<kivo::array<uint8_t>> chain;
    for (const bytes& b : blobs) chain.push_back(kivo::array<uint8_t>(pki_test::view(b)));
    pkc::certificate_set* sets[1] = {set};
    return x509::verify_server_chain(kivo::optional<kivo::network::address>(host("sip.example.test")), chain.ref(),
                                     holder->value(),
                                     kivo::array_const_ref<pkc::certificate_set*>(sets, 1), now);
  };
  EXPECT_TRUE(run({leaf, inter}));
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(run({bytes(leaf.begin(), leaf.begin() + 100), inter}));
  EXPECT_FALSE(run({leaf, bytes(inter.begin(), inter.end() - 1)}));
  bytes not_sequence = leaf;
  not_sequence[0] = 0x31;
  EXPECT_FALSE(run({not_sequence, inter}));
  EXPECT_TRUE(log.with(message).empty());
}

}  // namespace

}  // namespace x509_validation_test
