// Prime fields, point groups and the named curves: the 22 curves against
// OpenSSL's constants, n G = O, scalar multiples against OpenSSL, square
// roots, the group law's special cases, recognition by value and by object
// identifier, and the ECParameters writer.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>

#include "ec_dh_test_support.h"
#include "kivo_public_key_cryptography_ecc.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace ecc_curve_test {

namespace {

using ec_dh_test::bytes;
using ec_dh_test::mpz;
namespace ecc = kivo::public_key_cryptography::ecc;
using uui = kivo::math::unbounded_unsigned_integer;
using field_fp = kivo::math::hidden::unbounded_field_fp;
using group_fp = kivo::math::elliptic_curve::hidden::group<field_fp>;
using ecc::point;

const int curve_nids[22] = {NID_secp112r1,       NID_secp112r2,       NID_secp128r1,       NID_secp128r2,
                            NID_secp160k1,       NID_secp160r1,       NID_secp160r2,       NID_secp192k1,
                            NID_X9_62_prime192v1, NID_secp224k1,      NID_secp224r1,       NID_secp256k1,
                            NID_X9_62_prime256v1, NID_secp384r1,      NID_secp521r1,       NID_brainpoolP160r1,
                            NID_brainpoolP192r1, NID_brainpoolP224r1, NID_brainpoolP256r1, NID_brainpoolP320r1,
                            NID_brainpoolP384r1, NID_brainpoolP512r1};

mpz from_bn(const BIGNUM* b) {
  std::vector<uint8_t> v(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  return mpz(bytes(v.begin(), v.end()));
}
mpz from_uui(const uui& x) {
  const uui::view l = x.limbs();
  return mpz(std::vector<uint32_t>(l.data(), l.data() + l.count()));
}
uui to_uui(const mpz& m, int32_t limbs) {
  std::vector<uint32_t> l = m.limbs(static_cast<size_t>(limbs));
  uui x;
  x.assign(uui::view(l.data(), limbs));
  return x;
}
bool same(const uui& x, const mpz& m) { return mpz_cmp(from_uui(x).v, m.v) == 0; }

struct openssl_curve {
  explicit openssl_curve(int nid) : group(EC_GROUP_new_by_curve_name(nid)) {
    EC_GROUP_get_curve(group, p, a, b, ctx);
    EC_GROUP_get_order(group, n, ctx);
    EC_GROUP_get_cofactor(group, h, ctx);
    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, ctx);
  }
  ~openssl_curve() {
    EC_GROUP_free(group);
    for (BIGNUM* x : {p, a, b, n, h, gx, gy}) BN_free(x);
    BN_CTX_free(ctx);
  }
  // k G as affine coordinates; false for the point at infinity.
  bool multiply(const mpz& k, mpz& x, mpz& y) {
    BIGNUM* kb = BN_new();
    BN_hex2bn(&kb, k.hex().c_str());
    EC_POINT* R = EC_POINT_new(group);
    EC_POINT_mul(group, R, kb, nullptr, nullptr, ctx);
    bool finite = !EC_POINT_is_at_infinity(group, R);
    if (finite) {
      BIGNUM *rx = BN_new(), *ry = BN_new();
      EC_POINT_get_affine_coordinates(group, R, rx, ry, ctx);
      x = from_bn(rx);
      y = from_bn(ry);
      BN_free(rx);
      BN_free(ry);
    }
    EC_POINT_free(R);
    BN_free(kb);
    return finite;
  }
  BN_CTX* ctx = BN_CTX_new();
  EC_GROUP* group;
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *n = BN_new(), *h = BN_new(), *gx = BN_new(), *gy = BN_new();
};

TEST(EccNamedCurves, EveryCurveHoldsThePublishedConstantsAndNTimesGIsInfinity) {
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    openssl_curve ref(curve_nids[k - 1]);
    ecc::curve c;
    ecc::named_curves::load(c, k);
    ASSERT_TRUE(c.group && c.order);
    EXPECT_TRUE(same(c.group->modulus(), from_bn(ref.p)));
    EXPECT_TRUE(same(c.group->a(), from_bn(ref.a)));
    EXPECT_TRUE(same(c.group->b(), from_bn(ref.b)));
    EXPECT_FALSE(c.generator.at_infinity);
    EXPECT_TRUE(same(c.generator.x, from_bn(ref.gx)));
    EXPECT_TRUE(same(c.generator.y, from_bn(ref.gy)));
    EXPECT_TRUE(same(c.order->modulus(), from_bn(ref.n)));
    EXPECT_EQ(c.cofactor, int32_t(BN_get_word(ref.h)));
    EXPECT_EQ(c.cofactor, (k == 2 || k == 4) ? 4 : 1);
    EXPECT_TRUE(c.group->is_on_curve(c.generator));
    point O;
    c.group->multiply(O, c.generator, c.order->modulus().limbs());
    EXPECT_TRUE(O.at_infinity);
    EXPECT_TRUE(O.x.is_zero() && O.y.is_zero());
  }
}

