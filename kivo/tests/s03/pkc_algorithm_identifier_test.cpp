#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "kivo_public_key_cryptography.h"
#include "pki_test_util.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace pkc_algorithm_identifier_test {

namespace pkc = kivo::public_key_cryptography;
namespace oids = kivo::public_key_cryptography::object_identifiers;
using crypto_test::from_hex;
using crypto_test::to_hex;
using pki_test::view;

namespace {

std::string written(const pkc::algorithm_identifier& a) {
  kivo::string out;
  a.write_content(out);
  return to_hex(reinterpret_cast<const uint8_t*>(out.data()), size_t(out.size()));
}

}  // namespace

TEST(PkcAlgorithmIdentifier, ReadsParametersRawAndWritesThemBack) {
  struct row {
    const char* der;
    const char* parameters;
  } rows[] = {
      {"300b06092a864886f70d01010b", ""},                         // identifier only
      {"300d06092a864886f70d01010b0500", "0500"},                 // NULL
      {"301206092a864886f70d01010b05000603550403", "05000603550403"},  // two trailing elements
  };
  for (const row& r : rows) {
    const auto der = from_hex(r.der);
    kivo::asn1::bytes_view in = view(der);
    pkc::algorithm_identifier a;
    ASSERT_TRUE(a.read(in)) << r.der;
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE(a.is(oids::sha256_with_rsa_encryption));
    EXPECT_EQ(to_hex(a.parameters.data, a.parameters.size), r.parameters);
    // Wrapped in a SEQUENCE header again, the element comes back byte for byte.
    const std::string content = written(a);
    EXPECT_EQ(std::string(r.der).substr(4), content);
  }
}

TEST(PkcAlgorithmIdentifier, RefusesMalformedElements) {
  const char* bad[] = {
      "",                              // nothing
      "310d06092a864886f70d01010b0500",  // SET instead of SEQUENCE
      "300e06092a864886f70d01010b0500",  // length beyond the input
      "30020500",                      // no object identifier
      "300306018a",                    // cut inside a subidentifier
      "3080060100",                    // indefinite length
  };
  for (const char* hex : bad) {
    const auto der = from_hex(hex);
    kivo::asn1::bytes_view in = view(der);
    pkc::algorithm_identifier a;
    a.object_identifier.push_back(7);
    EXPECT_FALSE(a.read(in)) << hex;
    EXPECT_EQ(a.object_identifier.size(), 1) << hex;
  }
}

TEST(PkcAlgorithmIdentifier, IsComparesTheWholeArcList) {
  struct row {
    std::vector<uint32_t> arcs;
    bool rsa;
  } rows[] = {{{1, 2, 840, 113549, 1, 1, 1}, true},
              {{1, 2, 840, 113549, 1, 1}, false},
              {{1, 2, 840, 113549, 1, 1, 1, 0}, false},
              {{1, 2, 840, 113549, 1, 1, 2}, false}};
  for (const row& r : rows) {
    pkc::algorithm_identifier a;
    for (uint32_t v : r.arcs) a.object_identifier.push_back(v);
    EXPECT_EQ(a.is(oids::rsa_encryption), r.rsa) << r.arcs.size();
  }
}

TEST(PkcObjectIdentifiers, NamesAreUniqueAndFoundByArcs) {
  const auto all = oids::all();
  ASSERT_EQ(all.count(), 88);
  for (int32_t i = 0; i < all.count(); ++i) {
    EXPECT_EQ(oids::find(all[i]->arcs()), all[i]) << all[i]->name;
    for (int32_t j = i + 1; j < all.count(); ++j) {
      EXPECT_NE(std::string(all[i]->name), std::string(all[j]->name));
      EXPECT_FALSE(all[i]->arcs() == all[j]->arcs()) << all[i]->name << " " << all[j]->name;
    }
  }
  EXPECT_STREQ(oids::rsa_encryption.name, "PKCS-1::rsaEncryption");
  EXPECT_STREQ(oids::secp256r1.name, "SEC2::secp256r1");
  EXPECT_STREQ(oids::brainpool_p256r1.name, "brainpoolP256r1");
  EXPECT_EQ(oids::id_at_domain_component.arcs()[3], 19200300u);
}

