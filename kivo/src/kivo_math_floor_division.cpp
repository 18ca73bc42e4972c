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

}  // namespace kivo::math
