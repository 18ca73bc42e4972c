// Echo cancellation and noise attenuation on real speech: the echo return
// loss enhancement of the two cancellers next to speexdsp's canceller and
// the audio-processing library's, and the noise attenuation's SNR gain.
#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FakeDeviceUnit.h"
#include "VoiceUnitBna.h"
#include "WebRTC_AEC3.h"
#include "WebRTC_AECM.h"
#include "voice_support.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace {

constexpr int kBlock = 160;

class EchoQuality : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"espeak-ng", "sox"})
      if (!voice_test::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  // Speech at 16 kHz mono, repeated, from the text.
  std::vector<int16_t> speech(const std::string& text, int repeats) {
    const std::string raw = tmp_.path() + "/speech.wav", out = tmp_.path() + "/speech16.wav";
    int rc = 0;
    voice_test::shell("espeak-ng -w " + raw + " \"" + text + "\" 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    std::string inputs;
    for (int i = 0; i < repeats; ++i) inputs += raw + " ";
    voice_test::shell("sox " + inputs + out + " rate 16000 channels 1 norm -3 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    return read(out);
  }
  std::vector<int16_t> read(const std::string& path) {
    std::vector<int16_t> s;
    uint32_t rate = 0;
    int32_t channels = 0;
    EXPECT_TRUE(FakeDeviceUnit::readWav(path, s, rate, channels)) << path;
    return s;
  }
  void write(const std::string& path, const std::vector<int16_t>& s) {
    ASSERT_EQ(VoiceUnitDiagnostics::writeWavFile(kivo::string_ref(path.c_str()), s.data(), 16000, int64_t(s.size()), 1), 0);
  }
  // The room: 40 ms late, 10 dB down, with reverberation; as long as the input.
  std::vector<int16_t> echoOf(const std::vector<int16_t>& far) {
    const std::string in = tmp_.path() + "/far.wav", out = tmp_.path() + "/echo.wav";
    write(in, far);
    int rc = 0;
    voice_test::shell("sox " + in + " " + out + " pad 0.04 0 vol -10dB reverb 40 50 60 channels 1 trim 0 " +
                          std::to_string(far.size()) + "s 2>&1",
                      &rc);
    EXPECT_EQ(rc, 0);
    std::vector<int16_t> e = read(out);
    e.resize(far.size());
    return e;
  }
  // ERLE in dB over the second half (after convergence).
  static double erle(const std::vector<int16_t>& mic, const std::vector<int16_t>& out) {
    double a = 0, b = 0;
    for (size_t i = mic.size() / 2; i < std::min(mic.size(), out.size()); ++i) {
      a += double(mic[i]) * mic[i];
      b += double(out[i]) * out[i];
    }
    return 10 * std::log10(a / std::max(b, 1.0));
  }
  // Block by block: the canceller gets the far block, then the mic block.
  static std::vector<int16_t> run(const std::vector<int16_t>& far, const std::vector<int16_t>& mic,
                                  const std::function<void(const int16_t*, const int16_t*, int16_t*)>& step) {
    std::vector<int16_t> out(mic.size());
    for (size_t at = 0; at + kBlock <= mic.size(); at += kBlock) step(&far[at], &mic[at], &out[at]);
    return out;
  }
  static std::vector<int16_t> throughWrapper(WebRTC::AEC& a, const std::vector<int16_t>& far, const std::vector<int16_t>& mic) {
    kivo::array<int16_t> o;
    return run(far, mic, [&](const int16_t* f, const int16_t* m, int16_t* out) {
      a.bufferSpeaker(f, kBlock);
      ASSERT_EQ(a.process(m, kBlock, nullptr, 0, o, 40, nullptr), kBlock);
      std::copy(o.begin(), o.end(), out);
    });
  }

  voice_test::TempFolder tmp_;
};

TEST_F(EchoQuality, CancellersRemoveTheEchoOfSpeech) {
  const std::vector<int16_t> far =
      speech("Please call me back when you get this message. The meeting moved to Thursday at ten.", 3);
  ASSERT_GT(far.size(), 16000u * 8);
  const std::vector<int16_t> mic = echoOf(far);

  WebRTC::AECM aecm(16000, false);
  aecm.configureEchoMode(4);
  const double eAecm = erle(mic, throughWrapper(aecm, far, mic));
  WebRTC::AEC3 aec3(16000, 1, false);
  const double eAec3 = erle(mic, throughWrapper(aec3, far, mic));

  SpeexEchoState* se = speex_echo_state_init(kBlock, 16000 * 250 / 1000);
  int rate = 16000;
  speex_echo_ctl(se, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* sp = speex_preprocess_state_init(kBlock, 16000);
  speex_preprocess_ctl(sp, SPEEX_PREPROCESS_SET_ECHO_STATE, se);
  const double eSpeex = erle(mic, run(far, mic, [&](const int16_t* f, const int16_t* m, int16_t* out) {
                               speex_echo_cancellation(se, m, f, out);
                               speex_preprocess_run(sp, out);
                             }));
  speex_preprocess_state_destroy(sp);
  speex_echo_state_destroy(se);

  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
  apm->echo_cancellation()->Enable(true);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  webrtc::AudioFrame rf, cf;
  const double eApm = erle(mic, run(far, mic, [&](const int16_t* f, const int16_t* m, int16_t* out) {
                             rf.sample_rate_hz_ = cf.sample_rate_hz_ = 16000;
                             rf.num_channels_ = cf.num_channels_ = 1;
                             rf.samples_per_channel_ = cf.samples_per_channel_ = kBlock;
                             std::copy(f, f + kBlock, rf.data_);
                             std::copy(m, m + kBlock, cf.data_);
                             apm->ProcessReverseStream(&rf);
                             apm->set_stream_delay_ms(40);
                             apm->ProcessStream(&cf);
                             std::copy(cf.data_, cf.data_ + kBlock, out);
                           }));
  delete apm;

  std::printf("ERLE single talk, dB: AECM %.1f, AEC3 %.1f, speexdsp %.1f, audio-processing AEC %.1f\n", eAecm, eAec3,
              eSpeex, eApm);
  EXPECT_GT(eAecm, 6.0);
  EXPECT_GT(eAec3, 10.0);
  EXPECT_GE(eAec3, eSpeex);
}

TEST_F(EchoQuality, NoiseAttenuationRaisesTheSpeechToNoiseRatio) {
  const std::vector<int16_t> clean = speech("One two three four five. Six seven eight nine ten.", 2);
  const std::string noiseFile = tmp_.path() + "/noise.wav";
  int rc = 0;
  voice_test::shell("sox -n -r 16000 -c 1 -b 16 " + noiseFile + " synth " + std::to_string(clean.size()) +
                        "s whitenoise vol 0.03 2>&1",
                    &rc);
  ASSERT_EQ(rc, 0);
  std::vector<int16_t> noise = read(noiseFile);
  noise.resize(clean.size());
  std::vector<int16_t> noisy(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) noisy[i] = int16_t(std::clamp(int(clean[i]) + noise[i], -32768, 32767));
  VoiceUnitBna ns(16000, 2, 0);
  ASSERT_TRUE(ns.hasSuppressor());
  std::vector<int16_t> out;
  for (size_t at = 0; at + kBlock <= noisy.size(); at += kBlock) {
    ASSERT_EQ(ns.process(&noisy[at], kBlock, true), kBlock);
    out.insert(out.end(), ns.out().begin(), ns.out().end());
  }
  // Speech frames carry the speech; noise frames lie in pauses at least
  // 20 ms from any speech (the suppressor delays its output a little).
  auto power = [&](const std::vector<int16_t>& x, size_t from, size_t to) {
    double p = 0;
    for (size_t i = from; i < std::min(to, x.size()); ++i) p += double(x[i]) * x[i];
    return p / double(to - from);
  };
  auto snr = [&](const std::vector<int16_t>& x) {
    double speechPower = 0, noisePower = 0;
    int speechFrames = 0, noiseFrames = 0;
    for (size_t at = 16000; at + kBlock + 320 <= x.size(); at += kBlock) {  // after a second of adaptation
      const double p = power(x, at, at + kBlock) * kBlock;
      if (power(clean, at, at + kBlock) > 1e6) {
        speechPower += p;
        ++speechFrames;
      } else if (power(clean, at - 320, at + kBlock + 320) < 1e3) {
        noisePower += p;
        ++noiseFrames;
      }
    }
    EXPECT_GT(speechFrames, 50);
    EXPECT_GT(noiseFrames, 20);
    return 10 * std::log10((speechPower / speechFrames) / std::max(noisePower / noiseFrames, 1.0));
  };
  const double before = snr(noisy), after = snr(out);
  std::printf("Noise attenuation (policy 2): SNR %.1f dB -> %.1f dB, gain %.1f dB\n", before, after, after - before);
  EXPECT_GT(after - before, 6.0);
}

}  // namespace
