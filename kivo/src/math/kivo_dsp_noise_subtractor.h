#pragma once
// Stationary background-noise removal for 16-bit mono audio by short-time
// spectral subtraction: Hamming-windowed frames overlapping by half go
// through a real FFT, a learned and tracked noise magnitude is taken off each
// bin (the phase kept), and the frames are transformed back and overlap-added.
// One frame of delay; silence for the first two frames after construction or
// after a frame of digital silence, while the noise is learned.

#include <complex>
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"

namespace kivo::dsp {

class spectral_noise_subtractor3 {
 public:
  struct core {
    // Every buffer of one frame length N; the transforms are the subclass's.
    class workspace {
     public:
      explicit workspace(int32_t n);
      virtual ~workspace() = default;
      // Windows previous followed by current frame and transforms the 2N
      // values into bins 0..N of `spectrum` (unnormalised DFT).
      virtual void forward() = 0;
      // Transforms bins 0..N back into the 2N real values of `output`
      // (with the factor 1/(2N)).
      virtual void inverse() = 0;

      int32_t n;
      float subtraction_factor = 1.0f;
      array<float> previous, current, overlap;
      array<std::complex<float>> spectrum;
      array<float> magnitudes, phases, speech, noise, noise_part;
      array<float> window;  // 2N
      array<float> output;  // 2N, the inverse transform's result
    };
    template <int N>
    class workspace_;

    // The workspace for a sample rate: N = 128 up to 8000 Hz, 256 up to
    // 16000, 512 up to 32000, 1024 above.
    static auto_ptr<workspace> make_workspace(int sample_rate);
    // An overlap-added value as a 16-bit sample: scaled by 32768, rounded
    // half away from zero, limited.
    static int16_t to_sample(float v);
  };

  explicit spectral_noise_subtractor3(int sample_rate);

  int32_t frame_length() const { return workspace_->n; }
  // Exactly frame_length() samples, replaced by the output.
  void process(int16_t* samples);

  // For tests and measurements.
  core::workspace& workspace() { return *workspace_; }
  int32_t frame_counter() const { return frame_counter_; }

 private:
  void reset();
  void subtract();

  auto_ptr<core::workspace> workspace_;
  int32_t frame_counter_ = 0;
};

}  // namespace kivo::dsp
