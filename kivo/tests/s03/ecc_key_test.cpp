// Elliptic-curve keys, ECDH and ECDSA: descriptions that do or do not build
// a curve, point decoding, the result codes, RFC 5903 and RFC 7027 vectors,
// and agreement with OpenSSL and python3-cryptography both ways.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and ECDSA_do_sign/verify are the reference here
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <random>

#include "ec_dh_test_support.h"
#include "kivo_public_key_cryptography_ecc.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace ecc_key_test {

namespace {

using ec_dh_test::bytes;
using ec_dh_test::mpz;
namespace ecc = kivo::public_key_cryptography::ecc;
using uui = kivo::math::unbounded_unsigned_integer;
using crypto_test::from_hex;
using crypto_test::to_hex;

const int curve_nids[23] = {0,
                            NID_secp112r1,       NID_secp112r2,       NID_secp128r1,       NID_secp128r2,
                            NID_secp160k1,       NID_secp160r1,       NID_secp160r2,       NID_secp192k1,
                            NID_X9_62_prime192v1, NID_secp224k1,      NID_secp224r1,       NID_secp256k1,
                            NID_X9_62_prime256v1, NID_secp384r1,      NID_secp521r1,       NID_brainpoolP160r1,
                            NID_brainpoolP192r1, NID_brainpoolP224r1, NID_brainpoolP256r1, NID_brainpoolP320r1,
                            NID_brainpoolP384r1, NID_brainpoolP512r1};

kivo::array_const_ref<uint8_t> view(const bytes& b) { return kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())); }
bytes of(const kivo::fixed_buffer& b) { return bytes(b.data, b.data + b.size); }
bytes of(const kivo::protected_bytes& b) {
  kivo::protected_bytes::access open(b);
  return bytes(open.bytes().begin(), open.bytes().end());
}
kivo::protected_bytes secret_of(const bytes& b) {
  kivo::protected_bytes p;
  p.assign(view(b));
  return p;
}
kivo::fixed_buffer buffer_of(const bytes& b) { return kivo::fixed_buffer(view(b)); }

kivo::auto_ptr<ecc::curve> named(ecc::named_curve k) {
  ecc::domain_parameters d;
  d.curve = k;
  return ecc::make_curve(d);
}

// An OpenSSL key on the curve: from our private bytes, or a fresh one.
struct openssl_key {
  openssl_key(int nid, const bytes* private_bytes) : key(EC_KEY_new_by_curve_name(nid)) {
    if (!private_bytes) {
      EC_KEY_generate_key(key);
      return;
    }
    BIGNUM* d = BN_bin2bn(private_bytes->data(), int(private_bytes->size()), nullptr);
    EC_KEY_set_private_key(key, d);
    EC_POINT* Q = EC_POINT_new(EC_KEY_get0_group(key));
    EC_POINT_mul(EC_KEY_get0_group(key), Q, d, nullptr, nullptr, nullptr);
    EC_KEY_set_public_key(key, Q);
    EC_POINT_free(Q);
    BN_free(d);
  }
  ~openssl_key() { EC_KEY_free(key); }
  bytes public_point() const {
    const EC_GROUP* g = EC_KEY_get0_group(key);
    size_t n = EC_POINT_point2oct(g, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    bytes out(n);
    EC_POINT_point2oct(g, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, out.data(), n, nullptr);
    return out;
  }
  bytes private_bytes() const {
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    bytes out(size_t(BN_num_bytes(d)));
    BN_bn2bin(d, out.data());
    return out;
  }
  // ECDH x coordinate with a peer's encoded point, padded to the field size.
  bytes derive(const bytes& peer) const {
    const EC_GROUP* g = EC_KEY_get0_group(key);
    EC_POINT* P = EC_POINT_new(g);
    EXPECT_EQ(EC_POINT_oct2point(g, P, peer.data(), peer.size(), nullptr), 1);
    bytes out(size_t((EC_GROUP_get_degree(g) + 7) / 8));
    ECDH_compute_key(out.data(), out.size(), P, key, nullptr);
    EC_POINT_free(P);
    return out;
  }
  EC_KEY* key;
};

ecc::signature signature_of(const bytes& r, const bytes& s) {
  ecc::signature sig;
  sig.r = buffer_of(r);
  sig.s = buffer_of(s);
  return sig;
}

bool openssl_verifies(int nid, const bytes& pub, const bytes& digest, const ecc::signature& sig) {
  EC_KEY* key = EC_KEY_new_by_curve_name(nid);
  EC_POINT* Q = EC_POINT_new(EC_KEY_get0_group(key));
  EC_POINT_oct2point(EC_KEY_get0_group(key), Q, pub.data(), pub.size(), nullptr);
  EC_KEY_set_public_key(key, Q);
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig.r.data, sig.r.size, nullptr), BN_bin2bn(sig.s.data, sig.s.size, nullptr));
  const int ok = ECDSA_do_verify(digest.data(), int(digest.size()), s, key);
  ECDSA_SIG_free(s);
  EC_POINT_free(Q);
  EC_KEY_free(key);
  return ok == 1;
}

