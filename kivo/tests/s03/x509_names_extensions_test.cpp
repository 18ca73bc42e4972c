#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kivo_public_key_cryptography_x509.h"
#include "pki_test_util.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace x509_names_extensions_test {

namespace x509 = kivo::public_key_cryptography::x509;
namespace oids = kivo::public_key_cryptography::object_identifiers;
using crypto_test::from_hex;
using crypto_test::to_hex;
using pki_test::bytes;
using pki_test::to_bytes;
using pki_test::view;

namespace {


bool read_name_hex(x509::name& n, const std::string& hex) {
  const bytes der = from_hex(hex);
  x509::view in = view(der);
  return x509::read_name(n, in) && in.empty();
}

std::string write_name_hex(const x509::name& n) {
  kivo::array<uint8_t> out;
  x509::write_name(out, n);
  return to_hex(to_bytes(out));
}

// Extension SEQUENCE content: identifier, optional critical, value.
std::string ext(const std::string& oid_hex, bool critical, const std::string& value_hex) {
  const bytes oid = from_hex(oid_hex), value = from_hex(value_hex);
  std::string s = "06" + to_hex(bytes{uint8_t(oid.size())}) + oid_hex;
  if (critical) s += "0101ff";
  s += "04" + to_hex(bytes{uint8_t(value.size())}) + value_hex;
  const bytes content = from_hex(s);
  return "30" + to_hex(bytes{uint8_t(content.size())}) + s;
}

bool read_extensions_hex(x509::extensions& e, const std::string& hex) {
  const bytes content = from_hex(hex);
  return x509::read_extensions(e, view(content));
}

const std::string cn_a = "300b0603550403" "0c0461626364";  // CN UTF8 "abcd"
const std::string cn_b = "300b0603550403" "0c0477787978";  // CN UTF8 "wxyx"
const std::string o_p = "300b060355040a" "1304616263" "64";  // O Printable "abcd"

}  // namespace

TEST(X509Names, ReadWriteAndEquality) {
  x509::name empty1, empty2;
  ASSERT_TRUE(read_name_hex(empty1, "3000"));
  EXPECT_EQ(empty1.size(), 0);
  EXPECT_TRUE(x509::names_equal(empty1, empty2));
  x509::name n;
  EXPECT_FALSE(read_name_hex(n, "30023100"));  // a SET without attributes
  EXPECT_FALSE(read_name_hex(n, "3002300000"));  // RDN not a SET
  EXPECT_FALSE(read_name_hex(n, "31023100"));  // Name not a SEQUENCE

  // Two commonNames in one SET keep the second value; written back with one.
  const std::string two = "311a" + cn_a + cn_b;
  ASSERT_TRUE(read_name_hex(n, "301c" + two));
  ASSERT_EQ(n.size(), 1);
  ASSERT_EQ(n[0].size(), 1);
  EXPECT_EQ(write_name_hex(n), "300f310d" + cn_b);

  // An attribute holding only its identifier keeps an empty value.
  ASSERT_TRUE(read_name_hex(n, "30093107300506035504 03"));
  ASSERT_EQ(n[0].size(), 1);
  EXPECT_EQ(n[0].at_index(0).value.size(), 0);
  EXPECT_EQ(write_name_hex(n), "3009310730050603550403");

  struct row {
    const char* name;
    std::string a, b;
    bool equal;
  } rows[] = {
      {"same", "300f310d" + cn_a, "300f310d" + cn_a, true},
      {"Printable against UTF8", "300f310d" "300b0603550403" "1304616263 64", "300f310d" + cn_a, false},
      {"letter case", "300f310d" "300b0603550403" "0c0441626364", "300f310d" + cn_a, false},
      {"multi-valued RDN in another order", "301c311a" + cn_a + o_p, "301c311a" + o_p + cn_a, true},
      {"RDN order counts", "301e310d" + cn_a + "310d" + o_p, "301e310d" + o_p + "310d" + cn_a, false},
      {"different counts", "300f310d" + cn_a, "301e310d" + cn_a + "310d" + o_p, false},
      {"other type", "300f310d" + cn_a, "300f310d" "300b0603550404" "0c0461626364", false},
  };
  for (const row& r : rows) {
    x509::name a, b;
    ASSERT_TRUE(read_name_hex(a, r.a)) << r.name;
    ASSERT_TRUE(read_name_hex(b, r.b)) << r.name;
    EXPECT_EQ(x509::names_equal(a, b), r.equal) << r.name;
    EXPECT_EQ(x509::names_equal(b, a), r.equal) << r.name;
  }
  // Attributes are kept sorted by arcs, so a reordered SET writes the same.
  x509::name a, b;
  ASSERT_TRUE(read_name_hex(a, "301c311a" + cn_a + o_p));
  ASSERT_TRUE(read_name_hex(b, "301c311a" + o_p + cn_a));
  EXPECT_EQ(write_name_hex(a), write_name_hex(b));
}

