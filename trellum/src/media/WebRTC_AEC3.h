#pragma once
// The AEC3 echo controller as a WebRTC::AEC. Its failures never raise: a
// missing controller is logged at Warning level and the block is left alone.
#include "WebRTC_AEC.h"

struct trellum_aec3;

namespace WebRTC {

class AEC3 final : public AEC {
 public:
  AEC3(int32_t sampleRate, int32_t channels, bool useNoiseSuppression);
  ~AEC3() override;

  void reset() override;
  bool hasController() const;
  // Band splits made so far (only above 16000 Hz).
  int64_t splitCount() const;

 protected:
  void bufferSpeakerData(const int16_t* block) override;
  void processMikeData(const int16_t* noisy, const int16_t* clean, uint32_t delayMs, int16_t* out) override;

 private:
  trellum_aec3* engine_;
  int32_t channels_;
};

}  // namespace WebRTC