TEST(EccKeyCurve, DescriptionsThatBuildACurve) {
  const uint8_t one[1] = {1};
  auto filled = [&](ecc::domain_parameters& d, int which) {
    kivo::fixed_buffer* f[5] = {&d.p, &d.a, &d.b, &d.generator, &d.order};
    for (int i = 0; i < 5; ++i)
      if (i != which) *f[i] = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  };
  struct row {
    ecc::named_curve k;
    int filled;  // -1 none, 5 all, else all but this one
    int32_t cofactor;
    bool valid;
    bool builds;
  } rows[] = {{13, -1, 0, true, true},  {13, -1, 1, false, false}, {23, -1, 0, true, false},
              {-1, -1, 0, true, false}, {0, -1, 0, false, false},  {0, 4, 0, false, false},
              {0, 0, 0, false, false},  {13, 5, 0, false, false}};
  for (const auto& r : rows) {
    ecc::domain_parameters d;
    d.curve = r.k;
    d.cofactor = r.cofactor;
    if (r.filled >= 0) filled(d, r.filled);
    EXPECT_EQ(d.is_valid(), r.valid) << r.k << " " << r.filled;
    EXPECT_EQ(bool(ecc::make_curve(d)), r.builds) << r.k << " " << r.filled;
  }
  // A non-empty p on a named curve is refused.
  ecc::domain_parameters d;
  d.curve = 13;
  d.p = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  EXPECT_FALSE(d.is_valid());
  EXPECT_FALSE(ecc::make_curve(d));
  // assign leaves the receiver unchanged on failure.
  ecc::curve c;
  ecc::domain_parameters p384;
  p384.curve = 14;
  ASSERT_TRUE(c.assign(p384));
  EXPECT_FALSE(c.assign(d));
  EXPECT_EQ(c.group->modulus().count(), 12);
}

// OpenSSL's explicit parameters of a named curve, as the DER integers carry
// them (p with a leading zero byte when its top bit is set).
ecc::domain_parameters explicit_parameters(int nid) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *n = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_GROUP_get_order(g, n, nullptr);
  const int L = (BN_num_bits(p) + 7) / 8;
  auto fixed = [](const BIGNUM* x, int len) {
    bytes out(size_t(len), 0);
    BN_bn2binpad(x, out.data(), len);
    return out;
  };
  ecc::domain_parameters d;
  d.p = buffer_of(fixed(p, L + 1));
  d.a = buffer_of(fixed(a, L));
  d.b = buffer_of(fixed(b, L));
  size_t gn = EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  bytes gen(gn);
  EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen.data(), gn, nullptr);
  d.generator = buffer_of(gen);
  d.order = buffer_of(fixed(n, BN_num_bytes(n)));
  d.cofactor = 1;
  for (BIGNUM* x : {p, a, b, n}) BN_free(x);
  EC_GROUP_free(g);
  return d;
}

