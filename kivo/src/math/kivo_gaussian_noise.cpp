#include "kivo_gaussian_noise.h"

#include <cmath>

namespace kivo::dsp {

void gaussian_noise::fill(array_ref<float> samples, float variance) {
  const float sigma = std::sqrt(variance);
  for (float& s : samples) s = generator_.next(0.0f, sigma);
}

}  // namespace kivo::dsp
