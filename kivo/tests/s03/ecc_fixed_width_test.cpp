// The fixed-width (constant-time) field and group against the unbounded
// implementation and OpenSSL on all 22 named curves: scalar multiples at the
// edges (0, 1, n - 1, n, n + 1, the widest scalar), points at infinity,
// points outside the prime-order subgroup and of small order on the curves
// with cofactor 4, the group law, every field operation, and ECDSA with a
// fixed nonce giving the same bytes on both.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and ECDSA_do_verify are the reference here
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>

#include "ec_dh_test_support.h"
#include "kivo_public_key_cryptography_ecc.h"

namespace ecc_fixed_width_test {

namespace {

using ec_dh_test::bytes;
using ec_dh_test::mpz;
namespace ecc = kivo::public_key_cryptography::ecc;
using uui = kivo::math::unbounded_unsigned_integer;
using ecc::point;

const int nids[22] = {NID_secp112r1,        NID_secp112r2,       NID_secp128r1,       NID_secp128r2,
                      NID_secp160k1,        NID_secp160r1,       NID_secp160r2,       NID_secp192k1,
                      NID_X9_62_prime192v1, NID_secp224k1,       NID_secp224r1,       NID_secp256k1,
                      NID_X9_62_prime256v1, NID_secp384r1,       NID_secp521r1,       NID_brainpoolP160r1,
                      NID_brainpoolP192r1,  NID_brainpoolP224r1, NID_brainpoolP256r1, NID_brainpoolP320r1,
                      NID_brainpoolP384r1,  NID_brainpoolP512r1};

uui random_below(std::mt19937& rng, const uui& bound, int32_t limbs) {
  std::vector<uint32_t> l(size_t(limbs) + 2);
  for (auto& w : l) w = rng();
  uui x;
  x.assign(uui::view(l.data(), int32_t(l.size())));
  x.reduce(bound);
  uui out(limbs);
  uui::copy_limbs(out.limbs(), x.limbs());
  return out;
}

uui word(uint32_t w, int32_t limbs) {
  uui x(limbs);
  x.limbs()[limbs - 1] = w;
  return x;
}

uui plus(const uui& a, uint32_t w, int32_t limbs) {
  uui x(limbs);
  uui::copy_limbs(x.limbs(), a.limbs());
  uui::add_word(x.limbs(), w);
  return x;
}

bool equal(const uui& a, const uui& b) { return uui::compare(a.limbs(), b.limbs()) == 0; }

::testing::AssertionResult same_point(const point& a, const point& b) {
  if (a.at_infinity != b.at_infinity) return ::testing::AssertionFailure() << "infinity differs";
  if (a.at_infinity) return a.x.is_zero() && a.y.is_zero() ? ::testing::AssertionSuccess()
                                                            : ::testing::AssertionFailure() << "infinity not (0, 0)";
  if (!equal(a.x, b.x) || !equal(a.y, b.y)) return ::testing::AssertionFailure() << "coordinates differ";
  return ::testing::AssertionSuccess();
}

struct both {
  explicit both(ecc::named_curve k) {
    ecc::named_curves::load(c, k);
    reference = ecc::named_curves::make_unbounded_group(k);
    reference_order = ecc::named_curves::make_unbounded_order_field(k);
  }
  ecc::curve c;
  kivo::auto_ptr<ecc::hidden::group::implementation> reference;
  kivo::auto_ptr<ecc::hidden::field::implementation> reference_order;
  const uui& n() const { return c.order->modulus(); }
  // Scalars at the group's own widths: the order's limb count (the base
  // table's path) and a wide one.
  int32_t scalar_limbs() const { return n().count(); }
};

// A random point on the curve (any order) from the unbounded decompression.
point random_point(std::mt19937& rng, const both& b) {
  for (;;) {
    point P;
    P.at_infinity = false;
    P.x = random_below(rng, b.c.group->modulus(), b.c.group->modulus().count());
    P.y.assign_word(rng() & 1u);
    if (b.reference->decompress(P)) return P;
  }
}

std::string hex_of(const uui& x) {
  const uui::view l = x.limbs();
  return mpz(std::vector<uint32_t>(l.data(), l.data() + l.count())).hex();
}

BIGNUM* to_bn(const uui& x) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex_of(x).c_str());
  return b;
}

