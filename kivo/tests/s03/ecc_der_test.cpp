// Elliptic-curve key formats: ECParameters (named, explicit as OpenSSL
// writes them, implicit), ECPrivateKey, PKCS #8, SubjectPublicKeyInfo and
// ECDSA-Sig-Value, read and written, and used with the openssl tool both
// ways (pkey reads our forms; pkeyutl verifies our signatures and derives
// our secrets; we read and use its keys and signatures).
#include <gtest/gtest.h>

#include "ec_dh_test_support.h"
#include "kivo_asn1.h"
#include "kivo_hash_sha.h"
#include "kivo_public_key_cryptography.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_x509.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace ecc_der_test {

namespace {

using ec_dh_test::bytes;
namespace ecc = kivo::public_key_cryptography::ecc;
namespace pkc = kivo::public_key_cryptography;
using uui = kivo::math::unbounded_unsigned_integer;
using crypto_test::from_hex;
using crypto_test::to_hex;
using pki_test::view;

const char* curve_names[23] = {nullptr,           "secp112r1",       "secp112r2",       "secp128r1",
                               "secp128r2",       "secp160k1",       "secp160r1",       "secp160r2",
                               "secp192k1",       "prime192v1",      "secp224k1",       "secp224r1",
                               "secp256k1",       "prime256v1",      "secp384r1",       "secp521r1",
                               "brainpoolP160r1", "brainpoolP192r1", "brainpoolP224r1", "brainpoolP256r1",
                               "brainpoolP320r1", "brainpoolP384r1", "brainpoolP512r1"};

bytes of(const kivo::fixed_buffer& b) { return bytes(b.data, b.data + b.size); }
bytes of(const kivo::string& s) { return bytes(s.data(), s.data() + s.size()); }
bytes of(const kivo::protected_bytes& b) {
  kivo::protected_bytes::access open(b);
  return bytes(open.bytes().begin(), open.bytes().end());
}

// Reads one element and hands its tag and content to `read`.
template <class Read>
bool read_element(const bytes& der, Read read) {
  kivo::asn1::bytes_view in = view(der), content;
  uint32_t tag = 0;
  return kivo::asn1::read_element(tag, content, in) && read(tag, content);
}

bool read_parameters(ecc::domain_parameters& d, const bytes& der) {
  return read_element(der, [&](uint32_t tag, kivo::asn1::bytes_view c) { return d.read_der(tag, c); });
}

bool read_ec_private_key(ecc::key& k, const bytes& der) {
  return read_element(der, [&](uint32_t tag, kivo::asn1::bytes_view c) { return tag == 0x20000010 && k.read_der_content(tag, c); });
}

bool read_spki(pkc::x509::subject_public_key_info& info, const bytes& der) {
  kivo::asn1::bytes_view in = view(der), content, bits;
  if (!kivo::asn1::read_expected_element(0x20000010, content, in)) return false;
  if (!info.algorithm.read(content)) return false;
  if (!kivo::asn1::read_expected_element(3, bits, content) || bits.count() < 1) return false;
  info.public_key.padding_bit_count = bits[0];
  info.public_key.data.assign(bits.skip(1));
  return true;
}

bytes write_spki(const pkc::x509::subject_public_key_info& info) {
  kivo::string out;
  kivo::asn1::append_tag(out, 0x20000010);
  kivo::asn1::append_uint16_be(out, 0);
  const int32_t outer = out.size();
  kivo::asn1::append_tag(out, 0x20000010);
  kivo::asn1::append_uint16_be(out, 0);
  const int32_t alg = out.size();
  info.algorithm.write_content(out);
  kivo::asn1::patch_length(out, alg);
  kivo::asn1::append_tag(out, 3);
  kivo::asn1::append_uint16_be(out, 0);
  const int32_t bits = out.size();
  kivo::asn1::append_bit_string_content(out, int32_t(info.public_key.padding_bit_count), info.public_key.data.ref());
  kivo::asn1::patch_length(out, bits);
  kivo::asn1::patch_length(out, outer);
  return of(out);
}

bytes sequence_of(const kivo::string& content) {
  kivo::string out;
  kivo::asn1::append_tag(out, 0x20000010);
  kivo::asn1::append_uint16_be(out, 0);
  const int32_t start = out.size();
  out.append(content.ref());
  kivo::asn1::patch_length(out, start);
  return of(out);
}

bool read_pkcs8(pkc::private_key_info& info, const bytes& der) {
  kivo::asn1::bytes_view in = view(der), content;
  return kivo::asn1::read_expected_element(0x20000010, content, in) && info.read_content(content);
}

// A key pair of ours on curve k.
ecc::key make_key(ecc::named_curve k) {
  ecc::key key;
  key.parameters.curve = k;
  auto c = ecc::make_curve(key.parameters);
  int32_t r = -1;
  ecc::generate_key_pair(r, key.private_key, key.public_key, c);
  EXPECT_EQ(r, 0);
  return key;
}

TEST(EccDer, ParametersReadTheThreeChoices) {
  ecc::domain_parameters d;
  ASSERT_TRUE(read_parameters(d, from_hex("06082A8648CE3D030107")));
  EXPECT_EQ(d.curve, 13);
  EXPECT_TRUE(d.is_valid());
  ASSERT_TRUE(read_parameters(d, from_hex("06092B2403030208010107")));
  EXPECT_EQ(d.curve, 19);
  // sect163k1 (a binary-field curve) is no curve of ours: the record stays.
  EXPECT_FALSE(read_parameters(d, from_hex("06052B81040001")));
  EXPECT_EQ(d.curve, 19);
  ASSERT_TRUE(read_parameters(d, from_hex("0500")));
  EXPECT_EQ(d.curve, 0);
  EXPECT_FALSE(d.is_valid());
  EXPECT_FALSE(read_parameters(d, from_hex("020101")));
  EXPECT_FALSE(read_parameters(d, from_hex("0600")));
}

TEST(EccDer, OpenSslExplicitParametersAreRecognisedForEveryCurve) {
  ec_dh_test::temp_folder dir;
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(curve_names[k]);
    ASSERT_TRUE(dir.run(std::string("openssl ecparam -name ") + curve_names[k] +
                        " -param_enc explicit -outform DER -out p.der"))
        << dir.log();
    ecc::domain_parameters d;
    ASSERT_TRUE(read_parameters(d, dir.read("p.der")));
    EXPECT_EQ(d.curve, 0);
    EXPECT_EQ(d.cofactor, (k == 2 || k == 4) ? 4 : 1);
    auto c = ecc::make_curve(d);
    ASSERT_TRUE(c);
    ecc::curve named;
    ecc::named_curves::load(named, k);
    // Recognised by value: the built-in constants at their own limb counts.
    EXPECT_EQ(uui::compare(c->group->modulus().limbs(), named.group->modulus().limbs()), 0);
    EXPECT_EQ(c->group->modulus().count(), named.group->modulus().count());
    EXPECT_EQ(c->group->a().count(), named.group->a().count());
    EXPECT_EQ(uui::compare(c->group->b().limbs(), named.group->b().limbs()), 0);
    EXPECT_EQ(c->order->modulus().count(), named.order->modulus().count());
    EXPECT_EQ(uui::compare(c->generator.x.limbs(), named.generator.x.limbs()), 0);
    EXPECT_EQ(uui::compare(c->generator.y.limbs(), named.generator.y.limbs()), 0);
    ecc::point O;
    c->group->multiply(O, c->generator, c->order->modulus().limbs());
    EXPECT_TRUE(O.at_infinity);
    // Written back and read again, the explicit form is the same.
    kivo::string again;
    ecc::write_parameters(again, d);
    ecc::domain_parameters d2;
    ASSERT_TRUE(read_parameters(d2, of(again)));
    EXPECT_TRUE(d2 == d);
  }
}

