// Shortest and cutoff digits of the Dragon4 generator, checked against the
// C++ library's shortest conversion and read back with strtod/strtof.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kivo_digit_generator.h"

using namespace kivo::hidden;

namespace {

struct digits {
  std::string text;  // significant digits
  int first = 0;     // position of the first digit
};

template <class G, class T>
digits generate(T v, cutoff_mode mode = cutoff_none, int32_t cutoff = 0, bool small_arithmetic = true) {
  float_parts p = decompose(v);
  uint32_t limbs[2];
  if constexpr (sizeof(T) == 8) {
    limbs[0] = uint32_t(p.mantissa >> 32);
    limbs[1] = uint32_t(p.mantissa);
  } else {
    limbs[0] = uint32_t(p.mantissa);
  }
  G g(limbs, p.exponent, mode, cutoff, small_arithmetic);
  digits d;
  bool first = true;
  for (int guard = 0; guard < 1200; ++guard) {
    digit_at a = g.next();
    if (a.digit < 0) break;
    EXPECT_LE(a.digit, 9);
    if (first) d.first = a.position;
    first = false;
    d.text += char('0' + a.digit);
  }
  return d;
}

// "d.ddde+X" like std::to_chars scientific.
std::string scientific(const digits& d) {
  std::string out(1, d.text[0]);
  if (d.text.size() > 1) out += "." + d.text.substr(1);
  char e[16];
  snprintf(e, sizeof e, "e%+03d", d.first);
  return out + e;
}

template <class T>
std::string reference(T v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
  return std::string(b, r.ptr);
}

size_t significant(const std::string& s) {
  size_t n = 0;
  for (char c : s) {
    if (c == 'e') break;
    n += c >= '0' && c <= '9';
  }
  return n;
}

struct tally {
  long values = 0, differ = 0;
};

// Every value must read back as itself. Where the digits differ from the
// library's, either both have the same length (a tie between two equally
// close last digits) or ours are longer because the library's shorter text
// lies exactly halfway to a neighbour, which reads back by round-half-even
// but which the generator's strict margin tests leave out.
template <class G, class T>
void check(T v, tally& t) {
  std::string ours = scientific(generate<G>(v));
  std::string ref = reference(v);
  T back;
  if constexpr (sizeof(T) == 8)
    back = std::strtod(ours.c_str(), nullptr);
  else
    back = std::strtof(ours.c_str(), nullptr);
  ++t.values;
  ASSERT_EQ(back, v) << std::hexfloat << v << " ours " << ours << " ref " << ref;
  if (ours == ref) return;
  ++t.differ;
  size_t a = significant(ours), b = significant(ref);
  if (a == b) return;
  ASSERT_GT(a, b) << std::hexfloat << v << " ours " << ours << " ref " << ref;
  long double r = std::strtold(ref.c_str(), nullptr);
  long double x = v;
  long double below = (x + std::nextafter(v, T(0))) / 2, above = (x + std::nextafter(v, std::numeric_limits<T>::max())) / 2;
  ASSERT_TRUE(r == below || r == above) << std::hexfloat << v << " ours " << ours << " ref " << ref;
}

}  // namespace

TEST(DigitGenerator, EveryPowerOfTwoReadsBack) {
  tally t;
  for (int e = -1074; e <= 1023; ++e) check<dragon4_double>(std::ldexp(1.0, e), t);
  for (int e = -149; e <= 127; ++e) check<dragon4_float>(std::ldexp(1.0f, e), t);
  EXPECT_EQ(t.values, 2098 + 277);
  // The case that needs the narrow lower margin.
  EXPECT_EQ(scientific(generate<dragon4_double>(std::ldexp(1.0, -1017))), reference(std::ldexp(1.0, -1017)));
}

TEST(DigitGenerator, ExtremesAndSubnormals) {
  tally t;
  double doubles[] = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                      std::numeric_limits<double>::min(), std::nextafter(std::numeric_limits<double>::min(), 0.0),
                      std::nextafter(std::numeric_limits<double>::max(), 0.0), 0.1, 1.0, 9007199254740993.0,
                      1e23, 5e-324 * 3, 2.2250738585072009e-308};
  for (double v : doubles) check<dragon4_double>(v, t);
  float floats[] = {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::min(), std::nextafter(std::numeric_limits<float>::min(), 0.0f), 0.1f,
                    16777217.0f, 3.4e38f};
  for (float v : floats) check<dragon4_float>(v, t);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) check<dragon4_double>(std::ldexp(double(rng() & ((1ull << 52) - 1)), -1074), t);
  EXPECT_EQ(scientific(generate<dragon4_double>(5e-324)), "5e-324");
  EXPECT_EQ(scientific(generate<dragon4_double>(1.7976931348623157e308)), "1.7976931348623157e+308");
  EXPECT_EQ(scientific(generate<dragon4_float>(0.1f)), "1e-01");
}