TEST(EccNamedCurves, ConstantsKeepTheirLimbCounts) {
  struct row {
    ecc::named_curve k;
    int32_t p, coefficient, n;
  } rows[] = {{3, 4, 5, 4}, {15, 17, 17, 17}, {1, 4, 4, 4}, {5, 5, 6, 6}, {13, 8, 9, 8}};
  for (const auto& r : rows) {
    ecc::curve c;
    ecc::named_curves::load(c, r.k);
    EXPECT_EQ(c.group->modulus().count(), r.p) << r.k;
    EXPECT_EQ(c.group->a().count(), r.coefficient) << r.k;
    EXPECT_EQ(c.group->b().count(), r.coefficient) << r.k;
    EXPECT_EQ(c.generator.x.count(), r.coefficient) << r.k;
    EXPECT_EQ(c.generator.y.count(), r.coefficient) << r.k;
    EXPECT_EQ(c.order->modulus().count(), r.n) << r.k;
  }
}

TEST(EccNamedCurves, ScalarMultiplesMatchOpenSsl) {
  std::mt19937 rng(140);
  for (ecc::named_curve k : {1, 5, 9, 11, 12, 13, 14, 15, 16, 19, 22}) {
    SCOPED_TRACE(k);
    openssl_curve ref(curve_nids[k - 1]);
    ecc::curve c;
    ecc::named_curves::load(c, k);
    const mpz n = from_bn(ref.n);
    for (int i = 0; i < 3; ++i) {
      // Random scalars below n, and n - 1 (the last multiple before O).
      mpz s;
      if (i < 2) {
        std::vector<uint32_t> l(20);
        for (auto& w : l) w = rng();
        mpz_mod(s.v, mpz(l).v, n.v);
      } else {
        mpz_sub_ui(s.v, n.v, 1);
      }
      mpz x, y;
      ASSERT_TRUE(ref.multiply(s, x, y));
      point R;
      const uui su = to_uui(s, 18);
      c.group->multiply(R, c.generator, su.limbs());
      ASSERT_FALSE(R.at_infinity);
      EXPECT_TRUE(same(R.x, x));
      EXPECT_TRUE(same(R.y, y));
    }
    // k = 1 gives G; k = 0 gives O; a scalar above n walks on: (n + 2) G = 2 G.
    point R;
    uui one;
    one.assign_word(1);
    c.group->multiply(R, c.generator, one.limbs());
    EXPECT_TRUE(!R.at_infinity && same(R.x, from_uui(c.generator.x)) && same(R.y, from_uui(c.generator.y)));
    uui zero;
    c.group->multiply(R, c.generator, zero.limbs());
    EXPECT_TRUE(R.at_infinity);
    mpz n2;
    mpz_add_ui(n2.v, n.v, 2);
    point twice_a, twice_b;
    c.group->multiply(twice_a, c.generator, to_uui(n2, 18).limbs());
    c.group->add(twice_b, c.generator, c.generator);
    EXPECT_TRUE(same(twice_a.x, from_uui(twice_b.x)) && same(twice_a.y, from_uui(twice_b.y)));
    // O times anything is O.
    point O;
    c.group->multiply(R, O, to_uui(n2, 18).limbs());
    EXPECT_TRUE(R.at_infinity);
  }
}