TEST(EccDer, SpecifiedCurveVariants) {
  ec_dh_test::temp_folder dir;
  ASSERT_TRUE(dir.run("openssl ecparam -name prime256v1 -param_enc explicit -outform DER -out p.der"));
  const bytes base = dir.read("p.der");
  ecc::domain_parameters d;
  ASSERT_TRUE(read_parameters(d, base));  // carries a seed in its Curve SEQUENCE
  ASSERT_EQ(base[0], 0x30);
  // The version INTEGER is the first element of the content.
  const size_t header = (base[1] & 0x80) ? 2 + (base[1] & 0x7F) : 2;
  ASSERT_EQ(base[header], 0x02);
  ASSERT_EQ(base[header + 1], 0x01);
  bytes v3 = base;
  v3[header + 2] = 3;
  ecc::domain_parameters d3;
  ASSERT_TRUE(read_parameters(d3, v3));
  EXPECT_TRUE(d3 == d);
  // A characteristic-two field identifier (1.2.840.10045.1.2) fails.
  bytes two = base;
  const bytes prime_field = from_hex("06072A8648CE3D0101");
  auto at = std::search(two.begin(), two.end(), prime_field.begin(), prime_field.end());
  ASSERT_NE(at, two.end());
  at[8] = 2;
  EXPECT_FALSE(read_parameters(d3, two));
  // Without the cofactor: cofactor 0.
  ecc::domain_parameters e;
  e.p = kivo::fixed_buffer(view(of(d.p)));
  e.a = kivo::fixed_buffer(view(of(d.a)));
  e.b = kivo::fixed_buffer(view(of(d.b)));
  e.generator = kivo::fixed_buffer(view(of(d.generator)));
  e.order = kivo::fixed_buffer(view(of(d.order)));
  e.cofactor = 0;
  kivo::string no_cofactor;
  ecc::write_parameters(no_cofactor, e);
  ecc::domain_parameters back;
  back.cofactor = 9;
  ASSERT_TRUE(read_parameters(back, of(no_cofactor)));
  EXPECT_EQ(back.cofactor, 0);
  EXPECT_TRUE(back == d);
}

