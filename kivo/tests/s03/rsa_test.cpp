#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kivo_hash_computer.h"
#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"
#include "pki_test_util.h"

#include <openssl/bn.h>

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace rsa_test {

namespace rsa = kivo::public_key_cryptography::rsa;
namespace pkc = kivo::public_key_cryptography;
namespace pem = kivo::public_key_cryptography::pem;
namespace x509 = kivo::public_key_cryptography::x509;
namespace oids = kivo::public_key_cryptography::object_identifiers;
using crypto_test::from_hex;
using crypto_test::to_hex;
using pki_test::bytes;
using pki_test::to_bytes;
using pki_test::view;
using result = rsa::verification_result;

namespace {


bytes secret(const kivo::protected_bytes& p) {
  kivo::protected_bytes::access open(p);
  return bytes(open.bytes().begin(), open.bytes().end());
}

// The first PEM block of a file, as DER.
bytes pem_block(const pki_test::scratch_dir& dir, const std::string& file) {
  const std::string text = dir.read_text(file);
  pem::binary_data blocks;
  pem::reader::read(blocks, pki_test::text_view(text));
  return blocks.empty() ? bytes() : to_bytes(blocks[0].data);
}

bool read_pkcs1(rsa::private_key& key, const bytes& der) {
  kivo::asn1::bytes_view in = view(der), content;
  return kivo::asn1::read_expected_element(0x20000010, content, in) && key.read_der_content(content);
}

bytes write_pkcs1(const rsa::private_key& key) {
  kivo::string content;
  key.write_der_content(content);
  kivo::string out;
  kivo::asn1::append_tag(out, 0x20000010);
  kivo::asn1::append_uint16_be(out, 0);
  const int32_t at = out.size();
  out.append(content.ref());
  kivo::asn1::patch_length(out, at);
  return to_bytes(out);
}

bytes digest_of(kivo::hash::algorithm a, const bytes& data) {
  kivo::hash::computer h(a);
  h.put(view(data));
  const auto d = h.finish();
  return bytes(d.begin(), d.end());
}

// One key per test run, made by openssl in PKCS #1 form.
struct openssl_key {
  pki_test::scratch_dir dir;
  rsa::private_key key;
  bytes pkcs1;
  bool ok = false;
  explicit openssl_key(int bits) {
    if (!pki_test::have_openssl()) return;
    ok = dir.run("openssl genrsa -traditional -out key.pem " + std::to_string(bits)) &&
         dir.run("openssl rsa -in key.pem -pubout -out pub.pem");
    if (!ok) return;
    pkcs1 = pem_block(dir, "key.pem");
    ok = read_pkcs1(key, pkcs1);
  }
};

// Big-number checks through OpenSSL's BIGNUM.
struct bn {
  BIGNUM* v;
  explicit bn(const bytes& b) : v(BN_bin2bn(b.data(), int(b.size()), nullptr)) {}
  bn() : v(BN_new()) {}
  ~bn() { BN_free(v); }
};

}  // namespace

TEST(RsaKeys, OpensslKeyReadsAndWritesBackInEveryForm) {
  openssl_key k(2048);
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  ASSERT_TRUE(k.ok) << k.dir.log();
  EXPECT_EQ(write_pkcs1(k.key), k.pkcs1);
  // PKCS #8 form.
  ASSERT_TRUE(k.dir.run("openssl pkcs8 -topk8 -nocrypt -in key.pem -out p8.pem"));
  const bytes p8 = pem_block(k.dir, "p8.pem");
  kivo::asn1::bytes_view in = view(p8), content;
  ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, content, in));
  pkc::private_key_info info;
  ASSERT_TRUE(info.read_content(content));
  rsa::private_key from8;
  ASSERT_TRUE(from8.from_private_key_info(info));
  EXPECT_EQ(write_pkcs1(from8), k.pkcs1);
  // The public key through a SubjectPublicKeyInfo and back.
  const bytes spki_der = pem_block(k.dir, "pub.pem");
  x509::subject_public_key_info spki;
  x509::view spki_in = view(spki_der), spki_content;
  ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, spki_content, spki_in));
  ASSERT_TRUE(spki.algorithm.read(spki_content));
  x509::view bits;
  ASSERT_TRUE(kivo::asn1::read_expected_element(3, bits, spki_content));
  spki.public_key.padding_bit_count = bits[0];
  spki.public_key.data.assign(bits.skip(1));
  rsa::public_key pub;
  ASSERT_TRUE(pub.from_subject_public_key_info(spki));
  EXPECT_EQ(to_hex(pub.modulus.data, pub.modulus.size), to_hex(k.key.modulus.data, k.key.modulus.size));
  x509::subject_public_key_info written;
  pub.to_subject_public_key_info(written);
  EXPECT_EQ(to_bytes(written.public_key.data), to_bytes(spki.public_key.data));
  EXPECT_EQ(to_hex(written.algorithm.parameters.data, 2), "0500");
  // A key stored in the wrong algorithm's record is refused.
  info.algorithm.object_identifier.assign(oids::id_ec_public_key.arcs());
  EXPECT_FALSE(from8.from_private_key_info(info));
}