// A small curve with a point of order two: y^2 = x^3 + x over GF(23).
group_fp small_group() {
  uui p, a, b;
  p.assign_word(23);
  a.assign_word(1);
  b.assign_word(0);
  return group_fp(field_fp(static_cast<uui&&>(p)), static_cast<uui&&>(a), static_cast<uui&&>(b));
}

point affine(uint32_t x, uint32_t y) {
  point P;
  P.at_infinity = false;
  P.x.assign_word(x);
  P.y.assign_word(y);
  return P;
}

TEST(EccGroup, AdditionSpecialCases) {
  const group_fp g = small_group();
  // All points of the small curve, by brute force.
  std::vector<std::pair<uint32_t, uint32_t>> pts;
  for (uint32_t x = 0; x < 23; ++x)
    for (uint32_t y = 0; y < 23; ++y)
      if ((y * y) % 23 == (x * x * x + x) % 23) pts.push_back({x, y});
  ASSERT_FALSE(pts.empty());
  auto equal_points = [](const point& A, const point& B) {
    return A.at_infinity == B.at_infinity && uui::compare(A.x.limbs(), B.x.limbs()) == 0 &&
           uui::compare(A.y.limbs(), B.y.limbs()) == 0;
  };
  for (const auto& a : pts) {
    for (const auto& b : pts) {
      const point P = affine(a.first, a.second), Q = affine(b.first, b.second);
      EXPECT_TRUE(g.is_on_curve(P));
      point sum;
      g.add(sum, P, Q);
      // Projective addition agrees with the affine one, including the case
      // of equal y/Z ratios (u = 0, v != 0), P + (-P) and doubling.
      kivo::math::elliptic_curve::hidden::projective_point A, B, R;
      A.X = P.x;
      A.Y = P.y;
      A.Z.assign_word(1);
      B.X = Q.x;
      B.Y = Q.y;
      B.Z.assign_word(1);
      g.add_projective(R, A, B);
      point back;
      g.to_affine(back, R);
      EXPECT_TRUE(equal_points(back, sum)) << a.first << "," << a.second << " + " << b.first << "," << b.second;
      if (!sum.at_infinity) {
        EXPECT_TRUE(g.is_on_curve(sum));
      }
      // P + (-P) = O; P + P with y = 0 is O.
      if (a.first == b.first && (a.second + b.second) % 23 == 0) {
        EXPECT_TRUE(sum.at_infinity);
      }
    }
  }
  // O + P = P, P + O = P.
  point O, sum;
  const point P = affine(pts[1].first, pts[1].second);
  g.add(sum, O, P);
  EXPECT_TRUE(equal_points(sum, P));
  g.add(sum, P, O);
  EXPECT_TRUE(equal_points(sum, P));
  // (0, 0) has y = 0: doubling it gives O.
  g.add(sum, affine(0, 0), affine(0, 0));
  EXPECT_TRUE(sum.at_infinity);
}

