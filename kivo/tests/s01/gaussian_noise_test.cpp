#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kivo_gaussian_noise.h"

namespace {

std::vector<float> block(kivo::dsp::gaussian_noise& noise, int n, float variance) {
  std::vector<float> v(size_t(n), 1234.0f);
  noise.fill(kivo::array_ref<float>(v.data(), n), variance);
  return v;
}

}  // namespace

TEST(GaussianNoise, ZeroVarianceGivesZeros) {
  kivo::dsp::gaussian_noise noise;
  for (float x : block(noise, 64, 0.0f)) EXPECT_EQ(x, 0.0f);
}

TEST(GaussianNoise, NegativeVarianceGivesNaN) {
  kivo::dsp::gaussian_noise noise;
  for (float x : block(noise, 8, -1.0f)) EXPECT_TRUE(std::isnan(x));
}

TEST(GaussianNoise, EmptyViewIsLeftAlone) {
  kivo::dsp::gaussian_noise noise;
  noise.fill(kivo::array_ref<float>(), 1.0f);
  std::vector<float> one(1, 5.0f);
  noise.fill(kivo::array_ref<float>(one.data(), 0), 1.0f);
  EXPECT_EQ(one[0], 5.0f);
}

TEST(GaussianNoise, SourcesAreSeededSeparately) {
  kivo::dsp::gaussian_noise a, b;
  EXPECT_NE(block(a, 16, 1.0f), block(b, 16, 1.0f));
}

// Mean, variance, shape and independence of a long block: the sample mean
// and variance, the share within one and two deviations, the fourth moment,
// and the lag-1 correlation (pairs of the polar method must not correlate).
TEST(GaussianNoise, Statistics) {
  constexpr int n = 400000;
  const float variance = 250.0f;
  kivo::dsp::gaussian_noise noise;
  const auto v = block(noise, n, variance);
  double sum = 0, sq = 0, fourth = 0, lag = 0;
  int within1 = 0, within2 = 0;
  const double sigma = std::sqrt(variance);
  for (int i = 0; i < n; ++i) {
    const double x = v[size_t(i)];
    sum += x;
    sq += x * x;
    fourth += x * x * x * x;
    if (i) lag += x * v[size_t(i - 1)];
    within1 += std::fabs(x) <= sigma;
    within2 += std::fabs(x) <= 2 * sigma;
  }
  const double mean = sum / n, var = sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 5 * sigma / std::sqrt(n));
  EXPECT_NEAR(var / variance, 1.0, 0.02);
  EXPECT_NEAR(fourth / n / (variance * variance), 3.0, 0.1);  // kurtosis of a normal
  EXPECT_NEAR(double(within1) / n, 0.6827, 0.005);
  EXPECT_NEAR(double(within2) / n, 0.9545, 0.003);
  EXPECT_NEAR(lag / n / variance, 0.0, 0.01);
}