TEST(X509Names, AttributeValueText) {
  struct row {
    uint32_t tag;
    const char* content;
    bool ok;
    const char* text;
  } rows[] = {
      {12, "c3a4", true, "\xc3\xa4"},
      {12, "", true, ""},
      {19, "4162632027282b2c2d2e2f3a3d3f", true, "Abc '(+,-./:=?"},
      {19, "2a", false, ""},
      {19, "26", false, ""},
      {19, "40", false, ""},
      {22, "616263", false, ""},  // IA5String
      {20, "616263", false, ""},  // TeletexString
      {30, "fffe4100e400", true, "A\xc3\xa4"},
      {30, "feff004100e4", true, "A\xc3\xa4"},
      {30, "004100e4", true, "A\xc3\xa4"},
      {30, "41", false, ""},
      {30, "004100", false, ""},
      {30, "d800", false, ""},  // high surrogate alone
      {28, "00000041", true, "A"},
      {28, "fffe000041000000", true, "A"},
      {28, "0000feff00000041", true, "A"},
      {28, "000041", false, ""},
      {28, "0000004100", false, ""},
      {28, "00200000", false, ""},
  };
  for (const row& r : rows) {
    kivo::string text("keep");
    const bytes content = from_hex(r.content);
    EXPECT_EQ(x509::attribute_value_text(text, r.tag, view(content)), r.ok) << r.tag << " " << r.content;
    EXPECT_EQ(std::string(text.data(), size_t(text.size())), r.ok ? r.text : "keep") << r.tag << " " << r.content;
  }
}

TEST(X509Names, GeneralNames) {
  kivo::array<x509::general_name> names;
  EXPECT_FALSE(x509::read_general_names(names, x509::view()));
  // A universal SEQUENCE is read as kind 16; a directoryName keeps its Name.
  const bytes content = from_hex("3000" "a411" "300f310d" + cn_a + "8704c0a80001" "820361 2e62");
  ASSERT_TRUE(x509::read_general_names(names, view(content)));
  ASSERT_EQ(names.size(), 4);
  EXPECT_EQ(names[0].kind, 16);
  EXPECT_EQ(names[1].kind, 4);
  EXPECT_EQ(to_hex(to_bytes(names[1].value)), "300f310d" + cn_a);
  kivo::array<uint8_t> out;
  x509::write_general_name(out, names[1]);
  EXPECT_EQ(to_hex(to_bytes(out)), "a411300f310d" + cn_a);
  out.clear();
  x509::write_general_names(out, names);
  // Kind 16 is written as context [16] primitive; the rest as read.
  EXPECT_EQ(to_hex(to_bytes(out)), "9000" "a411300f310d" + cn_a + "8704c0a80001" "8203612e62");

  struct row {
    const char* value;
    bool ok;
  } dns[] = {{"2a2e6578616d706c65", true},  // *.example
             {"615f622e6578", true},       // a_b.ex
             {"614062", false},            // @
             {"617e62", false},            // ~
             {"61c3a4", false},            // above 0x7F
             {"610e", false}};
  for (const row& r : dns) {
    x509::general_name n;
    n.kind = 2;
    const bytes v = from_hex(r.value);
    n.value.assign(view(v));
    kivo::string text;
    EXPECT_EQ(x509::dns_name_text(n, text), r.ok) << r.value;
  }
}

