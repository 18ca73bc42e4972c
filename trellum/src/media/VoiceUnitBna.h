#pragma once
// Background noise attenuation: the audio-processing library's noise
// suppressor over 10 ms blocks, with the statistics of the last call.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"

// One statistics record of the noise attenuation (the columns of the
// attenuation recordings).
struct VoiceUnitBnaRecord {
  float probability = 0;
  float factor = 0;
  float energy1 = 0;
  int32_t sampleRate = 0;
  int32_t differsCount = 0;
  int32_t totalCount = 0;
};

class VoiceUnitNoiseSuppressor;

class VoiceUnitBna {
 public:
  // Builds the suppressor at the rate with the policy (0..3); error() tells
  // the first failure (-1 for a rate other than 8000 or 16000 Hz or a policy
  // out of range), and then the state has no suppressor.
  VoiceUnitBna(int32_t rate, int32_t policy, int32_t direction);
  ~VoiceUnitBna();

  bool hasSuppressor() const { return suppressor_ != nullptr; }
  int32_t error() const { return error_; }
  int32_t block() const { return block_; }
  int32_t rate() const { return rate_; }
  int32_t direction() const { return direction_; }

  // Appends the samples; processes every whole block. Returns the samples
  // processed (0 while a block is incomplete). With statistics set the
  // record of this call is filled.
  int32_t process(const int16_t* samples, int32_t count, bool statistics);

  const kivo::array<int16_t>& in() const { return in_; }
  const kivo::array<int16_t>& out() const { return out_; }
  int32_t processed() const { return processed_; }
  const VoiceUnitBnaRecord& statistics() const { return statistics_; }

 private:
  kivo::array<int16_t> in_;
  kivo::array<int16_t> out_;
  VoiceUnitBnaRecord statistics_;
  int32_t processed_ = 0;
  kivo::array<int16_t> accumulator_;
  int32_t block_ = 0;
  int32_t rate_;
  kivo::auto_ptr<VoiceUnitNoiseSuppressor> suppressor_;
  int32_t error_ = 0;
  int32_t direction_;
};
