#include "kivo_math_ratio.h"

#include <cstdlib>
#include <numeric>

#include "kivo_format.h"
#include "kivo_string.h"

namespace kivo::math {

ratio::ratio(int32_t n, int32_t d) : numerator(n), denominator(d) {
  // In 64 bits: the magnitude of INT32_MIN does not fit 32.
  int64_t g = std::gcd(int64_t(n), int64_t(d));
  if (g > 1) {
    numerator = int32_t(n / g);
    denominator = int32_t(d / g);
  }
}

void ratio::to_string(string& out) const { append_formatted(out, "%{}/%{}", numerator, denominator); }

}  // namespace kivo::math
