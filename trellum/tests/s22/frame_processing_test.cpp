// Frame processing: the frame accumulator, gain, mix-down, chunking, the
// taps and monitors on a fake device, timing histograms.
#include <gtest/gtest.h>

#include <cmath>

#include "FakeDeviceUnit.h"
#include "VoiceUnitBase.h"
#include "kivo_exception.h"
#include "voice_support.h"

namespace {

using VU = VoiceUnitBase;


TEST(FramePaddedBuffer, SizesAreFourFramesRoundedToTheSampleWidth) {
  const struct {
    uint16_t frame;
    uint8_t bits;
    uint64_t size;
  } cases[] = {{480, 16, 1920}, {441, 16, 1792}, {160, 16, 640}, {441, 0, 1764}, {80, 32, 384}};
  for (const auto& c : cases) {
    FramePaddedBuffer b;
    b.init(c.frame, c.bits);
    EXPECT_EQ(b.mSize, c.size) << c.frame << "/" << int(c.bits);
    EXPECT_EQ(b.mPosition, 0u);
  }
}

TEST(FramePaddedBuffer, OverflowDropsTheOldestAndBadInputRaises) {
  voice_test::LogCapture log;
  FramePaddedBuffer b;
  b.init(480, 16);
  std::vector<int16_t> s(1600);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(i);
  b.addData(s.data(), 1600);
  std::vector<int16_t> more(500, -1);
  b.addData(more.data(), 500);
  EXPECT_EQ(b.mPosition, 1920u);
  EXPECT_EQ(b.data()[0], 180);  // 180 dropped from the front
  EXPECT_EQ(b.data()[1419], 1599);
  EXPECT_EQ(b.data()[1420], -1);
  auto w = log.with("FramePaddedBuffer::addData: mPosition + size > mSize");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].field("size"), "1F4");
  b.dropFrame();
  EXPECT_EQ(b.mPosition, 1440u);
  EXPECT_EQ(b.data()[0], 660);
  const struct {
    const int16_t* data;
    uint64_t count;
    const char* text;
  } bad[] = {{nullptr, 10, "FramePaddedBuffer::addData: data == nullptr"},
             {more.data(), 1921, "FramePaddedBuffer::addData: size > mSize"}};
  for (const auto& c : bad) {
    try {
      b.addData(c.data, c.count);
      ADD_FAILURE() << c.text;
    } catch (const kivo::exception& e) {
      EXPECT_NE(e.what_text().view().find(c.text), std::string_view::npos);
    }
  }
}

TEST(Gain, LevelsSaturateAboveUnityAndAttenuateBelow) {
  const struct {
    int32_t level;
    int16_t in, out;
  } cases[] = {{2, 16384, 32767},  {2, 16383, 32766},  {2, -16384, -32768}, {2, -16385, -32768},
               {3, 10923, 32767},  {3, -10922, -32766}, {3, -10923, -32768}, {8, 4095, 32760},
               {8, -4096, -32768}, {1, 12345, 12345},   {0, 800, 700},       {-1, 800, 600},
               {-2, 800, 500},     {-3, -801, -400},    {-4, 800, 350},      {-5, 800, 300},
               {-6, 800, 250},     {-7, 800, 200},      {-8, 800, 175},      {0, -7, -4},
               {9, 1000, 1000},    {-9, 1000, 1000}};
  for (const auto& c : cases) {
    int16_t s = c.in;
    VU::applyGain(&s, 1, c.level);
    EXPECT_EQ(s, c.out) << "level " << c.level << " in " << c.in;
  }
}

TEST(TimingHistogram, BucketsOf5MsUpTo250) {
  TimingHistogram h;
  h.add(0);
  h.add(4);
  h.add(12);
  h.add(10000);
  EXPECT_EQ(h.used, 51);
  EXPECT_EQ(h.buckets[0], 2u);
  EXPECT_EQ(h.buckets[2], 1u);
  EXPECT_EQ(h.buckets[1], 0u);
  EXPECT_EQ(h.buckets[50], 1u);
}

