// The standard library's shortest digits stand in for the Dragon4 generator
// wherever no exact tie can decide them; here the two are compared on more
// than ten million doubles: every power of two, subnormals, random bit
// patterns and everyday magnitudes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kivo_digit_generator.h"
#include "kivo_format.h"

using namespace kivo::hidden;

namespace {

struct shortest_digit_text {
  std::string digits;
  int32_t first = 0;
  int32_t after = 0;  // position reported with the first exhausted call
  bool operator==(const shortest_digit_text&) const = default;
};

shortest_digit_text read_all_digits(decimal_digit_generator& g) {
  shortest_digit_text t;
  digit_at a = g.next();
  t.first = a.position;
  while (a.digit >= 0) {
    t.digits += char('0' + a.digit);
    a = g.next();
  }
  t.after = a.position;
  return t;
}

struct shortest_tally {
  std::atomic<long> values{0}, compared{0};
};

// Compares the two for one double when the quick digits would be used; a
// failure message names the value.
bool digits_agree(double v, shortest_tally& t, std::string& failure) {
  t.values.fetch_add(1, std::memory_order_relaxed);
  const float_parts p = decompose(v);
  if (p.is_nan || p.is_infinite || p.mantissa == 0) return true;
  if (shortest_digits_may_differ(p.mantissa, p.exponent)) return true;
  t.compared.fetch_add(1, std::memory_order_relaxed);
  const uint32_t limbs[2] = {uint32_t(p.mantissa >> 32), uint32_t(p.mantissa)};
  dragon4_double reference(limbs, p.exponent, cutoff_none, 0);
  shortest_double_digits quick(std::fabs(v));
  const shortest_digit_text a = read_all_digits(reference), b = read_all_digits(quick);
  if (a == b) return true;
  char hex[64];
  std::snprintf(hex, sizeof hex, "%a", v);
  failure = std::string(hex) + ": dragon4 " + a.digits + "@" + std::to_string(a.first) + ", quick " + b.digits + "@" +
            std::to_string(b.first);
  return false;
}

double double_from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Runs make(i) for i in [0, count) on a few threads, stopping at the first
// disagreement.
template <class Make>
void compare_digits_of_all(long count, Make make, shortest_tally& t) {
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_lock;
  const int threads = 3;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      std::string mine;
      for (long i = w; i < count && !failed.load(std::memory_order_relaxed); i += threads)
        if (!digits_agree(make(i), t, mine)) {
          std::lock_guard<std::mutex> g(failure_lock);
          failed = true;
          failure = mine;
        }
    });
  for (auto& w : workers) w.join();
  EXPECT_FALSE(failed.load()) << failure;
}

TEST(DigitGeneratorShortest, EveryPowerOfTwoAndItsNeighbours) {
  shortest_tally t;
  // 2^-1074 to 2^1023, each with the doubles just below and above it.
  compare_digits_of_all(
      3 * 2098,
      [](long i) {
        const double p = std::ldexp(1.0, int(i / 3) - 1074);
        return i % 3 == 0 ? p : i % 3 == 1 ? std::nextafter(p, 0.0) : std::nextafter(p, 2 * p);
      },
      t);
  EXPECT_EQ(t.values.load(), 3 * 2098);
}

TEST(DigitGeneratorShortest, Subnormals) {
  shortest_tally t;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> bits(2000000);
  for (size_t i = 0; i < bits.size(); ++i)
    bits[i] = i < 100000 ? i + 1 : i < 200000 ? (1ull << 52) - (i - 99999) : rng() & ((1ull << 52) - 1);
  compare_digits_of_all(long(bits.size()), [&](long i) { return double_from_bits(bits[size_t(i)] | 1); }, t);
  EXPECT_GT(t.compared.load(), 1900000);
}

