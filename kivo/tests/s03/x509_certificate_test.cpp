#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_public_key_cryptography_x509.h"
#include "pki_test_util.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace x509_certificate_test {

namespace x509 = kivo::public_key_cryptography::x509;
namespace oids = kivo::public_key_cryptography::object_identifiers;
namespace pem = kivo::public_key_cryptography::pem;
using crypto_test::from_hex;
using crypto_test::to_hex;
using pki_test::bytes;
using pki_test::to_bytes;
using pki_test::view;

namespace {

// DER element with a minimal length, for hand-made certificates.
bytes tlv(uint8_t tag, const bytes& content) {
  bytes out{tag};
  const size_t n = content.size();
  if (n < 128) {
    out.push_back(uint8_t(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x82);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

const bytes sha256_rsa = from_hex("300d06092a864886f70d01010b0500");
bytes simple_name(const std::string& cn) {
  return tlv(0x30, tlv(0x31, tlv(0x30, cat({from_hex("0603550403"), tlv(0x0c, text(cn))}))));
}
bytes validity(const bytes& not_before, const bytes& not_after) { return tlv(0x30, cat({not_before, not_after})); }
bytes utc(const std::string& s) { return tlv(0x17, text(s)); }
bytes generalized(const std::string& s) { return tlv(0x18, text(s)); }
const bytes spki = tlv(0x30, cat({from_hex("300d06092a864886f70d0101010500"), tlv(0x03, from_hex("00300602010502010f"))}));
bytes basic_constraints_ext() { return tlv(0x30, cat({from_hex("0603551d13"), tlv(0x04, from_hex("30030101ff"))})); }

// TBSCertificate content from its parts; `head` is the version part.
bytes tbs_content(const bytes& head, const bytes& times, const bytes& tail) {
  return cat({head, from_hex("020101"), sha256_rsa, simple_name("issuer"), times, simple_name("subject"), spki, tail});
}
const bytes default_times = validity(utc("240101000000Z"), utc("340101000000Z"));
bytes certificate_content(const bytes& tbs, const bytes& after = from_hex("03020000")) {
  return cat({tlv(0x30, tbs), sha256_rsa, after});
}

bool read_content(x509::certificate& c, const bytes& content) {
  x509::view in = view(content);
  return x509::read_certificate(c, in);
}

bool read_der(x509::certificate& c, const bytes& der) {
  x509::view in = view(der), content;
  return kivo::asn1::read_expected_element(0x20000010, content, in) && x509::read_certificate(c, content);
}


std::string cn_text(const x509::name& n) {
  for (const auto& rdn : n) {
    const int32_t at = x509::find_attribute(rdn, oids::id_at_common_name.arcs());
    if (at < rdn.size() && rdn.at_index(at).key == oids::id_at_common_name.arcs()) {
      x509::view v = rdn.at_index(at).value.ref(), content;
      uint32_t tag = 0;
      kivo::string t;
      if (kivo::asn1::read_element(tag, content, v) && x509::attribute_value_text(t, tag, content))
        return std::string(t.data(), size_t(t.size()));
    }
  }
  return "?";
}

}  // namespace

TEST(X509Certificate, HandMadeStructuresReadOrAreRefused) {
  const bytes ext = tlv(0xa3, tlv(0x30, basic_constraints_ext()));
  struct row {
    const char* name;
    bytes content;  // of the Certificate SEQUENCE
    bool ok;
    uint32_t version;
    bool has_basic_constraints;
  } rows[] = {
      {"version 1 ignores what follows", certificate_content(tbs_content({}, default_times, cat({from_hex("8102000f"), ext}))), true, 0, false},
      {"[0] version 0 then [3]", certificate_content(tbs_content(from_hex("a003020100"), default_times, ext)), true, 0, false},
      {"version 3", certificate_content(tbs_content(from_hex("a003020102"), default_times, ext)), true, 2, true},
      {"version 5 reads like 3", certificate_content(tbs_content(from_hex("a003020105"), default_times, ext)), true, 5, true},
      {"issuerUniqueID before [3]", certificate_content(tbs_content(from_hex("a003020102"), default_times, cat({from_hex("8102000f"), ext}))), true, 2, true},
      {"[0] with an extra octet", certificate_content(tbs_content(from_hex("a00402010200"), default_times, ext)), false, 0, false},
      {"octet after the last TBS field kept", certificate_content(tbs_content(from_hex("a003020102"), default_times, cat({ext, from_hex("00")}))), true, 2, true},
      {"octet after the signature", cat({certificate_content(tbs_content({}, default_times, {})), from_hex("00")}), false, 0, false},
      {"signature of padding count alone", certificate_content(tbs_content({}, default_times, {}), from_hex("030100")), false, 0, false},
      {"signature padding count 8", certificate_content(tbs_content({}, default_times, {}), from_hex("03020800")), false, 0, false},
      {"empty Extensions SEQUENCE", certificate_content(tbs_content(from_hex("a003020102"), default_times, from_hex("a3023000"))), false, 0, false},
      {"UTCTime without seconds", certificate_content(tbs_content({}, validity(utc("2401010000Z"), utc("340101000000Z")), {})), false, 0, false},
      {"UTCTime with offset", certificate_content(tbs_content({}, validity(utc("240101000000+0100"), utc("340101000000Z")), {})), false, 0, false},
      {"GeneralizedTime fraction", certificate_content(tbs_content({}, validity(utc("240101000000Z"), generalized("20500101000000.5Z")), {})), false, 0, false},
      {"validity with a third time", certificate_content(tbs_content({}, validity(utc("240101000000Z"), cat({utc("340101000000Z"), utc("340101000000Z")})), {})), false, 0, false},
  };
  for (row& r : rows) {
    x509::certificate c;
    c.tbs_certificate.version = 77;
    const bool ok = read_content(c, r.content);
    ASSERT_EQ(ok, r.ok) << r.name;
    if (!ok) {
      EXPECT_EQ(c.tbs_certificate.version, 77u) << r.name;  // destination unchanged
      continue;
    }
    EXPECT_EQ(c.tbs_certificate.version, r.version) << r.name;
    EXPECT_EQ(c.tbs_certificate.extensions.basic_constraints.has_value(), r.has_basic_constraints) << r.name;
    // The blob is the TBSCertificate element as read, trailing octets included.
    kivo::array<uint8_t> written;
    x509::write_certificate_content(written, c);
    EXPECT_EQ(to_bytes(written), r.content) << r.name;
  }
}

TEST(X509Certificate, LengthFormsAndTimes) {
  // A long-form length with more octets than needed is accepted.
  bytes tbs = tbs_content({}, default_times, {});
  bytes long_form = cat({from_hex("3081"), bytes{uint8_t(tbs.size())}, tbs, sha256_rsa, from_hex("03020000")});
  // The long form is only possible below 256 octets, which this TBS is.
  ASSERT_LT(tbs.size(), 256u);
  x509::certificate c;
  EXPECT_TRUE(read_content(c, long_form));
  bytes five_octets = cat({from_hex("308500000000"), bytes{uint8_t(tbs.size())}, tbs, sha256_rsa, from_hex("03020000")});
  EXPECT_FALSE(read_content(c, five_octets));
  bytes indefinite = cat({from_hex("3080"), tbs, from_hex("0000"), sha256_rsa, from_hex("03020000")});
  EXPECT_FALSE(read_content(c, indefinite));

  struct row {
    bytes time;
    int year, month, day, hour, minute, second;
  } times[] = {
      {utc("491231235959Z"), 2049, 12, 31, 23, 59, 59},
      {utc("500101000000Z"), 1950, 1, 1, 0, 0, 0},
      {generalized("20500101000000Z"), 2050, 1, 1, 0, 0, 0},
      {utc("241399000000Z"), 2024, 13, 99, 0, 0, 0},  // not range-checked while reading
  };
  for (const row& r : times) {
    ASSERT_TRUE(read_content(c, certificate_content(tbs_content({}, validity(r.time, r.time), {}))));
    const auto& t = c.tbs_certificate.validity.not_after;
    EXPECT_EQ(t.year, r.year);
    EXPECT_EQ(t.month, r.month);
    EXPECT_EQ(t.day, r.day);
    EXPECT_EQ(t.hour, r.hour);
    EXPECT_EQ(t.minute, r.minute);
    EXPECT_EQ(t.second, r.second);
    EXPECT_EQ(t.millisecond, 0);
  }
}

TEST(X509Certificate, TbsWriterUsesGeneralizedTimeAndMinimalSerial) {
  x509::certificate c;
  ASSERT_TRUE(read_content(c, certificate_content(tbs_content(from_hex("a003020102"), default_times, {}))));
  x509::tbs_certificate& tbs = c.tbs_certificate;
  struct row {
    const char* serial;
    const char* written;
  } serials[] = {{"0081", "020200" "81"}, {"00007f", "02017f"}, {"", "020100"}, {"0000", "020100"}, {"80", "02020080"}};
  for (const row& r : serials) {
    const bytes s = from_hex(r.serial);
    tbs.serial_number.assign(view(s));
    kivo::array<uint8_t> out;
    x509::write_tbs_certificate(out, tbs);
    const std::string hex = to_hex(to_bytes(out));
    EXPECT_EQ(hex.substr(0, 10), "a003020102") << r.serial;
    EXPECT_EQ(hex.substr(10, std::string(r.written).size()), r.written) << r.serial;
    EXPECT_NE(hex.find(to_hex(generalized("20240101000000Z"))), std::string::npos);
    EXPECT_EQ(hex.find("170d"), std::string::npos);  // never UTCTime
  }
  // A 20-octet serial with a leading zero keeps all 20 octets when read.
  const bytes serial20 = from_hex("0081020304050607080910111213141516171819");
  bytes tbs20 = cat({from_hex("a003020102"), tlv(0x02, serial20), sha256_rsa, simple_name("i"), default_times,
                     simple_name("s"), spki});
  ASSERT_TRUE(read_content(c, certificate_content(tbs20)));
  EXPECT_EQ(to_bytes(c.tbs_certificate.serial_number), serial20);
  // Written again it reproduces the element.
  kivo::array<uint8_t> out;
  x509::write_tbs_certificate(out, c.tbs_certificate);
  const std::string hex = to_hex(to_bytes(out));
  EXPECT_EQ(hex.substr(10, 44), "0214" + to_hex(serial20));
  // Changing the record after reading changes nothing in the certificate's output.
  c.tbs_certificate.version = 0;
  c.tbs_certificate.subject.clear();
  kivo::array<uint8_t> whole;
  x509::write_certificate_content(whole, c);
  EXPECT_EQ(to_bytes(whole), certificate_content(tbs20));
}

TEST(X509Certificate, ValidityBoundsAndCalendarChecks) {
  using parts = kivo::time::parts;
  auto p = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    parts t;
    t.year = int16_t(y);
    t.month = uint16_t(mo);
    t.day = uint16_t(d);
    t.hour = uint16_t(h);
    t.minute = uint16_t(mi);
    t.second = uint16_t(s);
    t.millisecond = uint16_t(ms);
    return t;
  };
  x509::validity v{p(2024, 1, 1), p(2025, 1, 1)};
  struct row {
    const char* name;
    x509::validity v;
    parts t;
    bool valid;
  } rows[] = {
      {"equal to not_before", v, p(2024, 1, 1), true},
      {"equal to not_after", v, p(2025, 1, 1), true},
      {"one millisecond after", v, p(2025, 1, 1, 0, 0, 0, 1), false},
      {"one millisecond before", v, p(2023, 12, 31, 23, 59, 59, 999), false},
      {"month 0", v, p(2024, 0, 1), false},
      {"hour 24", v, p(2024, 5, 1, 24), false},
      {"Feb 29 2000 leap", x509::validity{p(1999, 1, 1), p(2001, 1, 1)}, p(2000, 2, 29), true},
      {"Feb 29 1900 not leap", x509::validity{p(1899, 1, 1), p(1901, 1, 1)}, p(1900, 2, 29), false},
      {"bound Feb 29 2023", x509::validity{p(2023, 2, 29), p(2025, 1, 1)}, p(2024, 1, 1), false},
  };
  for (const row& r : rows) EXPECT_EQ(x509::is_valid_at(r.v, r.t), r.valid) << r.name;
  EXPECT_EQ(x509::compare_times(p(2024, 1, 1), p(2024, 1, 2)), -1);
  EXPECT_EQ(x509::compare_times(p(2024, 1, 2), p(2024, 1, 1)), 1);
  EXPECT_EQ(x509::compare_times(p(2024, 1, 1), p(2024, 1, 1)), 0);
}

TEST(X509Certificate, OpensslCertificateWithEveryExtension) {
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  pki_test::scratch_dir dir;
  dir.write_text("ext.cnf", R"([req]
distinguished_name = dn
prompt = no
x509_extensions = v3
[dn]
C = DE
O = Example Org
OU = Unit One
CN = test.example
emailAddress = admin@example.com
[v3]
basicConstraints = critical,CA:TRUE,pathlen:3
keyUsage = critical,digitalSignature,keyCertSign,decipherOnly
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always,issuer:always
subjectAltName = DNS:a.example,DNS:*.b.example,IP:10.0.0.1,IP:::1,email:x@example.com,URI:http://u.example/,RID:1.2.3.4,dirName:alt_dn
issuerAltName = DNS:issuer.example
extendedKeyUsage = serverAuth,clientAuth,codeSigning,emailProtection,timeStamping,OCSPSigning,anyExtendedKeyUsage
nameConstraints = critical,permitted;DNS:.example.com,excluded;IP:192.168.0.0/255.255.0.0
policyConstraints = requireExplicitPolicy:1,inhibitPolicyMapping:2
inhibitAnyPolicy = 3
certificatePolicies = 1.2.3.4
[alt_dn]
CN = Alt Name
)");
  // 8500 days from now end after 2049: GeneralizedTime; 8000 days end before: UTCTime.
  ASSERT_TRUE(dir.run("openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -config ext.cnf -days 8500 "
                      "-set_serial 0x8102030405060708090a0b0c0d0e0f10111213 -outform DER -out c.der"))
      << dir.log();
  ASSERT_TRUE(dir.run("openssl req -x509 -key k.pem -config ext.cnf -days 8000 -outform DER -out short.der")) << dir.log();
  const bytes der = dir.read("c.der");
  x509::certificate c;
  ASSERT_TRUE(read_der(c, der));
  const x509::tbs_certificate& tbs = c.tbs_certificate;
  EXPECT_EQ(tbs.version, 2u);
  EXPECT_EQ(to_hex(to_bytes(tbs.serial_number)), "008102030405060708090a0b0c0d0e0f10111213");
  EXPECT_TRUE(tbs.signature_algorithm.is(oids::sha256_with_rsa_encryption));
  EXPECT_TRUE(c.signature_algorithm.is(oids::sha256_with_rsa_encryption));
  EXPECT_TRUE(x509::names_equal(tbs.issuer, tbs.subject));
  EXPECT_EQ(tbs.subject.size(), 5);
  EXPECT_EQ(cn_text(tbs.subject), "test.example");
  EXPECT_GE(tbs.validity.not_after.year, 2050);
  EXPECT_TRUE(tbs.subject_public_key_info.algorithm.is(oids::rsa_encryption));
  EXPECT_EQ(c.signature.data.size(), 128);

  const x509::extensions& e = tbs.extensions;
  ASSERT_TRUE(e.basic_constraints && e.key_usage && e.subject_key_identifier && e.authority_key_identifier &&
              e.subject_alt_name && e.issuer_alt_name && e.extended_key_usage && e.name_constraints &&
              e.policy_constraints && e.inhibit_any_policy);
  EXPECT_TRUE(e.basic_constraints->ca);
  EXPECT_EQ(e.basic_constraints->path_size_constraint, 3u);
  EXPECT_TRUE(e.basic_constraints->critical);
  EXPECT_EQ(e.key_usage->bits, x509::key_usage::digital_signature | x509::key_usage::key_cert_sign |
                                    x509::key_usage::decipher_only);
  EXPECT_TRUE(e.key_usage->critical);
  EXPECT_EQ(e.subject_key_identifier->key_identifier.size(), 20);
  EXPECT_EQ(e.authority_key_identifier->key_identifier, e.subject_key_identifier->key_identifier);
  EXPECT_EQ(to_hex(to_bytes(e.authority_key_identifier->serial_number)), "008102030405060708090a0b0c0d0e0f10111213");
  const auto& names = e.subject_alt_name->names;
  ASSERT_EQ(names.size(), 8);
  const int kinds[8] = {2, 2, 7, 7, 1, 6, 8, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(names[i].kind, kinds[i]) << i;
  kivo::string dns;
  ASSERT_TRUE(x509::dns_name_text(names[1], dns));
  EXPECT_EQ(std::string(dns.data(), size_t(dns.size())), "*.b.example");
  uint32_t v4 = 0;
  EXPECT_TRUE(x509::ipv4_address(names[2], v4));
  EXPECT_EQ(v4, 0x0A000001u);
  uint16_t v6[8];
  EXPECT_FALSE(x509::ipv4_address(names[3], v4));
  ASSERT_TRUE(x509::ipv6_address(names[3], v6));
  EXPECT_EQ(v6[7], 1);
  EXPECT_EQ(v6[0], 0);
  // The directoryName's value is a Name element.
  x509::name alt;
  x509::view dn = names[7].value.ref();
  ASSERT_TRUE(x509::read_name(alt, dn));
  EXPECT_EQ(cn_text(alt), "Alt Name");
  EXPECT_EQ(e.extended_key_usage->purposes.size(), 7);
  EXPECT_TRUE(e.extended_key_usage->purposes[0] == oids::id_kp_server_auth.arcs());
  EXPECT_TRUE(e.extended_key_usage->purposes[6] == oids::any_extended_key_usage.arcs());
  EXPECT_TRUE(e.name_constraints->critical);
  ASSERT_EQ(e.name_constraints->permitted_subtrees.size(), 1);
  ASSERT_EQ(e.name_constraints->excluded_subtrees.size(), 1);
  EXPECT_EQ(e.name_constraints->permitted_subtrees[0].base.kind, 2);
  EXPECT_EQ(e.name_constraints->permitted_subtrees[0].maximum, -1);
  const x509::general_name& masked = e.name_constraints->excluded_subtrees[0].base;
  EXPECT_EQ(masked.value.size(), 8);  // address and mask: neither IPv4 nor IPv6
  EXPECT_FALSE(x509::ipv4_address(masked, v4));
  EXPECT_FALSE(x509::ipv6_address(masked, v6));
  EXPECT_EQ(e.policy_constraints->require_explicit_policy, 1u);
  EXPECT_EQ(e.policy_constraints->inhibit_policy_mapping, 2u);
  EXPECT_EQ(e.inhibit_any_policy->skip_certs, 3u);
  ASSERT_EQ(e.other_extensions.size(), 1);  // certificatePolicies
  EXPECT_FALSE(e.other_extensions[0].critical);
  // The critical name constraints are decoded but not enforced.
  EXPECT_TRUE(x509::has_unsupported_critical_extensions(c));

  // Written back byte for byte.
  kivo::array<uint8_t> out;
  x509::write_certificate(out, c);
  EXPECT_EQ(to_bytes(out), der);

  // The TBS writer's output reads back into the same record.
  kivo::array<uint8_t> tbs_out;
  x509::write_tbs_certificate(tbs_out, tbs);
  x509::tbs_certificate again;
  x509::view in = tbs_out.ref();
  ASSERT_TRUE(x509::read_tbs_certificate(again, in));
  kivo::array<uint8_t> tbs_out2;
  x509::write_tbs_certificate(tbs_out2, again);
  EXPECT_EQ(to_bytes(tbs_out2), to_bytes(tbs_out));
  EXPECT_TRUE(x509::names_equal(again.subject, tbs.subject));
  EXPECT_EQ(again.extensions.key_usage->bits, e.key_usage->bits);
  EXPECT_EQ(again.extensions.subject_alt_name->names.size(), 8);
  EXPECT_EQ(again.extensions.other_extensions[0].value, e.other_extensions[0].value);

  x509::certificate shorter;
  ASSERT_TRUE(read_der(shorter, dir.read("short.der")));
  EXPECT_LT(shorter.tbs_certificate.validity.not_after.year, 2050);
  EXPECT_GE(shorter.tbs_certificate.validity.not_after.year, 2040);
}

TEST(X509Certificate, EverySystemRootCertificateReadsAndRoundTrips) {
  const bytes bundle = [] {
    pki_test::scratch_dir unused;
    (void)unused;
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  if (bundle.empty()) GTEST_SKIP() << "no /etc/ssl/certs/ca-certificates.crt";
  pem::binary_data blocks;
  pem::reader::read(blocks, kivo::as_text(view(bundle)));
  ASSERT_GT(blocks.size(), 50);
  int with_critical_basic_constraints = 0;
  for (const pem::block& b : blocks) {
    ASSERT_TRUE(pem::has_label(b, "CERTIFICATE"));
    x509::certificate c;
    const bytes der(b.data.begin(), b.data.end());
    ASSERT_TRUE(read_der(c, der)) << blocks.size();
    kivo::array<uint8_t> out;
    x509::write_certificate(out, c);
    EXPECT_EQ(to_bytes(out), der);
    if (c.tbs_certificate.extensions.basic_constraints && c.tbs_certificate.extensions.basic_constraints->critical &&
        c.tbs_certificate.extensions.basic_constraints->ca)
      ++with_critical_basic_constraints;
  }
  EXPECT_GT(with_critical_basic_constraints, blocks.size() / 2);
}

}  // namespace x509_certificate_test
