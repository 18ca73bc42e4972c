#include "kivo_dsp_bessel.h"

#include <cmath>

namespace kivo::dsp {

namespace {

// Below this the power series sum_k ((x/2)^2)^k / (k!)^2 is used: its terms
// are all positive, so it keeps full precision; from here on the
// asymptotic expansion e^x / sqrt(2 pi x) * sum_k a_k / x^k has shrunk its
// smallest term (about e^(-2x)) below the precision of the sums.
constexpr double series_limit = 30.0;

// Both sums run in extended precision, so that the rounding of their terms
// stays well below one unit in the last place of the double result.
using wide = long double;

wide power_series(wide x) {
  const wide q = 0.25L * x * x;
  wide term = 1.0L, sum = 1.0L;
  for (int k = 1; k < 500; ++k) {
    term *= q / (static_cast<wide>(k) * static_cast<wide>(k));
    sum += term;
    if (term < sum * 1e-22L) break;
  }
  return sum;
}

// sum_k a_k / x^k with a_0 = 1, a_k = a_(k-1) * (2k - 1)^2 / (8k), taken
// while the terms shrink.
wide asymptotic_sum(wide x) {
  wide term = 1.0L, sum = 1.0L;
  for (int k = 1; k < 80; ++k) {
    const wide next = term * ((2.0L * k - 1.0L) * (2.0L * k - 1.0L)) / (8.0L * k * x);
    if (next >= term) break;
    term = next;
    sum += term;
    if (term < sum * 1e-22L) break;
  }
  return sum;
}

}  // namespace

double bessel_i0(double x) {
  const double a = std::fabs(x);
  if (std::isnan(a)) return a;
  if (a < series_limit) return static_cast<double>(power_series(a));
  if (std::isinf(a)) return a;
  constexpr wide inv_sqrt_2pi = 0.398942280401432677939946059934L;
  const wide w = a;
  return static_cast<double>(std::exp(w) * (inv_sqrt_2pi / std::sqrt(w)) * asymptotic_sum(w));
}

}  // namespace kivo::dsp