TEST(EccDer, PrivateKeyContentCases) {
  ecc::key ours = make_key(13);
  kivo::string content;
  ours.write_der_content(content);
  const bytes der = sequence_of(content);
  // 30 len 02 01 01 04 len d A0 len (06 08 curve) and no [1].
  EXPECT_EQ(to_hex(bytes(der.begin() + 2, der.begin() + 5)), "020101");
  EXPECT_EQ(der[5], 0x04);
  const size_t d_len = der[6];
  EXPECT_EQ(d_len, of(ours.private_key).size());
  EXPECT_EQ(to_hex(bytes(der.begin() + 7 + long(d_len), der.end())), "a00a06082a8648ce3d030107");

  ecc::key k;
  ASSERT_TRUE(read_ec_private_key(k, der));
  EXPECT_EQ(k.parameters.curve, 13);
  EXPECT_EQ(of(k.private_key), of(ours.private_key));
  EXPECT_EQ(k.public_key.size, 0);

  // Only version and private key: the receiving key keeps its description
  // and public key.
  const bytes bare = sequence_of([&] {
    kivo::string s;
    s.append(kivo::array_const_ref<char>(reinterpret_cast<const char*>(der.data() + 2), int32_t(5 + d_len)));
    return s;
  }());
  ecc::key held = make_key(14);
  const bytes held_pub = of(held.public_key);
  ASSERT_TRUE(read_ec_private_key(held, bare));
  EXPECT_EQ(held.parameters.curve, 14);
  EXPECT_EQ(of(held.public_key), held_pub);
  EXPECT_EQ(of(held.private_key), of(ours.private_key));
  // [0] naming secp256r1 into a key on secp384r1 fails and changes nothing.
  ecc::key p384 = make_key(14);
  const bytes p384_private = of(p384.private_key);
  EXPECT_FALSE(read_ec_private_key(p384, der));
  EXPECT_EQ(of(p384.private_key), p384_private);
  // A [1] public key whose BIT STRING has 4 unused bits fails; with 0 it
  // is taken, and must then match a key's own.
  kivo::string with_public = content;
  auto append_public = [&](kivo::string& s, uint8_t unused, const bytes& point) {
    s.append(kivo::array_const_ref<char>("\xA1", 1));
    s.append(static_cast<char>(point.size() + 3));
    s.append(kivo::array_const_ref<char>("\x03", 1));
    s.append(static_cast<char>(point.size() + 1));
    s.append(static_cast<char>(unused));
    s.append(kivo::array_const_ref<char>(reinterpret_cast<const char*>(point.data()), int32_t(point.size())));
  };
  kivo::string bad_bits = content;
  append_public(bad_bits, 4, of(ours.public_key));
  ecc::key t;
  EXPECT_FALSE(read_ec_private_key(t, sequence_of(bad_bits)));
  append_public(with_public, 0, of(ours.public_key));
  ASSERT_TRUE(read_ec_private_key(t, sequence_of(with_public)));
  EXPECT_EQ(of(t.public_key), of(ours.public_key));
  ecc::key other = make_key(13);
  EXPECT_FALSE(read_ec_private_key(other, sequence_of(with_public)));

  // A description-less key writes no [0]; a private key starting at 0x80
  // or above is one OCTET STRING of exactly those bytes.
  ecc::key plain;
  plain.private_key.assign(view(from_hex("8001")));
  kivo::string out;
  plain.write_der_content(out);
  EXPECT_EQ(to_hex(of(out)), "02010104028001");
}

