#pragma once
// The mobile echo control (AECM) as a WebRTC::AEC. Library failures raise
// WebRTC::LibraryException with the library's result code.
#include "WebRTC_AEC.h"

namespace WebRTC {

class AECM final : public AEC {
 public:
  // Raises when the library refuses the rate (it takes 8000 and 16000 Hz).
  AECM(int32_t sampleRate, bool useNoiseSuppression);
  ~AECM() override;

  void reset() override;
  // Echo mode 0..4 in the library's terms, with comfort noise on.
  void configureEchoMode(int32_t mode);

 protected:
  void bufferSpeakerData(const int16_t* block) override;
  void processMikeData(const int16_t* noisy, const int16_t* clean, uint32_t delayMs, int16_t* out) override;

 private:
  void* instance_ = nullptr;
};

}  // namespace WebRTC