TEST(RsaKeys, DerReadingRules) {
  const std::string eight = "020109" "020103" "020107" "020103" "020103" "020101" "020101" "020102";
  struct row {
    const char* name;
    std::string content;
    bool ok;
    int others;
  } rows[] = {
      {"version 0", "020100" + eight, true, 0},
      {"version 0 and one more element", "020100" + eight + "020101", false, 0},
      {"version 1 and nothing", "020101" + eight, true, 0},
      {"version 1 and an empty OtherPrimeInfos", "020101" + eight + "3000", false, 0},
      {"version 1 and one OtherPrimeInfo", "020101" + eight + "300b" "3009" "020105" "020101" "020101", true, 1},
      {"OtherPrimeInfo with four numbers", "020101" + eight + "300e" "300c" "020105" "020101" "020101" "020101", false, 0},
      {"a number missing", "020100" "020109" "020103" "020107" "020103" "020103" "020101" "020101", false, 0},
      {"version of five octets", "02050000000000" + eight, false, 0},
  };
  for (const row& r : rows) {
    const bytes content = from_hex(r.content);
    kivo::asn1::bytes_view in = view(content);
    rsa::private_key key;
    const uint8_t marker = 0x42;
    key.modulus = kivo::array_const_ref<uint8_t>(&marker, 1);
    EXPECT_EQ(key.read_der_content(in), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(key.other_prime_infos.size(), r.others) << r.name;
      EXPECT_EQ(to_hex(key.modulus.data, key.modulus.size), "09") << r.name;
      EXPECT_EQ(to_hex(secret(key.coefficient)), "02") << r.name;
    } else {
      EXPECT_EQ(key.modulus.size, 1) << r.name;  // unchanged
      EXPECT_EQ(key.modulus.data[0], 0x42) << r.name;
    }
  }
  // A SubjectPublicKeyInfo with padding bits or a third number is refused.
  x509::subject_public_key_info spki;
  spki.algorithm.object_identifier.assign(oids::rsa_encryption.arcs());
  const bytes two = from_hex("3006020109020103"), three = from_hex("3009020109020103020101");
  rsa::public_key pub;
  spki.public_key.data.assign(view(two));
  EXPECT_TRUE(pub.from_subject_public_key_info(spki));
  spki.public_key.padding_bit_count = 1;
  EXPECT_FALSE(pub.from_subject_public_key_info(spki));
  spki.public_key.padding_bit_count = 0;
  spki.public_key.data.assign(view(three));
  EXPECT_FALSE(pub.from_subject_public_key_info(spki));
  // A modulus with its top bit set is written with a leading zero octet.
  rsa::public_key high;
  const bytes n = from_hex("c5"), e = from_hex("03");
  high.modulus = view(n);
  high.public_exponent = view(e);
  x509::subject_public_key_info out;
  high.to_subject_public_key_info(out);
  EXPECT_EQ(to_hex(to_bytes(out.public_key.data)), "3007020200c5020103");
}

