#include "VoiceUnitBna.h"

#include <algorithm>
#include <cstring>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

// The library's processing module with only the noise suppressor enabled.
// It reports the speech probability; the suppressor's gain factor and
// energy are not reachable through it and read as -1.
class VoiceUnitNoiseSuppressor {
 public:
  VoiceUnitNoiseSuppressor(int32_t rate, int32_t policy, int32_t& error) : rate_(rate) {
    if (rate != 8000 && rate != 16000) {
      error = -1;
      return;
    }
    if (policy < 0 || policy > 3) {
      error = -1;
      return;
    }
    apm_ = webrtc::AudioProcessing::Create();
    if (!apm_) {
      error = -1;
      return;
    }
    static const webrtc::NoiseSuppression::Level levels[4] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
        webrtc::NoiseSuppression::kVeryHigh};
    error = apm_->noise_suppression()->set_level(levels[policy]);
    if (error == 0) error = apm_->noise_suppression()->Enable(true);
  }
  ~VoiceUnitNoiseSuppressor() { delete apm_; }
  bool ok() const { return apm_ != nullptr; }

  // One block of rate / 100 samples, from in to out.
  void run(const int16_t* in, int16_t* out) {
    frame_.sample_rate_hz_ = rate_;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = size_t(rate_ / 100);
    std::memcpy(frame_.data_, in, size_t(rate_ / 100) * sizeof(int16_t));
    apm_->ProcessStream(&frame_);
    std::memcpy(out, frame_.data_, size_t(rate_ / 100) * sizeof(int16_t));
  }
  float probability() { return apm_->noise_suppression()->speech_probability(); }

 private:
  int32_t rate_;
  webrtc::AudioProcessing* apm_ = nullptr;
  webrtc::AudioFrame frame_;
};

VoiceUnitBna::VoiceUnitBna(int32_t rate, int32_t policy, int32_t direction) : rate_(rate), direction_(direction) {
  int32_t error = 0;
  kivo::auto_ptr<VoiceUnitNoiseSuppressor> s(new VoiceUnitNoiseSuppressor(rate, policy, error));
  if (error != 0 || !s->ok()) {
    error_ = error != 0 ? error : -1;
    return;
  }
  block_ = std::min(rate / 100, 160);
  suppressor_ = std::move(s);
}

VoiceUnitBna::~VoiceUnitBna() = default;

int32_t VoiceUnitBna::process(const int16_t* samples, int32_t count, bool statistics) {
  accumulator_.append(kivo::array_const_ref<int16_t>(samples, count));
  processed_ = 0;
  if (!suppressor_ || block_ <= 0) return 0;
  const int32_t blocks = accumulator_.count() / block_;
  if (blocks == 0) return 0;
  processed_ = blocks * block_;
  if (in_.count() < processed_) in_.resize(processed_);
  if (out_.count() < processed_) out_.resize(processed_);
  in_.resize(processed_);
  out_.resize(processed_);
  std::copy(accumulator_.data(), accumulator_.data() + processed_, in_.data());
  accumulator_.erase(0, processed_);
  for (int32_t b = 0; b < blocks; ++b) suppressor_->run(in_.data() + b * block_, out_.data() + b * block_);
  if (statistics) {
    int32_t differs = 0;
    for (int32_t i = 0; i < processed_; ++i) differs += in_[i] != out_[i];
    statistics_.differsCount = differs;
    statistics_.totalCount = processed_;
    statistics_.sampleRate = rate_;
    statistics_.probability = suppressor_->probability();
    statistics_.factor = -1;
    statistics_.energy1 = -1;
  }
  return processed_;
}