TEST(X509Extensions, DecodingRules) {
  const std::string bc = "0603551d13", ku = "0603551d0f", aki = "0603551d23", san = "0603551d11";
  x509::extensions e;
  EXPECT_FALSE(read_extensions_hex(e, ""));

  // Two basicConstraints: the first decodes, the second stays undecoded with its flag.
  ASSERT_TRUE(read_extensions_hex(e, ext("551d13", false, "3000") + ext("551d13", true, "30030101ff")));
  ASSERT_TRUE(e.basic_constraints.has_value());
  EXPECT_FALSE(e.basic_constraints->ca);
  EXPECT_EQ(e.basic_constraints->path_size_constraint, 4294967295u);
  ASSERT_EQ(e.other_extensions.size(), 1);
  EXPECT_TRUE(e.other_extensions[0].critical);

  struct ku_row {
    const char* value;
    bool decodes;
    uint32_t bits;
  } kus[] = {{"030205a0", true, 0xA0000000u},
             {"0303078080", true, 0x80800000u},
             {"03020880", false, 0},
             {"030100", false, 0},
             {"0306000102030405", true, 0x01020304u}};
  for (const ku_row& r : kus) {
    x509::extensions k;
    ASSERT_TRUE(read_extensions_hex(k, ext("551d0f", true, r.value))) << r.value;
    EXPECT_EQ(k.key_usage.has_value(), r.decodes) << r.value;
    if (r.decodes) {
      EXPECT_EQ(k.key_usage->bits, r.bits) << r.value;
      EXPECT_TRUE(k.key_usage->critical);
    } else {
      ASSERT_EQ(k.other_extensions.size(), 1);
      EXPECT_TRUE(k.other_extensions[0].critical);
    }
  }

  x509::extensions b;
  ASSERT_TRUE(read_extensions_hex(b, ext("551d13", false, "3003010101")));
  EXPECT_TRUE(b.basic_constraints->ca);

  x509::extensions a;  // authorityCertIssuer only
  ASSERT_TRUE(read_extensions_hex(a, ext("551d23", false, "3006a1043002820161")));
  ASSERT_TRUE(a.authority_key_identifier.has_value());
  EXPECT_TRUE(a.authority_key_identifier->key_identifier.empty());
  EXPECT_TRUE(a.authority_key_identifier->serial_number.empty());

  x509::extensions s;  // an empty GeneralNames list stays undecoded
  ASSERT_TRUE(read_extensions_hex(s, ext("551d11", false, "3000")));
  EXPECT_FALSE(s.subject_alt_name.has_value());
  EXPECT_EQ(s.other_extensions.size(), 1);

  x509::extensions nc;  // a subtree bound longer than four octets fails the decoding
  ASSERT_TRUE(read_extensions_hex(nc, ext("551d1e", false, "300ea00c300a8201618105 0000000001")));
  EXPECT_FALSE(nc.name_constraints.has_value());

  // Malformed Extension SEQUENCEs fail the whole list.
  const char* bad[] = {"3003010100", "30060603551d1300", "30080603551d130101ff", "300b0603551d130403300000ff"};
  for (const char* hex : bad) {
    x509::extensions x;
    EXPECT_FALSE(read_extensions_hex(x, hex)) << hex;
  }
  (void)bc, (void)ku, (void)aki, (void)san;
}

