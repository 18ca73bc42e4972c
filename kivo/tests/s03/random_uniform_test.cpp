#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "kivo_random_uniform.h"
#include "kivo_thread_instance_registry.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace random_uniform_test {

namespace {

using kivo::random::uniform::generator;

TEST(UniformGenerator, KnownSequences) {
  // Values of an independent implementation of the seeding and the step.
  struct {
    uint32_t seed;
    std::vector<uint32_t> first;
  } cases[] = {
      {12345, {0x1185ee33, 0xccf998c0, 0x0b25f359, 0xd55839ee, 0x8749b5ce}},
      {1, {0x8cb2474a, 0x6f608b64, 0x79f17a4e}},
  };
  for (const auto& c : cases) {
    generator g;
    g.seed(c.seed);
    EXPECT_EQ(g.j, (23 - 1024 % 55 + 55) % 55);
    for (uint32_t want : c.first) EXPECT_EQ(g.next(), want) << c.seed;
  }
}

TEST(UniformGenerator, SameSeedSameSequenceAndZeroSeedTerminates) {
  generator a, b, z;
  a.seed(77);
  b.seed(77);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
  z.seed(0);
  uint32_t any = 0;
  for (int i = 0; i < 10; ++i) any |= z.next();
  EXPECT_NE(any, 0u);
  generator fresh1, fresh2;  // seeded from Fortuna: different states
  EXPECT_NE(std::memcmp(fresh1.words, fresh2.words, sizeof fresh1.words), 0);
}

TEST(UniformGenerator, Draw) {
  generator g, twin;
  g.seed(4242);
  twin.seed(4242);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(g.draw(0), 0u);
  for (int i = 0; i < 1000; ++i) twin.next();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(g.draw(0xFFFFFFFF), twin.next());
  // draw(9): equal frequencies (chi-square, 9 degrees of freedom, p < 0.001 at 27.9).
  const int n = 100000;
  int counts[10] = {};
  for (int i = 0; i < n; ++i) {
    const uint32_t v = g.draw(9);
    ASSERT_LE(v, 9u);
    ++counts[v];
  }
  double chi = 0;
  for (int c : counts) chi += (c - n / 10.0) * (c - n / 10.0) / (n / 10.0);
  EXPECT_LT(chi, 27.9);
  // The largest maximum below the raw form: d = 1, every step accepted.
  for (int i = 0; i < 100; ++i) ASSERT_LE(g.draw(0xFFFFFFFE), 0xFFFFFFFEu);
}

TEST(UniformGenerator, FillBytesRedrawsTheTopStepValues) {
  generator g;
  g.seed(1);
  g.j = 23;
  g.k = 54;
  // First step: 0xFFFFFF80 + 0x7F = 0xFFFFFFFF (would be 256: drawn again);
  // second: 5 * 0xFFFFFF + 0 gives 5.
  g.words[54] = 0xFFFFFF80;
  g.words[23] = 0x7F;
  g.words[53] = 5 * 0xFFFFFF;
  g.words[22] = 0;
  uint8_t out[1] = {0xAA};
  g.fill_bytes(kivo::array_ref<uint8_t>(out, 1));
  EXPECT_EQ(out[0], 5);
}

TEST(UniformGenerator, FillFromAlphabet) {
  generator g;
  const char alphabet[] = "abc";
  uint8_t out[300];
  auto r = g.fill_from_alphabet(kivo::array_ref<uint8_t>(out, 300),
                                kivo::bytes_ref(reinterpret_cast<const uint8_t*>(alphabet), 3));
  EXPECT_EQ(r.data(), out);
  EXPECT_EQ(r.size(), 300);
  int seen[3] = {};
  for (uint8_t c : out) {
    ASSERT_TRUE(c >= 'a' && c <= 'c');
    ++seen[c - 'a'];
  }
  for (int s : seen) EXPECT_GT(s, 50);
  uint8_t untouched[4] = {1, 2, 3, 4};
  auto refused = g.fill_from_alphabet(kivo::array_ref<uint8_t>(untouched, 4), kivo::bytes_ref());
  EXPECT_EQ(refused.size(), 0);
  EXPECT_EQ(untouched[3], 4);
}

TEST(UniformGenerator, ThreadInstance) {
  EXPECT_EQ(generator::instance_key().view(), "kivo::random::uniform::generator");
  ASSERT_EQ(generator::thread_instance(), nullptr);
  generator& a = generator::acquire_thread_instance();
  generator& b = generator::acquire_thread_instance();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(generator::thread_instance(), &a);
  EXPECT_EQ(kivo::hidden::shared_string_map::current()->references(), 2);
  generator* other = nullptr;
  std::thread t([&] {
    other = &generator::acquire_thread_instance();
    other->next();
    generator::release_thread_instance();
    EXPECT_EQ(kivo::hidden::shared_string_map::current(), nullptr);
  });
  t.join();
  EXPECT_NE(other, &a);
  generator::release_thread_instance();
  EXPECT_EQ(generator::thread_instance(), &a);
  uint32_t saved[generator::word_count];
  std::memcpy(saved, a.words, sizeof saved);
  generator::release_thread_instance();
  EXPECT_EQ(generator::thread_instance(), nullptr);
  EXPECT_EQ(kivo::hidden::shared_string_map::current(), nullptr);
  generator& c = generator::acquire_thread_instance();  // newly seeded
  EXPECT_NE(std::memcmp(saved, c.words, sizeof saved), 0);
  generator::release_thread_instance();
}

TEST(NormalGenerator, PairsFromThePolarMethod) {
  kivo::random::normal::generator g;
  g.seed(99);
  kivo::random::uniform::generator twin;
  twin.seed(99);
  EXPECT_EQ(g.pair_index, 1);
  for (int round = 0; round < 50; ++round) {
    float u, v, s;
    do {
      u = 2.0f * (static_cast<float>(twin.next()) * (1.0f / 4294967296.0f)) - 1.0f;
      v = 2.0f * (static_cast<float>(twin.next()) * (1.0f / 4294967296.0f)) - 1.0f;
      s = u * u + v * v;
    } while (s >= 1.0f || s == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(s) / s);
    EXPECT_FLOAT_EQ(g.next(1.0f, 2.0f), 1.0f + 2.0f * (m * u));
    uint32_t before[generator::word_count];
    std::memcpy(before, g.words, sizeof before);
    EXPECT_FLOAT_EQ(g.next(1.0f, 2.0f), 1.0f + 2.0f * (m * v));
    EXPECT_EQ(std::memcmp(before, g.words, sizeof before), 0);  // the second value takes no step
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.next(3.5f, 0.0f), 3.5f);
  // Moments over many draws.
  double sum = 0, sq = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const double x = g.next(0.0f, 1.0f);
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.02);
  EXPECT_NEAR(sq / n, 1.0, 0.03);
}

}  // namespace

}  // namespace random_uniform_test
