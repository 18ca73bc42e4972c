#include <gtest/gtest.h>

#include <climits>

#include "kivo_math_floor_division.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace math_floor_division_test {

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

TEST(FloorDivision, SignOfTheDivisorAppliedToTheQuotientOfItsMagnitude) {
  struct {
    int32_t a, b, q, r;
  } cases[] = {
      {-1, 12, -1, 11}, {-1, 100, -1, 99}, {7, 2, 3, 1},   {-12, 12, -1, 0},    {0, -5, 0, 0},
      {7, -2, -3, 1},   {-7, -2, 4, 1},    {-1, -12, 1, 11}, {INT32_MIN, INT32_MIN, 1, 0},
      {INT32_MAX, INT32_MIN, 0, INT32_MAX}, {INT32_MIN, 7, -306783379, 5},
  };
  for (const auto& c : cases) {
    kivo::math::floor_division d{123, 456};
    EXPECT_EQ(&kivo::math::floor_divide_with_remainder(d, c.a, c.b), &d);
    EXPECT_EQ(d.quotient, c.q) << c.a << " / " << c.b;
    EXPECT_EQ(d.remainder, c.r) << c.a << " / " << c.b;
    EXPECT_EQ(kivo::math::floor_divide(c.a, c.b), c.q) << c.a << " / " << c.b;
    // For a positive divisor both forms agree.
    if (c.b > 0) {
      EXPECT_EQ(kivo::math::floor_div(c.a, c.b), c.q);
    }
  }
}

}  // namespace math_floor_division_test
