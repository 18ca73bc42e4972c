#pragma once
// Integer division rounded towards minus infinity (calendar arithmetic).
#include <cstdint>

namespace kivo::math {

struct floor_division {
  int32_t quotient;
  // Has the divisor's sign: in [0, b) for a positive divisor b.
  int32_t remainder;
};

// b must not be zero.
int32_t floor_div(int32_t a, int32_t b);
floor_division floor_divmod(int32_t a, int32_t b);

// floor(a / |b|) with the sign of b applied; for a positive b the same as
// floor_div. b must not be zero.
int32_t floor_divide(int32_t a, int32_t b);
// Writes floor_divide(a, b) and a - floor(a / |b|) * |b|, which lies in
// 0 .. |b| - 1 whatever the signs; returns the pair.
floor_division& floor_divide_with_remainder(floor_division& result, int32_t a, int32_t b);

}  // namespace kivo::math
