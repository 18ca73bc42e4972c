#include "WebRTC_AECM.h"

#include "WebRTC_Types.h"
#include "trellum_webrtc_aec.h"

namespace WebRTC {

AECM::AECM(int32_t sampleRate, bool useNoiseSuppression) : AEC(sampleRate, useNoiseSuppression) {
  reset();
  debugLog(KIVO_HERE, "WebRTC::AECM::AECM");
}

AECM::~AECM() {
  debugLog(KIVO_HERE, "WebRTC::AECM::~AECM");
  if (instance_) trellum_aecm_free(instance_);
}

void AECM::reset() {
  AEC::reset();
  if (instance_) {
    trellum_aecm_free(instance_);
    instance_ = nullptr;
  }
  void* made = trellum_aecm_create();
  if (!made) kivo::raise(LibraryException("Failed to allocate WebRTC AECM instance", 12000), KIVO_HERE);
  const int32_t result = trellum_aecm_init(made, sampleRate_);
  if (result != 0) {
    trellum_aecm_free(made);
    kivo::raise(LibraryException("Failed to initialize WebRTC AECM instance", result), KIVO_HERE);
  }
  instance_ = made;
}

void AECM::configureEchoMode(int32_t mode) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("WebRTC::AECM::configureEchoMode");
    r.add_field("---", "");
    r.add_field("Echo Mode", int32_t(int16_t(mode)));
    appendStatistics(r);
  }
  // Without an instance the library answers -1.
  const int32_t result = instance_ ? trellum_aecm_set_config(instance_, 1, int16_t(mode)) : -1;
  if (result != 0) kivo::raise(LibraryException("Failed to set echo mode", result), KIVO_HERE);
}

void AECM::bufferSpeakerData(const int16_t* block) {
  const int32_t result = instance_ ? trellum_aecm_buffer_farend(instance_, block, size_t(blockSize_)) : -1;
  if (result != 0) kivo::raise(LibraryException("Failed to buffer speaker data", result), KIVO_HERE);
}

void AECM::processMikeData(const int16_t* noisy, const int16_t* clean, uint32_t delayMs, int16_t* out) {
  const int32_t result =
      instance_ ? trellum_aecm_process(instance_, noisy, clean, out, size_t(blockSize_), int16_t(delayMs)) : -1;
  if (result != 0) kivo::raise(LibraryException("Failed to process microphone data", result), KIVO_HERE);
}

}  // namespace WebRTC