TEST(EccKeyCurve, ExplicitParametersOfANamedCurveBehaveAsTheNamedCurve) {
  ecc::domain_parameters d = explicit_parameters(NID_X9_62_prime256v1);
  auto c = ecc::make_curve(d);
  ASSERT_TRUE(c);
  auto n = named(13);
  // Built from the built-in constants: the same limb counts.
  EXPECT_EQ(c->group->modulus().count(), n->group->modulus().count());
  EXPECT_EQ(c->order->modulus().count(), n->order->modulus().count());
  EXPECT_EQ(uui::compare(c->generator.x.limbs(), n->generator.x.limbs()), 0);
  // A key made on one verifies signatures made on the other.
  kivo::protected_bytes priv;
  kivo::fixed_buffer pub;
  int32_t r = -1;
  ecc::generate_key_pair(r, priv, pub, c);
  ASSERT_EQ(r, 0);
  const bytes digest(32, 0x5A);
  ecc::signature sig;
  ecc::sign(r, sig, view(digest), priv, c);
  ASSERT_EQ(r, 0);
  ecc::verify(r, sig, view(digest), pub.ref(), n);
  EXPECT_EQ(r, 0);

  // The generator compressed decodes to the same point.
  ecc::domain_parameters comp = explicit_parameters(NID_X9_62_prime256v1);
  bytes g = of(comp.generator);
  bytes compressed(g.begin(), g.begin() + 33);
  compressed[0] = uint8_t(2 + (g.back() & 1));
  comp.generator = buffer_of(compressed);
  auto cc = ecc::make_curve(comp);
  ASSERT_TRUE(cc);
  EXPECT_EQ(uui::compare(cc->generator.y.limbs(), n->generator.y.limbs()), 0);

  // a >= p or b >= p: refused. An uncompressed generator off the curve is
  // taken unchanged.
  ecc::domain_parameters bad = explicit_parameters(NID_X9_62_prime256v1);
  bad.a = buffer_of(of(bad.p));
  EXPECT_FALSE(ecc::make_curve(bad));
  bad = explicit_parameters(NID_X9_62_prime256v1);
  bad.b = buffer_of(of(bad.p));
  EXPECT_FALSE(ecc::make_curve(bad));
  ecc::domain_parameters off = explicit_parameters(NID_X9_62_prime256v1);
  bytes gg = of(off.generator);
  gg.back() ^= 1;
  off.generator = buffer_of(gg);
  auto oc = ecc::make_curve(off);
  ASSERT_TRUE(oc);
  EXPECT_FALSE(oc->group->is_on_curve(oc->generator));
  // A different curve given explicitly keeps copies: secp256r1 with b + 1.
  ecc::domain_parameters other = explicit_parameters(NID_X9_62_prime256v1);
  bytes b = of(other.b);
  b.back() ^= 1;
  other.b = buffer_of(b);
  auto ot = ecc::make_curve(other);
  ASSERT_TRUE(ot);
  EXPECT_EQ(ot->group->modulus().count(), 9);
}

TEST(EccKeyCurve, CurvesWhoseOrderIsNotTheGeneratorsEndSigningInsteadOfLooping) {
  // secp256r1 with the order given as 2: every nonce is 1, R = G, and x(G)
  // is even, so r is always 0. Signing gives up; verifying still answers.
  ecc::domain_parameters d = explicit_parameters(NID_X9_62_prime256v1);
  d.order = buffer_of({2});
  auto c = ecc::make_curve(d);
  ASSERT_TRUE(c);
  kivo::protected_bytes one = secret_of({1});
  ecc::signature sig;
  int32_t r = -1;
  const bytes digest(32, 7);
  ecc::sign(r, sig, view(digest), one, c);
  EXPECT_EQ(r, 1);
  // Order 1: no scalar is valid and key generation does not loop.
  d.order = buffer_of({1});
  auto c1 = ecc::make_curve(d);
  ASSERT_TRUE(c1);
  kivo::protected_bytes priv;
  kivo::fixed_buffer pub;
  ecc::generate_key_pair(r, priv, pub, c1);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(priv.empty());
  ecc::sign(r, sig, view(digest), one, c1);
  EXPECT_EQ(r, 2);
}

