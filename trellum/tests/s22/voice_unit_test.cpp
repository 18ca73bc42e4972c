// The voice unit: modes, configuration, gain, taps, monitors, starting and
// stopping the directions.
#include <gtest/gtest.h>

#include <atomic>

#include "FakeDeviceUnit.h"
#include "FakeVoiceContext.h"
#include "VoiceUnitBase.h"
#include "voice_support.h"

namespace {

using VU = VoiceUnitBase;


TEST(VoiceUnit, ModesNameTheirDirectionsAndUnknownModesPrintAsBangs) {
  const struct {
    VU::AudioMode mode;
    std::vector<VU::Direction> directions;
    const char* name;
  } cases[] = {{VU::Idle, {}, "Idle"},
               {VU::Playback, {VU::Render}, "Playback"},
               {VU::Ringtone, {VU::Render}, "Ringtone"},
               {VU::Dtmf, {VU::Render}, "Dtmf"},
               {VU::Record, {VU::Capture}, "Record"},
               {VU::Call, {VU::Capture, VU::Render}, "Call"}};
  for (const auto& c : cases) {
    auto d = VU::directionsForMode(c.mode);
    EXPECT_EQ(std::vector<VU::Direction>(d.begin(), d.end()), c.directions) << c.name;
    EXPECT_EQ(VU::modeName(c.mode), kivo::string_ref(c.name));
  }
  EXPECT_EQ(VU::modeName(6), kivo::string_ref("!!!"));
  EXPECT_EQ(VU::modeName(-1), kivo::string_ref("!!!"));
  EXPECT_EQ(VU::directionName(VU::Both), kivo::string_ref("Capture&Render"));
}

TEST(VoiceUnit, IsTheProcessWideInstanceWhileItLives) {
  {
    FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
    EXPECT_EQ(VU::instance(), &unit);
  }
  EXPECT_EQ(VU::instance(), nullptr);
}

TEST(VoiceUnit, ReadsAudioDebugAtConstructionOnlyWithAnEngineContext) {
  {
    FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
    EXPECT_FALSE(unit.systemConfig().AudioDebug);
  }
  FakeVoiceContext context;
  context.set("audioDebug", "On");
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  EXPECT_TRUE(unit.systemConfig().AudioDebug);
}

TEST(VoiceUnit, ConfigureSetsTheRatesOfTheModesDirectionsOnly) {
  FakeDeviceUnit unit({48000, 2, 16}, {44100, 1, 16});
  voice_test::applyMode(unit, VU::Idle);  // configures nothing
  EXPECT_EQ(unit.record(VU::Capture).SampleRate, 48000u);
  unit.systemConfig().UseSystemSampleRate = false;
  voice_test::applyMode(unit, VU::Record);
  unit.stop(VU::Both);
  EXPECT_EQ(unit.record(VU::Capture).SampleRate, 16000u);
  EXPECT_EQ(unit.record(VU::Render).SampleRate, 44100u);  // not configured in Record
  unit.systemConfig().UseSystemSampleRate = true;
  unit.configure();
  EXPECT_EQ(unit.record(VU::Capture).SampleRate, 48000u);
}

TEST(VoiceUnit, BypassKeepsTheResamplersButDropsAttenuationAndTheCanceller) {
  FakeDeviceUnit unit({48000, 1, 16}, {48000, 1, 16});
  unit.systemConfig().BnaCapture = 2;
  unit.systemConfig().AecMode = 3;
  voice_test::applyMode(unit, VU::Call);
  unit.stop(VU::Both);
  EXPECT_TRUE(unit.record(VU::Capture).bna);
  EXPECT_NE(unit.aecManager(), nullptr);
  EXPECT_TRUE(unit.hasEnhancements(unit.record(VU::Capture)));
  unit.systemConfig().BypassEnhancements = true;
  unit.configure();
  EXPECT_FALSE(unit.record(VU::Capture).bna);
  EXPECT_EQ(unit.aecManager(), nullptr);
  EXPECT_TRUE(unit.record(VU::Capture).resamplerTo16k);
  EXPECT_FALSE(unit.hasEnhancements(unit.record(VU::Capture)));
}

TEST(VoiceUnit, SetGainTruncatesTowardZero) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  EXPECT_EQ(unit.setGain(VU::Render, 2.9f), 2.0f);
  EXPECT_EQ(unit.record(VU::Render).Gain, 2);
  EXPECT_EQ(unit.setGain(VU::Capture, -0.5f), 0.0f);
  EXPECT_EQ(unit.record(VU::Capture).Gain, 0);
}

TEST(VoiceUnit, SettingsCopyAndTheFieldsThatNeedAReset) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  VU::Settings s;
  EXPECT_FALSE(unit.settingsRequireReset(s));
  s.BypassEnhancements = true;  // applied without a reset
  s.AudioBufferTimeoutRender = 40;
  EXPECT_FALSE(unit.settingsRequireReset(s));
  s.AecType = WebRTC::AecType(WebRTC::AecType::AEC3);
  EXPECT_TRUE(unit.settingsRequireReset(s));
  s.captureGain = 3;
  s.renderGain = -2;
  unit.applySettings(s);
  EXPECT_TRUE(unit.systemConfig().BypassEnhancements);
  EXPECT_EQ(unit.systemConfig().AecType.value(), WebRTC::AecType::AEC3);
  EXPECT_EQ(unit.record(VU::Capture).Gain, 3);
  EXPECT_EQ(unit.record(VU::Render).Gain, -2);
  EXPECT_FALSE(unit.settingsRequireReset(s));
}

