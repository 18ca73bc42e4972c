// The delay-variation estimator: constant offsets, windows, resets, growth
// of its ring and the drift correction.
#include <gtest/gtest.h>

#include "Rtp_DelayVariationEstimator.h"

using Rtp::Private::DelayVariationEstimator;

TEST(RtpDelayVariation, ConstantOffsetGivesZeroOnceOverATenthOfASecond) {
  DelayVariationEstimator e(false, 10000, 3000);
  const int64_t start = 5000000, offset = 123456;
  e.addSample(start, start + offset);
  EXPECT_FALSE(e.value());
  e.addSample(start + 50000, start + 50000 + offset);
  e.addSample(start + 99999, start + 99999 + offset);
  EXPECT_FALSE(e.value());  // spans exactly 0.099999 s
  e.addSample(start + 100000, start + 100000 + offset);
  ASSERT_TRUE(e.value());
  EXPECT_EQ(*e.value(), 0);
}

TEST(RtpDelayVariation, MaximumDeviationAndWindowForgetting) {
  // 20 ms packets; one arrives 30 ms late, then everything is regular again.
  DelayVariationEstimator e(false, 1000, 3000);
  int64_t x = 1000000;
  for (int i = 0; i < 10; ++i, x += 20000) e.addSample(x + (i == 5 ? 30000 : 0), x);
  ASSERT_TRUE(e.value());
  EXPECT_EQ(*e.value(), 30000);
  // A second later the late sample has left the window: the maximum is recomputed.
  for (int i = 0; i < 60; ++i, x += 20000) e.addSample(x, x);
  ASSERT_TRUE(e.value());
  EXPECT_EQ(*e.value(), 0);
  EXPECT_LE(e.sampleCount(), 51);
}

TEST(RtpDelayVariation, StrayBeyondTheThresholdResets) {
  DelayVariationEstimator e(false, 10000, 3000);
  int64_t x = 1000000;
  for (int i = 0; i < 10; ++i, x += 20000) e.addSample(x, x);
  ASSERT_TRUE(e.value());
  e.addSample(x + 3000001, x);
  EXPECT_EQ(e.sampleCount(), 0);
  EXPECT_FALSE(e.value());
  // The next sample is the new base.
  e.addSample(x + 20000, 77);
  EXPECT_EQ(e.baseY(), 77);
}

TEST(RtpDelayVariation, RingGrowsKeepingOrder) {
  DelayVariationEstimator e(false, 100000, 3000);
  int64_t x = 1000000;
  for (int i = 0; i < 1000; ++i, x += 20000) e.addSample(x + (i % 7) * 100, x);
  EXPECT_EQ(e.sampleCount(), 1000);
  ASSERT_TRUE(e.value());
  EXPECT_EQ(*e.value(), 600);
}

TEST(RtpDelayVariation, DriftTrackingRebasesOnANewStableOffset) {
  struct Case {
    bool drift;
    bool rebased;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    DelayVariationEstimator e(c.drift, 10000, 10000);
    int64_t x = 1000000, y = 1000000;
    e.addSample(x, y);
    // The offset moves by 80 ms and stays there.
    for (int i = 1; i <= 60; ++i) e.addSample(x + i * 20000, y + i * 20000 + 80000);
    EXPECT_EQ(e.baseY() != y, c.rebased) << c.drift;
    ASSERT_TRUE(e.value());
    if (c.rebased) {
      EXPECT_EQ(e.baseY(), y + 80000);
      EXPECT_EQ(*e.value(), 0);
      EXPECT_EQ(e.sampleCount(), 50);
    } else {
      EXPECT_EQ(*e.value(), 80000);
    }
  }
}