TEST(RsaSignatures, InteroperateWithOpenssl) {
  openssl_key k(2048);
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  ASSERT_TRUE(k.ok) << k.dir.log();
  const bytes data = crypto_test::text_bytes("The quick brown fox jumps over the lazy dog");
  k.dir.write("data.bin", data);
  struct alg {
    kivo::hash::algorithm id;
    const char* name;
    const pkc::object_identifier_constant& signature_oid;
  } algs[] = {{kivo::hash::algorithm::md5, "md5", oids::md5_with_rsa_encryption},
              {kivo::hash::algorithm::sha1, "sha1", oids::sha1_with_rsa_encryption},
              {kivo::hash::algorithm::sha224, "sha224", oids::sha224_with_rsa_encryption},
              {kivo::hash::algorithm::sha256, "sha256", oids::sha256_with_rsa_encryption},
              {kivo::hash::algorithm::sha384, "sha384", oids::sha384_with_rsa_encryption},
              {kivo::hash::algorithm::sha512, "sha512", oids::sha512_with_rsa_encryption}};
  for (const alg& a : algs) {
    const bytes digest = digest_of(a.id, data);
    // Ours, checked by openssl.
    const kivo::array<uint8_t> ours = rsa::sign_digest(k.key, view(digest), a.id);
    ASSERT_EQ(ours.size(), 256) << a.name;
    k.dir.write("ours.sig", to_bytes(ours));
    EXPECT_TRUE(k.dir.run(std::string("openssl dgst -") + a.name + " -verify pub.pem -signature ours.sig data.bin"))
        << a.name << k.dir.log();
    // Openssl's, checked by ours.
    ASSERT_TRUE(k.dir.run(std::string("openssl dgst -") + a.name + " -sign key.pem -out theirs.sig data.bin"));
    const bytes theirs = k.dir.read("theirs.sig");
    EXPECT_EQ(theirs, to_bytes(ours)) << a.name;  // PKCS #1 v1.5 signatures are deterministic
    pkc::algorithm_identifier signature_algorithm, digest_algorithm;
    signature_algorithm.object_identifier.assign(a.signature_oid.arcs());
    const kivo::array_const_ref<uint8_t> pieces[2] = {view(data).first(10), view(data).skip(10)};
    EXPECT_EQ(rsa::verify(k.key, &signature_algorithm, view(theirs), pieces, 2, digest_algorithm), result::verified)
        << a.name;
    EXPECT_EQ(to_hex(digest_algorithm.parameters.data, digest_algorithm.parameters.size), "0500");
    EXPECT_EQ(rsa::verify_digest(view(theirs), view(digest), k.key, a.id), result::verified) << a.name;
    // One changed data byte.
    bytes changed = data;
    changed[3] ^= 1;
    const kivo::array_const_ref<uint8_t> one[1] = {view(changed)};
    EXPECT_EQ(rsa::verify(k.key, &signature_algorithm, view(theirs), one, 1), result::not_verified) << a.name;
  }
  // sign_sha1 and sign_sha256 hash the data themselves.
  const kivo::array_const_ref<uint8_t> whole[1] = {view(data)};
  EXPECT_EQ(rsa::verify(k.key, nullptr, rsa::sign_sha256(k.key, view(data)).ref(), whole, 1), result::verified);
  EXPECT_EQ(rsa::verify(k.key, nullptr, rsa::sign_sha1(k.key, view(data)).ref(), whole, 1), result::verified);
}

