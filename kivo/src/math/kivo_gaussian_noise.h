#pragma once
// Gaussian white noise for signal processing (comfort noise of the media
// decoders): blocks of independent normal samples of mean 0 and a given
// variance. One source per decoder, one thread at a time.
#include "kivo_array_ref.h"
#include "kivo_random_uniform.h"

namespace kivo::dsp {

class gaussian_noise {
 public:
  // Seeds the source's own generator from the process-wide random generator.
  gaussian_noise() = default;

  // Overwrites every sample, first to last, with a normal draw of standard
  // deviation sqrt(variance). A negative variance gives NaN samples.
  void fill(array_ref<float> samples, float variance);

 private:
  random::normal::generator generator_;
};

}  // namespace kivo::dsp
