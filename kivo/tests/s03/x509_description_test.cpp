#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cert_trust_test_support.h"
#include "crypto_test_util.h"
#include "kivo_public_key_cryptography_x509_description.h"
#include "kivo_xml_tree.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace x509_description_test {

namespace pkc = kivo::public_key_cryptography;
namespace x509 = kivo::public_key_cryptography::x509;
namespace oids = kivo::public_key_cryptography::object_identifiers;
using cert_trust_test::test_pki;
using crypto_test::from_hex;

namespace {

std::string s(const kivo::stable_string& v) { return std::string(v.view()); }
std::string attr(const kivo::xml::tree& t, const char* name) { return s(t.attributes[kivo::string_ref(name)].value); }
std::vector<std::string> child_names(const kivo::xml::tree& t) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < t.child_count(); ++i) out.push_back(s(t.child(i).name));
  return out;
}
std::vector<std::string> attribute_names(const kivo::xml::tree& t) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < t.attributes.count(); ++i) out.push_back(s(t.attributes.at(i).name));
  return out;
}
x509::general_name general(int32_t kind, const std::vector<uint8_t>& value) {
  x509::general_name n;
  n.kind = kind;
  n.value.assign(kivo::array_const_ref<uint8_t>(value.data(), int32_t(value.size())));
  return n;
}
std::vector<uint8_t> ascii(const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); }

TEST(X509Description, GeneralNameTexts) {
  struct name_case {
    int32_t kind;
    std::vector<uint8_t> value;
    const char* type;
    const char* text;
  };
  const name_case cases[] = {
      {2, ascii("sip-1.example.test"), "DNS Name", "sip-1.example.test"},
      {2, ascii("bad_name~"), "DNS Name", "6261645F6E616D657E"},
      {1, ascii("user@example.test"), "RFC822 Name", "75736572406578616D706C652E74657374"},
      {6, ascii("sip:proxy.example.test"), "URI", "sip:proxy.example.test"},
      {7, {192, 0, 2, 1}, "IP Address", "192.0.2.1"},
      {7, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}, "IP Address", "2001:db8::a"},
      {7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "IP Address", "::1"},
      {7, {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "IP Address", "1:0:0:1::1"},
      {7, {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "IP Address", "1::1:0:0:1:1"},
      {7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "IP Address", "102:304:506:708:90a:b0c:d0e:f10"},
      {7, {10, 0, 0, 1, 255, 255, 255, 0}, "IP Address", "0A000001FFFFFF00"},
      {8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, "Registered Id", "1.2.840.113549.1.1.11"},
      {8, {0x86}, "Registered Id", "86"},
      {4, {0x30, 0x00}, "Directory Name", "3000"},
      {0, {0x01}, "Other Name", "01"},
      {3, {}, "X.400 Address", ""},
      {5, {0xAB}, "EDI Party Name", "AB"},
      {9, {0x01, 0x02}, "Unknown (9)", "0102"},
  };
  for (const name_case& c : cases) {
    kivo::xml::tree t;
    x509::write_to(general(c.kind, c.value), t);
    EXPECT_EQ(attr(t, "Type"), c.type);
    EXPECT_EQ(s(t.data), c.text) << c.type;
    EXPECT_TRUE(t.name.empty());
  }
  EXPECT_EQ(std::string(general(-3, {}).kind_text().view()), "Unknown (-3)");
}

TEST(X509Description, AttributeValues) {
  struct value_case {
    const char* encoding_hex;
    const char* text;
  };
  const value_case cases[] = {
      {"0C0C5465737420526F6F7420C3A9", "Test Root \xC3\xA9"},      // UTF8String
      {"13074B69766F2D3120", "Kivo-1 "},                          // PrintableString
      {"1303612A62", "1303612A62"},                              // PrintableString with '*': hex
      {"1E060041004200E9", "AB\xC3\xA9"},                         // BMPString
      {"1E06FFFE41004200", "AB"},                                 // BMPString, little-endian mark
      {"1C080000004100000042", "AB"},                             // UniversalString
      {"1404414243", "1404414243"},                               // TeletexString: hex
      {"160561406222", "160561406222"},                           // IA5String: hex
      {"0C", "0C"},                                               // unreadable: hex
  };
  for (const value_case& c : cases) {
    x509::relative_distinguished_name rdn;
    kivo::array<uint32_t> cn(oids::id_at_common_name.arcs());
    const std::vector<uint8_t> der = from_hex(c.encoding_hex);
    rdn.insert_or_assign(cn, kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(der.data(), int32_t(der.size()))));
    kivo::xml::tree t;
    x509::write_to(rdn, t);
    ASSERT_EQ(t.child_count(), 1);
    EXPECT_EQ(s(t.child(0).name), "CommonName");
    EXPECT_EQ(attr(t.child(0), "Identifier"), "2.5.4.3");
    EXPECT_EQ(s(t.child(0).data), c.text) << c.encoding_hex;
  }
}