::testing::AssertionResult same_as_openssl(const point& ours, const EC_GROUP* g, const EC_POINT* P, BN_CTX* ctx) {
  if (EC_POINT_is_at_infinity(g, P)) return ours.at_infinity ? ::testing::AssertionSuccess()
                                                             : ::testing::AssertionFailure() << "not infinity";
  if (ours.at_infinity) return ::testing::AssertionFailure() << "infinity";
  BIGNUM *x = BN_new(), *y = BN_new();
  EC_POINT_get_affine_coordinates(g, P, x, y, ctx);
  BIGNUM* ox = to_bn(ours.x);
  BIGNUM* oy = to_bn(ours.y);
  const bool same = BN_cmp(x, ox) == 0 && BN_cmp(y, oy) == 0;
  for (BIGNUM* v : {x, y, ox, oy}) BN_free(v);
  return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "coordinates differ";
}

}  // namespace

TEST(EccFixedWidth, ScalarMultiplesMatchTheUnboundedGroupOnEveryCurve) {
  std::mt19937 rng(33);
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    both b(k);
    const int32_t w = b.scalar_limbs();
    const uui& n = b.n();
    uui n_minus_1(n);
    uui::subtract_word(n_minus_1.limbs(), 1);
    std::vector<uui> scalars = {word(0, w), word(1, w), word(2, w), word(15, w), word(16, w), n_minus_1,
                                uui(n), plus(n, 1, w + 1), plus(n, 2, 18), uui(18)};
    // The widest scalar of the width: every bit set.
    uui all(w);
    uui::fill(all.limbs(), 0xFFFFFFFFu);
    scalars.push_back(all);
    for (int i = 0; i < 6; ++i) scalars.push_back(random_below(rng, n, w));
    // A short scalar in a short integer (a key with leading zero bytes).
    scalars.push_back(word(rng() | 1u, 1));
    const point Q = random_point(rng, b);
    point O;
    for (const point& P : {b.c.generator, Q, O}) {
      for (const uui& s : scalars) {
        point fixed, reference;
        b.c.group->multiply(fixed, P, s.limbs());
        b.reference->multiply(reference, P, s.limbs());
        EXPECT_TRUE(same_point(fixed, reference)) << "scalar count " << s.count();
      }
    }
  }
}

TEST(EccFixedWidth, PointsOutsideTheSubgroupAndOfSmallOrderOnCofactorCurves) {
  std::mt19937 rng(4);
  for (ecc::named_curve k : {2, 4}) {
    SCOPED_TRACE(k);
    both b(k);
    const int32_t w = b.scalar_limbs() + 1;
    int small_order = 0;
    for (int trial = 0; trial < 12; ++trial) {
      const point Q = random_point(rng, b);
      // T = n Q has order 1, 2 or 4.
      point T;
      b.reference->multiply(T, Q, b.n().limbs());
      if (!T.at_infinity) ++small_order;
      uui four_n(b.n(), 32 * w);
      four_n.shift_left(2);
      std::vector<uui> scalars = {word(1, w), word(2, w), word(3, w), word(4, w), word(5, w), uui(b.n()),
                                  four_n, random_below(rng, four_n, w)};
      for (const point& P : {Q, T}) {
        for (const uui& s : scalars) {
          point fixed, reference;
          b.c.group->multiply(fixed, P, s.limbs());
          b.reference->multiply(reference, P, s.limbs());
          EXPECT_TRUE(same_point(fixed, reference));
        }
      }
      // Sums whose difference has order 2: the formulas' exceptional case.
      point sum_fixed, sum_reference, QT;
      b.reference->add(QT, Q, T);
      for (const point* pair : std::initializer_list<const point*>{&T, &QT, &Q}) {
        b.c.group->add(sum_fixed, Q, *pair);
        b.reference->add(sum_reference, Q, *pair);
        EXPECT_TRUE(same_point(sum_fixed, sum_reference));
        b.c.group->add(sum_fixed, T, *pair);
        b.reference->add(sum_reference, T, *pair);
        EXPECT_TRUE(same_point(sum_fixed, sum_reference));
      }
    }
    EXPECT_GT(small_order, 0);
  }
}

TEST(EccFixedWidth, GroupLawMatchesOnEveryCurve) {
  std::mt19937 rng(5);
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    both b(k);
    const point P = random_point(rng, b);
    const point Q = random_point(rng, b);
    point minus_P = P;
    uui neg(b.c.group->modulus());
    neg.subtract(P.y.limbs());
    minus_P.y.assign(neg.limbs());
    point O;
    const point* points[] = {&P, &Q, &minus_P, &O, &b.c.generator};
    for (const point* x : points)
      for (const point* y : points) {
        point fixed, reference;
        b.c.group->add(fixed, *x, *y);
        b.reference->add(reference, *x, *y);
        EXPECT_TRUE(same_point(fixed, reference));
      }
  }
}

