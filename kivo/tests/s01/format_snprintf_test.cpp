// Floating-point text against the C library's "%.*e" and "%.*f" over random
// doubles and floats, where both must agree: precisions within the type's
// exact decimal reach (beyond it our digits stop at the shortest ones that
// read back and zeros follow, by design).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kivo_format.h"
#include "kivo_string.h"

namespace {

// The C library's form in ours: exponent without "+" and leading zeros, and
// a point also when no digit follows it.
std::string ours_from_c(const char* c, bool exponent, int precision) {
  std::string s(c);
  if (exponent) {
    size_t e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    exp = exp.substr(1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    if (precision == 0) mant += '.';
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  if (precision == 0) s += '.';
  return s;
}

// Whether v lies exactly halfway between two texts of the precision: the C
// library rounds such ties to even, our generator as it specifies; those
// are left out.
bool exact_tie(double v, int precision, bool exponent) {
  static char c[2000];
  std::snprintf(c, sizeof c, exponent ? "%.*e" : "%.*f", precision + 800, v);
  const char* point = std::strchr(c, '.');
  if (!point) return false;
  const char* rest = point + 1 + precision;
  if (*rest != '5') return false;
  for (++rest; *rest && *rest != 'e'; ++rest)
    if (*rest != '0') return false;
  return true;
}

template <class T>
std::string ours(T v, const std::string& directive) {
  kivo::string s = kivo::format(kivo::string_ref(("%{" + directive + "}").c_str()), v);
  return std::string(s.data(), size_t(s.length()));
}

template <class T, class Bits>
void compare_random(int significant_limit, int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  int compared = 0;
  for (int i = 0; i < count; ++i) {
    Bits bits = Bits(rng());
    T v;
    std::memcpy(&v, &bits, sizeof v);
    // Subnormals carry fewer significant bits than the reach assumes.
    if (!std::isnormal(v)) continue;
    const int p_e = int(rng() % unsigned(significant_limit));
    char c[512];
    std::snprintf(c, sizeof c, "%.*e", p_e, double(v));
    std::string mine = ours(v, "." + std::to_string(p_e) + "e");
    if (mine != ours_from_c(c, true, p_e)) ASSERT_TRUE(exact_tie(double(v), p_e, true)) << mine << " " << c;
    // Fixed: as many places as keep the significant digits within reach.
    const double a = std::fabs(double(v));
    if (a >= 1e-6 && a < 1e12) {
      const int first = int(std::floor(std::log10(a)));
      const int most = significant_limit - 1 - first;
      if (most >= 0) {
        const int p_f = int(rng() % unsigned(std::min(most, 20) + 1));
        std::snprintf(c, sizeof c, "%.*f", p_f, double(v));
        // Exactly at a power of ten the first digit's place is uncertain.
        std::string mine = ours(v, "." + std::to_string(p_f) + "f");
        if (std::fabs(a - std::pow(10.0, first)) > a * 1e-9 && mine != ours_from_c(c, false, p_f))
          ASSERT_TRUE(exact_tie(double(v), p_f, false)) << mine << " " << c;
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, count / 2);
}

TEST(FormatFloatingAgainstC, RandomDoublesUpToFifteenDigits) { compare_random<double, uint64_t>(15, 1000000, 150); }

TEST(FormatFloatingAgainstC, RandomFloatsUpToSixDigits) { compare_random<float, uint32_t>(6, 1000000, 151); }

// Random bit patterns rarely reach the fixed form's range; values drawn
// inside it do.
TEST(FormatFloatingAgainstC, FixedFormInItsRange) {
  std::mt19937_64 rng(152);
  std::uniform_real_distribution<double> exponent(-5, 11);
  for (int i = 0; i < 200000; ++i) {
    double v = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
    int first = int(std::floor(std::log10(std::fabs(v))));
    int p = int(rng() % unsigned(std::max(1, 15 - first)));
    if (first + 1 + p > 15) continue;
    char c[512];
    std::snprintf(c, sizeof c, "%.*f", p, v);
    std::string mine = ours(v, "." + std::to_string(p) + "f");
    if (mine != ours_from_c(c, false, p)) ASSERT_TRUE(exact_tie(v, p, false)) << mine << " " << c;
    std::snprintf(c, sizeof c, "%9.3f", v);
    mine = ours(v, "9.3f");
    if (std::fabs(v) < 1e11 && mine != c) ASSERT_TRUE(exact_tie(v, 3, false)) << mine << " " << c;
  }
}

}  // namespace