TEST(X509Description, ExtensionRecords) {
  x509::extensions e;
  e.key_usage = x509::key_usage{x509::key_usage::non_repudiation | x509::key_usage::key_cert_sign, true};
  e.basic_constraints = x509::basic_constraints{true, 4294967295u, true};
  e.extended_key_usage = x509::extended_key_usage{};
  e.extended_key_usage->purposes.push_back(kivo::array<uint32_t>(oids::id_kp_server_auth.arcs()));
  e.extended_key_usage->purposes.push_back(kivo::array<uint32_t>{1, 2, 3});
  e.authority_key_identifier = x509::authority_key_identifier{};
  e.authority_key_identifier->key_identifier.assign(kivo::array_const_ref<uint8_t>(from_hex("0A0B").data(), 2));
  e.name_constraints = x509::name_constraints{};
  x509::general_subtree sub;
  sub.base = general(2, ascii("example.test"));
  e.name_constraints->excluded_subtrees.push_back(sub);
  e.inhibit_any_policy = x509::inhibit_any_policy{3, true};
  x509::extension other;
  other.identifier = kivo::array<uint32_t>{1, 3, 6, 1, 4, 1, 99999, 1};
  other.critical = true;
  other.value.assign(kivo::array_const_ref<uint8_t>(from_hex("0C0178").data(), 3));
  e.other_extensions.push_back(other);

  kivo::xml::tree t;
  x509::write_to(e, t);
  EXPECT_EQ(child_names(t), (std::vector<std::string>{"AuthorityKeyIdentifier", "KeyUsage", "BasicConstraints",
                                                      "NameConstraints", "ExtendedKeyUsage", "InhibitAnyPolicy",
                                                      "Extension"}));
  const kivo::xml::tree& aki = t.child(0);
  EXPECT_EQ(attribute_names(aki), (std::vector<std::string>{"KeyIdentifier", "Identifier", "IsCritical"}));
  EXPECT_EQ(attr(aki, "KeyIdentifier"), "0A0B");
  EXPECT_EQ(attr(aki, "Identifier"), "2.5.29.35");
  EXPECT_EQ(attr(aki, "IsCritical"), "No");
  EXPECT_EQ(child_names(t.child(1)), (std::vector<std::string>{"NonRepudiation", "ContentCommitment", "KeyCertSign"}));
  EXPECT_EQ(attr(t.child(1), "IsCritical"), "Yes");
  EXPECT_EQ(attribute_names(t.child(2)), (std::vector<std::string>{"Ca", "PathSizeConstraint", "Identifier", "IsCritical"}));
  EXPECT_EQ(attr(t.child(2), "Ca"), "Yes");
  EXPECT_EQ(attr(t.child(2), "PathSizeConstraint"), "4294967295");
  const kivo::xml::tree& nc = t.child(3);
  EXPECT_EQ(child_names(nc), (std::vector<std::string>{"ExcludedSubtrees"}));
  const kivo::xml::tree& subtree = nc.child(0).child(0);
  EXPECT_EQ(attr(subtree, "Minimum"), "0");
  EXPECT_EQ(attr(subtree, "Maximum"), "4294967295");
  EXPECT_EQ(s(subtree[kivo::string_ref("Base")].data), "example.test");
  EXPECT_EQ(child_names(t.child(4)), (std::vector<std::string>{"ServerAuthentication", "Unknown"}));
  EXPECT_EQ(attr(t.child(4).child(1), "Identifier"), "1.2.3");
  EXPECT_EQ(attr(t.child(5), "Value"), "3");
  EXPECT_EQ(s(t.child(6).data), "0C0178");
  EXPECT_EQ(attr(t.child(6), "Identifier"), "1.3.6.1.4.1.99999.1");
  EXPECT_EQ(attr(t.child(6), "IsCritical"), "Yes");
}