TEST(EccGroup, CurveMembershipAndDecompression) {
  ecc::curve c;
  ecc::named_curves::load(c, 13);
  point O;
  EXPECT_TRUE(c.group->is_on_curve(O));
  // x = p or y = p is no element even where x mod p would fit.
  point P = c.generator;
  P.x.add(c.group->modulus().limbs());
  EXPECT_FALSE(c.group->is_on_curve(P));
  P = c.generator;
  P.y.add(c.group->modulus().limbs());
  EXPECT_FALSE(c.group->is_on_curve(P));
  P = c.generator;
  P.y.add(1u);
  EXPECT_FALSE(c.group->is_on_curve(P));

  // Both parities give the two roots; parity 2 and a non-square fail.
  for (ecc::named_curve k : {13, 11, 19, 15}) {
    ecc::curve cc;
    ecc::named_curves::load(cc, k);
    const mpz p = from_uui(cc.group->modulus());
    point even = cc.generator, odd = cc.generator;
    even.y.assign_word(0);
    odd.y.assign_word(1);
    ASSERT_TRUE(cc.group->decompress(even)) << k;
    ASSERT_TRUE(cc.group->decompress(odd)) << k;
    EXPECT_EQ(mpz_odd_p(from_uui(even.y).v), 0);
    EXPECT_NE(mpz_odd_p(from_uui(odd.y).v), 0);
    mpz sum;
    mpz_add(sum.v, from_uui(even.y).v, from_uui(odd.y).v);
    EXPECT_EQ(mpz_cmp(sum.v, p.v), 0) << k;
    EXPECT_TRUE(same(cc.generator.y, from_uui(even.y)) || same(cc.generator.y, from_uui(odd.y)));
    point bad = cc.generator;
    bad.y.assign_word(2);
    EXPECT_FALSE(cc.group->decompress(bad));
  }
  // An x whose right-hand side is no square.
  const mpz p = from_uui(c.group->modulus());
  int refused = 0;
  for (uint32_t x = 1; x < 40; ++x) {
    point Q;
    Q.x.assign_word(x);
    Q.y.assign_word(0);
    mpz rhs;
    mpz_set_ui(rhs.v, x);
    mpz_powm_ui(rhs.v, rhs.v, 3, p.v);
    mpz ax;
    mpz_mul_ui(ax.v, from_uui(c.group->a()).v, x);
    mpz_add(rhs.v, rhs.v, ax.v);
    mpz_add(rhs.v, rhs.v, from_uui(c.group->b()).v);
    mpz_mod(rhs.v, rhs.v, p.v);
    const bool square = mpz_legendre(rhs.v, p.v) >= 0;
    EXPECT_EQ(c.group->decompress(Q), square) << x;
    if (!square) ++refused;
  }
  EXPECT_GT(refused, 0);
  point far = c.generator;
  far.x = c.group->modulus();
  far.y.assign_word(0);
  EXPECT_FALSE(c.group->decompress(far));
}

TEST(EccField, SquareRootsInEveryBranch) {
  // secp256r1's p is 3 mod 4, secp224r1's 1 mod 8 (Lucas sequences), and
  // 2^255 - 19 is 5 mod 8.
  mpz p25519;
  mpz_ui_pow_ui(p25519.v, 2, 255);
  mpz_sub_ui(p25519.v, p25519.v, 19);
  ecc::curve c13, c11;
  ecc::named_curves::load(c13, 13);
  ecc::named_curves::load(c11, 11);
  std::vector<mpz> primes = {from_uui(c13.group->modulus()), from_uui(c11.group->modulus()), p25519};
  EXPECT_EQ(mpz_fdiv_ui(primes[0].v, 4), 3u);
  EXPECT_EQ(mpz_fdiv_ui(primes[1].v, 8), 1u);
  EXPECT_EQ(mpz_fdiv_ui(primes[2].v, 8), 5u);
  std::mt19937 rng(5);
  for (const mpz& p : primes) {
    const field_fp f(to_uui(p, 8));
    uui zero;
    EXPECT_TRUE(f.sqrt(zero));
    EXPECT_TRUE(zero.is_zero());
    int roots = 0, none = 0;
    for (int i = 0; i < 24; ++i) {
      std::vector<uint32_t> l(8);
      for (auto& w : l) w = rng();
      mpz g;
      mpz_mod(g.v, mpz(l).v, p.v);
      if (i % 2 == 0) mpz_powm_ui(g.v, g.v, 2, p.v);  // a square for sure
      uui x = to_uui(g, 8);
      const bool has = mpz_legendre(g.v, p.v) >= 0;
      ASSERT_EQ(f.sqrt(x), has) << p.hex() << " " << g.hex();
      if (!has) {
        ++none;
        continue;
      }
      ++roots;
      mpz r2;
      mpz_powm_ui(r2.v, from_uui(x).v, 2, p.v);
      EXPECT_EQ(mpz_cmp(r2.v, g.v), 0);
    }
    EXPECT_GT(roots, 0);
    EXPECT_GT(none, 0);
  }
  // Primes 3 and 5 report no root for a non-zero value.
  for (uint32_t small : {3u, 5u}) {
    uui m;
    m.assign_word(small);
    const field_fp f(static_cast<uui&&>(m));
    uui one;
    one.assign_word(1);
    EXPECT_FALSE(f.sqrt(one)) << small;
  }
}

