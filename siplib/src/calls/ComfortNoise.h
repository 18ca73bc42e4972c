#pragma once
// Low-level coloured noise in 16-bit linear samples: uniform white
// excitation through a fixed six-pole filter, for capture paths that send
// noise instead of digital silence.
#include <cstdint>

#include "kivo_random_uniform.h"

class ComfortNoise {
 public:
  // amplitude: peak of the excitation in 16-bit sample steps.
  explicit ComfortNoise(int32_t amplitude);
  ComfortNoise(const ComfortNoise&) = delete;
  ComfortNoise& operator=(const ComfortNoise&) = delete;

  void fill(int16_t* samples, int32_t count) noexcept;

  // The generator's own random source (seeded at construction).
  const kivo::random::uniform::generator& randomSource() const noexcept { return random_; }

 private:
  kivo::random::uniform::generator random_;
  int32_t amplitude_;
  float history_[6] = {};  // y1 (newest) to y6
};