TEST(EccDer, Pkcs8Cases) {
  ec_dh_test::temp_folder dir;
  ecc::key ours = make_key(13);
  kivo::string inner;
  ours.write_der_content(inner);
  const bytes ec_private = sequence_of(inner);
  // PrivateKeyInfo around it: version 0, id-ecPublicKey with the given
  // parameters, the ECPrivateKey as OCTET STRING.
  auto pkcs8 = [&](const std::string& algorithm_hex, const bytes& key) {
    kivo::string s;
    s.append(kivo::array_const_ref<char>("\x02\x01\x00", 3));
    const bytes alg = from_hex(algorithm_hex);
    s.append(kivo::array_const_ref<char>(reinterpret_cast<const char*>(alg.data()), int32_t(alg.size())));
    kivo::asn1::append_tag(s, 4);
    kivo::asn1::append_uint16_be(s, 0);
    const int32_t start = s.size();
    s.append(kivo::array_const_ref<char>(reinterpret_cast<const char*>(key.data()), int32_t(key.size())));
    kivo::asn1::patch_length(s, start);
    return sequence_of(s);
  };
  const std::string ec_no_params = "300906072A8648CE3D0201";
  const std::string ec_p384 = "301006072A8648CE3D020106052B81040022";
  const std::string ec_p256 = "301306072A8648CE3D020106082A8648CE3D030107";
  const std::string rsa = "300D06092A864886F70D0101010500";
  struct row {
    std::string algorithm;
    bool ok;
  } rows[] = {{ec_no_params, true}, {ec_p256, true}, {ec_p384, false}, {rsa, false}};
  for (const auto& r : rows) {
    pkc::private_key_info info;
    ASSERT_TRUE(read_pkcs8(info, pkcs8(r.algorithm, ec_private))) << r.algorithm;
    ecc::key k;
    EXPECT_EQ(k.from_private_key_info(info), r.ok) << r.algorithm;
    if (r.ok) {
      EXPECT_EQ(k.parameters.curve, 13);
      EXPECT_EQ(of(k.private_key), of(ours.private_key));
    }
  }
  // Into a key that holds a public key: equal passes, different fails.
  pkc::private_key_info info;
  ecc::key with_public;
  kivo::string inner_public = inner;
  const bytes point = of(ours.public_key);
  inner_public.append(kivo::array_const_ref<char>("\xA1\x44\x03\x42\x00", 5));
  inner_public.append(kivo::array_const_ref<char>(reinterpret_cast<const char*>(point.data()), int32_t(point.size())));
  ASSERT_TRUE(read_pkcs8(info, pkcs8(ec_no_params, sequence_of(inner_public))));
  ecc::key same;
  same.public_key = kivo::fixed_buffer(view(point));
  EXPECT_TRUE(same.from_private_key_info(info));
  ecc::key differs = make_key(13);
  EXPECT_FALSE(differs.from_private_key_info(info));

  // openssl pkey reads our PKCS #8 form (with the curve in the algorithm's
  // parameters, where it looks for it) and finds the same public key.
  const bytes p8 = pkcs8(ec_p256, sequence_of(inner_public));
  dir.write("ours.p8", p8);
  ASSERT_TRUE(dir.run("openssl pkey -inform DER -in ours.p8 -pubout -outform DER -out pub.der")) << dir.log();
  pkc::x509::subject_public_key_info spki;
  ASSERT_TRUE(read_spki(spki, dir.read("pub.der")));
  ecc::key from_openssl;
  ASSERT_TRUE(from_openssl.from_subject_public_key_info(spki));
  EXPECT_EQ(of(from_openssl.public_key), point);
}