TEST(EccField, MalformedModuliNeverHang) {
  // Composite moduli of the form 1 mod 8 take the Lucas branch, which ends
  // for a prime with probability one half per attempt but may never find a
  // root here: every value must still get an answer, and a root claimed
  // must be one.
  for (uint32_t m : {33u, 57u, 65u, 105u, 161u, 225u}) {
    uui mm;
    mm.assign_word(m);
    const field_fp f(static_cast<uui&&>(mm));
    for (uint32_t g = 0; g < m; ++g) {
      uui x;
      x.assign_word(g);
      if (f.sqrt(x)) {
        const uint64_t r = x.limbs()[x.count() - 1];
        EXPECT_EQ((r * r) % m, g) << m;
      }
    }
  }
  // No non-zero element below 0 or 1: 0 rather than an endless draw.
  for (uint32_t m : {0u, 1u}) {
    uui mm;
    mm.assign_word(m);
    const field_fp f(static_cast<uui&&>(mm));
    uui x;
    x.assign_word(5);
    f.random_nonzero_element(x);
    EXPECT_TRUE(x.is_zero());
  }
}

TEST(EccField, ArithmeticAgainstGmp) {
  std::mt19937 rng(7);
  // A named-size modulus (stack path) and a 50-limb one (integer path).
  for (int limbs : {8, 17, 50}) {
    std::vector<uint32_t> ml(static_cast<size_t>(limbs));
    for (auto& w : ml) w = rng();
    ml[0] |= 0x80000000;
    ml.back() |= 1;
    const mpz m(ml);
    const field_fp f(to_uui(m, limbs));
    for (int i = 0; i < 20; ++i) {
      std::vector<uint32_t> xl(static_cast<size_t>(limbs)), yl(static_cast<size_t>(limbs));
      for (auto& w : xl) w = rng();
      for (auto& w : yl) w = rng();
      mpz x, y, want;
      mpz_mod(x.v, mpz(xl).v, m.v);
      mpz_mod(y.v, mpz(yl).v, m.v);
      uui a = to_uui(x, limbs + 1);
      f.multiply(a, to_uui(y, limbs).limbs());
      mpz_mul(want.v, x.v, y.v);
      mpz_mod(want.v, want.v, m.v);
      EXPECT_TRUE(same(a, want));
      a = to_uui(x, limbs);
      f.square(a);
      mpz_mul(want.v, x.v, x.v);
      mpz_mod(want.v, want.v, m.v);
      EXPECT_TRUE(same(a, want));
      a = to_uui(x, limbs);
      f.add(a, to_uui(y, limbs).limbs());
      mpz_add(want.v, x.v, y.v);
      mpz_mod(want.v, want.v, m.v);
      EXPECT_TRUE(same(a, want));
      a = to_uui(x, limbs);
      f.subtract(a, to_uui(y, limbs).limbs());
      mpz_sub(want.v, x.v, y.v);
      mpz_mod(want.v, want.v, m.v);
      EXPECT_TRUE(same(a, want));
      a = to_uui(x, limbs);
      f.negate(a);
      mpz_sub(want.v, m.v, x.v);
      EXPECT_TRUE(same(a, want));
      // reduce of a value many limbs longer than the modulus.
      std::vector<uint32_t> big(size_t(3 * limbs + 5));
      for (auto& w : big) w = rng();
      a = to_uui(mpz(big), 3 * limbs + 5);
      f.reduce(a);
      mpz_mod(want.v, mpz(big).v, m.v);
      EXPECT_TRUE(same(a, want));
    }
    // x * x with x aliasing its operand; negate(0) = 0; invert(0) = 0;
    // power(x, 0) = 1.
    uui z;
    f.negate(z);
    EXPECT_TRUE(z.is_zero());
    f.invert(z);
    EXPECT_TRUE(z.is_zero());
    uui x = to_uui(m, limbs);
    x.subtract(uui::view(&ml.back(), 1));  // some value below m
    uui e;
    f.power(x, e.limbs());
    EXPECT_TRUE(same(x, mpz(std::vector<uint32_t>{1})));
  }
}

