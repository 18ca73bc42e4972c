#pragma once
// Waveform-substitution concealment for decoders without their own: the
// pitch of the last good audio is estimated by normalised cross-correlation
// and its last periods are replayed with overlap-add and growing
// attenuation, then faded back into decoded speech. Every constant follows
// from the sample rate. All output passes through a short delay (R / 264
// samples) so the tail of good audio can be reworked when a loss begins.
// No allocation after construction.
#include <cstdint>

#include "kivo_array.h"

namespace Rtp::Codec {

class PacketLossConcealer {
 public:
  explicit PacketLossConcealer(int32_t sampleRateInHertz);
  PacketLossConcealer(const PacketLossConcealer&) = delete;
  PacketLossConcealer& operator=(const PacketLossConcealer&) = delete;

  // Fills `count` samples for lost audio; false (nothing written) unless
  // count is a whole number of 10 ms blocks.
  bool conceal(int16_t* pcm, int32_t count);
  // Takes decoded audio and replaces it in place by the delayed output;
  // ignored unless count is a whole number of 10 ms blocks.
  void addToHistory(int16_t* pcm, int32_t count);

  int32_t frameSize() const noexcept { return frame_; }
  int32_t delay() const noexcept { return maxOverlap_; }
  // The pitch period of the last loss onset (0 before any loss).
  int32_t pitch() const noexcept { return pitch_; }
  int32_t minPitch() const noexcept { return minPitch_; }
  int32_t maxPitch() const noexcept { return maxPitch_; }

 private:
  void delayBlock(int16_t* block);
  void readWindow(int16_t* out, int32_t n);
  int32_t findPitch() const;
  void overlapWindowEnd();
  void attenuate(int16_t* block) const;
  void concealBlock(int16_t* block);

  const int32_t frame_;         // F
  const int32_t minPitch_;
  const int32_t maxPitch_;      // M
  const int32_t pitchRange_;    // D
  const int32_t maxOverlap_;    // V
  const int32_t historyLength_; // H
  const int32_t correlationLength_;  // C
  const int32_t overlapGrowth_;      // E
  const float attenuationStep_;

  kivo::array<int16_t> history_;
  kivo::array<float> pitchBuffer_;
  kivo::array<float> tail_;
  kivo::array<int16_t> returnScratch_;
  kivo::array<int16_t> tailScratch_;
  int32_t windowLength_ = 0;
  int32_t readOffset_ = 0;
  int32_t pitch_ = 0;
  int32_t overlap_ = 0;
  int32_t lostCount_ = 0;
};

}  // namespace Rtp::Codec
