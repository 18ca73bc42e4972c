#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_memory.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace math_unbounded_unsigned_integer_test {

namespace {

using kivo::math::unbounded_unsigned_integer;
using uui = unbounded_unsigned_integer;
using limbs = std::vector<uint32_t>;

uui::view view_of(limbs& l) { return uui::view(l.data(), static_cast<int32_t>(l.size())); }

// GMP number of a limb view (most significant limb first).
struct mpz {
  mpz_t z;
  mpz() { mpz_init(z); }
  explicit mpz(uui::view v) {
    mpz_init(z);
    if (v.size() > 0) mpz_import(z, static_cast<size_t>(v.size()), 1, sizeof(uint32_t), 0, 0, v.data());
  }
  explicit mpz(const uui& x) : mpz(x.limbs()) {}
  ~mpz() { mpz_clear(z); }
  mpz(const mpz&) = delete;
  std::string hex() const {
    char* s = mpz_get_str(nullptr, 16, z);
    std::string r(s);
    free(s);
    return r;
  }
};

std::string hex(uui::view v) { return mpz(v).hex(); }
std::string hex(const uui& x) { return hex(x.limbs()); }

uui from_limbs(limbs l) {
  uui x;
  x.assign(view_of(l));
  return x;
}

// Random values biased towards the limbs that exercise carries, borrows and
// the quotient-digit corrections; leading zero limbs appear too.
struct limb_generator {
  std::mt19937_64 rng{20240611};
  uint32_t limb() {
    static const uint32_t special[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001};
    if (rng() % 3 == 0) return special[rng() % 7];
    return static_cast<uint32_t>(rng());
  }
  limbs value(int max_limbs, bool nonzero = false) {
    int n = 1 + static_cast<int>(rng() % max_limbs);
    int zeros = rng() % 4 == 0 ? static_cast<int>(rng() % 3) : 0;
    limbs l(static_cast<size_t>(zeros), 0);
    for (int i = 0; i < n; ++i) l.push_back(limb());
    if (nonzero && uui::leading_zero_limbs(view_of(l)) == static_cast<int32_t>(l.size())) l.back() = 1 + (rng() % 5);
    return l;
  }
};

TEST(BigInteger, CompareAndLengths) {
  limbs a{0, 5}, b{5}, c{1, 0}, zero{0, 0}, mixed{0, 0x00010000, 0};
  EXPECT_EQ(uui::compare(view_of(a), view_of(b)), 0);
  EXPECT_EQ(uui::compare(view_of(c), view_of(b)), 1);
  EXPECT_EQ(uui::compare(view_of(b), view_of(c)), -1);
  EXPECT_EQ(uui::compare(view_of(zero), uui::view(nullptr, 0)), 0);
  EXPECT_EQ(uui::leading_zero_limbs(view_of(a)), 1);
  EXPECT_EQ(uui::leading_zero_limbs(view_of(zero)), 2);
  EXPECT_EQ(uui::bit_length(view_of(zero)), 0);
  EXPECT_EQ(uui::trailing_zero_bits(view_of(zero)), -1);
  EXPECT_EQ(uui::bit_length(view_of(mixed)), 49);
  EXPECT_EQ(uui::trailing_zero_bits(view_of(mixed)), 48);
  EXPECT_EQ(uui::bit_length(view_of(c)), 33);
}

TEST(BigInteger, WordOperationsAtFixedWidth) {
  limbs a{0, 0xFFFFFFFF, 0xFFFFFFFF};
  uui::add_word(view_of(a), 1);
  EXPECT_EQ(a, (limbs{1, 0, 0}));
  uui::subtract_word(view_of(a), 1);
  EXPECT_EQ(a, (limbs{0, 0xFFFFFFFF, 0xFFFFFFFF}));
  limbs top{0xFFFFFFFF, 0xFFFFFFFF};
  uui::add_word(view_of(top), 2);  // carry out of the first limb is lost
  EXPECT_EQ(top, (limbs{0, 1}));
  uui::subtract_word(view_of(top), 3);
  EXPECT_EQ(top, (limbs{0xFFFFFFFF, 0xFFFFFFFE}));
  limbs n{0, 1};
  uui::negate(view_of(n));
  EXPECT_EQ(n, (limbs{0xFFFFFFFF, 0xFFFFFFFF}));
  limbs z{0, 0};
  uui::negate(view_of(z));
  EXPECT_EQ(z, (limbs{0, 0}));
  limbs d{0x12345678, 0x9ABCDEF0, 0x0FEDCBA9};
  uint32_t divisor = 10007;
  const uint32_t rem = uui::remainder_word(view_of(d), 10007);
  mpz before(view_of(d));
  uui::divide_word(view_of(d), divisor);
  EXPECT_EQ(divisor, rem);
  EXPECT_EQ(mpz_fdiv_ui(before.z, 10007), rem);
  mpz_fdiv_q_ui(before.z, before.z, 10007);
  EXPECT_EQ(hex(view_of(d)), before.hex());
  EXPECT_EQ(uui::remainder_word(uui::view(nullptr, 0), 7), 0u);
}

TEST(BigInteger, Shifts) {
  struct {
    limbs in;
    int32_t bits;
    limbs left, right;
  } cases[] = {
      {{0x80000001}, 32, {0}, {0}},
      {{0x80000001}, 40, {0}, {0}},
      {{0x80000001}, 0, {0x80000001}, {0x80000001}},
      {{0x12345678, 0x9ABCDEF0}, 4, {0x23456789, 0xABCDEF00}, {0x01234567, 0x89ABCDEF}},
      {{0x12345678, 0x9ABCDEF0}, 36, {0xABCDEF00, 0}, {0, 0x01234567}},
      {{0x12345678, 0x9ABCDEF0, 0x11111111}, 64, {0x11111111, 0, 0}, {0, 0, 0x12345678}},
  };
  for (auto& c : cases) {
    limbs l = c.in, r = c.in;
    uui::shift_limbs_left(view_of(l), c.bits);
    uui::shift_limbs_right(view_of(r), c.bits);
    EXPECT_EQ(l, c.left) << c.bits;
    EXPECT_EQ(r, c.right) << c.bits;
  }
}

TEST(BigInteger, CopyLimbsReportsCutOffValue) {
  limbs src{0, 7, 8}, dst2(2, 0xAA), dst4(4, 0xAA);
  EXPECT_TRUE(uui::copy_limbs(view_of(dst2), view_of(src)));
  EXPECT_EQ(dst2, (limbs{7, 8}));
  EXPECT_TRUE(uui::copy_limbs(view_of(dst4), view_of(src)));
  EXPECT_EQ(dst4, (limbs{0, 0, 7, 8}));
  limbs one(1, 0);
  EXPECT_FALSE(uui::copy_limbs(view_of(one), view_of(src)));
  EXPECT_EQ(one, (limbs{8}));
  // Overlapping: shift a value down inside the same buffer.
  limbs buf{1, 2, 3, 4};
  EXPECT_FALSE(uui::copy_limbs(uui::view(buf.data() + 1, 3), uui::view(buf.data(), 4)));
  EXPECT_EQ(buf, (limbs{1, 2, 3, 4}));
  EXPECT_TRUE(uui::copy_limbs(uui::view(buf.data() + 1, 3), uui::view(buf.data(), 2)));
  EXPECT_EQ(buf, (limbs{1, 0, 1, 2}));
}

TEST(BigInteger, BytesConversion) {
  uint8_t value[] = {0x01, 0x02, 0x03};
  uui x(1);
  EXPECT_TRUE(uui::from_bytes(x.limbs(), kivo::bytes_ref(value, 3)));
  uint8_t two[2], five[5];
  EXPECT_FALSE(uui::to_bytes(uui::byte_view(two, 2), x.limbs()));
  EXPECT_EQ(two[0], 0x02);
  EXPECT_EQ(two[1], 0x03);
  EXPECT_TRUE(uui::to_bytes(uui::byte_view(five, 5), x.limbs()));
  EXPECT_EQ(std::vector<uint8_t>(five, five + 5), (std::vector<uint8_t>{0, 0, 1, 2, 3}));

  uint8_t padded[] = {0, 0, 0, 0, 0, 5}, over[] = {1, 0, 0, 0, 5};
  limbs one(1, 0xAA);
  EXPECT_TRUE(uui::from_bytes(view_of(one), kivo::bytes_ref(padded, 6)));
  EXPECT_EQ(one[0], 5u);
  EXPECT_FALSE(uui::from_bytes(view_of(one), kivo::bytes_ref(over, 5)));
  EXPECT_EQ(one[0], 5u);

  limbs three(3, 0xAA);
  uint8_t seven[] = {0x81, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(uui::from_bytes(view_of(three), kivo::bytes_ref(seven, 7)));
  EXPECT_EQ(three, (limbs{0, 0x00810203, 0x04050607}));
  EXPECT_EQ(uui::leading_zero_bytes(kivo::bytes_ref(padded, 6)), 5);
  EXPECT_EQ(uui::bit_length_of_bytes(kivo::bytes_ref(seven, 7)), 56);
  EXPECT_EQ(uui::bit_length_of_bytes(kivo::bytes_ref(padded, 5)), 0);
  // A limb of 2^24 does not fit three bytes.
  limbs big{0x01000000};
  uint8_t b3[3];
  EXPECT_FALSE(uui::to_bytes(uui::byte_view(b3, 3), view_of(big)));
  limbs fits{0, 0x00FFFFFF};
  EXPECT_TRUE(uui::to_bytes(uui::byte_view(b3, 3), view_of(fits)));
}

TEST(BigInteger, StorageInlineAndGrowth) {
  uui x;
  EXPECT_TRUE(x.is_inline());
  x.assign_word(7);
  EXPECT_TRUE(x.is_inline());
  x.add(x.limbs());  // doubling through a view into the receiver
  EXPECT_EQ(hex(x), "e");
  x.assign_word(0xFFFFFFFF);
  x.add(x.limbs());  // the top limb carries: grows
  EXPECT_EQ(hex(x), "1fffffffe");
  EXPECT_FALSE(x.is_inline());

  uui y(x, 256);
  EXPECT_EQ(y.count(), 8);
  EXPECT_EQ(hex(y), "1fffffffe");
  uui small;
  small.assign_word(3);
  y = std::move(small);  // longer target keeps its storage
  EXPECT_EQ(y.count(), 8);
  EXPECT_EQ(hex(y), "3");
  uui moved(std::move(y));
  EXPECT_EQ(hex(moved), "3");
  uui a, b;
  a.assign_word(5);
  b.assign_word(9, 100);
  a.swap(b);
  EXPECT_EQ(hex(a), "9");
  EXPECT_EQ(hex(b), "5");
  EXPECT_TRUE(b.is_inline());
  EXPECT_EQ(a.count(), 4);
  b.swap(b);
  EXPECT_EQ(hex(b), "5");
}

int freed_blocks = 0, freed_dirty = 0;
void check_limbs_freed(const void* p, size_t n) {
  ++freed_blocks;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const uint8_t*>(p)[i] != 0) {
      ++freed_dirty;
      return;
    }
}

TEST(BigInteger, ReleasedLimbsAreWiped) {
  freed_blocks = freed_dirty = 0;
  kivo::hidden::free_hook = check_limbs_freed;
  {
    uui m = from_limbs({0xC0000000, 0x12345678, 0x9ABCDEF1});
    uui b = from_limbs({0x77777777, 0x66666666});
    m.power_mod(b, m.limbs());  // temporaries, growth and exchanges of storage
    uui g = from_limbs({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    g.shift_left(200);
    g.inverse_mod(m.limbs());
    g.gcd(static_cast<const uui&>(m));
  }
  kivo::hidden::free_hook = nullptr;
  EXPECT_GT(freed_blocks, 10);
  EXPECT_EQ(freed_dirty, 0);
}

TEST(BigInteger, DivisionEdgeCases) {
  {
    uui u = from_limbs({12345});
    limbs v{0, 0};
    u.divide_by(view_of(v));
    EXPECT_TRUE(u.is_zero());
    EXPECT_EQ(v, (limbs{0, 0}));
  }
  struct {
    limbs u, v;
    const char *q, *r;
  } cases[] = {
      {{7}, {7}, "1", "0"},
      {{5}, {7}, "0", "5"},
      {{0, 1, 2}, {1, 2}, "1", "0"},
      {{1, 2}, {0, 0, 1, 3}, "0", "100000002"},
      // 2^64 - 1 held in two limbs, divided by a two-limb divisor: grows.
      {{0xFFFFFFFF, 0xFFFFFFFF}, {1, 0}, "ffffffff", "ffffffff"},
      // The first estimate of a quotient digit is 2^32.
      {{0x80000000, 0, 0x12345678}, {0x80000000, 0xFFFFFFFF}, nullptr, nullptr},
      {{0xFFFFFFFE, 0x7FFFFFFF, 0x35643C4F, 1}, {0x80000000, 0x80000001}, nullptr, nullptr},
      // The multiply-subtract borrows: the digit is one too large, v is added back.
      {{0xFFFFFFFF, 1, 0xAA2E29A4, 0}, {0x80000000, 0, 0xF637826B}, nullptr, nullptr},
  };
  for (auto& c : cases) {
    mpz mu(view_of(c.u)), mv(view_of(c.v)), q, r;
    mpz_fdiv_qr(q.z, r.z, mu.z, mv.z);
    uui u = from_limbs(c.u);
    limbs v = c.v;
    u.divide_by(view_of(v));
    EXPECT_EQ(hex(u), q.hex()) << mu.hex() << " / " << mv.hex();
    EXPECT_EQ(hex(view_of(v)), r.hex()) << mu.hex() << " / " << mv.hex();
    if (c.q) {
      EXPECT_EQ(hex(u), c.q);
      EXPECT_EQ(hex(view_of(v)), c.r);
    }
  }
  uui grow = from_limbs({0xFFFFFFFF, 0xFFFFFFFF});
  EXPECT_EQ(grow.count(), 2);
  limbs d{1, 0};
  grow.divide_by(view_of(d));
  EXPECT_EQ(grow.count(), 3);
}

TEST(BigInteger, FixedWidthDivisionInCallerBuffers) {
  // The way fixed-width callers divide: trivial check, then long division
  // with a dividend that has one spare limb on top.
  limbs u{0, 0x3B9ACA00, 0x12345678, 0x9ABCDEF0}, v{0, 0x1DCD6500, 0x00000007}, q(4, 0xAA);
  mpz mu(view_of(u)), mv(view_of(v)), eq, er;
  mpz_fdiv_qr(eq.z, er.z, mu.z, mv.z);
  const int32_t n = 2, m = 3;
  ASSERT_FALSE(uui::divide_trivial(view_of(u), view_of(v), n));
  uui::divide(view_of(u), view_of(v), view_of(q), m, n, m - n + 1);
  EXPECT_EQ(hex(view_of(q)), eq.hex());
  EXPECT_EQ(hex(view_of(v)), er.hex());
  EXPECT_EQ(q[0], 0u);
  EXPECT_EQ(q[1], 0u);
  EXPECT_EQ(hex(view_of(u)), er.hex());  // u keeps the remainder in its low limbs
}

TEST(BigInteger, DecimalDigitIntoOneLimbQuotient) {
  // Digit generation: r < 10 * s, where r may need one limb more than s; the
  // quotient (one decimal digit) goes into a single limb.
  limb_generator g;
  for (int iter = 0; iter < 2000; ++iter) {
    limbs s = g.value(5, true);
    if (uui::leading_zero_limbs(view_of(s)) + 2 > static_cast<int32_t>(s.size())) s.insert(s.begin(), 1);
    const uint32_t digit = static_cast<uint32_t>(g.rng() % 10);
    uui r = from_limbs(s);
    r.multiply(digit);
    limbs extra = g.value(static_cast<int>(s.size()));
    extra.resize(s.size());
    uui small = from_limbs(extra);
    small.reduce(from_limbs(s));  // below s
    r.add(small.limbs());
    limbs u(static_cast<size_t>(r.count()) + 1, 0);
    uui::copy_limbs(view_of(u), r.limbs());
    limbs v = s;
    uint32_t q = 0xAAAAAAAA;
    const int32_t n = static_cast<int32_t>(v.size()) - uui::leading_zero_limbs(view_of(v));
    if (uui::divide_trivial(view_of(u), view_of(v), n)) {
      q = u.back();
    } else {
      const int32_t m = static_cast<int32_t>(u.size()) - uui::leading_zero_limbs(view_of(u));
      uui::divide(view_of(u), view_of(v), uui::view(&q, 1), m, n, m - n + 1);
    }
    ASSERT_EQ(q, digit);
    ASSERT_EQ(hex(view_of(v)), hex(small));
  }
}

TEST(BigInteger, RandomArithmeticAgainstGmp) {
  limb_generator g;
  for (int iter = 0; iter < 3000; ++iter) {
    limbs la = g.value(12), lb = g.value(12);
    mpz a(view_of(la)), b(view_of(lb)), want;
    {
      uui x = from_limbs(la);
      x.add(view_of(lb));
      mpz_add(want.z, a.z, b.z);
      ASSERT_EQ(hex(x), want.hex());
    }
    {
      uui x = from_limbs(la);
      x.multiply(view_of(lb));
      mpz_mul(want.z, a.z, b.z);
      ASSERT_EQ(hex(x), want.hex());
      uui s = from_limbs(la);
      s.square();
      mpz_mul(want.z, a.z, a.z);
      ASSERT_EQ(hex(s), want.hex());
      uui self = from_limbs(la);
      self.multiply(self.limbs());
      ASSERT_EQ(hex(self), want.hex());
    }
    {
      const uint32_t w = g.limb();
      uui x = from_limbs(la);
      x.multiply(w);
      mpz_mul_ui(want.z, a.z, w);
      ASSERT_EQ(hex(x), want.hex());
      uui y = from_limbs(la);
      y.add(w);
      mpz_add_ui(want.z, a.z, w);
      ASSERT_EQ(hex(y), want.hex());
    }
    if (mpz_cmp(a.z, b.z) >= 0) {
      uui x = from_limbs(la);
      x.subtract(view_of(lb));
      mpz_sub(want.z, a.z, b.z);
      ASSERT_EQ(hex(x), want.hex());
    }
    {
      const int32_t bits = static_cast<int32_t>(g.rng() % 100);
      uui x = from_limbs(la);
      x.shift_left(bits);
      mpz_mul_2exp(want.z, a.z, static_cast<mp_bitcnt_t>(bits));
      ASSERT_EQ(hex(x), want.hex());
    }
  }
}

TEST(BigInteger, RandomDivisionAgainstGmp) {
  limb_generator g;
  for (int iter = 0; iter < 20000; ++iter) {
    limbs lu = g.value(16), lv = g.value(iter % 2 ? 3 : 10);
    mpz mu(view_of(lu)), mv(view_of(lv)), q, r;
    uui u = from_limbs(lu);
    limbs v = lv;
    u.divide_by(view_of(v));
    if (mpz_sgn(mv.z) == 0) {
      ASSERT_TRUE(u.is_zero());
      ASSERT_EQ(uui::leading_zero_limbs(view_of(v)), static_cast<int32_t>(v.size()));
      continue;
    }
    mpz_fdiv_qr(q.z, r.z, mu.z, mv.z);
    ASSERT_EQ(hex(u), q.hex()) << mu.hex() << " / " << mv.hex();
    ASSERT_EQ(hex(view_of(v)), r.hex()) << mu.hex() << " / " << mv.hex();
    uui red = from_limbs(lu);
    red.reduce(from_limbs(lv));
    ASSERT_EQ(hex(red), r.hex());
  }
}

TEST(BigInteger, ModularOperationsEdgeCases) {
  uui m = from_limbs({7});
  uui b = from_limbs({3});
  b.inverse_mod(m.limbs());
  EXPECT_EQ(hex(b), "5");
  uui two = from_limbs({2});
  two.inverse_mod(from_limbs({4}).limbs());
  EXPECT_EQ(hex(two), "0");

  limbs zero{0, 0}, one{1};
  uui base = from_limbs({0x12345678, 0x9ABCDEF0});  // larger than the modulus
  uui modulus = from_limbs({1, 0x00000003});
  uui p = base;
  modulus.power_mod(p, view_of(zero));
  EXPECT_EQ(hex(p), "1");
  uui q = base;
  uui unit = from_limbs({1});
  unit.power_mod(q, view_of(zero));
  EXPECT_EQ(hex(q), "1");  // exponent 0 gives 1 even modulo 1
  uui r = base;
  modulus.power_mod(r, view_of(one));
  mpz mb(base), mm(modulus), want;
  mpz_mod(want.z, mb.z, mm.z);
  EXPECT_EQ(hex(r), want.hex());
  EXPECT_EQ(hex(modulus), "100000003");

  uui x = from_limbs({5}), y = from_limbs({3}), mod = from_limbs({11});
  mod.subtract_mod(y, x.limbs());
  EXPECT_EQ(hex(y), "9");
  mod.subtract_mod(y, y.limbs());
  EXPECT_EQ(hex(y), "0");
  uui xx = from_limbs({10});
  mod.multiply_mod(xx, xx.limbs());
  EXPECT_EQ(hex(xx), "1");

  limbs same{0, 12};
  uui::binary_gcd(view_of(same), view_of(same));
  EXPECT_EQ(same, (limbs{0, 0}));
  limbs ga{0x30}, gb{0, 0x48};
  uui::binary_gcd(view_of(ga), view_of(gb));
  EXPECT_EQ(gb, (limbs{0, 0x18}));
  uui zero_other = from_limbs({21}), z = from_limbs({0});
  zero_other.gcd(z);
  EXPECT_EQ(hex(zero_other), "15");
}

TEST(BigInteger, RandomModularAgainstGmp) {
  limb_generator g;
  for (int iter = 0; iter < 400; ++iter) {
    limbs lm = g.value(iter % 4 == 0 ? 2 : 8, true), lb = g.value(10), le = g.value(iter % 8 == 0 ? 1 : 6);
    mpz mm(view_of(lm)), mb(view_of(lb)), me(view_of(le)), want;
    uui modulus = from_limbs(lm);
    uui base = from_limbs(lb);
    modulus.power_mod(base, view_of(le));
    if (mpz_sgn(me.z) == 0)
      mpz_set_ui(want.z, 1);
    else
      mpz_powm(want.z, mb.z, me.z, mm.z);
    ASSERT_EQ(hex(base), want.hex()) << mb.hex() << " ^ " << me.hex() << " mod " << mm.hex();
    ASSERT_EQ(mpz(modulus).hex(), mm.hex());

    // inverse_mod of a value below the modulus.
    uui a = from_limbs(lb);
    a.reduce(modulus);
    mpz ma(a);
    uui inv = a;
    inv.inverse_mod(modulus.limbs());
    if (mpz_cmp_ui(mm.z, 1) == 0) {
      // modulo 1 every value is congruent; nothing to compare
    } else if (mpz_invert(want.z, ma.z, mm.z))
      ASSERT_EQ(hex(inv), want.hex()) << ma.hex() << " mod " << mm.hex();
    else
      ASSERT_EQ(hex(inv), "0") << ma.hex() << " mod " << mm.hex();

    // gcd, both forms, and binary_gcd on views.
    limbs lc = g.value(8, true);
    mpz mc(view_of(lc));
    uui c = from_limbs(lc);
    uui d = from_limbs(lb);
    c.gcd(static_cast<const uui&>(d));
    mpz_gcd(want.z, mc.z, mb.z);
    ASSERT_EQ(hex(c), want.hex());
    if (mpz_sgn(mb.z) != 0) {
      limbs va = lc, vb = lb;
      uui::binary_gcd(view_of(va), view_of(vb));
      ASSERT_EQ(hex(view_of(vb)), want.hex());
    }

    // multiply_mod and subtract_mod on reduced values.
    uui x = from_limbs(lb), y = from_limbs(lc);
    x.reduce(modulus);
    y.reduce(modulus);
    mpz mx(x), my(y);
    uui prod = x;
    modulus.multiply_mod(prod, y.limbs());
    mpz_mul(want.z, mx.z, my.z);
    mpz_mod(want.z, want.z, mm.z);
    ASSERT_EQ(hex(prod), want.hex());
    uui diff = x;
    modulus.subtract_mod(diff, y.limbs());
    mpz_sub(want.z, mx.z, my.z);
    mpz_mod(want.z, want.z, mm.z);
    ASSERT_EQ(hex(diff), want.hex());
  }
}

TEST(BigInteger, LargeModularExponentiation) {
  // 2048-bit modulus and exponent: RSA-sized work.
  limb_generator g;
  limbs lm(64), lb(64), le(64);
  for (auto* l : {&lm, &lb, &le})
    for (auto& w : *l) w = static_cast<uint32_t>(g.rng());
  lm[0] |= 0x80000000;
  lm.back() |= 1;
  uui modulus = from_limbs(lm), base = from_limbs(lb);
  modulus.power_mod(base, view_of(le));
  mpz mm(view_of(lm)), mb(view_of(lb)), me(view_of(le)), want;
  mpz_powm(want.z, mb.z, me.z, mm.z);
  EXPECT_EQ(hex(base), want.hex());
  uui inv = from_limbs(lb);
  inv.inverse_mod(modulus.limbs());
  mpz_invert(want.z, mb.z, mm.z);
  EXPECT_EQ(hex(inv), want.hex());
}

}  // namespace

}  // namespace math_unbounded_unsigned_integer_test