TEST(EccDer, SubjectPublicKeyInfoCases) {
  ecc::key ours = make_key(14);
  pkc::x509::subject_public_key_info info;
  ours.to_subject_public_key_info(info);
  EXPECT_TRUE(info.algorithm.is(pkc::object_identifiers::id_ec_public_key));
  EXPECT_EQ(to_hex(of(info.algorithm.parameters)), "06052b81040022");
  EXPECT_EQ(info.public_key.padding_bit_count, 0u);
  ASSERT_EQ(info.public_key.data.size(), 97);
  EXPECT_EQ(info.public_key.data[0], 4);

  ecc::key back;
  ASSERT_TRUE(back.from_subject_public_key_info(info));
  EXPECT_EQ(back.parameters.curve, 14);
  EXPECT_EQ(of(back.public_key), of(ours.public_key));
  // The supplemented identifier with named parameters reads; absent
  // parameters, unused bits or another curve than the key's fail.
  pkc::x509::subject_public_key_info s = info;
  s.algorithm.object_identifier.assign(pkc::object_identifiers::id_ec_public_key_type_supplemented.arcs());
  ecc::key k;
  EXPECT_TRUE(k.from_subject_public_key_info(s));
  s = info;
  s.algorithm.parameters = kivo::fixed_buffer();
  EXPECT_FALSE(ecc::key().from_subject_public_key_info(s));
  s = info;
  s.public_key.padding_bit_count = 1;
  EXPECT_FALSE(ecc::key().from_subject_public_key_info(s));
  ecc::key p256;
  p256.parameters.curve = 13;
  EXPECT_FALSE(p256.from_subject_public_key_info(info));
  s = info;
  s.algorithm.object_identifier.assign(pkc::object_identifiers::rsa_encryption.arcs());
  EXPECT_FALSE(ecc::key().from_subject_public_key_info(s));
}

TEST(EccDer, SignatureValues) {
  ecc::signature sig;
  sig.r = kivo::fixed_buffer(view(from_hex("0080AA")));
  sig.s = kivo::fixed_buffer(view(from_hex("0001BB")));
  kivo::string out;
  sig.write_der_content(out);
  EXPECT_EQ(to_hex(of(out)), "02030080aa020201bb");
  ecc::signature zero;
  zero.r = kivo::fixed_buffer(view(from_hex("0000")));
  zero.s = kivo::fixed_buffer(view(from_hex("01")));
  kivo::string z;
  zero.write_der_content(z);
  EXPECT_EQ(to_hex(of(z)), "020100020101");
  ecc::signature back;
  ASSERT_TRUE(back.read_der_content(view(of(out))));
  EXPECT_EQ(to_hex(of(back.r)), "0080aa");
  EXPECT_EQ(to_hex(of(back.s)), "01bb");
  // Both INTEGERs are needed; the record stays on failure.
  EXPECT_FALSE(back.read_der_content(view(from_hex("02030080AA"))));
  EXPECT_FALSE(back.read_der_content(view(from_hex("0403008000020101"))));
  EXPECT_EQ(to_hex(of(back.r)), "0080aa");
}