TEST(RsaSignatures, RefusalsAndTheirResults) {
  openssl_key k(1024);
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  ASSERT_TRUE(k.ok) << k.dir.log();
  const int32_t size = 128;
  const bytes data = crypto_test::text_bytes("abc");
  const kivo::array_const_ref<uint8_t> pieces[1] = {view(data)};
  const bytes sha256 = digest_of(kivo::hash::algorithm::sha256, data);
  const bytes md5 = digest_of(kivo::hash::algorithm::md5, data);
  // Signs a hand-made encoded message with the private operation.
  auto sign_block = [&](const bytes& em) {
    bytes s = em;
    rsa::private_operation(kivo::array_ref<uint8_t>(s.data(), int32_t(s.size())), k.key);
    return s;
  };
  auto block = [&](int ff_count, const bytes& tail) {
    bytes em{0x00, 0x01};
    em.insert(em.end(), size_t(ff_count), 0xFF);
    em.push_back(0x00);
    em.insert(em.end(), tail.begin(), tail.end());
    return em;
  };
  const bytes info_sha256 = crypto_test::from_hex("3031300d060960864801650304020105000420");
  const bytes info_sha256_absent = crypto_test::from_hex("302f300b0609608648016503040201 0420");
  auto with = [](bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const bytes good = with(info_sha256, sha256);
  const int good_ff = size - 3 - int(good.size());

  pkc::algorithm_identifier sha1_rsa;
  sha1_rsa.object_identifier.assign(oids::sha1_with_rsa_encryption.arcs());
  struct row {
    const char* name;
    bytes signature;
    result expected;
  } rows[] = {
      {"well formed", sign_block(block(good_ff, good)), result::verified},
      {"absent parameters", sign_block(block(good_ff + 2, with(info_sha256_absent, sha256))), result::verified},
      {"seven 0xFF", sign_block(block(7, with(from_hex("3074300d060960864801650304020105000463"), bytes(99, 7)))), result::bad_encoding},
      {"byte after the DigestInfo", sign_block(with(block(good_ff - 1, good), bytes{0})), result::bad_encoding},
      {"type 2 block", [&] {
         bytes em = block(good_ff, good);
         em[1] = 2;
         return sign_block(em);
       }(), result::bad_encoding},
      {"MD2 DigestInfo", sign_block(block(size - 3 - 34, with(crypto_test::from_hex("3020300c06082a864886f70d020205000410"), md5))), result::unsupported_digest},
      {"SHA-512/224 DigestInfo", sign_block(block(size - 3 - 47, with(crypto_test::from_hex("302d300d06096086480165030402050500041c"), bytes(28, 1)))), result::unsupported_digest},
      {"garbage parameters", sign_block(block(good_ff - 2, with(crypto_test::from_hex("3033300f060960864801650304020104020000" "0420"), sha256))), result::bad_encoding},
  };
  for (const row& r : rows) {
    ASSERT_EQ(r.signature.size(), size_t(size)) << r.name;
    EXPECT_EQ(rsa::verify(k.key, nullptr, view(r.signature), pieces, 1), r.expected) << r.name;
  }
  const bytes signature = rows[0].signature;
  // The signature algorithm must match the DigestInfo's digest.
  EXPECT_EQ(rsa::verify(k.key, &sha1_rsa, view(signature), pieces, 1), result::not_verified);
  // verify_digest: a matching MD5 digest asked as MD4 is unsupported.
  const bytes md5_signature = k.key.modulus.size ? to_bytes(rsa::sign_digest(k.key, view(md5), kivo::hash::algorithm::md5)) : bytes();
  EXPECT_EQ(rsa::verify_digest(view(md5_signature), view(md5), k.key, kivo::hash::algorithm::md4), result::unsupported_digest);
  EXPECT_EQ(rsa::verify_digest(view(md5_signature), view(sha256), k.key, kivo::hash::algorithm::md5), result::not_verified);
  // Lengths and range.
  bytes longer = signature;
  longer.insert(longer.begin(), 0);
  EXPECT_EQ(rsa::verify_digest(view(longer), view(sha256), k.key, kivo::hash::algorithm::sha256), result::bad_encoding);
  const bytes n(k.key.modulus.data, k.key.modulus.data + k.key.modulus.size);
  EXPECT_EQ(rsa::verify_digest(view(n), view(sha256), k.key, kivo::hash::algorithm::sha256), result::not_verified);
  // A valid value whose leading zero byte was dropped.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    bytes d = sha256;
    d[0] = uint8_t(attempt);
    d[1] = uint8_t(attempt >> 8);
    const bytes s = sign_block(block(good_ff, with(info_sha256, d)));
    if (s[0] != 0) continue;
    const bytes cut(s.begin() + 1, s.end());
    EXPECT_EQ(rsa::verify_digest(view(cut), view(d), k.key, kivo::hash::algorithm::sha256), result::bad_encoding);
    EXPECT_EQ(rsa::verify_digest(view(s), view(d), k.key, kivo::hash::algorithm::sha256), result::verified);
    break;
  }
  // Sizes: 1024-bit key and SHA-512 works; a 512-bit key is too short for it.
  const bytes sha512 = digest_of(kivo::hash::algorithm::sha512, data);
  EXPECT_EQ(rsa::sign_digest(k.key, view(sha512), kivo::hash::algorithm::sha512).size(), 128);
  EXPECT_EQ(rsa::sign_digest(k.key, view(sha512), kivo::hash::algorithm::md4).size(), 0);
  // A key read with an even prime signs nothing instead of handing back the
  // unsigned encoding.
  {
    rsa::private_key broken;
    const bytes content = from_hex("020100" "0210" + std::string(32, '7') + "020103" "020107" "020104" "020103" "020101"
                                   "020101" "020102");
    kivo::asn1::bytes_view in = view(content);
    ASSERT_TRUE(broken.read_der_content(in));
    const bytes tiny_digest(1, 7);
    EXPECT_EQ(rsa::sign_digest_info(broken, view(bytes()), view(tiny_digest)).size(), 0);
  }
  rsa::private_key small;
  ASSERT_TRUE(rsa::generate_key(small, 512, 65537));
  EXPECT_EQ(rsa::sign_digest(small, view(sha512), kivo::hash::algorithm::sha512).size(), 0);
  EXPECT_EQ(rsa::sign_digest(small, view(sha256), kivo::hash::algorithm::sha256).size(), 64);
}