class Collector : public VoiceUnitMonitor {
 public:
  void onCaptureFrame(uint32_t rate, const int16_t* s, int32_t n, int32_t& result) override {
    rates.push_back(rate);
    counts.push_back(n);
    first.push_back(n > 0 ? s[0] : 0);
    result = silence;
  }
  void onRenderFrame(uint32_t, const int16_t*, int32_t n, int32_t& result) override {
    renderCounts.push_back(n);
    result = silence;
  }
  std::vector<uint32_t> rates;
  std::vector<int32_t> counts, renderCounts;
  std::vector<int16_t> first;
  int32_t silence = 0;
};

struct SendFeed {
  std::vector<int16_t> samples;
  std::vector<int> calls;
  Rtp::Bridge::AudioFeeder feeder() {
    return Rtp::Bridge::AudioFeeder([this](short* s, int n, int) {
      samples.insert(samples.end(), s, s + n);
      calls.push_back(n);
      return n;
    });
  }
};

TEST(FrameProcessing, StereoCaptureIsMixedDownHalvesAwayFromZero) {
  const struct {
    int16_t left, right, mono;
  } cases[] = {{1, 2, 2}, {-1, -2, -2}, {3, 4, 4}, {-3, -4, -4}, {32767, 32767, 32767}, {-32768, -32768, -32768}};
  for (const auto& c : cases) {
    FakeDeviceUnit unit({48000, 2, 16}, {48000, 2, 16});
    Collector mon;
    unit.addMonitor(&mon);
    unit.setCaptureScript([&](int64_t, int32_t ch) { return ch == 0 ? c.left : c.right; });
    voice_test::applyMode(unit, VU::Record);
    unit.run(1);
    unit.stop(VU::Both);
    ASSERT_EQ(mon.counts, std::vector<int32_t>{480});
    EXPECT_EQ(mon.first[0], c.mono) << c.left << "," << c.right;
    unit.removeMonitor(&mon);
  }
}

TEST(FrameProcessing, ExchangesAreCutIntoFramesAndTheRestWaits) {
  FakeDeviceUnit unit({48000, 2, 16}, {48000, 2, 16});
  Collector mon;
  SendFeed send;
  unit.addMonitor(&mon);
  unit.setProbe(VU::CaptureSendProbe, send.feeder());
  unit.setCaptureScript([](int64_t f, int32_t) { return int16_t(f % 1000); });
  unit.setCaptureExchangeFrames(1000);
  voice_test::applyMode(unit, VU::Record);
  unit.run(1);  // chunks 480, 480, 40: two frames, 40 samples waiting
  EXPECT_EQ(mon.counts, (std::vector<int32_t>{480, 480}));
  EXPECT_EQ(unit.record(VU::Capture).pending.mPosition, 40u);
  unit.run(1);  // 40 + 440 completes a frame
  unit.stop(VU::Both);
  ASSERT_EQ(mon.counts.size(), 4u);
  EXPECT_EQ(mon.first[2], 960);  // the frame that starts with the waiting samples
  EXPECT_EQ(send.calls, (std::vector<int>{480, 480, 480, 480}));
  for (size_t i = 0; i < send.samples.size(); ++i) ASSERT_EQ(send.samples[i], int16_t(i % 1000)) << i;
  EXPECT_EQ(unit.record(VU::Capture).Size, 2000u);
  unit.removeMonitor(&mon);
}

TEST(FrameProcessing, AMonitorAnsweringOneSilencesTheFrameAndGainApplies) {
  FakeDeviceUnit unit({44100, 1, 16}, {44100, 1, 16});
  Collector mon;
  SendFeed send;
  unit.addMonitor(&mon);
  unit.setProbe(VU::CaptureSendProbe, send.feeder());
  unit.setCaptureScript([](int64_t, int32_t) { return int16_t(1000); });
  unit.setGain(VU::Capture, -3);
  voice_test::applyMode(unit, VU::Record);
  unit.run(2);
  mon.silence = 1;
  unit.run(1);
  unit.stop(VU::Both);
  EXPECT_EQ(mon.rates, (std::vector<uint32_t>{44100, 44100, 44100}));
  ASSERT_EQ(send.samples.size(), 3u * 441);
  EXPECT_EQ(send.samples[0], 500);
  EXPECT_EQ(send.samples[441], 500);
  EXPECT_EQ(send.samples[882], 0);
  unit.removeMonitor(&mon);
}