TEST(EccFixedWidth, FieldOperationsMatchTheUnboundedField) {
  std::mt19937 rng(6);
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    both b(k);
    auto fixed_p = ecc::hidden::field::create(b.c.group->modulus());
    const ecc::hidden::field::implementation* fixed[] = {b.c.order.get(), fixed_p.get()};
    for (int which = 0; which < 2; ++which) {
      const ecc::hidden::field::implementation& f = *fixed[which];
      const uui& m = f.modulus();
      const kivo::math::hidden::unbounded_field_fp r(m);
      const int32_t w = m.count();
      uui m_minus_1(m);
      uui::subtract_word(m_minus_1.limbs(), 1);
      std::vector<uui> values = {word(0, w), word(1, w), m_minus_1, random_below(rng, m, w),
                                 random_below(rng, m, w), random_below(rng, m, w)};
      for (const uui& x : values) {
        for (const uui& y : values) {
          uui a(x), c(x);
          EXPECT_TRUE(equal(f.add(a, y.limbs()), r.add(c, y.limbs())));
          a = x, c = x;
          EXPECT_TRUE(equal(f.subtract(a, y.limbs()), r.subtract(c, y.limbs())));
          a = x, c = x;
          EXPECT_TRUE(equal(f.multiply(a, y.limbs()), r.multiply(c, y.limbs())));
          a = x, c = x;
          EXPECT_TRUE(equal(f.divide(a, y.limbs()), r.divide(c, y.limbs())));
          a = x, c = x;
          EXPECT_TRUE(equal(f.power(a, y.limbs()), r.power(c, y.limbs())));
        }
        uui a(x), c(x);
        EXPECT_TRUE(equal(f.negate(a), r.negate(c)));
        a = x, c = x;
        EXPECT_TRUE(equal(f.invert(a), r.invert(c)));
        EXPECT_EQ(f.is_element(x.limbs()), r.is_element(x.limbs()));
        EXPECT_EQ(f.is_nonzero_element(x.limbs()), r.is_nonzero_element(x.limbs()));
      }
      // Reduction of values at and beyond the width, and membership at the
      // bound.
      uui wide(2 * w + 1);
      uui::fill(wide.limbs(), 0xFFFFFFFFu);
      uui ones(w);
      uui::fill(ones.limbs(), 0xFFFFFFFFu);
      for (const uui& x : {uui(m), plus(m, 1, w + 1), ones, wide, random_below(rng, wide, 2 * w)}) {
        uui a(x), c(x);
        EXPECT_TRUE(equal(f.reduce(a), r.reduce(c)));
        EXPECT_EQ(f.is_element(x.limbs()), r.is_element(x.limbs()));
        EXPECT_EQ(f.is_nonzero_element(x.limbs()), r.is_nonzero_element(x.limbs()));
      }
    }
  }
}

namespace {

// An order field whose "random" nonces come from a list: the test seam for
// fixed-nonce signatures.
class fixed_nonces final : public ecc::hidden::field::implementation {
 public:
  fixed_nonces(kivo::auto_ptr<ecc::hidden::field::implementation> inner, std::vector<uui> nonces)
      : f(static_cast<kivo::auto_ptr<ecc::hidden::field::implementation>&&>(inner)), k(std::move(nonces)) {}
  const uui& modulus() const override { return f->modulus(); }
  bool is_element(ecc::limb_view y) const override { return f->is_element(y); }
  bool is_nonzero_element(ecc::limb_view y) const override { return f->is_nonzero_element(y); }
  uui& reduce(uui& x) const override { return f->reduce(x); }
  uui& add(uui& x, ecc::limb_view y) const override { return f->add(x, y); }
  uui& subtract(uui& x, ecc::limb_view y) const override { return f->subtract(x, y); }
  uui& negate(uui& x) const override { return f->negate(x); }
  uui& multiply(uui& x, ecc::limb_view y) const override { return f->multiply(x, y); }
  uui& invert(uui& x) const override { return f->invert(x); }
  uui& divide(uui& x, ecc::limb_view y) const override { return f->divide(x, y); }
  uui& power(uui& x, ecc::limb_view e) const override { return f->power(x, e); }
  uui& random_nonzero_element(uui& x) const override {
    x = k[next++ % k.size()];
    return x;
  }
  kivo::auto_ptr<ecc::hidden::field::implementation> f;
  std::vector<uui> k;
  mutable size_t next = 0;
};

}  // namespace

