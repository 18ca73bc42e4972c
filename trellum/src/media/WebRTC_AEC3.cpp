#include "WebRTC_AEC3.h"

#include "trellum_webrtc_aec.h"

namespace WebRTC {

AEC3::AEC3(int32_t sampleRate, int32_t channels, bool useNoiseSuppression)
    : AEC(sampleRate, useNoiseSuppression), engine_(trellum_aec3_create()), channels_(channels) {
  reset();
  debugLog(KIVO_HERE, "WebRTC::AEC3::AEC3");
}

AEC3::~AEC3() {
  debugLog(KIVO_HERE, "WebRTC::AEC3::~AEC3");
  trellum_aec3_destroy(engine_);
}

void AEC3::reset() {
  AEC::reset();
  if (!trellum_aec3_reset(engine_, sampleRate_, channels_)) {
    kivo::incident::report::warning(KIVO_HERE).append_message("WebRTC::AEC3::reset - Failed to create WebRTC AEC3 instance");
    return;
  }
  debugLog(KIVO_HERE, "WebRTC::AEC3::reset AEC3 initialized");
}

bool AEC3::hasController() const { return trellum_aec3_has_controller(engine_) != 0; }

int64_t AEC3::splitCount() const { return trellum_aec3_split_count(engine_); }

void AEC3::bufferSpeakerData(const int16_t* block) {
  if (!hasController()) {
    kivo::incident::report::warning(KIVO_HERE).append_message("WebRTC::AEC3::bufferSpeakerData - AEC3 instance is null");
    return;
  }
  trellum_aec3_analyze_render(engine_, block);
}

void AEC3::processMikeData(const int16_t* noisy, const int16_t* clean, uint32_t delayMs, int16_t* out) {
  if (!hasController()) {
    kivo::incident::report::warning(KIVO_HERE).append_message("WebRTC::AEC3::processMikeData - AEC3 instance is null");
    return;
  }
  trellum_aec3_process_capture(engine_, clean ? clean : noisy, out, int32_t(delayMs));
}

}  // namespace WebRTC