TEST(EccKeyCurve, DecodesPoints) {
  auto c = named(13);
  openssl_key k(NID_X9_62_prime256v1, nullptr);
  const bytes pub = k.public_point();
  ASSERT_EQ(pub.size(), 65u);
  bytes p_bytes(32);
  kivo::math::unbounded_unsigned_integer::to_bytes(kivo::array_ref<uint8_t>(p_bytes.data(), 32), c->group->modulus().limbs());
  bytes x_is_p = pub;
  std::copy(p_bytes.begin(), p_bytes.end(), x_is_p.begin() + 1);
  bytes y_is_p = pub;
  std::copy(p_bytes.begin(), p_bytes.end(), y_is_p.begin() + 33);
  bytes compressed(pub.begin(), pub.begin() + 33);
  compressed[0] = uint8_t(2 + (pub.back() & 1));
  bytes hybrid = pub;
  hybrid[0] = 6;
  bytes short_one(pub.begin(), pub.end() - 1);
  struct row {
    bytes in;
    bool ok;
    bool infinity;
  } rows[] = {{{0}, true, true},      {{}, false, false},         {{1}, false, false},    {pub, true, false},
              {x_is_p, false, false}, {y_is_p, false, false},     {compressed, true, false}, {hybrid, false, false},
              {short_one, false, false}};
  int i = 0;
  for (const auto& r : rows) {
    ecc::point P;
    P.at_infinity = false;
    P.x.assign_word(77);
    const bool ok = ecc::hidden::decode_point(P, view(r.in), *c);
    EXPECT_EQ(ok, r.ok) << i;
    if (ok) {
      EXPECT_EQ(P.at_infinity, r.infinity) << i;
      if (!r.infinity) {
        bytes x(32), y(32);
        uui::to_bytes(kivo::array_ref<uint8_t>(x.data(), 32), P.x.limbs());
        uui::to_bytes(kivo::array_ref<uint8_t>(y.data(), 32), P.y.limbs());
        EXPECT_EQ(x, bytes(pub.begin() + 1, pub.begin() + 33)) << i;
        EXPECT_EQ(y, bytes(pub.begin() + 33, pub.end())) << i;
      }
    } else {
      EXPECT_FALSE(P.at_infinity) << "unchanged on failure";
      EXPECT_EQ(P.x.limbs()[P.x.count() - 1], 77u);
    }
    ++i;
  }
}

TEST(EccKeyPair, GeneratedKeysHaveTheirFormAndMatchOpenSsl) {
  for (ecc::named_curve k : {13, 19, 15, 6}) {
    auto c = named(k);
    const int32_t L = (uui::bit_length(c->group->modulus().limbs()) + 7) / 8;
    const int32_t nbytes = (uui::bit_length(c->order->modulus().limbs()) + 7) / 8;
    for (int i = 0; i < 4; ++i) {
      kivo::protected_bytes priv;
      kivo::fixed_buffer pub;
      int32_t r = -1;
      ecc::generate_key_pair(r, priv, pub, c);
      ASSERT_EQ(r, 0);
      ASSERT_EQ(pub.size, 2 * L + 1);
      EXPECT_EQ(pub.data[0], 4);
      const bytes d = of(priv);
      ASSERT_LE(int32_t(d.size()), nbytes);
      ASSERT_GT(d.size(), 0u);
      EXPECT_NE(d[0], 0) << "no leading zero byte";
      openssl_key ref(curve_nids[k], &d);
      EXPECT_EQ(of(pub), ref.public_point()) << k;
    }
  }
  int32_t r = -1;
  kivo::protected_bytes priv;
  kivo::fixed_buffer pub;
  ecc::generate_key_pair(r, priv, pub, kivo::auto_ptr<ecc::curve>());
  EXPECT_EQ(r, 1);
}

