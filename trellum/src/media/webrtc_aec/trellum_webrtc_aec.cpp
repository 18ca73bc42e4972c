// The C interface of trellum_webrtc_aec.h over the library's classes.
#include "trellum_webrtc_aec.h"

#include <memory>
#include <mutex>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/audio/echo_control.h"
#include "modules/audio_processing/aecm/echo_control_mobile.h"
#include "modules/audio_processing/audio_buffer.h"
#include "rtc_base/logging.h"

struct trellum_aec3 {
  std::unique_ptr<webrtc::EchoControl> controller;
  std::unique_ptr<webrtc::AudioBuffer> render;
  std::unique_ptr<webrtc::AudioBuffer> capture;
  webrtc::StreamConfig render_config;
  webrtc::StreamConfig capture_config;
  int32_t sample_rate = 0;
  int64_t splits = 0;
};

namespace {

// The library writes its own notes to the standard error; the wrappers log
// what matters through the program's log.
void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}

}  // namespace

extern "C" {

trellum_aec3* trellum_aec3_create(void) {
  quiet_library();
  return new trellum_aec3;
}

void trellum_aec3_destroy(trellum_aec3* engine) {
  if (!engine) return;
  engine->capture.reset();
  engine->render.reset();
  engine->controller.reset();
  delete engine;
}

int trellum_aec3_reset(trellum_aec3* engine, int32_t sample_rate, int32_t channels) {
  const size_t rate = size_t(sample_rate), n = size_t(channels);
  engine->capture = std::make_unique<webrtc::AudioBuffer>(rate, n, rate, n, rate, n);
  engine->render = std::make_unique<webrtc::AudioBuffer>(rate, n, rate, n, rate, n);
  engine->render_config = webrtc::StreamConfig(sample_rate, n);
  engine->capture_config = webrtc::StreamConfig(sample_rate, n);
  engine->sample_rate = sample_rate;
  webrtc::EchoCanceller3Config config;
  config.filter.export_linear_aec_output = false;
  webrtc::EchoCanceller3Factory factory(config);
  std::unique_ptr<webrtc::EchoControl> made = factory.Create(sample_rate, channels, channels);
  if (!made) return 0;
  engine->controller = std::move(made);
  return 1;
}

int trellum_aec3_has_controller(const trellum_aec3* engine) { return engine->controller ? 1 : 0; }

void trellum_aec3_analyze_render(trellum_aec3* engine, const int16_t* block) {
  webrtc::AudioBuffer& b = *engine->render;
  b.CopyFrom(block, engine->render_config);
  const bool split = engine->sample_rate > 16000;
  if (split) {
    b.SplitIntoFrequencyBands();
    ++engine->splits;
  }
  engine->controller->AnalyzeRender(&b);
  if (split) b.MergeFrequencyBands();
}

void trellum_aec3_process_capture(trellum_aec3* engine, const int16_t* block, int16_t* out, int32_t delay_ms) {
  webrtc::AudioBuffer& b = *engine->capture;
  engine->controller->SetAudioBufferDelay(delay_ms);
  b.CopyFrom(block, engine->capture_config);
  engine->controller->AnalyzeCapture(&b);
  const bool split = engine->sample_rate > 16000;
  if (split) {
    b.SplitIntoFrequencyBands();
    ++engine->splits;
  }
  engine->controller->ProcessCapture(&b, false);
  if (split) b.MergeFrequencyBands();
  b.CopyTo(engine->capture_config, out);
}

int64_t trellum_aec3_split_count(const trellum_aec3* engine) { return engine->splits; }

void* trellum_aecm_create(void) {
  quiet_library();
  return webrtc::WebRtcAecm_Create();
}

void trellum_aecm_free(void* instance) { webrtc::WebRtcAecm_Free(instance); }

int32_t trellum_aecm_init(void* instance, int32_t sample_rate) { return webrtc::WebRtcAecm_Init(instance, sample_rate); }

int32_t trellum_aecm_set_config(void* instance, int16_t comfort_noise, int16_t echo_mode) {
  webrtc::AecmConfig config;
  config.cngMode = comfort_noise;
  config.echoMode = echo_mode;
  return webrtc::WebRtcAecm_set_config(instance, config);
}

int32_t trellum_aecm_buffer_farend(void* instance, const int16_t* farend, size_t count) {
  return webrtc::WebRtcAecm_BufferFarend(instance, farend, count);
}

int32_t trellum_aecm_process(void* instance, const int16_t* noisy, const int16_t* clean, int16_t* out, size_t count,
                             int16_t delay_ms) {
  return webrtc::WebRtcAecm_Process(instance, noisy, clean, out, count, delay_ms);
}

}  // extern "C"