TEST(FrameProcessing, RenderExpandsMonoIntoEveryChannelAndSkipsGainForTones) {
  for (VU::AudioMode mode : {VU::Playback, VU::Dtmf}) {
    FakeDeviceUnit unit({48000, 2, 16}, {48000, 2, 16});
    int next = 0;
    unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([&](short* s, int n, int) {
      for (int i = 0; i < n; ++i) s[i] = short(next++ % 100);
      return n;
    }));
    unit.setGain(VU::Render, 2);
    voice_test::applyMode(unit, mode);
    unit.run(3);
    unit.stop(VU::Both);
    const auto r = unit.rendered();
    ASSERT_EQ(r.size(), 3u * 480 * 2);
    const int gain = mode == VU::Dtmf ? 1 : 2;
    for (size_t i = 0; i < 480 * 3; ++i) {
      ASSERT_EQ(r[2 * i], r[2 * i + 1]);
      ASSERT_EQ(r[2 * i], int16_t(gain * int(i % 100))) << VU::modeName(mode).data() << " " << i;
    }
  }
}

TEST(FrameProcessing, AFeederWithNothingGivesSilenceAndIsAskedOncePerFrame) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  int calls = 0;
  unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([&](short*, int, int) {
    ++calls;
    return calls % 2 ? 0 : -1;
  }));
  voice_test::applyMode(unit, VU::Playback);
  unit.run(5);
  unit.stop(VU::Both);
  EXPECT_EQ(calls, 5);
  const auto r = unit.rendered();
  ASSERT_EQ(r.size(), 5u * 160);
  for (int16_t s : r) ASSERT_EQ(s, 0);
}

TEST(FrameProcessing, ARenderPassAsksForAtMostFourFrames) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  int calls = 0;
  unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([&](short* s, int n, int) {
    ++calls;
    std::fill(s, s + n, short(calls));
    return n;
  }));
  voice_test::applyMode(unit, VU::Playback);
  unit.stop(VU::Both);
  VU::DeviceConfig& r = unit.record(VU::Render);
  r.IoFrameSize = 160;
  r.renderOutput.init(160, 16);
  r.pending.init(160, 16);
  std::vector<int16_t> device(5 * 160, 7);
  EXPECT_EQ(unit.VU::ioRender(r, device.data(), 5 * 160), 4 * 160);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(device[0], 1);
  EXPECT_EQ(device[639], 4);
  EXPECT_EQ(device[640], 7);  // beyond the pass: untouched
}

TEST(FrameProcessing, WithoutARenderSourceTheDeviceBufferIsLeftAlone) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  VU::DeviceConfig& r = unit.record(VU::Render);
  r.IoFrameSize = 160;
  r.renderOutput.init(160, 16);
  r.pending.init(160, 16);
  std::vector<int16_t> device(160, 9);
  EXPECT_EQ(unit.VU::ioRender(r, device.data(), 160), 160);
  EXPECT_EQ(device, std::vector<int16_t>(160, 9));
  EXPECT_EQ(r.Size, 160u);
}

TEST(FrameProcessing, TheSendFeedRunsAt16kHzOnceTheChainRuns) {
  const struct {
    uint32_t rate;
    int32_t channels;
  } formats[] = {{48000, 2}, {44100, 1}};
  for (const auto& f : formats) {
    FakeDeviceUnit unit({f.rate, f.channels, 16}, {f.rate, f.channels, 16});
    Collector mon;
    SendFeed send;
    unit.addMonitor(&mon);
    unit.setProbe(VU::CaptureSendProbe, send.feeder());
    unit.setCaptureScript([&](int64_t i, int32_t) {
      return int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(i) / f.rate));
    });
    unit.systemConfig().BnaCapture = 1;
    voice_test::applyMode(unit, VU::Call);
    unit.run(100);
    unit.stop(VU::Both);
    EXPECT_EQ(mon.counts.size(), 100u);
    EXPECT_EQ(mon.rates[0], f.rate);
    // Every frame yields 160 samples at 16 kHz, less what the chain holds back.
    EXPECT_GE(send.samples.size(), 98u * 160) << f.rate;
    EXPECT_LE(send.samples.size(), 100u * 160) << f.rate;
    double energy = 0;
    for (size_t i = send.samples.size() / 2; i < send.samples.size(); ++i) energy += double(send.samples[i]) * send.samples[i];
    EXPECT_GT(energy / double(send.samples.size() / 2), 1e6) << "the tone passes the chain";
    unit.removeMonitor(&mon);
  }
}

}  // namespace