TEST(EccEcdh, ResultCodes) {
  auto c = named(13);
  kivo::protected_bytes priv, secret;
  kivo::fixed_buffer pub;
  int32_t r = -1;
  ecc::generate_key_pair(r, priv, pub, c);
  bytes off = of(pub);
  off.back() ^= 1;
  bytes n(32);
  uui::to_bytes(kivo::array_ref<uint8_t>(n.data(), 32), c->order->modulus().limbs());
  const bytes peer = of(pub);
  struct row {
    bytes priv;
    bytes peer;
    bool curve;
    int32_t code;
  } rows[] = {{of(priv), peer, true, 0},   {of(priv), off, true, 3},  {of(priv), {0}, true, 3},
              {{0}, peer, true, 2},         {n, peer, true, 2},        {{}, peer, true, 2},
              {of(priv), {}, true, 3},      {of(priv), peer, false, 1}, {{}, {}, false, 2},
              {of(priv), {4, 1, 2}, true, 3}};
  int i = 0;
  for (const auto& row : rows) {
    kivo::protected_bytes p = secret_of(row.priv), out;
    const kivo::auto_ptr<ecc::curve> no_curve;
    ecc::compute_shared_secret(r, out, p, view(row.peer), row.curve ? c : no_curve);
    EXPECT_EQ(r, row.code) << i;
    if (r != 0) {
      EXPECT_TRUE(out.empty()) << i;
    }
    ++i;
  }
}