TEST(VoiceUnit, DesiredDevicesComeFromThePreferences) {
  FakeVoiceContext context;
  context.set("preferredInputDeviceUid", "mic");
  context.set("preferredOutputDeviceUid", "speaker");
  context.set("preferredRingtoneDeviceUid", "bell");
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  EXPECT_EQ(unit.desiredDeviceId(VU::Capture), "mic");
  EXPECT_EQ(unit.desiredDeviceId(VU::Render), "speaker");
  voice_test::applyMode(unit, VU::Ringtone);
  EXPECT_EQ(unit.desiredDeviceId(VU::Render), "bell");
  context.setLiveCall(true);
  EXPECT_EQ(unit.desiredDeviceId(VU::Render), "speaker");
}

class CountingMonitor : public VoiceUnitMonitor {
 public:
  void onCaptureFrame(uint32_t rate, const int16_t*, int32_t count, int32_t& result) override {
    ++captured;
    lastRate = rate;
    lastCount = count;
    result = answer;
  }
  void onRenderFrame(uint32_t, const int16_t*, int32_t, int32_t& result) override {
    ++rendered;
    result = answer;
  }
  std::atomic<int> captured{0}, rendered{0};
  uint32_t lastRate = 0;
  int32_t lastCount = 0;
  int32_t answer = 0;
};

TEST(VoiceUnit, MonitorsStaySortedWithoutDuplicates) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  CountingMonitor m[3];
  unit.addMonitor(&m[2]);
  unit.addMonitor(&m[0]);
  unit.addMonitor(&m[2]);
  unit.addMonitor(&m[1]);
  ASSERT_EQ(unit.monitors().count(), 3);
  EXPECT_TRUE(std::is_sorted(unit.monitors().begin(), unit.monitors().end()));
  unit.removeMonitor(&m[1]);
  unit.removeMonitor(&m[1]);
  EXPECT_EQ(unit.monitors().count(), 2);
}

TEST(VoiceUnit, StartWithBothStartsRenderOnlyAfterCapture) {
  struct Refusing : FakeDeviceUnit {
    using FakeDeviceUnit::FakeDeviceUnit;
    bool startCapture(bool) override { return false; }
    bool stopCapture() override { return false; }
  } unit({16000, 1, 16}, {16000, 1, 16});
  unit.start(VU::Both, false);
  EXPECT_FALSE(unit.record(VU::Render).IsRunning.load());
  unit.startRender(false);
  unit.stop(VU::Both);
  EXPECT_TRUE(unit.record(VU::Render).IsRunning.load());
  unit.stopRender();
  EXPECT_FALSE(unit.record(VU::Render).IsRunning.load());
}

TEST(VoiceUnit, StartIsIdempotentAndAStopRightAfterAStartEndsTheLoop) {
  voice_test::LogCapture log;
  FakeDeviceUnit unit({48000, 2, 16}, {48000, 2, 16});
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(unit.startCapture(false));
    EXPECT_TRUE(unit.startCapture(false));  // running: nothing more
    EXPECT_TRUE(unit.startRender(false));
    if (i % 100 == 0) unit.run(1);
    EXPECT_TRUE(unit.stopCapture());
    EXPECT_TRUE(unit.stopRender());
    EXPECT_TRUE(unit.stopRender());  // stopped: nothing to do
    ASSERT_FALSE(unit.record(VU::Capture).IsRunning.load());
    ASSERT_EQ(unit.record(VU::Capture).ThreadCounter.load(), 0);
  }
  for (const auto& e : log.entries()) EXPECT_LT(e.severity, kivo::incident::error_severity) << e.message;
}

TEST(VoiceUnit, TheBaseLoopsTakeTurnsWithoutADevice) {
  struct Bare : VU {
    Bare() : VU(kivo::auto_ptr<DeviceConfig>(new DeviceConfig(Capture)), kivo::auto_ptr<DeviceConfig>(new DeviceConfig(Render))) {}
    ~Bare() override { stop(Both); }
  } unit;
  CountingMonitor monitor;
  unit.addMonitor(&monitor);
  unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([](short* s, int n, int) {
    std::fill(s, s + n, short(1));
    return n;
  }));
  for (int i = 0; i < 50; ++i) {
    unit.start(VU::Both, false);
    while (monitor.captured.load() < 3 * (i + 1) || monitor.rendered.load() < 3 * (i + 1)) sched_yield();
    unit.stop(VU::Both);
  }
  EXPECT_EQ(unit.record(VU::Capture).ThreadCounter.load(), 0);
  unit.removeMonitor(&monitor);
}

}  // namespace