// Two shares of the ten million: run as separate tests so they spread.
void compare_random_bit_patterns(uint64_t seed, long count) {
  shortest_tally t;
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> bits(static_cast<size_t>(count));
  for (auto& b : bits) b = rng();
  compare_digits_of_all(count, [&](long i) { return double_from_bits(bits[size_t(i)]); }, t);
  EXPECT_GT(t.compared.load(), count * 9 / 10);
}

TEST(DigitGeneratorShortest, RandomBitPatternsA) { compare_random_bit_patterns(1, 3000000); }
TEST(DigitGeneratorShortest, RandomBitPatternsB) { compare_random_bit_patterns(2, 3000000); }

TEST(DigitGeneratorShortest, EverydayMagnitudes) {
  shortest_tally t;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> values(2000000);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = d(rng) / double(1 << (i % 20));
    // Short decimals and integers, where ties live, now and then.
    if (i % 7 == 0) values[i] = double(int64_t(values[i] * 1000)) / 1000;
    if (i % 11 == 0) values[i] = double(int64_t(values[i]));
  }
  compare_digits_of_all(long(values.size()), [&](long i) { return values[size_t(i)]; }, t);
  EXPECT_GT(t.compared.load(), 1000000);
}

// Where the two do differ, the guard sends the value to the generator.
TEST(DigitGeneratorShortest, EveryDisagreementIsGuarded) {
  std::mt19937_64 rng(5);
  long disagreements = 0;
  for (int i = 0; i < 400000; ++i) {
    // Integers and short fractions, where ties and exact boundaries live.
    const int64_t n = int64_t(rng() >> (11 + rng() % 40));
    const double v = i % 2 ? double(n) : double(n) / 1024;
    const float_parts p = decompose(v);
    if (p.mantissa == 0) continue;
    const uint32_t limbs[2] = {uint32_t(p.mantissa >> 32), uint32_t(p.mantissa)};
    dragon4_double reference(limbs, p.exponent, cutoff_none, 0);
    shortest_double_digits quick(v);
    if (read_all_digits(reference) == read_all_digits(quick)) continue;
    ++disagreements;
    ASSERT_TRUE(shortest_digits_may_differ(p.mantissa, p.exponent)) << v;
  }
  // The guard is needed: such values exist.
  EXPECT_GT(disagreements, 0);
  EXPECT_TRUE(shortest_digits_may_differ(1ull << 52, -52));  // 1.0
  const float_parts tenth = decompose(0.1);
  EXPECT_FALSE(shortest_digits_may_differ(tenth.mantissa, tenth.exponent));
}

}  // namespace

namespace {

// The formatter's scientific text of the generator's shortest digits.
std::string generator_scientific_text(double v, bool upper) {
  const float_parts p = decompose(v);
  const uint32_t limbs[2] = {uint32_t(p.mantissa >> 32), uint32_t(p.mantissa)};
  dragon4_double g(limbs, p.exponent, cutoff_none, 0);
  const shortest_digit_text t = read_all_digits(g);
  std::string s = p.negative ? "-" : "";
  s += t.digits.substr(0, 1) + "." + (t.digits.size() > 1 ? t.digits.substr(1) : "0");
  s += upper ? "E" : "e";
  s += std::to_string(t.first);
  return s;
}

TEST(DigitGeneratorShortest, FormatterTextIsTheGeneratorsOnBothPaths) {
  std::mt19937_64 rng(8);
  for (int i = 0; i < 200000; ++i) {
    double v = double_from_bits(rng());
    if (i % 3 == 0) v = double(int64_t(rng() >> (i % 60))) / 8;  // ties now and then
    if (!std::isfinite(v)) continue;
    const bool upper = i % 5 == 0;
    kivo::string out;
    kivo::formatter::append_double(out, v, kivo::string_ref(upper ? "E" : ""));
    ASSERT_EQ(std::string(out.data(), size_t(out.size())), generator_scientific_text(v, upper)) << std::hexfloat << v;
  }
}

}  // namespace
