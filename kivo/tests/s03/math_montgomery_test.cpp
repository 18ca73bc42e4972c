#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kivo_math_montgomery.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace math_montgomery_test {

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(std::mt19937& engine, size_t n) {
  bytes b(n);
  for (auto& x : b) x = uint8_t(engine());
  return b;
}

void to_mpz(mpz_t out, const bytes& b) { mpz_import(out, b.size(), 1, 1, 1, 0, b.data()); }

kivo::array_const_ref<uint8_t> view(const bytes& b) { return kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())); }

}  // namespace

TEST(MathMontgomery, PowerAgreesWithGmp) {
  std::mt19937 engine(99);
  mpz_t m, base, e, expected, got;
  mpz_inits(m, base, e, expected, got, nullptr);
  // Moduli of one limb up to 4096 bits, odd sizes and a leading zero byte included.
  for (size_t modulus_bytes : {1, 7, 8, 9, 31, 64, 65, 128, 129, 256, 512}) {
    for (int round = 0; round < 4; ++round) {
      bytes mb = random_bytes(engine, modulus_bytes);
      mb.back() |= 1;
      if (round == 1) mb[0] |= 0x80;
      if (round == 2) mb.insert(mb.begin(), 0);
      kivo::math::montgomery mont;
      to_mpz(m, mb);
      if (mpz_cmp_ui(m, 1) <= 0) continue;
      ASSERT_TRUE(mont.init(view(mb)));
      // Bases longer and shorter than the modulus, equal to it, and zero.
      const bytes bb = round == 3 ? mb : random_bytes(engine, modulus_bytes + size_t(round) * 3);
      const bytes eb = random_bytes(engine, round == 0 ? 3 : modulus_bytes);
      for (bool secret : {false, true}) {
        kivo::array<kivo::math::montgomery::limb> x;
        mont.from_bytes(x, view(bb));
        mont.power(x, view(eb), secret);
        bytes out(modulus_bytes + 1);
        mont.to_bytes(kivo::array_ref<uint8_t>(out.data(), int32_t(out.size())), x);
        to_mpz(base, bb);
        to_mpz(e, eb);
        mpz_powm(expected, base, e, m);
        to_mpz(got, out);
        EXPECT_EQ(mpz_cmp(expected, got), 0) << modulus_bytes << " " << round << " " << secret;
      }
    }
  }
  // An even or zero modulus is refused.
  kivo::math::montgomery mont;
  EXPECT_FALSE(mont.init(view(bytes{0x01, 0x00})));
  EXPECT_FALSE(mont.init(view(bytes{0x00, 0x00})));
  EXPECT_FALSE(mont.init(view(bytes{})));
  mpz_clears(m, base, e, expected, got, nullptr);
}

TEST(MathMontgomery, WideReductionAgreesWithGmpUpToTheBound) {
  // v below m R (R = 2^(64 n)) reduces without a division; wider inputs
  // are refused and leave zero.
  std::mt19937 engine(100);
  mpz_t m, v, expected, got;
  mpz_inits(m, v, expected, got, nullptr);
  for (size_t modulus_bytes : {8, 9, 64, 128, 129}) {
    bytes mb = random_bytes(engine, modulus_bytes);
    mb.back() |= 1;
    mb[0] |= 0x80;
    kivo::math::montgomery mont;
    ASSERT_TRUE(mont.init(view(mb)));
    to_mpz(m, mb);
    const size_t r_bytes = size_t(8 * mont.limb_count());
    for (int round = 0; round < 6; ++round) {
      // Random values of every length up to that of m R, m R - 1 itself,
      // and 0.
      bytes vb = random_bytes(engine, (round + 1) * (modulus_bytes + r_bytes) / 6);
      if (round == 4) vb.assign(modulus_bytes + r_bytes, 0);
      to_mpz(v, vb);
      if (round == 5) {
        mpz_mul_2exp(v, m, 64 * mont.limb_count());
        mpz_sub_ui(v, v, 1);
        vb.assign(modulus_bytes + r_bytes, 0);
        mpz_export(vb.data() + vb.size() - (mpz_sizeinbase(v, 2) + 7) / 8, nullptr, 1, 1, 1, 0, v);
      }
      kivo::array<kivo::math::montgomery::limb> x;
      ASSERT_TRUE(mont.reduce_wide(x, view(vb)));
      bytes out(modulus_bytes);
      mont.to_bytes(kivo::array_ref<uint8_t>(out.data(), int32_t(out.size())), x);
      mpz_mod(expected, v, m);
      to_mpz(got, out);
      EXPECT_EQ(mpz_cmp(expected, got), 0) << modulus_bytes << " " << round;
    }
    bytes too_wide(2 * r_bytes + 1, 0);
    too_wide[0] = 1;
    kivo::array<kivo::math::montgomery::limb> x;
    EXPECT_FALSE(mont.reduce_wide(x, view(too_wide)));
  }
  mpz_clears(m, v, expected, got, nullptr);
}

TEST(MathMontgomery, VariableTimeInverseAgreesWithGmp) {
  std::mt19937 engine(101);
  mpz_t m, a, expected, got;
  mpz_inits(m, a, expected, got, nullptr);
  // Random moduli, and moduli just below a limb boundary (the halving's
  // sum then passes the width).
  for (size_t modulus_bytes : {1, 8, 9, 64, 256, 16, 24}) {
    bytes mb = random_bytes(engine, modulus_bytes);
    mb.back() |= 1;
    mb[0] |= 0x80;
    if (modulus_bytes == 16 || modulus_bytes == 24) mb.assign(modulus_bytes, 0xFF);
    kivo::math::montgomery mont;
    ASSERT_TRUE(mont.init(view(mb)));
    to_mpz(m, mb);
    for (int round = 0; round < 8; ++round) {
      // 1, m - 1, random values, and multiples of a factor of m (none
      // when m is prime: then every value but 0 is invertible).
      bytes ab = random_bytes(engine, modulus_bytes);
      to_mpz(a, ab);
      mpz_mod(a, a, m);
      if (round == 0) mpz_set_ui(a, 1);
      if (round == 1) mpz_sub_ui(a, m, 1);
      if (round == 2) mpz_set_ui(a, 0);
      if (round == 3) mpz_gcd(a, a, m);
      ab.assign(modulus_bytes, 0);
      if (mpz_sgn(a)) mpz_export(ab.data() + ab.size() - (mpz_sizeinbase(a, 2) + 7) / 8, nullptr, 1, 1, 1, 0, a);
      kivo::array<kivo::math::montgomery::limb> x;
      mont.from_bytes(x, view(ab));
      const bool invertible = mpz_invert(expected, a, m) != 0 && mpz_sgn(a) != 0;
      EXPECT_EQ(mont.invert_variable_time(x), invertible) << modulus_bytes << " " << round;
      bytes out(modulus_bytes);
      mont.to_bytes(kivo::array_ref<uint8_t>(out.data(), int32_t(out.size())), x);
      to_mpz(got, out);
      if (!invertible) mpz_set_ui(expected, 0);
      EXPECT_EQ(mpz_cmp(expected, got), 0) << modulus_bytes << " " << round;
    }
  }
  mpz_clears(m, a, expected, got, nullptr);
}

}  // namespace math_montgomery_test