TEST(RsaSignatures, ForgedSignatureWithGarbageParametersUnderExponentThree) {
  // A 2048-bit key with e = 3; the forger knows only the public key. Under a
  // parsing verifier the garbage in the DigestInfo parameters absorbs the
  // cube root's error (Bleichenbacher 2006 style); the full comparison refuses it.
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  pki_test::scratch_dir dir;
  ASSERT_TRUE(dir.run("openssl genrsa -traditional -3 -out key.pem 2048")) << dir.log();
  rsa::private_key key;
  ASSERT_TRUE(read_pkcs1(key, pem_block(dir, "key.pem")));
  ASSERT_EQ(to_hex(key.public_exponent.data, key.public_exponent.size), "03");
  // The lifting below needs an odd last byte: pick the message accordingly.
  bytes data, digest;
  for (int i = 0;; ++i) {
    data = crypto_test::text_bytes("forged " + std::to_string(i));
    digest = digest_of(kivo::hash::algorithm::sha256, data);
    if (digest.back() & 1) break;
  }
  // 00 01 FF*8 00 | SEQUENCE { SEQUENCE { OID sha256, OCTET STRING garbage }, OCTET STRING digest }
  // with the garbage long enough that the cube root lands inside it.
  const int k = 256;
  const int garbage = k - 68;  // what the headers, padding and digest leave
  bytes prefix{0x00, 0x01};
  prefix.insert(prefix.end(), 8, 0xFF);
  prefix.push_back(0x00);
  const int algorithm_len = 11 + 4 + garbage;
  const int info_len = 4 + algorithm_len + 2 + 32;
  const bytes head = {0x30, 0x82, uint8_t(info_len >> 8), uint8_t(info_len), 0x30, 0x82, uint8_t(algorithm_len >> 8),
                      uint8_t(algorithm_len), 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                      0x04, 0x82, uint8_t(garbage >> 8), uint8_t(garbage)};
  // Put the DigestInfo tail (OCTET STRING digest) at the end, garbage in between.
  bytes target = prefix;
  target.insert(target.end(), head.begin(), head.end());
  const size_t garbage_at = target.size();
  target.resize(size_t(k) - 34, 0);
  target.push_back(0x04);
  target.push_back(0x20);
  target.insert(target.end(), digest.begin(), digest.end());
  ASSERT_EQ(target.size(), size_t(k));
  // The forgery: the low bits of s solve s^3 = suffix mod 2^(8*34) (bit by
  // bit), the high bits are the cube root of the head, so s^3 shows the head
  // and the digest with garbage between them.
  bn t(target), s, cube, two, rem;
  BN_CTX* ctx = BN_CTX_new();
  // Low part: s0^3 == suffix (mod 2^(8*34)); the suffix is odd when the digest is.
  bytes suffix(target.end() - 34, target.end());
  bn low(suffix), s0;
  BN_one(s0.v);
  for (int bit = 1; bit < 8 * 34; ++bit) {
    BN_sqr(cube.v, s0.v, ctx);
    BN_mul(cube.v, cube.v, s0.v, ctx);
    BN_mask_bits(cube.v, bit + 1);
    bn masked_low(suffix);
    BN_mask_bits(masked_low.v, bit + 1);
    if (BN_cmp(cube.v, masked_low.v) != 0) BN_set_bit(s0.v, bit);
  }
  // High part: the cube root of the prefix and head followed by zeros.
  bytes high(target.begin(), target.begin() + long(garbage_at));
  high.resize(size_t(k), 0);
  bn h(high), root;
  // Integer cube root by bisection.
  bn lo, hi;
  BN_zero(lo.v);
  BN_one(hi.v);
  BN_lshift(hi.v, hi.v, 8 * k / 3 + 8);
  while (BN_cmp(lo.v, hi.v) < 0) {
    bn mid;
    BN_add(mid.v, lo.v, hi.v);
    BN_add_word(mid.v, 1);
    BN_rshift1(mid.v, mid.v);
    BN_sqr(cube.v, mid.v, ctx);
    BN_mul(cube.v, cube.v, mid.v, ctx);
    if (BN_cmp(cube.v, h.v) <= 0)
      BN_copy(lo.v, mid.v);
    else {
      BN_sub(hi.v, mid.v, BN_value_one());
    }
  }
  // Combine: clear the low 8*34 bits of the root + 1 and put s0 there.
  // Rounded up to the next multiple of 2^(8*34), so that the cube stays above
  // the head (the excess stays inside the garbage).
  BN_rshift(root.v, lo.v, 8 * 34);
  BN_add_word(root.v, 1);
  BN_lshift(root.v, root.v, 8 * 34);
  BN_add(root.v, root.v, s0.v);
  bytes forged(size_t(k), 0);
  BN_bn2binpad(root.v, forged.data(), k);
  BN_CTX_free(ctx);
  // The forgery's cube has the right head and the right digest at the end.
  bytes em = forged;
  rsa::public_operation(kivo::array_ref<uint8_t>(em.data(), k), key);
  ASSERT_TRUE(std::equal(target.begin(), target.begin() + long(garbage_at), em.begin())) << to_hex(em);
  ASSERT_TRUE(std::equal(target.end() - 34, target.end(), em.end() - 34));
  // A verifier that parses the block instead of rebuilding it would accept it.
  {
    size_t i = 2;
    while (em[i] == 0xFF) ++i;
    kivo::asn1::bytes_view rest = view(em).skip(int32_t(i + 1)), info, octets;
    pkc::algorithm_identifier named;
    ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, info, rest) && rest.empty());
    ASSERT_TRUE(named.read(info) && named.is(oids::id_sha256));
    ASSERT_TRUE(kivo::asn1::read_expected_element(4, octets, info) && info.empty());
    ASSERT_EQ(bytes(octets.begin(), octets.end()), digest);
  }
  const kivo::array_const_ref<uint8_t> pieces[1] = {view(data)};
  EXPECT_EQ(rsa::verify(key, nullptr, view(forged), pieces, 1), result::bad_encoding);
  EXPECT_EQ(rsa::verify_digest(view(forged), view(digest), key, kivo::hash::algorithm::sha256), result::bad_encoding);
}

