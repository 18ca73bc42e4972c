#include "kivo_math_floor_division.h"

namespace kivo::math {

floor_division floor_divmod(int32_t a, int32_t b) {
  // 64-bit so that INT32_MIN / -1 does not trap; its quotient wraps.
  const int64_t wa = a, wb = b;
  int64_t q = wa / wb;
  int64_t r = wa % wb;
  if (r != 0 && ((r < 0) != (wb < 0))) {
    --q;
    r += wb;
  }
  return {static_cast<int32_t>(q), static_cast<int32_t>(r)};
}

int32_t floor_div(int32_t a, int32_t b) { return floor_divmod(a, b).quotient; }

floor_division& floor_divide_with_remainder(floor_division& result, int32_t a, int32_t b) {
  // Divide by |b| (64-bit: |INT32_MIN| does not fit 32 bits), then give the
  // quotient the sign of b; the remainder stays in 0 .. |b| - 1.
  const int64_t magnitude = b < 0 ? -int64_t(b) : int64_t(b);
  int64_t q = int64_t(a) / magnitude;
  int64_t r = int64_t(a) % magnitude;
  if (r < 0) {
    --q;
    r += magnitude;
  }
  result.quotient = static_cast<int32_t>(b < 0 ? -q : q);
  result.remainder = static_cast<int32_t>(r);
  return result;
}

int32_t floor_divide(int32_t a, int32_t b) {
  floor_division d;
  return floor_divide_with_remainder(d, a, b).quotient;
}

}  // namespace kivo::math