TEST(EccDer, OpenSslReadsOurKeysAndSignatures) {
  ec_dh_test::temp_folder dir;
  for (ecc::named_curve k : {13, 14, 15, 19, 21, 12}) {
    SCOPED_TRACE(curve_names[k]);
    ecc::key ours = make_key(k);
    kivo::string content;
    ours.write_der_content(content);
    dir.write("priv.der", sequence_of(content));
    pkc::x509::subject_public_key_info info;
    ours.to_subject_public_key_info(info);
    dir.write("pub.der", write_spki(info));
    ASSERT_TRUE(dir.run("openssl pkey -inform DER -in priv.der -pubout -outform DER -out check.der")) << dir.log();
    EXPECT_EQ(dir.read("check.der"), dir.read("pub.der")) << "openssl finds our public key in our private key";
    ASSERT_TRUE(dir.run("openssl pkey -pubin -inform DER -in pub.der -noout")) << dir.log();

    // Our signature of a SHA-256 digest verifies with openssl pkeyutl.
    const bytes message = crypto_test::text_bytes("a message to sign");
    bytes digest(32);
    {
      kivo::hash::sha256::computer_optimized h;
      h.put(view(message));
      h.finish_into(digest.data());
    }
    dir.write("digest.bin", digest);
    auto c = ecc::make_curve(ours.parameters);
    ecc::signature sig;
    int32_t r;
    ecc::sign(r, sig, view(digest), ours.private_key, c);
    ASSERT_EQ(r, 0);
    kivo::string sig_content;
    sig.write_der_content(sig_content);
    dir.write("sig.der", sequence_of(sig_content));
    EXPECT_TRUE(dir.run("openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -in digest.bin -sigfile sig.der"))
        << dir.log();
    // ... and openssl's signature with our key verifies with ours.
    ASSERT_TRUE(dir.run("openssl pkeyutl -sign -inkey priv.der -keyform DER -in digest.bin -out theirs.der"))
        << dir.log();
    const bytes theirs = dir.read("theirs.der");
    ecc::signature their_sig;
    ASSERT_TRUE(read_element(theirs, [&](uint32_t tag, kivo::asn1::bytes_view c2) {
      return tag == 0x20000010 && their_sig.read_der_content(c2);
    }));
    ecc::verify(r, their_sig, view(digest), ours.public_key.ref(), c);
    EXPECT_EQ(r, 0);

    // ECDH: openssl derives with our private key and its own peer key; we
    // derive with the peer's SubjectPublicKeyInfo read by ours.
    ASSERT_TRUE(dir.run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve_names[k] +
                        " -outform DER -out peer.p8 && openssl pkey -inform DER -in peer.p8 -pubout -outform DER -out peer_pub.der"))
        << dir.log();
    ASSERT_TRUE(dir.run("openssl pkeyutl -derive -inkey priv.der -keyform DER -peerkey peer_pub.der -peerform DER -out shared.bin"))
        << dir.log();
    pkc::x509::subject_public_key_info peer_info;
    ASSERT_TRUE(read_spki(peer_info, dir.read("peer_pub.der")));
    ecc::key peer;
    ASSERT_TRUE(peer.from_subject_public_key_info(peer_info));
    EXPECT_EQ(peer.parameters.curve, k);
    kivo::protected_bytes secret;
    ecc::compute_shared_secret(r, secret, ours.private_key, peer.public_key.ref(), c);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(of(secret), dir.read("shared.bin"));
  }
}

TEST(EccDer, WeReadOpenSslKeysInEveryForm) {
  ec_dh_test::temp_folder dir;
  for (ecc::named_curve k : {13, 14, 19, 5}) {
    SCOPED_TRACE(curve_names[k]);
    ASSERT_TRUE(dir.run(std::string("openssl ecparam -genkey -name ") + curve_names[k] +
                        " -outform DER -out sec1.der && openssl pkcs8 -topk8 -nocrypt -inform DER -in sec1.der -outform DER -out p8.der"
                        " && openssl pkey -inform DER -in sec1.der -pubout -outform DER -out pub.der"
                        " && openssl ec -inform DER -in sec1.der -param_enc explicit -outform DER -out explicit.der"))
        << dir.log();
    ecc::key sec1;
    ASSERT_TRUE(read_ec_private_key(sec1, dir.read("sec1.der")));
    EXPECT_EQ(sec1.parameters.curve, k);
    ASSERT_GT(sec1.public_key.size, 0) << "openssl writes [1]";
    pkc::private_key_info info;
    ASSERT_TRUE(read_pkcs8(info, dir.read("p8.der")));
    ecc::key p8;
    ASSERT_TRUE(p8.from_private_key_info(info));
    EXPECT_EQ(p8.parameters.curve, k);
    EXPECT_EQ(of(p8.private_key), of(sec1.private_key));
    EXPECT_EQ(of(p8.public_key), of(sec1.public_key));
    pkc::x509::subject_public_key_info spki;
    ASSERT_TRUE(read_spki(spki, dir.read("pub.der")));
    ecc::key pub;
    ASSERT_TRUE(pub.from_subject_public_key_info(spki));
    EXPECT_EQ(of(pub.public_key), of(sec1.public_key));
    // The explicit form names no curve but builds the same one.
    ecc::key ex;
    ASSERT_TRUE(read_ec_private_key(ex, dir.read("explicit.der")));
    EXPECT_EQ(ex.parameters.curve, 0);
    // The private key belongs to the public key: a signature made with it
    // verifies with the public key, also on the explicit curve.
    auto c = ecc::make_curve(sec1.parameters);
    auto ce = ecc::make_curve(ex.parameters);
    ASSERT_TRUE(c && ce);
    const bytes digest(32, 0x42);
    ecc::signature sig;
    int32_t r;
    ecc::sign(r, sig, view(digest), sec1.private_key, ce);
    ASSERT_EQ(r, 0);
    ecc::verify(r, sig, view(digest), pub.public_key.ref(), c);
    EXPECT_EQ(r, 0);
  }
}

}  // namespace

}  // namespace ecc_der_test