TEST(RsaKeyGeneration, SizesAndStructure) {
  struct row {
    int bits;
    bool ok;
  } rows[] = {{28, false}, {30, false}, {54, false}, {29, true}, {31, true}, {55, true}, {64, true}};
  for (const row& r : rows) {
    rsa::private_key key;
    const uint8_t marker = 0x42;
    key.modulus = kivo::array_const_ref<uint8_t>(&marker, 1);
    EXPECT_EQ(rsa::generate_key(key, r.bits, 65537), r.ok) << r.bits;
    if (!r.ok) {
      EXPECT_EQ(key.modulus.size, 1) << r.bits;
      continue;
    }
    EXPECT_EQ(kivo::math::unbounded_unsigned_integer::bit_length_of_bytes(key.modulus.ref()), r.bits) << r.bits;
  }
  // An even or too small public exponent would make the prime search endless.
  for (int e : {65536, 2, 1, 0, -3}) {
    rsa::private_key key;
    EXPECT_FALSE(rsa::generate_key(key, 64, e)) << e;
    EXPECT_EQ(key.modulus.size, 0) << e;
  }
  rsa::private_key three;
  ASSERT_TRUE(rsa::generate_key(three, 256, 3));
  EXPECT_EQ(to_hex(three.public_exponent.data, three.public_exponent.size), "03");
  // Cancelled at the first poll: nothing changes.
  rsa::private_key cancelled;
  int polls = 0;
  EXPECT_FALSE(rsa::generate_key(cancelled, 1024, 65537, kivo::callback<bool()>([&polls] { return ++polls > 0; })));
  EXPECT_EQ(cancelled.modulus.size, 0);
  EXPECT_EQ(polls, 1);
}