TEST(EccField, ProductsNearTheLimitsOfTheDivision) {
  // Moduli of odd and even limb counts with top digits that make the
  // quotient estimate go wrong (all ones, a lone top bit, a top limb of 1),
  // and factors next to the modulus, against GMP.
  std::mt19937 rng(11);
  for (int limbs : {1, 2, 3, 4, 5, 8, 9, 16, 17, 39, 40}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<uint32_t> ml(static_cast<size_t>(limbs));
      for (auto& w : ml) w = shape == 1 ? 0xFFFFFFFFu : rng();
      if (shape == 2) {
        std::fill(ml.begin(), ml.end(), 0u);
        ml[0] = 0x80000000u;
      }
      if (shape == 3) ml[0] = 1;
      ml.back() |= 1;
      const mpz m(ml);
      const field_fp f(to_uui(m, limbs));
      std::vector<mpz> values(6);
      mpz_sub_ui(values[0].v, m.v, 1);
      mpz_sub_ui(values[1].v, m.v, 2);
      mpz_set_ui(values[2].v, 1);
      mpz_fdiv_q_2exp(values[3].v, m.v, 1);
      for (int i = 4; i < 6; ++i) {
        std::vector<uint32_t> l(static_cast<size_t>(limbs));
        for (auto& w : l) w = (i == 4) ? 0xFFFFFFFFu : rng();
        mpz_mod(values[i].v, mpz(l).v, m.v);
      }
      for (const mpz& x : values) {
        for (const mpz& y : values) {
          uui a = to_uui(x, limbs + 2);
          f.multiply(a, to_uui(y, limbs).limbs());
          mpz want;
          mpz_mul(want.v, x.v, y.v);
          mpz_mod(want.v, want.v, m.v);
          ASSERT_TRUE(same(a, want)) << limbs << " limbs, shape " << shape << ": " << x.hex() << " * " << y.hex();
        }
      }
    }
  }
}

TEST(EccField, RandomNonzeroElementsStayInside) {
  uui three;
  three.assign_word(3);
  const field_fp f(static_cast<uui&&>(three));
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 200; ++i) {
    uui x;
    f.random_nonzero_element(x);
    ASSERT_EQ(uui::bit_length(x.limbs()) <= 2, true);
    const uint32_t v = x.limbs()[x.count() - 1];
    ASSERT_TRUE(v == 1 || v == 2) << v;
    ++seen[v];
  }
  EXPECT_GT(seen[1], 40);
  EXPECT_GT(seen[2], 40);
  // A 521-bit order (66 bytes, not a multiple of four) is covered evenly
  // enough that the top bit is set about half the time.
  ecc::curve c;
  ecc::named_curves::load(c, 15);
  int top = 0;
  for (int i = 0; i < 64; ++i) {
    uui x;
    c.order->random_nonzero_element(x);
    ASSERT_TRUE(c.order->is_nonzero_element(x.limbs()));
    if (uui::bit_length(x.limbs()) == 521) ++top;
  }
  EXPECT_GT(top, 10);
  EXPECT_LT(top, 54);
}

TEST(EccNamedCurves, RecognitionByValue) {
  ecc::curve c;
  ecc::named_curves::load(c, 13);
  // Extra leading zero limbs: the built-in group at its own limb counts.
  uui p(c.group->modulus(), 32 * 12), a(c.group->a(), 32 * 12), b(c.group->b(), 32 * 12);
  EXPECT_EQ(p.count(), 12);
  auto g = ecc::hidden::group::create(p, a, b);
  EXPECT_EQ(g->modulus().count(), 8);
  EXPECT_EQ(g->a().count(), 9);
  // b changed by one: copies with the argument's counts.
  b.add(1u);
  auto copied = ecc::hidden::group::create(p, a, b);
  EXPECT_EQ(copied->modulus().count(), 12);
  EXPECT_EQ(uui::compare(copied->b().limbs(), b.limbs()), 0);

  // Fields: the secp112 prime (4 limbs), secp160k1's 161-bit order (6
  // limbs, the built-in field), anything else copied.
  ecc::curve c2, c5;
  ecc::named_curves::load(c2, 2);
  ecc::named_curves::load(c5, 5);
  auto f = ecc::hidden::field::create(uui(c2.group->modulus(), 32 * 7));
  EXPECT_EQ(f->modulus().count(), 4);
  EXPECT_EQ(uui::compare(f->modulus().limbs(), c2.group->modulus().limbs()), 0);
  f = ecc::hidden::field::create(uui(c5.order->modulus(), 32 * 9));
  EXPECT_EQ(f->modulus().count(), 6);
  uui other(c5.order->modulus(), 32 * 9);
  other.add(2u);
  f = ecc::hidden::field::create(other);
  EXPECT_EQ(f->modulus().count(), 9);
}

