// The enhancement chain: resampling plans, noise attenuation, the echo
// canceller's place in the chain.
#include <gtest/gtest.h>

#include <cmath>

#include "FakeDeviceUnit.h"
#include "SampleRateConversion.h"
#include "VoiceUnitBase.h"
#include "kivo_exception.h"
#include "voice_support.h"

namespace {

using VU = VoiceUnitBase;


TEST(SampleRateConversion, EveryDeviceRateHasAPlanToAndFromTheChainRates) {
  const uint32_t devices[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
  for (uint32_t d : devices)
    for (uint32_t to : {16000u, 8000u, 48000u})
      for (auto r : {Media::rateRatio(d, to), Media::rateRatio(to, d)}) {
        kivo::dsp::sample_rate_converter c = Media::createConverter(r);
        EXPECT_EQ(c->ratio(), r) << d << " <-> " << to;
      }
}

TEST(SampleRateConversion, AnUnplannedRatioRaisesInsteadOfPassingThrough) {
  for (auto r : {Media::rateRatio(16000, 12345), Media::rateRatio(7, 13), kivo::math::ratio(0, 1)}) {
    try {
      Media::createConverter(r);
      ADD_FAILURE() << r.numerator << "/" << r.denominator;
    } catch (const kivo::exception& e) {
      EXPECT_NE(e.what_text().view().find("No sample-rate conversion planned"), std::string_view::npos);
    }
  }
  EXPECT_EQ(Media::packedRatio(Media::rateRatio(44100, 16000)), (uint64_t(160) << 32) | 441);
}

TEST(EnhancementChain, ResamplerRatiosFollowTheProcessingRate) {
  const struct {
    uint32_t device;
    bool system;
    kivo::math::ratio to16k, from16k;
  } cases[] = {{48000, true, {1, 3}, {3, 1}}, {44100, true, {160, 441}, {441, 160}}, {48000, false, {1, 1}, {1, 1}}};
  for (const auto& c : cases) {
    FakeDeviceUnit unit({c.device, 1, 16}, {c.device, 1, 16});
    unit.systemConfig().UseSystemSampleRate = c.system;
    voice_test::applyMode(unit, VU::Record);
    unit.stop(VU::Both);
    VU::DeviceConfig& r = unit.record(VU::Capture);
    ASSERT_TRUE(r.resamplerTo16k);
    EXPECT_EQ(r.resamplerTo16k->ratio, c.to16k) << c.device;
    EXPECT_EQ(r.resamplerFrom16k->ratio, c.from16k) << c.device;
    if (c.system && c.device == 48000) {
      int16_t frame[480] = {};
      EXPECT_LE(r.resamplerTo16k->convert(frame, 480), 160);
    }
  }
}

TEST(EnhancementChain, AttenuationSetUpFailuresLeaveNone) {
  voice_test::LogCapture log;
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  unit.systemConfig().BnaCapture = 4;
  unit.systemConfig().BnaRender = 2;
  voice_test::applyMode(unit, VU::Call);
  unit.stop(VU::Both);
  EXPECT_FALSE(unit.record(VU::Capture).bna);
  ASSERT_TRUE(unit.record(VU::Render).bna);
  EXPECT_EQ(unit.record(VU::Render).bna->block(), 160);
  auto e = log.with("VoiceUnitBase::setupBna");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].field("Capture BNA Initialized"), "No");
  EXPECT_EQ(e[0].field("Error Code"), "-1");
  EXPECT_EQ(e[1].field("Render BNA Initialized"), "Yes");
}

TEST(EnhancementChain, NoCancellerWithANegativeModeEvenForAec3) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  unit.systemConfig().AecType = WebRTC::AecType(WebRTC::AecType::AEC3);
  unit.systemConfig().BnaCapture = 1;
  voice_test::applyMode(unit, VU::Call);
  unit.stop(VU::Both);
  EXPECT_EQ(unit.aecManager(), nullptr);
  EXPECT_TRUE(unit.hasEnhancements(unit.record(VU::Capture)));
}

TEST(EnhancementChain, TheCancellerUsesNoiseSuppressionOnlyWhenAttenuationComesFirst) {
  for (bool first : {true, false}) {
    FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
    unit.systemConfig().AecMode = 3;
    unit.systemConfig().BnaCapture = 2;
    unit.systemConfig().UseBNAFirst = first;
    voice_test::applyMode(unit, VU::Call);
    unit.stop(VU::Both);
    ASSERT_NE(unit.aecManager(), nullptr);
    EXPECT_EQ(unit.aecManager()->canceller()->usesNoiseSuppression(), first);
  }
}

TEST(EnhancementChain, RenderWithACancellerButNoAttenuationPlaysUnchanged) {
  FakeDeviceUnit unit({48000, 1, 16}, {48000, 1, 16});
  unit.systemConfig().AecMode = 3;
  unit.systemConfig().AecType = WebRTC::AecType(WebRTC::AecType::AEC3);
  int64_t n = 0;
  unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([&](short* s, int count, int) {
    for (int i = 0; i < count; ++i, ++n) s[i] = short(5000 * std::sin(2 * M_PI * 500.0 * double(n) / 48000));
    return count;
  }));
  voice_test::applyMode(unit, VU::Call);
  unit.run(20);
  unit.stop(VU::Both);
  const auto r = unit.rendered();
  ASSERT_EQ(r.size(), 20u * 480);
  for (size_t i = 0; i < r.size(); ++i)
    ASSERT_EQ(r[i], short(5000 * std::sin(2 * M_PI * 500.0 * double(i) / 48000))) << i;
  // The canceller saw the render signal at 16 kHz.
  EXPECT_GT(unit.aecManager()->canceller()->bufferSpeakerCount(), 0);
}

}  // namespace