TEST(RsaKeyGeneration, A2048BitKeyPassesOpensslCheck) {
  rsa::private_key key;
  ASSERT_TRUE(rsa::generate_key(key, 2048, 65537));
  const bytes p = secret(key.prime1), q = secret(key.prime2), d = secret(key.private_exponent),
              dp = secret(key.exponent1), dq = secret(key.exponent2), qinv = secret(key.coefficient);
  EXPECT_EQ(kivo::math::unbounded_unsigned_integer::bit_length_of_bytes(view(p)), 1061);
  // 2^2047 / p and 2^2048 / p lie on either side of 2^987, so q has 987 or 988 bits.
  const int32_t q_bits = kivo::math::unbounded_unsigned_integer::bit_length_of_bytes(view(q));
  EXPECT_TRUE(q_bits == 987 || q_bits == 988) << q_bits;
  EXPECT_EQ(kivo::math::unbounded_unsigned_integer::bit_length_of_bytes(key.modulus.ref()), 2048);
  for (const bytes* b : {&p, &q, &d, &dp, &dq, &qinv}) EXPECT_NE((*b)[0], 0);
  EXPECT_NE(key.modulus.data[0], 0);
  // e d == 1 mod lcm(p - 1, q - 1) and qInv q == 1 mod p.
  BN_CTX* ctx = BN_CTX_new();
  bn P(p), Q(q), D(d), E(bytes{0x01, 0x00, 0x01}), QI(qinv), p1, q1, g, l, t;
  BN_sub(p1.v, P.v, BN_value_one());
  BN_sub(q1.v, Q.v, BN_value_one());
  BN_gcd(g.v, p1.v, q1.v, ctx);
  BN_mul(l.v, p1.v, q1.v, ctx);
  BN_div(l.v, nullptr, l.v, g.v, ctx);
  BN_mod_mul(t.v, E.v, D.v, l.v, ctx);
  EXPECT_TRUE(BN_is_one(t.v));
  BN_mod_mul(t.v, QI.v, Q.v, P.v, ctx);
  EXPECT_TRUE(BN_is_one(t.v));
  BN_CTX_free(ctx);
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  pki_test::scratch_dir dir;
  dir.write("key.der", write_pkcs1(key));
  EXPECT_TRUE(dir.run("openssl rsa -check -noout -inform DER -in key.der")) << dir.log();
  EXPECT_NE(dir.log().find("RSA key ok"), std::string::npos) << dir.log();
  // A signature made with it verifies under openssl.
  const bytes data = crypto_test::text_bytes("generated");
  dir.write("data.bin", data);
  dir.write("sig.bin", to_bytes(rsa::sign_sha256(key, view(data))));
  ASSERT_TRUE(dir.run("openssl rsa -inform DER -in key.der -pubout -out pub.pem"));
  EXPECT_TRUE(dir.run("openssl dgst -sha256 -verify pub.pem -signature sig.bin data.bin")) << dir.log();
}

TEST(RsaKeys, OtherPrimeInfosAreKeptButNotUsedForSigning) {
  // A version 1 key with one OtherPrimeInfo: signing uses the first two primes.
  openssl_key k(1024);
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  ASSERT_TRUE(k.ok);
  bytes content(k.pkcs1.begin() + 4, k.pkcs1.end());  // 30 82 xx xx
  content[2] = 0x01;  // version 1
  const bytes extra = from_hex("300b3009020105020101020101");
  content.insert(content.end(), extra.begin(), extra.end());
  kivo::asn1::bytes_view in = view(content);
  rsa::private_key multi;
  ASSERT_TRUE(multi.read_der_content(in));
  EXPECT_EQ(multi.other_prime_infos.size(), 1);
  const bytes digest = digest_of(kivo::hash::algorithm::sha256, crypto_test::text_bytes("x"));
  EXPECT_EQ(to_bytes(rsa::sign_digest(multi, view(digest), kivo::hash::algorithm::sha256)),
            to_bytes(rsa::sign_digest(k.key, view(digest), kivo::hash::algorithm::sha256)));
}

}  // namespace rsa_test