TEST(PkcPrivateKeyInfo, ReadsTheFieldsTheVersionAllows) {
  // version, rsaEncryption with NULL, privateKey 01 02 03, then optional parts.
  struct row {
    const char* name;
    std::string der;
    bool ok;
    int attributes;
    std::string public_key;
    size_t left;  // bytes left unread behind the record
  } rows[] = {
      {"version 0", "020100300d06092a864886f70d0101010500" "0403010203", true, 0, "", 0},
      {"version 0 ignores [1]", "020100300d06092a864886f70d0101010500" "0403010203" "8103000102", true, 0, "", 5},
      {"version 1 with attributes and key",
       "020101300d06092a864886f70d0101010500" "0403010203"
       "a011" "3007" "0603550403" "3100" "3006" "0602550a" "3100"
       "8103000102",
       true, 2, "0102", 0},
      {"attribute without identifier", "020101300d06092a864886f70d0101010500" "0403010203" "a004" "30020500", false, 0, "", 0},
      {"attribute element not a SEQUENCE", "020101300d06092a864886f70d0101010500" "0403010203" "a004" "31020500", false, 0, "", 0},
      {"public key bit string too short", "020101300d06092a864886f70d0101010500" "0403010203" "810100", false, 0, "", 0},
      {"missing private key", "020100300d06092a864886f70d0101010500", false, 0, "", 0},
      {"version of five octets", "02050000000000300d06092a864886f70d0101010500" "0403010203", false, 0, "", 0},
  };
  for (const row& r : rows) {
    const auto der = from_hex(r.der);
    kivo::asn1::bytes_view in = view(der);
    pkc::private_key_info info;
    info.algorithm.object_identifier.push_back(9);
    const bool ok = info.read_content(in);
    ASSERT_EQ(ok, r.ok) << r.name;
    if (!ok) {
      EXPECT_EQ(info.algorithm.object_identifier.size(), 1) << r.name;  // unchanged
      continue;
    }
    EXPECT_TRUE(info.algorithm.is(oids::rsa_encryption)) << r.name;
    EXPECT_EQ(info.attributes.size(), r.attributes) << r.name;
    EXPECT_EQ(to_hex(info.public_key.bytes.data, info.public_key.bytes.size), r.public_key) << r.name;
    EXPECT_EQ(size_t(in.count()), r.left) << r.name;
    kivo::protected_bytes::access open(info.private_key);
    EXPECT_EQ(to_hex(open.bytes().data(), open.bytes().count()), "010203") << r.name;
  }
}

TEST(PkcPrivateKeyInfo, AttributesAreSortedByArcsAndTheLastOfATypeWins) {
  const auto der = from_hex(
      "020101300d06092a864886f70d0101010500" "0403010203"
      "a01b"
      "3007" "0603550a03" "3100"     // 2.5.10.3
      "3007" "0603550403" "3101"     // 2.5.4.3, first value (cut SET content kept raw)
      "3007" "0603550403" "3102");   // 2.5.4.3 again
  // The raw values above hold deliberately short SET headers: they are kept as
  // bytes, never parsed.
  kivo::asn1::bytes_view in = view(der);
  pkc::private_key_info info;
  ASSERT_TRUE(info.read_content(in));
  ASSERT_EQ(info.attributes.size(), 2);
  EXPECT_EQ(info.attributes.at_index(0).key, kivo::array<uint32_t>({2, 5, 4, 3}));
  EXPECT_EQ(to_hex(info.attributes.at_index(0).value.data, 2), "3102");
  EXPECT_EQ(info.attributes.at_index(1).key, kivo::array<uint32_t>({2, 5, 10, 3}));
}

TEST(PkcPrivateKeyInfo, ReadsAKeyMadeByOpenssl) {
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  pki_test::scratch_dir dir;
  ASSERT_TRUE(dir.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem && "
                      "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der")) << dir.log();
  const auto der = dir.read("k.der");
  kivo::asn1::bytes_view in = view(der), content;
  ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, content, in));
  pkc::private_key_info info;
  ASSERT_TRUE(info.read_content(content));
  EXPECT_TRUE(content.empty());
  EXPECT_TRUE(info.algorithm.is(oids::rsa_encryption));
  EXPECT_EQ(to_hex(info.algorithm.parameters.data, info.algorithm.parameters.size), "0500");
  EXPECT_GT(info.private_key.size(), 600);
  // The bytes are enciphered while idle and readable inside an access scope.
  kivo::protected_bytes::access open(info.private_key);
  EXPECT_EQ(open.bytes()[0], 0x30);
}

}  // namespace pkc_algorithm_identifier_test