TEST(DigitGenerator, RandomDoublesAndFloats) {
  tally td, tf;
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 1000000; ++i) {
    uint64_t bits = rng() & ~(1ull << 63);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v) && v != 0) check<dragon4_double>(v, td);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 200000; ++i) {
    uint32_t bits = uint32_t(rng()) & 0x7FFFFFFF;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v) && v != 0) check<dragon4_float>(v, tf);
    if (HasFatalFailure()) return;
  }
  // Ties and boundaries are rare.
  EXPECT_LT(td.differ * 500, td.values);
  EXPECT_LT(tf.differ * 100, tf.values);
}

// Shortest digits of everyday magnitudes run on 128-bit numbers; they must
// be the digits of the limb arrays, also at the edges of that range (powers
// of two, the largest and smallest exponents it takes) and beyond them.
template <class G, class T, class Bits>
void compare_small_and_limbs(Bits bits, long& count) {
  T v;
  std::memcpy(&v, &bits, sizeof v);
  if (!std::isfinite(v) || v == 0) return;
  const digits small = generate<G>(v, cutoff_none, 0, true);
  const digits big = generate<G>(v, cutoff_none, 0, false);
  ++count;
  ASSERT_EQ(small.text, big.text) << std::hexfloat << v;
  ASSERT_EQ(small.first, big.first) << std::hexfloat << v;
}

TEST(DigitGenerator, SmallArithmeticGivesTheDigitsOfTheLimbArrays) {
  std::mt19937_64 rng(1234567);
  long count = 0;
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t r = rng();
    // Exponents around the 128-bit range (about 2^-70 to 2^122) half the
    // time, any exponent otherwise; every tenth mantissa a power of two.
    uint64_t exponent = i % 2 ? 1023 - 75 + (r >> 53) % 200 : (r >> 52) & 0x7FF;
    uint64_t mantissa = i % 10 == 0 ? 0 : r & ((1ull << 52) - 1);
    compare_small_and_limbs<dragon4_double, double>((exponent << 52) | mantissa, count);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 200000; ++i) {
    const uint32_t r = uint32_t(rng());
    compare_small_and_limbs<dragon4_float, float>(i % 10 == 0 ? r & 0x7F800000 : r & 0x7FFFFFFF, count);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(count, 1100000);
}

TEST(DigitGenerator, ZeroGivesOneDigitThenEnds) {
  uint32_t limbs[2] = {0, 0};
  dragon4_double g(limbs, -1074, cutoff_none, 0);
  digit_at a = g.next();
  EXPECT_EQ(a.digit, 0);
  EXPECT_EQ(a.position, 0);
  for (int p = -1; p >= -3; --p) {
    a = g.next();
    EXPECT_EQ(a.digit, -1);
    EXPECT_EQ(a.position, p);
  }
}

// With a cutoff coarser than the number's precision the digits are the
// correctly rounded ones (ties aside), compared with printf's "%.*e".
TEST(DigitGenerator, RelativeCutoffMatchesPrintfRounding) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = rng() & ~(1ull << 63);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    int precision = int(rng() % 12);
    digits d = generate<dragon4_double>(v, cutoff_relative, -(precision + 1));
    char buf[64];
    snprintf(buf, sizeof buf, "%.*e", precision, v);
    std::string expect;
    for (char* c = buf; *c && *c != 'e'; ++c)
      if (*c != '.') expect += *c;
    while (int(d.text.size()) < precision + 1) d.text += '0';
    ASSERT_EQ(d.text, expect) << buf;
    ASSERT_EQ(d.first, atoi(strchr(buf, 'e') + 1)) << buf;
  }
}

TEST(DigitGenerator, AbsoluteCutoffFarBelowTheValueRoundsToZero) {
  // 10^a * S would not fit the numbers; the value rounds to zero there.
  digits d = generate<dragon4_double>(5e-324, cutoff_absolute, -2);
  EXPECT_EQ(d.text, "0");
  EXPECT_EQ(d.first, -3);
  d = generate<dragon4_double>(0.006, cutoff_absolute, -2);
  EXPECT_EQ(d.text, "1");
  EXPECT_EQ(d.first, -2);
}
