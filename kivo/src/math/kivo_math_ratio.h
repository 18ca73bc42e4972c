#pragma once
// A reduced fraction of two signed 32-bit integers.

#include <cstdint>

namespace kivo {
class string;
}

namespace kivo::math {

struct ratio {
  int32_t numerator = 1;
  int32_t denominator = 1;

  ratio() = default;
  // Both terms divided by their greatest common divisor (left as they are
  // when both are zero).
  ratio(int32_t numerator, int32_t denominator);

  bool operator==(const ratio&) const = default;

  // Appends "numerator/denominator" in signed decimal.
  void to_string(string& out) const;
};

}  // namespace kivo::math
