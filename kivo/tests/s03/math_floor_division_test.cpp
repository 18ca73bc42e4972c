#include <gtest/gtest.h>

#include <climits>

#include "kivo_math_floor_division.h"

TEST(FloorDivision, RoundsTowardsMinusInfinity) {
  struct {
    int32_t a, b, q, r;
  } cases[] = {
      {7, 2, 3, 1},      {-1, 12, -1, 11},   {-1, 100, -1, 99},  {-12, 12, -1, 0},
      {-13, 12, -2, 11}, {0, 5, 0, 0},       {7, -2, -4, -1},    {-7, -2, 3, -1},
      {INT32_MIN, 7, -306783379, 5},         {INT32_MAX, 1, INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    const auto d = kivo::math::floor_divmod(c.a, c.b);
    EXPECT_EQ(d.quotient, c.q) << c.a << " / " << c.b;
    EXPECT_EQ(d.remainder, c.r) << c.a << " / " << c.b;
    EXPECT_EQ(kivo::math::floor_div(c.a, c.b), c.q);
    EXPECT_EQ(int64_t(d.quotient) * c.b + d.remainder, c.a);
  }
}
