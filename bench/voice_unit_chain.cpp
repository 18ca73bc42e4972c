// link: trellum ref::speexdsp PkgConfig::WEBRTC_APM
// The voice unit's frame path: 10 s of 10 ms exchanges (480 device frames)
// through ioCapture and ioRender, for a 48 kHz stereo and a 44.1 kHz mono
// device, with the chain bypassed, with noise attenuation only, and with
// attenuation plus AECM or AEC3. References on the same speech-like input:
// the audio-processing library (ProcessReverseStream + ProcessStream with
// AECM and noise suppression at 16 kHz) and speexdsp (echo canceller and
// preprocessor). The "p99_us" counter is the 99th percentile of one 10 ms
// capture-plus-render exchange.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "VoiceUnitBase.h"
#include "bench_report.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace {

constexpr int kSeconds = 10;

std::vector<int16_t> speechLike(size_t n, int rate, double f1) {
  std::vector<int16_t> v(n);
  uint32_t r = 7;
  for (size_t i = 0; i < n; ++i) {
    r = r * 1664525u + 1013904223u;
    const double t = double(i) / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    v[i] = int16_t(envelope * (5000 * std::sin(2 * M_PI * f1 * t) + 2000 * std::sin(2 * M_PI * 1700 * t)) + int(r >> 23) - 256);
  }
  return v;
}

class Unit : public VoiceUnitBase {
 public:
  Unit(uint32_t rate, int32_t channels)
      : VoiceUnitBase(kivo::auto_ptr<DeviceConfig>(new DeviceConfig(Capture)),
                      kivo::auto_ptr<DeviceConfig>(new DeviceConfig(Render))) {
    for (Direction d : {Capture, Render}) {
      DeviceConfig& r = record(d);
      r.DeviceSampleRate = r.SampleRate = rate;
      r.ChannelCount = channels;
      r.IoFrameSize = int32_t(rate / 100);
      r.pending.init(uint16_t(r.IoFrameSize), 16);
      r.renderOutput.init(uint16_t(r.IoFrameSize), 16);
    }
  }
  void enter(int kind) {
    SystemConfig& c = systemConfig();
    c.BypassEnhancements = kind == 0;
    // Attenuation on the microphone only, as in the references.
    c.BnaCapture = kind == 0 ? -1 : 2;
    c.BnaRender = -1;
    c.AecMode = kind >= 2 ? 3 : -1;
    c.AecType = WebRTC::AecType(kind == 3 ? WebRTC::AecType::AEC3 : WebRTC::AecType::AECM);
    changeMode(Call);
    applyPendingMode();
    configure();
  }
};

const char* const kKinds[] = {"bypass", "NS", "AECM", "AEC3"};

void ours(benchmark::State& state, uint32_t rate, int32_t channels, int kind) {
  const int frames = int(rate / 100);
  const size_t total = size_t(rate) * kSeconds;
  const std::vector<int16_t> far = speechLike(total, int(rate), 300), near = speechLike(total, int(rate), 450);
  std::vector<int16_t> capture(size_t(frames) * channels), render(size_t(frames) * channels);
  std::vector<double> us;
  us.reserve(total / frames);
  for (auto _ : state) {
    Unit unit(rate, channels);
    unit.enter(kind);
    size_t at = 0;
    unit.setProbe(VoiceUnitBase::RenderSourceProbe, Rtp::Bridge::AudioFeeder([&](short* s, int n, int) {
      const size_t take = std::min(size_t(n), far.size() - std::min(at, far.size()));
      std::copy(far.begin() + long(at), far.begin() + long(at + take), s);
      return int(take);
    }));
    unit.setProbe(VoiceUnitBase::CaptureSendProbe, Rtp::Bridge::AudioFeeder([](short*, int n, int) { return n; }));
    us.clear();
    for (at = 0; at + size_t(frames) <= total; at += size_t(frames)) {
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) capture[size_t(i * channels + c)] = int16_t(near[at + i] / 2 + far[at + i] / 8);
      const auto t0 = std::chrono::steady_clock::now();
      unit.ioRender(unit.record(VoiceUnitBase::Render), render.data(), frames);
      unit.ioCapture(unit.record(VoiceUnitBase::Capture), capture.data(), frames);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    benchmark::DoNotOptimize(render.data());
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
  state.counters["ns_per_frame"] = benchmark::Counter(double(total / frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The references work on the same audio at 16 kHz mono.
const std::vector<int16_t>& far16() {
  static const std::vector<int16_t> v = speechLike(16000 * kSeconds, 16000, 300);
  return v;
}
const std::vector<int16_t>& near16() {
  static const std::vector<int16_t> v = [] {
    std::vector<int16_t> n = speechLike(16000 * kSeconds, 16000, 450);
    for (size_t i = 0; i < n.size(); ++i) n[i] = int16_t(n[i] / 2 + far16()[i] / 8);
    return n;
  }();
  return v;
}

void apm(benchmark::State& state) {
  const auto &far = far16(), &near = near16();
  for (auto _ : state) {
    webrtc::AudioProcessing* a = webrtc::AudioProcessing::Create();
    a->echo_control_mobile()->Enable(true);
    a->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    a->noise_suppression()->Enable(true);
    webrtc::AudioFrame rf, cf;
    for (size_t at = 0; at + 160 <= far.size(); at += 160) {
      rf.sample_rate_hz_ = cf.sample_rate_hz_ = 16000;
      rf.num_channels_ = cf.num_channels_ = 1;
      rf.samples_per_channel_ = cf.samples_per_channel_ = 160;
      std::copy(far.begin() + long(at), far.begin() + long(at + 160), rf.data_);
      std::copy(near.begin() + long(at), near.begin() + long(at + 160), cf.data_);
      a->ProcessReverseStream(&rf);
      a->set_stream_delay_ms(30);
      a->ProcessStream(&cf);
      benchmark::DoNotOptimize(cf.data_);
    }
    delete a;
  }
}

void speex(benchmark::State& state) {
  const auto &far = far16(), &near = near16();
  std::vector<int16_t> out(160);
  for (auto _ : state) {
    SpeexEchoState* e = speex_echo_state_init(160, 1600);
    int rate = 16000;
    speex_echo_ctl(e, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* p = speex_preprocess_state_init(160, 16000);
    speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_ECHO_STATE, e);
    for (size_t at = 0; at + 160 <= far.size(); at += 160) {
      speex_echo_cancellation(e, &near[at], &far[at], out.data());
      speex_preprocess_run(p, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    speex_preprocess_state_destroy(p);
    speex_echo_state_destroy(e);
  }
}

struct Registrar {
  Registrar() {
    const struct {
      uint32_t rate;
      int32_t channels;
      const char* name;
    } devices[] = {{48000, 2, "48k_stereo"}, {44100, 1, "44k1_mono"}};
    for (const auto& d : devices)
      for (int k = 0; k < 4; ++k) {
        const std::string family = std::string("chain_") + d.name + "_" + kKinds[k];
        benchmark::RegisterBenchmark((family + "/ours").c_str(),
                                     [d, k](benchmark::State& s) { ours(s, d.rate, d.channels, k); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((family + "/apm").c_str(), apm)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((family + "/speexdsp").c_str(), speex)->Unit(benchmark::kMillisecond);
      }
  }
} registrar;

}  // namespace

SOFTPHONE_BENCH_MAIN()