TEST(EccFixedWidth, FixedNonceSignaturesAreByteIdenticalAndOpenSslVerifiesThem) {
  std::mt19937 rng(7);
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    both b(k);
    const int32_t w = b.scalar_limbs();
    uui n_minus_1(b.n());
    uui::subtract_word(n_minus_1.limbs(), 1);
    const std::vector<uui> nonces = {word(1, w), n_minus_1, random_below(rng, b.n(), w), word(rng() | 1u, 1)};
    ecc::curve fixed, reference;
    ecc::named_curves::load(fixed, k);
    ecc::named_curves::load(reference, k);
    reference.group = ecc::named_curves::make_unbounded_group(k);
    fixed.order.reset(new fixed_nonces(ecc::named_curves::make_order_field(k), nonces));
    reference.order.reset(new fixed_nonces(ecc::named_curves::make_unbounded_order_field(k), nonces));
    const uui d = random_below(rng, b.n(), w);
    point Q;
    reference.group->multiply(Q, reference.generator, d.limbs());
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nids[k - 1]);
    EC_POINT* q = EC_POINT_new(g);
    BIGNUM* qx = to_bn(Q.x);
    BIGNUM* qy = to_bn(Q.y);
    ASSERT_EQ(EC_POINT_set_affine_coordinates(g, q, qx, qy, nullptr), 1);
    EC_KEY* key = EC_KEY_new();
    EC_KEY_set_group(key, g);
    EC_KEY_set_public_key(key, q);
    for (size_t i = 0; i < nonces.size(); ++i) {
      bytes digest(32);
      for (auto& x : digest) x = uint8_t(rng());
      uui e;
      ecc::hidden::digest_to_integer(e, uui::bit_length(b.n().limbs()),
                                     kivo::array_const_ref<uint8_t>(digest.data(), int32_t(digest.size())));
      ecc::hidden::integer_pair a, c;
      ASSERT_TRUE(ecc::hidden::sign_integer(a, e, d, fixed));
      ASSERT_TRUE(ecc::hidden::sign_integer(c, e, d, reference));
      EXPECT_TRUE(equal(a.r, c.r));
      EXPECT_TRUE(equal(a.s, c.s));
      EXPECT_TRUE(ecc::hidden::verify_integer(a, e, Q, fixed));
      EXPECT_TRUE(ecc::hidden::verify_integer(a, e, Q, reference));
      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, to_bn(a.r), to_bn(a.s));
      EXPECT_EQ(ECDSA_do_verify(digest.data(), int(digest.size()), sig, key), 1);
      ECDSA_SIG_free(sig);
    }
    EC_KEY_free(key);
    EC_POINT_free(q);
    EC_GROUP_free(g);
    for (BIGNUM* x : {qx, qy}) BN_free(x);
  }
}

TEST(EccFixedWidth, GeneratorMultiplesMatchOpenSslOnEveryCurve) {
  std::mt19937 rng(8);
  BN_CTX* ctx = BN_CTX_new();
  for (ecc::named_curve k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    both b(k);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nids[k - 1]);
    for (int i = 0; i < 4; ++i) {
      // s G on the base table, then t (s G) on the variable-base path.
      const uui s = random_below(rng, b.n(), b.scalar_limbs());
      const uui t = random_below(rng, b.n(), b.scalar_limbs());
      point R, S;
      b.c.group->multiply(R, b.c.generator, s.limbs());
      b.c.group->multiply(S, R, t.limbs());
      BIGNUM* sb = to_bn(s);
      BIGNUM* tb = to_bn(t);
      EC_POINT* P = EC_POINT_new(g);
      EC_POINT_mul(g, P, sb, nullptr, nullptr, ctx);
      EXPECT_TRUE(same_as_openssl(R, g, P, ctx));
      EC_POINT_mul(g, P, nullptr, P, tb, ctx);
      EXPECT_TRUE(same_as_openssl(S, g, P, ctx));
      EC_POINT_free(P);
      BN_free(sb);
      BN_free(tb);
    }
    EC_GROUP_free(g);
  }
  BN_CTX_free(ctx);
}

}  // namespace ecc_fixed_width_test