TEST(EccNamedCurves, ObjectIdentifiersAndTlsNumbers) {
  struct row {
    std::vector<uint32_t> arcs;
    bool found;
    ecc::named_curve k;
  } rows[] = {{{1, 2, 840, 10045, 3, 1, 7}, true, 13},
              {{1, 3, 36, 3, 3, 2, 8, 1, 1, 7}, true, 19},
              {{1, 3, 132, 0, 10}, true, 12},
              {{1, 3, 132, 0, 35, 0}, false, 0},
              {{1, 3, 132, 0, 1}, false, 0},  // sect163k1, a binary-field curve
              {{1, 3, 132, 0}, false, 0}};
  for (const auto& r : rows) {
    ecc::named_curve k = -7;
    EXPECT_EQ(ecc::named_curves::from_object_identifier(
                  kivo::array_const_ref<uint32_t>(r.arcs.data(), int32_t(r.arcs.size())), k),
              r.found);
    EXPECT_EQ(k, r.found ? r.k : -7);
  }
  kivo::array<uint32_t> arcs{9, 9};
  EXPECT_FALSE(ecc::named_curves::object_identifier(0, arcs));
  EXPECT_FALSE(ecc::named_curves::object_identifier(23, arcs));
  EXPECT_EQ(arcs.size(), 2);
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    ASSERT_TRUE(ecc::named_curves::object_identifier(k, arcs));
    ecc::named_curve back = 0;
    EXPECT_TRUE(ecc::named_curves::from_object_identifier(arcs.ref(), back));
    EXPECT_EQ(back, k);
  }
  struct tls_row {
    int32_t tls;
    ecc::named_curve k;
  } tls[] = {{23, 13}, {26, 19}, {28, 22}, {27, 21}, {15, 5}, {25, 15}, {14, 0}, {29, 0}};
  for (const auto& t : tls) EXPECT_EQ(ecc::named_curves::from_tls_named_curve(t.tls), t.k) << t.tls;
}

std::string der_hex(const ecc::domain_parameters& d) {
  kivo::string out;
  ecc::write_parameters(out, d);
  return crypto_test::to_hex(reinterpret_cast<const uint8_t*>(out.data()), size_t(out.size()));
}

TEST(EccNamedCurves, WritesParameters) {
  ecc::domain_parameters d;
  d.curve = 13;
  EXPECT_EQ(der_hex(d), "06082a8648ce3d030107");
  d.curve = 14;
  EXPECT_EQ(der_hex(d), "06052b81040022");
  d.curve = 19;
  EXPECT_EQ(der_hex(d), "06092b2403030208010107");
  d.curve = 13;
  d.p = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("\x01"), 1));
  EXPECT_EQ(der_hex(d), "0500");
  ecc::domain_parameters e;
  EXPECT_EQ(der_hex(e), "0500");
  const uint8_t one[1] = {1};
  e.p = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  e.a = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  e.b = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  e.generator = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  EXPECT_EQ(der_hex(e), "0500") << "an empty order is inconsistent";
  e.order = kivo::fixed_buffer(kivo::array_const_ref<uint8_t>(one, 1));
  EXPECT_EQ(der_hex(e).substr(0, 2), "30");
}

}  // namespace

}  // namespace ecc_curve_test