TEST(X509Extensions, WritingAndCriticality) {
  x509::extensions e;
  x509::key_usage k;
  k.bits = x509::key_usage::digital_signature;
  e.key_usage = k;
  kivo::array<uint8_t> out;
  x509::write_extensions(out, e);
  EXPECT_EQ(to_hex(to_bytes(out)), "300c0603551d0f04050303078000");

  // Every decoded kind written and read back gives the same record and bytes.
  x509::extensions full;
  const std::string list = ext("551d23", false, "30088002abcd82020102") + ext("551d0e", false, "0402beef") +
                           ext("551d0f", true, "03030780 80") + ext("551d11", false, "30058203612e62") +
                           ext("551d12", false, "30058203612e63") + ext("551d13", true, "30060101ff020102") +
                           ext("551d1e", true, "300fa00d300b8203612e62800101810102") +
                           ext("551d24", false, "3006800101810102") +
                           ext("551d25", false, "300a06082b06010505070301") + ext("551d36", false, "020103") +
                           ext("551d20", false, "3005300306012a");
  ASSERT_TRUE(read_extensions_hex(full, list));
  EXPECT_EQ(full.other_extensions.size(), 1);
  kivo::array<uint8_t> written;
  x509::write_extensions(written, full);
  EXPECT_EQ(to_hex(to_bytes(written)), to_hex(from_hex(list)));
  EXPECT_FALSE(x509::is_empty(full));
  EXPECT_TRUE(x509::is_empty(x509::extensions()));

  struct row {
    const char* name;
    std::string list;
    bool unsupported;
  } rows[] = {
      {"critical certificatePolicies", ext("551d20", true, "3005300306012a"), true},
      {"critical subjectAltName", ext("551d11", true, "30058203612e62"), false},
      {"second critical basicConstraints", ext("551d13", false, "3000") + ext("551d13", true, "3000"), true},
      {"critical keyUsage padding 8", ext("551d0f", true, "03020880"), true},
      {"critical inhibitAnyPolicy", ext("551d36", true, "020103"), true},
      {"critical policyConstraints", ext("551d24", true, "3003800101"), true},
      {"non-critical name constraints", ext("551d1e", false, "3009a0073005820361 2e62"), false},
  };
  for (const row& r : rows) {
    x509::certificate c;
    ASSERT_TRUE(read_extensions_hex(c.tbs_certificate.extensions, r.list)) << r.name;
    EXPECT_EQ(x509::has_unsupported_critical_extensions(c), r.unsupported) << r.name;
  }
}

TEST(X509Names, ManyAttributesInOneSet) {
  // Attribute types 2.5.4.<k> in descending order, each type twice: the map
  // keeps the later value of each and orders the types, and a large SET is
  // read in n log n time (a peer's certificate cannot stall the reader).
  constexpr int types = 30000;
  bytes set_content;
  for (int round = 0; round < 2; ++round) {
    for (int k = types - 1; k >= 0; --k) {
      const uint8_t oid[] = {0x06, 0x05, 0x55, 0x04, uint8_t(0x80 | (k >> 14)), uint8_t(0x80 | ((k >> 7) & 0x7F)), uint8_t(k & 0x7F)};
      const uint8_t value[] = {0x0c, 0x01, uint8_t(round)};
      set_content.push_back(0x30);
      set_content.push_back(uint8_t(sizeof(oid) + sizeof(value)));
      set_content.insert(set_content.end(), oid, oid + sizeof(oid));
      set_content.insert(set_content.end(), value, value + sizeof(value));
    }
  }
  auto header = [](uint8_t tag, size_t n) {
    return bytes{tag, 0x83, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  };
  bytes der = header(0x30, set_content.size() + 5);
  const bytes set_header = header(0x31, set_content.size());
  der.insert(der.end(), set_header.begin(), set_header.end());
  der.insert(der.end(), set_content.begin(), set_content.end());
  x509::name n;
  x509::view in = view(der);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(x509::read_name(n, in));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(n.size(), 1);
  ASSERT_EQ(n[0].size(), types);
  for (int32_t i = 0; i < n[0].size(); ++i) {
    ASSERT_EQ(n[0].at_index(i).key.size(), 4);
    ASSERT_EQ(n[0].at_index(i).key[3], uint32_t(i)) << i;
    ASSERT_EQ(n[0].at_index(i).value.back(), 1) << i;  // the later value
  }
  EXPECT_LT(seconds, 5.0);
}

}  // namespace x509_names_extensions_test