TEST(X509Description, AlgorithmParameters) {
  pkc::algorithm_identifier with_null, without;
  with_null.object_identifier.assign(oids::sha256_with_rsa_encryption.arcs());
  with_null.parameters = kivo::array_const_ref<uint8_t>(from_hex("0500").data(), 2);
  without.object_identifier.assign(oids::ecdsa_with_sha256.arcs());
  kivo::xml::tree a, b;
  pkc::write_to(with_null, a);
  pkc::write_to(without, b);
  EXPECT_EQ(attr(a, "Identifier"), "1.2.840.113549.1.1.11");
  ASSERT_EQ(child_names(a), (std::vector<std::string>{"Parameters"}));
  EXPECT_EQ(s(a.child(0).data), "0500");
  EXPECT_EQ(attr(b, "Identifier"), "1.2.840.10045.4.3.2");
  EXPECT_EQ(b.child_count(), 0);
}

// Whole certificates made by openssl, compared with what openssl says of them.
TEST(X509Description, CertificatesAgainstOpenssl) {
  test_pki& p = test_pki::shared();
  if (!p.ready()) GTEST_SKIP() << "the openssl tool is not installed";
  ASSERT_TRUE(p.root("desc_root", "root", "/C=DE/O=Kivo Test/CN=Description Root")) << p.dir().log();
  ASSERT_TRUE(p.issue("desc_v1", "leaf", "/CN=Version One", "desc_root", "root", ""));
  ASSERT_TRUE(p.issue("desc_leaf", "leaf", "/CN=sip.example.test", "desc_root", "root",
                      std::string(test_pki::default_leaf_extensions) + "extendedKeyUsage=serverAuth,clientAuth\n"));

  const x509::certificate v1 = cert_trust_test::read(p.der("desc_v1"));
  kivo::xml::tree t;
  x509::write_to(v1, t);
  EXPECT_EQ(child_names(t), (std::vector<std::string>{"TbsCertificate", "TbsCertificateBlob", "SignatureAlgorithm", "Signature"}));
  const kivo::xml::tree& tbs = t.child(0);
  EXPECT_EQ(attr(tbs, "Version"), "0");
  EXPECT_EQ(child_names(tbs), (std::vector<std::string>{"SignatureAlgorithm", "Issuer", "Validity", "Subject",
                                                        "SubjectPublicKeyInfo", "IssuerUniqueIdentifier",
                                                        "SubjectUniqueIdentifier", "Extensions"}));
  for (const char* unique : {"IssuerUniqueIdentifier", "SubjectUniqueIdentifier"}) {
    EXPECT_EQ(attr(tbs[kivo::string_ref(unique)], "PaddingBitCount"), "0");
    EXPECT_TRUE(tbs[kivo::string_ref(unique)].data.empty());
  }
  EXPECT_TRUE(tbs[kivo::string_ref("Extensions")].is_empty() ||
              (tbs[kivo::string_ref("Extensions")].child_count() == 0 && tbs[kivo::string_ref("Extensions")].attributes.empty()));
  std::string blob_hex = crypto_test::to_hex(v1.tbs_certificate_blob.data(), size_t(v1.tbs_certificate_blob.size()));
  for (char& c : blob_hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(s(t.child(1).data), blob_hex);

  const x509::certificate leaf = cert_trust_test::read(p.der("desc_leaf"));
  kivo::xml::tree l;
  x509::write_to(leaf, l);
  const kivo::xml::tree& lt = l[kivo::string_ref("TbsCertificate")];
  EXPECT_EQ(attr(lt, "Version"), "2");
  ASSERT_TRUE(p.dir().run("openssl x509 -in desc_leaf.pem -noout -serial > desc_serial.txt"));
  std::string serial = p.dir().read_text("desc_serial.txt");
  serial = serial.substr(serial.find('=') + 1);
  serial.erase(serial.find_last_not_of("\n") + 1);
  if (serial.size() % 2) serial = "0" + serial;
  // The record keeps the INTEGER's content: a serial whose top bit is set
  // has a zero byte in front, which openssl does not print.
  if (std::strchr("89ABCDEF", serial[0])) serial = "00" + serial;
  EXPECT_EQ(attr(lt, "SerialNumber"), serial);
  const kivo::xml::tree& issuer = lt[kivo::string_ref("Issuer")];
  EXPECT_EQ(child_names(issuer), (std::vector<std::string>{"Name", "Name", "Name"}));
  EXPECT_EQ(s(issuer.child(0)[kivo::string_ref("CountryName")].data), "DE");
  EXPECT_EQ(s(issuer.child(2)[kivo::string_ref("CommonName")].data), "Description Root");
  ASSERT_TRUE(p.dir().run("openssl x509 -in desc_leaf.pem -noout -enddate -dateopt iso_8601 > desc_end.txt"));
  const std::string end = p.dir().read_text("desc_end.txt");  // notAfter=2027-12-17 01:02:03Z
  const std::string not_after = attr(lt[kivo::string_ref("Validity")], "NotAfter");
  EXPECT_EQ(not_after.substr(0, 10) + " " + not_after.substr(11, 8), end.substr(9, 19)) << not_after << " " << end;
  EXPECT_EQ(not_after.substr(19), ".000Z");
  const kivo::xml::tree& ext = lt[kivo::string_ref("Extensions")];
  EXPECT_EQ(child_names(ext), (std::vector<std::string>{"AuthorityKeyIdentifier", "SubjectKeyIdentifier", "KeyUsage",
                                                        "SubjectAltName", "BasicConstraints", "ExtendedKeyUsage"}));
  const kivo::xml::tree& san = ext[kivo::string_ref("SubjectAltName")];
  ASSERT_EQ(san.child_count(), 4);
  EXPECT_EQ(s(san.child(1).data), "*.wild.example.test");
  EXPECT_EQ(s(san.child(2).data), "127.0.0.1");
  EXPECT_EQ(s(san.child(3).data), "::1");
  EXPECT_EQ(attr(san, "Identifier"), "2.5.29.17");
  EXPECT_EQ(child_names(ext[kivo::string_ref("ExtendedKeyUsage")]),
            (std::vector<std::string>{"ServerAuthentication", "ClientAuthentication"}));
  EXPECT_EQ(attr(lt[kivo::string_ref("SubjectPublicKeyInfo")][kivo::string_ref("Algorithm")], "Identifier"),
            "1.2.840.113549.1.1.1");
  // The text form that log entries carry.
  const std::string text(x509::description_text(leaf).view());
  EXPECT_NE(text.find("<TbsCertificate Version=\"2\""), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("\n  <TbsCertificateBlob>"), std::string::npos) << text.substr(0, 300);
}

}  // namespace

}  // namespace x509_description_test