TEST(EccEcdh, PointsOutsideThePrimeOrderSubgroupAreRefused) {
  // secp112r2 has cofactor 4: three points in four lie outside the
  // subgroup of order n, and n Q is not the point at infinity for them.
  auto c = named(2);
  kivo::protected_bytes priv;
  kivo::fixed_buffer pub;
  int32_t r = -1;
  ecc::generate_key_pair(r, priv, pub, c);
  ASSERT_EQ(r, 0);
  int refused = 0, accepted = 0;
  for (uint32_t x = 1; x < 60; ++x) {
    ecc::point Q;
    Q.at_infinity = false;
    Q.x.assign_word(x);
    Q.y.assign_word(0);
    if (!c->group->decompress(Q)) continue;
    ecc::point nQ;
    c->group->multiply(nQ, Q, c->order->modulus().limbs());
    bytes enc(29, 0);
    enc[0] = 4;
    uui::to_bytes(kivo::array_ref<uint8_t>(enc.data() + 1, 14), Q.x.limbs());
    uui::to_bytes(kivo::array_ref<uint8_t>(enc.data() + 15, 14), Q.y.limbs());
    kivo::protected_bytes out;
    ecc::compute_shared_secret(r, out, priv, view(enc), c);
    EXPECT_EQ(r, nQ.at_infinity ? 0 : 3) << x;
    (nQ.at_infinity ? accepted : refused)++;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

TEST(EccEcdh, AgreesWithOpenSslOnEveryCurve) {
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    auto c = named(k);
    kivo::protected_bytes priv;
    kivo::fixed_buffer pub;
    int32_t r = -1;
    ecc::generate_key_pair(r, priv, pub, c);
    ASSERT_EQ(r, 0);
    openssl_key peer(curve_nids[k], nullptr);
    kivo::protected_bytes secret;
    ecc::compute_shared_secret(r, secret, priv, view(peer.public_point()), c);
    ASSERT_EQ(r, 0) << k;
    const bytes ours = of(secret);
    EXPECT_EQ(int32_t(ours.size()), (uui::bit_length(c->group->modulus().limbs()) + 7) / 8);
    EXPECT_EQ(ours, peer.derive(of(pub))) << k;
  }
  // secp521r1 secrets are always 66 bytes.
  auto c = named(15);
  for (int i = 0; i < 3; ++i) {
    kivo::protected_bytes a, b, s;
    kivo::fixed_buffer pa, pb;
    int32_t r;
    ecc::generate_key_pair(r, a, pa, c);
    ecc::generate_key_pair(r, b, pb, c);
    ecc::compute_shared_secret(r, s, a, pb.ref(), c);
    EXPECT_EQ(s.size(), 66);
  }
}

TEST(EccEcdh, AgreesWithPythonCryptography) {
  if (!ec_dh_test::have_python_cryptography()) GTEST_SKIP() << "python3 with the cryptography package is missing";
  ec_dh_test::temp_folder dir;
  dir.write_text("ecdh.py",
                 "import sys\n"
                 "from cryptography.hazmat.primitives.asymmetric import ec\n"
                 "curve = getattr(ec, sys.argv[1])()\n"
                 "peer = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(sys.argv[2]))\n"
                 "k = ec.generate_private_key(curve)\n"
                 "from cryptography.hazmat.primitives import serialization as s\n"
                 "print(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())\n"
                 "print(k.exchange(ec.ECDH(), peer).hex())\n");
  struct row {
    ecc::named_curve k;
    const char* name;
  } rows[] = {{13, "SECP256R1"}, {14, "SECP384R1"}, {15, "SECP521R1"}, {12, "SECP256K1"},
              {19, "BrainpoolP256R1"}, {21, "BrainpoolP384R1"}, {22, "BrainpoolP512R1"}, {9, "SECP192R1"}};
  for (const auto& row : rows) {
    auto c = named(row.k);
    kivo::protected_bytes priv, secret;
    kivo::fixed_buffer pub;
    int32_t r;
    ecc::generate_key_pair(r, priv, pub, c);
    const auto out = ec_dh_test::run("python3 " + dir.file("ecdh.py") + " " + row.name + " " + to_hex(of(pub)));
    ASSERT_EQ(out.code, 0) << row.name;
    const auto lines = ec_dh_test::lines(out.output);
    ASSERT_EQ(lines.size(), 2u);
    ecc::compute_shared_secret(r, secret, priv, view(from_hex(lines[0])), c);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(to_hex(of(secret)), lines[1]) << row.name;
  }
}

TEST(EccEcdh, Rfc5903AndRfc7027Vectors) {
  // RFC 5903 section 8.1 (256-bit random ECP group).
  {
    auto c = named(13);
    const bytes i = from_hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
    const bytes gr = from_hex(
        "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF6356FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
    const bytes gi = from_hex(
        "04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C37725811805271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
    kivo::protected_bytes priv = secret_of(i), secret;
    int32_t r;
    ecc::compute_shared_secret(r, secret, priv, view(gr), c);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(to_hex(of(secret)), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
    ecc::point G;
    ecc::hidden::decode_point(G, view(gi), *c);
    ecc::point iG;
    uui d((int32_t)8);
    uui::from_bytes(d.limbs(), view(i));
    c->group->multiply(iG, c->generator, d.limbs());
    EXPECT_EQ(uui::compare(iG.x.limbs(), G.x.limbs()), 0);
    EXPECT_EQ(uui::compare(iG.y.limbs(), G.y.limbs()), 0);
  }
  // RFC 7027 (brainpoolP256r1): A's key pair, B's private key and x
  // coordinate, and the shared x coordinate.
  {
    auto c = named(19);
    const bytes dA = from_hex("81DB1EE100150FF2EA338D708271BE38300CB54241D79950F77B063039804F1D");
    const bytes dB = from_hex("55E40BC41E37E3E2AD25C3C6654511FFA8474A91A0032087593852D3E7D76BD3");
    uui a((int32_t)8), b((int32_t)8);
    uui::from_bytes(a.limbs(), view(dA));
    uui::from_bytes(b.limbs(), view(dB));
    ecc::point QA, QB;
    c->group->multiply(QA, c->generator, a.limbs());
    c->group->multiply(QB, c->generator, b.limbs());
    bytes x(32), y(32);
    uui::to_bytes(kivo::array_ref<uint8_t>(x.data(), 32), QA.x.limbs());
    uui::to_bytes(kivo::array_ref<uint8_t>(y.data(), 32), QA.y.limbs());
    EXPECT_EQ(to_hex(x), "44106e913f92bc02a1705d9953a8414db95e1aaa49e81d9e85f929a8e3100be5");
    EXPECT_EQ(to_hex(y), "8ab4846f11caccb73ce49cbdd120f5a900a69fd32c272223f789ef10eb089bdc");
    uui::to_bytes(kivo::array_ref<uint8_t>(x.data(), 32), QB.x.limbs());
    EXPECT_EQ(to_hex(x), "8d2d688c6cf93e1160ad04cc4429117dc2c41825e1e9fca0addd34e6f1b39f7b");
    bytes encB(65);
    encB[0] = 4;
    uui::to_bytes(kivo::array_ref<uint8_t>(encB.data() + 1, 32), QB.x.limbs());
    uui::to_bytes(kivo::array_ref<uint8_t>(encB.data() + 33, 32), QB.y.limbs());
    kivo::protected_bytes priv = secret_of(dA), secret;
    int32_t r;
    ecc::compute_shared_secret(r, secret, priv, view(encB), c);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(to_hex(of(secret)), "89afc39d41d3b327814b80940b042590f96556ec91e6ae7939bce31f3a18bf2b");
  }
}

TEST(EccEcdsa, SignaturesVerifyBothWaysWithOpenSsl) {
  std::mt19937 rng(4);
  for (ecc::named_curve k : {13, 14, 15, 19, 22, 12, 6, 11}) {
    auto c = named(k);
    kivo::protected_bytes priv;
    kivo::fixed_buffer pub;
    int32_t r;
    ecc::generate_key_pair(r, priv, pub, c);
    const int32_t nbytes = (uui::bit_length(c->order->modulus().limbs()) + 7) / 8;
    for (size_t len : {size_t(20), size_t(32), size_t(48), size_t(64)}) {
      bytes digest(len);
      for (auto& b : digest) b = uint8_t(rng());
      ecc::signature sig;
      ecc::sign(r, sig, view(digest), priv, c);
      ASSERT_EQ(r, 0);
      EXPECT_EQ(sig.r.size, nbytes);
      EXPECT_EQ(sig.s.size, nbytes);
      EXPECT_TRUE(openssl_verifies(curve_nids[k], of(pub), digest, sig)) << k << " " << len;
      ecc::verify(r, sig, view(digest), pub.ref(), c);
      EXPECT_EQ(r, 0);
      // OpenSSL's signature of the same digest verifies with ours.
      const bytes d = of(priv);
      openssl_key ref(curve_nids[k], &d);
      ECDSA_SIG* os = ECDSA_do_sign(digest.data(), int(digest.size()), ref.key);
      const BIGNUM *orr, *oss;
      ECDSA_SIG_get0(os, &orr, &oss);
      bytes rb(size_t(BN_num_bytes(orr))), sb(size_t(BN_num_bytes(oss)));
      BN_bn2bin(orr, rb.data());
      BN_bn2bin(oss, sb.data());
      ECDSA_SIG_free(os);
      ecc::verify(r, signature_of(rb, sb), view(digest), pub.ref(), c);
      EXPECT_EQ(r, 0) << k << " " << len;
      // A changed digest does not verify.
      digest[0] ^= 0x80;
      ecc::verify(r, signature_of(rb, sb), view(digest), pub.ref(), c);
      EXPECT_EQ(r, 1);
    }
  }
}

TEST(EccEcdsa, EdgeCases) {
  auto c = named(13);
  kivo::protected_bytes priv;
  kivo::fixed_buffer pub;
  int32_t r = -1;
  ecc::generate_key_pair(r, priv, pub, c);
  const bytes digest(32, 0x11);
  ecc::signature sig;
  // An empty digest is refused before anything else is looked at.
  kivo::protected_bytes none;
  ecc::sign(r, sig, kivo::array_const_ref<uint8_t>(), none, kivo::auto_ptr<ecc::curve>());
  EXPECT_EQ(r, 4);
  ecc::sign(r, sig, view(digest), none, c);
  EXPECT_EQ(r, 2);
  ecc::sign(r, sig, view(digest), priv, kivo::auto_ptr<ecc::curve>());
  EXPECT_EQ(r, 1);
  kivo::protected_bytes zero = secret_of({0, 0});
  ecc::sign(r, sig, view(digest), zero, c);
  EXPECT_EQ(r, 2);

  ecc::sign(r, sig, view(digest), priv, c);
  ASSERT_EQ(r, 0);
  ecc::signature again;
  ecc::sign(r, again, view(digest), priv, c);
  EXPECT_NE(of(sig.r), of(again.r)) << "a fresh nonce each time";
  ecc::verify(r, again, view(digest), pub.ref(), c);
  EXPECT_EQ(r, 0);

  bytes n(32);
  uui::to_bytes(kivo::array_ref<uint8_t>(n.data(), 32), c->order->modulus().limbs());
  bytes n_plus(n);
  n_plus.back() += 1;
  struct row {
    bytes r, s;
    int32_t code;
  } rows[] = {{{0}, of(sig.s), 1}, {of(sig.r), {0}, 1}, {n, of(sig.s), 1}, {of(sig.r), n, 1}, {of(sig.r), n_plus, 1},
              {of(sig.r), of(sig.s), 0}};
  for (const auto& row : rows) {
    ecc::verify(r, signature_of(row.r, row.s), view(digest), pub.ref(), c);
    EXPECT_EQ(r, row.code);
  }
  // Bad input: empty digest, empty or bad public key, no curve.
  ecc::verify(r, sig, kivo::array_const_ref<uint8_t>(), pub.ref(), c);
  EXPECT_EQ(r, 3);
  ecc::verify(r, sig, view(digest), kivo::array_const_ref<uint8_t>(), c);
  EXPECT_EQ(r, 3);
  bytes off = of(pub);
  off.back() ^= 1;
  ecc::verify(r, sig, view(digest), view(off), c);
  EXPECT_EQ(r, 3);
  ecc::verify(r, sig, view(digest), view(bytes{0}), c);
  EXPECT_EQ(r, 3);
  ecc::verify(r, sig, view(digest), pub.ref(), kivo::auto_ptr<ecc::curve>());
  EXPECT_EQ(r, 3);

  // A one-byte digest is a small integer and still verifies.
  const bytes tiny = {0x2A};
  ecc::sign(r, sig, view(tiny), priv, c);
  ASSERT_EQ(r, 0);
  ecc::verify(r, sig, view(tiny), pub.ref(), c);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(openssl_verifies(NID_X9_62_prime256v1, of(pub), tiny, sig));
  // Of a 64-byte digest only the first 32 bytes count on secp256r1.
  bytes wide(64, 0x33);
  ecc::sign(r, sig, view(wide), priv, c);
  wide.resize(32);
  ecc::verify(r, sig, view(wide), pub.ref(), c);
  EXPECT_EQ(r, 0);

  // secp160r1's 161-bit order: r and s are 21 bytes.
  auto c6 = named(6);
  ecc::generate_key_pair(r, priv, pub, c6);
  ecc::sign(r, sig, view(digest), priv, c6);
  EXPECT_EQ(sig.r.size, 21);
  EXPECT_EQ(sig.s.size, 21);
}

}  // namespace

}  // namespace ecc_key_test
